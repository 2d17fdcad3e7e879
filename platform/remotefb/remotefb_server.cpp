// remotefb_server: a remote framebuffer server for the window system's
// compositor. It listens on a sequenced-packet socket in the abstract
// namespace, serves one client at a time, hands out one shared framebuffer of
// width x height ARGB8888 pixels and, with -dump, writes each finished frame as
// a PNG file. Switches make it give the faulty replies a client must survive.
#include "pngdump.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Message types and codes of the remote display protocol (32-bit host-order
// words, the first one the type).
enum : uint32_t {
    kMsgError = 2,
    kMsgConnectDisplay = 101,
    kMsgDisplayConnected = 102,
    kMsgGetMappingInfo = 301,
    kMsgMappingInfo = 302,
    kMsgStartUpdate = 401,
    kMsgUpdateStarted = 402,
    kMsgEndUpdate = 601,
    kMsgUpdateEnded = 602,
};
// Sent as the second word of an ERROR reply by SendError.
enum : uint32_t {
    kErrMsgType = 1,
    kErrMsgLen = 2,
    kErrState = 3,
    kErrResource = 4,
    kErrParams = 5,
    kErrUpdateMode = 203,
};
// The default for the announced format. The -format switch changes only that announcement, not how
// the pixels are stored or dumped.
const uint32_t kFormatARGB8888 = 2;
// Bytes per pixel: used to size the framebuffer and also sent to the client.
const uint32_t kDepth = 4;
const char kServerName[] = "ZEL VNC SERVER";
// Bounds each side, so the largest framebuffer is 16384 x 16384 x 4 = 1073741824 bytes.
const uint32_t kMaxSide = 16384;
// Longer than any message, so that an over-long one is seen as such.
const size_t kReceiveBytes = 64;

// A reply fault for requests of one type: every one, or only the n-th.
struct Fault {
    uint32_t uiRequest = 0;
    // What this means depends on the list that holds the fault: a reply length, a type word or an
    // error code.
    uint32_t uiValue = 0;
    unsigned uiOnly = 0; // 0: every request of the type
};

// The fault switches may be repeated, so each kind has a list, kept in command-line order.
struct Options {
    uint32_t uiWidth = 1024;
    uint32_t uiHeight = 768;
    std::string sDumpDir;
    std::vector<Fault> asReplyLength;
    std::vector<Fault> asReplyType;
    std::vector<Fault> asReplyError;
    bool bNoDescriptor = false;
    uint32_t uiFormat = kFormatARGB8888;
    // Kept apart from the value because a width of 0 is a valid thing to announce.
    bool bMapWidthSet = false;
    uint32_t uiMapWidth = 0;
    unsigned uiDelayMs = 0;
};

volatile sig_atomic_t g_bStop = 0;

// Only sets the flag, which is all a handler can do without care for what it interrupted.
// WaitReadable notices it when ppoll returns with EINTR.
void OnStopSignal(int)
{
    g_bStop = 1;
}

void Usage(FILE *psOut)
{
    fprintf(psOut,
            "Usage: remotefb_server [options]\n"
            "  -size WxH              framebuffer size (default 1024x768)\n"
            "  -dump DIR              write each frame at END_UPDATE as DIR/frame-NNNNNN.png\n"
            "Faulty replies (TYPE is the request's type; @N: only its N-th request):\n"
            "  -replylength TYPE:LEN[@N]  reply with LEN bytes (0..%zu) instead of the proper length\n"
            "  -replytype TYPE:T[@N]      reply with type word T\n"
            "  -replyerror TYPE:CODE[@N]  reply with an 8-byte ERROR carrying CODE\n"
            "  -nodescriptor              MAPPING_INFO without its descriptor\n"
            "  -format F                  DISPLAY_CONNECTED announces format F (default 2)\n"
            "  -mapwidth W                MAPPING_INFO announces width W\n"
            "  -delay MS                  wait MS milliseconds before every reply\n"
            "  -help\n",
            kReceiveBytes);
}

