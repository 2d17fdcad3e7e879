// The descriptor reserve's checks in process: what each costs does not grow
// with the connections the transport holds, and the share of queued copies
// counts inside the reserve only as far as it was made.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>
#include <vector>

#include "../../common/descriptor_limit.h"
#include "../../common/private_dir.h"
#include "fdlimit.h"
#include "transport.h"

namespace {

std::atomic<long> iDuplications{0};

}  // namespace

// Every fcntl() of this program comes here, so that the test can count the
// descriptors that the checks duplicate.
extern "C" int fcntl(int iFD, int iCommand, ...)
{
    va_list sArgs;
    va_start(sArgs, iCommand);
    long iArgument = va_arg(sArgs, long);
    va_end(sArgs);
    if (iCommand == F_DUPFD || iCommand == F_DUPFD_CLOEXEC)
        iDuplications++;
    return static_cast<int>(syscall(SYS_fcntl, iFD, iCommand, iArgument));
}

namespace {

// The descriptors a window's check and a connection's check duplicate.
long CostOfChecks()
{
    long iBefore = iDuplications.load();
    EXPECT_TRUE(QUBFDRoomForBuffers(2, 0));
    EXPECT_TRUE(QUBFDRoomForConnection());
    return iDuplications.load() - iBefore;
}

TEST(QubFDReserve, ChecksCostTheSameHoweverManyConnections)
{
    std::string sDir = mftest::MakePrivateDir("qubfdlimit");
    ASSERT_FALSE(sDir.empty());
    std::string sSocket = sDir + "/sock";
    setenv("QUB_TRANS_SOCKET", sSocket.c_str(), 1);
    QUBTransInitialise();
    QUBTransBind();
    ASSERT_EQ(QUBTransQueueShareHeld(), QUB_TRANS_QUEUE_FD_SHARE);

    long iAlone = CostOfChecks();
    EXPECT_GT(iAlone, 0) << "the checks asked the kernel nothing";
    std::vector<int> aiPeers;
    for (int i = 0; i < 300; i++) {
        int aiPair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
        QUBTransAccept(aiPair[0], static_cast<QUB_CLIENT>(i + 1));
        aiPeers.push_back(aiPair[1]);
    }
    EXPECT_EQ(CostOfChecks(), iAlone) << "with 300 connections";

    QUBTransShutdown();
    for (int iFD : aiPeers)
        close(iFD);
    unlink((sSocket + ".lock").c_str());
    rmdir(sDir.c_str());
    unsetenv("QUB_TRANS_SOCKET");
}

// The server binds when descriptors are short, and the share is made only in
// part. What was not made is no part of the reserve: buffers leave free what
// the reserve needs beyond the placeholders held, one descriptor less is too
// few.
TEST(QubFDReserve, ShareMadeInPartLeavesTheRestOfTheReserveFree)
{
    std::string sDir = mftest::MakePrivateDir("qubfdlimit");
    ASSERT_FALSE(sDir.empty());
    std::string sSocket = sDir + "/sock";
    setenv("QUB_TRANS_SOCKET", sSocket.c_str(), 1);
    QUBFDLimitInitialise();
    struct rlimit sSaved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &sSaved), 0);
    QUBTransShutdown();
    QUBTransInitialise();
    // The lock file, the listening socket, the placeholders' source, and 20
    // of the share.
    ASSERT_TRUE(mftest::LeaveFree(3 + 20));
    QUBTransBind();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &sSaved), 0);
    unsigned int uiHeld = QUBTransQueueShareHeld();
    EXPECT_GT(uiHeld, 0u);
    EXPECT_LT(uiHeld, QUB_TRANS_QUEUE_FD_SHARE);

    const unsigned int uiBuffers = 2;
    const unsigned int uiNeeded = uiBuffers * QUB_FDS_PER_BUFFER + QUB_FD_RESERVE - uiHeld;
    ASSERT_TRUE(mftest::LeaveFree(uiNeeded - 1));
    EXPECT_FALSE(QUBFDRoomForBuffers(uiBuffers, 0)) << uiHeld << " of the share held";
    EXPECT_TRUE(QUBFDRoomForBuffers(uiBuffers, 1));
    ASSERT_TRUE(mftest::LeaveFree(uiNeeded));
    EXPECT_TRUE(QUBFDRoomForBuffers(uiBuffers, 0));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &sSaved), 0);

    QUBTransShutdown();
    unlink((sSocket + ".lock").c_str());
    rmdir(sDir.c_str());
    unsetenv("QUB_TRANS_SOCKET");
}

}  // namespace
