// Transport: message framing, reading and sending whole messages, and the client side.
#include "transport.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "errhandling.h"
#include "hexdump.h"
#include "protocol_table.h"
#include "transport_internal.h"
#include "zelsrv.h"

namespace qubtrans {

// ---- message lengths --------------------------------------------------------

using qubproto::LengthRule;
using qubproto::MessageLength;
using qubproto::ReplyRule;
using qubproto::RequestRule;

namespace {

// Ends a client read whose first byte selects no reply rule; the text tells an opcode listed as
// unused from one that is not known at all.
[[noreturn]] void ReportBadReply(KOR_UINT8 uiOpcode)
{
    QUBHandleError(qubproto::UnusedOpcode(uiOpcode) ? "unused opcode" : "unknown opcode");
}

// Sizes the control buffer of one receive. More descriptors than this in one control message do
// not fit, and the kernel then sets MSG_CTRUNC.
const int kMaxPassedFDs = 8;

}  // namespace

// ---- state ------------------------------------------------------------------

std::atomic<bool> bDumpMessages{false};

namespace {

// Both errors mean that the other end has closed, so callers treat them as an ordinary end of the
// stream and not as a failure to report.
bool PeerGone(int iError)
{
    return iError == ECONNRESET || iError == EPIPE;
}

}  // namespace

// Stands in for a message when the peer is lost. Its single byte comes from the same allocator as
// real messages, so a receiver can release either kind the same way.
QUB_MESSAGE DisconnectedMessage()
{
    QUB_MESSAGE sMessage;
    KOR_UINT8 *pby = static_cast<KOR_UINT8 *>(ZELSRVAllocUserModeMem(1));
    if (pby == nullptr)
        QUBHandleError("out of memory");
    pby[0] = QUB_OP_DISCONNECTED;
    sMessage.pvMessage = pby;
    sMessage.ui32Length = 1;
    sMessage.iFD = -1;
    return sMessage;
}

// Emptying the list keeps a second call on it from closing descriptor numbers that may have been
// reused since.
void CloseAll(std::vector<int> &aiFDs)
{
    for (int iFD : aiFDs)
        close(iFD);
    aiFDs.clear();
}

// One receive; descriptors that come with it are appended to aiFDs. A
// truncated control message loses the descriptors that did not fit, so then
// every descriptor of the message is given up (bTruncated).
ssize_t ReceiveSome(int iFD, KOR_UINT8 *pbyDest, size_t uiLength, int iFlags,
                    std::vector<int> &aiFDs, bool &bTruncated)
{
    // The union gives the byte buffer the alignment of a cmsghdr, which the CMSG macros need.
    union {
        char ac[CMSG_SPACE(sizeof(int) * kMaxPassedFDs)];
        struct cmsghdr sAlign;
    } uControl;
    struct iovec sVector;
    sVector.iov_base = pbyDest;
    sVector.iov_len = uiLength;
    struct msghdr sHeader;
    memset(&sHeader, 0, sizeof(sHeader));
    sHeader.msg_iov = &sVector;
    sHeader.msg_iovlen = 1;
    sHeader.msg_control = uControl.ac;
    sHeader.msg_controllen = sizeof(uControl.ac);

    ssize_t iGot;
    do {
        // MSG_CMSG_CLOEXEC marks passed descriptors as they arrive, leaving no moment in which
        // another thread's fork and exec could inherit them.
        iGot = recvmsg(iFD, &sHeader, iFlags | MSG_CMSG_CLOEXEC);
    } while (iGot < 0 && errno == EINTR);
    if (iGot < 0)
        return iGot;

    for (struct cmsghdr *psCmsg = CMSG_FIRSTHDR(&sHeader); psCmsg != nullptr;
         psCmsg = CMSG_NXTHDR(&sHeader, psCmsg)) {
        // A cmsg_len below the bare header would make the unsigned subtraction below wrap to a
        // huge count.
        if (psCmsg->cmsg_level != SOL_SOCKET || psCmsg->cmsg_type != SCM_RIGHTS ||
            psCmsg->cmsg_len < CMSG_LEN(0))
            continue;
        // With a 16-byte header, as on 64-bit Linux, a cmsg_len of 24 gives (24 - 16) / 4 = 2
        // descriptors.
        size_t uiCount = (psCmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char *pbyData = CMSG_DATA(psCmsg);
        for (size_t i = 0; i < uiCount; i++) {
            int iPassed;
            memcpy(&iPassed, pbyData + i * sizeof(int), sizeof(int));
            if (iPassed >= 0)
                aiFDs.push_back(iPassed);
        }
    }
    // The flag is set but never reset here, so a truncation in one receive still counts after the
    // later receives of the same message.
    if (sHeader.msg_flags & MSG_CTRUNC)
        bTruncated = true;
    return iGot;
}

namespace {

enum ReadResult { kReadDone, kReadEnded, kReadFailed };

// Blocking read of exactly uiLength bytes.
ReadResult ReceiveAll(int iFD, KOR_UINT8 *pbyDest, size_t uiLength, std::vector<int> &aiFDs,
                      bool &bTruncated)
{
    // A length of 0 returns kReadDone without touching the socket, which matters for messages that
    // are all header. A stream that ends partway gives kReadEnded, just as one that ends before
    // the first byte.
    size_t uiDone = 0;
    while (uiDone < uiLength) {
        ssize_t iGot = ReceiveSome(iFD, pbyDest + uiDone, uiLength - uiDone, 0, aiFDs, bTruncated);
        if (iGot == 0)
            return kReadEnded;
        if (iGot < 0) {
            if (PeerGone(errno))
                return kReadEnded;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Only a non-blocking socket gets here. The result of poll is not needed, as the
                // next receive meets any error itself.
                struct pollfd sPoll = {iFD, POLLIN, 0};
                poll(&sPoll, 1, -1);
                continue;
            }
            return kReadFailed;
        }
        uiDone += static_cast<size_t>(iGot);
    }
    return kReadDone;
}

}  // namespace

// Takes the buffer over without copying it. iFD starts as -1; the caller fills it in when a
// descriptor belongs to the message.
QUB_MESSAGE ReceivedMessage(KOR_UINT8 *pbyMessage, size_t uiLength)
{
    if (bDumpMessages.load())
        QUBHexdump(pbyMessage, static_cast<KOR_UINT32>(uiLength), '<');
    QUB_MESSAGE sMessage;
    sMessage.pvMessage = pbyMessage;
    sMessage.ui32Length = static_cast<KOR_UINT32>(uiLength);
    sMessage.iFD = -1;
    return sMessage;
}

// Reads one whole message, blocking. The server side (bRequests) hands up a
// byte that starts no request, or a failed receive, as a lost peer; the
// client side reports them.
QUB_MESSAGE ReadMessageBlocking(int iFD, bool bRequests)
{
    // Gathers descriptors over all the receives below, since they may come with any part of the
    // message. Each way out closes what is left in the list.
    std::vector<int> aiFDs;
    bool bTruncated = false;
    // Holds the header until the full length is known, so no length rule may ask for a header of
    // more than 16 bytes.
    KOR_UINT8 abyHeader[16];

    // The first byte is read alone because it selects the rule that tells how many header bytes
    // follow.
    ReadResult eResult = ReceiveAll(iFD, abyHeader, 1, aiFDs, bTruncated);
    if (eResult != kReadDone) {
        CloseAll(aiFDs);
        if (eResult == kReadFailed && !bRequests)
            QUBHandleErrorErrno("calling recv()");
        return DisconnectedMessage();
    }
    LengthRule sRule = bRequests ? RequestRule(abyHeader[0]) : ReplyRule(abyHeader[0]);
    if (sRule.uiHeader == 0) {
        CloseAll(aiFDs);
        if (bRequests)
            return DisconnectedMessage();
        ReportBadReply(abyHeader[0]);
    }
    if (sRule.uiHeader > 1) {
        eResult = ReceiveAll(iFD, abyHeader + 1, sRule.uiHeader - 1u, aiFDs, bTruncated);
        if (eResult != kReadDone) {
            CloseAll(aiFDs);
            if (eResult == kReadFailed && !bRequests)
                QUBHandleErrorErrno("calling recvmsg()");
            return DisconnectedMessage();
        }
    }
    // The length counts the header too: with a 5-byte header and a length of 20, 5 bytes are
    // copied and 15 read. A result smaller than the header would make the subtraction below wrap.
    size_t uiLength = MessageLength(sRule, abyHeader);
    KOR_UINT8 *pbyMessage = static_cast<KOR_UINT8 *>(ZELSRVAllocUserModeMem(uiLength));
    if (pbyMessage == nullptr) {
        CloseAll(aiFDs);
        QUBHandleError("out of memory");
    }
    memcpy(pbyMessage, abyHeader, sRule.uiHeader);
    eResult = ReceiveAll(iFD, pbyMessage + sRule.uiHeader, uiLength - sRule.uiHeader, aiFDs,
                         bTruncated);
    if (eResult != kReadDone) {
        ZELSRVFreeUserModeMem(pbyMessage);
        CloseAll(aiFDs);
        if (eResult == kReadFailed && !bRequests)
            QUBHandleErrorErrno("calling recvmsg()");
        return DisconnectedMessage();
    }

    QUB_MESSAGE sMessage = ReceivedMessage(pbyMessage, uiLength);
    // Only a READ_PROPERTY reply may carry a descriptor, and only one.
    if (!bRequests && pbyMessage[0] == QUB_OP_READ_PROPERTY && !bTruncated && !aiFDs.empty()) {
        // The descriptor now belongs to whoever gets the message. It has to leave the list, or
        // CloseAll below would close it.
        sMessage.iFD = aiFDs.front();
        aiFDs.erase(aiFDs.begin());
    }
    CloseAll(aiFDs);
    return sMessage;
}

// Makes one sendmsg call, which may take only part of the bytes; retries and short sends are left
// to the caller. A negative iPassFD sends no descriptor.
ssize_t SendVectors(int iFD, const struct iovec *psVectors, size_t uiCount, int iPassFD, int iFlags)
{
    union {
        char ac[CMSG_SPACE(sizeof(int))];
        struct cmsghdr sAlign;
    } uControl;
    struct msghdr sHeader;
    memset(&sHeader, 0, sizeof(sHeader));
    sHeader.msg_iov = const_cast<struct iovec *>(psVectors);
    sHeader.msg_iovlen = uiCount;
    if (iPassFD >= 0) {
        memset(&uControl, 0, sizeof(uControl));
        sHeader.msg_control = uControl.ac;
        sHeader.msg_controllen = sizeof(uControl.ac);
        struct cmsghdr *psCmsg = CMSG_FIRSTHDR(&sHeader);
        psCmsg->cmsg_level = SOL_SOCKET;
        psCmsg->cmsg_type = SCM_RIGHTS;
        // cmsg_len leaves out the trailing padding that msg_controllen includes: 20 against 24
        // bytes on 64-bit Linux.
        psCmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(psCmsg), &iPassFD, sizeof(int));
    }
    return sendmsg(iFD, &sHeader, iFlags);
}

