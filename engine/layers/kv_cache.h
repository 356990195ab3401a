// Key/value cache: geometry, the one anonymous mapping that holds every
// layer's keys and values (and the n-gram memory rows), growth, and the
// per-token append of normed, rotated keys as int8 rows or b-bit codes.
//
// Positions below `prefix_slots` keep fixed slots; later positions go into a
// ring behind them (a shorter ring and a slot map of their own for local
// layers). A slot is live for a query when the slot map still holds the
// position the query expects there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/model/page_mapping.h"

struct ThreadPool;
struct EngineContext;

// Text for the error a caller reports when the cache mapping cannot be made.
inline constexpr const char* kKvMappingErrorText = "cannot map the key/value cache";

// Model dimensions the cache needs, copied from the header at load.
struct KvShape {
  int32_t layer_count = 0;
  int32_t query_heads = 0;
  int32_t kv_heads = 0;
  int32_t qk_head_dim = 0;
  int32_t v_head_dim = 0;
  int32_t model_dim = 0;
  int32_t memory_layer_count = 0;
  int32_t local_window = 0;
  uint64_t global_layer_mask = 0;
};

struct KvCache {
  KvShape shape;

  // Rings, fixed at load by the cache sizing.
  int32_t global_ring = 0;
  int32_t local_ring = 0;   // 0: no local layer
  int32_t max_ring = 0;
  int32_t memory_ring = 0;

  // Geometry of the current sequence.
  int32_t max_slots = 0;
  int32_t prefix_slots = 0;
  int32_t cache_capacity = 0;
  int32_t memory_slot_count = 0;
  int32_t layout_prefix_slots = 0;
  std::vector<int32_t> layer_slot_count;
  std::vector<int32_t> layer_slot_stride;
  std::vector<int32_t> slot_positions;        // global layers, -1 = empty
  std::vector<int32_t> local_slot_positions;  // local layers; empty without a local ring

  KvMapping cache_mapping;

  // Per-layer regions of the int8 cache (null in the coded cache).
  std::vector<int8_t*> k_int8;    // [S][Hkv][dqk]
  std::vector<int8_t*> v_int8;    // [S][Hkv][dv]
  std::vector<int8_t*> v_int8_t;  // [Hkv][dv][W], W = layer_slot_stride
  std::vector<float*> k_scales;   // [S][Hkv]
  std::vector<float*> v_scales;   // [S][Hkv]
  // Per-layer regions of the coded cache (null in the int8 cache).
  std::vector<uint8_t*> k_codes;  // S rows of floor(b*Hkv*dqk/8) bytes
  std::vector<uint8_t*> v_codes;  // S rows of floor(b*Hkv*dv/8) bytes
  std::vector<float*> k_norms;    // [S][Hkv]
  std::vector<float*> v_norms;    // [S][Hkv]
  // N-gram memory rows: int8 [K][M][d] and f32 [K][M][d/32].
  int8_t* memory_rows = nullptr;
  float* memory_row_scales = nullptr;

  // Entry format: 0 = int8 rows, else 2, 3 or 4-bit codes.
  int32_t kv_bits = 0;
  float kv_thresholds[15] = {};
  float kv_decode_scale = 1.0f;
  int8_t kv_code_book[16] = {};  // int8 codebook of width kv_bits
};

// --- Shape and code constants (load time) ---------------------------------

// Sets kv_bits, the 2^bits - 1 thresholds between neighbouring levels
// ((c[i] + c[i+1]) * 0.70710677), the decode scale (global_scale *
// 1.4142135) and the int8 book. bits 0 selects the int8 cache.
void set_kv_code_constants(KvCache& cache, int32_t bits, const float* levels,
                           const int8_t* int8_book, float global_scale);

// --- Slot rules ----------------------------------------------------------

bool kv_layer_is_local(const KvCache& cache, int32_t layer);
int32_t kv_layer_ring(const KvCache& cache, int32_t layer);
const int32_t* kv_layer_slot_map(const KvCache& cache, int32_t layer);

// p below the prefix: p itself; else prefix + (p - prefix) mod ring
// (ring 0: p).
inline int32_t kv_slot_of(int32_t position, int32_t prefix, int32_t ring) {
  if (position < prefix || ring <= 0) return position;
  return prefix + (position - prefix) % ring;
}

// Live slots of a query at `position`, prefix part then ring part, written to
// `out` (room for min(position + 1, P) + ring entries). `floor` is
// max(n - ring, P) for the call. Returns the count.
int32_t collect_live_slots(const KvCache& cache, const int32_t* slot_map, int32_t ring,
                           bool local, int32_t position, int32_t floor, int32_t* out);

// Most tokens one forward call may append: min(32, shortest ring in use), at
// least 1. A longer call would make two of its tokens share a ring slot.
int32_t kv_max_tokens_per_call(const KvCache& cache);

// --- Layout, growth, sequences --------------------------------------------

// Lays the cache out for cache_capacity, prefix_slots and the rings, reusing
// the mapping when it is large enough (contents kept). False when a needed
// mapping cannot be made: every region pointer is then null and
// cache_mapping is empty.
bool layout_kv_cache(KvCache& cache);

