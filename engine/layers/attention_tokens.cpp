#include "engine/layers/attention_tokens.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/cpu_features.h"
#include "engine/kernels/thread_pool.h"
#include "engine/kernels/thread_scratch.h"
#include "engine/layers/attention.h"
#include "engine/layers/attention_single.h"
#include "engine/layers/attention_single_isa.h"
#include "engine/layers/attention_tokens_isa.h"

// --- Kernels ---------------------------------------------------------------------

void score_slot_window_reference(const int8_t* q8, const float* q_scales, int32_t rows,
                                 int32_t dqk, const int8_t* keys, int32_t key_stride,
                                 const float* key_scales, int32_t scale_stride, int32_t first,
                                 int32_t n, float* scores, int32_t score_stride) {
  for (int32_t i = 0; i < n; ++i) {
    const size_t s = size_t(first + i);
    const int8_t* key = keys + s * size_t(key_stride);
    const float ks = key_scales[s * size_t(scale_stride)];
    for (int32_t r = 0; r < rows; ++r) {
      const int8_t* q = q8 + size_t(r) * dqk;
      int32_t dot = 0;
      for (int32_t j = 0; j < dqk; ++j) dot += int32_t(q[j]) * int32_t(key[j]);
      scores[size_t(r) * score_stride + i] = (ks * q_scales[r]) * float(dot);
    }
  }
}

void score_slot_window(const int8_t* q8, const float* q_scales, int32_t rows, int32_t dqk,
                       const int8_t* keys, int32_t key_stride, const float* key_scales,
                       int32_t scale_stride, int32_t first, int32_t n, float* scores,
                       int32_t score_stride) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag() && dqk % 16 == 0 && dqk <= 256) {
    score_slot_window_avx512(q8, q_scales, rows, dqk, keys, key_stride, key_scales, scale_stride,
                             first, n, scores, score_stride);
    return;
  }
#endif
  score_slot_window_reference(q8, q_scales, rows, dqk, keys, key_stride, key_scales,
                              scale_stride, first, n, scores, score_stride);
}

void interleave_value_slots_reference(const int8_t* values_t, int32_t stride, int32_t dv,
                                      int32_t length, int8_t* out) {
  for (int32_t s = 0; s < length; ++s)
    for (int32_t e = 0; e < dv; ++e)
      out[(size_t(s / 4) * dv + e) * 4 + s % 4] = values_t[size_t(e) * stride + s];
}

void interleave_value_slots(const int8_t* values_t, int32_t stride, int32_t dv, int32_t length,
                            int8_t* out) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) {
    interleave_value_slots_avx512(values_t, stride, dv, length, out);
    return;
  }
#endif
  interleave_value_slots_reference(values_t, stride, dv, length, out);
}

void accumulate_interleaved_planes_reference(const uint8_t* planes, size_t plane_size,
                                             int32_t group, int32_t length,
                                             const int8_t* values, int32_t dv, float* acc,
                                             int32_t acc_stride, const float* factors) {
  for (int32_t l = 0; l < group; ++l) {
    const uint8_t* high = planes + size_t(3 * l) * plane_size;
    const uint8_t* mid = high + plane_size;
    const uint8_t* low = mid + plane_size;
    for (int32_t e = 0; e < dv; ++e) {
      int64_t dh = 0, dm = 0, dl = 0;
      for (int32_t i = 0; i < length; ++i) {
        const int64_t v = values[(size_t(i / 4) * dv + e) * 4 + i % 4];
        dh += int64_t(high[i]) * v;
        dm += int64_t(mid[i]) * v;
        dl += int64_t(low[i]) * v;
      }
      acc[size_t(l) * acc_stride + e] = float(dl + 128 * dm + 16384 * dh) * factors[l];
    }
  }
}

void accumulate_interleaved_planes(const uint8_t* planes, size_t plane_size, int32_t group,
                                   int32_t length, const int8_t* values, int32_t dv, float* acc,
                                   int32_t acc_stride, const float* factors) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag() && length % 4 == 0) {
    accumulate_interleaved_planes_avx512(planes, plane_size, group, length, values, dv, acc,
                                         acc_stride, factors);
    return;
  }
#endif
  accumulate_interleaved_planes_reference(planes, plane_size, group, length, values, dv, acc,
                                          acc_stride, factors);
}

// --- The call ------------------------------------------------------------------------

