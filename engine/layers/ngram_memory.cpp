/*
 * Runs the memory layers in two phases. lookup_ngram_memory hashes token ids to table rows,
 * projects the gathered rows to keys and values, codes the values into the ring cache, then
 * convolves by reading that cache back. gate_memory_output later takes those keys and results and
 * adds them to the residual for a range of tokens. The new ids must already be in cached_ids, and
 * the value writes must come before the convolution, because a position's first tap reads its own
 * cached row.
 */
#include "engine/layers/ngram_memory.h"

#include <cmath>
#include <vector>

#include "engine/engine_context.h"
#include "engine/kernels/activation_quant.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/weight_kernels.h"
#include "engine/model/quant_tensor.h"

namespace {

// One buffer per thread, so gate ranges running on different threads never share q and k. It keeps
// its size between calls.
std::vector<float>& gate_scratch() {
  thread_local std::vector<float> s;
  return s;
}

}  // namespace

NgramShape ngram_shape_of(const ModelConfig& c) {
  NgramShape s;
  s.buckets = c.memory_buckets;
  s.row_dim = c.memory_row_dim;
  s.tables = c.memory_tables;
  s.orders = c.memory_orders;
  const uint32_t per_order = s.orders ? s.tables / s.orders : 0;
  // With a header stride of 0, consecutive orders get adjoining seeds: 8 tables in 2 orders give a
  // stride of 4, so the seed numbers o * 4 + j + 1 run from 1 to 8 without a repeat.
  s.stride = c.memory_seed_stride ? c.memory_seed_stride : per_order;
  for (int i = 0; i < 4; ++i) s.lengths[i] = c.ngram_lengths[i];
  return s;
}

// Table v is split into order o, which sets the n-gram length, and index j within that order. With
// 8 tables and 2 orders, v = 5 gives o = 1 and j = 1; at stride 4 its seed number is 6. A shape
// that would divide by zero returns -1, like an n-gram that is too long.
int64_t ngram_table_row(const NgramShape& s, const int32_t* ids, int32_t p, uint32_t v) {
  if (s.orders == 0 || s.buckets == 0) return -1;
  const uint32_t per_order = s.tables / s.orders;
  if (per_order == 0) return -1;
  const uint32_t o = v / per_order;
  const uint32_t j = v % per_order;
  // lengths holds four entries, so a higher order has no length to read.
  if (o >= 4) return -1;
  const uint32_t len = s.lengths[o];
  // Compared as signed 64-bit values: a length of 3 needs p >= 2, and a length of 0 gives -1 and
  // passes, where an unsigned subtraction would wrap to a huge number.
  if (static_cast<int64_t>(p) < static_cast<int64_t>(len) - 1) return -1;
  uint32_t h = (o * s.stride + j + 1u) * 0x9E3779B9u;
  // Runs from the newest token backwards, in wrapping 32-bit arithmetic. The multiply after each
  // xor makes the result depend on token order, so changing the direction or the constants would
  // select other rows of the learned tables.
  for (uint32_t i = 0; i < len; ++i) h = (h ^ static_cast<uint32_t>(ids[p - i])) * 16777619u;
  h ^= h >> 15;
  // The tables lie one after another, so table v starts at row buckets * v: with 1000 buckets, v =
  // 2 and a remainder of 17, the row is 2017. The 64-bit product keeps large tables from
  // overflowing.
  return static_cast<int64_t>(h % s.buckets) + static_cast<int64_t>(s.buckets) * v;
}

// The last block may be short: d = 70 gives blocks of 32, 32 and 6 values, so scales needs (d +
// 31) / 32 = 3 entries.
void encode_memory_row(const float* values, int32_t d, int8_t* codes, float* scales) {
  for (int32_t b = 0; b * 32 < d; ++b) {
    const int32_t n = d - b * 32 < 32 ? d - b * 32 : 32;
    scales[b] = quantize_block_int8(values + b * 32, n, codes + b * 32);
  }
}

void decode_memory_row(const int8_t* codes, const float* scales, int32_t d, float* out) {
  for (int32_t i = 0; i < d; ++i) out[i] = static_cast<float>(codes[i]) * scales[i / 32];
}

