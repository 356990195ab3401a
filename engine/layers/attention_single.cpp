/*
 * Attends one new token to an int8 key/value cache by cutting its live slots into chunks, so that
 * one work item is a chunk of one key/value head serving the whole group of query heads. An item
 * scores its slots, turns the scores into fixed-point weights in three 7-bit planes, sums the
 * value rows over those planes and leaves a partial row headed by the chunk's maximum and
 * exponential sum. The thread that counts a head's last chunk merges its partials into the output
 * and hands the head to the optional tail. attend_layer chooses between this path, a per-token job
 * for several tokens, and the general attention, which also takes over when a token has no live
 * slot.
 */
#include "engine/layers/attention_single.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/engine_context.h"
#include "engine/kernels/activation_quant.h"
#include "engine/kernels/cpu_features.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/part_claims.h"
#include "engine/kernels/thread_pool.h"
#include "engine/kernels/thread_scratch.h"
#include "engine/layers/attention.h"
#include "engine/layers/attention_isa.h"
#include "engine/layers/attention_single_isa.h"
#include "engine/layers/attention_tokens.h"

namespace {

// The caller's buffers of one call (live slots, int8 query, partials).
struct SingleCallScratch {
  // Live slot numbers of the token. The work items read them through the job's pointer, so the
  // vector must not grow again before the job ends.
  std::vector<int32_t> slots;
  std::vector<int8_t> q8;
  // Per query head: the quantisation scale times the score scale, combined once so that the
  // scoring loops need no third factor.
  std::vector<float> q_scales;
  // Per item and query head: the chunk's maximum score, its exponential sum, then dv unnormalised
  // output values.
  std::vector<float> partials;
  std::unique_ptr<std::atomic<int32_t>[]> chunks_done;  // per key/value head
  // Heads that chunks_done has room for. Atomics cannot be copied or moved, so the array is
  // replaced when more are needed instead of growing like the vectors.
  int32_t chunks_done_size = 0;
};

// A work item's buffers, on whichever thread runs it.
struct ChunkScratch {
  // Row l holds query head l's scores in the order of the chunk's slot list, not by slot number.
  std::vector<float> scores;        // [group][256]
  std::vector<float> value_scales;  // [256]
  // One head's weights with the value scales multiplied in; each query head of the group
  // overwrites it.
  std::vector<float> e;             // [256]
  std::vector<uint8_t> planes;      // three planes of W + 32 bytes per query head
  std::vector<float> factors;       // per query head: largest weight / 2097151
  std::vector<float> merge_weights;  // per chunk of a merged head
};

// Belongs to the thread that calls attend_single_token. When several tokens run in one pool job,
// each thread therefore prepares its own token without sharing these buffers.
SingleCallScratch& call_scratch() {
  thread_local SingleCallScratch s;
  return s;
}

// Kept apart from call_scratch because the calling thread may run work items while its call
// buffers are in use. merge_kv_head fetches the same object but touches merge_weights alone, so an
// item's other buffers survive a merge.
ChunkScratch& chunk_scratch() {
  thread_local ChunkScratch s;
  return s;
}

// For a >= 0 and b > 0: ceil_div(257, 256) = 512 / 256 = 2, and ceil_div(256, 256) = 511 / 256 =
// 1.
int32_t ceil_div(int32_t a, int32_t b) { return (a + b - 1) / b; }

// x rounded to the nearest integer, halves away from zero, within
// [0, 2^21 - 1]. x - trunc(x) is exact, so the test on the fraction decides
// exactly where a library round would.
uint32_t to_plane_code(float x) {
  if (!(x > 0.0f)) return 0;  // also NaN
  // The largest weight times its own scaling factor can round to slightly more than the top code.
  // The clamp keeps the code within 21 bits, so its high plane value stays at most 127.
  if (x >= kPlaneScale) return uint32_t(kPlaneScale);
  const uint32_t whole = uint32_t(x);
  return whole + ((x - float(whole)) >= 0.5f ? 1u : 0u);
}

}  // namespace

// The dimension tests match what the vector kernels take: score_chunk sends keys to them in
// multiples of 16 values. A false result leads attend_layer to the general attention, and it is a
// precondition of prepare_joined_attention.
bool single_token_path_applies(const KvCache& cache) {
  return cache.kv_bits == 0 && cpu_feature_flag() != 0 && cache.shape.qk_head_dim % 16 == 0 &&
         cache.shape.v_head_dim % 4 == 0;
}

// Derives the work split from the live count and the thread count alone, so that
// prefetch_attention_part can repeat the attention's split. With 8 threads and 4 key/value heads m
// is 4; 1000 live slots then make 4 chunks of up to 256 slots per head, hence 16 items on at most
// 8 parts.
SingleTokenWork single_token_work(int32_t live, int32_t kv_heads, int32_t threads, bool nested) {
  SingleTokenWork w;
  // Aims at about two items a thread over all heads. A nested call asks for no split beyond the
  // one the chunk limit forces.
  const int32_t m = nested ? 1 : std::max(1, 2 * threads / std::max(kv_heads, 1));
  w.split = plan_attention_split(live, m);
  w.items = kv_heads * w.split.chunks;
  w.parts = std::min(std::min(w.items, threads), kMaxClaimParts);
  return w;
}

