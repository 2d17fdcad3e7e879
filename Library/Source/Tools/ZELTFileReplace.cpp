/*
 * Replaces a file so that its old content stays until the new content is written: the data goes to
 * a temporary file in the target's directory, which is then linked or renamed to the target's
 * name. Begin resolves the target and creates the temporary file, a writer fills it, and Commit or
 * Discard ends the replacement; ZELTReplaceFile and ZELTReplaceFileByPath run these steps in
 * order. Temporary files that have a name are also entered in a table of slots, from which the
 * signal handler removes them.
 */
#include "ZELTFileReplaceStream.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
thread_local int g_LastError = 0;

// Named temporary files of saves in progress, for the signal handlers. A slot
// is free (0), being filled (1) or holds a path (2).
const int kSlots = 16;
const size_t kSlotPathBytes = 4096;
struct SPendingSlot
{
    std::atomic<int> state;
    char path[kSlotPathBytes];
};
// Static storage starts zeroed, so every slot is free before the first save. The fixed arrays let
// a signal handler read a path without allocating or taking a lock.
SPendingSlot g_Pending[kSlots];

// Returns the slot holding the path, or -1 when the path with its terminator does not fit or no
// slot is free. The save then goes on, only without cleanup by signal.
int RegisterPending(const std::string& path)
{
    if (path.size() >= kSlotPathBytes)
        return -1;
    for (int i = 0; i < kSlots; ++i)
    {
        int expected = 0;
        if (g_Pending[i].state.compare_exchange_strong(expected, 1))
        {
            // State 1 keeps other threads off the slot during the copy. Only the store of 2 shows
            // the path to the handler, so it must come last.
            memcpy(g_Pending[i].path, path.c_str(), path.size() + 1);
            g_Pending[i].state.store(2);
            return i;
        }
    }
    return -1;
}

// Sets the caller's slot to -1, so a repeated call cannot free a slot that another save has taken
// since.
void UnregisterPending(int& slot)
{
    if (slot >= 0)
        g_Pending[slot].state.store(0);
    slot = -1;
}