// Reads decimal digits and leaves *ppszEnd at the first character after them, so callers can check
// the separator. On failure neither output is changed.
bool ParseUnsigned(const char *psz, uint32_t uiMax, uint32_t &uiOut, const char **ppszEnd)
{
    // strtoull would skip spaces and accept a sign, turning "-1" into a huge number, so the first
    // character must be a digit.
    if (*psz < '0' || *psz > '9')
        return false;
    // strtoull reports overflow only through errno and does not clear an older value.
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ullValue = strtoull(psz, &pszEnd, 10);
    if (errno != 0 || ullValue > uiMax)
        return false;
    uiOut = static_cast<uint32_t>(ullValue);
    *ppszEnd = pszEnd;
    return true;
}

bool ParseWhole(const char *psz, uint32_t uiMax, uint32_t &uiOut)
{
    const char *pszEnd = nullptr;
    return ParseUnsigned(psz, uiMax, uiOut, &pszEnd) && *pszEnd == '\0';
}

// TYPE:VALUE[@N]
bool ParseFault(const char *psz, uint32_t uiMaxValue, Fault &sFault)
{
    // "401:6@2" gives request 401, value 6 and only the second such request. Without the suffix
    // uiOnly keeps its 0, meaning every request.
    const char *pszEnd = nullptr;
    if (!ParseUnsigned(psz, UINT32_MAX, sFault.uiRequest, &pszEnd) || *pszEnd != ':')
        return false;
    if (!ParseUnsigned(pszEnd + 1, uiMaxValue, sFault.uiValue, &pszEnd))
        return false;
    if (*pszEnd == '\0')
        return true;
    uint32_t uiOnly = 0;
    // "@0" is refused, because a stored 0 would turn into "every request".
    if (*pszEnd != '@' || !ParseWhole(pszEnd + 1, UINT32_MAX, uiOnly) || uiOnly == 0)
        return false;
    sFault.uiOnly = uiOnly;
    return true;
}

bool ParseSize(const char *psz, uint32_t &uiWidth, uint32_t &uiHeight)
{
    const char *pszEnd = nullptr;
    if (!ParseUnsigned(psz, kMaxSide, uiWidth, &pszEnd) || *pszEnd != 'x')
        return false;
    // ParseUnsigned accepts zero, so both sides are checked here; "0x768" is refused.
    return ParseWhole(pszEnd + 1, kMaxSide, uiHeight) && uiWidth > 0 && uiHeight > 0;
}

// Later switches overwrite earlier ones, except for the fault switches, which add up. On false the
// reason has already been printed.
bool ParseOptions(int iArgc, char **ppszArgv, Options &sOptions)
{
    for (int i = 1; i < iArgc; i++) {
        std::string sArg = ppszArgv[i];
        if (sArg == "-help" || sArg == "--help") {
            Usage(stdout);
            exit(0);
        }
        // Switches without a value must be handled before the test below, or one at the end of the
        // command line would be refused.
        if (sArg == "-nodescriptor") {
            sOptions.bNoDescriptor = true;
            continue;
        }
        if (i + 1 >= iArgc) {
            fprintf(stderr, "remotefb_server: %s needs a value\n", sArg.c_str());
            return false;
        }
        const char *pszValue = ppszArgv[++i];
        bool bOk = true;
        // Created anew on each pass, so the "@N" of one switch cannot carry over to the next.
        Fault sFault;
        if (sArg == "-size") {
            bOk = ParseSize(pszValue, sOptions.uiWidth, sOptions.uiHeight);
        } else if (sArg == "-dump") {
            sOptions.sDumpDir = pszValue;
            bOk = !sOptions.sDumpDir.empty();
        } else if (sArg == "-replylength") {
            // The limit is the size of the reply buffer in Handle; a greater length would make
            // Send read past its end.
            bOk = ParseFault(pszValue, kReceiveBytes, sFault);
            sOptions.asReplyLength.push_back(sFault);
        } else if (sArg == "-replytype") {
            bOk = ParseFault(pszValue, UINT32_MAX, sFault);
            sOptions.asReplyType.push_back(sFault);
        } else if (sArg == "-replyerror") {
            bOk = ParseFault(pszValue, UINT32_MAX, sFault);
            sOptions.asReplyError.push_back(sFault);
        } else if (sArg == "-format") {
            bOk = ParseWhole(pszValue, UINT32_MAX, sOptions.uiFormat);
        } else if (sArg == "-mapwidth") {
            bOk = ParseWhole(pszValue, kMaxSide, sOptions.uiMapWidth);
            sOptions.bMapWidthSet = true;
        } else if (sArg == "-delay") {
            uint32_t uiDelay = 0;
            // At most 60000 ms, so the conversion to microseconds in Send, 60000000, fits in 32
            // bits.
            bOk = ParseWhole(pszValue, 60000, uiDelay);
            sOptions.uiDelayMs = uiDelay;
        } else {
            fprintf(stderr, "remotefb_server: unknown option %s\n", sArg.c_str());
            Usage(stderr);
            return false;
        }
        if (!bOk) {
            fprintf(stderr, "remotefb_server: bad value for %s: %s\n", sArg.c_str(), pszValue);
            return false;
        }
    }
    return true;
}

