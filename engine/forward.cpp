#include "engine/forward.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/kernels/activation_quant.h"
#include "engine/layers/attention_single.h"
#include "engine/kernels/batch_matmul.h"
#include "engine/kernels/cpu_features.h"
#include "engine/engine_context.h"
#include "engine/kernels/fast_math.h"
#include "engine/layers/feed_forward.h"
#include "engine/layers/feed_forward_isa.h"
#include "engine/model/fp16.h"
#include "engine/layers/kv_cache.h"
#include "engine/layers/ngram_memory.h"
#include "engine/probes.h"
#include "engine/model/quant_tensor.h"
#include "engine/layers/residual_streams.h"
#include "engine/kernels/thread_pool.h"
#include "engine/kernels/weight_kernels.h"

namespace {

// A stored width of 0 means 4 bits.
int32_t width_of(const TensorView* t) { return t->bits == 0 ? 4 : static_cast<int32_t>(t->bits); }

const uint16_t* fp16_data(const TensorView* t) {
  return t ? reinterpret_cast<const uint16_t*>(t->data) : nullptr;
}

bool layer_is_run(const EngineContext& e, uint32_t layer) {
  for (int32_t l : e.run_layers)
    if (static_cast<uint32_t>(l) == layer) return true;
  return false;
}

struct GateRowsJob {
  float* out = nullptr;
  const float* gate = nullptr;
  int32_t width = 0;
};

void gate_rows_job(void* job, int32_t first, int32_t end) {
  const GateRowsJob& j = *static_cast<const GateRowsJob*>(job);
  const int64_t w = j.width;
  sigmoid_gate_vector(j.out + first * w, j.gate + first * w, static_cast<int>((end - first) * w));
}

// One matrix by the one-token activation or the batch activation.
void project_single_matrix(EngineContext& e, const float* input, int32_t length, int32_t T,
                           const TensorView* W, float* out) {
  if (T == 1) {
    const int32_t groups = quantize_activation_vector(e.activation, input, length, width_of(W));
    matvec_quantized(&e, *W, out, groups, 0);
    return;
  }
  const int32_t groups = quantize_activation_rows(e.activation, &e.pool, input, length, T);
  if (cpu_feature_flag() && (W->bits == 0 || W->bits == 4))
    matmul_q4_sdot(&e, *W, out, T, groups);
  else
    matmul_quantized(&e, *W, out, T, groups);
}

// The short convolution of one layer over the q | k | v channels of T
// tokens, in place, as a pool job over blocks of channels. Channels are
// independent, so any split gives the same values; within a block, the
// tokens go from the last to the first, so that every output is formed
// from inputs not yet overwritten, and the history rows of the next call
// (the last k-1 inputs of the window formed by the saved rows, or zeros,
// and the new tokens) are taken before anything is overwritten.
constexpr int32_t kConvBlock = 64;
constexpr int32_t kConvMaxHistory = 7;  // the model file allows k <= 8

struct ConvJob {
  float* rows[3] = {};      // q, k, v rows of the T tokens
  int32_t widths[3] = {};   // their row widths
  int32_t offsets[3] = {};  // their first channel in the q | k | v order
  int32_t blocks[3] = {};   // blocks of kConvBlock channels per part
  const float* w = nullptr; // [k][ch]
  float* state = nullptr;   // [k-1][ch], oldest row first
  int32_t ch = 0;
  int32_t k = 0;
  int32_t T = 0;
  bool use_history = false;
};

void conv_block(const ConvJob& j, int32_t part, int32_t c0) {
  const int32_t width = j.widths[part];
  const int32_t n = width - c0 < kConvBlock ? width - c0 : kConvBlock;
  const int32_t hist = j.k - 1;
  const int32_t base = j.offsets[part] + c0;  // channel index in q | k | v
  float* rows = j.rows[part] + c0;
  static const float zeros[kConvBlock] = {};
  // Window row i (0 <= i < hist + T): history row i, or token i - hist.
  auto window = [&](int32_t i) -> const float* {
    if (i >= hist) return rows + static_cast<int64_t>(i - hist) * width;
    return j.use_history ? j.state + static_cast<int64_t>(i) * j.ch + base : zeros;
  };
  float next[kConvMaxHistory][kConvBlock];
  for (int32_t r = 0; r < hist; ++r) std::memcpy(next[r], window(j.T + r), sizeof(float) * n);
  const bool avx2 = cpu_use_avx2();
  const float* src[kConvMaxHistory + 1];
  for (int32_t t = j.T - 1; t >= 0; --t) {
    float* x = rows + static_cast<int64_t>(t) * width;
    for (int32_t tap = 0; tap < j.k; ++tap) src[tap] = window(hist + t - tap);
    if (avx2) {
      conv_taps_avx2(src, j.w + base, j.ch, j.k, n, x);
      continue;
    }
    // Each element reads its own input before its output replaces it.
    for (int32_t i = 0; i < n; ++i) {
      float y = j.w[base + i] * x[i];
      for (int32_t tap = 1; tap < j.k; ++tap)
        y = std::fma(j.w[static_cast<int64_t>(tap) * j.ch + base + i], src[tap][i], y);
      x[i] = y;
    }
  }
  for (int32_t r = 0; r < hist; ++r)
    std::memcpy(j.state + static_cast<int64_t>(r) * j.ch + base, next[r], sizeof(float) * n);
}

void conv_job(void* user, int32_t first, int32_t end) {
  const ConvJob& j = *static_cast<const ConvJob*>(user);
  for (int32_t item = first; item < end; ++item) {
    int32_t part = 0, block = item;
    while (block >= j.blocks[part]) block -= j.blocks[part++];
    conv_block(j, part, block * kConvBlock);
  }
}

void short_convolution(EngineContext& e, const LayerWeights& lw, uint32_t layer, int32_t T,
                       bool use_history) {
  ForwardBuffers& fb = e.forward;
  const ModelConfig& c = e.config;
  const int32_t k = static_cast<int32_t>(c.conv_kernel);
  const int32_t nq = static_cast<int32_t>(c.query_heads * c.qk_head_dim);
  const int32_t nk = static_cast<int32_t>(c.kv_heads * c.qk_head_dim);
  const int32_t nv = static_cast<int32_t>(c.kv_heads * c.v_head_dim);
  if (k < 1 || k - 1 > kConvMaxHistory || !lw.conv_weights) return;
  ConvJob j;
  j.rows[0] = fb.q_rows.data();
  j.rows[1] = fb.k_rows.data();
  j.rows[2] = fb.v_rows.data();
  j.widths[0] = nq;
  j.widths[1] = nk;
  j.widths[2] = nv;
  j.offsets[1] = nq;
  j.offsets[2] = nq + nk;
  int32_t items = 0;
  for (int p = 0; p < 3; ++p) {
    j.blocks[p] = (j.widths[p] + kConvBlock - 1) / kConvBlock;
    items += j.blocks[p];
  }
  j.w = lw.conv_weights;
  j.ch = nq + nk + nv;
  j.state = k > 1 ? e.conv_state.data() + static_cast<int64_t>(layer) * (k - 1) * j.ch : nullptr;
  j.k = k;
  j.T = T;
  j.use_history = use_history;
  parallel_for(&e.pool, items, conv_job, &j);
}

// The end step: stream mean of the last token, final norm, logits.
void compute_logits(EngineContext& e, int32_t T, const int32_t* ids, int32_t count,
                    std::vector<float>* logits) {
  ForwardBuffers& fb = e.forward;
  const ModelConfig& c = e.config;
  const int32_t d = static_cast<int32_t>(c.model_dim);
  const int32_t ns = static_cast<int32_t>(c.stream_count);
  fb.final_mean.resize(d);
  fb.final_normed.resize(d);
  const float* last = fb.stream_rows.data() + static_cast<int64_t>(T - 1) * ns * d;
  const float inv_ns = 1.0f / static_cast<float>(ns);
  for (int32_t i = 0; i < d; ++i) {
    float acc = last[i];
    for (int32_t s = 1; s < ns; ++s) acc += last[static_cast<int64_t>(s) * d + i];
    fb.final_mean[i] = acc * inv_ns;
  }
  rms_norm(fb.final_mean.data(), fp16_data(e.final_norm), fb.final_normed.data(), d);
  e.last_hidden.assign(fb.final_normed.begin(), fb.final_normed.end());

  const uint32_t rows = config_logit_rows(c);
  const TensorView* emb = e.embedding;
  // Rows the embedding does not hold are never computed.
  const int32_t limit = static_cast<int32_t>(rows < emb->dims[0] ? rows : emb->dims[0]);
  const int32_t groups = quantize_activation_vector(e.activation, fb.final_normed.data(), d,
                                                    width_of(emb));
  if (ids && count >= 1) {
    logits->assign(rows, kLogitNotComputed);
    matvec_listed_rows(&e, *emb, logits->data(), groups, ids, count, limit);
  } else {
    logits->assign(rows, 0.0f);
    if (limit > 0) matvec_quantized(&e, *emb, logits->data(), groups, limit);
  }
}

// One call of at most forward_chunk_limit tokens.
bool forward_chunk(EngineContext& e, int32_t first, const int32_t* ids, int32_t count,
                   HiddenStateObserver* given, std::vector<float>* logits) {
  logits->clear();
  const ModelConfig& c = e.config;
  const int32_t n = static_cast<int32_t>(e.cached_ids.size());
  const int32_t T = n - first;
  const int32_t d = static_cast<int32_t>(c.model_dim);
  const int32_t ns = static_cast<int32_t>(c.stream_count);
  const int32_t Hq = static_cast<int32_t>(c.query_heads);
  const int32_t Hkv = static_cast<int32_t>(c.kv_heads);
  const int32_t dqk = static_cast<int32_t>(c.qk_head_dim);
  const int32_t dv = static_cast<int32_t>(c.v_head_dim);
  const int32_t k = static_cast<int32_t>(c.conv_kernel);
  ForwardBuffers& fb = e.forward;

  // 1. Observer.
  HiddenStateObserver* obs = given;
  if (!obs && !e.observers.probes.empty() && e.probe_recording) {
    const int32_t p = e.recorded_position;
    if (p < n) {
      if (first == p) {
        push_probe_snapshot(e, first);
        e.recorded_position = n;
        obs = &e.observers;
      } else {
        e.probe_recording = 0;
      }
    } else {
      obs = &e.observers;
    }
  }

  // 2 and 4. Cache capacity and slot maps of the new positions.
  if (!prepare_kv_positions(e.kv, first, n)) return false;
  // 3. Rotary rows.
  compute_rope_tables(e, first, T);

  // 5. Buffers.
  const size_t Td = static_cast<size_t>(T) * d;
  fb.stream_rows.resize(Td * ns);
  fb.observed_rows.resize(obs ? Td : 0);
  fb.layer_input.resize(Td);
  fb.premix_normed_rows.resize(Td * ns);
  fb.premix_codes.resize(Td * ns);
  fb.premix_scales.resize(T);
  fb.residual_rows.resize(Td);
  fb.normed_rows.resize(Td);
  fb.q_rows.resize(static_cast<size_t>(T) * Hq * dqk);
  fb.k_rows.resize(static_cast<size_t>(T) * Hkv * dqk);
  fb.v_rows.resize(static_cast<size_t>(T) * Hkv * dv);
  fb.gate_rows.resize(static_cast<size_t>(T) * Hq * dv);
  fb.attn_rows.resize(static_cast<size_t>(T) * Hq * dv);
  fb.proj_rows.resize(Td);
  fb.post_rows.resize(Td);
  fb.ffn_in_rows.resize(Td);
  fb.ffn_out_rows.resize(Td);

  // 6. Scaled embeddings into every stream.
  const TensorView* emb = e.embedding;
  const float root_d = sqrtf(static_cast<float>(d));
  fb.final_mean.resize(d);
  for (int32_t t = 0; t < T; ++t) {
    float* row = fb.final_mean.data();
    const int32_t id = e.cached_ids[first + t];
    if (id >= 0 && static_cast<uint32_t>(id) < emb->dims[0])
      dequantize_row(e.codebooks, *emb, static_cast<uint64_t>(id), row);
    else
      std::memset(row, 0, sizeof(float) * d);
    for (int32_t i = 0; i < d; ++i) row[i] *= root_d;
    float* streams = fb.stream_rows.data() + static_cast<int64_t>(t) * ns * d;
    for (int32_t s = 0; s < ns; ++s) std::memcpy(streams + static_cast<int64_t>(s) * d, row, sizeof(float) * d);
    if (obs) std::memcpy(fb.observed_rows.data() + static_cast<int64_t>(t) * d, row, sizeof(float) * d);
  }
  if (obs) obs->observe(fb.observed_rows.data(), first, T);

  // 7. Memory lookups (token ids only), before any layer.
  const int32_t K = static_cast<int32_t>(c.memory_layer_count);
  fb.memory_key_rows.resize(K);
  fb.memory_out_rows.resize(K);
  for (int32_t m = 0; m < K && m < static_cast<int32_t>(e.memory_layers.size()); ++m) {
    if (!layer_is_run(e, c.memory_layer_ids[m])) continue;
    fb.memory_key_rows[m].resize(Td);
    fb.memory_out_rows[m].resize(Td);
    lookup_ngram_memory(e, m, first, fb.memory_key_rows[m].data(), fb.memory_out_rows[m].data());
  }

  // 8. Convolution history: continued only where the last writer stopped.
  const int32_t ch = Hq * dqk + Hkv * dqk + Hkv * dv;
  const size_t conv_size = k >= 2 ? static_cast<size_t>(c.layer_count) * (k - 1) * ch : 0;
  bool use_history = k >= 1 && first > 0 && e.conv_position == first;
  if (e.conv_state.size() != conv_size) {
    e.conv_state.assign(conv_size, 0.0f);
    use_history = false;
  }

  StreamRows rows;
  rows.stream_rows = fb.stream_rows.data();
  rows.layer_input = fb.layer_input.data();
  rows.premix_normed_rows = fb.premix_normed_rows.data();
  rows.premix_codes = fb.premix_codes.data();
  rows.premix_scales = fb.premix_scales.data();
  rows.residual_rows = fb.residual_rows.data();
  rows.proj_rows = fb.proj_rows.data();
  rows.post_rows = fb.post_rows.data();
  rows.ffn_in_rows = fb.ffn_in_rows.data();
  rows.ffn_out_rows = fb.ffn_out_rows.data();
  rows.observed_rows = obs ? fb.observed_rows.data() : nullptr;

  FfnShape ffn_shape;
  ffn_shape.d = d;
  ffn_shape.E = static_cast<int32_t>(c.ffn_dim);
  ffn_shape.b = e.ffn_factor_b;
  ffn_shape.c = e.ffn_factor_c;
  ffn_shape.perm1 = e.ffn_perm1.data();
  ffn_shape.perm2 = e.ffn_perm2.data();

  // 9. The layers of the run list.
  for (size_t r = 0; r < e.run_layers.size(); ++r) {
    const uint32_t l = static_cast<uint32_t>(e.run_layers[r]);
    const LayerWeights& lw = e.layers[l];

    StreamLayer sl;
    sl.d = d;
    sl.n = ns;
    sl.home = static_cast<int32_t>(r % static_cast<size_t>(ns));
    sl.premix_alpha = fp16_to_float(*lw.premix_alpha);
    sl.gate_alpha = fp16_to_float(*lw.gate_alpha);
    sl.mix_alpha = fp16_to_float(*lw.mix_alpha);
    sl.layer_gate = fast_sigmoid(lw.layer_scalar);
    sl.premix_bias = lw.premix_bias;
    sl.gate_bias = lw.gate_bias;
    sl.mix_bias = lw.mix_bias;
    sl.premix_matrix = lw.premix_matrix;
    sl.premix_row_scales = lw.premix_row_scales;
    sl.gate_matrix = lw.gate_matrix;
    sl.gate_row_scales = lw.gate_row_scales;
    sl.mix_matrix = lw.mix_matrix;
    sl.mix_row_scales = lw.mix_row_scales;
    sl.post_norm = fp16_data(lw.post_norm);
    sl.ffn_norm = fp16_data(lw.ffn_norm);
    sl.ffn_shape = ffn_shape;
    sl.ffn = lw.ffn;
    sl.pool = &e.pool;
    StreamJob sj{&sl, &rows};

    // Pre-mix, then the residual copy and the memory gates.
    run_premix_streams(&e.pool, sj, T);
    std::memcpy(fb.residual_rows.data(), fb.layer_input.data(), sizeof(float) * Td);
    for (int32_t m = 0; m < K && m < static_cast<int32_t>(e.memory_layers.size()); ++m) {
      if (c.memory_layer_ids[m] != l) continue;
      MemoryGateJob gj;
      gj.d = d;
      gj.x = fb.layer_input.data();
      gj.keys = fb.memory_key_rows[m].data();
      gj.out = fb.memory_out_rows[m].data();
      gj.h = fb.residual_rows.data();
      parallel_for(&e.pool, T, memory_gate_job, &gj);
    }

    // Attention norm and the four input projections.
    RmsNormRowsJob nj{fb.residual_rows.data(), fp16_data(lw.attn_norm), fb.normed_rows.data(), d};
    parallel_for(&e.pool, T, rms_norm_row_range, &nj);
    const TensorView* mats[4] = {lw.wq, lw.wk, lw.wv, lw.w_gate};
    float* outs[4] = {fb.q_rows.data(), fb.k_rows.data(), fb.v_rows.data(), fb.gate_rows.data()};
    project_shared_input(e, fb.normed_rows.data(), d, T, mats, outs, 4);

    // Short convolution of q, k, v.
    if (k >= 1) short_convolution(e, lw, l, T, use_history);

    // Per-head norms, rotary embedding and the append into the cache.
    const int32_t ring = kv_layer_ring(e.kv, static_cast<int32_t>(l));
    FinishQkvJob fj;
    fj.query_heads = Hq;
    fj.q_rows = fb.q_rows.data();
    fj.qk_head_dim = dqk;
    fj.q_norm = fp16_data(lw.q_norm);
    fj.k_norm = fp16_data(lw.k_norm);
    fj.cache = &e.kv;
    fj.rope_cos = e.rope_cos.data();
    fj.rope_sin = e.rope_sin.data();
    fj.rope_first = e.rope_first;
    fj.first = first;
    fj.kv_heads = Hkv;
    fj.k_rows = fb.k_rows.data();
    fj.ring = ring;
    fj.v_head_dim = dv;
    fj.v_rows = fb.v_rows.data();
    fj.layer = static_cast<int32_t>(l);
    run_finish_qkv(e.pool, fj, T);

    // Attention, output gate and output projection.
    attend_layer(e.kv, e.pool, static_cast<int32_t>(l), first, T, fb.q_rows.data(),
                 fb.attn_rows.data());
    const int32_t gw = Hq * dv;
    if (T == 1) {
      sigmoid_gate_vector(fb.attn_rows.data(), fb.gate_rows.data(), gw);
    } else {
      GateRowsJob gj{fb.attn_rows.data(), fb.gate_rows.data(), gw};
      parallel_for(&e.pool, T, gate_rows_job, &gj);
    }
    project_single_matrix(e, fb.attn_rows.data(), gw, T, lw.wo, fb.proj_rows.data());

    // Post stage: back into the streams.
    run_layer_post_stage(&e.pool, sj, T);
    if (obs) obs->observe(fb.observed_rows.data(), first, T);
  }

  // 10.
  if (k >= 1) e.conv_position = n;

  // 11. End step.
  if (count == 0 || given) return true;
  compute_logits(e, T, ids, count, logits);
  return true;
}

}  // namespace

