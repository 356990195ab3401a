// fp16 conversions, the Walsh-Hadamard transform, code packing, codebooks and
// the row conversions of grouped-quantised tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/model/fp16.h"
#include "engine/model/quant_tensor.h"

namespace {

// Conversions are checked here against answers worked out separately, either as fixed bytes and
// numbers or by slower code in double precision. fp16_to_float is proved exact first, because the
// brute-force rounding reference and the row reference both rest on it. For rows, stored_levels
// feeds build_codebooks, GroupedFixture packs random codes and scales into a tensor, and
// dequantize_row is compared with a direct transform sum over the same bytes. The int8 and fp16
// row conversions are then judged against dequantize_row itself. Generators have fixed seeds, so a
// failure repeats.
float bits_to_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Reference float -> fp16: the nearest fp16 value, ties to the larger
// magnitude; magnitudes from 2^16 become infinity, below 2^-25 zero.
uint16_t reference_fp16(float f) {
  // NaN is handled before anything else because its comparisons are all false: the search below
  // would keep its starting value and return zero.
  if (std::isnan(f)) return 0x7C00;
  // signbit is used instead of a comparison with zero so that -0.0 keeps its sign and becomes
  // 0x8000.
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  const double a = std::fabs(static_cast<double>(f));
  // Infinity also leaves here. Values from 65520 up to 65536 pass this test and are turned into
  // infinity after the search.
  if (a >= 65536.0) return sign | 0x7C00;
  uint16_t best = 0;
  double best_err = a;
  // The finite magnitudes grow with their bit pattern, so counting h upwards visits them in
  // increasing order.
  for (uint32_t h = 0; h < 0x7C00; ++h) {  // brute force over finite magnitudes
    const double v = fp16_to_float(static_cast<uint16_t>(h));
    const double e = std::fabs(v - a);
    // On an equal error the larger value wins. For a = 1 + 2^-11, 0x3C00 (1.0) and 0x3C01 are both
    // 2^-11 away, and 0x3C01 replaces 0x3C00.
    if (e < best_err || (e == best_err && v > fp16_to_float(best))) best = static_cast<uint16_t>(h), best_err = e;
    // The stop comes after the comparison because the first value above a may itself be the
    // nearest one; later values are further away.
    if (v > a) break;
  }
  // Above the largest finite value the next step would be 65536 = infinity.
  if (a - 65504.0 >= 16.0) return sign | 0x7C00;
  return sign | best;
}

TEST(Fp16, ToFloatIsExactForEveryValue) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = fp16_to_float(static_cast<uint16_t>(h));
    // Five exponent bits sit above ten mantissa bits, with the sign in bit 15.
    const uint32_t exp = (h >> 10) & 0x1F, man = h & 0x3FF;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    // Exponent 31 means infinity for a zero mantissa and NaN otherwise. These patterns skip the
    // round trip below, since a NaN converts back to 0x7C00 whatever its mantissa was.
    if (exp == 0x1F) {
      EXPECT_TRUE(man ? std::isnan(f) : std::isinf(f)) << h;
      continue;
    }
    // Exponent 0 counts in steps of 2^-24; other exponents add the implicit 1024. For 0x3C00 the
    // exponent is 15 and the mantissa 0, giving 1024 * 2^-10 = 1.0.
    const double expect = exp == 0 ? sign * man * std::ldexp(1.0, -24) : sign * (1024 + man) * std::ldexp(1.0, static_cast<int>(exp) - 25);
    ASSERT_EQ(static_cast<double>(f), expect) << h;
    // The sign needs its own check because -0.0 == 0.0 would satisfy the comparison above.
    ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;
    // Every finite fp16 value converts back to itself.
    ASSERT_EQ(float_to_fp16(f), h) << h;
  }
}

TEST(Fp16, FromFloatRoundsTiesAwayFromZero) {
  struct Case {
    float in;
    uint16_t out;
  };
  // The first row separates this rule from ties-to-even, which would give 0x3C00. In the carry
  // row, 2^-14 - 2^-25 is 1023.5 steps of 2^-24; it rounds to 1024, and the carry runs into the
  // exponent field as 0x0400.
  const Case cases[] = {
      {1.0f + std::ldexp(1.0f, -11), 0x3C01},   // exact half above 1.0 rounds up
      {-(1.0f + std::ldexp(1.0f, -11)), 0xBC01},
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // 1.5 ulp: away from zero, not to even
      {std::ldexp(1.0f, -25), 0x0001},          // half the smallest subnormal
      {std::nextafter(std::ldexp(1.0f, -25), 0.0f), 0x0000},
      {3 * std::ldexp(1.0f, -25), 0x0002},      // subnormal tie 1.5 -> 2
      {std::ldexp(1.0f, -14) - std::ldexp(1.0f, -25), 0x0400},  // carry into the smallest normal
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},                       // rounds past the largest finite value
      {65536.0f, 0x7C00},
      {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00},
      {NAN, 0x7C00},
      {-0.0f, 0x8000},
      {0.0f, 0x0000},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_fp16(c.in), c.out) << c.in;
}

