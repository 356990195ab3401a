// The per-thread record of the engine: how many parallel sections enclose
// the code running on this thread, and the kernels' scratch buffers.
//
// Every thread (the caller and each pool worker) gets its own record on first
// use. Scratch buffers only grow, so a kernel running in steady state
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ThreadScratch {
  // Parallel sections enclosing this thread's current code; a pool job
  // issued while it is at least 1 runs serially on this thread.
  int32_t nesting_depth = 0;

  // Kernel scratch. A kernel must not call another kernel that uses the
  // same buffer while it holds a pointer into it.
  std::vector<int8_t> decode_rows;    // decoded weight rows and row tiles (batch products)
  std::vector<int16_t> widened_rows;  // a block's decoded rows widened to 16 bits (batch products)
  std::vector<float> row_scales;      // a row block's group scales as floats
  std::vector<float> group_factors;   // s_w * a[g] per group (and token), set by the caller
  std::vector<float> token_sums;      // per-token accumulators of a row block
  std::vector<int8_t> expanded_act;   // the batch activation laid out in token blocks
  std::vector<int32_t> tile_sums;     // per row-tile row and group: 128 * the entry sum
  std::vector<float> tile_factors;    // per token-block token and group: s_w * a[t][g]
  std::vector<float> floats;          // general float scratch for other kernels
  // Moving cached rows to new slots: the gathered rows of one region, and
  // one key head decoded for its re-rotation.
  std::vector<uint8_t> moved_rows;
  std::vector<float> moved_head;
};

// This thread's record, created on first use.
ThreadScratch& thread_scratch();

// Grows `buffer` to at least `count` elements (never shrinks) and returns
// its data.
template <class T>
T* grow_scratch(std::vector<T>& buffer, size_t count) {
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}