void lookup_ngram_memory(EngineContext& engine, int32_t m, int32_t first, float* keys,
                         float* out) {
  const ModelConfig& c = engine.config;
  const int32_t d = static_cast<int32_t>(c.model_dim);
  const int32_t n = static_cast<int32_t>(engine.cached_ids.size());
  const int32_t T = n - first;
  if (T <= 0) return;
  const MemoryLayerWeights& w = engine.memory_layers[m];
  ForwardBuffers& fb = engine.forward;
  const NgramShape shape = ngram_shape_of(c);
  const uint32_t R = shape.row_dim;
  const int32_t* ids = engine.cached_ids.data();

  // Gather the selected table rows, table v at columns v*R.
  fb.memory_gather_rows.resize(static_cast<size_t>(T) * d);
  std::vector<float>& row = fb.memory_table_row;
  // Sized for the wider of the stored row and R, so that both a full decoded row and the copy of R
  // values below stay within it.
  row.resize(w.memory_table->dims[1] > R ? w.memory_table->dims[1] : R);
  const Codebooks& books = engine.codebooks;
  for (int32_t t = 0; t < T; ++t) {
    float* dst = fb.memory_gather_rows.data() + static_cast<int64_t>(t) * d;
    // Cleared first because a skipped table leaves its columns untouched, and columns past the
    // last table are never written.
    for (int32_t i = 0; i < d; ++i) dst[i] = 0.0f;
    for (uint32_t v = 0; v < shape.tables; ++v) {
      // Tables past the model width have nowhere to go (such files are
      // refused at load; this keeps the gather inside the row regardless).
      if (static_cast<uint64_t>(v + 1) * R > static_cast<uint64_t>(d)) break;
      const int64_t r = ngram_table_row(shape, ids, first + t, v);
      if (r < 0 || static_cast<uint64_t>(r) >= w.memory_table->dims[0]) continue;
      dequantize_row(books, *w.memory_table, static_cast<uint64_t>(r), row.data());
      for (uint32_t i = 0; i < R; ++i) dst[v * R + i] = row[i];
    }
  }

  // Key and value projections of the gathered rows.
  fb.memory_value_rows.resize(static_cast<size_t>(T) * d);
  const TensorView* mats[2] = {w.memory_key, w.memory_value};
  float* outs[2] = {keys, fb.memory_value_rows.data()};
  // Keys go straight to the caller's buffer, while values stay in scratch until they are coded
  // into the cache.
  project_shared_input(engine, fb.memory_gather_rows.data(), d, T, mats, outs, 2);

  // Value rows into the memory cache, slot of each position.
  KvCache& kv = engine.kv;
  const int32_t P = kv.prefix_slots;
  const int32_t ring = kv.memory_ring;
  const int32_t M = kv.memory_slot_count;
  // The map tells which position each slot holds now. The map and its size are chosen by the same
  // test, so the bound check in the convolution fits the array in use. Nothing here updates the
  // map: the new positions must already be in it, or their own taps are skipped.
  const int32_t* slot_map =
      kv.local_ring != 0 ? kv.local_slot_positions.data() : kv.slot_positions.data();
  const int32_t map_size = static_cast<int32_t>(
      kv.local_ring != 0 ? kv.local_slot_positions.size() : kv.slot_positions.size());
  const int32_t blocks = (d + 31) / 32;
  for (int32_t t = 0; t < T; ++t) {
    const int32_t s = kv_slot_of(first + t, P, ring);
    if (s < 0 || s >= M || !kv.memory_rows) continue;
    // Each memory layer owns M consecutive rows: m = 1, M = 100 and s = 7 give row 107, which
    // starts at 107 * d in the codes and 107 * blocks in the scales.
    const int64_t at = static_cast<int64_t>(m) * M + s;
    encode_memory_row(fb.memory_value_rows.data() + static_cast<int64_t>(t) * d, d,
                      kv.memory_rows + at * d, kv.memory_row_scales + at * blocks);
  }

  // Causal dilated convolution over the cached (int8-rounded) values.
  const int32_t taps = static_cast<int32_t>(c.memory_conv_taps);
  // Taken unsigned as stored: a dilation from 2^31 up reaches before
  // position 0 at the first tap past 0, never forward.
  const int64_t dilation = c.memory_conv_dilation;
  std::vector<float>& cached = fb.memory_cache_row;
  cached.resize(d);
  for (int32_t t = 0; t < T; ++t) {
    float* o = out + static_cast<int64_t>(t) * d;
    for (int32_t i = 0; i < d; ++i) o[i] = 0.0f;
    const int32_t p = first + t;
    for (int32_t i = 0; i < taps; ++i) {
      // With p = 10 and a dilation of 4, the taps read positions 10, 6 and 2; the fourth gives -2
      // and ends the loop, since later taps only reach further back.
      const int64_t q64 = static_cast<int64_t>(p) - dilation * i;
      if (q64 < 0) break;
      const int32_t q = static_cast<int32_t>(q64);
      const int32_t s = kv_slot_of(q, P, ring);
      // A slot that now holds another position adds nothing. The loop goes on instead of stopping,
      // as each tap's slot is checked on its own.
      if (s < 0 || s >= M || s >= map_size || slot_map[s] != q || !kv.memory_rows) continue;
      const int64_t at = static_cast<int64_t>(m) * M + s;
      // Even values computed in this call are read back from their int8 codes, so a position sees
      // the same rounding whether its predecessors came in this call or an earlier one.
      decode_memory_row(kv.memory_rows + at * d, kv.memory_row_scales + at * blocks, d,
                        cached.data());
      const float* tap = w.memory_conv.data() + static_cast<int64_t>(i) * d;
      for (int32_t j = 0; j < d; ++j) o[j] = std::fma(cached[j], tap[j], o[j]);
    }
  }
}

// For d = 4 with x and keys all ones, the dot product is about 4 and root_d is 2, so the gate is
// sigmoid(2), about 0.88; opposite signs give about 0.12.
void gate_memory_output(int32_t d, const float* x, const float* keys, const float* out, float* h,
                        int32_t first, int32_t end) {
  std::vector<float>& scratch = gate_scratch();
  if (scratch.size() < static_cast<size_t>(2) * d) scratch.resize(static_cast<size_t>(2) * d);
  float* q = scratch.data();
  float* k = q + d;
  const float fd = static_cast<float>(d);
  const float root_d = sqrtf(fd);
  for (int32_t t = first; t < end; ++t) {
    const int64_t row = static_cast<int64_t>(t) * d;
    // The small term keeps an all-zero row finite: its factor becomes 1000, its products stay 0
    // and the gate lands near 0.5.
    const float rx = 1.0f / sqrtf(sum_of_squares(x + row, d) / fd + 1e-6f);
    const float rk = 1.0f / sqrtf(sum_of_squares(keys + row, d) / fd + 1e-6f);
    for (int32_t i = 0; i < d; ++i) {
      q[i] = x[row + i] * rx;
      k[i] = keys[row + i] * rk;
    }
    const float s = dot_f32(q, k, d);
    const float g = 1.0f / (1.0f + fast_exp(-(s / root_d)));
    fma_accumulate(h + row, g, out + row, d);
  }
}
