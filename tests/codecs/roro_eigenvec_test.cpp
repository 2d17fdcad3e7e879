// Covariance sums and eigenvectors: known answers and Eigen as the oracle.
#include <gtest/gtest.h>

#include <eigen3/Eigen/Dense>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Codecs/ZELTC/roro/eigenvec.h"

namespace
{
// With zero sums and a zero mean the covariance is the zero matrix, so all four eigenvalues tie.
// The sort must then leave the axes in their first order, and vector i comes out as exactly unit
// axis i.
TEST(RoroEigen, ZeroCovarianceGivesUnitVectors)
{
    COVAR_SUM sum{};
    const float mean[4] = {0, 0, 0, 0};
    float values[4], vectors[16];
    CovarSumToSortedEigenVecs(&sum, mean, values, vectors);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(0.0f, values[i]);
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(i == j ? 1.0f : 0.0f, vectors[4 * i + j]);
    }
}

TEST(RoroEigen, DiagonalCovarianceSortsAxes)
{
    // Variances (1, 4, 2, 3) around a mean of (10, 20, 30, 40).
    const float mean[4] = {10, 20, 30, 40};
    const double var[4] = {1, 4, 2, 3};
    COVAR_SUM sum{};
    int k = 0;
    // Sums holds the upper triangle row by row: (0,0) to (0,3), then (1,1) and so on, ten entries
    // here. The conversion subtracts the mean products again, so they are added first; entry (1,1)
    // is 20 * 20 + 4 = 404. A float holds these whole numbers exactly, which lets the checks ask
    // for equality.
    for (int i = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j)
            sum.Sums[k++] = static_cast<double>(mean[i] * mean[j]) + (i == j ? var[i] : 0.0);
    float values[4], vectors[16];
    CovarSumToSortedEigenVecs(&sum, mean, values, vectors);
    const float expectedValues[4] = {4, 3, 2, 1};
    // Row i of vectors is the axis for values[i]. Variance 3 is second largest and belongs to axis
    // 3, so vectors[4 * 1 + 3] must be 1.
    const int axisOf[4] = {1, 3, 2, 0};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(expectedValues[i], values[i]);
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(j == axisOf[i] ? 1.0f : 0.0f, vectors[4 * i + j]) << i << "," << j;
    }
}

TEST(RoroEigen, TwoByTwo)
{
    float m[4] = {2, 1, 1, 2};
    float values[2], vectors[4];
    ComputeSortedEigenVecs(m, 2, values, vectors);
    EXPECT_FLOAT_EQ(3.0f, values[0]);
    EXPECT_FLOAT_EQ(1.0f, values[1]);
    // ComputeSortedEigenVecs stores its vectors as columns, unlike the rows above: the vector for
    // 3 is vectors[0] and vectors[2], the one for 1 is vectors[1] and vectors[3].
    EXPECT_FLOAT_EQ(0.70710677f, vectors[0]);
    EXPECT_FLOAT_EQ(0.70710677f, vectors[2]);
    EXPECT_FLOAT_EQ(0.70710677f, vectors[1]);
    EXPECT_FLOAT_EQ(-0.70710677f, vectors[3]);
}

// The last axis is coupled to no other, so 0.1 is itself an eigenvalue and the other vectors have
// no fourth component. The expected eigenvalues add up to the trace, 4 + 3 + 1 + 0.1 = 8.1.
const float kExample[16] = {4, 2, 0.5f, 0, 2, 3, 0.25f, 0, 0.5f, 0.25f, 1, 0, 0, 0, 0, 0.1f};

TEST(RoroEigen, FourByFourExample)
{
    float m[16];
    std::memcpy(m, kExample, sizeof(m));
    float values[4], vectors[16];
    ComputeSortedEigenVecs(m, 4, values, vectors);
    EXPECT_NEAR(5.62649f, values[0], 1e-4);
    EXPECT_NEAR(1.46135f, values[1], 1e-4);
    EXPECT_NEAR(0.91216f, values[2], 1e-4);
    EXPECT_NEAR(0.1f, values[3], 1e-5);
    // An eigenvector is only defined up to its sign, so the column is turned until its first
    // component is positive.
    const float sign = vectors[0] < 0 ? -1.0f : 1.0f;
    EXPECT_NEAR(0.78464f, sign * vectors[0], 1e-4);
    EXPECT_NEAR(0.60868f, sign * vectors[4], 1e-4);
    EXPECT_NEAR(0.11769f, sign * vectors[8], 1e-4);
    EXPECT_NEAR(0.0f, vectors[12], 1e-6);
    EXPECT_EQ(0, std::memcmp(m, kExample, sizeof(m)));
}

