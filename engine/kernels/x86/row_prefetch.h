// The rolling request stream of the one-token row kernels, shared by the
// AVX2 and AVX-512 files: while a block of four rows works through its
// groups, it asks for the codes kPrefetchGroups groups further along the
// same four rows, running on into the rows of the next blocks (at most
// `ahead_rows` rows past the block's first exist). The hardware prefetchers
// do not give four interleaved rows such a stream on their own.
//
// Static, so that each including file keeps its own copy, built with its own
// flags.
#pragma once

#if !defined(__SSE__)
#error "row_prefetch.h is for x86 files"
#endif

#include <immintrin.h>

#include <cstdint>

// Groups of look-ahead: 2 KiB of each row's codes at 4 bits.
inline constexpr int32_t kPrefetchGroups = 32;

struct RowPrefetch {
  int32_t group = kPrefetchGroups;  // next group asked for, within row `row`
  int32_t row = 0;                  // first of its four rows, from the block's first
};

// The stream's start for rows of `groups` groups.
static inline RowPrefetch start_row_prefetch(int32_t groups) {
  RowPrefetch pf;
  while (pf.group >= groups && groups > 0) {
    pf.group -= groups;
    pf.row += 4;
  }
  return pf;
}

// One request (the next group of four rows, where those rows exist) and the
// step past it.
static inline void step_row_prefetch(RowPrefetch& pf, const uint8_t* codes, int64_t row_stride,
                                     int64_t group_bytes, int32_t groups, int32_t ahead_rows) {
  if (pf.row + 4 <= ahead_rows) {
    const char* p = reinterpret_cast<const char*>(codes + pf.row * row_stride + pf.group * group_bytes);
    _mm_prefetch(p, _MM_HINT_T0);
    _mm_prefetch(p + row_stride, _MM_HINT_T0);
    _mm_prefetch(p + 2 * row_stride, _MM_HINT_T0);
    _mm_prefetch(p + 3 * row_stride, _MM_HINT_T0);
  }
  if (++pf.group == groups) {
    pf.group = 0;
    pf.row += 4;
  }
}
