// Authentication cookie: the server's file and the client's pickup, always
// under a private HOME.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth.h"
#include "qub_test_util.h"
#include "zelsrv.h"

namespace {

using Bytes = std::vector<unsigned char>;

using qubtest::ReadFile;
using qubtest::WriteFile;

// Gives each test an empty HOME of its own, so that the cookie of the user running the tests is
// neither read nor replaced.
class QubAuth : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_sHome.Path().empty());
        m_psEnv.reset(new qubtest::ScopedEnv("HOME", m_sHome.Path().c_str()));
        m_sCookie = m_sHome.File(".QUBauth");
    }
    // The override ends here, while the directory it names still exists.
    void TearDown() override { m_psEnv.reset(); }

    qubtest::TempDir m_sHome;
    std::unique_ptr<qubtest::ScopedEnv> m_psEnv;
    std::string m_sCookie;
};

TEST_F(QubAuth, FileNameFollowsHome)
{
    char *pszPath = GenerateAuthFileName();
    EXPECT_EQ(std::string(pszPath), m_sCookie);
    // The name is allocated for the caller, who has to free it.
    ZELSRVFreeUserModeMem(pszPath);
    qubtest::ScopedEnv sNoHome("HOME", nullptr);
    pszPath = GenerateAuthFileName();
    EXPECT_STREQ(pszPath, "./.QUBauth");
    ZELSRVFreeUserModeMem(pszPath);
}

TEST_F(QubAuth, DropWritesSixteenBytesOwnerOnlyWhateverTheUmask)
{
    // A mask of 0 removes no permission bits, while 0277 would cut a requested 0600 down to 0400.
    // The file must end up as 0600 in each case, also when it replaces the one from the round
    // before.
    const mode_t auiMasks[] = {0, 0022, 0277};
    for (mode_t uiMask : auiMasks) {
        SCOPED_TRACE(uiMask);
        mode_t uiOld = umask(uiMask);
        QUBAuthInitialise();
        QUBAuthDataDrop();
        // The mask belongs to the whole process, so it is put back before an assertion can leave
        // the test.
        umask(uiOld);
        struct stat sStat;
        // lstat looks at the entry itself, so a symbolic link would not pass as a regular file.
        ASSERT_EQ(lstat(m_sCookie.c_str(), &sStat), 0);
        EXPECT_TRUE(S_ISREG(sStat.st_mode));
        EXPECT_EQ(sStat.st_mode & 07777, 0600u);
        Bytes aby = ReadFile(m_sCookie);
        ASSERT_EQ(aby.size(), 16u);
        EXPECT_TRUE(QUBAuthCheck(aby.data()));
        // One flipped bit in the last byte must be enough for a refusal, which shows that the
        // comparison reaches the end of the cookie.
        aby[15] ^= 1;
        EXPECT_FALSE(QUBAuthCheck(aby.data()));
    }
}

TEST_F(QubAuth, UnwritableHomeIsFatalForTheServer)
{
    // The directory is never created, so the cookie file can't be either, which gives the system
    // error text expected below.
    std::string sMissing = m_sHome.File("missing");
    qubtest::ScopedEnv sEnv("HOME", sMissing.c_str());
    EXPECT_DEATH(
        {
            QUBAuthInitialise();
            QUBAuthDataDrop();
        },
        "^QUB: Syscall error: failed to create auth data file\nQUB:    No such file or directory");
}

TEST_F(QubAuth, RestartReplacesTheFile)
{
    QUBAuthInitialise();
    QUBAuthDataDrop();
    Bytes abyFirst = ReadFile(m_sCookie);
    // Initialising again stands for a server restart: a new cookie is made, and the old one must
    // stop being accepted in the same process.
    QUBAuthInitialise();
    QUBAuthDataDrop();
    Bytes abySecond = ReadFile(m_sCookie);
    ASSERT_EQ(abySecond.size(), 16u);
    EXPECT_NE(abyFirst, abySecond);
    EXPECT_TRUE(QUBAuthCheck(abySecond.data()));
    EXPECT_FALSE(QUBAuthCheck(abyFirst.data()));
}

