// Instruction-set forms of the Walsh-Hadamard transform (x86/hadamard_avx2.cpp,
// arm/hadamard_neon.cpp). Each gives exactly the floats of the scalar
// transform in hadamard.h.
#pragma once

// The unnormalised transform of 128 floats in place (AVX2, NEON).
void hadamard_transform_128_avx2(float* x);
void hadamard_transform_128_neon(float* x);
