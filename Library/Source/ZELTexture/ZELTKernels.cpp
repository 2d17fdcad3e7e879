// Exported instances of the image-operation kernels for the four channel types.
#include "ZELTKernelsImpl.h"

namespace zeltexture
{
ZELT_KERNEL_INSTANCES(template, uint8_t)
ZELT_KERNEL_INSTANCES(template, uint16_t)
ZELT_KERNEL_INSTANCES(template, uint32_t)
ZELT_KERNEL_INSTANCES(template, float)
} // namespace zeltexture
