// Instruction-set forms of the int8 products (x86/int8_dot_avx2.cpp,
// x86/int8_dot_avx512.cpp, arm/int8_dot_neon.cpp, arm/int8_dot_dotprod.cpp).
// They give exactly the integers of the portable sum.
#pragma once

#include <cstdint>

// x86-64.
int32_t dot_int8_avx2(const int8_t* a, const int8_t* b, int32_t length);
int32_t dot_int8_vnni(const int8_t* a, const int8_t* b, int32_t length);
void dot_int8_4rows_vnni(const int8_t* x, const int8_t* r0, const int8_t* r1, const int8_t* r2,
                         const int8_t* r3, int32_t length, int32_t* out);

// A loop of independent vpdpbusd chains that touches no memory: the
// processor's int8 multiply-accumulate peak for benchmarks. Performs
// iterations * 24 * 64 multiply-accumulates; returns a value derived from
// the accumulators so the loop is not optimised away.
uint32_t vnni_register_loop(int64_t iterations);

// Arm64.
int32_t dot_int8_neon(const int8_t* a, const int8_t* b, int32_t length);
int32_t dot_int8_dotprod(const int8_t* a, const int8_t* b, int32_t length);
void dot_int8_4rows_dotprod(const int8_t* x, const int8_t* r0, const int8_t* r1, const int8_t* r2,
                            const int8_t* r3, int32_t length, int32_t* out);

// The dot-product instruction's peak, as vnni_register_loop: iterations *
// 24 * 16 multiply-accumulates.
uint32_t dotprod_register_loop(int64_t iterations);
