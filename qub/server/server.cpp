// qub_server: start-up, the request loop and the request log.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <condition_variable>
#include <unordered_map>

#include "atom.h"
#include "auth.h"
#include "client.h"
#include "cmdline.h"
#include "errhandling.h"
#include "fdlimit.h"
#include "membudget.h"
#include "server.h"
#include "window.h"

QUB_ASSOC sGlobalProperties = nullptr;
QUB_ASSOC sGlobalRestrictedProperties = nullptr;
KOR_BOOL bQuiet = KOR_FALSE;
KOR_BOOL bOnDemandComposition = KOR_TRUE;

namespace {

// The composition trigger; what it guards and the lock order: server.h.
std::mutex sCompositionMutex;
std::condition_variable sCompositionCondition;
bool bCompositionTriggered = false;
// Frames begun and ended by the compositor.
KOR_UINT64 ui64FramesBegun = 0, ui64FramesEnded = 0;
// Each postponed BLIT's connection and the number of the frame whose end it
// waits for; only the main thread changes it. Keyed by the connection's
// descriptor number, and dropped only when the BLIT is answered or the client
// is lost. That is safe: a connection with a record stays postponed until its
// BLIT is handed up again, so nothing else it sends, CLOSE_DISPLAY included,
// is read meanwhile; and QUBServerClientLost forgets the record before the
// descriptor is closed and its number can be reused.
std::unordered_map<QUB_CONNECTION, KOR_UINT64> aBlitWaits;
// Set at start-up when the compositor composes on demand.
bool bBlitPaced = false;

}  // namespace

std::string QUBLogText(const char *pszText)
{
    static const char acHex[] = "0123456789abcdef";
    std::string sOut;
    for (const unsigned char *pby = reinterpret_cast<const unsigned char *>(pszText); *pby; pby++) {
        if (*pby >= 0x20 && *pby <= 0x7e && *pby != '\\') {
            sOut += static_cast<char>(*pby);
        } else {
            sOut += "\\x";
            sOut += acHex[*pby >> 4];
            sOut += acHex[*pby & 15];
        }
    }
    return sOut;
}

void QUBCompositionStart(KOR_BOOL bCompositor)
{
    std::lock_guard<std::mutex> sLock(sCompositionMutex);
    bBlitPaced = bCompositor && bOnDemandComposition;
    bCompositionTriggered = true;
}

void QUBCompositionTrigger()
{
    std::lock_guard<std::mutex> sLock(sCompositionMutex);
    bCompositionTriggered = true;
    sCompositionCondition.notify_one();
}

void QUBCompositionBeginFrame()
{
    std::unique_lock<std::mutex> sLock(sCompositionMutex);
    if (bOnDemandComposition) {
        sCompositionCondition.wait(sLock, [] { return bCompositionTriggered; });
        bCompositionTriggered = false;
    }
    ui64FramesBegun++;
}

void QUBCompositionEndFrame()
{
    bool bWaiting;
    {
        std::lock_guard<std::mutex> sLock(sCompositionMutex);
        ui64FramesEnded++;
        bWaiting = !aBlitWaits.empty();
    }
    // A BLIT postponed after this has seen this frame end: it waits for a
    // later one.
    if (bWaiting)
        QUBTransResumePostponed(QUB_TRANS_WAIT_FRAME_END);
}

KOR_BOOL QUBCompositionBlit(QUB_CONNECTION sConnection, QUB_MESSAGE sRequest)
{
    std::lock_guard<std::mutex> sLock(sCompositionMutex);
    if (bBlitPaced) {
        // A postponed BLIT comes back first on its connection: it waits for
        // the frame it came during, or for the one asked for when it came.
        auto it = aBlitWaits.find(sConnection);
        bool bReplay = it != aBlitWaits.end();
        KOR_UINT64 ui64Frame =
            bReplay ? it->second : ui64FramesBegun + (bCompositionTriggered ? 1 : 0);
        // Postponed under the trigger, so that the frame's end resumes it.
        if (ui64FramesEnded < ui64Frame &&
            QUBTransPostpone(sConnection, sRequest, QUB_TRANS_WAIT_FRAME_END,
                             QUB_COMPOSITOR_WAIT_MS)) {
            aBlitWaits[sConnection] = ui64Frame;
            return KOR_FALSE;
        }
        if (bReplay) {
            if (ui64FramesEnded < ui64Frame)
                QUBDebugPrintf("BLIT on connection %d answered before frame %llu ended\n",
                               sConnection, static_cast<unsigned long long>(ui64Frame));
            aBlitWaits.erase(it);
        }
    }
    bCompositionTriggered = true;
    sCompositionCondition.notify_one();
    return KOR_TRUE;
}