// Returns the fault that applies to the n-th request of a type, or null.
const Fault *FindFault(const std::vector<Fault> &asFaults, uint32_t uiRequest, unsigned uiNth)
{
    // The first match wins. If "301:0" comes before "301:8@2", the second one is never reached, so
    // specific faults belong first.
    for (const Fault &sFault : asFaults) {
        if (sFault.uiRequest == uiRequest && (sFault.uiOnly == 0 || sFault.uiOnly == uiNth))
            return &sFault;
    }
    return nullptr;
}

// There is one for the whole run; sessions borrow it and main releases it.
struct Framebuffer {
    int iFD = -1;
    uint8_t *pbyPixels = nullptr;
    uint64_t ui64Size = 0;
};

bool CreateFramebuffer(uint32_t uiWidth, uint32_t uiHeight, Framebuffer &sFb)
{
    // The cast widens the whole product to 64 bits. The default size gives 1024 x 768 x 4 =
    // 3145728 bytes.
    sFb.ui64Size = static_cast<uint64_t>(uiWidth) * uiHeight * kDepth;
    sFb.iFD = memfd_create("remotefb", MFD_CLOEXEC);
    if (sFb.iFD < 0) {
        fprintf(stderr, "remotefb_server: memfd_create failed: %s\n", strerror(errno));
        return false;
    }
    if (ftruncate(sFb.iFD, static_cast<off_t>(sFb.ui64Size)) != 0) {
        fprintf(stderr, "remotefb_server: ftruncate failed: %s\n", strerror(errno));
        return false;
    }
    // Shared, so that what a client draws through the passed descriptor is what Dump reads here.
    void *pv = mmap(nullptr, sFb.ui64Size, PROT_READ | PROT_WRITE, MAP_SHARED, sFb.iFD, 0);
    if (pv == MAP_FAILED) {
        fprintf(stderr, "remotefb_server: mmap failed: %s\n", strerror(errno));
        return false;
    }
    sFb.pbyPixels = static_cast<uint8_t *>(pv);
    return true;
}

int Listen()
{
    // Sequenced packets keep message boundaries, so one recvmsg yields one request and no framing
    // is needed.
    int iFD = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (iFD < 0) {
        fprintf(stderr, "remotefb_server: socket failed: %s\n", strerror(errno));
        return -1;
    }
    struct sockaddr_un sAddress;
    memset(&sAddress, 0, sizeof(sAddress));
    sAddress.sun_family = AF_UNIX;
    // Abstract address: a zero byte, the name, zeros to the end of the path.
    memcpy(sAddress.sun_path + 1, kServerName, sizeof(kServerName) - 1);
    // The full structure size is passed, which makes the trailing zeros part of the abstract name.
    // A client must use the same length to reach this address.
    if (bind(iFD, reinterpret_cast<struct sockaddr *>(&sAddress), sizeof(sAddress)) != 0) {
        fprintf(stderr, "remotefb_server: bind failed: %s\n", strerror(errno));
        close(iFD);
        return -1;
    }
    // Further clients wait in this queue while one is being served.
    if (listen(iFD, 4) != 0) {
        fprintf(stderr, "remotefb_server: listen failed: %s\n", strerror(errno));
        close(iFD);
        return -1;
    }
    return iFD;
}

