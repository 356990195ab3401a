#include "engine/model/fp16.h"

#include <cstring>

float fp16_to_float(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t man = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (man << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112u) << 23) | (man << 13);
  } else if (man == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise the significand into a single-precision normal.
    int e = -1;
    do {
      man <<= 1;
      ++e;
    } while ((man & 0x400u) == 0);
    bits = sign | ((112u - static_cast<uint32_t>(e)) << 23) | ((man & 0x3FFu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t float_to_fp16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  uint32_t mag = bits & 0x7FFFFFFFu;
  if (mag >= 0x47800000u) return static_cast<uint16_t>(sign | 0x7C00u);  // >= 2^16, inf, NaN
  if (mag < 0x33000000u) return sign;                                    // < 2^-25
  if (mag >= 0x38800000u) {
    // Normal range: add half of the last kept place, then truncate. A carry
    // out of the mantissa raises the exponent (up to infinity).
    uint32_t r = mag + 0x00001000u;
    return static_cast<uint16_t>(sign | (((r >> 23) - 112u) << 10) | ((r >> 13) & 0x3FFu));
  }
  // Subnormal range: value / 2^-24 = significand * 2^(e + 1), e in [-25, -15].
  int e = static_cast<int>(mag >> 23) - 127;
  uint32_t sig = (mag & 0x7FFFFFu) | 0x800000u;
  int shift = -(e + 1);
  uint32_t h = (sig + (1u << (shift - 1))) >> shift;
  return static_cast<uint16_t>(sign | h);
}

void fp16_to_float_n(const uint16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = fp16_to_float(src[i]);
}

void float_to_fp16_n(const float* src, uint16_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = float_to_fp16(src[i]);
}

uint16_t load_fp16_bits(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
