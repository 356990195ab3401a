#include "engine/layers/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/hadamard.h"
#include "engine/kernels/int8_dot.h"
#include "engine/kernels/prefetch_bytes.h"
#include "engine/kernels/thread_pool.h"
#include "engine/kernels/thread_scratch.h"
#include "engine/layers/attention_isa.h"

namespace {

// Per-thread buffers of the general attention, grown only.
struct HeadsScratch {
  std::vector<float> scores;       // one per live slot (and head of a block)
  std::vector<int32_t> slots;      // the live slots of the item's position
  std::vector<float> query;        // coded cache: the transformed query
  std::vector<int8_t> q8;          // int8 query (every head of a block)
  std::vector<int8_t> row;         // one decoded key or value row
  std::vector<int32_t> dots;       // the key dot products (every head of a block)
  std::vector<float> key_scales;   // the live slots' key and value scales
  std::vector<float> value_scales;
};

HeadsScratch& heads_scratch() {
  thread_local HeadsScratch scratch;
  return scratch;
}

// Decodes head codes of width b into int8 codebook entries.
void decode_coded_row(const uint8_t* codes, int32_t n, int32_t bits, const int8_t* book,
                      int8_t* out) {
  if (bits == 4 && n % 2 == 0) {
    for (int32_t i = 0; i + 1 < n; i += 2) {
      const uint8_t b = codes[i >> 1];
      out[i] = book[b & 15];
      out[i + 1] = book[b >> 4];
    }
    return;
  }
  if (bits == 2 && n % 4 == 0) {
    for (int32_t i = 0; i + 3 < n; i += 4) {
      const uint8_t b = codes[i >> 2];
      out[i] = book[b & 3];
      out[i + 1] = book[(b >> 2) & 3];
      out[i + 2] = book[(b >> 4) & 3];
      out[i + 3] = book[b >> 6];
    }
    return;
  }
  for (int32_t i = 0; i < n; ++i) out[i] = book[unpack_kv_code(codes, i, bits)];
}

// e_j = fast_exp(s_j - max) for j < count, in place.
void exp_shifted_scores(float* scores, int32_t count, float max) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    exp_shifted_avx2(scores, max, scores, count);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    exp_shifted_neon(scores, max, scores, count);
    return;
  }
#endif
  for (int32_t j = 0; j < count; ++j) scores[j] = fast_exp(scores[j] - max);
}

// Softmax weights in place: e_j = exp(s_j - max); returns 1 / sum.
float softmax_weights(float* scores, int32_t count, float max) {
  exp_shifted_scores(scores, count, max);
  float sum = 0.0f;
  for (int32_t j = 0; j < count; ++j) sum += scores[j];
  return 1.0f / sum;
}

// out[e] += c * v[e] for e < n.
void add_scaled_row(float* out, const int8_t* v, float c, int32_t n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    add_scaled_int8_row_avx2(out, v, c, n);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    add_scaled_int8_row_neon(out, v, c, n);
    return;
  }
#endif
  for (int32_t e = 0; e < n; ++e) out[e] += c * float(v[e]);
}

}  // namespace

void dot_live_rows(const int8_t* q, const int8_t* base, const int32_t* slots, int32_t count, int64_t stride,
                   int32_t n, int32_t* out) {
#if defined(VARNEL_ISA_X86)
  if (!cpu_feature_flag() && cpu_use_vector()) {
    dot_slot_rows_avx2(q, base, slots, count, stride, n, out);
    return;
  }
#endif
  for (int32_t j = 0; j < count; ++j) out[j] = dot_int8(q, base + slots[j] * stride, n);
}

void dot_live_rows_heads(const int8_t* q, int32_t heads, const int8_t* base, const int32_t* slots, int32_t count,
                         int64_t stride, int32_t n, int32_t* out) {
#if defined(VARNEL_ISA_X86)
  if (!cpu_feature_flag() && cpu_use_vector() &&
      dot_slot_rows_heads_avx2(q, heads, base, slots, count, stride, n, out))
    return;
#endif
  for (int32_t b = 0; b < heads; ++b)
    dot_live_rows(q + size_t(b) * size_t(n), base, slots, count, stride, n, out + size_t(b) * size_t(count));
}