// Cuts the live slots into equal chunks, the last possibly shorter. The weights are quantised
// relative to each chunk's own largest, so another split can change the low bits of the output.
AttentionSplit plan_attention_split(int32_t live, int32_t m) {
  AttentionSplit sp;
  if (live <= 0) return sp;
  const int32_t s = ceil_div(live, kAttentionChunkLimit);
  // Splitting for the threads' sake starts at 64 slots a chunk; with fewer, only the chunk limit
  // splits.
  sp.splits = live >= 64 * m ? std::max(s, m) : s;
  // Chunks are whole multiples of 16 slots, and the limit bounds them because the per-item score
  // and weight buffers hold that many entries.
  sp.chunk = std::min(kAttentionChunkLimit, (ceil_div(live, sp.splits) + 15) / 16 * 16);
  // Counted from the rounded chunk, since rounding up can leave fewer chunks than splits. With 520
  // slots and m = 8, 65 slots round to 80 and 7 chunks suffice; an eighth would begin at slot
  // index 560, past the end of the list.
  sp.chunks = ceil_div(live, sp.chunk);
  return sp;
}

// --- Kernels ---------------------------------------------------------------------

void score_chunk_reference(const int8_t* q8, const float* q_scales, int32_t group, int32_t dqk,
                           const int8_t* keys, int32_t key_stride, const float* key_scales,
                           int32_t scale_stride, const int32_t* slots, int32_t n, float* scores) {
  // keys and key_scales already point at the key/value head, and the two strides step from one
  // cache slot to the next. Each key row is loaded once and scored against the group's query heads
  // in turn.
  for (int32_t i = 0; i < n; ++i) {
    const size_t s = size_t(slots[i]);
    const int8_t* key = keys + s * size_t(key_stride);
    const float ks = key_scales[s * size_t(scale_stride)];
    for (int32_t l = 0; l < group; ++l) {
      const int8_t* q = q8 + size_t(l) * dqk;
      // A product is at most 16384 in size, so the 32-bit sum is exact for up to 131071
      // dimensions.
      int32_t dot = 0;
      for (int32_t j = 0; j < dqk; ++j) dot += int32_t(q[j]) * int32_t(key[j]);
      // Rows are kAttentionChunkLimit apart whatever n is, as chunk_group_weights expects from its
      // caller. The two scales are multiplied first; another order of the products could round
      // differently.
      scores[size_t(l) * kAttentionChunkLimit + i] = (ks * q_scales[l]) * float(dot);
    }
  }
}

void score_chunk(const int8_t* q8, const float* q_scales, int32_t group, int32_t dqk,
                 const int8_t* keys, int32_t key_stride, const float* key_scales,
                 int32_t scale_stride, const int32_t* slots, int32_t n, float* scores) {
#if defined(VARNEL_ISA_X86)
  // The wide kernel is used for groups of at most 8 query heads; a larger group takes the plain
  // loop.
  if (cpu_feature_flag() && dqk % 16 == 0 && group <= 8) {
    score_chunk_avx512(q8, q_scales, group, dqk, keys, key_stride, key_scales, scale_stride,
                       slots, n, scores);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_feature_flag() && dqk % 16 == 0) {
    score_chunk_dotprod(q8, q_scales, group, dqk, keys, key_stride, key_scales, scale_stride,
                        slots, n, scores);
    return;
  }
#endif
  score_chunk_reference(q8, q_scales, group, dqk, keys, key_stride, key_scales, scale_stride,
                        slots, n, scores);
}

void accumulate_value_planes_reference(const uint8_t* high, const uint8_t* mid,
                                       const uint8_t* low, int32_t length, const int8_t* values,
                                       int32_t stride, int32_t dv, float* acc, float factor) {
  // values holds one row per output dimension with a byte per slot, so each output is a dot
  // product of the weights with one row. acc is overwritten, not added to.
  for (int32_t e = 0; e < dv; ++e) {
    const int8_t* v = values + size_t(e) * size_t(stride);
    int64_t dh = 0, dm = 0, dl = 0;
    for (int32_t i = 0; i < length; ++i) {
      dh += int64_t(high[i]) * v[i];
      dm += int64_t(mid[i]) * v[i];
      dl += int64_t(low[i]) * v[i];
    }
    // Puts the 7-bit digits back together: a weight code of 20000 is stored as 1, 28 and 32, and 1
    // * 16384 + 28 * 128 + 32 = 20000. The sum stays an exact integer until the one conversion to
    // float, so the order of the slots does not affect it.
    acc[e] = float(dl + 128 * dm + 16384 * dh) * factor;
  }
}

void accumulate_value_planes(const uint8_t* high, const uint8_t* mid, const uint8_t* low,
                             int32_t length, const int8_t* values, int32_t stride, int32_t dv,
                             float* acc, float factor) {
#if defined(VARNEL_ISA_X86)
  // Whole blocks of 16 slots are required here. run_chunk_item meets this by widening its slot
  // window to multiples of 16.
  if (cpu_feature_flag() && length % 16 == 0) {
    accumulate_value_planes_avx512(high, mid, low, length, values, stride, dv, acc, factor);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_feature_flag() && length % 16 == 0) {
    accumulate_value_planes_dotprod(high, mid, low, length, values, stride, dv, acc, factor);
    return;
  }
#endif
  accumulate_value_planes_reference(high, mid, low, length, values, stride, dv, acc, factor);
}

void accumulate_value_planes_group(const uint8_t* planes, size_t plane_size, int32_t group,
                                   int32_t length, const int8_t* values, int32_t stride,
                                   int32_t dv, float* acc, int32_t acc_stride,
                                   const float* factors) {
#if defined(VARNEL_ISA_X86)
  // This kernel may decline by returning false; control then drops to the plain loop at the end,
  // which writes every output of the group.
  if (cpu_feature_flag() && length % 16 == 0 &&
      accumulate_value_planes_group_avx512(planes, plane_size, group, length, values, stride, dv,
                                           acc, acc_stride, factors))
    return;
#elif defined(VARNEL_ISA_ARM)
  if (cpu_feature_flag() && length % 16 == 0) {
    accumulate_value_planes_group_dotprod(planes, plane_size, group, length, values, stride, dv,
                                          acc, acc_stride, factors);
    return;
  }
#endif
  // Query head l owns three consecutive planes, high, mid and low, each plane_size bytes long, so
  // its high plane begins at 3 * l * plane_size.
  for (int32_t l = 0; l < group; ++l) {
    const uint8_t* high = planes + size_t(3 * l) * plane_size;
    accumulate_value_planes_reference(high, high + plane_size, high + 2 * plane_size, length,
                                      values, stride, dv, acc + size_t(l) * acc_stride,
                                      factors[l]);
  }
}

