// Quantising float matrices into grouped tensors, the way model files are
// exported: per 128-value group rotate by the scaled Walsh-Hadamard
// transform, choose the fp16 scale, pick the nearest level of the width.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/kernels/hadamard.h"
#include "engine/model/fp16.h"
#include "engine/model/quant_tensor.h"
#include "tools/modelwriter/model_writer.h"

// Turns float rows into packed codes plus one fp16 scale per group. The stored levels made here
// are the usual codebook argument of quantize_grouped_from_floats, which extracts the levels for
// one width, then fits and packs each group independently. Level order is a contract: the 2-bit
// set fills indices 0 to 3, the 3-bit set 4 to 11 and the 4-bit set 12 to 27, and the helpers
// index by those positions. For example, 1.5104 is stored as about 0.1335.
std::vector<float> default_codebook_levels() {
  // Reconstruction levels that minimise the squared error for unit-normal
  // values, divided by sqrt(128): a rotated group of unit norm then spreads
  // over the levels as designed.
  static const double two[4] = {-1.5104, -0.4528, 0.4528, 1.5104};
  static const double three[8] = {-2.1520, -1.3439, -0.7560, -0.2451, 0.2451, 0.7560, 1.3439, 2.1520};
  static const double four[16] = {-2.7326, -2.0690, -1.6180, -1.2562, -0.9424, -0.6568, -0.3881, -0.1284,
                                  0.1284,  0.3881,  0.6568,  0.9424,  1.2562,  1.6180,  2.0690,  2.7326};
  const double s = std::sqrt(128.0);
  std::vector<float> out;
  out.reserve(28);
  for (double v : two) out.push_back(static_cast<float>(v / s));
  for (double v : three) out.push_back(static_cast<float>(v / s));
  for (double v : four) out.push_back(static_cast<float>(v / s));
  return out;
}

namespace {

// Parallel arrays: code[i] is the bit pattern stored when level[i] is picked, so both must have
// the same length and order.
struct WidthLevels {
  std::vector<float> level;
  std::vector<uint32_t> code;
};

// An unhandled width gives empty lists, which nearest cannot accept.
WidthLevels levels_of(uint32_t bits, const std::vector<float>& cb) {
  WidthLevels w;
  switch (code_width_of_bits(bits)) {
    case kWidth2Bit:
      for (uint32_t i = 0; i < 4; ++i) w.level.push_back(cb[i]), w.code.push_back(i);
      break;
    case kWidth3Bit:
      for (uint32_t i = 0; i < 8; ++i) w.level.push_back(cb[4 + i]), w.code.push_back(i);
      break;
    case kWidth4Bit:
      for (uint32_t i = 0; i < 16; ++i) w.level.push_back(cb[12 + i]), w.code.push_back(i);
      break;
    case kWidthTernary: {
      const float t = ternary_level();
      w.level = {-t, 0.0f, t};
      // The codes are the two-bit two's complement of -1, 0 and 1, so -1 is stored as 3.
      w.code = {3, 0, 1};
      break;
    }
    case kWidth1Bit: {
      const float o = one_bit_level();
      w.level = {-o, o};
      w.code = {0, 1};
      break;
    }
    default: break;
  }
  return w;
}

// Reads level[0] unconditionally, so the list must not be empty. The strict comparison lets the
// earlier level win a tie: with the 1-bit levels, 0 picks the negative one.
size_t nearest(const WidthLevels& w, float v) {
  size_t best = 0;
  float best_err = std::fabs(v - w.level[0]);
  for (size_t i = 1; i < w.level.size(); ++i) {
    const float e = std::fabs(v - w.level[i]);
    if (e < best_err) best_err = e, best = i;
  }
  return best;
}

// Rounds through fp16 so that fitting works with the very scale a reader will decode. Zero,
// negative and NaN inputs give 0, and larger values are capped at 65504, the largest finite fp16.
float fp16_scale(double s) {
  if (!(s > 0.0)) return 0.0f;
  if (s > 65504.0) s = 65504.0;
  return fp16_to_float(float_to_fp16(static_cast<float>(s)));
}

}  // namespace

