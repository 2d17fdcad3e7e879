/*
 * Runs one texture conversion from parsed command-line options: load, edit, encode, save.
 * RunConversion builds a CConversionRun, whose Run passes the texture m_Output through the stages
 * in a fixed order, so each stage works on what the one before left. Failures add text to the
 * shared message string and set the shared error flag, which decides whether encoding and saving
 * still happen. The return value is separate: it is false only when the number of input files does
 * not suit the cube or array options.
 */
#include "ConversionRun.h"

#include "TextureLoader.h"
#include "ZELTFileReplace.h"
#include "ZELTChannelOps.h"
#include "ZELTextureUtilities.h"
#include "ZELTranscode.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

using namespace zeltexture;

// A dot before the last slash belongs to a directory and is no extension: "maps.v2/wall" gives
// npos, "maps.v2/wall.png" the second dot.
size_t ExtensionDot(const CZELTString& path)
{
    const size_t dot = path.find_last_of('.', 0);
    const size_t slash = path.find_last_of('/', 0);
    return (dot != CZELTString::npos && slash != CZELTString::npos && slash > dot) ? CZELTString::npos : dot;
}

CZELTString PathWithoutExtension(const CZELTString& path)
{
    const size_t dot = ExtensionDot(path);
    return dot == CZELTString::npos ? path : path.substr(0, dot);
}

// Face and member numbers appear only when there is more than one of the kind. "sky.png" with face
// 2 of 6 and member 1 of 3 gives "sky.Out.Face_2.Array_1.png".
CZELTString DecompressedPictureName(const CZELTString& name, uint32_t face, uint32_t member, uint32_t numFaces,
                                    uint32_t numMembers)
{
    const size_t dot = ExtensionDot(name);
    CZELTString result = PathWithoutExtension(name) + ".Out";
    char infix[32];
    if (numFaces > 1)
    {
        snprintf(infix, sizeof(infix), ".Face_%u", face);
        result += infix;
    }
    if (numMembers > 1)
    {
        snprintf(infix, sizeof(infix), ".Array_%u", member);
        result += infix;
    }
    // A name whose only dot is in a directory takes neither branch: "maps.v2/wall" gives
    // "maps.v2/wall.Out".
    if (dot != CZELTString::npos)
        result += name.substr(dot);
    else if (name.find_last_of('.', 0) == CZELTString::npos)
        result += name; // a name without any '.' is repeated whole ("png" gives "png.Outpng")
    return result;
}

// Gives the largest power of two not above value or, with roundUp, the smallest not below it: 300
// gives 256 or 512, and 256 stays 256 either way.
uint32_t PowerOfTwoFor(uint32_t value, bool roundUp)
{
    if (value == 0)
        return 1;
    // In 32 bits, doubling 2^31 would wrap to 0 and the loop would never end for large values.
    uint64_t power = 1;
    while (power * 2 <= value)
        power *= 2;
    if (roundUp && power < value)
        power *= 2;
    // Rounding up a value above 2^31 gives 2^32, which the return type cannot hold; 0 stands for
    // that case.
    return power > 0x80000000u ? 0 : (uint32_t)power;
}

namespace
{
// The three tables are parallel: entry i of each belongs to the same channel, so they must be
// changed together.
const EChannelName kSwapChannels[4] = {eRed, eGreen, eBlue, eAlpha};
const ECommandLineTokens kSwapTokens[4] = {eArgRed, eArgGreen, eArgBlue, eArgAlpha};
const char* const kSwapNames[4] = {"Red", "Green", "Blue", "Alpha"};

// The system's reason of the last failed save as ": reason", or nothing.
CZELTString SaveReason()
{
    const CZELTString text = ZELTReplaceErrorText(ZELTLastReplaceError());
    return text.empty() ? CZELTString() : ": " + text;
}

// Holds the state of a single run. It refers to the caller's parser, parameters, messages and flag
// without owning them, so it must not outlive them. The flag is not cleared here: it must come in
// false, or Run stops after loading.
class CConversionRun
{
public:
    CConversionRun(const CZELCommandLineParser& parser, const SParameters* parameters, CZELTString& messages,
                   bool& error)
        : m_Parser(parser), m_Parameters(parameters), m_Messages(messages), m_bError(error)
    {
    }

