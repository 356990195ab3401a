// Random group-quantised matrices for the weight-kernel tests, int8 books
// with integer levels (largest |level| 127, so the global scales are 1), and
// an independent reference of the value every kernel must produce.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/thread_pool.h"
#include "engine/kernels/weight_kernels.h"
#include "engine/model/fp16.h"
#include "engine/model/model_file.h"
#include "engine/model/quant_tensor.h"

struct GroupedMatrix {
  std::vector<uint8_t> bytes;
  TensorView view;
};

inline int32_t test_group_bytes(uint32_t bits) {
  switch (bits) {
    case 1: return 16;
    case 2: return 32;
    case 3: return 48;
    case 5: return 32;
    default: return 64;
  }
}

// rows x columns, width `bits` as stored (0 and 4 are 4-bit, 5 ternary).
// Codes are random (ternary codes avoid the unused value 2); group scales are
// random positive and negative fp16 values.
inline GroupedMatrix make_grouped_matrix(uint32_t rows, uint32_t columns, uint32_t bits, std::mt19937& rng) {
  GroupedMatrix m;
  const uint32_t groups = (columns + 127) / 128;
  const size_t code_bytes = size_t(rows) * groups * test_group_bytes(bits);
  m.bytes.resize(code_bytes + size_t(rows) * groups * 2);
  for (size_t i = 0; i < code_bytes; ++i) {
    uint8_t b = uint8_t(rng());
    if (bits == 5)  // map 2-bit fields of value 2 to 3
      for (int f = 0; f < 4; ++f)
        if (((b >> (2 * f)) & 3) == 2) b |= uint8_t(1u << (2 * f));
    m.bytes[i] = b;
  }
  std::uniform_real_distribution<float> d(-0.05f, 0.05f);
  for (size_t i = 0; i < size_t(rows) * groups; ++i) {
    const uint16_t h = float_to_fp16(d(rng));
    m.bytes[code_bytes + 2 * i] = uint8_t(h);
    m.bytes[code_bytes + 2 * i + 1] = uint8_t(h >> 8);
  }
  m.view.type = kTensorGrouped;
  m.view.ndim = 2;
  m.view.dims[0] = rows;
  m.view.dims[1] = columns;
  m.view.group = 128;
  m.view.bits = bits;
  m.view.data = m.bytes.data();
  m.view.size = m.bytes.size();
  return m;
}

// Books with integer levels; the global scales are 1 unless `scaled`.
inline Codebooks test_books(bool scaled = false) {
  Codebooks b;
  const int8_t two[4] = {-127, -41, 40, 127};
  const int8_t three[8] = {-127, -90, -50, -13, 14, 51, 89, 127};
  int8_t four[16];
  for (int i = 0; i < 16; ++i) four[i] = int8_t(-127 + (254 * i) / 15);
  std::memcpy(b.int8_books[kWidth2Bit], two, 4);
  std::memcpy(b.int8_books[kWidth3Bit], three, 8);
  std::memcpy(b.int8_books[kWidth4Bit], four, 16);
  const int8_t ternary[4] = {0, 127, 0, -127};
  std::memcpy(b.int8_books[kWidthTernary], ternary, 4);
  b.int8_books[kWidth1Bit][0] = -127;
  b.int8_books[kWidth1Bit][1] = 127;
  for (int w = 0; w < kWidthCount; ++w) b.global_scales[w] = scaled ? 0.0123f + 0.001f * w : 1.0f;
  return b;
}

inline int test_slot(uint32_t bits) {
  switch (bits) {
    case 1: return kWidth1Bit;
    case 2: return kWidth2Bit;
    case 3: return kWidth3Bit;
    case 5: return kWidthTernary;
    default: return kWidth4Bit;
  }
}

// Code of value i of a group, read from the packing definition.
inline uint32_t test_code(const uint8_t* g, uint32_t bits, int i) {
  switch (bits) {
    case 1: return (g[i / 8] >> (i % 8)) & 1;
    case 2:
    case 5: return (g[i / 4] >> (2 * (i % 4))) & 3;
    case 3: {
      uint32_t v = 0;
      for (int k = 0; k < 3; ++k) {
        const int bit = 3 * i + k;
        v |= uint32_t((g[bit / 8] >> (bit % 8)) & 1) << k;
      }
      return v;
    }
    default: return (g[i / 2] >> (4 * (i % 2))) & 15;
  }
}

// The row value from natural-order activation codes q[g*128 + i] and group
// scales a[g]: groups ascending, acc = fma(float(D), (s_w * a) * h, acc).
inline float reference_row(const GroupedMatrix& m, const Codebooks& books, uint32_t row, const int8_t* q,
                           const float* a, int32_t groups) {
  const uint32_t bits = m.view.bits;
  const int8_t* book = books.int8_books[test_slot(bits)];
  const float s = books.global_scales[test_slot(bits)];
  const uint32_t row_groups = (m.view.dims[1] + 127) / 128;
  const size_t gb = test_group_bytes(bits);
  const uint8_t* scales = m.bytes.data() + size_t(m.view.dims[0]) * row_groups * gb;
  float acc = 0.0f;
  for (int32_t g = 0; g < groups; ++g) {
    const uint8_t* codes = m.bytes.data() + (size_t(row) * row_groups + g) * gb;
    int64_t d = 0;
    for (int i = 0; i < 128; ++i) d += int64_t(book[test_code(codes, bits, i)]) * q[g * 128 + i];
    const size_t at = size_t(row) * row_groups + g;
    const float h = fp16_to_float(uint16_t(scales[2 * at] | (scales[2 * at + 1] << 8)));
    acc = std::fma(float(int32_t(d)), (s * a[g]) * h, acc);
  }
  return acc;
}

// The one-token activation back in natural order.
inline std::vector<int8_t> natural_token_codes(const ActivationBuffers& act) {
  const int32_t planes = activation_plane_count(act.token_act_width);
  std::vector<int8_t> q(act.token_act_values.size());
  for (size_t g = 0; g < q.size() / 128; ++g)
    for (int i = 0; i < 128; ++i) q[g * 128 + i] = act.token_act_values[g * 128 + (i % planes) * (128 / planes) + i / planes];
  return q;
}

inline std::vector<float> random_activation(size_t n, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Value the kernels must overwrite (or, for unlisted rows, leave alone).
const float kSentinel = -12345.0f;

// Books, activation buffers and a 4-thread pool for the kernel tests.
struct Fixture {
  Codebooks books = test_books();
  ActivationBuffers act;
  ThreadPool pool;
  Fixture() { construct_thread_pool(pool, 4); }
  KernelContext ctx(bool threads) { return KernelContext{threads ? &pool : nullptr, &books, &act}; }
};
