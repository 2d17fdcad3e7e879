// Saving under hostile conditions: long names, kept permission bits,
// symbolic links, targets that are not regular files, a full file system and
// signals in the middle of a save.
#include "convrun_helpers.h"

#include "Tools/ZELTFileReplaceStream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <thread>

using namespace convrun_test;

namespace
{
// Checks that a save either replaces its target completely or leaves it as it was. The first tests
// call ZELTReplaceFile and ZELTReplaceFileByPath in process; the others run the converter and look
// at its exit code, its error text and what is left in the directory. The full-disk fixture mounts
// a small tmpfs to provoke write errors, and the signal tests poll a running converter until a
// save is under way and then signal it. Most checks compare the old content, the mode bits or the
// list of names, where a leftover temporary would show up.
const uint32_t kSide = 16;

// Follows links, so a link gives the mode of its target. The mask drops the file type and keeps
// the permission, set-id and sticky bits: 0100600 becomes 0600. A path that cannot be examined
// gives 0.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Uses lstat because stat would follow the link and report the file behind it.
bool IsSymlink(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Every name in the directory apart from . and ..
std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const std::string& name : FilesContaining(dir, ""))
        if (name != "." && name != "..")
            names.push_back(name);
    // Directory order is unspecified; sorting lets callers compare with a fixed list, which they
    // must give in sorted order.
    std::sort(names.begin(), names.end());
    return names;
}

// Asks for both data and the expected width, so the text "old" left in place does not pass as a
// saved texture.
bool LoadsAsTexture(const std::string& path)
{
    zeltexture::CZELTexture texture(path.c_str());
    return texture.getDataPtr(0, 0, 0) != nullptr && texture.getWidth(0) == kSide;
}
} // namespace

// ---- the replacement itself, in process --------------------------------------

