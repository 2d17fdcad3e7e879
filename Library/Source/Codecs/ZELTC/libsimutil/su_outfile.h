// Output files that are removed again after a failed write, unless the path
// existed before (a device, a file of the user's).
#ifndef SU_OUTFILE_H
#define SU_OUTFILE_H

#include <cstdio>

struct SU_OUTFILE
{
    FILE* stream;  // null when the path could not be opened
    bool created;  // the path did not exist before the open
    const char* path;
};

// Opens path for binary writing, truncating what is there.
SU_OUTFILE su_outfile_open(const char* path);
// Flushes and closes; when ok is false or the flush or close fails, removes
// the file if this open created it. Returns true when everything succeeded.
bool su_outfile_finish(SU_OUTFILE& file, bool ok);

#endif
