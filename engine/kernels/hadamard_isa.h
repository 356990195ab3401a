// Instruction-set forms of the Walsh-Hadamard transform (x86/hadamard_avx2.cpp).
// Each gives exactly the floats of the scalar transform in hadamard.h.
#pragma once

// The unnormalised transform of 128 floats in place (AVX2).
void hadamard_transform_128_avx2(float* x);