ssize_t SendSome(int iFD, const KOR_UINT8 *pbySource, size_t uiLength, int iPassFD, int iFlags)
{
    struct iovec sVector;
    sVector.iov_base = const_cast<KOR_UINT8 *>(pbySource);
    sVector.iov_len = uiLength;
    return SendVectors(iFD, &sVector, 1, iPassFD, iFlags);
}

// Blocking send of a whole message (client side).
bool SendBlocking(int iFD, const QUB_MESSAGE &sMessage)
{
    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(sMessage.pvMessage);
    size_t uiSent = 0;
    // The descriptor is offered with each attempt until one succeeds. It is not closed here and
    // remains the caller's.
    bool bPassFD = sMessage.iFD >= 0;
    while (uiSent < sMessage.ui32Length) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, which returns false below, where
        // SIGPIPE would by default end the process.
        ssize_t iSent = SendSome(iFD, pby + uiSent, sMessage.ui32Length - uiSent,
                                 bPassFD ? sMessage.iFD : -1, MSG_NOSIGNAL);
        if (iSent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd sPoll = {iFD, POLLOUT, 0};
                poll(&sPoll, 1, -1);
                continue;
            }
            if (PeerGone(errno))
                return false;
            QUBHandleErrorErrno("couldn't send message");
        }
        // At least one byte was offered, so 0 means no progress, and going on could loop forever.
        if (iSent == 0)
            QUBHandleErrorErrno("sendmsg didn't send the entire message");
        // The descriptor went with the first bytes accepted; sending it again with the rest would
        // give the peer a duplicate.
        bPassFD = false;
        uiSent += static_cast<size_t>(iSent);
    }
    return true;
}