void exp_shifted(const float* s, float m, float* e, int32_t n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) {
    exp_shifted_avx512(s, m, e, n);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  // The Arm form depends on the general vector switch, whereas the x86 form above needs the
  // processor flag.
  if (cpu_use_vector()) {
    exp_shifted_neon(s, m, e, n);
    return;
  }
#endif
  for (int32_t k = 0; k < n; ++k) e[k] = fast_exp(s[k] - m);
}

// Adds 16 lanes by folding halves: i with i + 8, then with i + 4, then with i + 2, and the last
// two. Float addition is not associative, so this fixed tree, and not a running sum, is part of
// the result.
float sum_in_lane_order(const float* lanes) {
  float t8[8], t4[4];
  for (int i = 0; i < 8; ++i) t8[i] = lanes[i] + lanes[i + 8];
  for (int i = 0; i < 4; ++i) t4[i] = t8[i] + t8[i + 4];
  const float t2a = t4[0] + t4[2], t2b = t4[1] + t4[3];
  return t2a + t2b;
}

// Turns one head's chunk scores into exponentials relative to the chunk's maximum, multiplies in
// the value scales and stores the products as 21-bit codes. The planes must be zero on entry, as
// only the bytes of listed slots are written, and no slot may lie below base.
ChunkWeights chunk_weights_reference(const float* scores, const float* value_scales,
                                     const int32_t* slots, int32_t n, int32_t base, float* w,
                                     uint8_t* high, uint8_t* mid, uint8_t* low) {
  ChunkWeights cw;
  // Starts below ordinary scores; a NaN fails the comparison and is passed over.
  float m = -3.0e38f;
  for (int32_t k = 0; k < n; ++k)
    if (scores[k] > m) m = scores[k];
  float lanes[16] = {};
  float o = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    const float ek = fast_exp(scores[k] - m);
    // Slot k goes to lane k % 16, the grouping that sum_in_lane_order then folds.
    lanes[k % 16] += ek;
    // The value scale enters the weight but not the lane sum: the softmax divides by the
    // exponentials alone, while the scale belongs to the int8 value row.
    w[k] = ek * value_scales[k];
    if (w[k] > o) o = w[k];
  }
  // When no weight is positive the planes stay zero and the largest weight is reported as 0, which
  // also avoids dividing by it.
  if (o > 0.0f) {
    // Stretches the largest weight to the top code, so the chunk uses the full 21 bits. With a
    // largest weight of 0.5, a weight of 0.25 becomes 1048575.5, rounds to 1048576 and is stored
    // as high 64, mid 0, low 0.
    const float to_fixed = kPlaneScale / o;
    for (int32_t k = 0; k < n; ++k) {
      const uint32_t q = to_plane_code(w[k] * to_fixed);
      // Planes are indexed by cache slot from the window's base, matching the value rows, while
      // scores and weights are indexed by position in the list.
      const size_t at = size_t(slots[k] - base);
      high[at] = uint8_t(q >> 14);
      mid[at] = uint8_t((q >> 7) & 127u);
      low[at] = uint8_t(q & 127u);
    }
  }
  cw.max = m;
  cw.sum = sum_in_lane_order(lanes);
  cw.largest = o;
  return cw;
}

ChunkWeights chunk_weights(const float* scores, const float* value_scales, const int32_t* slots,
                           int32_t n, int32_t base, float* w, uint8_t* high, uint8_t* mid,
                           uint8_t* low) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) {
    // Receives the maximum, the exponential sum and the largest weight, which fill ChunkWeights in
    // its declared order.
    float out[3];
    chunk_weights_avx512(scores, value_scales, slots, n, base, w, high, mid, low, out);
    return ChunkWeights{out[0], out[1], out[2]};
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    float out[3];
    chunk_weights_neon(scores, value_scales, slots, n, base, w, high, mid, low, out);
    return ChunkWeights{out[0], out[1], out[2]};
  }
#endif
  return chunk_weights_reference(scores, value_scales, slots, n, base, w, high, mid, low);
}

// --- Work items ------------------------------------------------------------------

void chunk_group_weights(const float* scores, int32_t score_stride, int32_t group,
                         const float* value_scales, const int32_t* slots, int32_t n,
                         int32_t base, int32_t length, uint8_t* planes, size_t plane_size,
                         float* e, float* partials, int32_t partial_width, float* factors) {
  // Handles the query heads one after another. They share the slots and value scales, but each has
  // its own planes, factor and partial header, and all of these must be ready before the group's
  // pass over the value rows.
  for (int32_t l = 0; l < group; ++l) {
    uint8_t* high = planes + size_t(3 * l) * plane_size;
    // The planes still hold an earlier item's codes. Slots inside the window that are not in the
    // list get no write below, so without the clearing they would contribute with stale weights.
    std::memset(high, 0, size_t(length));
    std::memset(high + plane_size, 0, size_t(length));
    std::memset(high + 2 * plane_size, 0, size_t(length));
    const ChunkWeights cw = chunk_weights(scores + size_t(l) * score_stride, value_scales, slots,
                                          n, base, e, high, high + plane_size,
                                          high + 2 * plane_size);
    float* partial = partials + size_t(l) * partial_width;
    // The first two floats of a partial are what merge_kv_head needs to put chunks with different
    // maxima on one scale; the value sums follow from index 2.
    partial[0] = cw.max;
    partial[1] = cw.sum;
    // Undoes the stretch to the top code when the integer sums are converted back to float.
    factors[l] = cw.largest * kPlaneUnscale;
  }
}