// Waits for iFD to become readable; false when a stop signal came first.
bool WaitReadable(int iFD, const sigset_t &sWaitMask)
{
    for (;;) {
        // The stop signals are blocked outside ppoll. One that arrives after this test stays
        // pending and interrupts ppoll at once, so it cannot be missed.
        if (g_bStop)
            return false;
        struct pollfd sPoll = {iFD, POLLIN, 0};
        int iReady = ppoll(&sPoll, 1, nullptr, &sWaitMask);
        // A hang-up also counts as ready; the read or accept that follows finds out what happened.
        if (iReady > 0)
            return true;
        if (iReady < 0 && errno != EINTR) {
            fprintf(stderr, "remotefb_server: poll failed: %s\n", strerror(errno));
            // A failed poll gives the same answer as a stop signal, so it ends the server too.
            return false;
        }
    }
}

void Put32(uint8_t *pby, uint32_t uiValue)
{
    // Copied bytewise because a byte buffer need not be aligned for a 32-bit access.
    memcpy(pby, &uiValue, 4);
}

uint32_t Get32(const uint8_t *pby)
{
    uint32_t uiValue;
    memcpy(&uiValue, pby, 4);
    return uiValue;
}

// Holds the protocol state of one client. The options, framebuffer and frame counter are
// references to objects in main that must outlive it.
class Session {
public:
    Session(const Options &sOptions, const Framebuffer &sFb, unsigned &uiFrameCounter)
        : m_sOptions(sOptions), m_sFb(sFb), m_uiFrameCounter(uiFrameCounter)
    {
    }

    // Serves the client until it goes away; false when the server must stop.
    bool Serve(int iFD, const sigset_t &sWaitMask)
    {
        for (;;) {
            if (!WaitReadable(iFD, sWaitMask))
                return false;
            uint8_t abyIn[kReceiveBytes];
            // The union gives the byte buffer the alignment that the control message macros need.
            union {
                char acBuffer[CMSG_SPACE(sizeof(int) * 8)];
                struct cmsghdr sAlign;
            } uControl;
            struct iovec sIov = {abyIn, sizeof(abyIn)};
            struct msghdr sHeader;
            memset(&sHeader, 0, sizeof(sHeader));
            sHeader.msg_iov = &sIov;
            sHeader.msg_iovlen = 1;
            sHeader.msg_control = uControl.acBuffer;
            sHeader.msg_controllen = sizeof(uControl.acBuffer);
            ssize_t iGot = recvmsg(iFD, &sHeader, MSG_CMSG_CLOEXEC);
            if (iGot < 0 && errno == EINTR)
                continue;
            if (iGot < 0) {
                fprintf(stderr, "remotefb_server: recvmsg failed: %s\n", strerror(errno));
                // Only this client is lost; returning true lets the server accept the next one.
                return true;
            }
            // Requests need no descriptors, but any that arrive are open in this process and would
            // pile up. This runs before the checks below so that no path skips it.
            CloseReceivedDescriptors(sHeader);
            // Zero means that the peer has closed. An empty packet looks the same and ends the
            // session as well.
            if (iGot == 0)
                return true;
            // Set when the packet was longer than the buffer; iGot then covers only the part that
            // was kept.
            bool bTruncated = (sHeader.msg_flags & MSG_TRUNC) != 0;
            if (!Handle(iFD, abyIn, static_cast<size_t>(iGot), bTruncated))
                return true;
        }
    }

private:
    static void CloseReceivedDescriptors(struct msghdr &sHeader)
    {
        for (struct cmsghdr *psCmsg = CMSG_FIRSTHDR(&sHeader); psCmsg;
             psCmsg = CMSG_NXTHDR(&sHeader, psCmsg)) {
            if (psCmsg->cmsg_level != SOL_SOCKET || psCmsg->cmsg_type != SCM_RIGHTS)
                continue;
            // CMSG_LEN(0) is the header with its padding, so the rest is descriptors: with a
            // 16-byte header and cmsg_len 24, two of them.
            size_t uiCount = (psCmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < uiCount; i++) {
                int iPassed;
                memcpy(&iPassed, CMSG_DATA(psCmsg) + i * sizeof(int), sizeof(int));
                close(iPassed);
            }
        }
    }

