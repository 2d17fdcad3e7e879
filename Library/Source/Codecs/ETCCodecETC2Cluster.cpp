// Two-colour clustering of a 4x4 block (Linde-Buzo-Gray with random seeds).
#include <array>
#include <cstdlib>
#include <cstring>

#include "ETCCodecETC2Internal.h"

namespace zeltexture
{
namespace
{
// The C library's srand(10000)/rand() sequence, drawn once from a private
// state: every clustering starts from the same seed, so the draws are the same
// for each call; the host's generator is untouched and threads do not interfere.
constexpr int kMaxDraws = 10 * 6;

// C++ runs the initialiser of a local static once even when several threads arrive together. Later
// calls only read the array.
const std::array<int, kMaxDraws>& clusterDraws()
{
    static const std::array<int, kMaxDraws> draws = [] {
        std::array<int, kMaxDraws> values{};
        random_data data;
        char state[128];
        // initstate_r expects a cleared random_data. The 128-byte state is the size glibc's own
        // rand() uses; another size could select a different generator and so other draws.
        std::memset(&data, 0, sizeof data);
        std::memset(state, 0, sizeof state);
        initstate_r(10000, state, sizeof state, &data);
        for (int& v : values)
        {
            int32_t value = 0;
            random_r(&data, &value);
            v = value;
        }
        return values;
    }();
    return draws;
}

// The three axes are unit vectors at right angles to each other: brightness along (1, 1, 1) and
// two colour differences. The inverse at the end of cluster is therefore just the transpose.
constexpr double kC3 = 0.5773502691896258;   // 1/sqrt(3)
constexpr double kC2 = 0.7071067811865475;   // 1/sqrt(2)
constexpr double kC6 = 0.4082482904638631;   // 1/sqrt(6)
constexpr double kC6x2 = 0.8164965809277261; // 2/sqrt(6)
// Larger than any block distortion, which in RGB space is at most 16 * 3 * 255 * 255 = 3121200, so
// the first pass always replaces it.
constexpr double kStartDistortion = 12582912.0;

enum class Space
{
    RGB,
    Chroma
};

// Holds only for values from 0 up, since the cast truncates toward zero: 2.5 gives 3 and 2.4 gives
// 2.
int roundHalfUp(double v) { return static_cast<int>(v + 0.5); }

// RGB distances are taken to the rounded centroid, so they match the 8-bit colour written at the
// end. In the chroma space intensityWeight scales the brightness term: 0 ignores it and 0.5 halves
// it.
double pointDistance(const double* p, const double* m, Space space, double intensityWeight)
{
    if (space == Space::RGB)
    {
        double e = 0.0;
        for (int k = 0; k < 3; ++k)
        {
            int d = static_cast<int>(p[k]) - roundHalfUp(m[k]);
            e += d * d;
        }
        return e;
    }
    double dq = p[0] - m[0];
    double dr = p[1] - m[1];
    double ds = p[2] - m[2];
    return intensityWeight * (dq * dq) + dr * dr + ds * ds;
}

void cluster(unsigned char* img, int width, int startx, int starty, unsigned char (*out)[3], Space space,
             double intensityWeight, bool reseedOnConvergence)
{
    const std::array<int, kMaxDraws>& draws = clusterDraws();
    int drawn = 0;
    double points[16][3];
    double lo[3] = {512.0, 512.0, 512.0};
    double hi[3] = {-512.0, -512.0, -512.0};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            const unsigned char* p = etc2::pixelAt(img, width, startx + x, starty + y);
            double* q = points[4 * y + x];
            if (space == Space::RGB)
            {
                q[0] = p[0];
                q[1] = p[1];
                q[2] = p[2];
            }
            else
            {
                double R = p[0], G = p[1], B = p[2];
                q[0] = kC3 * R + kC3 * G + kC3 * B;
                q[1] = kC2 * R - kC2 * G;
                q[2] = kC6 * R + kC6 * G - kC6x2 * B;
            }
            for (int k = 0; k < 3; ++k)
            {
                lo[k] = std::min(lo[k], q[k]);
                hi[k] = std::max(hi[k], q[k]);
            }
        }
    double range[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};

    double D = kStartDistortion, oldD = kStartDistortion, bestD = kStartDistortion;
    double centroid[2][3];
    double best[2][3];
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 3; ++k)
            best[c][k] = lo[k];

