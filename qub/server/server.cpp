// qub_server: start-up, the request loop and the request log.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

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

std::mutex sCompositionMutex;
std::condition_variable sCompositionCondition;
KOR_BOOL bCompositionTriggered = KOR_FALSE;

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

void QUBCompositionTrigger()
{
    std::lock_guard<std::mutex> sLock(sCompositionMutex);
    bCompositionTriggered = KOR_TRUE;
    sCompositionCondition.notify_one();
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
    QUBWindowInitialise();
    sGlobalProperties = AssocCreate(0);
    sGlobalRestrictedProperties = AssocCreate(0);
}

void QUBServerClientLost(QUB_CONNECTION sConnection, QUB_CLIENT sClient)
{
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