    bool Run();

private:
    bool Given(ECommandLineTokens token) const { return m_Parser.WasArgFound(token); }
    const CZELTArray<int32_t>& Integers(ECommandLineTokens token) const { return m_Parameters[token].Integers; }
    // Returns fallback when the option carries too few numbers; whether the option itself was
    // given is a separate question for Given.
    int32_t Integer(ECommandLineTokens token, uint32_t index, int32_t fallback) const
    {
        const CZELTArray<int32_t>& values = Integers(token);
        return index < values.GetSize() ? values[index] : fallback;
    }
    const CZELTArray<CZELTString>& Strings(ECommandLineTokens token) const { return m_Parameters[token].Strings; }

    void Fail(const CZELTString& text)
    {
        m_Messages += text;
        m_bError = true;
    }
    // Appends the message and sets the error flag when an operation failed.
    void Check(bool ok, const char* failureText)
    {
        if (!ok)
            Fail(failureText);
    }

    bool LoadAndAssemble();
    void SwapChannels();
    void Process();
    void Encode();
    void SaveTexture();
    void SavePictures();

    // The option's path; else the first input's with the extension replaced;
    // else the fallback.
    CZELTString OutputName(ECommandLineTokens token, const char* extension, const char* fallback) const
    {
        if (Strings(token).GetSize())
            return Strings(token)[0];
        // The first input names the result even for cube maps and arrays: "tex/a.jpg" with ".zel"
        // gives "tex/a.zel".
        if (Strings(eArgInput).GetSize())
            return PathWithoutExtension(Strings(eArgInput)[0]) + extension;
        return fallback;
    }

    // Joins the first two numbers of the format option, the first in the high half: 1 and 2 give
    // 0x100000002. The casts to uint32_t keep a negative low number from spreading its sign into
    // the high half.
    uint64_t EncodePixelType() const
    {
        return ((uint64_t)(uint32_t)Integer(eArgFormat, 0, 0) << 32) | (uint32_t)Integer(eArgFormat, 1, 0);
    }

