// Hands fuzz input to a reader that takes a file name: the bytes are written
// to one private temporary file, made on first use and removed at exit.
#ifndef FUZZ_TEMP_FILE_H
#define FUZZ_TEMP_FILE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

inline std::string& FuzzTempPath()
{
    static std::string path;
    return path;
}

inline void RemoveFuzzTemp()
{
    if (!FuzzTempPath().empty())
        unlink(FuzzTempPath().c_str());
}

// The folder for temporary files: TMPDIR when set, else /tmp.
inline std::string FuzzTempDir()
{
    const char* dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// Writes the input to the temporary file "mipforge_<tag>_fuzz_XXXXXX" in
// that folder and returns its name.
inline const char* FuzzFile(const char* tag, const uint8_t* data, size_t size)
{
    std::string& path = FuzzTempPath();
    if (path.empty())
    {
        std::string name = FuzzTempDir() + "/mipforge_" + tag + "_fuzz_XXXXXX";
        const int fd = mkstemp(&name[0]);
        if (fd < 0)
            abort();
        close(fd);
        path = name;
        atexit(RemoveFuzzTemp);
    }
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        abort();
    if (size && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
    return path.c_str();
}

#endif