// The job runs only where the vector kernels are (x86-64 with the flag set).
#if defined(VARNEL_ISA_X86)
namespace {

// The calling thread's buffers: every token's live slots and count.
struct TokensCallScratch {
  std::vector<int32_t> slots;  // [T][slot_room]
  std::vector<int32_t> live;   // [T]
  std::vector<int32_t> lowest, highest;  // [T], each token's first and last slot
  std::vector<uint8_t> run;    // [T], 1 when the token's slots are a run s, s+1, ...
};

// A work item's buffers, on whichever thread runs it.
struct TokensItemScratch {
  std::vector<int8_t> q8;             // [rows][dqk], row = token * group + head
  std::vector<float> q_scales;        // [rows], times the score factor
  std::vector<float> scores;          // [rows][score_stride] over the item's slot window
  std::vector<float> value_scales;    // [window]
  std::vector<int8_t> values;         // the window's values, four slots per lane
  std::vector<float> chunk_scores;    // [group][256], a chunk whose slots are not a run
  std::vector<float> chunk_vscales;   // [256]
  std::vector<float> e;               // [256]
  std::vector<uint8_t> planes;        // three planes of W + 32 bytes per query head
  std::vector<float> factors;         // [group]
  std::vector<float> partials;        // {max, sum, acc[dv]} per (chunk, head)
};

TokensCallScratch& tokens_call_scratch() {
  thread_local TokensCallScratch s;
  return s;
}

TokensItemScratch& tokens_item_scratch() {
  thread_local TokensItemScratch s;
  return s;
}

struct AttendTokensTogetherJob {
  AttendTokensJob call;            // the call: cache, layer, rows and slot rules
  int32_t tokens = 0;
  int32_t* slots = nullptr;        // token t's at slots + t * slot_room
  int32_t slot_room = 0;
  int32_t* live = nullptr;
  int32_t* lowest = nullptr;
  int32_t* highest = nullptr;
  uint8_t* run = nullptr;
  int32_t m = 1;                   // the chunk plan's m
  int32_t token_block = 0;         // tokens per item
  int32_t blocks = 0;              // token blocks per key/value head
  int32_t items = 0;
  std::atomic<int32_t>* token_counter = nullptr;
  std::atomic<int32_t>* tokens_done = nullptr;
  std::atomic<int32_t>* counter = nullptr;
};

// Token t's live slots, their count, range and whether they are a run; a
// token without live slots gets the general attention's row here.
void collect_token_slots(const AttendTokensTogetherJob& job, int32_t t) {
  int32_t* list = job.slots + size_t(t) * job.slot_room;
  const int32_t n = collect_live_slots(*job.call.cache, job.call.slot_map, job.call.ring, job.call.local,
                                       job.call.first + t, job.call.floor, list);
  job.live[t] = n;
  if (n == 0) {
    attend_token_without_slots(*job.call.cache, job.call.layer, job.call.first + t,
                               job.call.q_rows + size_t(t) * job.call.q_stride,
                               job.call.out_rows + size_t(t) * job.call.out_stride, job.call.slot_map, job.call.ring,
                               job.call.local, job.call.scale, job.call.floor);
    return;
  }
  int32_t breaks = 0;
  for (int32_t k = 0; k < n; ++k) breaks += list[k] != list[0] + k ? 1 : 0;
  job.run[t] = breaks == 0 ? 1 : 0;
  int32_t lo = list[0], hi = list[n - 1];
  if (breaks != 0)
    for (int32_t k = 0; k < n; ++k) {
      lo = std::min(lo, list[k]);
      hi = std::max(hi, list[k]);
    }
  job.lowest[t] = lo;
  job.highest[t] = hi;
}

// Key/value head h for the tokens of one block: the block's scores over the
// slot window its tokens read, then each token's chunks as the single-token
// path runs them, and its merge.
void run_tokens_item(const AttendTokensTogetherJob& job, int32_t h, int32_t block,
                     TokensItemScratch& sc) {
  const KvCache& cache = *job.call.cache;
  const KvShape& sh = cache.shape;
  const size_t l = size_t(job.call.layer);
  const int32_t hkv = sh.kv_heads, dqk = sh.qk_head_dim, dv = sh.v_head_dim;
  const int32_t group = sh.query_heads / hkv;
  const int32_t t0 = block * job.token_block;
  const int32_t t1 = std::min(job.tokens, t0 + job.token_block);

  int32_t lo = INT_MAX, hi = -1;
  for (int32_t t = t0; t < t1; ++t) {
    if (job.live[t] == 0) continue;
    lo = std::min(lo, job.lowest[t]);
    hi = std::max(hi, job.highest[t]);
  }
  if (hi < 0) return;  // no token of the block has a live slot

  const int32_t rows = (t1 - t0) * group;
  int8_t* q8 = grow_scratch(sc.q8, size_t(rows) * dqk);
  float* qs = grow_scratch(sc.q_scales, size_t(rows));
  for (int32_t t = t0; t < t1; ++t)
    for (int32_t g = 0; g < group; ++g) {
      const int32_t r = (t - t0) * group + g;
      qs[r] = quantize_block_int8(job.call.q_rows + size_t(t) * job.call.q_stride +
                                      size_t(h * group + g) * dqk,
                                  dqk, q8 + size_t(r) * dqk) *
              job.call.scale;
    }

  const int32_t n = hi - lo + 1;
  const int32_t score_stride = (n + 15) / 16 * 16;
  float* scores = grow_scratch(sc.scores, size_t(rows) * score_stride);
  score_slot_window(q8, qs, rows, dqk, cache.k_int8[l] + size_t(h) * dqk, hkv * dqk,
                    cache.k_scales[l] + h, hkv, lo, n, scores, score_stride);
  float* vscale = grow_scratch(sc.value_scales, size_t(n));
  for (int32_t i = 0; i < n; ++i) vscale[i] = cache.v_scales[l][size_t(lo + i) * hkv + h];

  // The value rows every chunk of the block may read: from the window's
  // first 16-slot block to the end of its last.
  const int32_t stride = cache.layer_slot_stride[l];
  const int32_t window_base = lo / 16 * 16;
  const int32_t window_length = hi / 16 * 16 + 16 - window_base;
  int8_t* values = grow_scratch(sc.values, size_t(window_length) * dv);
  interleave_value_slots(cache.v_int8_t[l] + size_t(h) * dv * stride + window_base, stride, dv,
                         window_length, values);

  const size_t plane_size = size_t(stride) + 32;
  uint8_t* planes = grow_scratch(sc.planes, 3 * size_t(group) * plane_size);
  float* factors = grow_scratch(sc.factors, size_t(group));
  float* e = grow_scratch(sc.e, size_t(kAttentionChunkLimit));
  float* chunk_scores = grow_scratch(sc.chunk_scores, size_t(group) * kAttentionChunkLimit);
  float* chunk_vscales = grow_scratch(sc.chunk_vscales, size_t(kAttentionChunkLimit));
  const int32_t width = dv + 2;

  for (int32_t t = t0; t < t1; ++t) {
    const int32_t live = job.live[t];
    if (live == 0) continue;
    const AttentionSplit sp = plan_attention_split(live, job.m);
    float* partials = grow_scratch(sc.partials, size_t(sp.chunks) * group * width);
    const float* token_scores = scores + size_t(t - t0) * group * score_stride;
    for (int32_t c = 0; c < sp.chunks; ++c) {
      const int32_t begin = c * sp.chunk;
      const int32_t count = std::min(begin + sp.chunk, live) - begin;
      const int32_t* slots = job.slots + size_t(t) * job.slot_room + begin;
      // A run of slots reads its scores and scales where they lie; other
      // chunks gather theirs in slot order.
      int32_t chunk_lo = slots[0], chunk_hi = slots[count - 1];
      const float* chunk_score_rows = token_scores + (slots[0] - lo);
      int32_t chunk_score_stride = score_stride;
      const float* chunk_value_scales = vscale + (slots[0] - lo);
      if (!job.run[t]) {
        for (int32_t k = 0; k < count; ++k) {
          chunk_lo = std::min(chunk_lo, slots[k]);
          chunk_hi = std::max(chunk_hi, slots[k]);
        }
        for (int32_t g = 0; g < group; ++g)
          for (int32_t k = 0; k < count; ++k)
            chunk_scores[size_t(g) * kAttentionChunkLimit + k] =
                token_scores[size_t(g) * score_stride + (slots[k] - lo)];
        for (int32_t k = 0; k < count; ++k) chunk_vscales[k] = vscale[slots[k] - lo];
        chunk_score_rows = chunk_scores;
        chunk_score_stride = kAttentionChunkLimit;
        chunk_value_scales = chunk_vscales;
      }
      const int32_t base = chunk_lo / 16 * 16;
      const int32_t length = chunk_hi / 16 * 16 - base + 16;
      float* first_partial = partials + size_t(c) * group * width;
      chunk_group_weights(chunk_score_rows, chunk_score_stride, group, chunk_value_scales, slots,
                          count, base, length, planes, plane_size, e, first_partial, width,
                          factors);
      accumulate_interleaved_planes(planes, plane_size, group, length,
                                    values + size_t(base - window_base) * dv, dv,
                                    first_partial + 2, width, factors);
    }
    AttendChunkJob merge;
    merge.group = group;
    merge.v_head_dim = dv;
    merge.chunks = sp.chunks;
    merge.partial_width = width;
    merge.partials = partials;
    merge.out = job.call.out_rows + size_t(t) * job.call.out_stride + size_t(h) * group * dv;
    merge_kv_head(merge, 0);
  }
}

// The tokens' slot lists first, shared out like the items; every thread
// waits for the last of them (taken by threads that are running) before
// its first item.
void attend_tokens_together_job(void* user, int32_t, int32_t) {
  const AttendTokensTogetherJob& job = *static_cast<const AttendTokensTogetherJob*>(user);
  for (;;) {
    const int32_t t = job.token_counter->fetch_add(1);
    if (t >= job.tokens) break;
    collect_token_slots(job, t);
    job.tokens_done->fetch_add(1, std::memory_order_release);
  }
  while (job.tokens_done->load(std::memory_order_acquire) < job.tokens) spin_pause();
  TokensItemScratch& sc = tokens_item_scratch();
  const int32_t hkv = job.call.cache->shape.kv_heads;
  for (;;) {
    const int32_t item = job.counter->fetch_add(1);
    if (item >= job.items) break;
    run_tokens_item(job, item % hkv, item / hkv, sc);
  }
}

}  // namespace
#endif