TEST(RoroEigen, PrincipalVector)
{
    float v[4];
    const float lambda = FindPrincipalEigenvect(kExample, v);
    EXPECT_NEAR(5.62649f, lambda, 1e-4);
    EXPECT_NEAR(0.78464f, v[0], 1e-4);
    EXPECT_NEAR(0.60868f, v[1], 1e-4);
    EXPECT_NEAR(0.11769f, v[2], 1e-4);
    EXPECT_NEAR(0.0f, v[3], 1e-6);

    const float zero[16] = {};
    // A zero matrix gives a zero vector here, not a unit axis as CovarSumToSortedEigenVecs does.
    EXPECT_EQ(0.0f, FindPrincipalEigenvect(zero, v));
    for (float c : v)
        EXPECT_EQ(0.0f, c);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(1.0f, FindPrincipalEigenvect(identity, v));
    EXPECT_EQ(1.0f, v[0]);
    EXPECT_EQ(0.0f, v[1]);

    // Sums whose covariance is the example: mean 0.
    COVAR_SUM sum{};
    int k = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j)
            sum.Sums[k++] = kExample[4 * i + j];
    const float mean[4] = {0, 0, 0, 0};
    float out[4];
    // This result is scaled by the square root of its eigenvalue: sqrt(5.62649) = 2.37202, and
    // 2.37202 * 0.78464 = 1.86118.
    CovarSumToPrincipalVector(&sum, mean, out);
    EXPECT_NEAR(1.86118f, out[0], 1e-3);
    EXPECT_NEAR(1.44381f, out[1], 1e-3);
    EXPECT_NEAR(0.27916f, out[2], 1e-3);
    EXPECT_EQ(0.0f, out[3]);
}

TEST(RoroEigen, CovarianceUpdates)
{
    COVAR_SUM sum{};
    const unsigned char colour[4] = {0, 255, 128, 10};
    UpdateCovarSumI(&sum, 1, colour, 2.0f);
    // The byte update subtracts 128 from each component before multiplying, so 0 becomes -128 and
    // 10 becomes -118. The first sum is then -128 * -128 * 2 = 32768.
    const float x[4] = {-128, 127, 0, -118};
    int k = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j)
            EXPECT_EQ(static_cast<double>(x[i] * x[j] * 2.0f), sum.Sums[k++]) << i << "," << j;

    LARGE_COVAR_SUM large;
    InitLargeCovarSum(&large);
    const float v3[3] = {1, 2, 3};
    UpdateLargeCovarSumF(&large, 3, v3, 1.0f);
    // The triangle is packed for the length passed in, not for 16: with three components, 2 * 2
    // directly follows 1 * 3. The other entries, up to 16 * 17 / 2 = 136, must keep the zeros set
    // by InitLargeCovarSum.
    const double expected[6] = {1, 2, 3, 4, 6, 9};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(expected[i], large.Sums[i]);
    for (int i = 6; i < 136; ++i)
        EXPECT_EQ(0.0, large.Sums[i]);
    const int vi[3] = {1, 2, 3};
    UpdateLargeCovarSumI(&large, 3, vi, 0.5f);
    // Integer input is not centred: 9 from the first update plus 3 * 3 * 0.5 gives 13.5.
    EXPECT_EQ(13.5, large.Sums[5]);
}