void add_scaled_live_rows(float* out, const int8_t* base, const int32_t* slots, const float* c, int32_t count,
                          int64_t stride, int32_t n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    add_scaled_slot_rows_avx2(out, base, slots, c, count, stride, n);
    return;
  }
#endif
  for (int32_t j = 0; j < count; ++j) add_scaled_row(out, base + slots[j] * stride, c[j], n);
}

void add_scaled_live_rows_heads(float* const* outs, const float* const* coefs, int32_t heads, const int8_t* base,
                                const int32_t* slots, int32_t count, int64_t stride, int32_t n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    add_scaled_slot_rows_heads_avx2(outs, coefs, heads, base, slots, count, stride, n);
    return;
  }
#endif
  for (int32_t b = 0; b < heads; ++b) add_scaled_live_rows(outs[b], base, slots, coefs[b], count, stride, n);
}

float score_live_slots(const int32_t* dots, const float* key_scales, float f, int32_t count, float* scores) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) return score_slots_avx2(dots, key_scales, f, count, scores);
#endif
  float max = -1e30f;
  for (int32_t j = 0; j < count; ++j) {
    scores[j] = (key_scales[j] * float(dots[j])) * f;
    if (scores[j] > max) max = scores[j];
  }
  return max;
}

void weight_live_slots(float* e, const float* value_scales, float w, int32_t count) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    weight_slots_avx2(e, value_scales, w, count);
    return;
  }
#endif
  for (int32_t j = 0; j < count; ++j) e[j] = value_scales[j] * (e[j] * w);
}

namespace {

// Reads one byte of each live slot's key row before one token's dot
// products walk the rows. These loads go out many at once, so the rows
// (which the rest of the model has usually pushed out of the caches since
// the previous token) come in together. On the machine this was measured
// on, the dot products' own requests ahead (prefetch instructions, also
// when made for every row at once) left the rows arriving a few at a
// time. The value rows are left to the value sums' requests: reading them
// here as well made the attention 4 to 13 % slower where the rows were
// still in the last-level cache, and the decode step no faster.
void touch_key_rows(const int8_t* keys, int64_t stride, const int32_t* slots, int32_t count) {
  uint32_t sum = 0;
  for (int32_t j = 0; j < count; ++j) sum += static_cast<uint32_t>(keys[slots[j] * stride]);
  // Keeps the loads, whose values nothing uses.
  __asm__ volatile("" : : "r"(sum));
}

// Head g's scales of the live slots (a cache row holds kv_heads of them).
void gather_slot_scales(const float* scales, const int32_t* slots, int32_t count, int32_t kv_heads, int32_t g,
                        float* out) {
  for (int32_t j = 0; j < count; ++j) out[j] = scales[size_t(slots[j]) * size_t(kv_heads) + size_t(g)];
}

// 1 / sum_j e[b][j] for B heads' exponentials (rows of `count`), each sum
// taken over j in turn from 0 as softmax_weights takes it. The B chains do
// not depend on each other, so they run side by side.
template <int B>
void inverse_sums(const float* e, int32_t count, float* inverse) {
  float sum[B];
#pragma GCC unroll 4
  for (int b = 0; b < B; ++b) sum[b] = 0.0f;
  for (int32_t j = 0; j < count; ++j)
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) sum[b] += e[size_t(b) * size_t(count) + size_t(j)];
#pragma GCC unroll 4
  for (int b = 0; b < B; ++b) inverse[b] = 1.0f / sum[b];
}

void inverse_sums_of(int32_t heads, const float* e, int32_t count, float* inverse) {
  switch (heads) {
    case 2: inverse_sums<2>(e, count, inverse); break;
    case 3: inverse_sums<3>(e, count, inverse); break;
    case 4: inverse_sums<4>(e, count, inverse); break;
    default:
      for (int32_t b = 0; b < heads; ++b) inverse_sums<1>(e + size_t(b) * size_t(count), count, inverse + b);
  }
}