TEST(Fp16, FromFloatMatchesNearestReference) {
  std::mt19937 rng(5);
  std::vector<float> values;
  for (int i = 0; i < 400; ++i) {
    // Random bit patterns across the fp16 range, plus exact halfway points.
    const uint32_t e = 102 + rng() % 41;  // 2^-25 .. 2^15
    // The biased exponent runs from 102 to 142, so values reach from 2^-25 to just under 65536,
    // including the range that rounds to infinity.
    values.push_back(bits_to_float((e << 23) | (rng() & 0x7FFFFF)));
    // h stays at or below 0x7BFE, so h + 1 is still finite and a midpoint exists.
    const uint16_t h = static_cast<uint16_t>(rng() % 0x7BFF);
    // The midpoint needs one bit more than fp16 holds, which both double and float represent
    // exactly, so this is a true tie.
    values.push_back(static_cast<float>((static_cast<double>(fp16_to_float(h)) + fp16_to_float(h + 1)) / 2));
  }
  for (float v : values) {
    ASSERT_EQ(float_to_fp16(v), reference_fp16(v)) << v;
    ASSERT_EQ(float_to_fp16(-v), reference_fp16(-v)) << -v;
  }
}

TEST(QuantPacking, DocumentedBytesDecode) {
  // A group has 128 codes, hence 64 bytes at four bits; the bytes not listed are zero. Codes fill
  // a byte from its low bits, so 0x21 holds 1 and then 2. Widths 0 and 4 both read as four-bit
  // codes.
  const uint8_t q4[64] = {0x21};
  EXPECT_EQ(group_code(q4, 0, 0), 1u);
  EXPECT_EQ(group_code(q4, 4, 1), 2u);
  // Read from the low bit, 0xC8 gives 000, 001 and then two set bits. Bit 0 of 0x88 is clear,
  // making the third code 3, and its next three bits give 4.
  const uint8_t q3[48] = {0xC8, 0x88, 0x00};
  EXPECT_EQ(group_code(q3, 3, 0), 0u);
  EXPECT_EQ(group_code(q3, 3, 1), 1u);
  EXPECT_EQ(group_code(q3, 3, 2), 3u);  // bits 6, 7 and 8 straddle two bytes
  EXPECT_EQ(group_code(q3, 3, 3), 4u);
  // Width 5 is ternary and takes two bits a code: 0xC4 splits from the low end into 0, 1, 0, 3.
  const uint8_t t[32] = {0xC4};
  const uint32_t expect[4] = {0, 1, 0, 3};
  for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(group_code(t, 5, j), expect[j]);
  const uint8_t q1[16] = {0x05};
  EXPECT_EQ(group_code(q1, 1, 0), 1u);
  EXPECT_EQ(group_code(q1, 1, 1), 0u);
  EXPECT_EQ(group_code(q1, 1, 2), 1u);
}

TEST(QuantPacking, PutAndGetRoundTripEveryWidth) {
  std::mt19937 rng(3);
  for (uint32_t bits : {0u, 1u, 2u, 3u, 4u, 5u}) {
    const uint32_t cb = code_bits_of_bits(bits);
    std::vector<uint8_t> g(grouped_bytes_per_group(bits), 0);
    std::vector<uint32_t> codes(128);
    for (uint32_t j = 0; j < 128; ++j) {
      // The mask keeps a code within its width. Ternary code 2 is allowed here, since packing does
      // not depend on what a code means.
      codes[j] = rng() & ((1u << cb) - 1);
      put_group_code(g.data(), bits, j, codes[j]);
    }
    // Reading starts after all 128 writes, so a write that damaged a neighbouring code is caught.
    for (uint32_t j = 0; j < 128; ++j) ASSERT_EQ(group_code(g.data(), bits, j), codes[j]) << bits << " " << j;
  }
}