namespace {

// Asks for the cache rows a work item reads before it starts: its slots'
// keys and scales for the scores, and the value rows of its slot window for
// the weighted sum after them. The cache has usually left the processor's
// own caches since the layer's previous token, and the item's reads are
// scattered (a key row per slot, a value row per dimension), so without the
// requests each of them waits for memory in turn. Hints only: nothing is
// read early.
void prefetch_item(const AttendChunkJob& job, int32_t h, const int32_t* slots, int32_t n) {
  const int32_t hkv = job.kv_heads, dqk = job.qk_head_dim;
  const char* keys = reinterpret_cast<const char*>(job.keys + size_t(h) * dqk);
  // The lowest and highest slot are searched for, so the list need not be in ascending order.
  int32_t lo = slots[0], hi = slots[0];
  for (int32_t k = 0; k < n; ++k) {
    const size_t s = size_t(slots[k]);
    // One request per 64 bytes of the key row.
    for (int32_t j = 0; j < dqk; j += 64) __builtin_prefetch(keys + s * size_t(job.key_stride) + j, 0, 3);
    lo = std::min(lo, slots[k]);
    hi = std::max(hi, slots[k]);
  }
  // Scales: one float per slot and head, slots lo .. hi.
  for (size_t at = size_t(lo) * hkv; at <= size_t(hi) * hkv + h; at += 16) {
    __builtin_prefetch(job.key_scales + at, 0, 3);
    __builtin_prefetch(job.value_scales + at, 0, 3);
  }
  // The same window as in run_chunk_item; the two must change together, or the requests miss the
  // bytes that are read.
  const int32_t base = lo / 16 * 16, length = hi / 16 * 16 - base + 16;
  const char* values = reinterpret_cast<const char*>(job.values_t + size_t(h) * job.v_head_dim * job.stride + base);
  for (int32_t e = 0; e < job.v_head_dim; ++e)
    for (int32_t j = 0; j < length; j += 64) __builtin_prefetch(values + size_t(e) * job.stride + j, 0, 2);
}

// Items number the chunks of head 0 first, then those of head 1, and so on. An item writes only to
// its thread's scratch and to its own partial rows, so items need no lock between them.
void run_chunk_item(AttendChunkJob& job, int32_t item, ChunkScratch& sc) {
  const int32_t h = item / job.chunks, c = item % job.chunks;
  const int32_t begin = c * job.chunk;
  // The last chunk may be short: with 300 live slots in chunks of 80, chunk 3 begins at 240 and
  // has 60.
  const int32_t n = std::min(begin + job.chunk, job.live) - begin;
  const int32_t* slots = job.slots + begin;
  const int32_t group = job.group, dqk = job.qk_head_dim, dv = job.v_head_dim;
  const int32_t hkv = job.kv_heads;
  prefetch_item(job, h, slots, n);

  float* scores = sc.scores.data();
  score_chunk(job.q8 + size_t(h) * group * dqk, job.q_scales + size_t(h) * group, group, dqk,
              job.keys + size_t(h) * dqk, job.key_stride, job.key_scales + h, hkv, slots, n,
              scores);

  float* vscale = sc.value_scales.data();
  int32_t lo = slots[0], hi = slots[0];
  for (int32_t k = 0; k < n; ++k) {
    // Gathered in list order so that entry k belongs to the same slot as score k.
    vscale[k] = job.value_scales[size_t(slots[k]) * hkv + h];
    lo = std::min(lo, slots[k]);
    hi = std::max(hi, slots[k]);
  }
  // Widens the slot range to whole blocks of 16. Slots 37 to 70 give base 32 and length 64 - 32 +
  // 16 = 48, that is slots 32 to 79; the extra slots count nothing because their plane bytes are
  // zero.
  const int32_t base = lo / 16 * 16;
  const int32_t length = hi / 16 * 16 - base + 16;
  // The plane buffer in attend_chunk is sized with this same expression, so a change here needs
  // one there.
  const size_t plane_size = size_t(job.stride) + 32;
  float* factors = sc.factors.data();
  float* first_partial =
      job.partials + (size_t(h) * job.chunks + c) * group * job.partial_width;

  // Weights and planes of every query head of the group, then one pass over
  // the value rows for all of them.
  chunk_group_weights(scores, kAttentionChunkLimit, group, vscale, slots, n, base, length,
                      sc.planes.data(), plane_size, sc.e.data(), first_partial,
                      job.partial_width, factors);
  // The value pointer is advanced by base so that byte 0 of a row meets byte 0 of the planes.
  // Output goes behind the two header floats of each partial.
  accumulate_value_planes_group(sc.planes.data(), plane_size, group, length,
                                job.values_t + size_t(h) * dv * job.stride + base, job.stride, dv,
                                first_partial + 2, job.partial_width, factors);
}

}  // namespace

void merge_chunk_rows_reference(const float* rows, size_t stride, const float* weights, int32_t count,
                                float inv, int32_t n, float* out) {
  // Sums the chunks in ascending order from zero and applies the common inverse last. The header
  // floats are not part of rows; callers pass a pointer past them.
  for (int32_t e = 0; e < n; ++e) {
    float acc = 0.0f;
    for (int32_t c = 0; c < count; ++c) acc += weights[c] * rows[size_t(c) * stride + size_t(e)];
    out[e] = acc * inv;
  }
}