void QUBCompositionForget(QUB_CONNECTION sConnection)
{
    std::lock_guard<std::mutex> sLock(sCompositionMutex);
    aBlitWaits.erase(sConnection);
}

extern "C" {

void QUBDebugPrintf(const char *pszFormat, ...)
{
    if (bQuiet)
        return;
    char acLine[1023];
    va_list sArgs;
    va_start(sArgs, pszFormat);
    int iLength = vsnprintf(acLine, sizeof(acLine), pszFormat, sArgs);
    va_end(sArgs);
    // A cut line still ends its line.
    size_t uiFormat = strlen(pszFormat);
    if (iLength >= static_cast<int>(sizeof(acLine)) && uiFormat > 0 &&
        pszFormat[uiFormat - 1] == '\n')
        acLine[sizeof(acLine) - 2] = '\n';
    // A log that nobody reads any more is no reason to stop.
    fputs(acLine, stderr);
}

void QUBServerInitialiseState(void)
{
    QUBFDLimitInitialise();
    QUBMemBudgetInitialise();
    QUBAtomInitialise();
    QUBAuthInitialise();
    QUBTransInitialise();
    QUBTransSetLog(QUBDebugPrintf);
    QUBWindowInitialise();
    sGlobalProperties = AssocCreate(0);
    sGlobalRestrictedProperties = AssocCreate(0);
}

void QUBServerClientLost(QUB_CONNECTION sConnection, QUB_CLIENT sClient)
{
    QUBCompositionForget(sConnection);
    QUBWindowDestroyClientWindows(sClient);
    QUBWindowReleaseClientLocks(sClient);
    if (QUBClientLookup(sClient, nullptr))
        QUBClientUnregister(sClient);
    QUBClientCloseConnection(sConnection);
    unsigned int uiCount = QUBTransGetNumClients();
    QUBDebugPrintf("[Client %d] Client disconnected (now have %d client%s)\n",
                   static_cast<int>(sClient), static_cast<int>(uiCount), uiCount == 1 ? "" : "s");
}

void QUBServerLoopOnce(void)
{
    QUB_CONNECTION *psConnections = nullptr;
    QUB_CLIENT *psClients = nullptr;
    KOR_UINT16 ui16NumReady = 0;
    QUB_CONNECTION sNewConnection = -1;
    KOR_BOOL bNewConnection = KOR_FALSE;
    if (!QUBTransPendingEvents(&psConnections, &psClients, &ui16NumReady, &sNewConnection,
                               &bNewConnection))
        return;
    if (bNewConnection) {
        // Peers of other users, and connections that would leave too few
        // descriptors, are closed at once rather than left waiting.
        unsigned int uiPeerUid = 0;
        bool bStranger = !QUBTransPeerTrusted(sNewConnection, &uiPeerUid);
        if (bStranger || !QUBFDRoomForConnection()) {
            QUBTransClose(sNewConnection);
            bNewConnection = KOR_FALSE;
            if (bStranger)
                QUBDebugPrintf("Refused a connection from uid %d\n", static_cast<int>(uiPeerUid));
            else
                QUBDebugPrintf("Connection refused: too few descriptors left\n");
        }
    }
    if (bNewConnection) {
        QUB_CLIENT sClient = QUBGenerateClientID();
        QUBClientAcceptConnection(sNewConnection, sClient);
        unsigned int uiCount = QUBTransGetNumClients();
        QUBDebugPrintf("[Client %d] Client connected (now have %d client%s)\n",
                       static_cast<int>(sClient), static_cast<int>(uiCount),
                       uiCount == 1 ? "" : "s");
    }
    for (unsigned int i = 0; i < ui16NumReady; i++) {
        QUB_MESSAGE sMessage = QUBTransNextClientMessage(psConnections[i]);
        if (sMessage.iFD >= 0) {
            close(sMessage.iFD);  // requests carry no descriptors
            sMessage.iFD = -1;
        }
        KOR_UINT8 ui8Opcode = static_cast<const KOR_UINT8 *>(sMessage.pvMessage)[0];
        if (ui8Opcode == QUB_OP_DISCONNECTED)
            QUBServerClientLost(psConnections[i], psClients[i]);
        else
            QUBServerHandleMessage(psConnections[i], psClients[i], ui8Opcode, sMessage);
        QUBProtoFreeMessage(sMessage);
    }
    if (ui16NumReady > 0) {
        ZELSRVFreeUserModeMem(psConnections);
        ZELSRVFreeUserModeMem(psClients);
    }
}

}  // extern "C"
