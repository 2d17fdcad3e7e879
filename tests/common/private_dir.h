// Private folders of the window-system tests (a server's HOME and socket,
// captured output, pipes, dumped frames): under TMPDIR when it is set and not
// empty, else under /tmp.
#ifndef MFTEST_PRIVATE_DIR_H
#define MFTEST_PRIVATE_DIR_H

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace mftest {

// The longest path a socket address holds (its NUL takes the last byte).
constexpr size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;
// What a private folder's socket paths add to the folder's own: a slash and
// a short name ("/sock").
constexpr size_t kSocketRoom = 32;
// What mkdtemp adds to a folder's name.
constexpr size_t kUniqueSuffix = sizeof(".XXXXXX") - 1;

// Who must reach a private folder: its owner alone, or other users too (a
// server run as another user lives in it).
enum class Reach { Owner, OtherUsers };

// TMPDIR when it is set and not empty, else /tmp; absolute and without a
// trailing slash.
inline std::string TempBase()
{
    const char *pszTmp = getenv("TMPDIR");
    std::string sBase = pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp";
    if (sBase[0] != '/') {
        char acCwd[PATH_MAX];
        if (getcwd(acCwd, sizeof(acCwd)) == nullptr)
            return "/tmp";
        sBase = std::string(acCwd) + "/" + sBase;
    }
    while (sBase.size() > 1 && sBase.back() == '/')
        sBase.pop_back();
    return sBase;
}

// True when users other than the owner may pass through the folder and
// every folder above it.
inline bool OthersMayPass(std::string sDir)
{
    for (;;) {
        struct stat sStat;
        if (stat(sDir.empty() ? "/" : sDir.c_str(), &sStat) != 0 || !(sStat.st_mode & S_IXOTH))
            return false;
        if (sDir.empty() || sDir == "/")
            return true;
        sDir.erase(sDir.rfind('/'));
    }
}

// Where a private folder NAME.XXXXXX goes: TempBase(), unless a socket path
// uiRoom bytes longer than the folder's would not fit in a socket address,
// or other users must reach it and may not pass through TempBase(); /tmp
// then.
inline std::string PrivateDirParent(const char *pszName, Reach eReach = Reach::Owner,
                                    size_t uiRoom = kSocketRoom)
{
    std::string sBase = TempBase();
    size_t uiLength = sBase.size() + 1 + std::char_traits<char>::length(pszName) + kUniqueSuffix;
    if (uiLength + uiRoom > kSocketPathMax)
        return "/tmp";
    if (eReach == Reach::OtherUsers && !OthersMayPass(sBase))
        return "/tmp";
    return sBase;
}

// A fresh private folder NAME.XXXXXX (mode 0700) as PrivateDirParent()
// places it; "" when it could not be made. The caller removes it.
inline std::string MakePrivateDir(const char *pszName, Reach eReach = Reach::Owner,
                                  size_t uiRoom = kSocketRoom)
{
    std::string sTemplate =
        PrivateDirParent(pszName, eReach, uiRoom) + "/" + pszName + ".XXXXXX";
    if (mkdtemp(&sTemplate[0]) == nullptr)
        return "";
    return sTemplate;
}

}  // namespace mftest

#endif