void rms_norm(const float* x, const uint16_t* w, float* out, int32_t len) {
  const float s = sum_of_squares(x, len);
  const float r = 1.0f / sqrtf(s / static_cast<float>(len) + 1e-6f);
  if (cpu_use_avx2()) {
    rms_scale_avx2(x, w, r, out, len);
    return;
  }
  for (int32_t i = 0; i < len; ++i) {
    const float xr = x[i] * r;
    out[i] = std::fma(xr, fp16_to_float(w[i]), xr);
  }
}

void rms_norm_row_range(void* job, int32_t begin, int32_t end) {
  const RmsNormRowsJob& j = *static_cast<const RmsNormRowsJob*>(job);
  for (int32_t t = begin; t < end; ++t)
    rms_norm(j.in + static_cast<int64_t>(t) * j.len, j.w, j.out + static_cast<int64_t>(t) * j.len,
             j.len);
}

void compute_rope_tables(EngineContext& e, int32_t first, int32_t count) {
  const int32_t half = static_cast<int32_t>(e.config.qk_head_dim / 2);
  const size_t rows = count > 0 ? static_cast<size_t>(count) : 0;
  e.rope_cos.resize(rows * half);
  e.rope_sin.resize(rows * half);
  e.rope_first = first;
  if (count == 1 && first == e.rope_last_position + 1 &&
      e.rope_last_cos.size() == static_cast<size_t>(half) &&
      e.rope_last_sin.size() == static_cast<size_t>(half)) {
    for (int32_t i = 0; i < half; ++i) {
      const float cs = e.rope_last_cos[i];
      const float sn = e.rope_last_sin[i];
      const float c2 = e.rope_cos_step[i] * cs - e.rope_sin_step[i] * sn;
      const float s2 = e.rope_sin_step[i] * cs + e.rope_cos_step[i] * sn;
      e.rope_cos[i] = c2;
      e.rope_sin[i] = s2;
      e.rope_last_cos[i] = c2;
      e.rope_last_sin[i] = s2;
    }
    e.rope_last_position = first;
    return;
  }
  if (count <= 0) return;
  for (int32_t j = 0; j < count; ++j) {
    const float pos = static_cast<float>(first + j);
    for (int32_t i = 0; i < half; ++i) {
      const float angle = e.rope_inv_freq[i] * pos;
      e.rope_cos[static_cast<size_t>(j) * half + i] = cosf(angle);
      e.rope_sin[static_cast<size_t>(j) * half + i] = sinf(angle);
    }
  }
  e.rope_last_position = first + count - 1;
  e.rope_last_cos.assign(e.rope_cos.end() - half, e.rope_cos.end());
  e.rope_last_sin.assign(e.rope_sin.end() - half, e.rope_sin.end());
}