TEST(HostileSaveReplace, KeepsModeFollowsLinksRefusesOthers)
{
    ScratchDir dir;
    // The writer reports success through its result; fputs gives a negative value on error.
    const auto writer = [](FILE* f) { return fputs("new", f) >= 0; };

    // A private file stays private.
    WriteFile(dir / "private", "old");
    ASSERT_EQ(chmod((dir / "private").c_str(), 0600), 0);
    ASSERT_TRUE(ZELTReplaceFile((dir / "private").c_str(), writer));
    EXPECT_EQ(ReadFile(dir / "private"), "new");
    // Replacing a file by a newly created one would lose its mode unless the mode is carried over,
    // which is what this checks.
    EXPECT_EQ(ModeOf(dir / "private"), 0600u);

    // An executable keeps its bits too.
    WriteFile(dir / "tool", "old");
    ASSERT_EQ(chmod((dir / "tool").c_str(), 0750), 0);
    ASSERT_TRUE(ZELTReplaceFile((dir / "tool").c_str(), writer));
    EXPECT_EQ(ModeOf(dir / "tool"), 0750u);

    // A new file gets the mode a plain create gives.
    const mode_t mask = umask(022);
    // With a mask of 022 a plain create turns 0666 into 0644. The mask is set explicitly so that
    // the result does not depend on the environment of the test run.
    ASSERT_TRUE(ZELTReplaceFile((dir / "fresh").c_str(), writer));
    // The mask belongs to the whole process, so it is put back before other code creates files.
    umask(mask);
    EXPECT_EQ(ModeOf(dir / "fresh"), 0644u);

    // A chain of links, relative and absolute, replaces the file at its end.
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    WriteFile(dir / "sub/real", "old");
    ASSERT_EQ(chmod((dir / "sub/real").c_str(), 0640), 0);
    // The relative target "real" counts from the directory of the link, sub, and not from the
    // working directory or from the first link of the chain.
    ASSERT_EQ(symlink("real", (dir / "sub/hop").c_str()), 0);
    ASSERT_EQ(symlink((dir / "sub/hop").c_str(), (dir / "link").c_str()), 0);
    ASSERT_TRUE(ZELTReplaceFile((dir / "link").c_str(), writer));
    // Renaming a new file over the link itself would leave a regular file here and the old content
    // in sub/real.
    EXPECT_TRUE(IsSymlink(dir / "link"));
    EXPECT_TRUE(IsSymlink(dir / "sub/hop"));
    EXPECT_EQ(ReadFile(dir / "sub/real"), "new");
    EXPECT_EQ(ModeOf(dir / "sub/real"), 0640u);

    // A dangling link creates the file it names.
    ASSERT_EQ(symlink("sub/later", (dir / "dangling").c_str()), 0);
    ASSERT_TRUE(ZELTReplaceFile((dir / "dangling").c_str(), writer));
    EXPECT_TRUE(IsSymlink(dir / "dangling"));
    EXPECT_EQ(ReadFile(dir / "sub/later"), "new");

    // A loop of links is refused with its reason.
    ASSERT_EQ(symlink("loopB", (dir / "loopA").c_str()), 0);
    ASSERT_EQ(symlink("loopA", (dir / "loopB").c_str()), 0);
    int error = 0;
    // The two links name each other, so following them has no end; the reason must come back as
    // ELOOP through the error argument.
    EXPECT_FALSE(ZELTReplaceFile((dir / "loopA").c_str(), writer, &error));
    EXPECT_EQ(error, ELOOP);

    // Directories and FIFOs are refused and left alone; nothing opens the FIFO.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* name : {"fifo", "sub"})
    {
        // Reset each round so that the value left by the previous name cannot satisfy the check.
        error = 0;
        EXPECT_FALSE(ZELTReplaceFile((dir / name).c_str(), writer, &error)) << name;
        EXPECT_EQ(error, kZELTErrorNotRegularFile) << name;
        // The same reason is also kept for callers that passed no error argument.
        EXPECT_EQ(ZELTLastReplaceError(), kZELTErrorNotRegularFile) << name;
    }
    struct stat st;
    // Confirms that the refused save did not swap the FIFO for a regular file.
    ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(ZELTReplaceErrorText(kZELTErrorNotRegularFile), CZELTString("not a regular file"));

    // A writer that fails leaves the old content and no temporary.
    WriteFile(dir / "keep", "old");
    // Writes some bytes before reporting failure, so the test covers a half-written replacement
    // and not just an empty one.
    EXPECT_FALSE(ZELTReplaceFile((dir / "keep").c_str(), [](FILE* f) {
        fputs("partial", f);
        return false;
    }));
    EXPECT_EQ(ReadFile(dir / "keep"), "old");
    // ".mf" is the part of a name by which these tests recognise a temporary. Both directories are
    // searched because the linked saves above ended in sub.
    EXPECT_TRUE(FilesContaining(dir.path(), ".mf").empty());
    EXPECT_TRUE(FilesContaining(dir / "sub", ".mf").empty());
}

TEST(HostileSaveReplace, NameOfTheLongestLengthFits)
{
    ScratchDir dir;
    // 255 bytes is the longest name common Linux file systems accept, so a temporary named by
    // adding a suffix to this name could not be created.
    const std::string name(255, 'n');
    ASSERT_TRUE(ZELTReplaceFile((dir / name).c_str(), [](FILE* f) { return fputs("x", f) >= 0; }));
    // The second form hands the writer a path instead of an open stream. Its different text, "yz"
    // after "x", shows that this call really replaced the file.
    ASSERT_TRUE(ZELTReplaceFileByPath((dir / name).c_str(), [](const char* path) {
        FILE* f = fopen(path, "wb");
        return f && fputs("yz", f) >= 0 && fclose(f) == 0;
    }));
    EXPECT_EQ(ReadFile(dir / name), "yz");
    // One entry means that neither call left a temporary beside the target.
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{name});
}

#ifdef MIPFORGECL_PATH

// ---- the converter ------------------------------------------------------------

