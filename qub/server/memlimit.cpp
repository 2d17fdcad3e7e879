// Every file is read whole (up to kMostBytes) and parsed in place: no line
// is cut, however long its paths. Paths are kept and shown without m_sRoot;
// it is put in front only to open them.
#include "memlimit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// No file read here comes near this; one that passes it is refused.
const size_t kMostBytes = size_t(1) << 20;
// A limit of this or more is none (v1 writes 9223372036854771712 for none).
const uint64_t kNoLimit = uint64_t(1) << 62;
// The folders looked at, at most, for the server's own below a mount whose
// root lies above the cgroup namespace's.
const size_t kMostFolders = 4096;

// Reads a whole file into *ps: 0, or an errno value (EFBIG past
// kMostBytes).
int ReadFile(const std::string &sPath, std::string *ps)
{
    ps->clear();
    int iFD = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFD < 0)
        return errno;
    int iError = 0;
    size_t uiChunk = 4096;
    for (;;) {
        size_t uiAt = ps->size();
        if (uiAt > kMostBytes) {
            iError = EFBIG;
            break;
        }
        ps->resize(uiAt + uiChunk);
        ssize_t iRead = read(iFD, &(*ps)[uiAt], uiChunk);
        ps->resize(uiAt + (iRead > 0 ? static_cast<size_t>(iRead) : 0));
        if (iRead < 0 && errno == EINTR)
            continue;
        if (iRead < 0)
            iError = errno;
        if (iRead <= 0)
            break;
        if (uiChunk < 65536)
            uiChunk *= 2;
    }
    close(iFD);
    if (iError != 0)
        ps->clear();
    return iError;
}

std::string CannotRead(const std::string &sPath, int iError)
{
    return "cannot read " + sPath + " (" + strerror(iError) + ")";
}

// Takes the next line of sText from *puiAt on (without its newline): false
// at the end.
bool NextLine(std::string_view sText, size_t *puiAt, std::string_view *psLine)
{
    if (*puiAt >= sText.size())
        return false;
    size_t uiEnd = sText.find('\n', *puiAt);
    if (uiEnd == std::string_view::npos)
        uiEnd = sText.size();
    *psLine = sText.substr(*puiAt, uiEnd - *puiAt);
    *puiAt = uiEnd + 1;
    return true;
}

// Takes the next field of sText from *puiAt on, up to any of pszSeparators:
// false at the end.
bool NextField(std::string_view sText, const char *pszSeparators, size_t *puiAt,
               std::string_view *psField)
{
    if (*puiAt > sText.size())
        return false;
    size_t uiEnd = sText.find_first_of(pszSeparators, *puiAt);
    if (uiEnd == std::string_view::npos)
        uiEnd = sText.size();
    *psField = sText.substr(*puiAt, uiEnd - *puiAt);
    *puiAt = uiEnd + 1;
    return true;
}

// Whether sName is one of the items of sList.
bool Listed(std::string_view sList, const char *pszSeparators, std::string_view sName)
{
    size_t uiAt = 0;
    std::string_view sItem;
    while (NextField(sList, pszSeparators, &uiAt, &sItem))
        if (sItem == sName)
            return true;
    return false;
}

// Takes the decimal digits of sText from *puiAt on: false where there are
// none, or they pass 64 bits.
bool Digits(std::string_view sText, size_t *puiAt, uint64_t *pui64)
{
    size_t uiAt = *puiAt;
    uint64_t ui64 = 0;
    for (; uiAt < sText.size() && sText[uiAt] >= '0' && sText[uiAt] <= '9'; uiAt++) {
        uint64_t uiDigit = static_cast<uint64_t>(sText[uiAt] - '0');
        if (ui64 > (UINT64_MAX - uiDigit) / 10)
            return false;
        ui64 = ui64 * 10 + uiDigit;
    }
    if (uiAt == *puiAt)
        return false;
    *puiAt = uiAt;
    *pui64 = ui64;
    return true;
}

// A limit file's value: a whole number, or "max" (UINT64_MAX), and a
// newline or not. False where it holds anything else.
bool LimitValue(std::string_view sText, uint64_t *pui64)
{
    if (!sText.empty() && sText.back() == '\n')
        sText.remove_suffix(1);
    if (sText == "max") {
        *pui64 = UINT64_MAX;
        return true;
    }
    size_t uiAt = 0;
    return Digits(sText, &uiAt, pui64) && uiAt == sText.size();
}

