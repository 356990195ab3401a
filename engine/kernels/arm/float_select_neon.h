// Lane-wise comparisons that keep the scalar code's choices, for the NEON
// files whose float results must match their references bit for bit.
// select_greater(a, b) is a > b ? a : b and select_less(a, b) a < b ? a : b,
// lane by lane: a NaN in a gives b, and of two equal zeros b is kept, as the
// references' comparisons do (and x86's maxps and minps). NEON's own max and
// min would pass NaN on or pick +0.
//
// Static, so that each including file keeps its own copy, built with its own
// flags: nothing compiled here can stand in for baseline code.
#pragma once

#if !defined(__ARM_NEON)
#error "float_select_neon.h is for files built with NEON"
#endif

#include <arm_neon.h>

static inline float32x4_t select_greater(float32x4_t a, float32x4_t b) {
  return vbslq_f32(vcgtq_f32(a, b), a, b);
}

static inline float32x4_t select_less(float32x4_t a, float32x4_t b) {
  return vbslq_f32(vcltq_f32(a, b), a, b);
}
