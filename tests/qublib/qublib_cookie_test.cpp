// What sits under the cookie's name in HOME: a privileged open reads only a
// regular file, and takes anything else for a missing cookie.
#include "qublib_fixture.h"

#include <sys/stat.h>

namespace qubtest {
namespace {

using QublibCookie = LibTest;

TEST_F(QublibCookie, FifoCookieDoesNotBlockAPrivilegedOpen)
{
    std::string sCookie = Srv().Dir() + "/.QUBauth";
    ASSERT_EQ(unlink(sCookie.c_str()), 0);
    ASSERT_EQ(mkfifo(sCookie.c_str(), 0600), 0);
    Child sChild(Srv(), {"privileged-open"});
    EXPECT_TRUE(ExitedWith(sChild.Wait(), 0)) << sChild.Report();
    EXPECT_EQ(sChild.Value("handler"), "12");  // BAD_AUTH: zeros were sent
    EXPECT_EQ(sChild.Value("open"), "65535");
    EXPECT_EQ(sChild.Value("fds_equal"), "1") << sChild.Report();
    ExpectClean(sChild);
}

TEST_F(QublibCookie, SymlinkedCookieIsNotFollowed)
{
    // The link leads to the right bytes, but a link is not the cookie file.
    std::string sCookie = Srv().Dir() + "/.QUBauth";
    std::string sMoved = Srv().Dir() + "/moved";
    ASSERT_EQ(rename(sCookie.c_str(), sMoved.c_str()), 0);
    ASSERT_EQ(symlink(sMoved.c_str(), sCookie.c_str()), 0);
    Child sChild(Srv(), {"privileged-open"});
    EXPECT_TRUE(ExitedWith(sChild.Wait(), 0)) << sChild.Report();
    EXPECT_EQ(sChild.Value("handler"), "12");
    EXPECT_EQ(sChild.Value("open"), "65535");
    EXPECT_EQ(sChild.Value("fds_equal"), "1") << sChild.Report();
    ExpectClean(sChild);
    unlink(sMoved.c_str());
}

}  // namespace
}  // namespace qubtest
