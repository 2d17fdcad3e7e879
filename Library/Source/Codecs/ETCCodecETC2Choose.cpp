// ETC2 block mode choice: every candidate mode is encoded and measured, the
// smallest error wins (earlier candidates win ties).
#include <cstdio>
#include <memory>
#include <new>

#include "ETCCodecETC2Internal.h"

namespace zeltexture
{
using namespace etc2;

namespace
{
// Remembers the last extended mode that beat the running choice in competeExtendedModes. Other
// means the words passed in still stand and nothing is refined.
enum class Mode
{
    Other,
    Planar,
    T,
    H
};

using ErrorFn = double (*)(const uint8_t*, const uint8_t*, int, int, int);

// Scaling by 1000 lets a perceptual error be held in an unsigned bound and compared with the
// integer errors of the perceptual encoders. Values on this scale must not be mixed with
// calcBlockErrorRGB results.
double perceptual1000(const uint8_t* img, const uint8_t* imgdec, int width, int startx, int starty)
{
    return 1000.0 * calcBlockPerceptualErrorRGB(img, imgdec, width, startx, starty);
}

// Planar, T and H candidates against the running choice, then one refinement
// of a T or H choice.
void competeExtendedModes(unsigned char* img, unsigned char* imgdec, int width, int startx, int starty,
                          bool perceptual, ErrorFn measure, unsigned int& word1, unsigned int& word2, double& best)
{
    // p1 and p2 hold a 57-bit planar payload, not a finished block, so stuff57bits has to pack
    // them if they win.
    unsigned int p1 = 0, p2 = 0;
    compressBlockPlanar57(img, width, startx, starty, p1, p2);
    decompressBlockPlanar57(p1, p2, imgdec, width, startx, starty);
    // The measurement reads what the decoder just wrote to imgdec, and the next candidate
    // overwrites it. Encode, decode and measure must stay together, and on return imgdec holds the
    // last candidate tried, not necessarily the chosen one.
    double eP = measure(img, imgdec, width, startx, starty);

    unsigned int t1 = 0, t2 = 0;
    if (perceptual)
        compressBlockTHUMB59TFastestPerceptual1000(img, width, startx, starty, t1, t2);
    else
        compressBlockTHUMB59TFastest(img, width, startx, starty, t1, t2);
    decompressBlockTHUMB59T(t1, t2, imgdec, width, startx, starty);
    double eT = measure(img, imgdec, width, startx, starty);

    unsigned int h1 = 0, h2 = 0;
    if (perceptual)
        compressBlockTHUMB58HFastestPerceptual1000(img, width, startx, starty, h1, h2);
    else
        compressBlockTHUMB58HFastest(img, width, startx, starty, h1, h2);
    decompressBlockTHUMB58H(h1, h2, imgdec, width, startx, starty);
    double eH = measure(img, imgdec, width, startx, starty);

    // A later winner overwrites the mode, so only the final one is refined. With best 500, eP 480,
    // eT 480 and eH 450, planar takes over, T ties and is passed over, and H wins and is refined.
    Mode mode = Mode::Other;
    if (eP < best)
    {
        stuff57bits(p1, p2, word1, word2);
        best = eP;
        mode = Mode::Planar;
    }
    if (eT < best)
    {
        stuff59bits(t1, t2, word1, word2);
        best = eT;
        mode = Mode::T;
    }
    if (eH < best)
    {
        stuff58bits(h1, h2, word1, word2);
        best = eH;
        mode = Mode::H;
    }

    if (mode == Mode::H)
    {
        // This H encoder tries two other clusterings and picks between them by plain error even
        // when measure is perceptual. Its result is therefore decoded and measured again. The
        // first H block is already packed in word1 and word2, so a worse second attempt changes
        // nothing.
        compressBlockTHUMB58HFast(img, width, startx, starty, h1, h2);
        decompressBlockTHUMB58H(h1, h2, imgdec, width, startx, starty);
        double e = measure(img, imgdec, width, startx, starty);
        if (e < best)
        {
            stuff58bits(h1, h2, word1, word2);
            best = e;
        }
    }
    else if (mode == Mode::T)
    {
        compressBlockTHUMB59TFast(img, width, startx, starty, t1, t2);
        decompressBlockTHUMB59T(t1, t2, imgdec, width, startx, starty);
        double e = measure(img, imgdec, width, startx, starty);
        if (e < best)
        {
            stuff59bits(t1, t2, word1, word2);
            best = e;
        }
    }
}

// Candidates that can carry transparency compete first on the RGBA error. Only a block without
// transparent pixels goes on to the opaque differential block and then to the planar, T and H
// modes of competeExtendedModes.
void punchThrough(unsigned char* img, unsigned char* alphaimg, unsigned char* imgdec, int width, int startx,
                  int starty, unsigned int& compressed1, unsigned int& compressed2, unsigned char* scratch)
{
    unsigned int word1 = 0, word2 = 0;
    int testErr = compressBlockDifferentialWithAlpha(true, img, alphaimg, width, startx, starty, word1, word2);
    if (!scratch)
    {
        // Without scratch memory the transparent differential block stands.
        compressed1 = word1;
        compressed2 = word2;
        return;
    }
    decompressBlockDifferentialWithAlpha(word1, word2, imgdec, scratch, width, startx, starty);
    double best = calcBlockErrorRGBA(img, imgdec, alphaimg, width, startx, starty);
    // A difference between the encoder's own error and the measured one is only printed. The
    // measured value is the one used from here on, as the later candidates are measured too.
    if (static_cast<double>(testErr) != best)
        std::printf("testerr: %d, etcerr: %lf\n", testErr, best);

    unsigned int c1 = 0, c2 = 0;
    compressBlockTHUMB59TAlpha(img, alphaimg, width, startx, starty, c1, c2);
    decompressBlockTHUMB59TAlpha(c1, c2, imgdec, scratch, width, startx, starty);
    double e = calcBlockErrorRGBA(img, imgdec, alphaimg, width, startx, starty);
    if (e < best)
    {
        // The next encoder reuses c1 and c2, so a winning payload has to be packed before that
        // call. The alpha modes use the DiffFalse packers, unlike the opaque T and H blocks in
        // competeExtendedModes.
        stuff59bitsDiffFalse(c1, c2, word1, word2);
        best = e;
    }

    compressBlockTHUMB58HAlpha(img, alphaimg, width, startx, starty, c1, c2);
    decompressBlockTHUMB58HAlpha(c1, c2, imgdec, scratch, width, startx, starty);
    e = calcBlockErrorRGBA(img, imgdec, alphaimg, width, startx, starty);
    if (e < best)
    {
        stuff58bitsDiffFalse(c1, c2, word1, word2);
        best = e;
    }

    // Blocks with transparent pixels end here, because the remaining candidates are measured by
    // calcBlockErrorRGB, which is not given alphaimg.
    if (hasAlpha(alphaimg, startx, starty, width))
    {
        compressed1 = word1;
        compressed2 = word2;
        return;
    }

    compressBlockDifferentialWithAlpha(false, img, alphaimg, width, startx, starty, c1, c2);
    decompressBlockDiffFlip(c1, c2, imgdec, width, startx, starty);
    e = calcBlockErrorRGB(img, imgdec, width, startx, starty);
    decompressBlockDifferentialWithAlpha(c1, c2, imgdec, scratch, width, startx, starty);
    if (e < best)
    {
        word1 = c1;
        word2 = c2;
        best = e;
    }

    competeExtendedModes(img, imgdec, width, startx, starty, false, calcBlockErrorRGB, word1, word2, best);
    compressed1 = word1;
    compressed2 = word2;
}

// Exhaustive choice on either scale.
template <bool Perceptual>
void exhaustiveChoice(unsigned char* img, unsigned char* imgdec, int width, int startx, int starty,
                      unsigned int& compressed1, unsigned int& compressed2, const ETC2SearchTables* given,
                      etc::DifferentialTables* differentialTables)
{
    // Holds fallback tables until the function returns, for a caller that gave none or invalid
    // ones. If the allocation fails, tables is null; the exhaustive H encoder then tries its own
    // and otherwise returns its quick block.
    std::unique_ptr<ETC2SearchTables> own;
    const ETC2SearchTables* tables = given;
    if (!tables || !tables->valid())
    {
        own.reset(new (std::nothrow) ETC2SearchTables);
        tables = own.get();
    }
    ErrorFn measure = Perceptual ? perceptual1000 : calcBlockErrorRGB;
    // b is the error to beat, shared by the searches below and lowered by their results, so later
    // searches start from a tighter limit. It must be on the same scale as measure.
    unsigned int b = Perceptual ? kMaxPerceptualBlockError : 3121200u;

    unsigned int e1 = 0, e2 = 0, eE;
    if (Perceptual)
    {
        compressBlockDiffFlipFastPerceptual(img, imgdec, width, startx, starty, e1, e2);
        decompressBlockDiffFlip(e1, e2, imgdec, width, startx, starty);
        eE = static_cast<unsigned int>(perceptual1000(img, imgdec, width, startx, starty));
    }
    else
        eE = static_cast<unsigned int>(compressBlockDiffFlipFast(img, imgdec, width, startx, starty, e1, e2));
    if (eE < b)
        b = eE;

    unsigned int p1 = 0, p2 = 0;
    compressBlockPlanar57(img, width, startx, starty, p1, p2);
    // The planar error is also split by channel, since the exhaustive planar search takes one
    // value per channel besides b. The same call fills imgdec for the measurement that follows.
    unsigned int errR = 0, errG = 0, errB = 0;
    decompressBlockPlanar57errorPerComponent(p1, p2, imgdec, width, startx, starty, img, errR, errG, errB);
    double eP = measure(img, imgdec, width, startx, starty);
    if (eP < b)
        b = static_cast<unsigned int>(eP);

    // Only the errors of these quick T and H blocks are kept, to tighten b. A quick H block that
    // is hard to beat is not lost, because the exhaustive H encoder starts from the same block and
    // returns it when no pair beats the bound.
    unsigned int s1 = 0, s2 = 0;
    unsigned int seedT, seedH;
    if (Perceptual)
    {
        seedT = static_cast<unsigned int>(compressBlockTHUMB59TFastestPerceptual1000(img, width, startx, starty, s1, s2));
        seedH = compressBlockTHUMB58HFastestPerceptual1000(img, width, startx, starty, s1, s2);
    }
    else
    {
        seedT = static_cast<unsigned int>(compressBlockTHUMB59TFastest(img, width, startx, starty, s1, s2));
        seedH = static_cast<unsigned int>(compressBlockTHUMB58HFastest(img, width, startx, starty, s1, s2));
    }
    b = std::min(b, std::min(seedT, seedH));

    unsigned int d1 = 0, d2 = 0, eD = 0;
    unsigned int pw1 = 0, pw2 = 0;
    // Searches with the value b has at the time of the call. pw1 and pw2 are filled only here, so
    // it must run before the final choice. The channel weights bring the three channel errors to
    // the perceptual scale.
    auto refinePlanar = [&]() {
        if (Perceptual)
            compressBlockPlanar57ExhaustivePerceptual(img, width, startx, starty, p1, p2, b, errR * kWeightR,
                                                      errG * kWeightG, errB * kWeightB);
        else
            compressBlockPlanar57Exhaustive(img, width, startx, starty, p1, p2, b, errR, errG, errB);
        decompressBlockPlanar57(p1, p2, imgdec, width, startx, starty);
        eP = measure(img, imgdec, width, startx, starty);
        stuff57bits(p1, p2, pw1, pw2);
        if (eP < b)
            b = static_cast<unsigned int>(eP);
    };
    // Takes the search with shared tables when the caller supplied them, as encodeExhaustive does,
    // and the standalone one otherwise.
    auto differential = [&]() {
        if (differentialTables)
            eD = Perceptual
                     ? etc::differentialExhaustivePerceptual(img, width, startx, starty, d1, d2, b, *differentialTables)
                     : etc::differentialExhaustive(img, width, startx, starty, d1, d2, b, *differentialTables);
        else
            eD = Perceptual ? compressBlockDifferentialExhaustivePerceptual(img, width, startx, starty, d1, d2, b)
                            : compressBlockDifferentialExhaustive(img, width, startx, starty, d1, d2, b);
        if (eD < b)
            b = eD;
    };
    // The two scales run these searches in opposite order. The first may lower b for the second,
    // so swapping the calls changes the limit each one works with.
    if (Perceptual)
    {
        refinePlanar();
        differential();
    }
    else
    {
        differential();
        refinePlanar();
    }

    unsigned int i1 = 0, i2 = 0;
    unsigned int eI = Perceptual ? compressBlockIndividualExhaustivePerceptual(img, width, startx, starty, i1, i2, b)
                                 : compressBlockIndividualExhaustive(img, width, startx, starty, i1, i2, b);
    if (eI < b)
        b = eI;

    unsigned int h1 = 0, h2 = 0, hw1 = 0, hw2 = 0;
    unsigned int eH = Perceptual
                          ? compressBlockTHUMB58HExhaustivePerceptual(img, width, startx, starty, h1, h2, b, tables)
                          : compressBlockTHUMB58HExhaustive(img, width, startx, starty, h1, h2, b, tables);
    stuff58bits(h1, h2, hw1, hw2);
    if (eH < b)
        b = eH;

    unsigned int t1 = 0, t2 = 0, tw1 = 0, tw2 = 0;
    unsigned int eT = Perceptual
                          ? compressBlockTHUMB59TExhaustivePerceptual(img, width, startx, starty, t1, t2, b, tables)
                          : compressBlockTHUMB59TExhaustive(img, width, startx, starty, t1, t2, b, tables);
    stuff59bits(t1, t2, tw1, tw2);

    // Errors are compared with each other, not with b, because b was also lowered by quick results
    // whose words were dropped. With eE 900, eD 700, eI 700, eP 650, eH 640 and eT 640, the choice
    // moves to differential, planar and then H; individual and T only tie.
    unsigned int best = eE;
    unsigned int w1 = e1, w2 = e2;
    if (eD < best)
    {
        best = eD;
        w1 = d1;
        w2 = d2;
    }
    if (eI < best)
    {
        best = eI;
        w1 = i1;
        w2 = i2;
    }
    if (eP < static_cast<double>(best))
    {
        best = static_cast<unsigned int>(eP);
        w1 = pw1;
        w2 = pw2;
    }
    if (eH < best)
    {
        best = eH;
        w1 = hw1;
        w2 = hw2;
    }
    if (eT < best)
    {
        w1 = tw1;
        w2 = tw2;
    }
    compressed1 = w1;
    compressed2 = w2;
}
} // namespace

// alphaimg, height and scratchAlpha matter only for the one-bit alpha format. Other formats take
// the opaque route through competeExtendedModes.
void compressBlockETC2Fast(unsigned char* img, unsigned char* alphaimg, unsigned char* imgdec, int width, int height,
                           int startx, int starty, unsigned int& compressed1, unsigned int& compressed2,
                           EZELTPixelFormat format, unsigned char* scratchAlpha)
{
    if (format == eZELTPF_ETC2_RGB_A1)
    {
        std::unique_ptr<unsigned char[]> own;
        // Passing scratchAlpha spares an allocation per block. The size is multiplied as size_t
        // because 50000 by 50000 would overflow a 32-bit int. If the allocation fails,
        // punchThrough settles for its first candidate.
        if (!scratchAlpha)
        {
            own.reset(new (std::nothrow) unsigned char[static_cast<size_t>(width) * static_cast<size_t>(height)]);
            scratchAlpha = own.get();
        }
        punchThrough(img, alphaimg, imgdec, width, startx, starty, compressed1, compressed2, scratchAlpha);
        return;
    }
    unsigned int word1 = 0, word2 = 0;
    compressBlockDiffFlipFast(img, imgdec, width, startx, starty, word1, word2);
    decompressBlockDiffFlip(word1, word2, imgdec, width, startx, starty);
    double best = calcBlockErrorRGB(img, imgdec, width, startx, starty);
    competeExtendedModes(img, imgdec, width, startx, starty, false, calcBlockErrorRGB, word1, word2, best);
    compressed1 = word1;
    compressed2 = word2;
}

// The quick encoder, the flag, the measure function and best all use the perceptual scale here and
// have to be changed together.
void compressBlockETC2FastPerceptual(unsigned char* img, unsigned char* imgdec, int width, int startx, int starty,
                                     unsigned int& compressed1, unsigned int& compressed2)
{
    unsigned int word1 = 0, word2 = 0;
    compressBlockDiffFlipFastPerceptual(img, imgdec, width, startx, starty, word1, word2);
    decompressBlockDiffFlip(word1, word2, imgdec, width, startx, starty);
    double best = perceptual1000(img, imgdec, width, startx, starty);
    competeExtendedModes(img, imgdec, width, startx, starty, true, perceptual1000, word1, word2, best);
    compressed1 = word1;
    compressed2 = word2;
}

// The null last argument selects the standalone differential search. tables may be null too;
// temporary ones are then allocated for the block.
void compressBlockETC2Exhaustive(unsigned char* img, unsigned char* imgdec, int width, int startx, int starty,
                                 unsigned int& compressed1, unsigned int& compressed2, const ETC2SearchTables* tables)
{
    exhaustiveChoice<false>(img, imgdec, width, startx, starty, compressed1, compressed2, tables, nullptr);
}

void compressBlockETC2ExhaustivePerceptual(unsigned char* img, unsigned char* imgdec, int width, int startx,
                                           int starty, unsigned int& compressed1, unsigned int& compressed2,
                                           const ETC2SearchTables* tables)
{
    exhaustiveChoice<true>(img, imgdec, width, startx, starty, compressed1, compressed2, tables, nullptr);
}

// Turns the runtime flag into the template argument. The H search rewrites its tables for each
// block although the reference is const, so concurrent calls need separate objects.
void etc2::encodeExhaustive(bool perceptual, unsigned char* img, unsigned char* imgdec, int width, int startx,
                            int starty, unsigned int& compressed1, unsigned int& compressed2,
                            const ETC2SearchTables& tables, etc::DifferentialTables& differentialTables)
{
    if (perceptual)
        exhaustiveChoice<true>(img, imgdec, width, startx, starty, compressed1, compressed2, &tables,
                               &differentialTables);
    else
        exhaustiveChoice<false>(img, imgdec, width, startx, starty, compressed1, compressed2, &tables,
                                &differentialTables);
}
} // namespace zeltexture