void merge_chunk_rows(const float* rows, size_t stride, const float* weights, int32_t count, float inv,
                      int32_t n, float* out) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) {
    merge_chunk_rows_avx512(rows, stride, weights, count, inv, n, out);
    return;
  }
#endif
  merge_chunk_rows_reference(rows, stride, weights, count, inv, n, out);
}

// Joins the chunks' separate softmax results. Each chunk's exponentials are relative to its own
// maximum, so its sum and values are multiplied by exp(own maximum - overall maximum) before they
// are added. It may run only after all chunks of head h have written their partials.
void merge_kv_head(const AttendChunkJob& job, int32_t h) {
  const int32_t group = job.group, dv = job.v_head_dim, chunks = job.chunks, width = job.partial_width;
  const float* partials = job.partials;
  std::vector<float>& weights = chunk_scratch().merge_weights;
  grow_scratch(weights, size_t(chunks));
  // Chunk c of query head g sits chunk_stride floats after chunk c - 1.
  const size_t chunk_stride = size_t(group) * width;
  for (int32_t g = 0; g < group; ++g) {
    float* o = job.out + (size_t(h) * group + g) * dv;
    const float* first = partials + (size_t(h) * chunks * group + g) * width;
    if (chunks == 1) {
      // A lone chunk's maximum is the overall one, so its factor would be 1 and dividing by its
      // exponential sum is enough. For finite scores that sum is at least 1, from the largest
      // score itself.
      const float inv = 1.0f / first[1];
      for (int32_t e = 0; e < dv; ++e) o[e] = first[2 + e] * inv;
      continue;
    }
    float x = -1e30f;
    for (int32_t c = 0; c < chunks; ++c) {
      const float mc = first[size_t(c) * chunk_stride];
      if (mc > x) x = mc;
    }
    float total = 0.0f;
    for (int32_t c = 0; c < chunks; ++c) {
      const float* pc = first + size_t(c) * chunk_stride;
      // Chunk maxima of 2 and 1 give factors 1 and about 0.368; with sums 3 and 2 the total is
      // about 3.736.
      weights[size_t(c)] = std::exp(pc[0] - x);
      total += weights[size_t(c)] * pc[1];
    }
    merge_chunk_rows(first + 2, chunk_stride, weights.data(), chunks, 1.0f / total, dv, o);
  }
}

// Sizes the thread's buffers once, then computes claimed items until none are left to claim. Which
// thread runs an item does not matter to its result, as the item's inputs and place in partials
// follow from its number.
void attend_chunk(AttendChunkJob& job, int32_t part) {
  ChunkScratch& sc = chunk_scratch();
  grow_scratch(sc.scores, size_t(job.group) * kAttentionChunkLimit);
  grow_scratch(sc.value_scales, size_t(kAttentionChunkLimit));
  grow_scratch(sc.e, size_t(kAttentionChunkLimit));
  grow_scratch(sc.planes, 3 * size_t(job.group) * (size_t(job.stride) + 32));
  grow_scratch(sc.factors, size_t(job.group));
  int32_t first, last, run_end;
  while (claim_part_piece(*job.claims, part, &first, &last, &run_end)) {
    for (int32_t item = first; item < last; ++item) {
      run_chunk_item(job, item, sc);
      // The thread that finishes a head's last chunk merges the head (the
      // acquire-release count makes the other chunks' partials visible).
      const int32_t h = item / job.chunks;
      // Counts are per key/value head, and exactly one thread sees the count reach job.chunks, so
      // each head is merged and passed on once.
      if (job.chunks_done[h].fetch_add(1, std::memory_order_acq_rel) + 1 == job.chunks) {
        merge_kv_head(job, h);
        // A key/value head covers a contiguous run of query heads: with a group of 4, head 2
        // reports query heads 8 to 11. Heads can be reported in any order and from different
        // threads.
        if (job.tail) job.tail->heads_done(job.tail->user, h * job.group, (h + 1) * job.group);
      }
    }
  }
  // Every item is claimed by now (a part takes the others' before it
  // stops), so what follows waits only on items being computed.
  if (job.tail && job.tail->parts_done) job.tail->parts_done(job.tail->user, part, job.claims->parts);
}

// Parts [first, end): one on each thread, all of them on one that runs the
// job serially.
void attend_chunk_job(void* job, int32_t first, int32_t end) {
  for (int32_t part = first; part < end; ++part) attend_chunk(*static_cast<AttendChunkJob*>(job), part);
}