void project_shared_input(EngineContext& e, const float* input, int32_t length, int32_t T,
                          const TensorView* const* mats, float* const* outs, int32_t count) {
  if (count <= 0 || T <= 0) return;
  if (count == 1) {
    project_single_matrix(e, input, length, T, mats[0], outs[0]);
    return;
  }
  if (T == 1) {
    const int32_t groups = quantize_activation_vector(e.activation, input, length, width_of(mats[0]));
    matvec_multi(&e, mats, outs, count, groups);
    return;
  }
  const int32_t groups = quantize_activation_rows(e.activation, &e.pool, input, length, T);
  for (int32_t i = 0; i < count; ++i) {
    const TensorView* W = mats[i];
    if (cpu_feature_flag() && (W->bits == 0 || W->bits == 4))
      matmul_q4_sdot(&e, *W, outs[i], T, groups);
    else
      matmul_quantized(&e, *W, outs[i], T, groups);
  }
}

int32_t forward_chunk_limit(const EngineContext& engine) {
  return kv_max_tokens_per_call(engine.kv);
}

bool forward_tokens_checked(EngineContext& e, int32_t first, const int32_t* ids, int32_t count,
                            HiddenStateObserver* observer, std::vector<float>* logits) {
  logits->clear();
  const int32_t n = static_cast<int32_t>(e.cached_ids.size());
  if (first < 0 || first >= n || !e.embedding || e.layers.empty()) return true;
  int32_t limit = forward_chunk_limit(e);
  if (limit < 1) limit = 1;
  if (n - first <= limit) return forward_chunk(e, first, ids, count, observer, logits);

  // Longer feeds run as consecutive chunks; only the last computes logits.
  std::vector<int32_t> pending(e.cached_ids.begin() + first, e.cached_ids.end());
  e.cached_ids.resize(first);
  int32_t at = first;
  for (size_t done = 0; done < pending.size();) {
    const size_t take = pending.size() - done < static_cast<size_t>(limit) ? pending.size() - done
                                                                          : static_cast<size_t>(limit);
    e.cached_ids.insert(e.cached_ids.end(), pending.begin() + done, pending.begin() + done + take);
    done += take;
    const bool last = done == pending.size();
    if (!forward_chunk(e, at, last ? ids : nullptr, last ? count : 0, observer, logits)) {
      e.cached_ids.insert(e.cached_ids.end(), pending.begin() + done, pending.end());
      return false;
    }
    at += static_cast<int32_t>(take);
  }
  return true;
}

std::vector<float> forward_tokens(EngineContext& engine, int32_t first, const int32_t* ids,
                                  int32_t count, HiddenStateObserver* observer) {
  std::vector<float> logits;
  if (!forward_tokens_checked(engine, first, ids, count, observer, &logits)) logits.clear();
  return logits;
}
