// Replacing a file through a writer on a stream (ZELTFileReplace.h has the
// rules of the replacement).
#ifndef ZELTFILEREPLACESTREAM_H
#define ZELTFILEREPLACESTREAM_H

#include "ZELTFileReplace.h"

#include <cstdio>
#include <functional>

// Writes a file through CZELTFileReplacement with a writer on a stream. On
// failure returns false and, when error is given, stores the reason there.
bool ZELTReplaceFile(const char* path, const std::function<bool(FILE*)>& writer, int* error = nullptr);

#endif
