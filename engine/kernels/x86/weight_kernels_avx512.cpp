// GCC 12 flags the undefined pass-through operand inside several AVX-512
// intrinsics as uninitialised; the instructions never read it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "engine/kernels/weight_kernels_isa.h"
#include "engine/kernels/x86/weight_decode_avx512.h"
#include "engine/kernels/x86/weight_rows_avx512.h"

namespace {

// Multiplies rows of packed weight codes by one quantised activation vector. The entry point turns
// the run-time width into a template argument, and the chosen instance builds the decode tables
// once from the book for all rows and groups.
template <int Width>
void rows_of_width(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                   int32_t rows, int32_t groups, const int8_t* book, const int8_t* act, const int32_t* act_sums,
                   const float* factors, float* out, int32_t stream) {
  const DecodeTables tables = decode_tables(book, Width);
  // With 22 rows this runs one block of 16, then blocks of 4 and 2.
  rows_kernel_streamed<Width>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, act_sums, factors,
                              out, stream);
}

}  // namespace

// row_stride counts bytes, scale_stride fp16 values; each group takes 128 activation bytes. A
// non-zero stream enables prefetching and is raised to rows if smaller.
void matvec_rows_vnni(const uint8_t* codes, int64_t row_stride, const uint8_t* scales,
                      int64_t scale_stride, int32_t rows, int32_t groups, int32_t width,
                      const int8_t* book, const int8_t* act, const int32_t* act_sums,
                      const float* factors, float* out, int32_t stream) {
  switch (width) {
    case 4:
      rows_of_width<4>(codes, row_stride, scales, scale_stride, rows, groups, book, act, act_sums, factors, out, stream);
      break;
    // Width 5 shares the 2-bit layout of 32 code bytes per group.
    case 2:
    case 5:
      rows_of_width<2>(codes, row_stride, scales, scale_stride, rows, groups, book, act, act_sums, factors, out, stream);
      break;
    case 3:
      rows_of_width<3>(codes, row_stride, scales, scale_stride, rows, groups, book, act, act_sums, factors, out, stream);
      break;
    case 1:
      rows_of_width<1>(codes, row_stride, scales, scale_stride, rows, groups, book, act, act_sums, factors, out, stream);
      break;
    default:
      // An unsupported width reads no codes and yields zeros without an error.
      for (int32_t r = 0; r < rows; ++r) out[r] = 0.0f;
  }
}
