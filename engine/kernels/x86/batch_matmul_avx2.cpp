#include <immintrin.h>

#include "engine/kernels/batch_matmul_isa.h"
#include "engine/kernels/x86/weight_decode_avx2.h"

namespace {

template <int Width>
void decode_natural_groups(const uint8_t* codes, const int8_t* book, int8_t* out, int32_t groups) {
  const PieceTables tables = piece_tables(book);
  for (int32_t g = 0; g < groups; ++g)
    decode_natural_group<Width>(codes + static_cast<int64_t>(g) * (Width * 16), tables, out + static_cast<int64_t>(g) * 128);
}

}  // namespace

void decode_natural_avx2(const uint8_t* codes, int32_t width, const int8_t* book, int8_t* out, int32_t groups) {
  switch (width) {
    case 4: decode_natural_groups<4>(codes, book, out, groups); break;
    case 3: decode_natural_groups<3>(codes, book, out, groups); break;
    case 2:
    case 5: decode_natural_groups<2>(codes, book, out, groups); break;
    case 1: decode_natural_groups<1>(codes, book, out, groups); break;
    default: break;
  }
}
