// General attention: new tokens against one layer's key/value cache, one
// (token, query head) item at a time, or over an int8 cache up to four
// query heads of one token and key/value head at a time (a head block),
// sharing every key and value row they load.
//
// Serves the coded cache always, and the int8 cache when the processor
// flag is clear or the single-token path finds no live slot. Results are
// identical with the flag set and clear: every score is an exact int8 dot
// product and the float steps do not depend on the path.
#pragma once

#include <cstdint>

#include "engine/layers/kv_cache.h"

struct ThreadPool;

struct AttendHeadsJob {
  const KvCache* cache = nullptr;
  int32_t layer = 0;
  int32_t n = 0;                 // sequence length after the new tokens
  int32_t first = 0;             // position of token row 0
  int32_t query_heads = 0;
  int32_t heads_per_item = 1;    // a head block's heads (1: items are (token, head))
  bool local = false;
  int32_t ring = 0;
  int32_t floor = 0;             // max(n - ring, P), the same for every token
  const int32_t* slot_map = nullptr;
  const float* q_rows = nullptr; // [T][Hq*dqk], normed and rotated
  float score_scale = 0.0f;      // 1/sqrt(dqk)
  float* attn_rows = nullptr;    // [T][Hq*dv], output
};

// The most query heads of a head block.
inline constexpr int32_t kMaxHeadsPerItem = 4;

// The heads of a head block: over an int8 cache, the largest divisor of the
// query heads per key/value head up to kMaxHeadsPerItem that still leaves
// `tokens` tokens an item for each of `threads` threads; 1 (no blocks)
// otherwise. (A block does the work of its heads in about half their time
// alone, so where blocks would leave threads without an item, single heads
// finish first.)
int32_t attention_heads_per_item(const KvCache& cache, int32_t tokens, int32_t query_heads, int32_t threads);

// The parts of a pool job over `items` items on `threads` threads: at most
// one a thread and at least one item a part. Part p takes the items
// [pool_part_begin(items, p, parts), pool_part_begin(items, p + 1, parts)),
// as parallel_for cuts them.
inline int32_t attention_job_parts(int32_t items, int32_t threads) {
  return items < threads ? items : (threads < 1 ? 1 : threads);
}

// Fills a job for `tokens` new tokens of layer `layer` (ring, kind, slot map,
// floor and head blocks from the cache and the threads that will run it)
// and returns its item count.
int32_t make_attend_heads_job(AttendHeadsJob& job, const KvCache& cache, int32_t layer,
                              int32_t first, int32_t tokens, int32_t query_heads,
                              const float* q_rows, float* attn_rows, int32_t threads = 1);

// Asks for piece `piece` of `pieces` of the int8 cache rows that part
// `part` reads in a one-token attention of layer `layer` over slots 0 ..
// used_slots - 1, run as a job on a pool of `threads` threads (items cut
// as make_attend_heads_job cuts them, a contiguous range to a part): the
// key and value rows of its items' key/value heads, with their scales. A
// hint only; nothing for a coded cache.
void prefetch_attention_items(const KvCache& cache, int32_t layer, int32_t used_slots, int32_t part,
                              int32_t threads, int32_t piece, int32_t pieces);

// Items begin .. end-1 in ascending order.
void attend_heads(const AttendHeadsJob& job, int32_t begin, int32_t end);
void attend_heads_job(void* job, int32_t begin, int32_t end);
// The job over `items` items on the pool, in contiguous ranges.
void run_attend_heads(ThreadPool& pool, AttendHeadsJob& job, int32_t items);

// The rows of the live slots, row j at base + slots[j] * stride (n values
// each): out[j] = q . row j, the exact int8 sum.
void dot_live_rows(const int8_t* q, const int8_t* base, const int32_t* slots, int32_t count, int64_t stride,
                   int32_t n, int32_t* out);
// The same for `heads` query heads over the same rows (head b's codes at q +
// b * n, its dots at out + b * count), each row loaded once for all heads
// where the vector path allows.
void dot_live_rows_heads(const int8_t* q, int32_t heads, const int8_t* base, const int32_t* slots, int32_t count,
                         int64_t stride, int32_t n, int32_t* out);
// out[e] += c[j] * row j[e] for j = 0 .. count-1 in turn, each a product
// then a sum, e < n.
void add_scaled_live_rows(float* out, const int8_t* base, const int32_t* slots, const float* c, int32_t count,
                          int64_t stride, int32_t n);
// The same for `heads` outputs over the same rows, outs[b] with the
// coefficients coefs[b]: the bits of one call per head.
void add_scaled_live_rows_heads(float* const* outs, const float* const* coefs, int32_t heads, const int8_t* base,
                                const int32_t* slots, int32_t count, int64_t stride, int32_t n);
// One head's scores over the live slots, s[j] = (k[j] * float(dots[j])) * f
// with k[j] the slot's key scale (two products, in that order); returns
// their maximum, -1e30 when none is larger, NaN scores passed over. Where
// the maximum is zero, which zero (+0 or -0) comes back may depend on the
// path: it is only subtracted from scores before fast_exp, and both give
// e^s the same bits (s - 0 is s, and the exponential of either zero is 1).
float score_live_slots(const int32_t* dots, const float* key_scales, float f, int32_t count, float* scores);
// The value rows' coefficients from the exponentials, in place:
// e[j] = v[j] * (e[j] * w), v[j] the slot's value scale.
void weight_live_slots(float* e, const float* value_scales, float w, int32_t count);
