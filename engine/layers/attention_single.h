// Single-token attention over the int8 cache: one query position against
// the live slots of one layer, the slots cut into chunks that the pool's
// threads take as ranges their parts own (part_claims.h), each chunk giving a partial
// softmax result that the caller merges. Scores are int8 dot products; the
// weighted value sum writes the weights as 21-bit fixed-point numbers in
// three 7-bit planes and takes int8 dot products with the transposed values.
//
// Also the layer's attention dispatch (fast path, general path, fallback).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/kernels/part_claims.h"
#include "engine/layers/attention.h"
#include "engine/layers/kv_cache.h"

struct ThreadPool;
struct EngineContext;

// True when the int8 single-token path applies to this cache: int8 entries,
// processor flag set, dqk a multiple of 16 and dv a multiple of 4.
bool single_token_path_applies(const KvCache& cache);

// Work that follows one token's attention head by head: heads_done(user,
// h0, h1) runs once the outputs of query heads [h0, h1) are final, for
// ranges that together cover every query head once. It runs inside the
// attention's pool job: on the single-token path on the thread that merged
// the heads (the query heads of one key/value head), on the general path on
// the thread that attended them; where the pool does not run the job in
// parallel, on the calling thread after the attention. parts_done, when
// set, runs inside such a job only: on each of the job's `parts` parts
// (part: its index) once that part has no attention work left, so that work
// which needs every head can follow in the same job (it must wait there for
// the heads of the others, which are all being computed by then).
struct AttentionTail {
  void (*heads_done)(void* user, int32_t first_head, int32_t end_head) = nullptr;
  void* user = nullptr;
  void (*parts_done)(void* user, int32_t part, int32_t parts) = nullptr;
};

// One token's query already quantised head by head where its heads became
// final: codes [Hq][dqk] and scales [Hq] of quantize_block_int8 over each
// head's dqk values. Given to the single-token path, it reads them (the
// scales times the score factor) instead of quantising the query itself,
// which would leave the other threads waiting before the attention's job.
struct QueryCodes {
  const int8_t* codes = nullptr;
  const float* scales = nullptr;
};

// Attention of the query at position p (f32 [Hq][dqk], normed and rotated)
// into out (f32 [Hq][dv]). False when no slot is live; out is then
// untouched and the tail not called. `scale` is the score factor
// (1/sqrt(dqk)), `floor` the window floor max(n - ring, P) of the call.
// The partial results of a key/value head's chunks are merged by the
// thread that finishes its last chunk. tail and codes (the query's
// quantisation, when already made) may be null.
bool attend_single_token(const KvCache& cache, ThreadPool& pool, int32_t layer, int32_t p,
                         const float* query, float* out, const int32_t* slot_map, int32_t ring,
                         bool local, float scale, int32_t floor, const AttentionTail* tail = nullptr,
                         const QueryCodes* codes = nullptr);

// The same with the engine's cache and pool.
bool attend_single_token(EngineContext& engine, int32_t layer, int32_t p, const float* query,
                         float* out, const int32_t* slot_map, int32_t ring, bool local,
                         float scale, int32_t floor);

// Asks for piece `piece` of `pieces` of the cache rows that part `part` of
// the layer's next single-token attention on a pool of `threads` threads
// owns: the key rows, scales and transposed value rows of its work items'
// slots, a layer's live slots taken to be its first used ones in order
// (as in a layer without a window). A hint for the thread that runs that
// part (pool worker `part`), which takes its own items first. Nothing is
// read.
void prefetch_attention_part(const KvCache& cache, int32_t layer, int32_t used_slots, int32_t part,
                             int32_t threads, int32_t piece, int32_t pieces);

// Chunk split of L live slots for `kv_heads` heads when m = max(1,
// 2*threads / kv_heads), or m = 1 inside a pool job.
struct AttentionSplit {
  int32_t splits = 0, chunk = 0, chunks = 0;
};
AttentionSplit plan_attention_split(int32_t live, int32_t m);

// One token's attention work over `live` slots on a pool of `threads`
// threads (`nested`: from inside a pool job): its chunk split, its work
// items (key/value head by chunk) and the parts that own them.
struct SingleTokenWork {
  AttentionSplit split;
  int32_t items = 0;
  int32_t parts = 0;
};
SingleTokenWork single_token_work(int32_t live, int32_t kv_heads, int32_t threads, bool nested);