TEST(HostileSaveConverter, LongOutputNames)
{
    ScratchDir dir;
    ASSERT_TRUE(WritePicture(dir / "a.png", kSide, kSide, 1, true));
    // Both names are legal by themselves, but leave too little room for a longer temporary name:
    // 246 + 4 is 250, and the picture reaches 247 + 4 + 4 = 255 once ".Out" is inserted.
    const std::string texture = std::string(246, 't') + ".ktx"; // 250 bytes
    const std::string picture = std::string(247, 'p') + ".png"; // 251 bytes, 255 with ".Out"
    const RunResult result = RunConverter(dir.path(), {"-i", "a.png", "-f", "r8g8b8a8", "-o", texture, "-d", picture});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(LoadsAsTexture(dir / texture));
    EXPECT_TRUE(FileExists(dir / (std::string(247, 'p') + ".Out.png")));
    EXPECT_TRUE(FilesContaining(dir.path(), ".mf").empty());
}

TEST(HostileSaveConverter, ReplacedOutputKeepsPermissionsAndLinks)
{
    ScratchDir dir;
    ASSERT_TRUE(WritePicture(dir / "a.png", kSide, kSide, 1, true));
    WriteFile(dir / "private.ktx", "old");
    ASSERT_EQ(chmod((dir / "private.ktx").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "store").c_str(), 0755), 0);
    WriteFile(dir / "store/real.dds", "old");
    ASSERT_EQ(symlink("store/real.dds", (dir / "link.dds").c_str()), 0);
    // The converter puts ".Out" before the extension, so "-d pic.png" below replaces this file.
    WriteFile(dir / "pic.Out.png", "old");
    ASSERT_EQ(chmod((dir / "pic.Out.png").c_str(), 0600), 0);

    RunResult result = RunConverter(dir.path(), {"-i", "a.png", "-f", "r8g8b8a8", "-o", "private.ktx", "-d", "pic.png"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(LoadsAsTexture(dir / "private.ktx"));
    EXPECT_EQ(ModeOf(dir / "private.ktx"), 0600u);
    EXPECT_EQ(ModeOf(dir / "pic.Out.png"), 0600u);
    // The mode alone would also be right if the picture had not been written, so the content must
    // have changed too.
    EXPECT_NE(ReadFile(dir / "pic.Out.png"), "old");

    result = RunConverter(dir.path(), {"-i", "a.png", "-f", "r8g8b8a8", "-o", "link.dds"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(IsSymlink(dir / "link.dds"));
    // The texture has to arrive in the linked file, while the link itself stays a link.
    EXPECT_TRUE(LoadsAsTexture(dir / "store/real.dds"));
}

TEST(HostileSaveConverter, TargetsThatAreNotFilesAreRefused)
{
    ScratchDir dir;
    ASSERT_TRUE(WritePicture(dir / "a.png", kSide, kSide, 1, true));
    ASSERT_EQ(mkfifo((dir / "fifo.ktx").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "dir.zel").c_str(), 0755), 0);
    // A device, reached through a link, as "-o /dev/null" would name "/dev/null.zel".
    ASSERT_EQ(symlink("/dev/null", (dir / "device.dds").c_str()), 0);
    struct stat before;
    // Remembers the device number, compared at the end to show that /dev/null is still the same
    // device.
    ASSERT_EQ(stat("/dev/null", &before), 0);

    for (const std::string name : {"fifo.ktx", "dir.zel", "device.dds"})
    {
        // If the converter opened the FIFO for writing it would block, as no reader exists; the
        // refusal has to come before any open.
        const RunResult result = RunConverter(dir.path(), {"-i", "a.png", "-f", "r8g8b8a8", "-o", name});
        EXPECT_EQ(result.exitCode, 1) << name;
        EXPECT_NE(result.err.find("Error: Failed to save texture to " + name + ": not a regular file.\n"),
                  std::string::npos)
            << result.err;
    }
    // The same refusal for the picture output. The texture goes to an ordinary file here, so the
    // failure can come from the picture alone.
    ASSERT_EQ(mkfifo((dir / "fifo.Out.png").c_str(), 0600), 0);
    const RunResult picture =
        RunConverter(dir.path(), {"-i", "a.png", "-f", "r8g8b8a8", "-o", "o.ktx", "-d", "fifo.png"});
    EXPECT_EQ(picture.exitCode, 1);
    EXPECT_NE(picture.err.find("Error: Failed to save decompressed image to fifo.Out.png: not a regular file.\n"),
              std::string::npos)
        << picture.err;

    struct stat st;
    ASSERT_EQ(lstat((dir / "fifo.ktx").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // lstat looks at the entries themselves, so a replacement of any of them would change the type
    // seen here.
    ASSERT_EQ(lstat((dir / "fifo.Out.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat((dir / "dir.zel").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, before.st_rdev);
    EXPECT_TRUE(IsSymlink(dir / "device.dds"));
    EXPECT_TRUE(FilesContaining(dir.path(), ".mf").empty());
}

// A tmpfs of 64 KiB mounted on a fresh directory; skipped where mounting is
// not permitted.
class HostileSaveFullDisk : public ::testing::Test
{
protected:
    // Mounting needs privileges, so a refused mount skips the test instead of failing it. The skip
    // returns from SetUp before m_Mounted is set.
    void SetUp() override
    {
        m_Mount = m_Dir / "small";
        ASSERT_EQ(mkdir(m_Mount.c_str(), 0755), 0);
        if (mount("tmpfs", m_Mount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
        m_Mounted = true;
    }
    void TearDown() override
    {
        // Runs after a skipped SetUp too, hence the flag. The mount must go before m_Dir is
        // destroyed, and MNT_DETACH takes it away even if something still uses it.
        if (m_Mounted)
            umount2(m_Mount.c_str(), MNT_DETACH);
    }
    ScratchDir m_Dir;
    // Lies inside m_Dir as "small", so that converter runs started in m_Dir can name it by a
    // relative path that then appears in the error text.
    std::string m_Mount;
    bool m_Mounted = false;
};

TEST_F(HostileSaveFullDisk, FailedSaveGivesTheReasonAndKeepsTheOldFile)
{
    // 64x64 RGBA 32-bit float with MIP levels: about 87 KB, more than fits.
    ASSERT_TRUE(WritePicture(m_Dir / "a.png", 64, 64, 1, true));
    WriteFile(m_Mount + "/o.ktx", "old");
    WriteFile(m_Mount + "/p.Out.png", "old");
    // The top level alone takes 64 * 64 * 16 = 65536 bytes, the full size of the mount, before the
    // smaller levels are added.
    RunResult result = RunConverter(m_Dir.path(), {"-i", "a.png", "-f", "r32g32b32a32,SF", "-m", "-o", "small/o.ktx"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("Error: Failed to save texture to small/o.ktx: No space left on device.\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(ReadFile(m_Mount + "/o.ktx"), "old");
    // The list also shows that the failed save removed what it had written so far.
    EXPECT_EQ(Entries(m_Mount), (std::vector<std::string>{"o.ktx", "p.Out.png"}));

    // A picture does not fit either: 128x128 random-looking pixels compress badly.
    std::vector<uint8_t> noise(128 * 128 * 4);
    // A fixed start value gives the same bytes on every run, so the size of the compressed picture
    // does not vary between runs.
    uint32_t state = 12345;
    for (uint8_t& byte : noise)
    {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short periods
        // and would compress better.
        byte = (uint8_t)(state >> 24);
    }
    CZELBitmap bitmap(128, 128, noise.data(), false);
    ASSERT_TRUE(bitmap.saveFile((m_Dir / "noise.bmp").c_str(), eZELImageBMP));
    // The texture is written to m_Dir, outside the small mount, so that the picture is what runs
    // out of space.
    result = RunConverter(m_Dir.path(), {"-i", "noise.bmp", "-f", "r8g8b8a8", "-o", "o.zel", "-d", "small/p.png"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("Error: Failed to save decompressed image to small/p.Out.png: No space left on device.\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(ReadFile(m_Mount + "/p.Out.png"), "old");
    EXPECT_EQ(Entries(m_Mount), (std::vector<std::string>{"o.ktx", "p.Out.png"}));
}

TEST_F(HostileSaveFullDisk, ReadOnlyFileSystemGivesTheReason)
{
    ASSERT_TRUE(WritePicture(m_Dir / "a.png", kSide, kSide, 1, true));
    WriteFile(m_Mount + "/o.ktx", "old");
    // The old file has to be written before this remount. Failure is an error here and not a skip,
    // since SetUp has already shown that mounting works.
    ASSERT_EQ(mount("tmpfs", m_Mount.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0) << strerror(errno);
    const RunResult result = RunConverter(m_Dir.path(), {"-i", "a.png", "-f", "r8g8b8a8", "-o", "small/o.ktx"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("Error: Failed to save texture to small/o.ktx: Read-only file system.\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(ReadFile(m_Mount + "/o.ktx"), "old");
}

// ---- signals in the middle of a save -----------------------------------------

namespace
{
// Starts the converter in dir; with hideProc, inside a mount namespace whose
// /proc is empty, so that saves fall back to named temporary files.
pid_t StartConverter(const std::string& dir, const std::vector<std::string>& args, bool hideProc)
{
    // Built before the fork, so the child has the finished strings in its copy of the memory.
    std::vector<std::string> argv;
    // The shell takes the converter path as $0 and the arguments as $@. Both unshare and the shell
    // replace themselves by exec, so the pid returned to the caller ends up being the converter's
    // and signals reach it directly.
    if (hideProc)
        argv = {"unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\"", MIPFORGECL_PATH};
    else
        argv = {MIPFORGECL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0)
    {
        // The child leaves through _exit, which skips the exit handlers and stream buffers
        // inherited from the test program.
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        const int out = open(".log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0)
        {
            // Both output streams go to one log, which the test prints if the process did not end
            // by a signal.
            dup2(out, 1);
            dup2(out, 2);
            close(out);
        }
        std::vector<char*> raw;
        // The pointers lead into the strings of argv, which must stay unchanged until execvp has
        // taken them.
        for (std::string& arg : argv)
            raw.push_back(&arg[0]);
        raw.push_back(nullptr);
        // Searches PATH, which "unshare" needs because it is given without a directory.
        execvp(raw[0], raw.data());
        _exit(127);
    }
    return pid;
}

// True once the process holds a file being written in dir: an unnamed one
// (seen through /proc) or a named temporary.
bool SaveInProgress(pid_t pid, const std::string& dir)
{
    // Covers the case with the hidden /proc, where the temporary has a name and can be seen in the
    // directory.
    if (!FilesContaining(dir, ".mf").empty())
        return true;
    // Read through the /proc of the test itself, which stays complete even when the converter's
    // own is hidden. If the process is gone, opendir fails and the answer is false.
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    bool found = false;
    if (DIR* d = opendir(fdDir.c_str()))
    {
        while (dirent* entry = readdir(d))
        {
            char target[4096];
            // readlink adds no terminating zero, so the string below is built from the returned
            // length. The entries . and .. are not links and are passed over by the check on n.
            const ssize_t n = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
            if (n <= 0)
                continue;
            const std::string link(target, (size_t)n);
            // Linux shows an open file without a name as a path ending in "(deleted)". The slash
            // after dir keeps out a neighbouring directory whose name merely starts the same way.
            if (link.compare(0, dir.size() + 1, dir + "/") == 0 && link.find("(deleted)") != std::string::npos)
                found = true;
        }
        closedir(d);
    }
    return found;
}

// Waits for the process, at most the given seconds (then kills it); its status.
int WaitFor(pid_t pid, int seconds)
{
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // With WNOHANG a result of 0 means still running. The process must not have been reaped
    // before: waitpid would then fail at once and the status would stay 0.
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > end)
        {
            kill(pid, SIGKILL);
            // Collects the killed process so that no zombie is left.
            waitpid(pid, &status, 0);
            // -1 does not count as a death by signal, so the caller's WIFSIGNALED check fails
            // after a timeout.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

// One way of interrupting a save. The label becomes part of the test name, so it must be unique
// and made of letters, digits or underscores.
struct SignalCase
{
    const char* label;
    int signal;
    bool hideProc;
};
} // namespace

// Has no state of its own; it carries the SignalCase to the test.
class HostileSaveSignal : public ::testing::TestWithParam<SignalCase>
{
};

TEST_P(HostileSaveSignal, InterruptedSaveLeavesNothing)
{
    const SignalCase c = GetParam();
    ScratchDir dir;
    // A large float output takes long enough to write to be caught in the act.
    zeltexture::CZELTexture input = PatternTexture(1024, 1024, 1, true);
    // The output takes 1024 * 1024 * 16 bytes, 16 MiB, for its top level alone, and about a third
    // more with the MIP levels.
    ASSERT_TRUE(input.saveFile((dir / "in.zel").c_str()));
    WriteFile(dir / "out.ktx", "old");
    // Tries the same unshare and mount beforehand, so a system that forbids them skips the test
    // instead of using up all attempts.
    if (c.hideProc && std::system("unshare -m /bin/sh -c 'mount -t tmpfs none /proc' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot make a mount namespace here";

    bool caught = false;
    int status = 0;
    // The save is a small part of the run; try again if the run ended first.
    for (int attempt = 0; attempt < 5 && !caught; ++attempt)
    {
        const pid_t pid =
            StartConverter(dir.path(), {"-i", "in.zel", "-f", "r32g32b32a32,SF", "-m", "-o", "out.ktx"}, c.hideProc);
        ASSERT_GT(pid, 0);
        bool ended = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end)
        {
            if (SaveInProgress(pid, dir.path()))
            {
                // Counts as caught if the signal could be sent; how the process really ended is
                // checked after the loop.
                caught = kill(pid, c.signal) == 0;
                break;
            }
            // This call reaps the process, so ended keeps WaitFor from waiting for a pid that is
            // already gone.
            if (waitpid(pid, &status, WNOHANG) == pid)
            {
                ended = true; // before it was caught
                break;
            }
            // A short pause, since a longer one could miss the whole save.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!ended)
            status = WaitFor(pid, 60);
        // A run that finished has replaced out.ktx, so the old content is restored for the next
        // attempt.
        if (!caught)
            WriteFile(dir / "out.ktx", "old");
    }
    ASSERT_TRUE(caught) << "the save was never seen in progress";
    // The process must die from the signal itself: cleaning up and then exiting with a normal code
    // would fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << status << " " << ReadFile(dir / ".log");
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(ReadFile(dir / "out.ktx"), "old");
    unlink((dir / ".log").c_str());
    // SIGKILL gives a process no chance to clean up, so in that case the unfinished file has to
    // vanish by itself, as an unnamed one does when its last descriptor closes.
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"in.zel", "out.ktx"}));
}

// hideProc is paired with a signal that can be handled, because a named temporary has to be
// removed by the dying process.
INSTANTIATE_TEST_SUITE_P(Signals, HostileSaveSignal,
                         ::testing::Values(SignalCase{"interrupt", SIGINT, false}, SignalCase{"terminate", SIGTERM, false},
                                           SignalCase{"hangup", SIGHUP, false}, SignalCase{"kill", SIGKILL, false},
                                           SignalCase{"hangupNamed", SIGHUP, true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.label); });

#endif // MIPFORGECL_PATH