// Fails when the path and its terminating null do not fit sun_path, rather than cutting it to a
// different path. The length covers only the part used: for "/tmp/QUBtrans" on Linux it is 2 + 13
// + 1 = 16.
bool FillAddress(struct sockaddr_un *psAddress, socklen_t *puiLength)
{
    const char *pszPath = QUBTransSocketPath();
    size_t uiPathLength = strlen(pszPath);
    if (uiPathLength + 1 > sizeof(psAddress->sun_path))
        return false;
    memset(psAddress, 0, sizeof(*psAddress));
    psAddress->sun_family = AF_UNIX;
    memcpy(psAddress->sun_path, pszPath, uiPathLength + 1);
    *puiLength = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + uiPathLength + 1);
    return true;
}

}  // namespace qubtrans

using namespace qubtrans;

extern "C" {

// An empty variable counts as unset. The result may point into the environment, so callers must
// not free it, and a later change to the variable may invalidate it.
const char *QUBTransSocketPath(void)
{
    const char *pszPath = getenv("QUB_TRANS_SOCKET");
    if (pszPath == nullptr || pszPath[0] == '\0')
        return QUB_TRANS_DEFAULT_SOCKET;
    return pszPath;
}

// Returns -1 when the path is too long or the connect fails, so the caller can decide what a
// missing server means; only a failing socket() is reported as an error. The caller owns the
// returned descriptor.
QUB_CONNECTION QUBTransConnect(void)
{
    struct sockaddr_un sAddress;
    socklen_t uiLength;
    int iSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iSocket < 0)
        QUBHandleErrorErrno("calling socket()");
    if (!FillAddress(&sAddress, &uiLength)) {
        close(iSocket);
        return -1;
    }
    int iResult;
    do {
        iResult = connect(iSocket, reinterpret_cast<const struct sockaddr *>(&sAddress), uiLength);
    } while (iResult != 0 && errno == EINTR);
    if (iResult != 0) {
        close(iSocket);
        return -1;
    }
    return iSocket;
}

// Blocks until a whole reply is in. A lost server comes back as a QUB_OP_DISCONNECTED message,
// which callers have to check for.
QUB_MESSAGE QUBTransNextServerMessage(QUB_CONNECTION sConnection)
{
    return ReadMessageBlocking(sConnection, false);
}

KOR_BOOL QUBTransPendingMessageOnConnection(QUB_CONNECTION sConnection, KOR_BOOL bWait)
{
    struct pollfd sPoll = {sConnection, POLLIN, 0};
    for (;;) {
        // Without bWait this still waits up to 1 ms, so a caller that polls in a loop does not
        // spin at full speed.
        int iResult = poll(&sPoll, 1, bWait ? -1 : 1);
        if (iResult < 0) {
            if (errno == EINTR)
                continue;
            QUBHandleErrorErrno("calling poll()");
        }
        if (iResult == 0)
            return KOR_FALSE;
        // A hang-up or socket error counts as pending, so that the caller goes on to read and
        // learns of the loss there.
        return (sPoll.revents & (POLLIN | POLLHUP | POLLERR)) ? KOR_TRUE : KOR_FALSE;
    }
}

}  // extern "C"
