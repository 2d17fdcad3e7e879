// Shared helpers of the converter tests: a per-test scratch directory, file
// access and running external tools.
#ifndef CONVERTERTESTUTILS_H
#define CONVERTERTESTUTILS_H

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace convtest
{
using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

inline const char* kImageMagick = "/usr/bin/convert";
inline const char* kPython = "/usr/bin/python3";

inline bool HaveTool(const char* path) { return access(path, X_OK) == 0; }

// Runs a shell command; its exit status.
inline int RunShell(const std::string& command)
{
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A scratch directory that lives for one test.
class ScratchTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_Temp.valid()); }

    std::string Path(const std::string& name) const { return m_Temp.path(name); }

    mftest::TempDir m_Temp{"mipforge_conv"};
    std::string m_Dir = m_Temp.str();
};
} // namespace convtest

#endif
