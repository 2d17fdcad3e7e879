// The client's cookie reader and whatever may sit under the cookie's name:
// anything but a regular file counts as no cookie, read without blocking and
// without following a link.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "auth.h"
#include "qub_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kCookie = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                       0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};

class QubCookieReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_sHome.Path().empty());
        m_psEnv.reset(new qubtest::ScopedEnv("HOME", m_sHome.Path().c_str()));
        m_sCookie = m_sHome.File(".QUBauth");
        m_sElsewhere = m_sHome.File("elsewhere");
    }
    void TearDown() override
    {
        rmdir(m_sCookie.c_str());  // the directory case; files go with m_sHome
        m_psEnv.reset();
    }

    // In a child (the unit keeps the first cookie it reads), bounded by an
    // alarm: the reader's verdict, the pickup and no descriptor left behind.
    void ExpectReadAs(int iVerdict, const Bytes &abyPickup)
    {
        EXPECT_EXIT(
            {
                alarm(5);  // a reader that blocks dies here
                int iBefore = qubtest::CountOpenFDs();
                KOR_UINT8 aby[16];
                bool bOk = QUBAuthReadCookieFile(aby) == iVerdict;
                bOk = bOk && qubtest::Bytes(QUBAuthDataPickup(), 16) == abyPickup;
                bOk = bOk && qubtest::CountOpenFDs() == iBefore;
                _exit(bOk ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }

    qubtest::TempDir m_sHome;
    std::unique_ptr<qubtest::ScopedEnv> m_psEnv;
    std::string m_sCookie, m_sElsewhere;
};

TEST_F(QubCookieReader, RegularFileIsRead)
{
    qubtest::WriteFile(m_sCookie, kCookie);
    ExpectReadAs(1, kCookie);
}

TEST_F(QubCookieReader, FifoIsNoCookieAndDoesNotBlock)
{
    ASSERT_EQ(mkfifo(m_sCookie.c_str(), 0600), 0);
    ExpectReadAs(-1, Bytes(16, 0));
}

TEST_F(QubCookieReader, FifoWithAWriterIsNotRead)
{
    ASSERT_EQ(mkfifo(m_sCookie.c_str(), 0600), 0);
    int iReader = open(m_sCookie.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(iReader, 0);
    int iWriter = open(m_sCookie.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(iWriter, 0);
    ASSERT_EQ(write(iWriter, kCookie.data(), kCookie.size()), 16);
    ExpectReadAs(-1, Bytes(16, 0));
    // Nothing was taken from the pipe.
    Bytes aby(32);
    EXPECT_EQ(read(iReader, aby.data(), aby.size()), 16);
    close(iWriter);
    close(iReader);
}

TEST_F(QubCookieReader, SymlinkIsNotFollowed)
{
    qubtest::WriteFile(m_sElsewhere, kCookie);
    ASSERT_EQ(symlink(m_sElsewhere.c_str(), m_sCookie.c_str()), 0);
    ExpectReadAs(-1, Bytes(16, 0));
    unlink(m_sCookie.c_str());
    ASSERT_EQ(symlink("/dev/zero", m_sCookie.c_str()), 0);
    ExpectReadAs(-1, Bytes(16, 0));
}

TEST_F(QubCookieReader, DirectoryIsNoCookie)
{
    ASSERT_EQ(mkdir(m_sCookie.c_str(), 0700), 0);
    ExpectReadAs(-1, Bytes(16, 0));
}

TEST_F(QubCookieReader, DeviceIsNoCookie)
{
    // /dev/zero's numbers: it would give 16 zero bytes if it were read.
    if (mknod(m_sCookie.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0)
        GTEST_SKIP() << "cannot make a device node here";
    ExpectReadAs(-1, Bytes(16, 0));
}

}  // namespace