std::vector<uint8_t> quantize_grouped_from_floats(const float* values, uint64_t rows, uint64_t cols, uint32_t bits,
                                                  const std::vector<float>& codebook) {
  const uint32_t G = kModelGroupSize;
  // Rounds up: 200 columns make 2 groups, the second padded with 56 zeros.
  const uint64_t groups = (cols + G - 1) / G;
  const uint64_t bpg = grouped_bytes_per_group(bits);
  std::vector<uint8_t> out;
  // The codebook length is checked for every width, since levels_of may read up to index 27.
  if (bpg == 0 || codebook.size() < kModelCodebookLength) return out;
  out.assign(rows * groups * (bpg + 2), 0);
  const WidthLevels w = levels_of(bits, codebook);
  // All codes come first, then two scale bytes per group.
  uint8_t* scales = out.data() + rows * groups * bpg;
  float x[kModelGroupSize];
  size_t pick[kModelGroupSize];
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t k = 0; k < groups; ++k) {
      for (uint32_t j = 0; j < G; ++j) {
        const uint64_t col = k * G + j;
        x[j] = col < cols ? values[r * cols + col] : 0.0f;
      }
      hadamard_transform_scaled(x, static_cast<int>(G));
      // Two starting scales (the group's norm, for which the levels are
      // made, and the largest value over the largest level), each refined by
      // alternating nearest-level picks and least-squares refits; the one
      // with the smaller error wins.
      double ss = 0.0, peak = 0.0;
      for (uint32_t j = 0; j < G; ++j) {
        ss += static_cast<double>(x[j]) * x[j];
        peak = std::max(peak, static_cast<double>(std::fabs(x[j])));
      }
      double top = 0.0;
      for (float l : w.level) top = std::max(top, static_cast<double>(std::fabs(l)));
      const double starts[2] = {std::sqrt(ss), top > 0.0 ? peak / top : 0.0};
      float s = 0.0f;
      double best_err = -1.0;
      for (double start : starts) {
        float cand = fp16_scale(start);
        size_t cand_pick[kModelGroupSize];
        for (int round = 0; round < 4; ++round) {
          // A zero scale maps every value to 0 instead of dividing by zero, which covers an
          // all-zero group.
          const float inv = cand > 0.0f ? 1.0f / cand : 0.0f;
          double num = 0.0, den = 0.0;
          for (uint32_t j = 0; j < G; ++j) {
            cand_pick[j] = nearest(w, x[j] * inv);
            const double l = w.level[cand_pick[j]];
            num += l * x[j];
            den += l * l;
          }
          // Leaving here, after the picks and before another refit, keeps cand_pick matched to
          // cand. At most three refits happen.
          if (round == 3 || !(den > 0.0 && num > 0.0)) break;
          // For fixed picks the best scale is sum(l*x) / sum(l*l): levels 0.5 and -0.5 with values
          // 1 and -2 give 1.5 / 0.5 = 3.
          const float next = fp16_scale(num / den);
          if (next == cand) break;
          cand = next;
        }
        double err = 0.0;
        for (uint32_t j = 0; j < G; ++j) {
          const double e = x[j] - static_cast<double>(w.level[cand_pick[j]]) * cand;
          err += e * e;
        }
        // The negative start value makes the first candidate win outright; on equal errors the
        // norm-based one stays.
        if (best_err < 0.0 || err < best_err) {
          best_err = err;
          s = cand;
          std::memcpy(pick, cand_pick, sizeof pick);
        }
      }
      // With 2 groups per row, row 1 group 0 is group 2: codes at 2 * bpg, scale at bytes 4 and 5,
      // low byte first.
      uint8_t* g = out.data() + (r * groups + k) * bpg;
      for (uint32_t j = 0; j < G; ++j) put_group_code(g, bits, j, w.code[pick[j]]);
      const uint16_t h = float_to_fp16(s);
      scales[2 * (r * groups + k)] = static_cast<uint8_t>(h);
      scales[2 * (r * groups + k) + 1] = static_cast<uint8_t>(h >> 8);
    }
  }
  return out;
}
