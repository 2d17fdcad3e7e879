// A memory cgroup of a test's own, for either cgroup version, limited or
// not, at the top or inside another of the test's: where the system has no
// memory controller the test may use, or the test is not root, Made() is
// false and the test skips.
#ifndef MFTEST_MEMORY_CGROUP_H
#define MFTEST_MEMORY_CGROUP_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace mftest {

class MemoryCgroup {
public:
    // uiLimitBytes 0: no limit of its own. Inside psParent when given (the
    // parent holds no process then: in cgroup v2, only a cgroup without
    // processes gives the memory controller to its children).
    MemoryCgroup(const std::string &sName, uint64_t uiLimitBytes,
                 const MemoryCgroup *psParent = nullptr)
    {
        if (geteuid() != 0 || (psParent != nullptr && !psParent->Made()))
            return;
        const std::string kV1 = "/sys/fs/cgroup/memory";
        if (psParent != nullptr) {
            m_sParent = psParent->m_sDir;
            m_bV2 = psParent->m_bV2;
        } else if (Exists(kV1 + "/memory.limit_in_bytes")) {
            m_sParent = kV1;
        } else {
            m_sParent = CgroupTwoRoot();
            m_bV2 = true;
            if (m_sParent.empty())
                return;
        }
        if (m_bV2)
            WriteTo(m_sParent + "/cgroup.subtree_control", "+memory");
        m_sDir = m_sParent + "/" + sName;
        if (mkdir(m_sDir.c_str(), 0755) != 0) {
            m_sDir.clear();
            return;
        }
        if (uiLimitBytes != 0 && !SetLimit(uiLimitBytes))
            Remove();
        else if (m_bV2)
            Write("memory.swap.max", "0");
    }
    ~MemoryCgroup() { Remove(); }
    MemoryCgroup(const MemoryCgroup &) = delete;
    MemoryCgroup &operator=(const MemoryCgroup &) = delete;

    bool Made() const { return !m_sDir.empty(); }
    const std::string &Dir() const { return m_sDir; }
    // What a process writes its id (or 0, for itself) to, to move in.
    std::string ProcsFile() const { return m_sDir + "/cgroup.procs"; }
    // Moves a process in; what it takes from then on counts here.
    bool Add(pid_t iPid) { return Write("cgroup.procs", std::to_string(iPid)); }
    // Sets the cgroup's own limit (0: none).
    bool SetLimit(uint64_t uiBytes)
    {
        std::string sLimit = uiBytes != 0 ? std::to_string(uiBytes) : m_bV2 ? "max" : "-1";
        return Write(m_bV2 ? "memory.max" : "memory.limit_in_bytes", sLimit);
    }
    // Processes the kernel killed here for want of memory.
    uint64_t OomKills() const
    {
        return Figure(m_bV2 ? "memory.events" : "memory.oom_control", "oom_kill");
    }
    // The page cache charged here, in bytes.
    uint64_t Cache() const { return Figure("memory.stat", m_bV2 ? "file" : "total_cache"); }
    // The memory charged here, in bytes.
    uint64_t Use() const
    {
        std::ifstream sIn(m_sDir + (m_bV2 ? "/memory.current" : "/memory.usage_in_bytes"));
        uint64_t uiBytes = 0;
        sIn >> uiBytes;
        return uiBytes;
    }

private:
    // The number after a key in a file of "key value" lines; 0 without it.
    uint64_t Figure(const char *pszFile, const char *pszKey) const
    {
        std::ifstream sIn(m_sDir + "/" + pszFile);
        std::string sKey;
        uint64_t uiValue = 0;
        while (sIn >> sKey >> uiValue)
            if (sKey == pszKey)
                return uiValue;
        return 0;
    }
    static bool Exists(const std::string &sPath)
    {
        struct stat sStat;
        return stat(sPath.c_str(), &sStat) == 0;
    }
    static bool WriteTo(const std::string &sPath, const std::string &sText)
    {
        std::ofstream sOut(sPath);
        sOut << sText;
        sOut.flush();
        return static_cast<bool>(sOut);
    }
    bool Write(const char *pszFile, const std::string &sText)
    {
        return WriteTo(m_sDir + "/" + pszFile, sText);
    }
    // Where the cgroup2 hierarchy is mounted, if it is.
    static std::string CgroupTwoRoot()
    {
        std::ifstream sIn("/proc/self/mounts");
        std::string sLine;
        while (std::getline(sIn, sLine)) {
            std::istringstream sFields(sLine);
            std::string sDevice, sPath, sType;
            if (sFields >> sDevice >> sPath >> sType && sType == "cgroup2")
                return sPath;
        }
        return std::string();
    }
    // Moves what is left here to the parent, then removes the cgroup.
    void Remove()
    {
        if (m_sDir.empty())
            return;
        std::ifstream sIn(m_sDir + "/cgroup.procs");
        pid_t iPid;
        while (sIn >> iPid)
            WriteTo(m_sParent + "/cgroup.procs", std::to_string(iPid));
        rmdir(m_sDir.c_str());
        m_sDir.clear();
    }

    std::string m_sParent, m_sDir;
    bool m_bV2 = false;
};

} // namespace mftest

#endif
