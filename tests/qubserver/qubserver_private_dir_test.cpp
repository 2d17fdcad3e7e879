// The tests' private folders go under TMPDIR when it is set and not empty,
// else under /tmp; under /tmp too when a socket path in the folder would not
// fit in a socket address, or when another user must reach the folder and
// may not pass through TMPDIR.

#include "private_dir.h"
#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

using mftest::Reach;

// TMPDIR as given (unset for nullptr) while it lives.
class ScopedTmpDir : public ScopedEnv {
public:
    explicit ScopedTmpDir(const char *pszValue) : ScopedEnv("TMPDIR", pszValue) {}
};

// The folder that holds sPath.
std::string Parent(const std::string &sPath)
{
    return sPath.substr(0, sPath.rfind('/'));
}

// A short folder of the test's own (at most kOwnMax bytes long), and below
// it folders whose names make TMPDIR as long as a case needs.
class PrivateDirs : public ::testing::Test {
protected:
    static constexpr size_t kOwnMax = 40;
    void SetUp() override
    {
        // Under /tmp when others may not pass through TMPDIR: the cases
        // open this folder to them.
        m_sOwn = mftest::MakePrivateDir("qubtd", Reach::OtherUsers,
                                        mftest::kSocketPathMax - kOwnMax);
        ASSERT_FALSE(m_sOwn.empty());
        ASSERT_LE(m_sOwn.size(), kOwnMax);
    }
    void TearDown() override
    {
        for (auto it = m_asMade.rbegin(); it != m_asMade.rend(); ++it)
            rmdir(it->c_str());
        rmdir(m_sOwn.c_str());
    }
    // A folder in m_sOwn whose path is uiLength bytes long (made of nested
    // folders when that is longer than a name may be).
    std::string OfLength(size_t uiLength)
    {
        std::string sPath = m_sOwn;
        while (sPath.size() < uiLength) {
            size_t uiName = std::min<size_t>(uiLength - sPath.size() - 1, 200);
            if (uiLength - sPath.size() - 1 - uiName == 1)
                uiName--;  // leave no room for a slash alone
            sPath += "/" + std::string(uiName, 'd');
            if (mkdir(sPath.c_str(), 0700) != 0 && errno != EEXIST)
                return "";
            m_asMade.push_back(sPath);
        }
        return sPath;
    }
    std::string m_sOwn;
    std::vector<std::string> m_asMade;
};

// The longest TMPDIR under which a folder "qubsrv.XXXXXX" still leaves room
// for its sockets.
const size_t kLongestBase =
    mftest::kSocketPathMax - mftest::kSocketRoom - sizeof("/qubsrv.XXXXXX") + 1;

TEST_F(PrivateDirs, LandUnderTmpDirWhenTheirSocketsFitAndTheyCanBeReached)
{
    std::string sFits = OfLength(kLongestBase), sOver = OfLength(kLongestBase + 1),
                sLong = OfLength(250);
    ASSERT_EQ(sFits.size(), kLongestBase);
    ASSERT_EQ(sOver.size(), kLongestBase + 1);
    ASSERT_EQ(sLong.size(), 250u);
    std::string sSlashed = m_sOwn + "//";
    struct Case {
        const char *pszWhat;
        const char *pszTmpDir;  // nullptr: unset
        mode_t uiOwnMode;       // the test's own folder's
        Reach eReach;
        std::string sWant;      // where the folder lands
    };
    const Case asCases[] = {
        {"unset", nullptr, 0700, Reach::Owner, "/tmp"},
        {"empty", "", 0700, Reach::Owner, "/tmp"},
        {"short", m_sOwn.c_str(), 0700, Reach::Owner, m_sOwn},
        {"trailing slash", sSlashed.c_str(), 0700, Reach::Owner, m_sOwn},
        {"socket just fits", sFits.c_str(), 0700, Reach::Owner, sFits},
        {"socket a byte too long", sOver.c_str(), 0700, Reach::Owner, "/tmp"},
        {"long", sLong.c_str(), 0700, Reach::Owner, "/tmp"},
        {"others may pass", m_sOwn.c_str(), 0711, Reach::OtherUsers, m_sOwn},
        {"others may not pass", m_sOwn.c_str(), 0700, Reach::OtherUsers, "/tmp"},
        {"others may not pass below", sFits.c_str(), 0711, Reach::OtherUsers, "/tmp"},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.pszWhat);
        ASSERT_EQ(chmod(m_sOwn.c_str(), sCase.uiOwnMode), 0);
        ScopedTmpDir sTmp(sCase.pszTmpDir);
        std::string sDir = mftest::MakePrivateDir("qubsrv", sCase.eReach);
        ASSERT_FALSE(sDir.empty());
        EXPECT_EQ(Parent(sDir), sCase.sWant);
        EXPECT_EQ(sDir.compare(sDir.size() - 13, 7, "qubsrv."), 0) << sDir;
        EXPECT_LE(sDir.size() + mftest::kSocketRoom, mftest::kSocketPathMax) << sDir;
        struct stat sStat;
        ASSERT_EQ(stat(sDir.c_str(), &sStat), 0);
        EXPECT_EQ(sStat.st_mode & 07777, 0700u);
        EXPECT_EQ(rmdir(sDir.c_str()), 0);
    }
    chmod(m_sOwn.c_str(), 0700);
}

// A server started by the harness serves from a folder under TMPDIR, or
// under /tmp when its socket would not fit under TMPDIR; one that runs as
// another user (under root) serves from a folder it can reach.
TEST_F(PrivateDirs, ServerStartedWithTmpDirServes)
{
    std::string sLong = OfLength(250);
    ASSERT_FALSE(sLong.empty());
    const struct {
        const char *pszWhat;
        std::string sTmpDir, sWant;
        bool bAsUser;
    } asCases[] = {
        {"short", m_sOwn, m_sOwn, false},
        {"too long for its socket", sLong, "/tmp", false},
        {"as another user", m_sOwn, "/tmp", true},
    };
    for (const auto &sCase : asCases) {
        SCOPED_TRACE(sCase.pszWhat);
        if (sCase.bAsUser && geteuid() != 0)
            continue;  // only root may start one
        ScopedTmpDir sTmp(sCase.sTmpDir.c_str());
        std::unique_ptr<Server> psServer;
        if (sCase.bAsUser) {
            uid_t uiUser = 100000 + static_cast<uid_t>(getpid());
            psServer.reset(new Server({"-nocomp"}, 0, Server::User{uiUser, uiUser}));
        } else {
            psServer.reset(new Server());
        }
        EXPECT_EQ(Parent(psServer->Dir()), sCase.sWant);
        ASSERT_TRUE(psServer->Up()) << psServer->Log();
        Peer sPeer(*psServer);
        EXPECT_EQ(sPeer.Call(Announce(0)).Op(), kAnnounce);
        EXPECT_EQ(sPeer.Call({kNoop}).Op(), kNoop);
        sPeer.Close();
        std::string sDir = psServer->Dir();
        psServer.reset();
        EXPECT_NE(access(sDir.c_str(), F_OK), 0) << sDir << " was left behind";
    }
}

}  // namespace
}  // namespace qubsrv
