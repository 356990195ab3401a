// A grouped weight matrix as the one-token and the many-token weight kernels
// read it. Baseline code only: no instruction-set file includes this header.
#pragma once

#include <cstdint>

#include "engine/model/model_file.h"
#include "engine/model/quant_tensor.h"

// A grouped matrix as the kernels see it.
struct WeightMatrix {
  const uint8_t* codes = nullptr;   // [row][group][group_bytes]
  const uint8_t* scales = nullptr;  // fp16 [row][group], after all rows' codes
  int32_t rows = 0;
  int32_t columns = 0;
  int32_t groups = 0;               // the matrix's own groups per row
  int32_t width = 0;                // 1, 2, 3, 4 or 5 (ternary)
  int32_t group_bytes = 0;
  int64_t row_stride = 0;           // bytes
  const int8_t* book = nullptr;     // 16 entries, indexed by code
  float global_scale = 1.0f;
};

// False for a tensor the kernels cannot read (not grouped, group size not
// 128, unknown width, or data smaller than its codes and scales).
bool weight_matrix(const Codebooks& books, const TensorView& t, WeightMatrix& m);

// The same without the codebook: where the codes and scales lie (book null,
// global scale 1), for requests ahead of a product.
bool weight_matrix_layout(const TensorView& t, WeightMatrix& m);

// Code bytes of one 128-value group of a weight width (1 .. 5); 0 below 1.
int32_t weight_group_bytes(int32_t width);

// The code of value i of one group (inline: the portable decoders call it
// per value).
inline uint32_t weight_code(const uint8_t* group, int32_t width, int32_t i) {
  switch (width) {
    case 4: return (group[i >> 1] >> (4 * (i & 1))) & 15u;
    case 2:
    case 5: return (group[i >> 2] >> (2 * (i & 3))) & 3u;
    case 1: return (group[i >> 3] >> (i & 7)) & 1u;
    case 3: {
      const int32_t bit = 3 * i;
      uint32_t v = group[bit >> 3];
      if ((bit & 7) > 5) v |= static_cast<uint32_t>(group[(bit >> 3) + 1]) << 8;
      return (v >> (bit & 7)) & 7u;
    }
    default: return 0;
  }
}

// Scale of group g of row r as a float.
float weight_group_scale(const WeightMatrix& m, int32_t row, int32_t group);