// Prepares the slots, query codes and split on the calling thread, then runs the chunks on the
// pool. Returns false, with out unwritten and the tail not called, when the token has no live
// slot; the caller must then produce the row some other way. The query heads must be a multiple of
// the key/value heads, and when codes is given, query is not read.
bool attend_single_token(const KvCache& cache, ThreadPool& pool, int32_t layer, int32_t p,
                         const float* query, float* out, const int32_t* slot_map, int32_t ring,
                         bool local, float scale, int32_t floor, const AttentionTail* tail,
                         const QueryCodes* codes) {
  const KvShape& sh = cache.shape;
  const int32_t hq = sh.query_heads, hkv = sh.kv_heads;
  const int32_t dqk = sh.qk_head_dim, dv = sh.v_head_dim;
  const int32_t group = hq / hkv;
  const size_t l = size_t(layer);
  SingleCallScratch& cs = call_scratch();

  // Room for the prefix slots up to position p and for the whole ring, plus one entry.
  int32_t* slots =
      grow_scratch(cs.slots, size_t(std::min(p + 1, cache.prefix_slots)) + size_t(std::max(ring, 0)) + 1);
  const int32_t live = collect_live_slots(cache, slot_map, ring, local, p, floor, slots);
  if (live == 0) return false;

  const int8_t* q8 = codes ? codes->codes : nullptr;
  float* qs = grow_scratch(cs.q_scales, size_t(hq));
  if (codes) {
    // codes->scales holds the quantisation scales alone, so the score scale is applied here just
    // as in the branch that quantises.
    for (int32_t h = 0; h < hq; ++h) qs[h] = codes->scales[h] * scale;
  } else {
    int8_t* own = grow_scratch(cs.q8, size_t(hq) * dqk);
    for (int32_t h = 0; h < hq; ++h)
      qs[h] = quantize_block_int8(query + size_t(h) * dqk, dqk, own + size_t(h) * dqk) * scale;
    q8 = own;
  }

  // A call from within a pool job, as attend_tokens_job makes, counts as nested and is not split
  // further for the threads.
  const SingleTokenWork work = single_token_work(live, hkv, pool.thread_count, thread_scratch().nesting_depth != 0);
  const AttentionSplit& sp = work.split;
  const int32_t items = work.items;
  const int32_t width = dv + 2;
  float* partials = grow_scratch(cs.partials, size_t(width) * items * group);

  // One item a piece: the items are long and few.
  PartClaims claims;
  // claims and job live on this stack frame and are used by all parts, so they must stay in place
  // until parallel_for returns.
  start_part_claims(claims, items, work.parts, 1, 1);
  AttendChunkJob job;
  job.group = group;
  // Bytes from one dimension's row to the next in the transposed values; it also bounds the slot
  // window and so the plane size.
  job.stride = cache.layer_slot_stride[l];
  job.claims = &claims;
  job.chunks = sp.chunks;
  job.chunk = sp.chunk;
  job.live = live;
  job.slots = slots;
  job.q8 = q8;
  job.qk_head_dim = dqk;
  job.q_scales = qs;
  job.keys = cache.k_int8[l];
  job.key_stride = hkv * dqk;
  job.key_scales = cache.k_scales[l];
  job.kv_heads = hkv;
  job.value_scales = cache.v_scales[l];
  job.partials = partials;
  job.partial_width = width;
  job.values_t = cache.v_int8_t[l];
  job.v_head_dim = dv;
  if (cs.chunks_done_size < hkv) {
    cs.chunks_done = std::make_unique<std::atomic<int32_t>[]>(size_t(hkv));
    cs.chunks_done_size = hkv;
  }
  // Must be reset before every job, or a head would reach its count too early or not at all.
  // Relaxed order is enough because no part of this job has started.
  for (int32_t h = 0; h < hkv; ++h) cs.chunks_done[h].store(0, std::memory_order_relaxed);
  job.chunks_done = cs.chunks_done.get();
  job.out = out;
  // A tail without heads_done is dropped whole, so its parts_done is not called either.
  job.tail = tail && tail->heads_done ? tail : nullptr;
  parallel_for(&pool, claims.parts, attend_chunk_job, &job);
  return true;
}

// Requests one piece of the slots that a part's items will read, so the work can be spread over
// several calls. It assumes live slots 0 to live - 1 and a call that is not nested, and it changes
// no data, so a wrong assumption only wastes requests.
void prefetch_attention_part(const KvCache& cache, int32_t layer, int32_t used_slots, int32_t part,
                             int32_t threads, int32_t piece, int32_t pieces) {
  if (layer < 0 || size_t(layer) >= cache.layer_slot_count.size() || pieces < 1 || piece < 0 || piece >= pieces)
    return;
  const int32_t hkv = cache.shape.kv_heads;
  if (hkv < 1 || threads < 1) return;
  const int32_t live = std::min(used_slots, cache.layer_slot_count[size_t(layer)]);
  // Must come from the same function and thread count as the attention itself, otherwise the rows
  // asked for belong to another part's items.
  const SingleTokenWork work = single_token_work(live, hkv, threads, false);
  const AttentionSplit& sp = work.split;
  const int32_t items = work.items, parts = work.parts;
  if (part < 0 || part >= parts) return;
  for (int32_t item = pool_part_begin(items, part, parts); item < pool_part_begin(items, part + 1, parts); ++item) {
    const int32_t begin = item % sp.chunks * sp.chunk, end = std::min(begin + sp.chunk, live);
    // Cuts at begin + length * piece / pieces, so that one piece ends where the next begins. A
    // chunk of 80 slots in 3 pieces gives 0 to 26, 26 to 53 and 53 to 80. The product is taken in
    // 64 bits to keep it from overflowing.
    const int32_t from = begin + int32_t(int64_t{end - begin} * piece / pieces);
    const int32_t to = begin + int32_t(int64_t{end - begin} * (piece + 1) / pieces);
    prefetch_kv_head_slots(cache, layer, item / sp.chunks, from, to);
  }
}

// Uses the engine's own cache and pool, with neither a tail nor prepared query codes.
bool attend_single_token(EngineContext& engine, int32_t layer, int32_t p, const float* query,
                         float* out, const int32_t* slot_map, int32_t ring, bool local,
                         float scale, int32_t floor) {
  return attend_single_token(engine.kv, engine.pool, layer, p, query, out, slot_map, ring, local,
                             scale, floor);
}

// --- Many tokens, dispatch ----------------------------------------------------------