    // Zero stands for an unknown type, which Handle answers with kErrMsgType.
    static size_t RequestLength(uint32_t uiType)
    {
        switch (uiType) {
        case kMsgConnectDisplay:
        case kMsgStartUpdate:
            return 8;
        case kMsgGetMappingInfo:
        case kMsgEndUpdate:
            return 4;
        default:
            return 0;
        }
    }

    // Checks the form of the request first, then injected errors, then protocol state, and alters
    // the finished reply last. An ERROR reply keeps the session going; false comes back only when
    // sending fails.
    bool Handle(int iFD, const uint8_t *abyIn, size_t uiLength, bool bTruncated)
    {
        if (uiLength < 4)
            return SendError(iFD, kErrMsgLen);
        uint32_t uiType = Get32(abyIn);
        size_t uiExpected = RequestLength(uiType);
        if (uiExpected == 0)
            return SendError(iFD, kErrMsgType);
        if (bTruncated || uiLength != uiExpected)
            return SendError(iFD, kErrMsgLen);

        // Counted after the form checks, so malformed packets do not shift the "@N" numbers, while
        // requests refused below for their state or parameters do count.
        unsigned uiNth = ++m_auiSeen[Slot(uiType)];
        // Returns before any state changes. After an injected error for START_UPDATE no update is
        // open, and the client's END_UPDATE gets kErrState.
        if (const Fault *psError = FindFault(m_sOptions.asReplyError, uiType, uiNth))
            return SendError(iFD, psError->uiValue);

        // Zeroed so that a reply lengthened by -replylength carries zeros and not stack contents.
        uint8_t abyOut[kReceiveBytes] = {};
        // Just the type word, which is the whole reply for START_UPDATE and END_UPDATE.
        size_t uiOut = 4;
        bool bPassFramebuffer = false;
        switch (uiType) {
        case kMsgConnectDisplay:
            if (Get32(abyIn + 4) != 0)
                return SendError(iFD, kErrParams);
            m_bDisplayConnected = true;
            Put32(abyOut, kMsgDisplayConnected);
            Put32(abyOut + 4, 0);
            Put32(abyOut + 8, m_sOptions.uiWidth);
            Put32(abyOut + 12, m_sOptions.uiHeight);
            Put32(abyOut + 16, kDepth);
            Put32(abyOut + 20, m_sOptions.uiFormat);
            uiOut = 24;
            break;
        case kMsgGetMappingInfo:
            if (!m_bDisplayConnected)
                return SendError(iFD, kErrState);
            Put32(abyOut, kMsgMappingInfo);
            // Only the announced width changes; the framebuffer behind the descriptor keeps its
            // real size.
            Put32(abyOut + 4, m_sOptions.bMapWidthSet ? m_sOptions.uiMapWidth : m_sOptions.uiWidth);
            Put32(abyOut + 8, m_sOptions.uiHeight);
            Put32(abyOut + 12, kDepth);
            uiOut = 16;
            bPassFramebuffer = !m_sOptions.bNoDescriptor;
            break;
        case kMsgStartUpdate: {
            if (!m_bDisplayConnected)
                return SendError(iFD, kErrState);
            uint32_t uiMode = Get32(abyIn + 4);
            // Modes 0 and 1 are both accepted and treated alike.
            if (uiMode > 1)
                return SendError(iFD, kErrUpdateMode);
            m_bUpdating = true;
            Put32(abyOut, kMsgUpdateStarted);
            break;
        }
        case kMsgEndUpdate:
            if (!m_bUpdating)
                return SendError(iFD, kErrState);
            // A second END_UPDATE without a new START_UPDATE is therefore refused and writes no
            // frame.
            m_bUpdating = false;
            // Done before the reply, so a client that waits for the answer does not draw into a
            // frame still being written. A failed dump is only logged.
            Dump();
            Put32(abyOut, kMsgUpdateEnded);
            break;
        }
        // Applied after the switch, so the request has taken effect even though its reply carries
        // a wrong type.
        if (const Fault *psType = FindFault(m_sOptions.asReplyType, uiType, uiNth))
            Put32(abyOut, psType->uiValue);
        // Cuts or pads the reply built above: "301:8" sends only the type and the width. The
        // descriptor still goes along.
        if (const Fault *psLength = FindFault(m_sOptions.asReplyLength, uiType, uiNth))
            uiOut = psLength->uiValue;
        return Send(iFD, abyOut, uiOut, bPassFramebuffer ? m_sFb.iFD : -1);
    }