// The stored codebook is 28 levels in a fixed order: four 2-bit levels from index 0, eight 3-bit
// levels from 4 and sixteen 4-bit levels from 12.
std::vector<float> stored_levels() {
  std::vector<float> cb(28);
  const float two[4] = {-1.5f, -0.5f, 0.5f, 1.5f};
  for (int i = 0; i < 4; ++i) cb[i] = two[i] / 11.0f;
  for (int i = 0; i < 8; ++i) cb[4 + i] = (static_cast<float>(i) - 3.5f) * 0.05f;
  for (int i = 0; i < 16; ++i) cb[12 + i] = (static_cast<float>(i) - 7.5f) * 0.021f;
  return cb;
}

TEST(Codebooks, BooksScalesAndDerivedLevels) {
  std::vector<float> cb = stored_levels();
  const float two[4] = {-1.5f, -0.5f, 0.5f, 1.5f};
  // Undivided 2-bit levels make the expected bytes easy to follow: the scale is 1.5/127, so -0.5
  // becomes -42.33 and rounds to -42.
  for (int i = 0; i < 4; ++i) cb[i] = two[i];
  Codebooks b;
  build_codebooks(cb.data(), b);
  // The 28 stored levels are followed by three ternary and two 1-bit levels derived by
  // build_codebooks.
  ASSERT_EQ(b.levels.size(), 33u);
  EXPECT_EQ(b.global_scales[kWidth2Bit], 1.5f * 0.007874016f);
  const int8_t expect2[4] = {-127, -42, 42, 127};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.int8_books[kWidth2Bit][i], expect2[i]);
  for (int i = 4; i < 16; ++i) EXPECT_EQ(b.int8_books[kWidth2Bit][i], 0);
  // Ternary by code: 0 -> 0, 1 -> +127, unused 2 -> 0, 3 -> -127.
  const int8_t expect_t[4] = {0, 127, 0, -127};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.int8_books[kWidthTernary][i], expect_t[i]);
  EXPECT_EQ(b.int8_books[kWidth1Bit][0], -127);
  EXPECT_EQ(b.int8_books[kWidth1Bit][1], 127);
  // The comparisons below are exact, so these must be computed in float.
  const float t = 1.2240064f / std::sqrt(128.0f), o = 0.7978845f / std::sqrt(128.0f);
  EXPECT_EQ(b.levels[28], -t);
  EXPECT_EQ(b.levels[29], 0.0f);
  EXPECT_EQ(b.levels[30], t);
  EXPECT_EQ(b.levels[31], -o);
  EXPECT_EQ(b.levels[32], o);
  EXPECT_EQ(b.global_scales[kWidthTernary], t * 0.007874016f);
  EXPECT_EQ(b.global_scales[kWidth1Bit], o * 0.007874016f);
  const uint64_t offsets[5] = {0, 4, 12, 28, 31};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.offsets[i], offsets[i]);
  // Ternary levels are stored as -t, 0, t at 28 to 30, which is not code order: code 1 maps to 30
  // and code 3 to 28.
  EXPECT_EQ(level_index(b, 5, 0), 29u);
  EXPECT_EQ(level_index(b, 5, 1), 30u);
  EXPECT_EQ(level_index(b, 5, 2), 29u);  // unused code decodes as 0
  EXPECT_EQ(level_index(b, 5, 3), 28u);
  // Width 0 uses the 4-bit levels, so code 7 is 12 + 7 = 19.
  EXPECT_EQ(level_index(b, 0, 7), 19u);
  EXPECT_EQ(level_index(b, 3, 7), 11u);
  EXPECT_EQ(level_index(b, 1, 1), 32u);
  // Every stored-width entry is the level over the scale, rounded.
  for (int w : {kWidth3Bit, kWidth4Bit}) {
    const int n = w == kWidth3Bit ? 8 : 16;
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(b.int8_books[w][i], static_cast<int8_t>(std::round(b.levels[b.offsets[w] + i] / b.global_scales[w])));
  }

  // With all levels zero there is no largest magnitude to divide by; the scale falls back to 1 and
  // the book stays zero.
  std::vector<float> zeros(28, 0.0f);
  Codebooks z;
  build_codebooks(zeros.data(), z);
  EXPECT_EQ(z.global_scales[kWidth2Bit], 1.0f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(z.int8_books[kWidth2Bit][i], 0);
}

