// Helpers shared by the window-system tests.
#ifndef QUB_TEST_UTIL_H
#define QUB_TEST_UTIL_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "private_dir.h"
#include "scoped_env.h"
#include "transport.h"
#include "zelsrv.h"

namespace qubtest {

// Where a run's private directories go. Death-test children run a fixture
// again and die before its end, so the parent makes one root for the whole
// run, the children inherit it, and the parent removes it with all inside.
constexpr const char *kTempRootVariable = "QUBTEST_ROOT";
// A TempDir's path in a message, as a regular expression.
#define QUBTEST_DIR_PATTERN "/(.*/)?qubtest\\.[^/]+/qubtest\\.[^/]+"
// The room a root leaves for a TempDir and its sockets below it.
constexpr size_t kRootRoom = sizeof("/qubtest.XXXXXX") - 1 + mftest::kSocketRoom;

// A private directory, removed with its files at the end: in the run's root
// when there is one (with bRoot, the root itself).
class TempDir {
public:
    explicit TempDir(bool bRoot = false)
    {
        const char *pszRoot = bRoot ? nullptr : getenv(kTempRootVariable);
        if (pszRoot == nullptr) {
            m_sPath = mftest::MakePrivateDir("qubtest", mftest::Reach::Owner,
                                             bRoot ? kRootRoom : mftest::kSocketRoom);
            return;
        }
        std::string sTemplate = std::string(pszRoot) + "/qubtest.XXXXXX";
        if (mkdtemp(&sTemplate[0]))
            m_sPath = sTemplate;
    }
    ~TempDir()
    {
        std::error_code sError;
        if (!m_sPath.empty())
            std::filesystem::remove_all(m_sPath, sError);
    }
    const std::string &Path() const { return m_sPath; }
    std::string File(const char *pszName) const { return m_sPath + "/" + pszName; }

private:
    std::string m_sPath;
};

using mftest::ScopedEnv;

// Sends what is written to a standard descriptor (1 or 2) to a file while it
// lives; Text() returns what was written so far.
class CaptureFD {
public:
    explicit CaptureFD(int iFD) : m_iFD(iFD)
    {
        fflush(nullptr);
        std::string sTemplate = mftest::TempBase() + "/qubcapture.XXXXXX";
        m_iFile = mkstemp(&sTemplate[0]);
        unlink(sTemplate.c_str());
        m_iSaved = dup(iFD);
        dup2(m_iFile, iFD);
    }
    ~CaptureFD()
    {
        Restore();
        close(m_iFile);
    }
    void Restore()
    {
        if (m_iSaved >= 0) {
            fflush(nullptr);
            dup2(m_iSaved, m_iFD);
            close(m_iSaved);
            m_iSaved = -1;
        }
    }
    std::string Text()
    {
        fflush(nullptr);
        std::string sText;
        char acBuf[4096];
        ssize_t iGot;
        off_t iOffset = 0;
        while ((iGot = pread(m_iFile, acBuf, sizeof(acBuf), iOffset)) > 0) {
            sText.append(acBuf, static_cast<size_t>(iGot));
            iOffset += iGot;
        }
        return sText;
    }

private:
    int m_iFD;
    int m_iFile;
    int m_iSaved;
};

// Open descriptors of this process.
inline int CountOpenFDs()
{
    int iCount = 0;
    DIR *psDir = opendir("/proc/self/fd");
    if (!psDir)
        return -1;
    while (struct dirent *psEntry = readdir(psDir))
        if (psEntry->d_name[0] != '.')
            iCount++;
    closedir(psDir);
    return iCount - 1;  // the directory's own descriptor
}

// The numbers of this process's open descriptors.
inline std::vector<int> OpenFDList()
{
    std::vector<int> aiFDs;
    DIR *psDir = opendir("/proc/self/fd");
    if (!psDir)
        return aiFDs;
    while (struct dirent *psEntry = readdir(psDir)) {
        int iFD = atoi(psEntry->d_name);
        if (psEntry->d_name[0] != '.' && iFD != dirfd(psDir))
            aiFDs.push_back(iFD);
    }
    closedir(psDir);
    return aiFDs;
}

// A whole file's bytes; none when it cannot be read.
inline std::vector<unsigned char> ReadFile(const std::string &sPath)
{
    std::vector<unsigned char> aby;
    FILE *psFile = fopen(sPath.c_str(), "rb");
    if (!psFile)
        return aby;
    int c;
    while ((c = fgetc(psFile)) != EOF)
        aby.push_back(static_cast<unsigned char>(c));
    fclose(psFile);
    return aby;
}

inline void WriteFile(const std::string &sPath, const std::vector<unsigned char> &aby)
{
    FILE *psFile = fopen(sPath.c_str(), "wb");
    ASSERT_NE(psFile, nullptr);
    fwrite(aby.data(), 1, aby.size(), psFile);
    fclose(psFile);
}

inline std::vector<unsigned char> Bytes(const void *pv, size_t uiLength)
{
    const unsigned char *pby = static_cast<const unsigned char *>(pv);
    return std::vector<unsigned char>(pby, pby + uiLength);
}

// A KEYPRESS event for window 1 that sCause's request made.
inline QUB_MESSAGE KeyPress(QUB_CLIENT sCause, KOR_UINT32 uiData)
{
    QUB_EVENT sEvent = {};
    sEvent.eType = QUB_EVENT_KEYPRESS;
    sEvent.sClient = sCause;
    sEvent.sWindow = 1;
    sEvent.uiEventData = uiData;
    return QUBProtoEvent(sEvent);
}

// One wait of the server side of the transport: the connections ready to
// be read. A new connection is closed; *pbNew tells whether one came.
inline std::vector<QUB_CONNECTION> PendingReady(bool *pbNew = nullptr)
{
    QUB_CONNECTION *psReady = nullptr;
    QUB_CLIENT *psClients = nullptr;
    KOR_UINT16 uiCount = 0;
    QUB_CONNECTION sNew = -1;
    KOR_BOOL bNew = KOR_FALSE;
    QUBTransPendingEvents(&psReady, &psClients, &uiCount, &sNew, &bNew);
    std::vector<QUB_CONNECTION> asReady(psReady, psReady + uiCount);
    ZELSRVFreeUserModeMem(psReady);
    ZELSRVFreeUserModeMem(psClients);
    if (bNew)
        close(sNew);
    if (pbNew != nullptr)
        *pbNew = bNew != KOR_FALSE;
    return asReady;
}

}  // namespace qubtest

#endif