    // Index into m_auiSeen. Handle has already turned away unknown types, so the default case is
    // END_UPDATE.
    static size_t Slot(uint32_t uiType)
    {
        switch (uiType) {
        case kMsgConnectDisplay:
            return 0;
        case kMsgGetMappingInfo:
            return 1;
        case kMsgStartUpdate:
            return 2;
        default:
            return 3;
        }
    }

    void Dump()
    {
        if (m_sOptions.sDumpDir.empty())
            return;
        // Raised before writing, so numbering starts at 000001 and a frame that fails leaves a
        // gap.
        unsigned uiFrame = ++m_uiFrameCounter;
        char szName[32];
        snprintf(szName, sizeof(szName), "/frame-%06u.png", uiFrame);
        std::string sError;
        if (!WriteFramePng(m_sOptions.sDumpDir + szName, m_sFb.pbyPixels, m_sOptions.uiWidth,
                           m_sOptions.uiHeight, sError))
            fprintf(stderr, "remotefb_server: frame %u not written: %s\n", uiFrame, sError.c_str());
    }

    // Bypasses the type and length faults, but the delay in Send still applies.
    bool SendError(int iFD, uint32_t uiCode)
    {
        uint8_t aby[8];
        Put32(aby, kMsgError);
        Put32(aby + 4, uiCode);
        return Send(iFD, aby, sizeof(aby), -1);
    }

    bool Send(int iFD, const uint8_t *pby, size_t uiLength, int iPassFD)
    {
        if (m_sOptions.uiDelayMs)
            usleep(m_sOptions.uiDelayMs * 1000u);
        struct iovec sIov = {const_cast<uint8_t *>(pby), uiLength};
        union {
            char acBuffer[CMSG_SPACE(sizeof(int))];
            struct cmsghdr sAlign;
        } uControl;
        struct msghdr sHeader;
        memset(&sHeader, 0, sizeof(sHeader));
        sHeader.msg_iov = &sIov;
        sHeader.msg_iovlen = 1;
        // With no descriptor to pass, the control fields stay zero and a plain packet is sent.
        if (iPassFD >= 0) {
            memset(&uControl, 0, sizeof(uControl));
            sHeader.msg_control = uControl.acBuffer;
            // The buffer length includes the trailing padding, while cmsg_len below does not. The
            // receiver gets its own descriptor, and ours stays open for later requests.
            sHeader.msg_controllen = sizeof(uControl.acBuffer);
            struct cmsghdr *psCmsg = CMSG_FIRSTHDR(&sHeader);
            psCmsg->cmsg_level = SOL_SOCKET;
            psCmsg->cmsg_type = SCM_RIGHTS;
            psCmsg->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(psCmsg), &iPassFD, sizeof(int));
        }
        for (;;) {
            // MSG_NOSIGNAL turns a vanished client into an EPIPE error; otherwise SIGPIPE would
            // end the whole server.
            if (sendmsg(iFD, &sHeader, MSG_NOSIGNAL | MSG_EOR) >= 0)
                return true;
            if (errno != EINTR)
                break;
        }
        fprintf(stderr, "remotefb_server: send failed: %s\n", strerror(errno));
        return false;
    }

    const Options &m_sOptions;
    const Framebuffer &m_sFb;
    unsigned &m_uiFrameCounter;
    // Set by a successful CONNECT_DISPLAY and kept until the session ends.
    bool m_bDisplayConnected = false;
    bool m_bUpdating = false;
    // Starts at zero for each client, so "@N" counts within one connection.
    unsigned m_auiSeen[4] = {};
};

