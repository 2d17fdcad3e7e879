// Feeds arbitrary bytes to the DDS reader.
#include "load_from_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoadFromMemory(data, size, "fuzz.dds");
    return 0;
}