// A grouped tensor built in memory with random codes and scales.
struct GroupedFixture {
  // The view points into this buffer, so it must not be resized while the view is in use, and a
  // copied fixture would still view the original's bytes.
  std::vector<uint8_t> data;
  TensorView view;
  GroupedFixture(uint32_t rows, uint32_t cols, uint32_t bits, uint32_t seed) {
    // Columns round up to whole groups: 200 columns take two groups, and the last 56 positions are
    // padding. Each group also needs two bytes for its fp16 scale.
    const uint32_t groups = (cols + 127) / 128, bpg = grouped_bytes_per_group(bits);
    data.assign(static_cast<size_t>(rows) * groups * (bpg + 2), 0);
    std::mt19937 rng(seed);
    const uint32_t cb = code_bits_of_bits(bits);
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t k = 0; k < groups; ++k)
        for (uint32_t j = 0; j < 128; ++j) {
          uint32_t code = rng() & ((1u << cb) - 1);
          // Code 2 has no ternary level of its own, so it is replaced to keep the data to the
          // three codes in use.
          if (bits == 5 && code == 2) code = 3;
          put_group_code(data.data() + (static_cast<size_t>(r) * groups + k) * bpg, bits, j, code);
        }
    // The scales follow the codes of the whole tensor, in row and then group order, low byte
    // first.
    uint8_t* scales = data.data() + static_cast<size_t>(rows) * groups * bpg;
    for (uint32_t i = 0; i < rows * groups; ++i) {
      const uint16_t h = float_to_fp16(0.25f + static_cast<float>(rng() % 1000) / 400.0f);
      scales[2 * i] = static_cast<uint8_t>(h);
      scales[2 * i + 1] = static_cast<uint8_t>(h >> 8);
    }
    view.type = kTensorGrouped;
    view.ndim = 2;
    view.dims[0] = rows;
    view.dims[1] = cols;
    view.group = 128;
    view.bits = bits;
    view.data = data.data();
    view.size = data.size();
  }
};

// Double-precision re-derivation of one row.
std::vector<double> reference_row(const Codebooks& b, const TensorView& t, uint32_t row) {
  const uint32_t cols = t.dims[1], groups = (cols + 127) / 128, bpg = grouped_bytes_per_group(t.bits);
  const uint8_t* scales = t.data + static_cast<size_t>(t.dims[0]) * groups * bpg;
  std::vector<double> out(cols);
  for (uint32_t k = 0; k < groups; ++k) {
    const size_t g = static_cast<size_t>(row) * groups + k;
    const double s = fp16_to_float(static_cast<uint16_t>(scales[2 * g] | (scales[2 * g + 1] << 8)));
    double x[128];
    for (uint32_t j = 0; j < 128; ++j) {
      const uint32_t code = group_code(t.data + g * bpg, t.bits, j);
      double level;
      switch (t.bits) {
        // Levels are picked by literal index instead of through level_index, so a mistake there
        // cannot hide in the reference.
        case 1: level = code ? b.levels[32] : b.levels[31]; break;
        case 2: level = b.levels[code]; break;
        case 3: level = b.levels[4 + code]; break;
        case 5: level = code == 1 ? b.levels[30] : code == 3 ? b.levels[28] : 0.0; break;
        default: level = b.levels[12 + code]; break;
      }
      x[j] = level * s;
    }
    for (uint32_t i = 0; i < 128; ++i) {
      double v = 0.0;
      // The sign is the parity of the bits i and j share: i = 3, j = 1 share one bit and subtract,
      // i = 3, j = 3 share two and add.
      for (uint32_t j = 0; j < 128; ++j) v += (__builtin_popcount(i & j) & 1 ? -x[j] : x[j]);
      // Padding is dropped: with 200 columns, the second group keeps its first 72 values.
      if (k * 128 + i < cols) out[k * 128 + i] = v / std::sqrt(128.0);
    }
  }
  return out;
}

TEST(DequantizeRow, MatchesDoublePrecisionForEveryWidth) {
  std::vector<float> cb = stored_levels();
  Codebooks b;
  build_codebooks(cb.data(), b);
  for (uint32_t bits : {0u, 1u, 2u, 3u, 4u, 5u}) {
    // These widths cover one full group, a partly used last group and three full groups.
    for (uint32_t cols : {128u, 200u, 384u}) {
      GroupedFixture f(3, cols, bits, bits * 31 + cols);
      // Guard values past the row must survive: only N values are written.
      std::vector<float> out(cols + 8, 123.0f);
      for (uint32_t r = 0; r < 3; ++r) {
        dequantize_row(b, f.view, r, out.data());
        const std::vector<double> ref = reference_row(b, f.view, r);
        double mag = 0.0;
        // The tolerance follows the row's largest value because each output sums 128 terms, so its
        // error depends on them and not on its own size.
        for (double v : ref) mag = std::max(mag, std::fabs(v));
        for (uint32_t c = 0; c < cols; ++c)
          ASSERT_NEAR(out[c], ref[c], 1e-5 * mag + 1e-7) << "bits " << bits << " cols " << cols << " row " << r << " col " << c;
        for (uint32_t c = cols; c < cols + 8; ++c) ASSERT_EQ(out[c], 123.0f);
      }
    }
  }
}