// Enlarges the cache to `capacity` slots (above cache_capacity), keeping
// every cached row and rebuilding the transposed values. False when the new
// mapping cannot be made; the cache is then left exactly as it was.
bool grow_kv_cache(KvCache& cache, int32_t capacity);

// The same over the engine's cache (engine.kv).
bool layout_kv_cache(EngineContext& engine);
bool grow_kv_cache(EngineContext& engine, int32_t capacity);

// Cache part of starting a sequence: max_slots = m, prefix clamped to
// [0, m], capacity min(P + max_ring, m) (at least 1), layout, slot maps all
// -1. False when the mapping cannot be made.
bool reset_kv_sequence(KvCache& cache, int32_t max_slots, int32_t prefix);

// Before appending positions first .. n-1: grows the cache to
// min(n, max_slots, P + max_ring) slots when needed and records the
// positions in the slot maps. False when growth fails (maps untouched).
bool prepare_kv_positions(KvCache& cache, int32_t first, int32_t n);

// --- Entry coding -----------------------------------------------------------

// int8 head coding: scale = max|x| * (1/127) (1 when 0), codes rounded half
// away from zero and saturated. Returns the scale.
float encode_int8_head(const float* x, int32_t n, int8_t* codes);

// b-bit coding of one head in place: x becomes its scaled Walsh-Hadamard
// transform; the n*b/8 code bytes are rewritten; returns the norm.
float encode_coded_head(float* x, int32_t n, int32_t bits, const float* thresholds,
                        uint8_t* codes);

// Code i of a packed b-bit head (little-endian bit stream).
inline int32_t unpack_kv_code(const uint8_t* codes, int32_t i, int32_t bits) {
  const int32_t bit = bits * i;
  const int32_t byte = bit >> 3;
  const int32_t shift = bit & 7;
  uint32_t v = uint32_t(codes[byte]) >> shift;
  if (shift + bits > 8) v |= uint32_t(codes[byte + 1]) << (8 - shift);
  return int32_t(v & ((1u << bits) - 1u));
}

// Rotary step on the two halves of one head by the cosine and sine rows c
// and z: x[i] = fma(c, x[i], -(z * x[i+half])) and x[i+half] = fma(c,
// x[i+half], z * x[i]), both from the values before the step. A re-rotation
// of cached keys should use this same step.
void rotate_head_halves(float* x, int32_t half, const float* c, const float* z);

// Asks for share `part` of `parts` of layer `layer`'s cache rows of slots
// 0 .. used_slots - 1 (keys, values in the layout the attention reads, and
// their scales or norms), so that a later attention finds them near. A hint
// only: nothing is read or written.
void prefetch_kv_layer(const KvCache& cache, int32_t layer, int32_t used_slots, int32_t part, int32_t parts);

// Asks for the entries of key/value head `head` in slots [slot_begin,
// slot_end) of a layer of an int8 cache (nothing for a coded one): the
// head's key row and scales of each slot and its transposed value rows
// over those slots. Nothing is read.
void prefetch_kv_head_slots(const KvCache& cache, int32_t layer, int32_t head, int32_t slot_begin,
                            int32_t slot_end);

// --- Append ---------------------------------------------------------------

// One layer's finishing of q and k (per-head norm, rotary embedding) and the
// append of k and v into the slots of positions first+begin .. first+end-1.
struct FinishQkvJob {
  int32_t query_heads = 0;
  float* q_rows = nullptr;            // [T][Hq*dqk], in place
  int32_t qk_head_dim = 0;
  const uint16_t* q_norm = nullptr;   // fp16 [dqk]
  const uint16_t* k_norm = nullptr;   // fp16 [dqk]
  KvCache* cache = nullptr;
  const float* rope_cos = nullptr;    // row (p - rope_first), dqk/2 floats
  const float* rope_sin = nullptr;
  int32_t rope_first = 0;
  int32_t first = 0;                  // position of token row 0
  int32_t kv_heads = 0;
  float* k_rows = nullptr;            // [T][Hkv*dqk], in place
  int32_t ring = 0;
  int32_t v_head_dim = 0;
  float* v_rows = nullptr;            // [T][Hkv*dv], in place in the coded cache
  int32_t layer = 0;
};

void finish_qkv_and_append_kv(FinishQkvJob& job, int32_t begin, int32_t end);
void finish_qkv_job(void* job, int32_t begin, int32_t end);
// Head `item` of a one-token job: item < Hq finishes query head item, the
// others finish key/value head item - Hq and append it.
void finish_qkv_head(const FinishQkvJob& job, int32_t item);
// Aborts (always, not only in debug builds) when `tokens` rows of the job
// would not fit: more tokens than the ring (two would write the same slot),
// or a slot outside the laid-out cache.
void check_kv_append(const FinishQkvJob& job, int32_t tokens);
// Runs the job over `tokens` rows on the pool, after check_kv_append: one
// token's heads are spread over the pool; several tokens on the int8 cache
// are split by key/value head (and query heads by token), so that no two
// threads write the same lines of the transposed value rows; otherwise by
// token rows.
void run_finish_qkv(ThreadPool& pool, FinishQkvJob& job, int32_t tokens);