// A short name for a temporary file in the directory: ".mf" and six letters
// or digits, so that it fits wherever the target's name fits.
std::string TempNameIn(const std::string& directory)
{
    static std::atomic<unsigned> counter(0);
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint64_t value = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
    // The process id and the counter separate names made in the same clock tick. Names can still
    // collide, so callers create them exclusively and try again on EEXIST.
    value ^= ((uint64_t)getpid() << 32) ^ ((uint64_t)counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    value *= 0xD6E8FEB86659FD93ull;
    value ^= value >> 29;
    std::string name = directory + "/.mf";
    for (int i = 0; i < 6; ++i)
    {
        name += kLetters[value % 62];
        value /= 62;
    }
    return name;
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

unsigned NewFileMode()
{
    // The umask can only be read by setting it, so it is put back at once. A mask of 022 gives
    // mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string FdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

extern "C" void OnSaveSignal(int signalNumber)
{
    const int saved = errno;
    ZELTRemovePendingTempFiles();
    errno = saved;
    // With the default action back in place, raising the signal again ends the process as killed
    // by that signal, which its parent can see.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}
} // namespace

CZELTFileReplacement::CZELTFileReplacement()
    : m_Fd(-1), m_Slot(-1), m_Mode(0), m_Exists(false), m_Uid(0), m_Gid(0), m_Error(0)
{
}

CZELTFileReplacement::~CZELTFileReplacement()
{
    Discard();
}

bool CZELTFileReplacement::Begin(const char* path)
{
    Discard();
    m_Error = 0;
    if (!path || !*path)
    {
        m_Error = ENOENT;
        return false;
    }

    // Follow symbolic links to the file they name, as opening the path would.
    std::string target = path;
    bool resolved = false;
    // The limit ends a cycle of links, which would otherwise never resolve; it is reported as
    // ELOOP.
    for (int hops = 0; hops < 40 && !resolved; ++hops)
    {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0)
        {
            if (errno != ENOENT)
            {
                m_Error = errno;
                return false;
            }
            // A missing target is no error, because the replacement creates it. For a dangling
            // link this is the file the link names, so the link itself stays.
            m_Exists = false;
            resolved = true;
        }
        else if (S_ISLNK(st.st_mode))
        {
            // Some file systems report size 0 for a link, hence the fallback of 255. readlink
            // writes no terminator, so the text is built from the returned length.
            std::vector<char> link((size_t)(st.st_size > 0 ? st.st_size : 255) + 2);
            const ssize_t length = readlink(target.c_str(), link.data(), link.size() - 1);
            if (length < 0)
            {
                m_Error = errno;
                return false;
            }
            const std::string next(link.data(), (size_t)length);
            // A relative link counts from the directory of the link: "/a/b" pointing to "c/d"
            // becomes "/a/c/d".
            target = (!next.empty() && next[0] == '/') ? next : DirectoryOf(target) + "/" + next;
        }
        else if (!S_ISREG(st.st_mode))
        {
            m_Error = kZELTErrorNotRegularFile;
            return false;
        }
        else
        {
            m_Exists = true;
            m_Mode = st.st_mode & 07777;
            m_Uid = st.st_uid;
            m_Gid = st.st_gid;
            resolved = true;
        }
    }
    if (!resolved)
    {
        m_Error = ELOOP;
        return false;
    }
    if (!m_Exists)
        m_Mode = NewFileMode();
    m_Target = target;
    m_Directory = DirectoryOf(target);

#ifdef O_TMPFILE
    // An unnamed file disappears by itself if the process dies before it is
    // linked in; the writer reaches it through /proc.
    m_Fd = open(m_Directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (m_Fd >= 0)
    {
        m_WritePath = FdPath(m_Fd);
        // Both the writer and the linkat calls in Commit need the /proc path. If it cannot be
        // used, fall back to a named file.
        if (access(m_WritePath.c_str(), W_OK) == 0)
            return true;
        close(m_Fd);
        m_Fd = -1;
    }
#endif
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        std::string name = TempNameIn(m_Directory);
        // Registered before the file exists, so that a signal right after its creation still finds
        // the name.
        m_Slot = RegisterPending(name);
        // O_EXCL refuses a name already in use. The file stays private to its owner until Commit
        // sets the final mode.
        m_Fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m_Fd >= 0)
        {
            m_TempName = name;
            m_WritePath = name;
            return true;
        }
        const int error = errno;
        UnregisterPending(m_Slot);
        if (error != EEXIST)
        {
            m_Error = error;
            return false;
        }
    }
    m_Error = EEXIST;
    return false;
}

FILE* CZELTFileReplacement::OpenStream()
{
    if (m_Fd < 0)
        return nullptr;
    // The stream gets its own descriptor, because fclose closes it while Commit still needs m_Fd.
    const int fd = dup(m_Fd);
    if (fd < 0)
    {
        m_Error = errno;
        return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (!file)
    {
        m_Error = errno;
        close(fd);
    }
    return file;
}

bool CZELTFileReplacement::Commit()
{
    if (m_Fd < 0)
    {
        // Keeps the reason of an earlier failure, if there is one.
        if (!m_Error)
            m_Error = EBADF;
        return false;
    }
    // The replaced file's owner where permitted, and its permission bits.
    if (m_Exists && (m_Uid != (unsigned)geteuid() || m_Gid != (unsigned)getegid()))
    {
        if (fchown(m_Fd, m_Uid, m_Gid) != 0)
        {
            // Keep what can be kept; a different owner is no reason to fail.
        }
    }
    // Comes after fchown, since a change of owner can clear the set-user-ID and set-group-ID bits.
    // It also comes before the file gets the target's name, so it appears there with its final
    // mode.
    if (fchmod(m_Fd, m_Mode) != 0)
    {
        m_Error = errno;
        Discard();
        return false;
    }

    // No temporary name means that Begin made an unnamed file.
    if (m_TempName.empty())
    {
        const std::string source = FdPath(m_Fd);
        // A new file is linked in under its own name at once.
        if (!m_Exists && linkat(AT_FDCWD, source.c_str(), AT_FDCWD, m_Target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        {
            Release();
            return true;
        }
        // linkat does not overwrite, so an existing target takes two steps: link under a temporary
        // name, then let rename replace the target in one step. A failed direct link also ends up
        // here.
        bool linked = false;
        for (int attempt = 0; attempt < 100 && !linked; ++attempt)
        {
            std::string name = TempNameIn(m_Directory);
            m_Slot = RegisterPending(name);
            if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            {
                m_TempName = name;
                linked = true;
                break;
            }
            const int error = errno;
            UnregisterPending(m_Slot);
            if (error != EEXIST)
            {
                m_Error = error;
                Discard();
                return false;
            }
        }
        if (!linked)
        {
            m_Error = EEXIST;
            Discard();
            return false;
        }
    }

    if (rename(m_TempName.c_str(), m_Target.c_str()) != 0)
    {
        m_Error = errno;
        Discard();
        return false;
    }
    // The name is gone after the rename. It is cleared because a later Discard would try to unlink
    // it.
    m_TempName.clear();
    Release();
    return true;
}

void CZELTFileReplacement::Discard()
{
    // An unnamed file needs no unlink; closing its descriptor in Release is enough.
    if (!m_TempName.empty())
        unlink(m_TempName.c_str());
    m_TempName.clear();
    Release();
}

// Leaves m_TempName alone, so callers must have dealt with that file first. Repeated calls do
// nothing more.
void CZELTFileReplacement::Release()
{
    UnregisterPending(m_Slot);
    if (m_Fd >= 0)
        close(m_Fd);
    m_Fd = -1;
    m_WritePath.clear();
}

// Common end of both entry points: a failed write is discarded and leaves the target as it was,
// and a failing Commit also turns the result to false.
static bool Finish(CZELTFileReplacement& replacement, bool ok, int writeError, int* error)
{
    if (!ok)
    {
        replacement.Discard();
        replacement.SetError(writeError);
    }
    else
        ok = replacement.Commit();
    g_LastError = ok ? 0 : replacement.Error();
    if (error)
        *error = g_LastError;
    return ok;
}

bool ZELTReplaceFile(const char* path, const std::function<bool(FILE*)>& writer, int* error)
{
    CZELTFileReplacement replacement;
    FILE* file = replacement.Begin(path) ? replacement.OpenStream() : nullptr;
    if (!file)
    {
        // EIO stands in when no reason was recorded, so this failure does not report 0.
        g_LastError = replacement.Error() ? replacement.Error() : EIO;
        if (error)
            *error = g_LastError;
        return false;
    }
    // Successful calls need not reset errno, so an old value could otherwise pass for the writer's
    // error.
    errno = 0;
    bool ok = writer(file);
    int writeError = ferror(file) ? errno : 0;
    if (fflush(file) != 0)
    {
        ok = false;
        writeError = writeError ? writeError : errno;
    }
    // The stream must be closed before Finish, so that buffered data is in the file when Commit
    // gives it its name. The first error found is the one kept.
    if (fclose(file) != 0)
    {
        ok = false;
        writeError = writeError ? writeError : errno;
    }
    return Finish(replacement, ok, writeError, error);
}

bool ZELTReplaceFileByPath(const char* path, const std::function<bool(const char*)>& writer, int* error)
{
    CZELTFileReplacement replacement;
    if (!replacement.Begin(path))
    {
        g_LastError = replacement.Error();
        if (error)
            *error = g_LastError;
        return false;
    }
    errno = 0;
    // The writer has to write into the file at this path, not put another one in its place: Commit
    // works on the descriptor opened in Begin.
    const bool ok = writer(replacement.WritePath());
    return Finish(replacement, ok, ok ? 0 : errno, error);
}

int ZELTLastReplaceError()
{
    return g_LastError;
}

CZELTString ZELTReplaceErrorText(int error)
{
    if (error == 0)
        return CZELTString();
    if (error == kZELTErrorNotRegularFile)
        return CZELTString("not a regular file");
    return CZELTString(strerror(error));
}

void ZELTRemovePendingTempFiles()
{
    // Runs inside the signal handler, so it is limited to atomic loads and unlink. Slots still
    // being filled are passed over.
    for (int i = 0; i < kSlots; ++i)
        if (g_Pending[i].state.load() == 2)
            unlink(g_Pending[i].path);
}

void ZELTInstallSaveSignalCleanup()
{
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int signalNumber : signals)
    {
        struct sigaction current;
        if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue; // an ignored signal stays ignored
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = OnSaveSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signalNumber, &action, nullptr);
    }
}
