// Feeds arbitrary bytes to the KTX reader.
#include "load_from_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoadFromMemory(data, size, "fuzz.ktx");
    return 0;
}