// Random symmetric matrices against Eigen's self-adjoint solver.
void checkAgainstEigen(unsigned n, std::mt19937& rng)
{
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    std::vector<float> m(n * n);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = i; j < n; ++j)
            m[i * n + j] = m[j * n + i] = dist(rng);
    const std::vector<float> original = m;

    std::vector<float> values(n), vectors(n * n);
    ComputeSortedEigenVecs(m.data(), n, values.data(), vectors.data());
    ASSERT_EQ(0, std::memcmp(original.data(), m.data(), n * n * sizeof(float)));

    Eigen::MatrixXd A(n, n);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j)
            A(i, j) = original[i * n + j];
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(A);
    const Eigen::VectorXd ev = solver.eigenvalues(); // ascending
    const Eigen::MatrixXd evec = solver.eigenvectors();
    // The eigenvalue tolerance is relative to the largest absolute eigenvalue, since float
    // rounding errors grow with the size of the matrix.
    double scale = 0;
    for (unsigned i = 0; i < n; ++i)
        scale = std::max(scale, std::fabs(ev(i)));

    for (unsigned i = 0; i < n; ++i)
    {
        if (i + 1 < n)
        {
            EXPECT_GE(values[i], values[i + 1]);
        }
        // Eigen's order is ascending and ours descending, so i pairs with n - 1 - i: for n = 4 the
        // largest is ev(3).
        const double expected = ev(n - 1 - i);
        EXPECT_NEAR(expected, values[i], 1e-5 * scale) << "n=" << n << " i=" << i;
    }
    // Orthonormal columns.
    for (unsigned a = 0; a < n; ++a)
        for (unsigned b = a; b < n; ++b)
        {
            double dot = 0;
            for (unsigned r = 0; r < n; ++r)
                dot += static_cast<double>(vectors[r * n + a]) * vectors[r * n + b];
            EXPECT_NEAR(a == b ? 1.0 : 0.0, dot, 1e-5);
        }
    // Equal to Eigen's up to sign where the eigenvalue is apart from the others.
    for (unsigned i = 0; i < n; ++i)
    {
        const double lambda = ev(n - 1 - i);
        double gap = 1e30;
        for (unsigned j = 0; j < n; ++j)
            if (j != n - 1 - i)
                gap = std::min(gap, std::fabs(ev(j) - lambda));
        // When two eigenvalues nearly coincide, a tiny rounding error can rotate their vectors
        // within the plane they span, so a comparison would mean nothing. With a scale of 20, a
        // gap below 0.2 is skipped.
        if (gap < 1e-2 * scale)
            continue;
        double dot = 0;
        for (unsigned r = 0; r < n; ++r)
            dot += vectors[r * n + i] * evec(r, n - 1 - i);
        const double sign = dot < 0 ? -1 : 1;
        for (unsigned r = 0; r < n; ++r)
            EXPECT_NEAR(sign * evec(r, n - 1 - i), vectors[r * n + i], 2e-4) << "n=" << n << " vec " << i;
    }
}

TEST(RoroEigen, LargeSumsGiveTheCovarianceAxes)
{
    // 16-component vectors: the sorted axes (rows) against Eigen on the same
    // covariance.
    const int D = 16;
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> dist(0.0f, 255.0f);
    LARGE_COVAR_SUM sum;
    InitLargeCovarSum(&sum);
    std::vector<double> mean(D, 0.0);
    double total = 0;
    for (int n = 0; n < 64; ++n)
    {
        float v[D];
        // Four components keep the full range and the rest a quarter of it, so the variances
        // differ by a factor of about 16.
        for (int i = 0; i < D; ++i)
            v[i] = dist(rng) * (i < 4 ? 1.0f : 0.25f);
        const float w = 1.0f + static_cast<float>(n % 3);
        UpdateLargeCovarSumF(&sum, D, v, w);
        for (int i = 0; i < D; ++i)
            mean[i] += w * v[i];
        total += w;
    }
    float meanF[D];
    for (int i = 0; i < D; ++i)
        meanF[i] = static_cast<float>(mean[i] / total);
    // The conversion expects averages, not weighted totals, so the packed entries are divided by
    // the sum of the weights before the mean products are taken off.
    for (int k = 0; k < D * (D + 1) / 2; ++k)
        sum.Sums[k] /= total;
    float values[D], rows[D * D];
    LargeCovarSumToSortedEigenVecs(&sum, meanF, D, values, rows);

    Eigen::MatrixXd K(D, D);
    int k = 0;
    // The same float product of the means is subtracted here, so that Eigen gets the same
    // covariance and only the solvers are compared.
    for (int i = 0; i < D; ++i)
        for (int j = i; j < D; ++j, ++k)
            K(i, j) = K(j, i) = static_cast<float>(sum.Sums[k] - static_cast<double>(meanF[i] * meanF[j]));
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(K);
    const double scale = solver.eigenvalues()(D - 1);
    for (int i = 0; i < D; ++i)
        EXPECT_NEAR(solver.eigenvalues()(D - 1 - i), values[i], 1e-5 * scale) << i;
    // The principal axis is row 0.
    double dot = 0;
    for (int r = 0; r < D; ++r)
        dot += rows[r] * solver.eigenvectors()(r, D - 1);
    EXPECT_NEAR(1.0, std::fabs(dot), 1e-4);
}

TEST(RoroEigen, AgreesWithEigenOnRandomMatrices)
{
    // The generator is passed by reference, so each trial continues the sequence; a copy would
    // repeat one matrix.
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 200; ++trial)
        checkAgainstEigen(4, rng);
    for (int trial = 0; trial < 50; ++trial)
        checkAgainstEigen(16, rng);
}
} // namespace
