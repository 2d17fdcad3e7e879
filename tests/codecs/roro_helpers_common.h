// Shared pieces of the stand-alone helper tests: a private temporary
// directory, whole-file reads and writes, and outside programs run without a
// shell.
#ifndef RORO_HELPERS_COMMON_H
#define RORO_HELPERS_COMMON_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Codecs/ZELTC/libsimutil/bitmap.h"
#include "TestSupport.h"

namespace roro_helpers
{
// Lets BitmapPtr release a BITMAP through delete_bitmap instead of delete. unique_ptr does not
// call it for a null pointer.
struct BitmapDeleter
{
    void operator()(BITMAP* b) const { delete_bitmap(b); }
};
using BitmapPtr = std::unique_ptr<BITMAP, BitmapDeleter>;

// Owns one directory for its lifetime and deletes it with all its contents at the end. Pass it by
// reference, since the destructor of a copy would delete the same directory.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        // On failure m_path stays empty and the destructor removes nothing.
        char name[] = "/tmp/roro_helpers_XXXXXX";
        const char* made = mkdtemp(name);
        if (made)
            m_path = made;
    }
    ~TempDir()
    {
        if (!m_path.empty())
        {
            const std::string command = "rm -rf '" + m_path + "'";
            if (std::system(command.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", m_path.c_str());
        }
    }
    std::string path(const std::string& name) const { return m_path + "/" + name; }
    const std::string& root() const { return m_path; }

private:
    std::string m_path;
};

// A file that cannot be opened and an empty file both give an empty vector; use fileExists to tell
// them apart.
inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

inline bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write, and because buffered
    // data may only fail to reach the disk here.
    return std::fclose(f) == 0 && ok;
}

inline bool fileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Runs a program with the given arguments, no shell; standard output goes to
// outPath when given, standard error is dropped. Returns the exit status, or
// -1 when it could not run.
inline int runProgram(const std::vector<std::string>& args, const std::string& outPath = "")
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
    {
        // Child process from here on. Without outPath, standard output shares the /dev/null
        // descriptor.
        const int devNull = ::open("/dev/null", O_WRONLY);
        const int out = outPath.empty() ? devNull : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0)
            dup2(out, 1);
        if (devNull >= 0)
            dup2(devNull, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv needs a null-terminated list and does not search PATH, so args[0] has to be the
        // full path of the program.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the parent; the caller sees status 127.
        _exit(127);
    }
    int status = 0;
    // A child ended by a signal has no exit status and also counts as -1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

const char* const kPython = "/usr/bin/python3";
const char* const kConvert = "/usr/bin/convert";
const char* const kIdentify = "/usr/bin/identify";

inline bool havePillow()
{
    return fileExists(kPython) && runProgram({kPython, "-c", "import PIL"}) == 0;
}

inline bool haveMagick()
{
    return fileExists(kConvert) && fileExists(kIdentify) && runProgram({kConvert, "-version"}) == 0;
}

// Runs a Python snippet with Pillow; sys.argv[1:] are the extra arguments.
inline int runPillow(const std::string& script, const std::vector<std::string>& args,
                     const std::string& outPath = "")
{
    // With -c Python sets sys.argv[0] to "-c", which is why the extra arguments start at 1.
    std::vector<std::string> argv = {kPython, "-c", "import sys\nfrom PIL import Image\n" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, outPath);
}
} // namespace roro_helpers

#endif