// A figure of /proc/meminfo ("NAME:  N kB") in bytes; false where it is
// missing or passes 64 bits.
bool MeminfoBytes(std::string_view sText, std::string_view sName, uint64_t *pui64)
{
    size_t uiAt = 0;
    std::string_view sLine;
    while (NextLine(sText, &uiAt, &sLine)) {
        if (sLine.size() <= sName.size() || sLine.compare(0, sName.size(), sName) != 0 ||
            sLine[sName.size()] != ':')
            continue;
        size_t uiNumber = sLine.find_first_not_of(' ', sName.size() + 1);
        uint64_t uiKiB = 0;
        if (uiNumber == std::string_view::npos || !Digits(sLine, &uiNumber, &uiKiB) ||
            uiKiB > UINT64_MAX / 1024)
            return false;
        *pui64 = uiKiB * 1024;
        return true;
    }
    return false;
}

// A path of /proc/self/mountinfo with its escapes (\040 \011 \012 \134 and
// any other \ooo) decoded.
std::string Unescaped(std::string_view sText)
{
    std::string s;
    s.reserve(sText.size());
    for (size_t i = 0; i < sText.size(); i++) {
        if (sText[i] == '\\' && i + 3 < sText.size() && sText[i + 1] >= '0' &&
            sText[i + 1] <= '3' && sText[i + 2] >= '0' && sText[i + 2] <= '7' &&
            sText[i + 3] >= '0' && sText[i + 3] <= '7') {
            s += static_cast<char>((sText[i + 1] - '0') * 64 + (sText[i + 2] - '0') * 8 +
                                   (sText[i + 3] - '0'));
            i += 3;
        } else {
            s += sText[i];
        }
    }
    return s;
}

// A cgroup mount: the hierarchy's folder at its root, and where it is.
struct Mount {
    std::string sRoot, sPoint;
};

// The mounts of /proc/self/mountinfo ("ID PARENT MAJ:MIN ROOT POINT OPTIONS
// [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS") of each memory hierarchy:
// cgroup v1 with the memory controller, and cgroup2.
void MemoryMounts(std::string_view sText, std::vector<Mount> *pasV1, std::vector<Mount> *pasV2)
{
    size_t uiAt = 0;
    std::string_view sLine;
    while (NextLine(sText, &uiAt, &sLine)) {
        std::string_view asField[6], sField, sType, sSource, sOptions;
        size_t uiField = 0, uiIn = 0;
        bool bSeparator = false;
        while (!bSeparator && NextField(sLine, " ", &uiIn, &sField)) {
            if (uiField < 6)
                asField[uiField] = sField;
            else
                bSeparator = sField == "-";
            uiField++;
        }
        if (!bSeparator || !NextField(sLine, " ", &uiIn, &sType) ||
            !NextField(sLine, " ", &uiIn, &sSource) || !NextField(sLine, " ", &uiIn, &sOptions))
            continue;
        Mount sMount{Unescaped(asField[3]), Unescaped(asField[4])};
        if (sMount.sRoot.empty() || sMount.sRoot[0] != '/' || sMount.sPoint.empty() ||
            sMount.sPoint[0] != '/')
            continue;
        if (sType == "cgroup" && Listed(sOptions, ",", "memory"))
            pasV1->push_back(sMount);
        else if (sType == "cgroup2")
            pasV2->push_back(sMount);
    }
}

// Whether a mount's root is the hierarchy's root or holds sPath (or is it).
bool Holds(const std::string &sRoot, const std::string &sPath)
{
    return sRoot == "/" || sPath == sRoot ||
           (sPath.size() > sRoot.size() && sPath.compare(0, sRoot.size(), sRoot) == 0 &&
            sPath[sRoot.size()] == '/');
}

// How many levels a mount's root of "/.." repeated lies above the cgroup
// namespace's; 0 where it is not of that form.
size_t LevelsAbove(const std::string &sRoot)
{
    if (sRoot.empty() || sRoot.size() % 3 != 0)
        return 0;
    for (size_t i = 0; i < sRoot.size(); i += 3)
        if (sRoot.compare(i, 3, "/..") != 0)
            return 0;
    return sRoot.size() / 3;
}

// The folder sPath ("/", or "/NAME..." to a cgroup) below sFolder.
std::string Below(const std::string &sFolder, const std::string &sPath)
{
    if (sPath == "/" || sPath.empty())
        return sFolder;
    return sFolder == "/" ? sPath : sFolder + sPath;
}

// Whether a cgroup.procs lists iPid.
bool ListsPid(const std::string &sPath, pid_t iPid)
{
    std::string sText;
    if (ReadFile(sPath, &sText) != 0)
        return false;
    size_t uiAt = 0;
    std::string_view sLine;
    while (NextLine(sText, &uiAt, &sLine)) {
        size_t uiIn = 0;
        uint64_t ui64 = 0;
        if (Digits(sLine, &uiIn, &ui64) && uiIn == sLine.size() &&
            ui64 == static_cast<uint64_t>(iPid))
            return true;
    }
    return false;
}

