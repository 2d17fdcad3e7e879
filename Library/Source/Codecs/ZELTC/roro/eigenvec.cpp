#include "eigenvec.h"

#include <cassert>
#include <cmath>

const float ChannelWeights[4] = {1.0f, 1.0f, 1.0f, 1.0f};

namespace
{
const float kEpsilon = 1.1920929e-7f;

void addProducts(COVAR_SUM* sum, const float x[4], float w)
{
    int k = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 4; ++j)
        {
            const float term = (x[i] * w) * x[j];
            sum->Sums[k++] += static_cast<double>(term);
        }
    const float last = (x[3] * x[3]) * w;
    sum->Sums[k] += static_cast<double>(last);
}

template <typename T>
void addLargeProducts(LARGE_COVAR_SUM* sum, int Dimension, const T* vector, float weight)
{
    assert(Dimension <= (16));
    int k = 0;
    for (int i = 0; i < Dimension; ++i)
    {
        const double f = static_cast<double>(static_cast<float>(vector[i]) * weight);
        for (int j = i; j < Dimension; ++j)
            sum->Sums[k++] += static_cast<double>(vector[j]) * f;
    }
}

// K[i][j] = K[j][i] = float(sum(i, j) - mean[i] * mean[j]).
void covarianceMatrix(const double* sums, const float* mean, int n, float* K)
{
    int k = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
        {
            const float m = mean[i] * mean[j];
            const float v = static_cast<float>(sums[k++] - static_cast<double>(m));
            K[i * n + j] = v;
            K[j * n + i] = v;
        }
}

void transposeInPlace(float* m, int n)
{
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
        {
            const float t = m[i * n + j];
            m[i * n + j] = m[j * n + i];
            m[j * n + i] = t;
        }
}

inline void rotatePair(float& x, float& y, float cs, float sn)
{
    const float nx = cs * x - sn * y;
    const float ny = x * sn + y * cs;
    x = nx;
    y = ny;
}
} // namespace

void UpdateCovarSumF(COVAR_SUM* sum, const float colour[4], float weight)
{
    addProducts(sum, colour, weight);
}

void UpdateCovarSumI(COVAR_SUM* sum, int isSigned, const unsigned char colour[4], float weight)
{
    float x[4];
    for (int j = 0; j < 4; ++j)
    {
        x[j] = static_cast<float>(colour[j]);
        if (isSigned)
            x[j] -= 128.0f;
    }
    addProducts(sum, x, weight);
}

void InitLargeCovarSum(LARGE_COVAR_SUM* sum)
{
    for (double& s : sum->Sums)
        s = 0.0;
}

void UpdateLargeCovarSumF(LARGE_COVAR_SUM* sum, int Dimension, const float* vector, float weight)
{
    addLargeProducts(sum, Dimension, vector, weight);
}

void UpdateLargeCovarSumI(LARGE_COVAR_SUM* sum, int Dimension, const int* vector, float weight)
{
    addLargeProducts(sum, Dimension, vector, weight);
}

void ComputeSortedEigenVecs(float* a, unsigned int n, float* d, float* V)
{
    if (n == 0)
        return;
    for (unsigned r = 0; r < n; ++r)
    {
        for (unsigned c = 0; c < n; ++c)
            V[r * n + c] = r == c ? 1.0f : 0.0f;
        d[r] = a[r * n + r];
    }
    if (n > 1)
    {
        float S = 0.0f;
        for (unsigned i = 0; i + 1 < n; ++i)
            for (unsigned j = i + 1; j < n; ++j)
                S += std::fabs(a[i * n + j]);
        const float g = (2.0f * S) / static_cast<float>(n * (n - 1));
        float T = g;
        float M = g;
        for (;;)
        {
            if (!(T > g * kEpsilon))
                break;
            if (T > M)
            {
                if (M == 0.0f)
                    break;
                T = T * 0.0625f;
                continue;
            }
            // One sweep with threshold T.
            M = 0.0f;
            for (unsigned p = 0; p + 1 < n; ++p)
            {
                for (unsigned q = p + 1; q < n; ++q)
                {
                    const float apq = a[p * n + q];
                    if (std::fabs(apq) < T)
                        continue;
                    const float h = d[q] - d[p];
                    float t;
                    if (std::fabs(h) * kEpsilon > std::fabs(apq))
                        t = apq / h;
                    else
                    {
                        const float theta = (0.5f * h) / apq;
                        t = std::copysign(1.0f / (std::fabs(theta) + std::sqrt(theta * theta + 1.0f)), theta);
                    }
                    const float cs = 1.0f / std::sqrt(t * t + 1.0f);
                    const float sn = t * cs;
                    d[p] -= apq * t;
                    d[q] += apq * t;
                    a[p * n + q] = 0.0f;
                    for (unsigned j = 0; j < p; ++j)
                        rotatePair(a[j * n + p], a[j * n + q], cs, sn);
                    for (unsigned j = p + 1; j < q; ++j)
                        rotatePair(a[p * n + j], a[j * n + q], cs, sn);
                    for (unsigned j = q + 1; j < n; ++j)
                        rotatePair(a[p * n + j], a[q * n + j], cs, sn);
                    for (unsigned r = 0; r < n; ++r)
                        rotatePair(V[r * n + p], V[r * n + q], cs, sn);
                }
                for (unsigned j = p + 1; j < n; ++j)
                    if (std::fabs(a[p * n + j]) > M)
                        M = std::fabs(a[p * n + j]);
            }
            T = T * 0.0625f;
        }
    }
    for (unsigned i = 0; i + 1 < n; ++i)
        for (unsigned j = i + 1; j < n; ++j)
            if (d[j] > d[i])
            {
                const float t = d[i];
                d[i] = d[j];
                d[j] = t;
                for (unsigned r = 0; r < n; ++r)
                {
                    const float v = V[r * n + i];
                    V[r * n + i] = V[r * n + j];
                    V[r * n + j] = v;
                }
            }
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = i + 1; j < n; ++j)
            a[i * n + j] = a[j * n + i];
}

