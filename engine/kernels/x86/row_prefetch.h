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

// Groups of look-ahead of a block of four rows: 2 KiB of each row's codes at
// 4 bits. A block of Rows rows looks kPrefetchGroups * 4 / Rows groups
// ahead: the same bytes in flight.
inline constexpr int32_t kPrefetchGroups = 32;
struct RowPrefetch {
  int32_t group = 0;  // next group asked for, within row `row`
  int32_t row = 0;    // first of its block's rows, from the block's first
};
// The stream's start for rows of `groups` groups in blocks of Rows rows.
template <int Rows = 4>
static inline RowPrefetch start_row_prefetch(int32_t groups) {
  RowPrefetch pf;
  pf.group = kPrefetchGroups * 4 / Rows;
  while (pf.group >= groups && groups > 0) {
    pf.group -= groups;
    pf.row += Rows;
  }
  return pf;
}
// One request (the next group of a block's rows, where those rows exist)
// and the step past it.
template <int Rows = 4>
static inline void step_row_prefetch(RowPrefetch& pf, const uint8_t* codes, int64_t row_stride,
                                     int64_t group_bytes, int32_t groups, int32_t ahead_rows) {
  if (pf.row + Rows <= ahead_rows) {
    const char* p = reinterpret_cast<const char*>(codes + pf.row * row_stride + pf.group * group_bytes);
#pragma GCC unroll 16
    for (int k = 0; k < Rows; ++k) _mm_prefetch(p + k * row_stride, _MM_HINT_T0);
  }
  if (++pf.group == groups) {
    pf.group = 0;
    pf.row += Rows;
  }
}
