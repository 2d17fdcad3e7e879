// qub_server: the window-system server.

#include <pthread.h>
#include <signal.h>

#include "allocator.h"
#include "auth.h"
#include "cmdline.h"
#include "errhandling.h"
#include "pm.h"
#include "server.h"
#include "transport.h"

int main(int argc, char **argv)
{
    bool bTendAllocator = QUBAllocatorStart();
    // Peers and log readers that go away are noticed where it matters; they
    // never end the server.
    signal(SIGPIPE, SIG_IGN);
    int bContinuous = 0, bNoComposition = 0, bQuietOption = 0;
    const CMDLINE_OPTIONS asOptions[] = {
        {"-continuous", &bContinuous, "Use continuous composition"},
        {"-nocomp", &bNoComposition, "Disable composition"},
        {"-quiet", &bQuietOption, "Don't print debugging messages"},
        {nullptr, nullptr, nullptr},
    };
    ProcessCommandLine(&argc, argv, nullptr, nullptr, nullptr, nullptr, asOptions);
    bOnDemandComposition = bContinuous ? KOR_FALSE : KOR_TRUE;
    bQuiet = bQuietOption ? KOR_TRUE : KOR_FALSE;

    QUBServerInitialiseState();
    if (bTendAllocator) {
        QUBTransSetChore(QUBAllocatorGiveBack, kAllocatorGiveBackMs, kAllocatorQuietMs);
        QUBTransSetChoreNotice(QUBAllocatorNotices());
    }
    // The socket path is claimed (its lock file first) before the cookie file
    // is written, so that a second server leaves the running one's cookie alone.
    QUBTransBind();
    QUBAuthDataDrop();
    QUBTransListen();
    QUBCompositionStart(bNoComposition ? KOR_FALSE : KOR_TRUE);
    if (!bNoComposition) {
        pthread_t sThread;
        if (pthread_create(&sThread, nullptr, pm_thread_main, nullptr) != 0)
            QUBHandleError("couldn't start the compositor thread");
        pthread_detach(sThread);
    }
    for (;;)
        QUBServerLoopOnce();
}