// Looks for the server's cgroup folder below a mount whose root lies
// uiLevels above the cgroup namespace's: among the folders that many levels
// below the mount point, the one D where D + sPath lists iPid in its
// cgroup.procs. *puiVisited counts the folders seen, and the look stops past
// kMostFolders.
bool FindBelow(const std::string &sRoot, const std::string &sPoint, size_t uiLevels,
               const std::string &sPath, pid_t iPid, size_t *puiVisited, std::string *psOwn)
{
    std::vector<std::string> asLevel{sPoint}, asNext;
    for (size_t uiLevel = 0; uiLevel < uiLevels; uiLevel++) {
        asNext.clear();
        for (const std::string &sFolder : asLevel) {
            DIR *psDir = opendir((sRoot + sFolder).c_str());
            if (psDir == nullptr)
                continue;
            while (const dirent *psEntry = readdir(psDir)) {
                if (strcmp(psEntry->d_name, ".") == 0 || strcmp(psEntry->d_name, "..") == 0)
                    continue;
                std::string sChild = Below(sFolder, std::string("/") + psEntry->d_name);
                struct stat sStat;
                bool bFolder =
                    psEntry->d_type == DT_DIR ||
                    (psEntry->d_type == DT_UNKNOWN &&
                     lstat((sRoot + sChild).c_str(), &sStat) == 0 && S_ISDIR(sStat.st_mode));
                if (!bFolder)
                    continue;
                if (++*puiVisited > kMostFolders) {
                    closedir(psDir);
                    return false;
                }
                asNext.push_back(std::move(sChild));
            }
            closedir(psDir);
        }
        asLevel.swap(asNext);
    }
    for (const std::string &sFolder : asLevel) {
        std::string sOwn = Below(sFolder, sPath);
        if (ListsPid(sRoot + sOwn + "/cgroup.procs", iPid)) {
            *psOwn = sOwn;
            return true;
        }
    }
    return false;
}

} // namespace

QUBMemoryReader::QUBMemoryReader(std::string sRoot, pid_t iPid)
    : m_sRoot(std::move(sRoot)), m_iPid(iPid)
{
}

