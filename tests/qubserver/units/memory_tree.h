// Trees of files laid out as the kernel shows /proc and the memory cgroups,
// for the server's memory-limit reader to read in place of the real ones.
#ifndef QUBSERVER_MEMORY_TREE_H
#define QUBSERVER_MEMORY_TREE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "private_dir.h"

namespace mftest {

// A file of a tree: its path below the tree's root, and its text; a path
// that ends in "/" is a folder.
struct TreeFile {
    std::string sPath, sText;
};
using Files = std::vector<TreeFile>;

// A tree of files in a private folder of its own, removed at the end.
class FakeTree {
public:
    FakeTree() : m_sRoot(mftest::MakePrivateDir("qubmemlimit")) {}
    ~FakeTree()
    {
        std::error_code sError;
        if (!m_sRoot.empty())
            std::filesystem::remove_all(m_sRoot, sError);
    }
    FakeTree(const FakeTree &) = delete;
    FakeTree &operator=(const FakeTree &) = delete;

    const std::string &Root() const { return m_sRoot; }
    // Writes the files, and the folders above them, over any there.
    void Write(const Files &asFiles) const
    {
        for (const TreeFile &sFile : asFiles) {
            std::filesystem::path sPath = m_sRoot + sFile.sPath;
            bool bFolder = sFile.sPath.back() == '/';
            std::error_code sError;
            std::filesystem::create_directories(bFolder ? sPath : sPath.parent_path(), sError);
            ASSERT_FALSE(sError) << sPath << ": " << sError.message();
            if (bFolder)
                continue;
            std::ofstream sOut(sPath, std::ios::binary | std::ios::trunc);
            sOut << sFile.sText;
            sOut.close();
            ASSERT_TRUE(sOut) << sPath;
        }
    }
    void Remove(const std::string &sPath) const
    {
        std::error_code sError;
        ASSERT_TRUE(std::filesystem::remove(m_sRoot + sPath, sError)) << sPath;
    }

private:
    std::string m_sRoot;
};

} // namespace mftest

#endif
