// Link to the remote framebuffer server and the display thread.

#include "qub_ws_remote.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Room for exactly one descriptor; more arrive truncated (MSG_CTRUNC).
const size_t kControlSpace = CMSG_SPACE(sizeof(int));

// Sends one record and starts again if a signal interrupts the call. MSG_NOSIGNAL turns a vanished
// server into an EPIPE error instead of a SIGPIPE that could end the process. A negative result
// leaves errno set for the caller's message.
ssize_t SendRetrying(int iFD, const void *pvData, size_t uiLength)
{
    ssize_t iSent;
    do {
        iSent = send(iFD, pvData, uiLength, MSG_NOSIGNAL | MSG_EOR);
    } while (iSent < 0 && errno == EINTR);
    return iSent;
}

// Closes every descriptor a received message carried, except iKeep.
void CloseReceivedFDs(struct msghdr *psHeader, int iKeep)
{
    if (psHeader->msg_controllen == 0)
        return;
    for (struct cmsghdr *psCmsg = CMSG_FIRSTHDR(psHeader); psCmsg != nullptr;
         psCmsg = CMSG_NXTHDR(psHeader, psCmsg)) {
        if (psCmsg->cmsg_level != SOL_SOCKET || psCmsg->cmsg_type != SCM_RIGHTS)
            continue;
        // Takes the header off the length to get the payload. On 64-bit Linux a length of 24
        // leaves 24 - 16 = 8 bytes, which is two descriptors.
        size_t uiBytes = psCmsg->cmsg_len - CMSG_LEN(0);
        size_t uiCount = uiBytes / sizeof(int);
        for (size_t i = 0; i < uiCount; i++) {
            int iFD;
            // Copied bytewise, because the control data is not guaranteed to be aligned for an
            // int.
            memcpy(&iFD, CMSG_DATA(psCmsg) + i * sizeof(int), sizeof(int));
            if (iFD >= 0 && iFD != iKeep)
                close(iFD);
        }
    }
}

// Prints the usual complaint about a reply of the wrong length.
void ReportWrongLength(const char *pszFunc, ssize_t iLength, const ZELREMMsg *psMsg)
{
    // Fewer than 4 bytes cannot carry a whole type, and the message may still hold the type of the
    // request, so none is printed. A closed connection shows up here with length 0.
    if (iLength < 4)
        fprintf(stderr, "%s: received message has wrong length: %u\n", pszFunc,
                static_cast<unsigned>(iLength));
    else
        fprintf(stderr, "%s: received message has wrong length: %u (type %u)\n", pszFunc,
                static_cast<unsigned>(iLength), psMsg->type);
}

}  // namespace

