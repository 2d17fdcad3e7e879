// Helpers shared by the test folders: a temporary directory removed with its
// tree, byte and file writers, and probes for the outside tools some tests
// compare against.
#ifndef MIPFORGE_TESTSUPPORT_H
#define MIPFORGE_TESTSUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mftest
{
// A fresh directory under the test temporary directory; the destructor
// removes it with everything in it (also after its permissions were taken
// away by a test).
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "mipforge");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool valid() const { return !m_Root.empty(); }
    const std::filesystem::path& root() const { return m_Root; }
    std::string str() const { return m_Root.string(); }
    // The path of name inside the directory.
    std::string path(const std::string& name) const { return (m_Root / name).string(); }
    // The names in the directory, sorted.
    std::vector<std::string> listing() const;

private:
    std::filesystem::path m_Root;
};

// The current test's suite and name, usable in a file name.
std::string CurrentTestName();

// Whole files.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool WriteFileText(const std::string& path, const std::string& text);

// Little-endian appenders for building file images by hand.
void PutLE16(std::vector<uint8_t>& out, uint16_t v);
void PutLE32(std::vector<uint8_t>& out, uint32_t v);
void PutLE64(std::vector<uint8_t>& out, uint64_t v);
void PutBytes(std::vector<uint8_t>& out, const void* data, size_t size);

// True when the tests run under continuous integration (CI is set and not
// empty, "0" or "false" in any case): missing outside tools then fail
// instead of skip. Every test that looks for an outside tool asks this.
bool InCI();

// Probes for outside tools; each result is cached.
bool HaveImageMagick();      // convert and compare
bool HaveImageMagickDDS();   // ImageMagick built with its DDS coder
bool HavePillow();           // /usr/bin/python3 with PIL
bool HaveCxxCompiler();      // c++ on the PATH

// Runs a shell command with its output discarded; its exit status, or -1.
int RunQuiet(const std::string& command);
} // namespace mftest

// Skips the test when an outside tool is missing, or fails it under CI.
#define MFTEST_REQUIRE_TOOL(available, name)                                                                   \
    do                                                                                                         \
    {                                                                                                          \
        if (!(available))                                                                                      \
        {                                                                                                      \
            if (::mftest::InCI())                                                                              \
                FAIL() << name << " is missing and CI is set";                                                 \
            else                                                                                               \
                GTEST_SKIP() << name << " not installed";                                                      \
        }                                                                                                      \
    } while (0)

#endif