void attend_one_item(const AttendHeadsJob& job, int32_t item, HeadsScratch& sc) {
  const KvCache& cache = *job.cache;
  const KvShape& sh = cache.shape;
  const int32_t hq = job.query_heads, hkv = sh.kv_heads;
  const int32_t dqk = sh.qk_head_dim, dv = sh.v_head_dim;
  const int32_t group = hq / hkv;
  const int32_t t = item / hq, h = item % hq, g = h / group;
  const int32_t p = job.first + t;
  const size_t l = size_t(job.layer);
  const int32_t b = cache.kv_bits;

  const float* x = job.q_rows + size_t(t) * size_t(hq) * dqk + size_t(h) * dqk;
  if (b != 0) {
    float* tq = grow_scratch(sc.query, size_t(dqk));
    std::memcpy(tq, x, size_t(dqk) * sizeof(float));
    hadamard_transform_scaled(tq, dqk);
    x = tq;
  }
  int8_t* q8 = grow_scratch(sc.q8, size_t(dqk));
  const float q_scale = encode_int8_head(x, dqk, q8);
  const float f = job.score_scale * q_scale;

  float* out = job.attn_rows + size_t(t) * size_t(hq) * dv + size_t(h) * dv;
  std::fill(out, out + dv, 0.0f);
  const int32_t* slots = sc.slots.data();
  const int32_t count =
      collect_live_slots(cache, job.slot_map, job.ring, job.local, p, job.floor, sc.slots.data());
  if (count == 0) return;
  float* scores = sc.scores.data();
  float max = -1e30f;
  if (b == 0) {
    if (job.n - job.first == 1) touch_key_rows(cache.k_int8[l] + size_t(g) * dqk, int64_t(hkv) * dqk, slots, count);
    int32_t* dots = sc.dots.data();
    float* key_scales = sc.key_scales.data();
    dot_live_rows(q8, cache.k_int8[l] + size_t(g) * dqk, slots, count, int64_t(hkv) * dqk, dqk, dots);
    gather_slot_scales(cache.k_scales[l], slots, count, hkv, g, key_scales);
    max = score_live_slots(dots, key_scales, f, count, scores);
  } else {
    const size_t krow = size_t(b) * hkv * dqk / 8, khead = size_t(b) * dqk / 8;
    int8_t* row = grow_scratch(sc.row, size_t(std::max(dqk, dv)));
    const float* kn = cache.k_norms[l];
    for (int32_t j = 0; j < count; ++j) {
      const size_t s = size_t(slots[j]);
      decode_coded_row(cache.k_codes[l] + s * krow + g * khead, dqk, b, cache.kv_code_book, row);
      const int32_t dot = dot_int8(q8, row, dqk);
      scores[j] = ((kn[s * hkv + g] * cache.kv_decode_scale) * float(dot)) * f;
      if (scores[j] > max) max = scores[j];
    }
  }
  const float w = softmax_weights(scores, count, max);
  if (b == 0) {
    // Each slot's weight becomes its value row's coefficient, in place.
    float* value_scales = sc.value_scales.data();
    gather_slot_scales(cache.v_scales[l], slots, count, hkv, g, value_scales);
    weight_live_slots(scores, value_scales, w, count);
    add_scaled_live_rows(out, cache.v_int8[l] + size_t(g) * dv, slots, scores, count, int64_t(hkv) * dv, dv);
  } else {
    const size_t vrow = size_t(b) * hkv * dv / 8, vhead = size_t(b) * dv / 8;
    int8_t* row = sc.row.data();
    const float* vn = cache.v_norms[l];
    for (int32_t j = 0; j < count; ++j) {
      const size_t s = size_t(slots[j]);
      decode_coded_row(cache.v_codes[l] + s * vrow + g * vhead, dv, b, cache.kv_code_book, row);
      const float c = vn[s * hkv + g] * ((scores[j] * w) * cache.kv_decode_scale);
      add_scaled_row(out, row, c, dv);
    }
    hadamard_transform_scaled(out, dv);
  }
}

