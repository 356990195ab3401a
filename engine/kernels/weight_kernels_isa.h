// Instruction-set forms of the weight kernels (x86/weight_kernels_avx2.cpp,
// x86/weight_kernels_avx512.cpp, x86/weight_kernels_avx512vbmi.cpp,
// arm/weight_kernels_neon.cpp,
// arm/weight_kernels_dotprod.cpp). Each computes exactly the integer group
// sums of the portable code and combines them in the same float order.
#pragma once

#include <cstdint>

// x86-64.

// Rows r = 0 .. rows-1 (any count, taken 4 at a time) of one matrix of any
// width (1, 2, 3, 4 or 5 = ternary): codes of row r at codes + r * row_stride, fp16 scales of row r
// at scales + 2 * r * scale_stride. act is the one-token activation in the
// plane layout of the width, act_sums its per-group code sums, factors[g] =
// s_w * a[g]. Writes out[0 .. rows-1]. With `stream` non-zero, the codes of
// later rows are prefetched while the kernel works (for rows that come from
// memory rather than a cache), running on through the first `stream` rows
// (at least `rows`: the caller may let it run into rows it reads next).
void matvec_rows_vnni(const uint8_t* codes, int64_t row_stride, const uint8_t* scales,
                      int64_t scale_stride, int32_t rows, int32_t groups, int32_t width,
                      const int8_t* book, const int8_t* act, const int32_t* act_sums,
                      const float* factors, float* out, int32_t stream);

// matvec_rows_vnni for width 3 or 4 with the byte permutes (AVX-512 VBMI):
// the same arguments and results.
void matvec_rows_vbmi(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                      int32_t rows, int32_t groups, int32_t width, const int8_t* book, const int8_t* act,
                      const int32_t* act_sums, const float* factors, float* out, int32_t stream);

// Rows 0 .. rows-1 of any width with the byte multiplies of AVX2
// (vpmaddubsw), four rows at a time sharing each activation group; the same
// arguments and results as matvec_rows_vnni (the 1-bit rows use act_sums).
void matvec_rows_avx2(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                      int32_t rows, int32_t groups, int32_t width, const int8_t* book, const int8_t* act,
                      const int32_t* act_sums, const float* factors, float* out, int32_t stream);

// Arm64: the same arguments and results as the x86 forms above. SDOT
// multiplies signed by signed, so the dot-product form needs no code sums.
void matvec_rows_dotprod(const uint8_t* codes, int64_t row_stride, const uint8_t* scales,
                         int64_t scale_stride, int32_t rows, int32_t groups, int32_t width,
                         const int8_t* book, const int8_t* act, const float* factors, float* out);
void matvec_rows_neon(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                      int32_t rows, int32_t groups, int32_t width, const int8_t* book, const int8_t* act,
                      const float* factors, float* out);
