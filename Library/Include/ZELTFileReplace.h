// Replacing a file safely: the new content is written to a temporary file in
// the target's directory (unnamed where the file system allows it) and put in
// place only when complete. An existing target keeps its permission bits; a
// symbolic link keeps pointing at its target, whose file is replaced; a target
// that is not a regular file is refused and left alone.
#ifndef ZELTFILEREPLACE_H
#define ZELTFILEREPLACE_H

#include "ZELTExport.h"
#include "ZELTString.h"

#include <cstdio>
#include <functional>
#include <string>

// Reason code of a refused target that exists but is not a regular file
// (device, FIFO, directory, socket); other codes are errno values.
const int kZELTErrorNotRegularFile = -1;

class ZELT_EXPORT CZELTFileReplacement
{
public:
    CZELTFileReplacement();
    ~CZELTFileReplacement(); // an uncommitted replacement is discarded
    CZELTFileReplacement(const CZELTFileReplacement&) = delete;
    CZELTFileReplacement& operator=(const CZELTFileReplacement&) = delete;

    // Resolves the target and creates the temporary file; false with Error() set.
    bool Begin(const char* path);
    // A path the writer can open for writing the new content.
    const char* WritePath() const { return m_WritePath.c_str(); }
    // A stream on the temporary file; the caller closes it.
    FILE* OpenStream();
    // Sets the permission bits and moves the new file over the target.
    bool Commit();
    // Removes the temporary file; the target is untouched.
    void Discard();
    // The reason of the last failure: an errno value or kZELTErrorNotRegularFile.
    int Error() const { return m_Error; }
    void SetError(int error) { m_Error = error; }

private:
    void Release();

    std::string m_Target;    // the file to replace, symbolic links followed
    std::string m_Directory; // its directory
    std::string m_TempName;  // the named temporary, empty while unnamed
    std::string m_WritePath;
    int m_Fd;
    int m_Slot; // entry in the signal-cleanup list, -1 for none
    unsigned m_Mode;
    bool m_Exists;
    unsigned m_Uid;
    unsigned m_Gid;
    int m_Error;
};

// Writes a file through CZELTFileReplacement with a writer that opens the
// path it is given itself. On failure returns false and, when error is given,
// stores the reason there.
ZELT_EXPORT bool ZELTReplaceFileByPath(const char* path, const std::function<bool(const char*)>& writer, int* error = nullptr);

// Reason of the last failed replacement on this thread (0 when the last one
// succeeded or none was made).
ZELT_EXPORT int ZELTLastReplaceError();

// A short text for a reason code: the system's description of an errno
// value, "not a regular file" for kZELTErrorNotRegularFile; empty for 0.
ZELT_EXPORT CZELTString ZELTReplaceErrorText(int error);

// Removes the named temporary files of saves in progress. Safe to call from a
// signal handler.
ZELT_EXPORT void ZELTRemovePendingTempFiles();

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the
// temporary files of saves in progress and then re-raise the signal with its
// default action.
ZELT_EXPORT void ZELTInstallSaveSignalCleanup();

#endif
