// A memory cgroup of a test's own, limited, for either cgroup version:
// where the system has no memory controller the test may use, or the test
// is not root, Made() is false and the test skips.
#ifndef MFTEST_MEMORY_CGROUP_H
#define MFTEST_MEMORY_CGROUP_H

#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace mftest {

class MemoryCgroup {
public:
    MemoryCgroup(const std::string &sName, uint64_t uiLimitBytes)
    {
        if (geteuid() != 0)
            return;
        std::string sLimit = std::to_string(uiLimitBytes);
        const std::string kV1 = "/sys/fs/cgroup/memory";
        if (Exists(kV1 + "/memory.limit_in_bytes")) {
            m_sParent = kV1;
            m_sDir = kV1 + "/" + sName;
            m_bV2 = false;
            if (mkdir(m_sDir.c_str(), 0755) != 0 || !Write("memory.limit_in_bytes", sLimit))
                Remove();
            return;
        }
        std::string sRoot = CgroupTwoRoot();
        if (sRoot.empty())
            return;
        m_sParent = sRoot;
        m_sDir = sRoot + "/" + sName;
        m_bV2 = true;
        WriteTo(sRoot + "/cgroup.subtree_control", "+memory");
        if (mkdir(m_sDir.c_str(), 0755) != 0 || !Write("memory.max", sLimit))
            Remove();
        else
            Write("memory.swap.max", "0");
    }
    ~MemoryCgroup() { Remove(); }
    MemoryCgroup(const MemoryCgroup &) = delete;
    MemoryCgroup &operator=(const MemoryCgroup &) = delete;

    bool Made() const { return !m_sDir.empty(); }
    // Moves a process in; what it takes from then on counts here.
    bool Add(pid_t iPid) { return Write("cgroup.procs", std::to_string(iPid)); }
    // Processes the kernel killed here for want of memory.
    uint64_t OomKills() const
    {
        std::ifstream sIn(m_sDir + (m_bV2 ? "/memory.events" : "/memory.oom_control"));
        std::string sKey;
        uint64_t uiValue = 0;
        while (sIn >> sKey >> uiValue)
            if (sKey == "oom_kill")
                return uiValue;
        return 0;
    }

private:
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