extern "C" {

// Returns the text for an error number; the pointer is good until the same thread calls again. The
// buffer is per thread because the compositor and the display thread can both report errors.
const char *errnumToString(int iErrnum)
{
    static thread_local char acBuffer[128];
    // Relies on the GNU strerror_r, which returns the text and may leave the buffer unused.
    return strerror_r(iErrnum, acBuffer, sizeof(acBuffer));
}

// Puts the record into its "nothing open" state, which lets WSEGL_UnmapFramebuffer and
// WSEGL_DisconnectFromServer run at any time after it.
void WSEGL_InitCompositorDisplayRecord(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay)
{
    memset(psDisplay, 0, sizeof(*psDisplay));
    psDisplay->bConnected = 0;
    // Zero is a valid descriptor and a null pointer is not what mmap returns on failure, so these
    // markers have to be set apart from the memset.
    psDisplay->iMappingFD = -1;
    psDisplay->iSocketFD = -1;
    psDisplay->pvFrameBuffer = MAP_FAILED;
    psDisplay->pvSourceBuffer = nullptr;
}

// Opens a record-keeping local socket to the server and checks who is at the other end. The
// display record is changed only on full success; each failure closes the socket and returns 0.
int WSEGL_ConnectToServer(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay)
{
    static const char kFunc[] = "WSEGL_ConnectToServer";
    int iFD = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (iFD < 0) {
        fprintf(stderr, "%s: socket failed: %s\n", kFunc, errnumToString(errno));
        return 0;
    }
    struct sockaddr_un sAddr;
    memset(&sAddr, 0, sizeof(sAddr));
    sAddr.sun_family = AF_UNIX;
    // Writing from the second byte leaves a leading zero, which on Linux selects the abstract
    // namespace, so no file exists for the socket.
    memcpy(sAddr.sun_path + 1, ZELREM_SERVER_NAME, strlen(ZELREM_SERVER_NAME));
    int iResult;
    do {
        // The full structure size makes the trailing zeros part of the abstract name; the server
        // has to bind with the same length for the names to match.
        iResult = connect(iFD, reinterpret_cast<struct sockaddr *>(&sAddr), sizeof(sAddr));
    } while (iResult < 0 && errno == EINTR);
    if (iResult < 0) {
        // Printed before the close, which could overwrite errno.
        fprintf(stderr, "%s: connect failed: %s\n", kFunc, errnumToString(errno));
        close(iFD);
        return 0;
    }
    // Anyone can listen on an abstract name: talk only to our own user or root.
    struct ucred sCred;
    socklen_t uiCredLen = sizeof(sCred);
    if (getsockopt(iFD, SOL_SOCKET, SO_PEERCRED, &sCred, &uiCredLen) < 0) {
        fprintf(stderr, "%s: getsockopt failed: %s\n", kFunc, errnumToString(errno));
        close(iFD);
        return 0;
    }
    if (sCred.uid != getuid() && sCred.uid != 0) {
        fprintf(stderr, "%s: server runs as another user (uid %u)\n", kFunc,
                static_cast<unsigned>(sCred.uid));
        close(iFD);
        return 0;
    }
    psDisplay->iSocketFD = iFD;
    psDisplay->bConnected = 1;
    return 1;
}

// Does nothing unless connected, so it can follow a failed connect or be called twice. The display
// thread must have ended first, since it uses the same socket.
void WSEGL_DisconnectFromServer(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay)
{
    if (!psDisplay->bConnected)
        return;
    shutdown(psDisplay->iSocketFD, SHUT_RDWR);
    close(psDisplay->iSocketFD);
    psDisplay->iSocketFD = -1;
    psDisplay->bConnected = 0;
}

// Sends one request and waits for its reply in the same buffer, so the request's contents are
// lost. Returns 1 only if both length and type are as expected. Requests and replies are paired by
// order alone, so just one thread may use the socket at a time: the initialising thread first,
// then the display thread.
int WSEGL_SendAndReceive(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay, ZELREMMsg *psMsg,
                         uint32_t ui32SendType, uint32_t ui32SendLength, uint32_t ui32ExpectType,
                         uint32_t ui32ExpectLength)
{
    static const char kFunc[] = "WSEGL_SendAndReceive";
    // Keeps the send within the message and makes sure an over-long reply, whose reported length
    // exceeds the buffer, can never equal the expected length.
    if (ui32SendLength > sizeof(*psMsg) || ui32ExpectLength > sizeof(*psMsg))
        return 0;
    psMsg->type = ui32SendType;
    if (SendRetrying(psDisplay->iSocketFD, psMsg, ui32SendLength) < 0) {
        fprintf(stderr, "%s: send failed: %s\n", kFunc, errnumToString(errno));
        return 0;
    }
    // MSG_TRUNC gives the record's whole length, so an over-long reply shows.
    // No control buffer: descriptors sent along are dropped by the kernel.
    ssize_t iReceived;
    do {
        iReceived = recv(psDisplay->iSocketFD, psMsg, sizeof(*psMsg), MSG_WAITALL | MSG_TRUNC);
    } while (iReceived < 0 && errno == EINTR);
    if (iReceived < 0) {
        fprintf(stderr, "%s: recv failed: %s\n", kFunc, errnumToString(errno));
        return 0;
    }
    // Tested before the expected length, since an error reply may be just as long as the wanted
    // one and only its type tells them apart.
    if (iReceived == static_cast<ssize_t>(sizeof(ZELREMMsgError)) &&
        psMsg->type == ZELREM_MSG_ERROR) {
        fprintf(stderr, "%s: error message received: %u\n", kFunc, psMsg->error.error);
        return 0;
    }
    if (iReceived == static_cast<ssize_t>(ui32ExpectLength)) {
        if (psMsg->type == ui32ExpectType)
            return 1;
        fprintf(stderr, "%s: received message has wrong type: %u\n", kFunc, psMsg->type);
        return 0;
    }
    ReportWrongLength(kFunc, iReceived, psMsg);
    return 0;
}

// Asks the server for the framebuffer's descriptor, checks it against the display and maps it.
// Returns null on every failure, never MAP_FAILED, and fills the record only at the end. The
// display's width and height must already be set.
void *WSEGL_MapFramebuffer(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay, ZELREMMsg *psMsg)
{
    static const char kFunc[] = "WSEGL_MapFramebuffer";
    alignas(struct cmsghdr) unsigned char aui8Control[kControlSpace];
    memset(aui8Control, 0, sizeof(aui8Control));
    struct iovec sIov;
    sIov.iov_base = psMsg;
    sIov.iov_len = sizeof(*psMsg);
    struct msghdr sHeader;
    memset(&sHeader, 0, sizeof(sHeader));
    sHeader.msg_iov = &sIov;
    sHeader.msg_iovlen = 1;
    sHeader.msg_control = aui8Control;
    sHeader.msg_controllen = sizeof(aui8Control);

    psMsg->type = ZELREM_MSG_GET_MAPPING_INFO;
    // Only the generic part goes out, so whatever the previous reply left in the rest of the
    // message is not sent.
    if (SendRetrying(psDisplay->iSocketFD, psMsg, sizeof(ZELREMMsgGeneric)) < 0) {
        fprintf(stderr, "%s: send failed: %s\n", kFunc, errnumToString(errno));
        return nullptr;
    }
    ssize_t iReceived;
    do {
        // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec as it arrives, leaving no
        // gap in which another thread's exec could inherit it.
        iReceived = recvmsg(psDisplay->iSocketFD, &sHeader, MSG_WAITALL | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (iReceived < 0 && errno == EINTR);
    if (iReceived < 0) {
        fprintf(stderr, "%s: recvmsg failed: %s\n", kFunc, errnumToString(errno));
        return nullptr;
    }
    // Whatever arrived is closed on every refusal below.
    if (iReceived == static_cast<ssize_t>(sizeof(ZELREMMsgError)) &&
        psMsg->type == ZELREM_MSG_ERROR) {
        fprintf(stderr, "%s: error message received: %u\n", kFunc, psMsg->error.error);
        CloseReceivedFDs(&sHeader, -1);
        return nullptr;
    }
    if (iReceived != static_cast<ssize_t>(sizeof(ZELREMMsgMappingInfo))) {
        ReportWrongLength(kFunc, iReceived, psMsg);
        CloseReceivedFDs(&sHeader, -1);
        return nullptr;
    }
    if (psMsg->type != ZELREM_MSG_MAPPING_INFO) {
        fprintf(stderr, "%s: received message has wrong type: %u\n", kFunc, psMsg->type);
        CloseReceivedFDs(&sHeader, -1);
        return nullptr;
    }
    struct cmsghdr *psCmsg = CMSG_FIRSTHDR(&sHeader);
    size_t uiCmsgLen = psCmsg != nullptr ? psCmsg->cmsg_len : 0;
    // Insists on exactly one descriptor. On 64-bit Linux one gives a length of 20, while padding
    // makes the control buffer 24 bytes, enough for two; that length of 24 is refused here and
    // both are closed.
    if (psCmsg == nullptr || psCmsg->cmsg_len != CMSG_LEN(sizeof(int)) ||
        psCmsg->cmsg_level != SOL_SOCKET || psCmsg->cmsg_type != SCM_RIGHTS) {
        fprintf(stderr, "%s: ancillary message has wrong length: %u\n", kFunc,
                static_cast<unsigned>(uiCmsgLen));
        CloseReceivedFDs(&sHeader, -1);
        return nullptr;
    }
    // The kernel echoes MSG_CMSG_CLOEXEC, which is ours, not the peer's.
    int iFlags = sHeader.msg_flags & ~MSG_CMSG_CLOEXEC;
    // Accepts nothing but an end-of-record mark, so a message whose data or control part was cut
    // short is turned down.
    if (iFlags != 0 && iFlags != MSG_EOR) {
        fprintf(stderr, "%s: message has unexpected flags: %u\n", kFunc,
                static_cast<unsigned>(iFlags));
        CloseReceivedFDs(&sHeader, -1);
        return nullptr;
    }
    int iFD;
    memcpy(&iFD, CMSG_DATA(psCmsg), sizeof(int));

    // The framebuffer must be the display that was connected, and the
    // descriptor must really hold it.
    const ZELREMMsgMappingInfo &sInfo = psMsg->mappingInfo;
    // From here on the single descriptor is in iFD, and each refusal closes it directly.
    if (sInfo.width != psDisplay->uiWidth || sInfo.height != psDisplay->uiHeight ||
        sInfo.depth != QUB_WSEGL_REMOTE_DEPTH) {
        fprintf(stderr, "%s: mapping info %ux%ux%u does not match the display %ux%ux%u\n", kFunc,
                sInfo.width, sInfo.height, sInfo.depth, psDisplay->uiWidth, psDisplay->uiHeight,
                QUB_WSEGL_REMOTE_DEPTH);
        close(iFD);
        return nullptr;
    }
    uint64_t ui64Size = static_cast<uint64_t>(sInfo.width) * sInfo.height * sInfo.depth;
    struct stat sStat;
    // Asks for the object's real size, as touching mapped pages beyond its end would raise SIGBUS
    // in the display thread's copy.
    if (fstat(iFD, &sStat) < 0) {
        fprintf(stderr, "%s: fstat failed: %s\n", kFunc, errnumToString(errno));
        close(iFD);
        return nullptr;
    }
    if (sStat.st_size < 0 || static_cast<uint64_t>(sStat.st_size) < ui64Size ||
        ui64Size > UINT32_MAX || ui64Size == 0) {
        fprintf(stderr, "%s: framebuffer of %llu bytes does not fit its descriptor\n", kFunc,
                static_cast<unsigned long long>(ui64Size));
        close(iFD);
        return nullptr;
    }
    // Shared and writable, so that what the display thread copies in reaches the server's
    // framebuffer.
    void *pvAddr = mmap(nullptr, ui64Size, PROT_READ | PROT_WRITE, MAP_SHARED, iFD, 0);
    if (pvAddr == MAP_FAILED) {
        fprintf(stderr, "%s: mmap failed: %s\n", kFunc, errnumToString(errno));
        close(iFD);
        return nullptr;
    }
    // Must equal the mapped length, because WSEGL_UnmapFramebuffer passes uiSize to munmap.
    psDisplay->uiSize = static_cast<unsigned int>(ui64Size);
    psDisplay->uiWidth = sInfo.width;
    psDisplay->uiHeight = sInfo.height;
    // The mapping would survive without the descriptor, but the record keeps it and
    // WSEGL_UnmapFramebuffer closes it.
    psDisplay->iMappingFD = iFD;
    psDisplay->pvFrameBuffer = pvAddr;
    return pvAddr;
}

// Releases mapping and descriptor separately and resets each marker, so a second call or one
// without a mapping does nothing.
void WSEGL_UnmapFramebuffer(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay)
{
    if (psDisplay->pvFrameBuffer != MAP_FAILED) {
        munmap(psDisplay->pvFrameBuffer, psDisplay->uiSize);
        psDisplay->pvFrameBuffer = MAP_FAILED;
    }
    if (psDisplay->iMappingFD != -1) {
        close(psDisplay->iMappingFD);
        psDisplay->iMappingFD = -1;
    }
}

// Guards pvSourceBuffer, bShouldStop and the copy. pthread calls return the error instead of
// setting errno, and a failure aborts because the hand-over cannot go on without the lock.
void WSEGL_Lock(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay)
{
    int iError = pthread_mutex_lock(&psDisplay->sLock);
    if (iError != 0) {
        fprintf(stderr, "%s: error acquiring shared lock: %s\n", "WSEGL_Lock",
                errnumToString(iError));
        abort();
    }
}

void WSEGL_Unlock(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay)
{
    int iError = pthread_mutex_unlock(&psDisplay->sLock);
    if (iError != 0) {
        fprintf(stderr, "%s: error releasing display lock: %s\n", "WSEGL_Unlock",
                errnumToString(iError));
        abort();
    }
}

// Waits until both threads have arrived. One of them gets PTHREAD_BARRIER_SERIAL_THREAD, which is
// a success value and not an error.
void WSEGL_Barrier(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay)
{
    int iError = pthread_barrier_wait(&psDisplay->sBarrier);
    if (iError != 0 && iError != PTHREAD_BARRIER_SERIAL_THREAD) {
        fprintf(stderr, "%s: error waiting for barrier: %s\n", "WSEGL_Barrier",
                errnumToString(iError));
        abort();
    }
}

// Loop of the display thread, one round per frame: wait for a present, take the lock, let the
// compositor go on, then copy while holding the lock. Its two barriers pair with the two in
// DoPresentBlit, so any change to the order must be made on both sides.
void *WSEGL_DisplayThreadRun(void *pvArg)
{
    QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay = static_cast<QUB_WSEGL_COMPOSITOR_DISPLAY *>(pvArg);
    for (;;) {
        // Sleeps here without the lock between frames, so the compositor can take it to store the
        // next source.
        WSEGL_Barrier(psDisplay);
        WSEGL_Lock(psDisplay);
        // Checked before the second barrier, since WSEGL_DestroyDisplayThread waits at only one;
        // going on would block for good.
        if (psDisplay->bShouldStop) {
            WSEGL_Unlock(psDisplay);
            break;
        }
        // Tells DoPresentBlit that the lock is taken. The compositor may now render into its other
        // buffer, but its next present waits for the unlock below.
        WSEGL_Barrier(psDisplay);
        ZELREMMsg sMsg;
        memset(&sMsg, 0, sizeof(sMsg));
        sMsg.startUpdate.mode = ZELREM_MSG_UPDATE_ALL;
        // The copy runs only between the server's agreement to start and the end message. If the
        // start is refused, this frame is dropped and the loop waits for the next one.
        if (WSEGL_SendAndReceive(psDisplay, &sMsg, ZELREM_MSG_START_UPDATE,
                                 sizeof(ZELREMMsgStartUpdate), ZELREM_MSG_UPDATE_STARTED,
                                 sizeof(ZELREMMsgGeneric))) {
            // Stride times height equals the mapped size, because WSEGL_MapFramebuffer accepted
            // only the same width, height and depth. Rows have no extra padding, so one copy moves
            // the whole frame.
            memcpy(psDisplay->pvFrameBuffer, psDisplay->pvSourceBuffer,
                   static_cast<size_t>(psDisplay->uiByteStride) * psDisplay->uiHeight);
            memset(&sMsg, 0, sizeof(sMsg));
            (void)WSEGL_SendAndReceive(psDisplay, &sMsg, ZELREM_MSG_END_UPDATE,
                                       sizeof(ZELREMMsgGeneric), ZELREM_MSG_UPDATE_ENDED,
                                       sizeof(ZELREMMsgGeneric));
        }
        WSEGL_Unlock(psDisplay);
    }
    return nullptr;
}

// Sets up the lock, barrier and stop flag before creating the thread, which uses them at once. The
// record must already hold a connection and a mapping, and must stay allocated until the thread is
// joined.
void WSEGL_StartDisplayThread(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay)
{
    static const char kFunc[] = "WSEGL_StartDisplayThread";
    int iError = pthread_mutex_init(&psDisplay->sLock, nullptr);
    if (iError != 0) {
        fprintf(stderr, "%s: error initialising shared mutex: %s\n", kFunc, errnumToString(iError));
        abort();
    }
    // Two parties: the display thread and whichever thread presents or shuts down.
    iError = pthread_barrier_init(&psDisplay->sBarrier, nullptr, 2);
    if (iError != 0) {
        fprintf(stderr, "%s: error initialising barrier: %s\n", kFunc, errnumToString(iError));
        abort();
    }
    psDisplay->bShouldStop = 0;
    iError = pthread_create(&psDisplay->sDisplayThread, nullptr, WSEGL_DisplayThreadRun, psDisplay);
    if (iError != 0) {
        fprintf(stderr, "%s: error creating display thread: %s\n", kFunc, errnumToString(iError));
        abort();
    }
}

// Stops and joins the thread. Call it once, and only after WSEGL_StartDisplayThread, which
// initialises the lock taken here.
void WSEGL_DestroyDisplayThread(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay)
{
    // Waits for a copy in progress, so the frame already handed over is finished first.
    WSEGL_Lock(psDisplay);
    psDisplay->bShouldStop = 1;
    // Releases the thread from the top of its loop; the flag is already set, so it leaves without
    // a second barrier.
    WSEGL_Barrier(psDisplay);
    // Has to come before the join, because the thread needs the lock to read the flag.
    WSEGL_Unlock(psDisplay);
    pthread_join(psDisplay->sDisplayThread, nullptr);
    // Destroyed only after the join, when the other user of the lock and barrier is gone.
    pthread_mutex_destroy(&psDisplay->sLock);
    pthread_barrier_destroy(&psDisplay->sBarrier);
}

}  // extern "C"