// Only processes of our own user (or root) may see the framebuffer.
bool PeerAllowed(int iFD)
{
    struct ucred sCred;
    socklen_t uiLen = sizeof(sCred);
    if (getsockopt(iFD, SOL_SOCKET, SO_PEERCRED, &sCred, &uiLen) != 0) {
        fprintf(stderr, "remotefb_server: cannot read peer credentials: %s\n", strerror(errno));
        return false;
    }
    if (sCred.uid != 0 && sCred.uid != geteuid()) {
        fprintf(stderr, "remotefb_server: refusing client of user %u\n",
                static_cast<unsigned>(sCred.uid));
        return false;
    }
    return true;
}

} // namespace

int main(int iArgc, char **ppszArgv)
{
    Options sOptions;
    if (!ParseOptions(iArgc, ppszArgv, sOptions))
        return 1;
    // Checked at startup, so that a wrong folder is reported before any client connects.
    if (!sOptions.sDumpDir.empty()) {
        struct stat sStat;
        if (stat(sOptions.sDumpDir.c_str(), &sStat) != 0 || !S_ISDIR(sStat.st_mode)) {
            fprintf(stderr, "remotefb_server: %s is not a folder\n", sOptions.sDumpDir.c_str());
            return 1;
        }
    }

    // Stop signals are only taken while waiting, so a dump is never cut off.
    sigset_t sStopSignals, sWaitMask;
    sigemptyset(&sStopSignals);
    sigaddset(&sStopSignals, SIGTERM);
    sigaddset(&sStopSignals, SIGINT);
    sigaddset(&sStopSignals, SIGHUP);
    // sWaitMask receives the mask from before blocking. The three signals are then removed from
    // it, so ppoll lets them in even if the parent process had them blocked.
    sigprocmask(SIG_BLOCK, &sStopSignals, &sWaitMask);
    sigdelset(&sWaitMask, SIGTERM);
    sigdelset(&sWaitMask, SIGINT);
    sigdelset(&sWaitMask, SIGHUP);
    struct sigaction sAction;
    memset(&sAction, 0, sizeof(sAction));
    sAction.sa_handler = OnStopSignal;
    sigemptyset(&sAction.sa_mask);
    sigaction(SIGTERM, &sAction, nullptr);
    sigaction(SIGINT, &sAction, nullptr);
    sigaction(SIGHUP, &sAction, nullptr);

    Framebuffer sFb;
    if (!CreateFramebuffer(sOptions.uiWidth, sOptions.uiHeight, sFb))
        return 1;
    int iListenFD = Listen();
    if (iListenFD < 0)
        return 1;
    printf("remotefb_server: listening, %" PRIu32 "x%" PRIu32 "\n", sOptions.uiWidth,
           sOptions.uiHeight);
    // Flushed so that a script reading through a pipe sees the line at once; the socket already
    // listens, so it may connect then.
    fflush(stdout);

    // Lives outside the sessions, so a later client continues the frame numbers and does not
    // overwrite earlier files.
    unsigned uiFrameCounter = 0;
    bool bRunning = true;
    while (bRunning && WaitReadable(iListenFD, sWaitMask)) {
        int iClientFD = accept4(iListenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (iClientFD < 0) {
            // An interrupted call or a client that left while still queued is normal and not
            // reported.
            if (errno != EINTR && errno != ECONNABORTED)
                fprintf(stderr, "remotefb_server: accept failed: %s\n", strerror(errno));
            continue;
        }
        if (PeerAllowed(iClientFD)) {
            Session sSession(sOptions, sFb, uiFrameCounter);
            // False only after a stop signal or a failed poll, which then ends the loop.
            bRunning = sSession.Serve(iClientFD, sWaitMask);
        }
        shutdown(iClientFD, SHUT_RDWR);
        close(iClientFD);
    }
    close(iListenFD);
    munmap(sFb.pbyPixels, sFb.ui64Size);
    close(sFb.iFD);
    return 0;
}
