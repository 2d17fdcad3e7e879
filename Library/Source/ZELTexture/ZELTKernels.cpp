// Exported instances of the image-operation kernels for the four channel types.
#include "ZELTKernels.h"

namespace zeltexture
{
#define ZELT_INSTANTIATE_KERNELS(T)                                                                            \
    template bool Flip<T>(Pixel<T>*, const uint32_t&, const uint32_t&, const uint32_t&, EZELTAxis);           \
    template bool Rotate90<T>(const Pixel<T>*, Pixel<T>*, const uint32_t&, const uint32_t&, const uint32_t&,  \
                              EZELTAxis, bool);                                                                \
    template bool Border<T>(const Pixel<T>*, Pixel<T>*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,     \
                            uint32_t);                                                                         \
    template bool Bleed<T>(Pixel<T>*, const uint32_t&, const uint32_t&, const uint32_t&);                      \
    template void ScaleLinear<T>(const Pixel<T>*, Pixel<T>*, const uint32_t&, const uint32_t&,                \
                                 const uint32_t&, const float&, const float&, const float&);                   \
    template void ScaleCubic<T>(const Pixel<T>*, Pixel<T>*, const uint32_t&, const uint32_t&, const uint32_t&, \
                                const float&, const float&, const float&);                                     \
    template bool StretchImage<T>(const Pixel<T>*, Pixel<T>*, uint32_t, uint32_t, uint32_t, uint32_t,         \
                                  uint32_t, uint32_t, EResizeMode);                                            \
    template bool CreateNormalMap<T>(const Pixel<T>*, Pixel<float>*, uint32_t, uint32_t, uint32_t, float,     \
                                     const char*);                                                             \
    template bool ColourMIPMap<T>(Pixel<T>*, const uint32_t&, const uint32_t&, const uint32_t&,               \
                                  const uint32_t&);

ZELT_INSTANTIATE_KERNELS(uint8_t)
ZELT_INSTANTIATE_KERNELS(uint16_t)
ZELT_INSTANTIATE_KERNELS(uint32_t)
ZELT_INSTANTIATE_KERNELS(float)
#undef ZELT_INSTANTIATE_KERNELS
} // namespace zeltexture
