// Weighted covariance sums and symmetric eigen-decomposition (cyclic Jacobi).
#ifndef RORO_EIGENVEC_H
#define RORO_EIGENVEC_H

#include "ZELTExport.h"

#define RORO_LARGE_COVAR_MAX_DIM (16)

// Sums of weight * x_i * x_j for i <= j: (0,0), (0,1), (0,2), (0,3), (1,1),
// (1,2), (1,3), (2,2), (2,3), (3,3). The caller zeroes it and keeps the total
// weight and component sums.
struct COVAR_SUM
{
    double Sums[10];
};

// The same for vectors of up to 16 components, packed as the upper triangle
// in row order.
struct LARGE_COVAR_SUM
{
    double Sums[RORO_LARGE_COVAR_MAX_DIM * (RORO_LARGE_COVAR_MAX_DIM + 1) / 2];
};

ZELT_EXPORT extern const float ChannelWeights[4];

ZELT_EXPORT void UpdateCovarSumF(COVAR_SUM* sum, const float colour[4], float weight);
// Components are the bytes, minus 128 when isSigned is non-zero.
ZELT_EXPORT void UpdateCovarSumI(COVAR_SUM* sum, int isSigned, const unsigned char colour[4], float weight);
ZELT_EXPORT void InitLargeCovarSum(LARGE_COVAR_SUM* sum);
ZELT_EXPORT void UpdateLargeCovarSumF(LARGE_COVAR_SUM* sum, int Dimension, const float* vector, float weight);
ZELT_EXPORT void UpdateLargeCovarSumI(LARGE_COVAR_SUM* sum, int Dimension, const int* vector, float weight);

// Eigenvalues of the symmetric n x n matrix in decreasing order, and the
// eigenvectors as the columns of `eigenVectors`. The matrix is used as
// scratch and restored.
ZELT_EXPORT void ComputeSortedEigenVecs(float* matrix, unsigned int n, float* eigenValues, float* eigenVectors);
// From normalised sums and the mean: eigenvalues in decreasing order and the
// eigenvectors as rows.
ZELT_EXPORT void CovarSumToSortedEigenVecs(const COVAR_SUM* sum, const float mean[4], float eigenValues[4],
                                           float eigenVectors[16]);
ZELT_EXPORT void LargeCovarSumToSortedEigenVecs(const LARGE_COVAR_SUM* sum, const float* mean, int Dimension,
                                                float* eigenValues, float* eigenVectors);
// Power iteration on a 4 x 4 matrix; returns the principal eigenvalue's
// magnitude and its unit vector.
ZELT_EXPORT float FindPrincipalEigenvect(const float matrix[16], float vector[4]);
// Principal axis of the covariance scaled by the square root of its eigenvalue.
ZELT_EXPORT void CovarSumToPrincipalVector(const COVAR_SUM* sum, const float mean[4], float out[4]);

#endif