TEST_F(QubAuth, PlantedSymlinkIsRemovedNotFollowed)
{
    std::string sVictim = m_sHome.File("victim");
    WriteFile(sVictim, {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});
    ASSERT_EQ(symlink(sVictim.c_str(), m_sCookie.c_str()), 0);
    QUBAuthInitialise();
    QUBAuthDataDrop();
    // Writing through the link would have replaced these eight bytes with the cookie.
    EXPECT_EQ(ReadFile(sVictim), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    struct stat sStat;
    // The link must have given way to a real file at the same path.
    ASSERT_EQ(lstat(m_sCookie.c_str(), &sStat), 0);
    EXPECT_TRUE(S_ISREG(sStat.st_mode));
    EXPECT_EQ(ReadFile(m_sCookie).size(), 16u);

    // A dangling link too.
    unlink(m_sCookie.c_str());
    std::string sNowhere = m_sHome.File("nowhere");
    ASSERT_EQ(symlink(sNowhere.c_str(), m_sCookie.c_str()), 0);
    // No new initialisation is needed: the drop writes the cookie the server already holds. An
    // open that followed the link would create the file "nowhere".
    QUBAuthDataDrop();
    EXPECT_NE(access(sNowhere.c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(m_sCookie).size(), 16u);
}

TEST_F(QubAuth, HomeUnsetUsesTheWorkingDirectory)
{
    char acOld[4096];
    ASSERT_NE(getcwd(acOld, sizeof(acOld)), nullptr);
    // The working directory is made the private HOME, so the fallback path ./.QUBauth names the
    // same file as m_sCookie.
    ASSERT_EQ(chdir(m_sHome.Path().c_str()), 0);
    {
        qubtest::ScopedEnv sNoHome("HOME", nullptr);
        QUBAuthInitialise();
        QUBAuthDataDrop();
    }
    // Restored because the working directory is shared by the tests that follow and the private
    // one is about to be removed.
    EXPECT_EQ(chdir(acOld), 0);
    EXPECT_EQ(ReadFile(m_sCookie).size(), 16u);
}

TEST_F(QubAuth, ShutdownRemovesTheFile)
{
    QUBAuthInitialise();
    QUBAuthDataDrop();
    QUBAuthShutdown();
    EXPECT_NE(access(m_sCookie.c_str(), F_OK), 0);
}

// Client pickups run in a fresh child: the unit keeps what it read first.
TEST_F(QubAuth, PickupReadsTheFileOnceAndFallsBackToZeros)
{
    // The child reports through its exit code, as expectations failing there would not reach the
    // parent. The steps show that a missing file gives zeros without being remembered, that the
    // first cookie read wins over a changed file, and that deleting the file brings back the
    // zeros.
    EXPECT_EXIT(
        {
            const Bytes abyZeros(16, 0);
            bool bOk = qubtest::Bytes(QUBAuthDataDummy(), 16) == abyZeros;
            bOk = bOk && qubtest::Bytes(QUBAuthDataPickup(), 16) == abyZeros;  // no file yet
            Bytes abyCookie;
            for (int i = 0; i < 16; i++)
                abyCookie.push_back(static_cast<unsigned char>(0x30 + i));
            WriteFile(m_sCookie, abyCookie);
            bOk = bOk && qubtest::Bytes(QUBAuthDataPickup(), 16) == abyCookie;
            Bytes abyOther(16, 0x77);
            WriteFile(m_sCookie, abyOther);
            bOk = bOk && qubtest::Bytes(QUBAuthDataPickup(), 16) == abyCookie;  // first read kept
            unlink(m_sCookie.c_str());
            bOk = bOk && qubtest::Bytes(QUBAuthDataPickup(), 16) == abyZeros;
            _exit(bOk ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(QubAuth, ShortFileIsFatalForTheClient)
{
    // Five bytes instead of 16: a file that exists but is too short ends the client, unlike a
    // missing one.
    EXPECT_DEATH(
        {
            WriteFile(m_sCookie, {1, 2, 3, 4, 5});
            QUBAuthDataPickup();
        },
        "^QUB: Syscall error: failed to read auth data file\n");
}

TEST_F(QubAuth, CheckWithoutACookieRefuses)
{
    // A child is used so that no cookie from an earlier test is left in the process. Exit code 0
    // means that the check refused.
    EXPECT_EXIT(
        {
            const KOR_UINT8 abyZeros[16] = {};
            _exit(QUBAuthCheck(abyZeros) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