bool attend_tokens_together(const AttendTokensJob& call, int32_t tokens) {
#if defined(VARNEL_ISA_X86)
  if (!cpu_feature_flag() || tokens < 2) return false;
  const KvCache& cache = *call.cache;
  ThreadPool& pool = *call.pool;
  const int32_t first = call.first, ring = call.ring;
  const KvShape& sh = cache.shape;
  const int32_t hkv = sh.kv_heads;
  TokensCallScratch& cs = tokens_call_scratch();
  const int32_t last = first + tokens - 1;
  const int32_t room = std::min(last + 1, cache.prefix_slots) + std::max(ring, 0) + 1;

  // The chunk plan of each token is the one attend_single_token makes when
  // the tokens run one by one: inside the pool's job (m = 1) whenever the
  // pool would spread them over its threads.
  const int32_t threads = pool.thread_count;
  const bool nested = thread_scratch().nesting_depth != 0;
  const int32_t m = nested || threads >= 2 ? 1 : std::max(1, 2 * threads / std::max(hkv, 1));

  const int32_t workers = nested ? 1 : std::max(threads, 1);
  const int32_t blocks = std::min(tokens, std::max(1, (2 * workers + hkv - 1) / hkv));
  const int32_t token_block = (tokens + blocks - 1) / blocks;
  std::atomic<int32_t> token_counter{0}, tokens_done{0}, counter{0};
  AttendTokensTogetherJob job;
  job.call = call;
  job.tokens = tokens;
  job.slots = grow_scratch(cs.slots, size_t(tokens) * room);
  job.slot_room = room;
  job.live = grow_scratch(cs.live, size_t(tokens));
  job.lowest = grow_scratch(cs.lowest, size_t(tokens));
  job.highest = grow_scratch(cs.highest, size_t(tokens));
  job.run = grow_scratch(cs.run, size_t(tokens));
  job.m = m;
  job.token_block = token_block;
  job.blocks = (tokens + token_block - 1) / token_block;
  job.items = hkv * job.blocks;
  job.token_counter = &token_counter;
  job.tokens_done = &tokens_done;
  job.counter = &counter;
  parallel_for(&pool, std::min(job.items, workers), attend_tokens_together_job, &job);
  return true;
#else
  (void)call, (void)tokens;
  return false;
#endif
}