void attend_token_without_slots(const KvCache& cache, int32_t layer, int32_t p, const float* query,
                                float* out, const int32_t* slot_map, int32_t ring, bool local,
                                float scale, int32_t floor) {
  // Reached when attend_single_token found nothing live. The general attention then collects the
  // same empty slot list and leaves each head's row at zero. heads_per_item keeps its default of
  // 1, so items 0 to query_heads - 1 are exactly this token's heads.
  AttendHeadsJob heads;
  heads.cache = &cache;
  heads.layer = layer;
  heads.n = floor + ring;  // bounds the live count like the call's n
  heads.first = p;
  heads.query_heads = cache.shape.query_heads;
  heads.local = local;
  heads.ring = ring;
  heads.floor = floor;
  heads.slot_map = slot_map;
  heads.q_rows = query;
  heads.score_scale = scale;
  heads.attn_rows = out;
  attend_heads(heads, 0, heads.query_heads);
}

// Treats each token as its own single-token attention on whichever thread has it. The floor is
// shared by all tokens of the call while the position moves with i, so each token collects its own
// live slots.
void attend_tokens_job(void* user, int32_t begin, int32_t end) {
  const AttendTokensJob& job = *static_cast<const AttendTokensJob*>(user);
  const KvCache& cache = *job.cache;
  for (int32_t i = begin; i < end; ++i) {
    const float* q = job.q_rows + size_t(i) * job.q_stride;
    float* out = job.out_rows + size_t(i) * job.out_stride;
    // False means that the row has not been written, so it must be filled below before going on.
    if (attend_single_token(cache, *job.pool, job.layer, job.first + i, q, out, job.slot_map,
                            job.ring, job.local, job.scale, job.floor))
      continue;
    attend_token_without_slots(cache, job.layer, job.first + i, q, out, job.slot_map, job.ring,
                               job.local, job.scale, job.floor);
  }
}

void run_attend_tokens(ThreadPool& pool, AttendTokensJob& job, int32_t tokens) {
  parallel_for(&pool, tokens, attend_tokens_job, &job);
}

// Carries over a filled general job, so that both paths see the same ring, floor and slot map. The
// strides are in floats and step over all heads of one token.
AttendTokensJob attend_tokens_job_of(const AttendHeadsJob& heads, ThreadPool& pool) {
  const KvShape& sh = heads.cache->shape;
  AttendTokensJob job;
  job.cache = heads.cache;
  job.pool = &pool;
  job.layer = heads.layer;
  job.first = heads.first;
  job.q_rows = heads.q_rows;
  job.q_stride = sh.query_heads * sh.qk_head_dim;
  job.out_rows = heads.attn_rows;
  job.out_stride = sh.query_heads * sh.v_head_dim;
  job.slot_map = heads.slot_map;
  job.ring = heads.ring;
  job.local = heads.local;
  job.scale = heads.score_scale;
  job.floor = heads.floor;
  return job;
}

namespace {

// One token's general attention with a tail: each part attends its own
// range of items and hands their heads to the tail at once, so that the
// tail's work (and the output projection it may join) runs in the same
// pool job instead of after it.
struct HeadsTailJob {
  const AttendHeadsJob* heads = nullptr;
  const AttentionTail* tail = nullptr;
  int32_t items = 0;
  // Must equal the number of parts given to parallel_for, because the item ranges are cut from it.
  int32_t parts = 1;
};

// Part `part`'s items, then the tail of their heads and parts_done; `ready`
// (may be null) runs first with the part's items and before the tail with
// none (-1, -1), and returns false to end the part (a part that threw).
template <class Ready>
void attend_part_with_tail(const AttendHeadsJob& heads, const AttentionTail& tail, int32_t items, int32_t part,
                           int32_t parts, Ready&& ready) {
  // The job covers one token, so items map straight to query heads: items 1 and 2 with two heads
  // each are query heads 2 to 5.
  const int32_t per_item = heads.heads_per_item;
  const int32_t i0 = pool_part_begin(items, part, parts);
  const int32_t i1 = pool_part_begin(items, part + 1, parts);
  if (!ready(i0, i1)) return;
  attend_heads(heads, i0, i1);
  if (!ready(-1, -1)) return;
  // A part without items reports no heads but still reaches parts_done, where it can take its
  // share of the joined work.
  if (i1 > i0) tail.heads_done(tail.user, i0 * per_item, i1 * per_item);
  if (tail.parts_done) tail.parts_done(tail.user, part, parts);
}

void heads_tail_job(void* user, int32_t begin, int32_t end) {
  const HeadsTailJob& job = *static_cast<const HeadsTailJob*>(user);
  for (int32_t part = begin; part < end; ++part)
    attend_part_with_tail(*job.heads, *job.tail, job.items, part, job.parts, [](int32_t, int32_t) { return true; });
}

// The general attention's items, then the tail over every head: within one
// job where the pool runs it in parallel (a part's tail may wait for the
// others' heads, so the parts must run side by side), else in turn.
void run_heads_with_tail(ThreadPool& pool, AttendHeadsJob& heads, int32_t items, const AttentionTail* tail,
                         int32_t query_heads) {
  if (!tail) {
    run_attend_heads(pool, heads, items);
    return;
  }
  const int32_t parts = attention_job_parts(items, pool.thread_count);
  if (parts < 2 || !pool_runs_parallel(&pool, parts)) {
    // In this serial form parts_done is not called, so work that a tail joins there is left to the
    // caller.
    run_attend_heads(pool, heads, items);
    tail->heads_done(tail->user, 0, query_heads);
    return;
  }
  HeadsTailJob job{&heads, tail, items, parts};
  parallel_for(&pool, parts, heads_tail_job, &job);
}

}  // namespace

