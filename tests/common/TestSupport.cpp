/*
 * Gives tests a scratch directory, whole-file and little-endian byte writers, and probes for
 * outside programs. Each probe passes shell commands to RunQuiet, takes exit status 0 as present
 * and keeps the answer in a function-local static, so later calls start no process. Failures show
 * in the results: an empty m_Root, false or -1.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <strings.h>
#include <sys/wait.h>

namespace mftest
{
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix)
{
    std::string pattern = (fs::path(::testing::TempDir()) / (prefix + "_XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
    // copy. If it fails, m_Root stays empty and the destructor does nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()))
        m_Root = buffer.data();
}

TempDir::~TempDir()
{
    if (m_Root.empty())
        return;
    std::error_code ec;
    // A test may have taken write permission away from a directory inside.
    for (auto it = fs::recursive_directory_iterator(m_Root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    {
        if (it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The walk yields only what lies below m_Root, so the root gets its permissions back
    // separately, before remove_all has to delete entries from it.
    fs::permissions(m_Root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_Root, ec);
}

std::vector<std::string> TempDir::listing() const
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(m_Root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string CurrentTestName()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test info is null and the name is "test". Parameterized tests have slashes
    // in their names: suite "Sizes/Foo" with test "Bar/0" becomes "Sizes_Foo_Bar_0".
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "test";
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    return (bool)out;
}

bool WriteFileText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return (bool)out;
}

void PutLE16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

void PutLE32(std::vector<uint8_t>& out, uint32_t v)
{
    // Shifts the lowest byte out first whatever the host's byte order: 0x11223344 is appended as
    // 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        out.push_back((uint8_t)(v >> (8 * i)));
}

void PutLE64(std::vector<uint8_t>& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back((uint8_t)(v >> (8 * i)));
}

void PutBytes(std::vector<uint8_t>& out, const void* data, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

bool InCI()
{
    const char* ci = getenv("CI");
    return ci && *ci && strcmp(ci, "0") != 0 && strcasecmp(ci, "false") != 0;
}

int RunQuiet(const std::string& command)
{
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    // system() returns a wait status, not an exit code. A shell that cannot find the command exits
    // with 127, so the probes see nonzero; -1 means it did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveImageMagick()
{
    static const bool available = RunQuiet("convert -version") == 0 && RunQuiet("compare -version") == 0;
    return available;
}

bool HaveImageMagickDDS()
{
    // The pipeline's status is that of grep, which is 0 only when a line matches.
    static const bool available = HaveImageMagick() && RunQuiet("convert -list format | grep -q ' DDS'") == 0;
    return available;
}

bool HavePillow()
{
    static const bool available = RunQuiet("/usr/bin/python3 -c 'import PIL'") == 0;
    return available;
}

bool HaveCxxCompiler()
{
    static const bool available = RunQuiet("c++ --version") == 0;
    return available;
}
} // namespace mftest
