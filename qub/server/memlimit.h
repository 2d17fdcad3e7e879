// What memory the server may take: the machine's, and the memory limits of
// its memory cgroup and of each cgroup above it, found the way the kernel
// shows them to the server in the usual forms: cgroup v1 or v2, the
// machine's hierarchy mounted as it is, mounted inside a cgroup namespace
// (where the mount's root lies above the namespace's own), or only the
// server's own cgroup bind-mounted.
#ifndef QUB_SERVER_MEMLIMIT_H
#define QUB_SERVER_MEMLIMIT_H

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

struct QUBMemoryFigures {
    // MemTotal and MemAvailable of /proc/meminfo, in bytes; 0 and
    // UINT64_MAX where they cannot be read.
    uint64_t ui64Total = 0;
    uint64_t ui64Available = UINT64_MAX;
    // The least memory limit of the server's memory cgroup and of those
    // above it that it can see, in bytes (v1 memory.limit_in_bytes; v2
    // memory.max, and memory.high where it is lower); UINT64_MAX where no
    // cgroup is limited, or no limit could be read.
    uint64_t ui64Limit = UINT64_MAX;
    // The cgroup folder whose limit that is ("" with none).
    std::string sLimitAt;
    // Why no limit could be read ("" when the cgroups were read).
    std::string sProblem;
    // The limit files read, as opened: a write to one changes the limit.
    std::vector<std::string> asLimitFiles;
};

class QUBMemoryReader {
public:
    // sRoot stands for "/" in every path read (a test's tree of files);
    // iPid is the process whose cgroup folder is looked for where the
    // hierarchy is mounted from above the cgroup namespace's root.
    explicit QUBMemoryReader(std::string sRoot = std::string(), pid_t iPid = getpid());
    // Reads the figures afresh. The cgroup folders are found again only
    // when /proc/self/cgroup has changed since the last call, or a limit
    // could not be read there.
    QUBMemoryFigures Read();

private:
    // Finds the cgroup folders from /proc/self/cgroup's text: the server's
    // own first, then each above it up to the mount's root; sets
    // m_sProblem where it cannot.
    void Find(const std::string &sCgroups);

    std::string m_sRoot;
    pid_t m_iPid;
    std::string m_sCgroups;               // /proc/self/cgroup when last found
    bool m_bFound = false;                // m_asFolders are current
    bool m_bV2 = false;                   // the folders are of cgroup v2
    std::vector<std::string> m_asFolders; // the server's own first (without sRoot)
    std::string m_sProblem;
    bool m_bAgain = true; // find the folders on the next call, whatever the text
};

#endif
