// Feeds arbitrary bytes to the DDS reader.
#include "load_through_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoadThroughFile(data, size, ".dds");
    return 0;
}
