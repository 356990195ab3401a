// In-place Walsh-Hadamard transform in natural (Sylvester) order.
//
// The butterflies are unnormalised: for h = 1, 2, 4, ..., n/2, each pair
// (x[i], x[i + h]) of every block of 2h values becomes (x[i] + x[i + h],
// x[i] - x[i + h]), so out[i] = sum_j (-1)^popcount(i & j) * in[j]. The scaled
// form then multiplies every value by 1 / sqrtf(n) (the reciprocal computed
// once in single precision); so scaled the transform is its own inverse.
// n must be a power of two (n <= 1 leaves x unchanged).
//
// Every value goes through the same butterflies in the same stage order on
// every path, so the vector form (128 values with AVX2) gives the floats of
// the portable one.
#pragma once

void hadamard_transform(float* x, int n);
void hadamard_transform_scaled(float* x, int n);

// The plain scalar transform, the reference of the vector form.
void hadamard_transform_portable(float* x, int n);