    const CZELCommandLineParser& m_Parser;
    const SParameters* m_Parameters;
    CZELTString& m_Messages;
    bool& m_bError;
    CZELTexture m_Output;
};

// Load and later failures return true with the flag set, so a caller has to look at both results.
bool CConversionRun::Run()
{
    if (!LoadAndAssemble())
        return false;
    if (m_bError)
        return true;
    // A failed swap does not stop Process, which may add messages of its own; the flag then blocks
    // encoding.
    SwapChannels();
    Process();
    if (!m_bError)
        Encode();
    if (!m_bError)
        SaveTexture();
    // Must follow SaveTexture, because SavePictures hands m_Output itself, not a copy, to
    // TidyTexture.
    if (!m_bError && Given(eArgDecompress))
        SavePictures();
    return true;
}

// Brings the input files into m_Output as faces and array members. Files are ordered face by face
// within a member: counted from 0, file 8 of a cube array is face 2 of member 1. Files beyond
// faces * members are not loaded.
bool CConversionRun::LoadAndAssemble()
{
    const CZELTArray<CZELTString>& inputs = Strings(eArgInput);
    const uint32_t numInputs = inputs.GetSize();
    const uint32_t facesPerTexture = Given(eArgCube) ? 6 : 1;
    uint32_t members = 1;

    if (Given(eArgCube) && numInputs < facesPerTexture)
    {
        Fail("Error: Mipforge needs all file names to be explicitly specified for a cube map.\n");
        return false;
    }
    if (Given(eArgArray))
    {
        // With cube and array together, 12 files make 2 members, while 13 leave a remainder and
        // are refused.
        if (numInputs % facesPerTexture != 0)
        {
            Fail("Error: Cube Map and Texture Array have been specified, but the number of filenames specified is "
                 "not a multiple of the number of faces required.\n");
            return false;
        }
        if (numInputs == facesPerTexture)
            m_Messages += "Warning: Texture Array specified, but only one input file (or set of input files for a "
                          "Cube Map) has been specified.";
        members = numInputs / facesPerTexture;
    }

    const uint32_t wanted = facesPerTexture * members;
    std::vector<CZELTexture> textures; // moved, never copied: inputs can be large
    textures.reserve(wanted);
    for (uint32_t i = 0; i < wanted && i < numInputs; ++i)
    {
        CTextureLoader loader;
        CZELTexture texture = loader.loadFileToTexture(inputs[i].c_str());
        if (texture.getDataSize(-1, true, true) == 0 || !loader.TidyTexture(texture))
        {
            Fail("Error: Unable to load file " + inputs[i] + " - invalid file.\n");
            if (loader.getLoadFailure())
                m_Messages += CZELTString(loader.getLoadFailure()) + "\n";
            // Going on after a bad file lets one run report each input that cannot be loaded.
            continue;
        }
        textures.push_back(std::move(texture));
    }
    if (m_bError)
        return true;

    if (textures.size() == 1)
    {
        m_Output = std::move(textures[0]);
        if (m_Output.getDataSize(-1, true, true) == 0)
            Fail("Error: Unable to load file - invalid file.");
        return true;
    }
    if (textures.size() == 0)
        return true;

    // The first texture sets the shape for all. Face and member counts go into the header before
    // the texture is built from it, so that there is room for each input.
    CZELTextureHeader header(textures[0].getHeader());
    header.setNumFaces(facesPerTexture);
    header.setNumArrayMembers(members);
    m_Output = CZELTexture(header, nullptr);
    if (m_Output.getDataSize(-1, true, true) == 0 || m_Output.getPixelDataSize() == 0)
    {
        Fail("Error: The assembled texture is too large.\n");
        return true;
    }

    const uint32_t width = m_Output.getWidth(0);
    const uint32_t height = m_Output.getHeight(0);
    const uint32_t depth = m_Output.getDepth(0);
    const uint32_t levels = m_Output.getNumMIPLevels();
    // Starts at 1 because the first texture is the model. Resizing precedes the MIP levels, so
    // they are made from the picture at its new size.
    for (size_t k = 1; k < textures.size(); ++k)
    {
        Resize(textures[k], width, height, depth, eResizeLinear);
        GenerateMIPMaps(textures[k], eResizeLinear, levels);
    }

    for (uint32_t m = 0; m < levels; ++m)
    {
        // Size of one face of one member at this level, the unit of each copy.
        const uint64_t bytes = m_Output.getDataSize((int32_t)m, false, false);
        for (uint32_t a = 0; a < members; ++a)
        {
            for (uint32_t f = 0; f < facesPerTexture; ++f)
            {
                // The same index also names the file in the message below, since a failed load has
                // already returned and left no gaps in textures.
                const CZELTexture& source = textures[a * facesPerTexture + f];
                uint8_t* from = source.getDataPtr(m, 0, 0);
                uint8_t* to = m_Output.getDataPtr(m, a, f);
                // Every input was brought to the first one's shape; one that
                // could not be is refused rather than read past its end.
                if (!from || !to || source.getDataSize((int32_t)m, false, false) != bytes)
                {
                    Fail("Error: Unable to load file " + Strings(eArgInput)[a * facesPerTexture + f] +
                         " - invalid file.\n");
                    return true;
                }
                memcpy(to, from, bytes);
            }
        }
    }
    return true;
}

// For each colour option that names a file, replaces that channel of m_Output with one from the
// file. The option's number picks the source channel and defaults to the same one: eArgRed with
// the number of eAlpha copies the file's alpha into red. The first failure ends the loop.
void CConversionRun::SwapChannels()
{
    const uint32_t width = m_Output.getWidth(0);
    const uint32_t height = m_Output.getHeight(0);
    const uint32_t depth = m_Output.getDepth(0);
    for (int i = 0; i < 4 && !m_bError; ++i)
    {
        const ECommandLineTokens token = kSwapTokens[i];
        if (!Given(token) || Strings(token).GetSize() == 0)
            continue;
        const CZELTString failure = CZELTString("Error: Failed to swap ") + kSwapNames[i] + " Channel.";
        CTextureLoader loader;
        CZELTexture source = loader.loadFileToTexture(Strings(token)[0].c_str());
        loader.TidyTexture(source);
        if (!Resize(source, width, height, depth, eResizeLinear))
        {
            Fail(failure);
            continue;
        }
        const EChannelName destination = kSwapChannels[i];
        const EChannelName from = (EChannelName)Integer(token, 0, kSwapChannels[i]);
        if (!CopyChannels(m_Output, source, 1, &destination, &from))
            Fail(failure);
    }
}

// Applies the requested edits in a fixed order. Check only records a failure, so later steps still
// run and may add messages. MIP levels come after the steps that change the picture, so they are
// made from its final form, and colouring them comes last.
void CConversionRun::Process()
{
    if (Given(eArgResize) || Given(eArgSquare) || Given(eArgPowerOfTwo))
    {
        uint32_t width = m_Output.getWidth(0);
        uint32_t height = m_Output.getHeight(0);
        uint32_t depth = m_Output.getDepth(0);
        // The three options build on each other and end in a single Resize, so the picture is
        // filtered once: 300 x 200 made square at the larger side is 300 x 300, and rounded up 512
        // x 512.
        if (Given(eArgResize))
        {
            width = (uint32_t)Integer(eArgResize, 0, (int32_t)width);
            height = (uint32_t)Integer(eArgResize, 1, (int32_t)height);
        }
        if (Given(eArgSquare))
        {
            // 1 or no number picks the larger side, other values the smaller.
            const bool larger = Integer(eArgSquare, 0, 1) == 1;
            const uint32_t side = larger ? (width > height ? width : height) : (width < height ? width : height);
            width = height = side;
        }
        if (Given(eArgPowerOfTwo))
        {
            const bool larger = Integer(eArgPowerOfTwo, 0, 1) == 1;
            width = PowerOfTwoFor(width, larger);
            height = PowerOfTwoFor(height, larger);
            depth = PowerOfTwoFor(depth, larger);
        }
        const EResizeMode mode = (EResizeMode)Integer(eArgResizeFilter, 0, eResizeLinear);
        Check(Resize(m_Output, width, height, depth, mode), "Error: Failed to Resize. Please check your inputs.");
    }
    if (Given(eArgRotate))
        Check(Rotate90(m_Output, (EZELTAxis)Integer(eArgRotate, 0, eZELTAxisZ), Integer(eArgRotate, 1, 1) == 1),
              "Error: Failed to Rotate. Please check your inputs.");
    if (Given(eArgFlip))
    {
        const EZELTAxis axis = (EZELTAxis)Integer(eArgFlip, 0, eZELTAxisX);
        const bool flipped = Flip(m_Output, axis);
        Check(flipped, "Error: Failed to Flip. Please check your inputs.");
        // The orientation is recorded only on request and after a successful flip. It is a bit
        // chosen by the axis: axis value 1 gives 2.
        if (flipped && Integer(eArgFlip, 1, 0) == 1)
            m_Output.setOrientation((EZELTOrientation)(1u << axis));
    }
    if (Given(eArgPreMultiply))
        Check(PreMultiplyAlpha(m_Output), "Error: Failed to Pre-multiply Alpha. Please check your inputs.");
    if (Given(eArgBleed))
        Check(Bleed(m_Output), "Error: Failed to perform Alpha Bleed. Please check your inputs.");
    if (Given(eArgNormalMap))
    {
        const float scale = m_Parameters[eArgNormalMap].Floats.GetSize() ? m_Parameters[eArgNormalMap].Floats[0] : 1.0f;
        const CZELTString order = Strings(eArgNormalMap).GetSize() ? Strings(eArgNormalMap)[0] : CZELTString("xyz");
        Check(GenerateNormalMap(m_Output, scale, order),
              "Error: Failed to Generate Normal Map. Please check your inputs.");
    }
    if (Given(eArgBorder))
    {
        uint32_t width = 0, height = 0, depth = 0;
        // Without numbers the border comes from the target format's minimum dimensions, halved for
        // types up to eZELTPF_ZELTC2_4: a minimum width of 8 gives a border of 4. Encoding is
        // still to come, so the type is taken from the options, not from m_Output.
        if (Integers(eArgBorder).GetSize() == 0)
        {
            const uint64_t pixelType = EncodePixelType();
            ZELTGetFormatMinDims(pixelType, width, height, depth);
            if (pixelType <= eZELTPF_ZELTC2_4)
            {
                width /= 2;
                height /= 2;
            }
        }
        else
        {
            width = (uint32_t)Integer(eArgBorder, 0, 0);
            height = (uint32_t)Integer(eArgBorder, 1, 0);
        }
        Check(Border(m_Output, width, height, 0), "Error: Failed to add a Border. Please check your inputs.");
    }
    if (Given(eArgMIPMaps))
    {
        const EResizeMode mode = (EResizeMode)Integer(eArgMIPFilter, 0, eResizeLinear);
        Check(GenerateMIPMaps(m_Output, mode, (uint32_t)Integer(eArgMIPMaps, 0, ZELTEX_ALLMIPLEVELS)),
              "Error: Failed to Generate MIP-Maps. Please check your inputs.");
    }
    if (Given(eArgColourMIPs))
        Check(ColourMIPMaps(m_Output), "Error: Failed to Colour MIP-Maps. Please check your inputs.");
}

// Checks the final dimensions against the target format, so an unsuitable size is reported without
// starting Transcode.
void CConversionRun::Encode()
{
    const uint64_t pixelType = EncodePixelType();
    const EZELTVariableType channelType = (EZELTVariableType)Integer(eArgFormat, 2, eZELTVarTypeUnsignedByteNorm);
    const EZELTColourSpace colourSpace = (EZELTColourSpace)Integer(eArgFormat, 3, eZELTCSpacelRGB);
    const ECompressorQuality quality = (ECompressorQuality)Integer(eArgQuality, 0, eZELTCNormal);
    const bool dither = Given(eArgDither);

    const uint32_t width = m_Output.getWidth(0);
    const uint32_t height = m_Output.getHeight(0);
    const uint32_t depth = m_Output.getDepth(0);
    if (pixelType <= eZELTPF_ZELTC1_4)
    {
        // Sides that are not powers of two stop the run; unequal sides only add a message, and
        // encoding goes on.
        if (!isPowerOfTwo(width) || !isPowerOfTwo(height))
            Fail("Error: Non-Power of Two ZELTC1 textures are not supported.");
        else if (width != height)
            m_Messages += "Error: Rectangular ZELTC1 textures may not be supported on some platforms.";
    }
    else if (pixelType == eZELTPF_ZELTC2_2 || pixelType == eZELTPF_ZELTC2_4 || pixelType == eZELTPF_ETC1 ||
             (pixelType >= eZELTPF_ETC2_RGB && pixelType <= eZELTPF_EAC_RG11))
    {
        // These codecs pad partial blocks themselves.
    }
    else
    {
        uint32_t minWidth = 1, minHeight = 1, minDepth = 1;
        ZELTGetFormatMinDims(pixelType, minWidth, minHeight, minDepth);
        // A side may be smaller than the format's minimum, but a larger one must be a multiple of
        // it: with a minimum of 4, widths 2 and 8 pass and 6 fails. Testing the minimum for 0
        // first avoids a division by zero.
        if ((minWidth && width > minWidth && width % minWidth) || (minHeight && height > minHeight && height % minHeight) ||
            (minDepth && depth > minDepth && depth % minDepth))
            Fail("Error: Invalid dimensions selected for your chosen format." + strHintViewHelp);
    }
    if (m_bError)
        return;

    m_Messages += "Compressing...\n";
    if (!Transcode(m_Output, PixelType(pixelType), channelType, colourSpace, quality, dither))
        Fail("Error: Transcode failed, please check input and try again.");
}

void CConversionRun::SaveTexture()
{
    CZELTString name = OutputName(eArgOutput, ".zel", "Output.zel");

    if (Given(eArgLegacyZEL))
    {
        // The legacy format replaces whatever extension was asked for: "a.ktx" becomes "a.zel".
        // This branch returns before the padding step.
        name = PathWithoutExtension(name) + ".zel";
        if (!m_Output.saveFileLegacyZEL(name, eLegacyApiOGL))
            Fail("Error: Failed to save texture to " + name + SaveReason() + ".\n");
        return;
    }
    // Aligns the pixel data in the file as the help of -pad promises.
    if (Given(eArgPad) && Integers(eArgPad).GetSize() > 0)
        m_Output.addPaddingMetaData((uint32_t)Integers(eArgPad)[0]);
    if (m_Output.saveFile(name))
        m_Messages += "Saved texture to " + name + "\n";
    else
        Fail("Error: Failed to save texture to " + name + SaveReason() + ".\n");
}

void CConversionRun::SavePictures()
{
    const CZELTString name = OutputName(eArgDecompress, ".png", "Decompressed.png");

    CTextureLoader loader;
    // Works on m_Output in place, so face and member counts are read only after it.
    if (!loader.TidyTexture(m_Output))
    {
        Fail("Error: Failed to decompress the texture for " + name + ".\n");
        return;
    }
    const uint32_t members = m_Output.getNumArrayMembers();
    const uint32_t faces = m_Output.getNumFaces();
    for (uint32_t a = 0; a < members; ++a)
    {
        for (uint32_t f = 0; f < faces; ++f)
        {
            const CZELTString picture = DecompressedPictureName(name, f, a, faces, members);
            // The first picture that cannot be written ends the job; those already saved stay on
            // disk.
            if (!loader.saveImageToFile(m_Output, picture.c_str(), 0, a, f))
            {
                Fail("Error: Failed to save decompressed image to " + picture + SaveReason() + ".\n");
                return;
            }
        }
    }
    // Gives the base name; the files themselves are named by DecompressedPictureName, such as
    // "a.Out.png" for "a.png".
    m_Messages += "Saved decompressed image(s) to " + name + "\n";
}
} // namespace

// parameters is indexed by token. messages is appended to, not cleared, and the run object ends
// with this call, so its references stay valid.
bool RunConversion(const CZELCommandLineParser& parser, const SParameters parameters[eNumCommandLineTokens],
                   CZELTString& messages, bool& error)
{
    CConversionRun run(parser, parameters, messages, error);
    return run.Run();
}
