#include "ZELTPixelConversion.h"

namespace zeltexture
{
bool isStandardPixelType(const PixelType& pixelType, const EZELTVariableType& channelType)
{
    if (pixelType == ZELStandard8PixelType)
        return channelType == eZELTVarTypeUnsignedByteNorm;
    if (pixelType == ZELStandard16PixelType)
        return channelType == eZELTVarTypeUnsignedShortNorm;
    if (pixelType == ZELStandard32PixelType)
        return channelType == eZELTVarTypeUnsignedIntegerNorm || channelType == eZELTVarTypeSignedFloat;
    return false;
}
} // namespace zeltexture
