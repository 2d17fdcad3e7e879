/*
 * Opens an output file while recording whether this open created it, and uses that record on
 * failure to delete only such a file. The path pointer is stored, not copied, so it must stay
 * valid until su_outfile_finish.
 */
#include "su_outfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

SU_OUTFILE su_outfile_open(const char* path)
{
    SU_OUTFILE file = {nullptr, false, path};
    // O_EXCL makes the existence test and the creation one atomic step.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0)
        file.created = true;
    else if (errno == EEXIST)
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return file;
    file.stream = fdopen(fd, "wb");
    if (!file.stream)
    {
        ::close(fd);
        if (file.created)
            ::unlink(path);
        file.created = false;
    }
    return file;
}

bool su_outfile_finish(SU_OUTFILE& file, bool ok)
{
    if (!file.stream)
        return false;
    if (std::fflush(file.stream) != 0 || std::ferror(file.stream))
        ok = false;
    if (std::fclose(file.stream) != 0)
        ok = false;
    file.stream = nullptr;
    if (!ok && file.created)
        ::unlink(file.path);
    return ok;
}
