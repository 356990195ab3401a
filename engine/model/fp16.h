// IEEE half-precision conversions.
//
// fp16 -> float is exact (subnormals, infinities and NaNs included).
// float -> fp16 rounds to nearest with ties AWAY from zero, which is how the
// model files' fp16 data is made; the hardware conversions (F16C,
// _Float16) round ties to even and would differ on exact halves, so the
// conversion is written out by hand. Magnitudes below 2^-25 become zero;
// magnitudes from 2^16 up, infinities and NaNs become infinity (sign kept).
#pragma once

#include <cstddef>
#include <cstdint>

float fp16_to_float(uint16_t h);
uint16_t float_to_fp16(float f);

// Bulk forms over n values.
void fp16_to_float_n(const uint16_t* src, float* dst, size_t n);
void float_to_fp16_n(const float* src, uint16_t* dst, size_t n);

// Reads the fp16 value at a possibly unaligned byte address (little-endian).
// Out of line on purpose: this header is included by instruction-set files,
// which must not carry inline bodies.
uint16_t load_fp16_bits(const void* p);
