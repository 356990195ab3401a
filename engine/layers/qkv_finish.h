// The one-token step's finishing of the query, key and value projections,
// range by range as the projections deliver their rows (a MatvecTail): the
// short convolution of each range's channels and, once every row of a head
// is final, that head's norm and rotary step, for a key/value head also its
// append into the cache. It runs inside the projections' pool job, on the
// threads that computed the rows, so neither stage needs a pool job of its
// own. Every element sees the operations of the separate stages in their
// order: channels are independent in the convolution, heads in the
// finishing. Where the single-token attention follows, each finished query
// head is also quantised for it here (QueryCodes).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/kernels/weight_kernels.h"

struct FinishQkvJob;
struct JoinedAttention;
struct ShortConvolution;

struct QkvFinish {
  const ShortConvolution* conv = nullptr;  // null without convolution
  const FinishQkvJob* heads = nullptr;
  // Rows final so far per head: the query heads, then the key/value heads
  // (whose key and value rows both count). Zero before the projections.
  int32_t* ready = nullptr;
  // When set ([Hq][dqk] and [Hq]): each query head's quantize_block_int8,
  // made by the thread that finishes the head.
  int8_t* q_codes = nullptr;
  float* q_code_scales = nullptr;
  // When set (same numbering as ready): 1 once the head is finished, its
  // query codes made, stored with release by the thread that finished it.
  int32_t* finished = nullptr;
  // Rows of all the product's matrices final so far, the output gate's
  // among them (added with release once a range's work here is done).
  std::atomic<int32_t> rows_final{0};
  // When set: the attention that the projections' parts go on to
  // (run_joined_attention_part), in the same pool job.
  JoinedAttention* attention = nullptr;
};

// The MatvecTail body; matrices 0, 1, 2 are q, k, v, any others (the
// output gate) need nothing but their count.
void qkv_rows_done(void* user, int32_t matrix, int32_t row_begin, int32_t row_end);

// The MatvecTail's parts_done where an attention joins the projections.
void qkv_parts_done(void* user, int32_t part, int32_t parts);

// Asks, before a range of q, k or v rows is computed, for the convolution's
// weights and history rows of its channels: they have usually left the
// caches since the previous token, and the range's convolution reads them
// right after the rows.
void qkv_rows_ahead(void* user, int32_t matrix, int32_t row_begin, int32_t row_end);

// The tail over `finish` for one token's projections.
MatvecTail qkv_finish_tail(QkvFinish& finish);