// B heads of one token, all of one key/value head (item t * (Hq / B) + m:
// token t, heads B*m .. B*m + B - 1), sharing each key and value row they
// load. The float steps are those of B ordinary items, in the same order,
// so the outputs are the same bits.
void attend_head_block(const AttendHeadsJob& job, int32_t item, HeadsScratch& sc) {
  const KvCache& cache = *job.cache;
  const KvShape& sh = cache.shape;
  const int32_t hq = job.query_heads, hkv = sh.kv_heads;
  const int32_t dqk = sh.qk_head_dim, dv = sh.v_head_dim;
  const int32_t B = job.heads_per_item, group = hq / hkv;
  const int32_t t = item / (hq / B), a = B * (item % (hq / B)), g = a / group;
  const size_t l = size_t(job.layer);
  const float* q_rows = job.q_rows + size_t(t) * hq * dqk;
  float* attn_rows = job.attn_rows + size_t(t) * hq * dv;

  int8_t* q8 = grow_scratch(sc.q8, size_t(B) * dqk);
  float f[kMaxHeadsPerItem];
  float* outs[kMaxHeadsPerItem];
  for (int32_t b = 0; b < B; ++b) {
    f[b] = job.score_scale * encode_int8_head(q_rows + size_t(a + b) * dqk, dqk, q8 + size_t(b) * dqk);
    outs[b] = attn_rows + size_t(a + b) * dv;
  }
  std::fill(outs[0], outs[0] + size_t(B) * dv, 0.0f);

  const int32_t* slots = sc.slots.data();
  const int32_t count =
      collect_live_slots(cache, job.slot_map, job.ring, job.local, job.first + t, job.floor, sc.slots.data());
  if (count == 0) return;
  if (job.n - job.first == 1) touch_key_rows(cache.k_int8[l] + size_t(g) * dqk, int64_t(hkv) * dqk, slots, count);
  // The heads of the block share the slots' scales.
  float* key_scales = sc.key_scales.data();
  float* value_scales = sc.value_scales.data();
  gather_slot_scales(cache.k_scales[l], slots, count, hkv, g, key_scales);
  gather_slot_scales(cache.v_scales[l], slots, count, hkv, g, value_scales);
  const int8_t* keys = cache.k_int8[l] + size_t(g) * dqk;
  const float* coefs[kMaxHeadsPerItem];
  dot_live_rows_heads(q8, B, keys, slots, count, int64_t(hkv) * dqk, dqk, sc.dots.data());
  for (int32_t b = 0; b < B; ++b) {
    float* scores = sc.scores.data() + size_t(b) * count;
    const int32_t* dots = sc.dots.data() + size_t(b) * count;
    exp_shifted_scores(scores, count, score_live_slots(dots, key_scales, f[b], count, scores));
    coefs[b] = scores;
  }
  // Each head's weights, as softmax_weights makes them, then its value
  // rows' coefficients, in place.
  float inverse[kMaxHeadsPerItem];
  inverse_sums_of(B, sc.scores.data(), count, inverse);
  for (int32_t b = 0; b < B; ++b)
    weight_live_slots(sc.scores.data() + size_t(b) * count, value_scales, inverse[b], count);
  add_scaled_live_rows_heads(outs, coefs, B, cache.v_int8[l] + size_t(g) * dv, slots, count, int64_t(hkv) * dv,
                             dv);
}

}  // namespace

int32_t attention_heads_per_item(const KvCache& cache, int32_t tokens, int32_t query_heads, int32_t threads) {
  const KvShape& sh = cache.shape;
  if (tokens < 1 || cache.kv_bits != 0 || sh.kv_heads <= 0 || query_heads % sh.kv_heads != 0) return 1;
  const int32_t group = query_heads / sh.kv_heads;
  for (int32_t b = std::min(group, kMaxHeadsPerItem); b > 1; --b)
    if (group % b == 0 && int64_t(tokens) * (query_heads / b) >= threads) return b;
  return 1;
}

