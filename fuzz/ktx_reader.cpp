// Feeds arbitrary bytes to the KTX reader.
#include "load_through_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoadThroughFile(data, size, ".ktx");
    return 0;
}
