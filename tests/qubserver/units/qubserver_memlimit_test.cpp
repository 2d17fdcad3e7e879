// The server's memory-limit reader against trees of files laid out as the
// kernel shows /proc and the memory cgroups: cgroup v1, v2 and both at once;
// the machine's hierarchy mounted as it is, from above a cgroup namespace's
// root, or only the server's own cgroup bind-mounted.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "membudget.h"
#include "memlimit.h"
#include "memory_tree.h"
#include "private_dir.h"

namespace {

using mftest::FakeTree;
using mftest::Files;
using mftest::TreeFile;

const uint64_t kMiB = 1024 * 1024;
// The server's process in the trees.
const pid_t kPid = 4242;
// What v1 shows for no limit.
const char kV1None[] = "9223372036854771712\n";

// Where the hierarchies are mounted in most trees.
const std::string kV1 = "/sys/fs/cgroup/memory";
const std::string kV2 = "/sys/fs/cgroup";

// Lines of /proc/self/mountinfo of a memory hierarchy of each version
// (ROOT and POINT escaped as the kernel does).
std::string V1Mount(const std::string &sRoot, const std::string &sPoint)
{
    return "35 31 0:32 " + sRoot + " " + sPoint +
           " rw,nosuid,nodev,noexec,relatime shared:13 - cgroup cgroup rw,memory\n";
}

std::string V2Mount(const std::string &sRoot, const std::string &sPoint)
{
    return "30 23 0:26 " + sRoot + " " + sPoint +
           " rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
           "rw,nsdelegate,memory_recursiveprot\n";
}

// Mounts of other kinds: with no optional field, and with several.
const std::string kOtherMounts =
    "22 1 259:2 / / rw,relatime - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "31 22 0:28 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:10 "
    "master:2 propagate_from:3 unbindable - cgroup cgroup rw,cpu,cpuacct\n";
// A machine with cgroup v1 alone.
const std::string kV1Mounts = kOtherMounts + V1Mount("/", kV1);
// A machine with cgroup v2 alone.
const std::string kV2Mounts =
    "22 1 259:2 / / rw,relatime - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n" + V2Mount("/", kV2);
// A hybrid: v1 with the memory controller, and a cgroup2 mount without it.
const std::string kHybridMounts = kV1Mounts + V2Mount("/", "/sys/fs/cgroup/unified");

// The server in /a/b of each version (the v1 lines with another hierarchy
// before and after the memory controller's).
const char kV1Cgroups[] = "12:pids:/a/b\n4:memory:/a/b\n1:name=systemd:/a/b\n0::/a/b\n";
const char kV2Cgroups[] = "0::/a/b\n";

// /proc/self/cgroup and /proc/self/mountinfo besides the files.
Files Proc(const std::string &sCgroups, const std::string &sMounts, Files asFiles)
{
    asFiles.push_back({"/proc/self/cgroup", sCgroups});
    asFiles.push_back({"/proc/self/mountinfo", sMounts});
    return asFiles;
}

// The server in /a/b of v1 at kV1: the limits of b, a and the hierarchy's
// root (nullptr: no file).
Files V1(const char *pszOwn, const char *pszParent, const char *pszRoot, Files asMore = {})
{
    Files asFiles = Proc(kV1Cgroups, kV1Mounts, std::move(asMore));
    asFiles.push_back({kV1 + "/a/b/", ""});
    const char *apszLimit[] = {pszOwn, pszParent, pszRoot};
    const char *apszAt[] = {"/a/b", "/a", ""};
    for (size_t i = 0; i < 3; i++)
        if (apszLimit[i] != nullptr)
            asFiles.push_back({kV1 + apszAt[i] + "/memory.limit_in_bytes", apszLimit[i]});
    return asFiles;
}

// The server in /a/b of v2 at kV2, whose root lists pszControllers
// (nullptr: no cgroup.controllers), and the files of its cgroups.
Files V2(const char *pszControllers, Files asFiles)
{
    asFiles.push_back({kV2 + "/a/b/", ""});
    if (pszControllers != nullptr)
        asFiles.push_back({kV2 + "/cgroup.controllers", pszControllers});
    return Proc(kV2Cgroups, kV2Mounts, std::move(asFiles));
}

const char kAllControllers[] = "cpuset cpu io memory hugetlb pids rdma misc\n";

// A cgroup path of 1,500 characters in 60 folders.
std::string LongPath()
{
    std::string s;
    for (int i = 0; i < 60; i++)
        s += "/level-" + std::to_string(100 + i) + "-of-a-deep-tree";
    return s;
}

// A cgroup path of 1,500 characters in 60 folders whose names are mostly
// spaces, or the same as mountinfo shows it (4,920 characters).
std::string SpacedPath(bool bEscaped)
{
    const std::string sSpace = bEscaped ? "\\040" : " ";
    std::string s;
    for (int i = 0; i < 60; i++) {
        s += "/cg" + std::to_string(100 + i);
        for (int j = 0; j < 19; j++)
            s += sSpace;
    }
    return s;
}

// The namespace form: the v1 hierarchy mounted at kV1 from pszMountRoot
// ("/.." once or more), and the server in sPath of the namespace.
Files Namespace(const char *pszMountRoot, const std::string &sPath, Files asFiles)
{
    return Proc("4:memory:" + sPath + "\n0::/\n", kOtherMounts + V1Mount(pszMountRoot, kV1),
                std::move(asFiles));
}

// Folders s10000 ... below the mount point, more than are looked at.
Files ManyFolders()
{
    Files asFiles;
    for (int i = 0; i < 4200; i++)
        asFiles.push_back({kV1 + "/s" + std::to_string(10000 + i) + "/", ""});
    asFiles.push_back({kV1 + "/s10000/n/cgroup.procs", "4242\n"});
    asFiles.push_back({kV1 + "/s10000/n/memory.limit_in_bytes", "268435456\n"});
    return asFiles;
}

// Plain files below the mount point, more than the folders looked at, and
// the server two levels below it.
Files ManyFiles()
{
    Files asFiles;
    for (int i = 0; i < 4200; i++)
        asFiles.push_back({kV1 + "/f" + std::to_string(10000 + i), ""});
    asFiles.push_back({kV1 + "/s1/n1/cgroup.procs", "4242\n"});
    asFiles.push_back({kV1 + "/s1/n1/memory.limit_in_bytes", "268435456\n"});
    return asFiles;
}

const char kMeminfo[] = "MemTotal:       16303716 kB\n"
                        "MemFree:        15123456 kB\n"
                        "MemAvailable:     204800 kB\n"
                        "Buffers:           12345 kB\n";

struct TreeCase {
    const char *pszName;
    Files asFiles;
    // What Read() gives.
    uint64_t ui64Limit;
    std::string sLimitAt;
    const char *pszProblem = nullptr; // a part of it; nullptr: none
    uint64_t ui64Total = 0;
    uint64_t ui64Available = UINT64_MAX;
};

void PrintTo(const TreeCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

std::vector<TreeCase> TreeCases()
{
    const uint64_t kNone = UINT64_MAX;
    return {
        // cgroup v1: the least limit of the server's folder and those above
        // it, up to the mount's root.
        {"V1OwnLimit", V1("268435456\n", "536870912\n", kV1None), 256 * kMiB, kV1 + "/a/b"},
        {"V1LimitOnAParent", V1(kV1None, "536870912\n", kV1None), 512 * kMiB, kV1 + "/a"},
        {"V1LimitAtTheMountRoot", V1(kV1None, kV1None, "1073741824\n"), 1024 * kMiB, kV1},
        {"V1NoLimit", V1(kV1None, kV1None, kV1None), kNone, ""},
        {"V1WithoutNewline", V1("268435456", kV1None, kV1None), 256 * kMiB, kV1 + "/a/b"},
        {"V1JustBelowTwoToThe62", V1("4611686018427387903\n", kV1None, kV1None),
         4611686018427387903u, kV1 + "/a/b"},
        {"V1TwoToThe62IsNone", V1("4611686018427387904\n", kV1None, kV1None), kNone, ""},
        {"V1ParentWithoutTheFile", V1("268435456\n", nullptr, kV1None), 256 * kMiB, kV1 + "/a/b"},
        {"V1OwnWithoutTheFile", V1(nullptr, "536870912\n", kV1None), kNone, "",
         "cannot read /sys/fs/cgroup/memory/a/b/memory.limit_in_bytes (No such file or "
         "directory)"},
        {"V1Garbage", V1("268435456k\n", kV1None, kV1None), kNone, "",
         "/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes"},
        {"V1Empty", V1("", kV1None, kV1None), kNone, "",
         "/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes"},
        {"V1TwoNumbers", V1("268435456\n536870912\n", kV1None, kV1None), kNone, "",
         "/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes"},
        {"V1NumberPast64Bits", V1("99999999999999999999\n", kV1None, kV1None), kNone, "",
         "/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes"},
        {"V1GarbageOnAParent", V1("268435456\n", "-1\n", kV1None), kNone, "",
         "/sys/fs/cgroup/memory/a/memory.limit_in_bytes"},
        {"V1ParentUnreadable",
         V1("268435456\n", nullptr, kV1None, {{kV1 + "/a/memory.limit_in_bytes/", ""}}), kNone, "",
         "cannot read /sys/fs/cgroup/memory/a/memory.limit_in_bytes (Is a directory)"},
        {"V1AmongOtherControllers",
         Proc("4:cpu,memory:/a\n0::/\n",
              kOtherMounts +
                  "40 31 0:35 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n",
              {{"/sys/fs/cgroup/cpu,memory/a/memory.limit_in_bytes", "268435456\n"}}),
         256 * kMiB, "/sys/fs/cgroup/cpu,memory/a"},
        // Controllers and mount options go item by item: a named hierarchy
        // whose name begins with "memory", mounted before the memory one,
        // is another hierarchy; the memory one is found wherever "memory"
        // stands in its options.
        {"V1NamedHierarchyIsNotMemory",
         Proc("12:pids:/a/b\n4:memory:/a/b\n3:name=memorytrace:/t\n0::/a/b\n",
              kOtherMounts +
                  "36 31 0:33 / /sys/fs/cgroup/memorytrace rw,relatime shared:14 - cgroup "
                  "cgroup rw,name=memorytrace\n" +
                  V1Mount("/", kV1),
              {{kV1 + "/a/b/memory.limit_in_bytes", "268435456\n"},
               {kV1 + "/a/memory.limit_in_bytes", kV1None},
               {kV1 + "/memory.limit_in_bytes", kV1None},
               {"/sys/fs/cgroup/memorytrace/t/", ""}}),
         256 * kMiB, kV1 + "/a/b"},
        {"V1MemoryBeforeOtherOptions",
         Proc(kV1Cgroups,
              kOtherMounts + "35 31 0:32 / " + kV1 +
                  " rw,relatime shared:13 - cgroup cgroup rw,memory,clone_children\n",
              {{kV1 + "/a/b/memory.limit_in_bytes", "268435456\n"},
               {kV1 + "/a/memory.limit_in_bytes", kV1None},
               {kV1 + "/memory.limit_in_bytes", kV1None}}),
         256 * kMiB, kV1 + "/a/b"},

        // cgroup v2: memory.max and memory.high where a folder has them.
        {"V2LimitOnAParent",
         V2(kAllControllers, {{kV2 + "/a/b/memory.max", "max\n"},
                              {kV2 + "/a/b/memory.high", "max\n"},
                              {kV2 + "/a/memory.max", "536870912\n"},
                              {kV2 + "/a/memory.high", "max\n"}}),
         512 * kMiB, kV2 + "/a"},
        {"V2HighBelowMax",
         V2(kAllControllers, {{kV2 + "/a/b/memory.max", "1073741824\n"},
                              {kV2 + "/a/b/memory.high", "805306368\n"},
                              {kV2 + "/a/memory.max", "max\n"},
                              {kV2 + "/a/memory.high", "max\n"}}),
         768 * kMiB, kV2 + "/a/b"},
        {"V2AllMax",
         V2(kAllControllers, {{kV2 + "/a/b/memory.max", "max\n"},
                              {kV2 + "/a/b/memory.high", "max\n"},
                              {kV2 + "/a/memory.max", "max\n"},
                              {kV2 + "/a/memory.high", "max\n"}}),
         kNone, ""},
        {"V2LevelsWithoutTheFiles", V2(kAllControllers, {{kV2 + "/a/memory.max", "268435456\n"}}),
         256 * kMiB, kV2 + "/a"},
        {"V2OnlyOwnHasTheFiles",
         V2(kAllControllers, {{kV2 + "/a/b/memory.max", "268435456\n"}, {kV2 + "/a/", ""}}),
         256 * kMiB, kV2 + "/a/b"},
        {"V2NoMemoryController",
         V2("cpuset cpu io pids\n", {{kV2 + "/a/b/memory.max", "268435456\n"}}), kNone, "",
         "the cgroup2 hierarchy has no memory controller"},
        {"V2WithoutControllersFile", V2(nullptr, {{kV2 + "/a/b/memory.max", "268435456\n"}}),
         256 * kMiB, kV2 + "/a/b"},
        {"V2Garbage", V2(kAllControllers, {{kV2 + "/a/b/memory.high", "maximum\n"}}), kNone, "",
         "/sys/fs/cgroup/a/b/memory.high"},
        {"V2Unreadable", V2(kAllControllers, {{kV2 + "/a/memory.max/", ""}}), kNone, "",
         "cannot read /sys/fs/cgroup/a/memory.max (Is a directory)"},

        // Which hierarchy.
        {"HybridReadsV1",
         Proc("12:pids:/\n4:memory:/a\n1:name=systemd:/\n0::/\n", kHybridMounts,
              {{kV1 + "/a/memory.limit_in_bytes", "268435456\n"},
               {kV1 + "/memory.limit_in_bytes", kV1None},
               {"/sys/fs/cgroup/unified/cgroup.controllers", "\n"}}),
         256 * kMiB, kV1 + "/a"},
        {"V1MemoryNotMountedReadsV2",
         Proc("4:memory:/a\n0::/b\n", kOtherMounts + V2Mount("/", "/sys/fs/cgroup/unified"),
              {{"/sys/fs/cgroup/unified/b/memory.max", "268435456\n"},
               {kV1 + "/a/memory.limit_in_bytes", "134217728\n"}}),
         256 * kMiB, "/sys/fs/cgroup/unified/b"},
        {"NoV1MemoryCgroupReadsV2",
         Proc("3:cpu:/a\n0::/b\n", kV1Mounts + V2Mount("/", "/sys/fs/cgroup/unified"),
              {{"/sys/fs/cgroup/unified/b/memory.max", "268435456\n"},
               {kV1 + "/a/memory.limit_in_bytes", "134217728\n"}}),
         256 * kMiB, "/sys/fs/cgroup/unified/b"},
        {"NoMemoryMount", Proc(kV1Cgroups, kOtherMounts, {}), kNone, "",
         "no memory cgroup hierarchy is mounted"},
        {"NoMemoryCgroup", Proc("3:cpu:/a\n", kV1Mounts, {}), kNone, "",
         "/proc/self/cgroup names no memory cgroup"},
        {"NoCgroupFile", Files{{"/proc/self/mountinfo", kV1Mounts}}, kNone, "",
         "cannot read /proc/self/cgroup (No such file or directory)"},
        {"NoMountinfo", Files{{"/proc/self/cgroup", kV1Cgroups}}, kNone, "",
         "cannot read /proc/self/mountinfo (No such file or directory)"},
        {"MountinfoPastOneMiB",
         Proc(kV1Cgroups, kV1Mounts + std::string(1100000, '\n'),
              {{kV1 + "/a/b/memory.limit_in_bytes", "268435456\n"}}),
         kNone, "", "cannot read /proc/self/mountinfo (File too large)"},

        // The namespace form: the hierarchy mounted from above the
        // namespace's root, and the server's folder found by its process.
        {"NamespaceFindsTheServersFolder",
         Namespace("/..", "/",
                   {{kV1 + "/x/cgroup.procs", "1\n42420\n424\n"},
                    {kV1 + "/x/memory.limit_in_bytes", "134217728\n"},
                    {kV1 + "/y/cgroup.procs", "17\n4242\n"},
                    {kV1 + "/y/memory.limit_in_bytes", "268435456\n"},
                    {kV1 + "/cgroup.procs", "1\n4242\n"},
                    {kV1 + "/memory.limit_in_bytes", kV1None}}),
         256 * kMiB, kV1 + "/y"},
        {"NamespaceTwoLevelsDown",
         Namespace("/../..", "/c",
                   {{kV1 + "/s1/n1/c/cgroup.procs", "4242\n"},
                    {kV1 + "/s1/n1/c/memory.limit_in_bytes", "1073741824\n"},
                    {kV1 + "/s1/n1/memory.limit_in_bytes", kV1None},
                    {kV1 + "/s1/memory.limit_in_bytes", "209715200\n"},
                    {kV1 + "/s1/n2/c/cgroup.procs", "99\n"},
                    {kV1 + "/s1/n2/c/memory.limit_in_bytes", "104857600\n"},
                    {kV1 + "/s2/n3/cgroup.procs", "4242\n"},
                    {kV1 + "/s2/n3/memory.limit_in_bytes", "52428800\n"},
                    {kV1 + "/s2/c/cgroup.procs", "4242\n"},
                    {kV1 + "/memory.limit_in_bytes", kV1None}}),
         200 * kMiB, kV1 + "/s1"},
        {"NamespaceV2",
         Proc("0::/\n", kOtherMounts + V2Mount("/..", kV2),
              {{kV2 + "/cgroup.controllers", kAllControllers},
               {kV2 + "/x/cgroup.procs", "1\n"},
               {kV2 + "/x/memory.max", "134217728\n"},
               {kV2 + "/y/cgroup.procs", "4242\n"},
               {kV2 + "/y/memory.max", "268435456\n"}}),
         256 * kMiB, kV2 + "/y"},
        {"NamespaceNotFound",
         Namespace("/..", "/",
                   {{kV1 + "/x/cgroup.procs", "1\n"}, {kV1 + "/y/cgroup.procs", "2\n"}}),
         kNone, "", "the server's memory cgroup / was not found under /sys/fs/cgroup/memory"},
        {"NamespaceLooksAtNoMoreThan4096Folders", Namespace("/../..", "/", ManyFolders()), kNone,
         "", "was not found under /sys/fs/cgroup/memory"},
        {"NamespaceLooksAtFoldersOnly", Namespace("/../..", "/", ManyFiles()), 256 * kMiB,
         kV1 + "/s1/n1"},
        {"OutsideTheNamespace", Namespace("/..", "/../x", {}), kNone, "",
         "the server's memory cgroup /../x lies outside its cgroup namespace"},
        // A path that climbs is refused wherever ".." stands, though the
        // folders it names would hold the files (the root of v2 has none:
        // taken, "/.." would give no limit, without a word); names that
        // only begin with dots are taken.
        {"V2PathIsDotDot",
         Proc("0::/..\n", kV2Mounts, {{kV2 + "/cgroup.controllers", kAllControllers}}), kNone, "",
         "the server's memory cgroup /.. lies outside its cgroup namespace"},
        {"V2PathEndsInDotDot",
         Proc("0::/a/b/..\n", kV2Mounts,
              {{kV2 + "/cgroup.controllers", kAllControllers},
               {kV2 + "/a/memory.max", "268435456\n"}}),
         kNone, "", "the server's memory cgroup /a/b/.. lies outside its cgroup namespace"},
        {"V2DotDotInsideThePath",
         Proc("0::/a/../b\n", kV2Mounts,
              {{kV2 + "/cgroup.controllers", kAllControllers},
               {kV2 + "/b/memory.max", "268435456\n"}}),
         kNone, "", "the server's memory cgroup /a/../b lies outside its cgroup namespace"},
        {"V1PathEndsInDotDot",
         Proc("4:memory:/a/..\n0::/\n", kV1Mounts,
              {{kV1 + "/memory.limit_in_bytes", "268435456\n"}}),
         kNone, "", "the server's memory cgroup /a/.. lies outside its cgroup namespace"},
        {"V2NamesBeginningWithDots",
         Proc("0::/a/..b/...\n", kV2Mounts,
              {{kV2 + "/cgroup.controllers", kAllControllers},
               {kV2 + "/a/..b/.../memory.max", "268435456\n"}}),
         256 * kMiB, kV2 + "/a/..b/..."},

        {"CgroupPathNotAPath", Proc("4:memory:a/b\n0::/\n", kV1Mounts, {}), kNone, "",
         "the server's memory cgroup a/b is not a path"},

        // The bind-mount form: only the server's own cgroup is mounted.
        {"BindMount",
         Proc("4:memory:/docker/abc\n0::/\n", kOtherMounts + V1Mount("/docker/abc", kV1),
              {{kV1 + "/memory.limit_in_bytes", "67108864\n"},
               {kV1 + "/docker/abc/memory.limit_in_bytes", "16777216\n"},
               {"/sys/fs/cgroup/memory.limit_in_bytes", "33554432\n"}}),
         64 * kMiB, kV1},
        {"BindMountBelowIt",
         Proc("4:memory:/docker/abc/sub\n0::/\n", kOtherMounts + V1Mount("/docker/abc", kV1),
              {{kV1 + "/sub/memory.limit_in_bytes", "67108864\n"},
               {kV1 + "/memory.limit_in_bytes", kV1None}}),
         64 * kMiB, kV1 + "/sub"},
        {"NearestMountRootWins",
         Proc("4:memory:/docker/abc\n0::/\n",
              kOtherMounts + V1Mount("/", kV1) + V1Mount("/docker/abc", "/cg"),
              {{kV1 + "/docker/abc/memory.limit_in_bytes", "104857600\n"},
               {"/cg/memory.limit_in_bytes", "52428800\n"}}),
         50 * kMiB, "/cg"},
        {"MountRootsHoldWholeNames",
         Proc("4:memory:/docker/abc\n0::/\n",
              kOtherMounts + V1Mount("/", kV1) + V1Mount("/docker/ab", "/cg"),
              {{kV1 + "/docker/abc/memory.limit_in_bytes", "104857600\n"},
               {"/cg/c/memory.limit_in_bytes", "52428800\n"}}),
         100 * kMiB, kV1 + "/docker/abc"},
        {"OutsideTheMount",
         Proc("4:memory:/docker/abc\n0::/\n", kOtherMounts + V1Mount("/other", kV1), {}), kNone, "",
         "the server's memory cgroup /docker/abc lies outside the hierarchy mounted at "
         "/sys/fs/cgroup/memory"},

        // Long and escaped paths.
        {"LongCgroupPath",
         Proc("4:memory:" + LongPath() + "\n0::/\n", kV1Mounts,
              {{kV1 + LongPath() + "/memory.limit_in_bytes", "67108864\n"},
               {kV1 + "/memory.limit_in_bytes", kV1None}}),
         64 * kMiB, kV1 + LongPath()},
        {"LongMountRoot",
         Proc("4:memory:" + SpacedPath(false) + "\n0::/\n",
              kOtherMounts + V1Mount(SpacedPath(true), kV1),
              {{kV1 + "/memory.limit_in_bytes", "67108864\n"}}),
         64 * kMiB, kV1},
        {"EscapedMountPoint",
         Proc(kV1Cgroups,
              kOtherMounts + V1Mount("/", "/sys/fs/cgroup/my\\040mem\\134\\011o\\012ry"),
              {{"/sys/fs/cgroup/my mem\\\to\nry/a/b/memory.limit_in_bytes", "67108864\n"}}),
         64 * kMiB, "/sys/fs/cgroup/my mem\\\to\nry/a/b"},

        // The machine's memory.
        {"Meminfo", V1(kV1None, kV1None, kV1None, {{"/proc/meminfo", kMeminfo}}), kNone, "",
         nullptr, 16303716 * uint64_t(1024), 200 * kMiB},
        {"MeminfoPast64Bits",
         V1(kV1None, kV1None, kV1None,
            {{"/proc/meminfo", "MemTotal: 99999999999999999999 kB\n"
                               "MemAvailable: 18014398509481984 kB\n"}}),
         kNone, ""},
        {"NoMeminfo", V1("268435456\n", kV1None, kV1None), 256 * kMiB, kV1 + "/a/b", nullptr, 0,
         UINT64_MAX},
    };
}

template <typename Base>
class WithTree : public Base {
protected:
    void SetUp() override
    {
        if (m_sTree.Root().empty())
            GTEST_SKIP() << "no private folder could be made under " << mftest::TempBase();
    }
    FakeTree m_sTree;
};

// The cases of a table go by their names.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &sInfo) const
    {
        return sInfo.param.pszName;
    }
};

class QubMemoryTree : public WithTree<::testing::TestWithParam<TreeCase>> {};

// Read twice: the second time from the folders found the first.
TEST_P(QubMemoryTree, Reads)
{
    const TreeCase &sCase = GetParam();
    ASSERT_NO_FATAL_FAILURE(m_sTree.Write(sCase.asFiles));
    QUBMemoryReader sReader(m_sTree.Root(), kPid);
    for (int iRead = 0; iRead < 2; iRead++) {
        SCOPED_TRACE(iRead == 0 ? "first read" : "second read");
        QUBMemoryFigures sFigures = sReader.Read();
        EXPECT_EQ(sFigures.ui64Limit, sCase.ui64Limit);
        EXPECT_EQ(sFigures.sLimitAt, sCase.sLimitAt);
        if (sCase.pszProblem == nullptr)
            EXPECT_EQ(sFigures.sProblem, "");
        else
            EXPECT_NE(sFigures.sProblem.find(sCase.pszProblem), std::string::npos)
                << sFigures.sProblem;
        EXPECT_EQ(sFigures.ui64Total, sCase.ui64Total);
        EXPECT_EQ(sFigures.ui64Available, sCase.ui64Available);
    }
}

// The descriptors this process has open; -1 where /proc does not tell.
int OpenDescriptors()
{
    std::error_code sError;
    std::filesystem::directory_iterator sEnd, sIt("/proc/self/fd", sError);
    int iCount = 0;
    for (; !sError && sIt != sEnd; sIt.increment(sError))
        iCount++;
    return sError ? -1 : iCount;
}

// Every file and folder read is closed again, whether the read went through
// or failed part-way (a file missing, a folder in a file's place, a file
// too long, the folders looked at past their number): new readers, each
// finding the folders and reading again.
TEST_P(QubMemoryTree, ClosesWhatItOpens)
{
    ASSERT_NO_FATAL_FAILURE(m_sTree.Write(GetParam().asFiles));
    const int iBefore = OpenDescriptors();
    ASSERT_GT(iBefore, 0);
    for (int iReader = 0; iReader < 10; iReader++) {
        QUBMemoryReader sReader(m_sTree.Root(), kPid);
        for (int iRead = 0; iRead < 3; iRead++)
            sReader.Read();
    }
    EXPECT_EQ(OpenDescriptors(), iBefore);
}

INSTANTIATE_TEST_SUITE_P(QubMemory, QubMemoryTree, ::testing::ValuesIn(TreeCases()), CaseName());

// Trees that change between two reads.
class QubMemoryReread : public WithTree<::testing::Test> {
protected:
    // The v1 hierarchy at kV1 with the server in pszPath, and cgroups /a
    // and /c limited.
    void Write(const char *pszPath)
    {
        ASSERT_NO_FATAL_FAILURE(
            m_sTree.Write(Proc(std::string("4:memory:") + pszPath + "\n0::/\n", kV1Mounts,
                               {{kV1 + "/memory.limit_in_bytes", kV1None},
                                {kV1 + "/a/memory.limit_in_bytes", "268435456\n"},
                                {kV1 + "/c/memory.limit_in_bytes", "134217728\n"}})));
    }
};

TEST_F(QubMemoryReread, MovesWithTheServer)
{
    ASSERT_NO_FATAL_FAILURE(Write("/a"));
    QUBMemoryReader sReader(m_sTree.Root(), kPid);
    QUBMemoryFigures sFigures = sReader.Read();
    EXPECT_EQ(sFigures.ui64Limit, 256 * kMiB);
    EXPECT_EQ(sFigures.sLimitAt, kV1 + "/a");
    ASSERT_NO_FATAL_FAILURE(m_sTree.Write({{"/proc/self/cgroup", "4:memory:/c\n0::/\n"}}));
    sFigures = sReader.Read();
    EXPECT_EQ(sFigures.ui64Limit, 128 * kMiB);
    EXPECT_EQ(sFigures.sLimitAt, kV1 + "/c");
    EXPECT_EQ(sFigures.sProblem, "");
}

TEST_F(QubMemoryReread, SeesALimitChange)
{
    ASSERT_NO_FATAL_FAILURE(Write("/a"));
    QUBMemoryReader sReader(m_sTree.Root(), kPid);
    EXPECT_EQ(sReader.Read().ui64Limit, 256 * kMiB);
    ASSERT_NO_FATAL_FAILURE(m_sTree.Write({{kV1 + "/a/memory.limit_in_bytes", "536870912\n"}}));
    QUBMemoryFigures sFigures = sReader.Read();
    EXPECT_EQ(sFigures.ui64Limit, 512 * kMiB);
    EXPECT_EQ(sFigures.sLimitAt, kV1 + "/a");
}

// mountinfo is read only when the server's cgroup changes.
TEST_F(QubMemoryReread, ReadsMountsOnlyWhenTheCgroupChanges)
{
    ASSERT_NO_FATAL_FAILURE(Write("/a"));
    QUBMemoryReader sReader(m_sTree.Root(), kPid);
    EXPECT_EQ(sReader.Read().ui64Limit, 256 * kMiB);
    ASSERT_NO_FATAL_FAILURE(m_sTree.Remove("/proc/self/mountinfo"));
    QUBMemoryFigures sFigures = sReader.Read();
    EXPECT_EQ(sFigures.ui64Limit, 256 * kMiB);
    EXPECT_EQ(sFigures.sProblem, "");
    ASSERT_NO_FATAL_FAILURE(m_sTree.Write({{"/proc/self/cgroup", "4:memory:/c\n0::/\n"}}));
    sFigures = sReader.Read();
    EXPECT_EQ(sFigures.ui64Limit, UINT64_MAX);
    EXPECT_EQ(sFigures.sProblem, "cannot read /proc/self/mountinfo (No such file or directory)");
}

// Where a limit could not be read, the folders are found afresh at the next
// read, though the server's cgroup is the same: here the hierarchy has been
// mounted elsewhere meanwhile.
TEST_F(QubMemoryReread, FindsTheFoldersAgainAfterALimitCouldNotBeRead)
{
    ASSERT_NO_FATAL_FAILURE(m_sTree.Write(Proc(
        "4:memory:/a\n0::/\n", kOtherMounts + V1Mount("/", kV1),
        {{kV1 + "/a/", ""}, {"/sys/fs/cgroup/memory2/a/memory.limit_in_bytes", "67108864\n"}})));
    QUBMemoryReader sReader(m_sTree.Root(), kPid);
    QUBMemoryFigures sFigures = sReader.Read();
    EXPECT_EQ(sFigures.ui64Limit, UINT64_MAX);
    EXPECT_EQ(sFigures.sProblem, "cannot read /sys/fs/cgroup/memory/a/memory.limit_in_bytes (No "
                                 "such file or directory)");
    ASSERT_NO_FATAL_FAILURE(m_sTree.Write(
        {{"/proc/self/mountinfo", kOtherMounts + V1Mount("/", "/sys/fs/cgroup/memory2")}}));
    sFigures = sReader.Read();
    EXPECT_EQ(sFigures.ui64Limit, 64 * kMiB);
    EXPECT_EQ(sFigures.sLimitAt, "/sys/fs/cgroup/memory2/a");
    EXPECT_EQ(sFigures.sProblem, "");
}

// The start line of a server whose cgroup path climbs says why no limit
// could be read, not that there is none; the same tree read from below
// says the limit.
class QubMemoryStartLine : public WithTree<::testing::Test> {};

TEST_F(QubMemoryStartLine, SaysWhyNoLimitCouldBeRead)
{
    const std::string sCannot =
        "qub_server: no memory limit could be read (the server's memory cgroup ";
    const std::string sOutside = " lies outside its cgroup namespace); buffer budget 4096 MiB, "
                                 "a quarter of the physical memory\n";
    struct Case {
        const char *pszPath;
        std::string sLine;
    };
    const Case asCases[] = {
        {"/..", sCannot + "/.." + sOutside},
        {"/a/b/..", sCannot + "/a/b/.." + sOutside},
        {"/a/../b", sCannot + "/a/../b" + sOutside},
        {"/a/b", "qub_server: memory limit 256 MiB (/sys/fs/cgroup/a/b); buffer budget 64 MiB, a "
                 "quarter of it\n"},
    };
    ASSERT_NO_FATAL_FAILURE(m_sTree.Write(
        V2(kAllControllers, {{kV2 + "/b/", ""}, {kV2 + "/a/b/memory.max", "268435456\n"}})));
    for (const Case &c : asCases) {
        SCOPED_TRACE(c.pszPath);
        ASSERT_NO_FATAL_FAILURE(
            m_sTree.Write({{"/proc/self/cgroup", std::string("0::") + c.pszPath + "\n"}}));
        QUBMemoryReader sReader(m_sTree.Root(), kPid);
        EXPECT_EQ(QUBMemBudgetChoose(sReader.Read(), 16384 * kMiB, nullptr).sLine, c.sLine);
    }
}

} // namespace