TEST(DequantizeRow, ConstantLevelGroupConcentratesInElementZero) {
  std::vector<float> cb = stored_levels();
  // All codes are 0, so all 128 inputs are 1.0. Element zero adds them to 128 / sqrt(128) =
  // sqrt(128); the others have as many minus as plus signs and cancel to exactly zero.
  cb[12] = 1.0f;  // 4-bit code 0
  Codebooks b;
  build_codebooks(cb.data(), b);
  std::vector<uint8_t> data(64 + 2, 0);
  data[64] = 0x00;
  data[65] = 0x3C;  // scale 1.0
  TensorView t;
  t.type = kTensorGrouped;
  t.ndim = 2;
  t.dims[0] = 1;
  t.dims[1] = 128;
  t.group = 128;
  t.bits = 4;
  t.data = data.data();
  t.size = data.size();
  std::vector<float> out(128);
  dequantize_row(b, t, 0, out.data());
  EXPECT_NEAR(out[0], std::sqrt(128.0f), 1e-5f);
  for (int i = 1; i < 128; ++i) EXPECT_EQ(out[i], 0.0f) << i;
}

TEST(RowConversions, RequantizeAndFp16FollowDequantizedRows) {
  std::vector<float> cb = stored_levels();
  Codebooks b;
  build_codebooks(cb.data(), b);
  GroupedFixture f(4, 200, 0, 9);
  // Row 2 all zero scales: a zero row.
  const uint32_t groups = 2, bpg = 64;
  // Patching the scales in place works because the view reads the same buffer. Row 2 owns groups 4
  // and 5.
  uint8_t* scales = f.data.data() + 4 * groups * bpg;
  scales[2 * (2 * groups)] = scales[2 * (2 * groups) + 1] = 0;
  scales[2 * (2 * groups + 1)] = scales[2 * (2 * groups + 1) + 1] = 0;

  // The fill values 99 and -1 are not valid results for the zero row, so output left unwritten
  // would show.
  std::vector<int8_t> rows(4 * 200, 99);
  std::vector<float> rs(4, -1.0f);
  ASSERT_TRUE(requantize_rows_int8(b, f.view, 4, rows.data(), rs.data()));
  std::vector<float> row(200);
  for (uint32_t r = 0; r < 4; ++r) {
    dequantize_row(b, f.view, r, row.data());
    float m = 0.0f;
    for (float v : row) m = std::max(m, std::fabs(v));
    const float scale = m > 0.0f ? m * 0.007874016f : 1.0f;
    EXPECT_EQ(rs[r], scale) << r;
    for (uint32_t c = 0; c < 200; ++c) {
      // Multiplying by the reciprocal matters for the exact comparison: a direct division can
      // round differently.
      const float q = row[c] * (1.0f / scale);
      EXPECT_EQ(rows[r * 200 + c], static_cast<int8_t>(std::max(-128.0f, std::min(127.0f, std::round(q))))) << r << " " << c;
    }
  }
  EXPECT_EQ(rs[2], 1.0f);
  for (uint32_t c = 0; c < 200; ++c) EXPECT_EQ(rows[2 * 200 + c], 0);
  // Asking for five rows of a four-row tensor is refused.
  EXPECT_FALSE(requantize_rows_int8(b, f.view, 5, rows.data(), rs.data()));

  std::vector<uint16_t> h;
  dequantize_tensor_fp16(b, &f.view, h);
  ASSERT_EQ(h.size(), 4u * 200u);
  for (uint32_t r = 0; r < 4; ++r) {
    dequantize_row(b, f.view, r, row.data());
    for (uint32_t c = 0; c < 200; ++c) ASSERT_EQ(h[r * 200 + c], float_to_fp16(row[c]));
  }
  // h still holds 800 values from the call above, so the empty result shows that a tensor of
  // another type clears the output.
  TensorView fp16_view = f.view;
  fp16_view.type = kTensorFp16;
  dequantize_tensor_fp16(b, &fp16_view, h);
  EXPECT_TRUE(h.empty());
  h.assign(3, 1);
  dequantize_tensor_fp16(b, nullptr, h);
  EXPECT_TRUE(h.empty());
}

}  // namespace