// The pool job's captures.
struct AttendChunkJob {
  int32_t group = 0;
  int32_t stride = 0;                     // W, the transposed row length
  PartClaims* claims = nullptr;           // the work items, owned by the job's parts
  int32_t chunks = 0;
  int32_t chunk = 0;
  int32_t live = 0;
  const int32_t* slots = nullptr;
  const int8_t* q8 = nullptr;             // [Hq][dqk]
  int32_t qk_head_dim = 0;
  const float* q_scales = nullptr;        // [Hq], times the score factor
  const int8_t* keys = nullptr;
  int32_t key_stride = 0;                 // Hkv*dqk
  const float* key_scales = nullptr;
  int32_t kv_heads = 0;
  const float* value_scales = nullptr;
  float* partials = nullptr;              // {max, sum, acc[dv]} per (h, c, l)
  int32_t partial_width = 0;              // dv + 2
  const int8_t* values_t = nullptr;
  int32_t v_head_dim = 0;
  std::atomic<int32_t>* chunks_done = nullptr;  // per key/value head
  float* out = nullptr;                         // [Hq][dv]
  const AttentionTail* tail = nullptr;
};
void attend_chunk(AttendChunkJob& job, int32_t part);
// The outputs of key/value head h's query heads from its chunks' partial
// results (job.partials, job.chunks, job.group, job.partial_width,
// job.v_head_dim into job.out): the softmax-weighted merge, by the library
// exponential.
void merge_kv_head(const AttendChunkJob& job, int32_t h);
// out[e] = ((((0 + weights[0] * row0[e]) + weights[1] * row1[e]) + ...) +
// weights[count-1] * row_{count-1}[e]) * inv for e < n, row c at rows + c *
// stride: the merge's weighted sum, each product and sum rounded on its own.
void merge_chunk_rows(const float* rows, size_t stride, const float* weights, int32_t count, float inv,
                      int32_t n, float* out);
void merge_chunk_rows_reference(const float* rows, size_t stride, const float* weights, int32_t count,
                                float inv, int32_t n, float* out);
void attend_chunk_job(void* job, int32_t begin, int32_t end);

// scores[l*256 + i] = key_scale(slot_i) * q_scales[l] * (q8_l . key(slot_i))
// for l < group, i < n (n <= 256).
void score_chunk(const int8_t* q8, const float* q_scales, int32_t group, int32_t dqk,
                 const int8_t* keys, int32_t key_stride, const float* key_scales,
                 int32_t scale_stride, const int32_t* slots, int32_t n, float* scores);
void score_chunk_reference(const int8_t* q8, const float* q_scales, int32_t group, int32_t dqk,
                           const int8_t* keys, int32_t key_stride, const float* key_scales,
                           int32_t scale_stride, const int32_t* slots, int32_t n, float* scores);

// acc[e] = (Dlow + 128*Dmid + 16384*Dhigh) * factor, Dx the dot product of
// plane x (bytes 0..127) with values[e*stride .. + length); the combination
// is taken in 64-bit integers.
void accumulate_value_planes(const uint8_t* high, const uint8_t* mid, const uint8_t* low,
                             int32_t length, const int8_t* values, int32_t stride, int32_t dv,
                             float* acc, float factor);
void accumulate_value_planes_reference(const uint8_t* high, const uint8_t* mid,
                                       const uint8_t* low, int32_t length, const int8_t* values,
                                       int32_t stride, int32_t dv, float* acc, float factor);

// e[k] = fast_exp(s[k] - m) for k < n (vectorised with the flag set on
// x86-64, with NEON on Arm64; the same bits either way).
void exp_shifted(const float* s, float m, float* e, int32_t n);

// The same for `group` query heads sharing the value rows: head l's high,
// mid and low planes at planes + (3l + 0, 1, 2) * plane_size, its dv
// results at acc + l * acc_stride, scaled by factors[l]. Each value row is
// read once for all heads.
void accumulate_value_planes_group(const uint8_t* planes, size_t plane_size, int32_t group,
                                   int32_t length, const int8_t* values, int32_t stride,
                                   int32_t dv, float* acc, int32_t acc_stride,
                                   const float* factors);

// Softmax weights of one query head over a chunk's n slots, written as
// 21-bit fixed-point numbers into three 7-bit planes at index slot - base
// (the planes must be zero there beforehand): max score M (from -3e38),
// e_k = exp(s_k - M), w_k = e_k * value_scale_k (into w), the sum of e_k
// (sixteen running lanes, k mod 16, then a fixed pairwise tree) and the
// largest w_k (from 0).
struct ChunkWeights {
  float max = 0.0f, sum = 0.0f, largest = 0.0f;
};
ChunkWeights chunk_weights(const float* scores, const float* value_scales, const int32_t* slots,
                           int32_t n, int32_t base, float* w, uint8_t* high, uint8_t* mid,
                           uint8_t* low);
ChunkWeights chunk_weights_reference(const float* scores, const float* value_scales,
                                     const int32_t* slots, int32_t n, int32_t base, float* w,
                                     uint8_t* high, uint8_t* mid, uint8_t* low);