void QUBMemoryReader::Find(const std::string &sCgroups)
{
    m_sCgroups = sCgroups;
    m_bFound = false;
    m_asFolders.clear();
    m_sProblem.clear();

    // "ID:CONTROLLERS:PATH"; cgroup v2: "0::PATH".
    std::string sV1Path, sV2Path;
    bool bV1 = false, bV2 = false;
    size_t uiAt = 0;
    std::string_view sLine;
    while (NextLine(sCgroups, &uiAt, &sLine)) {
        size_t uiFirst = sLine.find(':');
        size_t uiSecond =
            uiFirst == std::string_view::npos ? uiFirst : sLine.find(':', uiFirst + 1);
        if (uiSecond == std::string_view::npos)
            continue;
        std::string_view sControllers = sLine.substr(uiFirst + 1, uiSecond - uiFirst - 1);
        if (Listed(sControllers, ",", "memory")) {
            bV1 = true;
            sV1Path = sLine.substr(uiSecond + 1);
        } else if (sLine.substr(0, uiFirst) == "0" && sControllers.empty()) {
            bV2 = true;
            sV2Path = sLine.substr(uiSecond + 1);
        }
    }
    if (!bV1 && !bV2) {
        m_sProblem = "/proc/self/cgroup names no memory cgroup";
        return;
    }

    std::string sText;
    int iError = ReadFile(m_sRoot + "/proc/self/mountinfo", &sText);
    if (iError != 0) {
        m_sProblem = CannotRead("/proc/self/mountinfo", iError);
        return;
    }
    std::vector<Mount> asV1, asV2;
    MemoryMounts(sText, &asV1, &asV2);
    // Where both are mounted (a hybrid), v1 has the memory controller.
    m_bV2 = !(bV1 && !asV1.empty());
    if (m_bV2 && !(bV2 && !asV2.empty())) {
        m_sProblem = "no memory cgroup hierarchy is mounted";
        return;
    }
    const std::vector<Mount> &asMounts = m_bV2 ? asV2 : asV1;
    const std::string &sPath = m_bV2 ? sV2Path : sV1Path;
    if (sPath.empty() || sPath[0] != '/') {
        m_sProblem = "the server's memory cgroup " + sPath + " is not a path";
        return;
    }
    if (sPath.find("/../") != std::string::npos ||
        (sPath.size() >= 3 && sPath.compare(sPath.size() - 3, 3, "/..") == 0)) {
        m_sProblem = "the server's memory cgroup " + sPath + " lies outside its cgroup namespace";
        return;
    }

    // The hierarchy mounted from a folder that holds the server's cgroup
    // (the nearest such), else from above the cgroup namespace's root.
    const Mount *psMount = nullptr;
    for (const Mount &sMount : asMounts)
        if (Holds(sMount.sRoot, sPath) &&
            (psMount == nullptr || sMount.sRoot.size() > psMount->sRoot.size()))
            psMount = &sMount;
    std::string sOwn;
    if (psMount != nullptr) {
        sOwn = Below(psMount->sPoint,
                     psMount->sRoot == "/" ? sPath : sPath.substr(psMount->sRoot.size()));
    } else {
        size_t uiVisited = 0;
        const Mount *psAbove = nullptr;
        for (const Mount &sMount : asMounts) {
            size_t uiLevels = LevelsAbove(sMount.sRoot);
            if (uiLevels == 0)
                continue;
            if (psAbove == nullptr)
                psAbove = &sMount;
            if (FindBelow(m_sRoot, sMount.sPoint, uiLevels, sPath, m_iPid, &uiVisited, &sOwn)) {
                psMount = &sMount;
                break;
            }
        }
        if (psMount == nullptr) {
            m_sProblem = psAbove != nullptr ? "the server's memory cgroup " + sPath +
                                                  " was not found under " + psAbove->sPoint
                                            : "the server's memory cgroup " + sPath +
                                                  " lies outside the hierarchy mounted at " +
                                                  asMounts.front().sPoint;
            return;
        }
    }

    if (m_bV2 && ReadFile(m_sRoot + psMount->sPoint + "/cgroup.controllers", &sText) == 0 &&
        !Listed(sText, " \n", "memory")) {
        m_sProblem = "the cgroup2 hierarchy has no memory controller";
        return;
    }

    // The server's own folder, then each above it up to the mount point.
    const std::string &sPoint = psMount->sPoint;
    m_asFolders.push_back(sOwn);
    while (sOwn.size() > sPoint.size()) {
        sOwn.erase(sOwn.rfind('/'));
        if (sOwn.empty())
            sOwn = "/";
        m_asFolders.push_back(sOwn);
    }
    m_bFound = true;
}

QUBMemoryFigures QUBMemoryReader::Read()
{
    QUBMemoryFigures sFigures;
    std::string sText;
    if (ReadFile(m_sRoot + "/proc/meminfo", &sText) == 0) {
        MeminfoBytes(sText, "MemTotal", &sFigures.ui64Total);
        MeminfoBytes(sText, "MemAvailable", &sFigures.ui64Available);
    }

    int iError = ReadFile(m_sRoot + "/proc/self/cgroup", &sText);
    if (iError != 0) {
        sFigures.sProblem = CannotRead("/proc/self/cgroup", iError);
        return sFigures;
    }
    if (m_bAgain || sText != m_sCgroups)
        Find(sText);
    m_bAgain = false;
    if (!m_bFound) {
        sFigures.sProblem = m_sProblem;
        return sFigures;
    }

    // v2 folders have the files only where the controller is enabled; v1
    // folders all have them.
    static const char *const kapszV1[] = {"memory.limit_in_bytes", nullptr};
    static const char *const kapszV2[] = {"memory.max", "memory.high", nullptr};
    uint64_t ui64Least = UINT64_MAX;
    std::string sAt;
    for (size_t uiFolder = 0; uiFolder < m_asFolders.size(); uiFolder++) {
        for (const char *const *ppsz = m_bV2 ? kapszV2 : kapszV1; *ppsz != nullptr; ppsz++) {
            std::string sFile = m_asFolders[uiFolder] + "/" + *ppsz;
            iError = ReadFile(m_sRoot + sFile, &sText);
            if (iError == ENOENT && (m_bV2 || uiFolder > 0))
                continue;
            uint64_t ui64 = 0;
            if (iError != 0 || !LimitValue(sText, &ui64)) {
                sFigures.sProblem =
                    iError != 0 ? CannotRead(sFile, iError) : sFile + " holds no whole number";
                m_bAgain = true;
                return sFigures;
            }
            sFigures.asLimitFiles.push_back(m_sRoot + sFile);
            if (ui64 < kNoLimit && ui64 < ui64Least) {
                ui64Least = ui64;
                sAt = m_asFolders[uiFolder];
            }
        }
    }
    sFigures.ui64Limit = ui64Least;
    sFigures.sLimitAt = sAt;
    return sFigures;
}