// Sets up a general attention that is to run inside another pool job, for one token only. It
// refuses when the single-token path would apply, when the heads do not group evenly or when fewer
// than two parts would run; the caller then has to attend separately.
bool prepare_joined_attention(const KvCache& cache, ThreadPool& pool, int32_t layer, int32_t first,
                              const float* q_rows, float* attn_rows, const AttentionTail* tail,
                              JoinedAttention& job) {
  // Cleared first so that run_joined_attention_part ignores the job after any refusal below.
  job.parts = 0;
  const KvShape& sh = cache.shape;
  if (!tail || !tail->heads_done || single_token_path_applies(cache) || sh.kv_heads <= 0 ||
      sh.query_heads < sh.kv_heads || sh.query_heads % sh.kv_heads != 0 ||
      !pool_runs_parallel(&pool, pool.thread_count))
    return false;
  job.items = make_attend_heads_job(job.heads, cache, layer, first, 1, sh.query_heads, q_rows, attn_rows,
                                    pool.thread_count);
  const int32_t parts = attention_job_parts(job.items, pool.thread_count);
  if (parts < 2) return false;
  job.tail = tail;
  job.pool = &pool;
  job.parts = parts;
  return true;
}

void run_joined_attention_part(JoinedAttention& job, int32_t part, int32_t parts) {
  // With fewer parts than planned some items would have no owner, so nothing is run at all. Parts
  // beyond the planned number simply have no attention to do.
  if (job.parts < 2 || parts < job.parts || part >= job.parts) return;
  const KvShape& sh = job.heads.cache->shape;
  const int32_t per_item = job.heads.heads_per_item, group = sh.query_heads / sh.kv_heads;
  // Only part 0 may step the caller's own work while it waits; the other parts spin.
  PoolWaitWork* work = part == 0 ? job.pool->caller_wait_work : nullptr;
  // Waits until done() holds; false when a part has thrown (it may never
  // deliver its rows, and the job throws once every part has returned).
  auto wait_for = [&](auto done) {
    while (!done()) {
      if (job.pool->job_failed.load(std::memory_order_acquire)) return false;
      if (work == nullptr)
        spin_pause();
      else if (!work->step(work->user))
        work = nullptr;
    }
    return true;
  };
  // finished has the query heads' flags first and the key/value heads' flags after them. The
  // acquire load makes the rows written before a flag was set visible to this thread.
  auto finished = [&job](int32_t item) {
    return std::atomic_ref<const int32_t>(job.finished[item]).load(std::memory_order_acquire) != 0;
  };
  // The callback is called twice: with the item range before attending, to wait for just the heads
  // those items read, and with -1 before the tail, to wait until all rows are final.
  attend_part_with_tail(job.heads, *job.tail, job.items, part, job.parts, [&](int32_t i0, int32_t i1) {
    if (i0 < 0)
      return wait_for([&job] { return job.rows_final->load(std::memory_order_acquire) >= job.rows_total; });
    // The items' query heads, and the key/value head of each.
    for (int32_t h = i0 * per_item; h < i1 * per_item; ++h)
      if (!wait_for([&] { return finished(h) && finished(sh.query_heads + h / group); })) return false;
    return true;
  });
  // Also stored by a part whose wait ended early because another part threw; such a job throws
  // after its parts have returned.
  job.ran.store(1, std::memory_order_relaxed);
}

// Chooses the path for one layer's new tokens and, for a single token with a tail, sees that every
// query head is reported to it. With several tokens the tail is not used, so the caller does that
// work afterwards.
void attend_layer(const KvCache& cache, ThreadPool& pool, int32_t layer, int32_t first,
                  int32_t tokens, const float* q_rows, float* attn_rows, const AttentionTail* tail,
                  const QueryCodes* codes) {
  if (tokens <= 0) return;
  if (tokens != 1 || (tail && !tail->heads_done)) tail = nullptr;
  // Incomplete codes are treated as none, so the query rows are quantised here instead.
  if (tokens != 1 || (codes && (!codes->codes || !codes->scales))) codes = nullptr;
  // Heads computed on the calling thread are handed to the tail after.
  auto all_heads_done = [&] {
    if (tail) tail->heads_done(tail->user, 0, cache.shape.query_heads);
  };
  const KvShape& sh = cache.shape;
  if (sh.kv_heads <= 0 || sh.query_heads < sh.kv_heads) {
    // No head mapping to attend with (the loader rejects such shapes).
    std::fill(attn_rows, attn_rows + size_t(tokens) * std::max(sh.query_heads, 0) *
                                         std::max(sh.v_head_dim, 0), 0.0f);
    // The output is final, if only zeros, so the tail must still hear of it, or its gating and
    // group counts would not be completed.
    all_heads_done();
    return;
  }
  AttendHeadsJob heads;
  // Filled for every path, since the single-token and many-token calls take the ring, floor, slot
  // map and scale from it. A pool that would run serially counts as one thread, which permits the
  // largest head blocks.
  const int32_t items =
      make_attend_heads_job(heads, cache, layer, first, tokens, sh.query_heads, q_rows, attn_rows,
                            pool_runs_parallel(&pool, pool.thread_count) ? pool.thread_count : 1);
  if (single_token_path_applies(cache)) {
    if (tokens == 1) {
      if (attend_single_token(cache, pool, layer, first, q_rows, attn_rows, heads.slot_map,
                              heads.ring, heads.local, heads.score_scale, heads.floor, tail, codes))
        return;
      // Nothing was live and the tail has not run yet, so the general attention clears the rows
      // and then reports the heads.
      run_heads_with_tail(pool, heads, items, tail, sh.query_heads);
      return;
    }
    AttendTokensJob job = attend_tokens_job_of(heads, pool);
    // Tries to attend the tokens as a set first; if that is declined, each token becomes an item
    // of its own.
    if (attend_tokens_together(job, tokens)) return;
    run_attend_tokens(pool, job, tokens);
    return;
  }
  // Taken by a coded cache, a clear processor flag or head sizes that the single-token kernels do
  // not accept.
  run_heads_with_tail(pool, heads, items, tail, sh.query_heads);
}