// The weights and planes of one chunk's `group` query heads (head l's n
// scores at scores + l*score_stride): head l's three planes at planes + (3l
// + 0, 1, 2) * plane_size, zeroed over [0, length) and then written by
// chunk_weights at slot - base; its max and sum to partials[l *
// partial_width + 0, 1]; factors[l] = its largest weight / 2097151. e: room
// for n floats.
void chunk_group_weights(const float* scores, int32_t score_stride, int32_t group,
                         const float* value_scales, const int32_t* slots, int32_t n,
                         int32_t base, int32_t length, uint8_t* planes, size_t plane_size,
                         float* e, float* partials, int32_t partial_width, float* factors);

// The row of a token at position p of a many-token call that finds no
// live slot: the general attention's, for every query head.
void attend_token_without_slots(const KvCache& cache, int32_t layer, int32_t p, const float* query,
                                float* out, const int32_t* slot_map, int32_t ring, bool local,
                                float scale, int32_t floor);

// run_attend_tokens: attend_single_token for each of `tokens` tokens at
// positions first + i. A token that finds no live slot gets the general
// attention's row instead of keeping a stale one.
struct AttendTokensJob {
  const KvCache* cache = nullptr;
  ThreadPool* pool = nullptr;
  int32_t layer = 0;
  int32_t first = 0;
  const float* q_rows = nullptr;
  int32_t q_stride = 0;
  float* out_rows = nullptr;
  int32_t out_stride = 0;
  const int32_t* slot_map = nullptr;
  int32_t ring = 0;
  bool local = false;
  float scale = 0.0f;
  int32_t floor = 0;
};
void attend_tokens_job(void* job, int32_t begin, int32_t end);
void run_attend_tokens(ThreadPool& pool, AttendTokensJob& job, int32_t tokens);
// The call's job from the layer's general-attention job (its cache, layer,
// first position, rows and slot rules; rows strided by the cache's head
// shape).
AttendTokensJob attend_tokens_job_of(const AttendHeadsJob& heads, ThreadPool& pool);

// One token's general attention with its tail, run by the parts of the
// pool job that makes the query, key and value rows instead of a job of
// its own: each part, once it has no rows left to take, waits for the
// heads its items read and attends them, waits for every row (the tail
// reads the output gate's), and runs the tail of its heads and parts_done.
// The parts attend the items that the attention's own job would give them,
// so every result bit and every request ahead for a part's cache rows stay
// as they are, and the pool hands off once for the projections, the
// attention and what the tail joins.
struct JoinedAttention {
  AttendHeadsJob heads;
  const AttentionTail* tail = nullptr;
  const ThreadPool* pool = nullptr;  // its caller's wait work runs while part 0 waits
  int32_t items = 0;
  int32_t parts = 0;  // the attention's own part count
  // Set by the rows' job: per head (the query heads, then the key/value
  // heads) nonzero once final, stored with release; and the rows of all
  // its matrices final so far, out of rows_total.
  const int32_t* finished = nullptr;
  const std::atomic<int32_t>* rows_final = nullptr;
  int32_t rows_total = 0;
  std::atomic<uint8_t> ran{0};  // the parts attended (else the caller must)
};

// Prepares attend_layer(cache, pool, layer, first, 1, q_rows, attn_rows,
// tail) to join the job that makes q_rows: false when that call would not
// run the general attention with the tail as a parallel pool job (the
// single-token path applies, no tail, fewer than two parts), or the query
// heads do not fall into groups of the key/value heads.
bool prepare_joined_attention(const KvCache& cache, ThreadPool& pool, int32_t layer, int32_t first,
                              const float* q_rows, float* attn_rows, const AttentionTail* tail,
                              JoinedAttention& job);

// Part `part` of the rows' job of `parts` parts, all running side by side.
// A rows' job of fewer parts than the attention's runs nothing here (ran
// stays clear); parts beyond the attention's have nothing to attend.
void run_joined_attention_part(JoinedAttention& job, int32_t part, int32_t parts);

// The layer's attention for `tokens` new tokens at positions first ..
// (q_rows normed and rotated, [T][Hq*dqk]) into attn_rows ([T][Hq*dv]):
// the int8 single-token path when it applies (for several tokens, all of
// them together where attend_tokens_together runs; the general path for a
// token without live slots), the general path otherwise.
// With one token, tail (which may be null) follows the heads, and codes
// (which may be null) are q_rows quantised for the single-token path.
void attend_layer(const KvCache& cache, ThreadPool& pool, int32_t layer, int32_t first,
                  int32_t tokens, const float* q_rows, float* attn_rows,
                  const AttentionTail* tail = nullptr, const QueryCodes* codes = nullptr);