void CovarSumToSortedEigenVecs(const COVAR_SUM* sum, const float mean[4], float eigenValues[4], float eigenVectors[16])
{
    float K[16];
    covarianceMatrix(sum->Sums, mean, 4, K);
    ComputeSortedEigenVecs(K, 4, eigenValues, eigenVectors);
    transposeInPlace(eigenVectors, 4);
}

void LargeCovarSumToSortedEigenVecs(const LARGE_COVAR_SUM* sum, const float* mean, int Dimension, float* eigenValues,
                                    float* eigenVectors)
{
    assert(Dimension <= (16));
    if (Dimension < 1)
        return;
    float K[16 * 16];
    covarianceMatrix(sum->Sums, mean, Dimension, K);
    ComputeSortedEigenVecs(K, static_cast<unsigned>(Dimension), eigenValues, eigenVectors);
    transposeInPlace(eigenVectors, Dimension);
}

float FindPrincipalEigenvect(const float matrix[16], float vector[4])
{
    float P[16];
    for (int i = 0; i < 16; ++i)
        P[i] = matrix[i];
    for (int step = 0; step < 4; ++step)
    {
        float v = 0.0f;
        for (int i = 0; i < 16; ++i)
            if (std::fabs(P[i]) > v)
                v = std::fabs(P[i]);
        if (v == 0.0f)
        {
            for (int i = 0; i < 4; ++i)
                vector[i] = 0.0f;
            return 0.0f;
        }
        const float r = 1.0f / v;
        const float W = r * r;
        float Q[16];
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col)
            {
                float s = 0.0f;
                for (int k = 0; k < 4; ++k)
                    s += P[row * 4 + k] * P[k * 4 + col];
                Q[row * 4 + col] = s * W;
            }
        for (int i = 0; i < 16; ++i)
            P[i] = Q[i];
    }

    int startRow = 0;
    float bestSquares = -1.0f;
    for (int row = 0; row < 4; ++row)
    {
        float s = 0.0f;
        for (int k = 0; k < 4; ++k)
            s += P[row * 4 + k] * P[row * 4 + k];
        if (s > bestSquares)
        {
            bestSquares = s;
            startRow = row;
        }
    }
    float v[4], next[4];
    for (int k = 0; k < 4; ++k)
        v[k] = P[startRow * 4 + k];
    for (int iteration = 0; iteration < 40; ++iteration)
    {
        float y[4];
        float squares = 0.0f;
        for (int row = 0; row < 4; ++row)
        {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k)
                s += P[row * 4 + k] * v[k];
            y[row] = s;
            squares += s * s;
        }
        const float scale = 1.0f / std::sqrt(squares);
        float delta = 0.0f;
        for (int k = 0; k < 4; ++k)
        {
            next[k] = y[k] * scale;
            delta += std::fabs(next[k] - v[k]);
        }
        if (static_cast<double>(delta) < 0.005)
            break;
        for (int k = 0; k < 4; ++k)
            v[k] = next[k];
    }
    float z[4];
    float squares = 0.0f;
    for (int row = 0; row < 4; ++row)
    {
        float s = 0.0f;
        for (int k = 0; k < 4; ++k)
            s += matrix[row * 4 + k] * next[k];
        z[row] = s;
        squares += s * s;
    }
    const float norm = std::sqrt(squares);
    const float inv = 1.0f / norm;
    for (int k = 0; k < 4; ++k)
        vector[k] = z[k] * inv;
    return norm;
}

void CovarSumToPrincipalVector(const COVAR_SUM* sum, const float mean[4], float out[4])
{
    float C[16];
    covarianceMatrix(sum->Sums, mean, 4, C);
    float K[16];
    for (int i = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j)
        {
            const float v = (ChannelWeights[j] * ChannelWeights[i]) * C[i * 4 + j];
            K[i * 4 + j] = v;
            K[j * 4 + i] = v;
        }
    float v[4];
    const float lambda = FindPrincipalEigenvect(K, v);
    const float root = std::sqrt(lambda);
    for (int k = 0; k < 4; ++k)
    {
        if (std::fabs(v[k]) < 0.01f)
            v[k] = 0.0f;
        out[k] = v[k] * root;
    }
}