int32_t make_attend_heads_job(AttendHeadsJob& job, const KvCache& cache, int32_t layer,
                              int32_t first, int32_t tokens, int32_t query_heads,
                              const float* q_rows, float* attn_rows, int32_t threads) {
  job.cache = &cache;
  job.layer = layer;
  job.n = first + tokens;
  job.first = first;
  job.query_heads = query_heads;
  job.local = kv_layer_is_local(cache, layer);
  job.ring = kv_layer_ring(cache, layer);
  job.slot_map = kv_layer_slot_map(cache, layer);
  job.floor = std::max(job.n - job.ring, cache.prefix_slots);
  job.q_rows = q_rows;
  job.attn_rows = attn_rows;
  job.score_scale = 1.0f / std::sqrt(float(cache.shape.qk_head_dim));
  job.heads_per_item = attention_heads_per_item(cache, tokens, query_heads, threads);
  return tokens * (query_heads / job.heads_per_item);
}

void prefetch_attention_items(const KvCache& cache, int32_t layer, int32_t used_slots, int32_t part,
                              int32_t threads, int32_t piece, int32_t pieces) {
  const KvShape& sh = cache.shape;
  if (layer < 0 || size_t(layer) >= cache.layer_slot_count.size() || cache.kv_bits != 0 || pieces < 1 ||
      piece < 0 || piece >= pieces || sh.kv_heads < 1 || sh.query_heads % sh.kv_heads != 0)
    return;
  const size_t l = size_t(layer);
  if (!cache.k_int8[l] || !cache.v_int8[l]) return;
  const int32_t per_item = attention_heads_per_item(cache, 1, sh.query_heads, threads);
  const int32_t items = sh.query_heads / per_item, group = sh.query_heads / sh.kv_heads;
  const int32_t parts = attention_job_parts(items, threads);
  if (part < 0 || part >= parts) return;
  const int32_t first = pool_part_begin(items, part, parts), end = pool_part_begin(items, part + 1, parts);
  if (first >= end) return;
  const int32_t live = std::min(used_slots, cache.layer_slot_count[l]);
  const size_t s0 = size_t(int64_t{live} * piece / pieces), s1 = size_t(int64_t{live} * (piece + 1) / pieces);
  const size_t hkv = size_t(sh.kv_heads), dqk = size_t(sh.qk_head_dim), dv = size_t(sh.v_head_dim);
  const int32_t g0 = first * per_item / group, g1 = (end * per_item - 1) / group;
  for (int32_t g = g0; g <= g1; ++g)
    for (size_t s = s0; s < s1; ++s) {
      prefetch_bytes<0, 3>(cache.k_int8[l] + (s * hkv + size_t(g)) * dqk, dqk);
      prefetch_bytes<0, 3>(cache.v_int8[l] + (s * hkv + size_t(g)) * dv, dv);
    }
  // The scales of all heads of a slot share their lines.
  prefetch_bytes<0, 3>(cache.k_scales[l] + s0 * hkv, (s1 - s0) * hkv * sizeof(float));
  prefetch_bytes<0, 3>(cache.v_scales[l] + s0 * hkv, (s1 - s0) * hkv * sizeof(float));
}

void attend_heads(const AttendHeadsJob& job, int32_t begin, int32_t end) {
  if (begin >= end) return;
  HeadsScratch& sc = heads_scratch();
  const KvCache& cache = *job.cache;
  // A position has at most min(p + 1, P) prefix and `ring` ring slots.
  const size_t most =
      size_t(std::max(std::min(job.n, cache.prefix_slots + job.ring), 1));
  grow_scratch(sc.slots, most);
  const size_t heads = size_t(std::max(job.heads_per_item, 1));
  grow_scratch(sc.scores, heads * most);
  grow_scratch(sc.dots, heads * most);
  grow_scratch(sc.key_scales, most);
  grow_scratch(sc.value_scales, most);
  for (int32_t i = begin; i < end; ++i) {
    if (job.heads_per_item > 1)
      attend_head_block(job, i, sc);
    else
      attend_one_item(job, i, sc);
  }
}

void attend_heads_job(void* job, int32_t begin, int32_t end) {
  attend_heads(*static_cast<const AttendHeadsJob*>(job), begin, end);
}

void run_attend_heads(ThreadPool& pool, AttendHeadsJob& job, int32_t items) {
  parallel_for(&pool, items, attend_heads_job, &job);
}