    // Six draws per seeding and at most ten seedings use up the 60 entries of kMaxDraws, so a
    // higher count here needs a larger table.
    for (int seeding = 0; seeding < 10; ++seeding)
    {
        bool continueSeeding = false;
        // Places each coordinate at random between the block's lowest and highest value: lo 20,
        // range 100 and a draw near half of 2147483647 give about 70.
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 3; ++k)
                centroid[c][k] = (static_cast<double>(draws[drawn++]) / 2147483647.0) * range[k] + lo[k];

        for (int pass = 0; pass < 10; ++pass)
        {
            oldD = D;
            D = 0.0;
            int n = 0;
            unsigned char mask[16];
            for (int i = 0; i < 16; ++i)
            {
                double eA = pointDistance(points[i], centroid[0], space, intensityWeight);
                double eB = pointDistance(points[i], centroid[1], space, intensityWeight);
                // A pixel equally far from both goes to centroid 1. In a block of one colour the
                // centroids coincide, so n stays 0 and all ten seedings run.
                if (eB > eA)
                {
                    mask[i] = 0;
                    ++n;
                    D += eA;
                }
                else
                {
                    mask[i] = 1;
                    D += eB;
                }
            }
            bool continueIterating = !(D == 0.0 || D == oldD);
            if (D == 0.0)
                continueSeeding = false;
            // Unchanged distortion means convergence. The full variants then try another seeding,
            // while the fast ones stop.
            if (D == oldD)
                continueSeeding = reseedOnConvergence;
            // D belongs to the centroids as they are before the update below, so they have to be
            // saved first.
            if (D < bestD)
            {
                bestD = D;
                std::memcpy(best, centroid, sizeof best);
            }
            // With one side empty, its mean would divide by zero. The seeding is given up and
            // another is requested, in the fast variants too.
            if (n == 0 || n == 16)
            {
                continueIterating = false;
                continueSeeding = true;
            }
            else
            {
                double sum[2][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
                for (int i = 0; i < 16; ++i)
                    for (int k = 0; k < 3; ++k)
                        sum[mask[i]][k] += points[i][k];
                for (int k = 0; k < 3; ++k)
                {
                    centroid[0][k] = sum[0][k] / n;
                    centroid[1][k] = sum[1][k] / (16 - n);
                }
            }
            if (!continueIterating)
                break;
        }
        // Ten passes without convergence also end the search, as continueSeeding is still false
        // then.
        if (!continueSeeding)
            break;
    }

    for (int c = 0; c < 2; ++c)
    {
        double rgb[3];
        if (space == Space::RGB)
        {
            rgb[0] = best[c][0];
            rgb[1] = best[c][1];
            rgb[2] = best[c][2];
        }
        else
        {
            double q = best[c][0], r = best[c][1], s = best[c][2];
            rgb[0] = kC3 * q + kC2 * r + kC6 * s;
            rgb[1] = kC3 * q - kC2 * r + kC6 * s;
            rgb[2] = kC3 * q + 0.0 * r - kC6x2 * s;
            // A centroid from the chroma box can lie outside the RGB cube, so it is clamped before
            // the conversion to unsigned char.
            for (double& v : rgb)
                v = v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v);
        }
        for (int k = 0; k < 3; ++k)
            out[c][k] = static_cast<unsigned char>(roundHalfUp(rgb[k]));
    }
}
} // namespace

void computeColorLBG(unsigned char* img, int width, int startx, int starty, unsigned char (*LBG_colors)[3])
{
    cluster(img, width, startx, starty, LBG_colors, Space::RGB, 1.0, true);
}

// Stops at the first convergence, where computeColorLBG goes on to compare up to ten seedings.
void computeColorLBGfast(unsigned char* img, int width, int startx, int starty, unsigned char (*LBG_colors)[3])
{
    cluster(img, width, startx, starty, LBG_colors, Space::RGB, 1.0, false);
}

// Weight 0 keeps brightness out of the grouping, but the centroids still carry a brightness
// coordinate into the output colours.
void computeColorLBGNotIntensity(unsigned char* img, int width, int startx, int starty,
                                 unsigned char (*LBG_colors)[3])
{
    cluster(img, width, startx, starty, LBG_colors, Space::Chroma, 0.0, true);
}

void computeColorLBGNotIntensityFast(unsigned char* img, int width, int startx, int starty,
                                     unsigned char (*LBG_colors)[3])
{
    cluster(img, width, startx, starty, LBG_colors, Space::Chroma, 0.0, false);
}

void computeColorLBGHalfIntensityFast(unsigned char* img, int width, int startx, int starty,
                                      unsigned char (*LBG_colors)[3])
{
    cluster(img, width, startx, starty, LBG_colors, Space::Chroma, 0.5, false);
}
} // namespace zeltexture
