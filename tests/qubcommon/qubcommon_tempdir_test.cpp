// A run's root of private directories goes under TMPDIR and leaves room in
// it for a TempDir and a socket there; under /tmp when TMPDIR is too long
// for that.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "qub_test_util.h"

namespace {

// The longest TMPDIR under which a root leaves that room.
const size_t kLongestBase = mftest::kSocketPathMax - qubtest::kRootRoom - sizeof("/qubtest.XXXXXX") + 1;

// True when a socket binds at the path.
bool Binds(const std::string &sPath)
{
    int iFD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sAddress;
    memset(&sAddress, 0, sizeof(sAddress));
    sAddress.sun_family = AF_UNIX;
    bool bBound = sPath.size() < sizeof(sAddress.sun_path) && iFD >= 0;
    if (bBound) {
        memcpy(sAddress.sun_path, sPath.c_str(), sPath.size() + 1);
        bBound = bind(iFD, reinterpret_cast<struct sockaddr *>(&sAddress), sizeof(sAddress)) == 0;
    }
    if (iFD >= 0)
        close(iFD);
    unlink(sPath.c_str());
    return bBound;
}

TEST(QubTestRoot, LeavesRoomForATempDirAndItsSocket)
{
    // A short folder of the test's own, and in it folders as long as a
    // TMPDIR that just leaves the room and one a byte longer.
    std::string sOwn = mftest::MakePrivateDir("qubtd", mftest::Reach::Owner,
                                              mftest::kSocketPathMax - 30);
    ASSERT_FALSE(sOwn.empty());
    ASSERT_LT(sOwn.size() + 1, kLongestBase);
    const std::string sFits = sOwn + "/" + std::string(kLongestBase - sOwn.size() - 1, 'd');
    const std::string sOver = sFits + "d";
    ASSERT_EQ(mkdir(sFits.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(sOver.c_str(), 0700), 0);
    for (const std::string &sBase : {sFits, sOver}) {
        SCOPED_TRACE(sBase.size());
        qubtest::ScopedEnv sTmp("TMPDIR", sBase.c_str());
        qubtest::TempDir sRoot(true);
        ASSERT_FALSE(sRoot.Path().empty());
        EXPECT_EQ(sRoot.Path().substr(0, sRoot.Path().rfind('/')), sBase == sFits ? sFits : "/tmp");
        qubtest::ScopedEnv sRootVariable(qubtest::kTempRootVariable, sRoot.Path().c_str());
        qubtest::TempDir sDir;
        ASSERT_FALSE(sDir.Path().empty());
        EXPECT_EQ(sDir.Path().substr(0, sDir.Path().rfind('/')), sRoot.Path());
        EXPECT_TRUE(Binds(sDir.Path() + "/" + std::string(mftest::kSocketRoom - 1, 's')))
            << sDir.Path();
    }
    rmdir(sOver.c_str());
    rmdir(sFits.c_str());
    rmdir(sOwn.c_str());
}

}  // namespace
