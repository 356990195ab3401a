#include "engine/forward.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/engine_context.h"
#include "engine/kernels/activation_quant.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/thread_pool.h"
#include "engine/kernels/joined_matvec.h"
#include "engine/kernels/weight_kernels.h"
#include "engine/layers/attention.h"
#include "engine/layers/attention_output.h"
#include "engine/layers/attention_single.h"
#include "engine/layers/feed_forward.h"
#include "engine/layers/kv_cache.h"
#include "engine/layers/ngram_memory.h"
#include "engine/layers/qkv_finish.h"
#include "engine/layers/residual_streams.h"
#include "engine/layers/short_convolution.h"
#include "engine/model/fp16.h"
#include "engine/model/quant_tensor.h"
#include "engine/probes.h"
#include "engine/sequence_reset.h"

namespace {

const uint16_t* fp16_data(const TensorView* t) {
  return t ? reinterpret_cast<const uint16_t*>(t->data) : nullptr;
}

bool layer_is_run(const EngineContext& e, uint32_t layer) {
  for (int32_t l : e.run_layers)
    if (static_cast<uint32_t>(l) == layer) return true;
  return false;
}

// The memory layers the model binds (the header count, bounded by the
// bindings).
int32_t bound_memory_layers(const EngineContext& e) {
  const int32_t K = static_cast<int32_t>(e.config.memory_layer_count);
  const int32_t bound = static_cast<int32_t>(e.memory_layers.size());
  return K < bound ? K : bound;
}

// What every layer of one forward call shares: the token count, the
// observer, whether the convolution continues its history, and the row
// buffers and feed-forward shape the stream stages read.
struct LayerPass {
  int32_t first = 0;
  int32_t T = 0;
  HiddenStateObserver* observer = nullptr;
  bool use_conv_history = false;
  StreamRows rows;
  FfnShape ffn_shape;
  // The run position whose first steps (begin_layer) have already been made,
  // inside the previous layer's post-stage job; -1: none.
  size_t begun = static_cast<size_t>(-1);
  // The run position whose normed row is already quantised for its q/k/v
  // projections (one token, also inside that post-stage job), and the
  // group count; -1: none.
  size_t quantized = static_cast<size_t>(-1);
  int32_t quantized_groups = 0;
};

// The observer of this call: the one given, else the engine's observer list
// while probe recording continues exactly where the last recorded call
// ended (a snapshot of the probes is pushed first); a call that starts
// anywhere else stops the recording.
HiddenStateObserver* pick_observer(EngineContext& e, int32_t first, int32_t n,
                                   HiddenStateObserver* given) {
  if (given || e.observers.probes.empty() || !e.probe_recording) return given;
  const int32_t p = e.recorded_position;
  if (p >= n) return &e.observers;
  if (first != p) {
    e.probe_recording = 0;
    return nullptr;
  }
  push_probe_snapshot(e, first);
  e.recorded_position = n;
  return &e.observers;
}

// Sizes every buffer of the pass for T tokens (capacity only grows).
void size_forward_buffers(EngineContext& e, int32_t T, bool observing) {
  const ModelConfig& c = e.config;
  ForwardBuffers& fb = e.forward;
  const size_t Td = static_cast<size_t>(T) * c.model_dim;
  const size_t ns = c.stream_count;
  const size_t q_width = static_cast<size_t>(c.query_heads) * c.qk_head_dim;
  const size_t k_width = static_cast<size_t>(c.kv_heads) * c.qk_head_dim;
  const size_t v_width = static_cast<size_t>(c.kv_heads) * c.v_head_dim;
  const size_t attn_width = static_cast<size_t>(c.query_heads) * c.v_head_dim;
  fb.stream_rows.resize(Td * ns);
  fb.observed_rows.resize(observing ? Td : 0);
  fb.layer_input.resize(Td);
  fb.premix_normed_rows.resize(Td * ns);
  fb.premix_codes.resize(Td * ns);
  fb.premix_scales.resize(T);
  fb.residual_rows.resize(Td);
  fb.normed_rows.resize(Td);
  fb.q_rows.resize(T * q_width);
  fb.k_rows.resize(T * k_width);
  fb.v_rows.resize(T * v_width);
  fb.gate_rows.resize(T * attn_width);
  fb.attn_rows.resize(T * attn_width);
  fb.proj_rows.resize(Td);
  fb.post_rows.resize(Td);
  fb.ffn_in_rows.resize(Td);
  fb.ffn_out_rows.resize(Td);
}

// The scaled token embeddings into every stream of every new token (a zero
// row for an id the embedding does not hold), observed as the first hidden
// state. Tokens are independent, so they are shared out over the pool.
struct EmbedJob {
  EngineContext* e = nullptr;
  const LayerPass* pass = nullptr;
};

void embed_tokens_job(void* user, int32_t begin, int32_t end) {
  const EmbedJob& j = *static_cast<const EmbedJob*>(user);
  EngineContext& e = *j.e;
  ForwardBuffers& fb = e.forward;
  const int32_t d = static_cast<int32_t>(e.config.model_dim);
  const int32_t ns = static_cast<int32_t>(e.config.stream_count);
  const TensorView* emb = e.embedding;
  const float root_d = sqrtf(static_cast<float>(d));
  for (int32_t t = begin; t < end; ++t) {
    float* streams = fb.stream_rows.data() + static_cast<int64_t>(t) * ns * d;
    const int32_t id = e.cached_ids[j.pass->first + t];
    if (id >= 0 && static_cast<uint32_t>(id) < emb->dims[0])
      dequantize_row(e.codebooks, *emb, static_cast<uint64_t>(id), streams);
    else
      std::memset(streams, 0, sizeof(float) * d);
    for (int32_t i = 0; i < d; ++i) streams[i] *= root_d;
    for (int32_t s = 1; s < ns; ++s)
      std::memcpy(streams + static_cast<int64_t>(s) * d, streams, sizeof(float) * d);
    if (j.pass->observer)
      std::memcpy(fb.observed_rows.data() + static_cast<int64_t>(t) * d, streams, sizeof(float) * d);
  }
}

void embed_tokens(EngineContext& e, const LayerPass& pass) {
  EmbedJob job{&e, &pass};
  parallel_for(&e.pool, pass.T, embed_tokens_job, &job);
  if (pass.observer) pass.observer->observe(e.forward.observed_rows.data(), pass.first, pass.T);
}

// The n-gram memory lookups of every memory layer the run list reaches
// (they read token ids only, so they run before the first layer).
void lookup_memories(EngineContext& e, const LayerPass& pass) {
  ForwardBuffers& fb = e.forward;
  const size_t Td = static_cast<size_t>(pass.T) * e.config.model_dim;
  fb.memory_key_rows.resize(e.config.memory_layer_count);
  fb.memory_out_rows.resize(e.config.memory_layer_count);
  for (int32_t m = 0; m < bound_memory_layers(e); ++m) {
    if (!layer_is_run(e, e.config.memory_layer_ids[m])) continue;
    fb.memory_key_rows[m].resize(Td);
    fb.memory_out_rows[m].resize(Td);
    lookup_ngram_memory(e, m, pass.first, fb.memory_key_rows[m].data(),
                        fb.memory_out_rows[m].data());
  }
}

// Whether the short convolution continues its history: only where the last
// writer stopped, and only over a history of the right size (a history of
// any other size is reset).
bool continue_conv_history(EngineContext& e, int32_t first) {
  bool use_history = e.conv_kernel >= 1 && first > 0 && e.conv_position == first;
  const size_t size = static_cast<size_t>(conv_state_size(e));
  if (e.conv_state.size() != size) {
    e.conv_state.assign(size, 0.0f);
    use_history = false;
  }
  return use_history;
}

LayerPass begin_layer_pass(EngineContext& e, int32_t first, int32_t T, HiddenStateObserver* obs) {
  ForwardBuffers& fb = e.forward;
  LayerPass pass;
  pass.first = first;
  pass.T = T;
  pass.observer = obs;
  StreamRows& rows = pass.rows;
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
  FfnShape& shape = pass.ffn_shape;
  shape.d = static_cast<int32_t>(e.config.model_dim);
  shape.E = static_cast<int32_t>(e.config.ffn_dim);
  shape.b = e.ffn_factor_b;
  shape.c = e.ffn_factor_c;
  shape.perm1 = e.ffn_perm1.data();
  shape.perm2 = e.ffn_perm2.data();
  return pass;
}

// What the stream stages read of the layer at position `r` of the run list.
StreamLayer stream_layer(EngineContext& e, const LayerWeights& lw, size_t r,
                         const FfnShape& shape) {
  StreamLayer sl;
  sl.d = static_cast<int32_t>(e.config.model_dim);
  sl.n = static_cast<int32_t>(e.config.stream_count);
  sl.home = static_cast<int32_t>(r % static_cast<size_t>(sl.n));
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
  sl.ffn_shape = shape;
  sl.ffn = lw.ffn;
  sl.pool = &e.pool;
  return sl;
}

// The residual copy of the layer input, and the gated output of every
// memory layer attached to layer `l` added to it, in memory-layer order.
// One pool job over the tokens: with the pre-mix's split of the tokens,
// each thread copies the rows it has just written.
struct MemoryGatesJob {
  EngineContext* e = nullptr;
  uint32_t layer = 0;
};

void memory_gates_job(void* user, int32_t begin, int32_t end) {
  const MemoryGatesJob& j = *static_cast<const MemoryGatesJob*>(user);
  EngineContext& e = *j.e;
  ForwardBuffers& fb = e.forward;
  const int32_t d = static_cast<int32_t>(e.config.model_dim);
  const int64_t at = static_cast<int64_t>(begin) * d;
  std::memcpy(fb.residual_rows.data() + at, fb.layer_input.data() + at, sizeof(float) * (end - begin) * d);
  for (int32_t m = 0; m < bound_memory_layers(e); ++m) {
    if (e.config.memory_layer_ids[m] != j.layer) continue;
    gate_memory_output(d, fb.layer_input.data(), fb.memory_key_rows[m].data(), fb.memory_out_rows[m].data(),
                       fb.residual_rows.data(), begin, end);
  }
}

void apply_memory_gates(EngineContext& e, uint32_t l, int32_t T) {
  MemoryGatesJob job{&e, l};
  parallel_for(&e.pool, T, memory_gates_job, &job);
}

// The short convolution of layer `l` over its q, k and v rows.
ShortConvolution layer_convolution(EngineContext& e, const LayerWeights& lw, uint32_t l, const LayerPass& pass) {
  const ModelConfig& c = e.config;
  ForwardBuffers& fb = e.forward;
  ShortConvolution conv;
  conv.rows[0] = fb.q_rows.data();
  conv.rows[1] = fb.k_rows.data();
  conv.rows[2] = fb.v_rows.data();
  conv.widths[0] = static_cast<int32_t>(c.query_heads * c.qk_head_dim);
  conv.widths[1] = static_cast<int32_t>(c.kv_heads * c.qk_head_dim);
  conv.widths[2] = static_cast<int32_t>(c.kv_heads * c.v_head_dim);
  conv.weights = lw.conv_weights;
  conv.taps = e.conv_kernel;
  const int64_t channels = int64_t(conv.widths[0]) + conv.widths[1] + conv.widths[2];
  const int64_t history_rows = e.conv_kernel - 1;
  conv.history = history_rows > 0 ? e.conv_state.data() + l * history_rows * channels : nullptr;
  conv.use_history = pass.use_conv_history;
  return conv;
}

// Per-head norms and the rotary embedding of q and k, and the append of k
// and v into the cache slots of the new positions.
FinishQkvJob finish_job(EngineContext& e, const LayerWeights& lw, uint32_t l, const LayerPass& pass) {
  const ModelConfig& c = e.config;
  ForwardBuffers& fb = e.forward;
  FinishQkvJob fj;
  fj.query_heads = static_cast<int32_t>(c.query_heads);
  fj.q_rows = fb.q_rows.data();
  fj.qk_head_dim = static_cast<int32_t>(c.qk_head_dim);
  fj.q_norm = fp16_data(lw.q_norm);
  fj.k_norm = fp16_data(lw.k_norm);
  fj.cache = &e.kv;
  fj.rope_cos = e.rope_cos.data();
  fj.rope_sin = e.rope_sin.data();
  fj.rope_first = e.rope_first;
  fj.first = pass.first;
  fj.kv_heads = static_cast<int32_t>(c.kv_heads);
  fj.k_rows = fb.k_rows.data();
  fj.ring = kv_layer_ring(e.kv, static_cast<int32_t>(l));
  fj.v_head_dim = static_cast<int32_t>(c.v_head_dim);
  fj.v_rows = fb.v_rows.data();
  fj.layer = static_cast<int32_t>(l);
  return fj;
}

// The layer's first steps: the stream pre-mix, the memory gates and the
// attention norm of the residual rows.
void begin_layer(EngineContext& e, const LayerPass& pass, size_t r, const StreamLayer& sl) {
  const uint32_t l = static_cast<uint32_t>(e.run_layers[r]);
  const LayerWeights& lw = e.layers[l];
  StreamJob sj{&sl, &pass.rows};
  run_premix_streams(&e.pool, sj, pass.T);
  apply_memory_gates(e, l, pass.T);
  ForwardBuffers& fb = e.forward;
  RmsNormRowsJob nj{fb.residual_rows.data(), fp16_data(lw.attn_norm), fb.normed_rows.data(),
                    static_cast<int32_t>(e.config.model_dim)};
  parallel_for(&e.pool, pass.T, rms_norm_row_range, &nj);
}

// The query, key, value and gate projections of the normed rows (one
// quantisation shared by all four), the short convolution of q, k and v,
// and the finishing of their heads with the append into the cache. One
// token does the last two inside the projections' pool job, as their rows
// become final, and there also quantises the finished query heads for the
// single-token attention; several tokens run them as pool jobs of their own.
// Given `attention` (one token), the projections' parts go on to it in the
// same pool job, each once its heads are finished.
void project_and_finish_qkv(EngineContext& e, const LayerWeights& lw, uint32_t l, size_t r, const LayerPass& pass,
                            JoinedAttention* attention = nullptr) {
  ForwardBuffers& fb = e.forward;
  const int32_t d = static_cast<int32_t>(e.config.model_dim);
  const int32_t T = pass.T;
  const TensorView* mats[4] = {lw.wq, lw.wk, lw.wv, lw.w_gate};
  float* outs[4] = {fb.q_rows.data(), fb.k_rows.data(), fb.v_rows.data(), fb.gate_rows.data()};
  const ShortConvolution conv = layer_convolution(e, lw, l, pass);
  const bool convolve = e.conv_kernel >= 1 && short_convolution_applies(conv);
  const FinishQkvJob fj = finish_job(e, lw, l, pass);
  if (T == 1) {
    check_kv_append(fj, 1);
    fb.head_ready.assign(e.config.query_heads + e.config.kv_heads, 0);
    QkvFinish finish{convolve ? &conv : nullptr, &fj, fb.head_ready.data()};
    if (single_token_path_applies(e.kv)) {
      fb.q_codes.resize(static_cast<size_t>(e.config.query_heads) * e.config.qk_head_dim);
      fb.q_code_scales.resize(e.config.query_heads);
      finish.q_codes = fb.q_codes.data();
      finish.q_code_scales = fb.q_code_scales.data();
    }
    if (attention) {
      fb.head_finished.assign(fb.head_ready.size(), 0);
      finish.finished = fb.head_finished.data();
      finish.attention = attention;
      attention->finished = finish.finished;
      attention->rows_final = &finish.rows_final;
      attention->rows_total = 0;
      for (const TensorView* m : mats) attention->rows_total += static_cast<int32_t>(m->dims[0]);
    }
    const MatvecTail tail = qkv_finish_tail(finish);
    if (pass.quantized == r)
      matvec_multi(&e, mats, outs, 4, pass.quantized_groups, &tail);
    else
      project_shared_input(e, fb.normed_rows.data(), d, T, mats, outs, 4, &tail);
    return;
  }
  project_shared_input(e, fb.normed_rows.data(), d, T, mats, outs, 4);
  if (convolve) run_short_convolution(&e.pool, conv, T);
  FinishQkvJob many = fj;
  run_finish_qkv(e.pool, many, T);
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

// One token's attention block: the projections with the finishing of
// their heads, the attention over the layer's cache, the sigmoid output
// gate and the output projection into proj_rows. The gate and the
// quantisation for the output projection run inside the attention's pool
// job, head by head as the heads are final, and the attention's parts go
// on to the output projection there. Where the general attention runs, it
// joins the projections' pool job too, so that the three stages take one
// hand-off.
void attend_one_token(EngineContext& e, const LayerWeights& lw, uint32_t l, size_t r, const LayerPass& pass) {
  ForwardBuffers& fb = e.forward;
  const int32_t gw = static_cast<int32_t>(e.config.query_heads * e.config.v_head_dim);
  const KernelContext output_context{&e.pool, &e.codebooks, &e.attention_activation};
  const int32_t columns = static_cast<int32_t>(lw.wo->dims[1]);
  const int32_t groups = begin_activation_vector(e.attention_activation, columns, weight_width(*lw.wo));
  fb.group_ready.assign(groups, 0);
  AttentionOutput output{fb.attn_rows.data(), fb.gate_rows.data(), static_cast<int32_t>(e.config.v_head_dim),
                         columns, &e.attention_activation, fb.group_ready.data()};
  JoinedMatvec projection;
  if (columns == gw && prepare_joined_matvec(output_context, *lw.wo, fb.proj_rows.data(), groups, projection)) {
    output.projection = &projection;
    output.pool = &e.pool;
  }
  const AttentionTail tail = attention_output_tail(output);
  JoinedAttention joined;
  const bool join = prepare_joined_attention(e.kv, e.pool, static_cast<int32_t>(l), pass.first, fb.q_rows.data(),
                                             fb.attn_rows.data(), &tail, joined);
  project_and_finish_qkv(e, lw, l, r, pass, join ? &joined : nullptr);
  if (!joined.ran.load(std::memory_order_relaxed)) {
    // The query codes the q/k/v tail made, where the single-token path
    // applies.
    const QueryCodes codes{fb.q_codes.data(), fb.q_code_scales.data()};
    attend_layer(e.kv, e.pool, static_cast<int32_t>(l), pass.first, 1, fb.q_rows.data(), fb.attn_rows.data(),
                 &tail, single_token_path_applies(e.kv) ? &codes : nullptr);
  }
  if (!output.projected.load(std::memory_order_relaxed))
    matvec_quantized(output_context, *lw.wo, fb.proj_rows.data(), groups, 0);
}

// Attention of several new tokens over the layer's cache, the sigmoid
// output gate, and the output projection into proj_rows.
void attend_and_project(EngineContext& e, const LayerWeights& lw, uint32_t l, const LayerPass& pass) {
  ForwardBuffers& fb = e.forward;
  const int32_t gw = static_cast<int32_t>(e.config.query_heads * e.config.v_head_dim);
  attend_layer(e.kv, e.pool, static_cast<int32_t>(l), pass.first, pass.T, fb.q_rows.data(),
               fb.attn_rows.data());
  GateRowsJob gj{fb.attn_rows.data(), fb.gate_rows.data(), gw};
  parallel_for(&e.pool, pass.T, gate_rows_job, &gj);
  linear_project(&e, fb.attn_rows.data(), *lw.wo, fb.proj_rows.data(), pass.T);
}

// The one-token post stage, on the calling thread, while the pool's other
// threads ask for what comes next. By then the next layer's data have
// usually left the caches (the rest of the model passed through since the
// previous token), and the post stage itself, the block's float work,
// leaves the memory idle. Each worker asks for what it will itself read
// first in the next layer's jobs, whose parts own the same rows and work
// items at every token (part_claims.h): its part of the projection
// weights, the cache rows of its attention items, and its part of the
// output projection; after the last layer, the first rows of its part of
// the logits. What one core fetches for another helps little where cores
// do not share a cache (on the machine this was measured on, a line in
// another core's cache came no faster than from memory): so the requests
// go to the cores that read the lines. The workers then ask for shares of
// the next post stage's feed-forward floats, which the calling thread
// reads alone. The requests are hints only, and end with the post stage
// (see below).
struct PostStagePrefetch {
  EngineContext* e = nullptr;
  LayerPass* pass = nullptr;
  const StreamJob* stage = nullptr;
  int32_t next_layer = -1;  // -1: the logits follow
  size_t next_run = 0;      // its run position
  int32_t used_slots = 0;
  int32_t parts = 1;
  std::atomic<uint8_t> post_stage_done{0};
};

// Bytes of the output matrix asked for per prefetching thread after the
// last layer (about half its own cache), from the start of its own part.
constexpr uint64_t kLogitPrefetchBytes = uint64_t{512} << 10;

// The requests of one thread's share are made in pieces, and stop between
// two pieces once the post stage has ended: the caller then starts the
// next layer, whose jobs need the other threads, and the products fetch
// what is left themselves.
constexpr int32_t kPrefetchPieces = 8;

void post_stage_prefetch_job(void* user, int32_t first, int32_t end) {
  PostStagePrefetch& j = *static_cast<PostStagePrefetch*>(user);
  for (int32_t item = first; item < end; ++item) {
    if (item == 0) {
      layer_post_stage(*j.stage->layer, *j.stage->rows, 0, 1, j.stage->mix);
      // The next layer's first steps need only the streams just written;
      // made here, they let the others ask for that layer's data meanwhile.
      if (j.next_layer >= 0) {
        const StreamLayer next = stream_layer(*j.e, j.e->layers[j.next_layer], j.next_run, j.pass->ffn_shape);
        begin_layer(*j.e, *j.pass, j.next_run, next);
        j.pass->begun = j.next_run;
      }
      j.post_stage_done.store(1, std::memory_order_relaxed);
      // While the others end their requests, the next projections' input is
      // quantised (the requests read no activation).
      if (j.next_layer >= 0) {
        const TensorView* wq = j.e->layers[j.next_layer].wq;
        j.pass->quantized_groups = quantize_activation_vector(
            j.e->activation, j.e->forward.normed_rows.data(), static_cast<int32_t>(j.e->config.model_dim),
            weight_width(*wq));
        j.pass->quantized = j.next_run;
      }
      continue;
    }
    auto stopped = [&j] { return j.post_stage_done.load(std::memory_order_relaxed) != 0; };
    const int32_t threads = j.parts;
    if (j.next_layer < 0) {
      if (!j.e->embedding) continue;
      // Pieces of about kLogitPrefetchBytes / kPrefetchPieces of the part.
      const uint64_t part_bytes = j.e->embedding->size / static_cast<uint64_t>(threads);
      const uint64_t pieces = part_bytes / (kLogitPrefetchBytes / kPrefetchPieces) + 1;
      const int32_t count = pieces < 0x7FFFFFFF ? static_cast<int32_t>(pieces) : 0x7FFFFFFF;
      for (int32_t k = 0; k < kPrefetchPieces && k < count && !stopped(); ++k)
        prefetch_product_part(&j.e->embedding, 1, item, threads, k, count);
      continue;
    }
    const LayerWeights& next = j.e->layers[j.next_layer];
    const TensorView* projections[4] = {next.wq, next.wk, next.wv, next.w_gate};
    // With the projections' rows, the convolution taps and history that
    // the q/k/v tail reads when those rows are final.
    const ShortConvolution conv = layer_convolution(*j.e, next, static_cast<uint32_t>(j.next_layer), *j.pass);
    QkvFinish finish{&conv, nullptr, nullptr};
    const MatvecTail tail = qkv_finish_tail(finish);
    const bool convolve = j.e->conv_kernel >= 1 && short_convolution_applies(conv);
    for (int32_t k = 0; k < kPrefetchPieces && !stopped(); ++k)
      prefetch_product_part(projections, 4, item, threads, k, kPrefetchPieces, convolve ? &tail : nullptr);
    const bool single = single_token_path_applies(j.e->kv);
    for (int32_t k = 0; k < kPrefetchPieces && !stopped(); ++k) {
      if (single)
        prefetch_attention_part(j.e->kv, j.next_layer, j.used_slots, item, threads, k, kPrefetchPieces);
      else if (j.e->kv.kv_bits == 0)
        prefetch_attention_items(j.e->kv, j.next_layer, j.used_slots, item, threads, k, kPrefetchPieces);
      else
        prefetch_kv_layer(j.e->kv, j.next_layer, j.used_slots, (item - 1) * kPrefetchPieces + k,
                          (threads - 1) * kPrefetchPieces);
    }
    for (int32_t k = 0; k < kPrefetchPieces && next.wo && !stopped(); ++k)
      prefetch_product_part(&next.wo, 1, item, threads, k, kPrefetchPieces);
    if (!stopped()) prefetch_ffn_float_share(j.pass->ffn_shape, next.ffn, item - 1, threads - 1);
  }
}

void run_post_stage(EngineContext& e, LayerPass& pass, size_t r, StreamJob& sj, bool with_logits) {
  const bool more = r + 1 < e.run_layers.size();
  if (pass.T != 1 || (!more && !with_logits) || !pool_runs_parallel(&e.pool, e.pool.thread_count)) {
    run_layer_post_stage(&e.pool, sj, pass.T);
    return;
  }
  PostStagePrefetch job;
  job.e = &e;
  job.pass = &pass;
  job.stage = &sj;
  job.next_layer = more ? e.run_layers[r + 1] : -1;
  job.next_run = r + 1;
  job.used_slots = pass.first + 1;
  job.parts = e.pool.thread_count;
  parallel_for(&e.pool, job.parts, post_stage_prefetch_job, &job);
}

// What the calling thread does, for one token, in the time it waits for
// the other threads in the layer's projection and attention jobs. First it
// makes the post stage's stream gates and mixing matrix, which need only
// the pre-mix. Then it asks for the feed-forward block's floats (router,
// mixture, factors and vectors of the post stage it later runs alone), in
// the order the block reads them: they have left the caches since the
// previous token, and a single thread fetching them in the post stage
// itself waits on the memory for a large part of it.
struct LayerWaitWork {
  const StreamLayer* layer = nullptr;
  const StreamRows* rows = nullptr;
  StreamMix* mix = nullptr;
  FfnFloatSpan spans[kFfnFloatSpans];
  int32_t span = 0;  // the span asked for now
  size_t at = 0;     // its next byte
};

bool layer_wait_step(void* user) {
  LayerWaitWork& w = *static_cast<LayerWaitWork*>(user);
  if (!w.mix->ready) {
    make_stream_mix(*w.layer, *w.rows, 0, *w.mix);
    return true;
  }
  for (int32_t lines = 0; lines < 2 && w.span < kFfnFloatSpans; ++lines) {
    const FfnFloatSpan& s = w.spans[w.span];
    if (w.at < s.count * sizeof(float)) {
      __builtin_prefetch(reinterpret_cast<const char*>(s.data) + w.at, 0, 2);
      w.at += 64;
    }
    if (w.at >= s.count * sizeof(float)) {
      ++w.span;
      w.at = 0;
    }
  }
  return w.span < kFfnFloatSpans;
}

// Clears the pool's wait work when the jobs it rides with have ended, also
// when one throws.
struct CallerWaitScope {
  ThreadPool& pool;
  CallerWaitScope(ThreadPool& p, PoolWaitWork* work) : pool(p) { pool.caller_wait_work = work; }
  ~CallerWaitScope() { pool.caller_wait_work = nullptr; }
};

// One layer of the run list (`r` its position there): its first steps
// (unless the previous post stage made them), the attention block and the
// post stage that writes the layer's output back into the streams.
void run_layer(EngineContext& e, LayerPass& pass, size_t r, bool with_logits) {
  const uint32_t l = static_cast<uint32_t>(e.run_layers[r]);
  const LayerWeights& lw = e.layers[l];
  const StreamLayer sl = stream_layer(e, lw, r, pass.ffn_shape);
  StreamMix mix;
  StreamJob sj{&sl, &pass.rows, &mix};
  if (pass.begun != r) begin_layer(e, pass, r, sl);
  {
    // Only one token's jobs leave the caller waiting with work of its own.
    LayerWaitWork wait;
    PoolWaitWork work{layer_wait_step, &wait};
    if (pass.T == 1) {
      wait.layer = &sl;
      wait.rows = &pass.rows;
      wait.mix = &mix;
      ffn_float_spans(sl.ffn_shape, sl.ffn, wait.spans);
    }
    CallerWaitScope scope(e.pool, pass.T == 1 ? &work : nullptr);
    if (pass.T == 1) {
      attend_one_token(e, lw, l, r, pass);
    } else {
      project_and_finish_qkv(e, lw, l, r, pass);
      attend_and_project(e, lw, l, pass);
    }
  }
  run_post_stage(e, pass, r, sj, with_logits);
  if (pass.observer) {
    pass.observer->observe(e.forward.observed_rows.data(), pass.first, pass.T);
    // An observer may run products of its own on the engine's activation.
    pass.quantized = static_cast<size_t>(-1);
  }
}

// The end step: the stream mean of the last token, the final norm (kept as
// the last hidden state) and its logits.
void finish_logits(EngineContext& e, int32_t T, const int32_t* ids, int32_t count,
                   std::vector<float>* logits) {
  ForwardBuffers& fb = e.forward;
  const int32_t d = static_cast<int32_t>(e.config.model_dim);
  const int32_t ns = static_cast<int32_t>(e.config.stream_count);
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
  compute_logits_from_hidden(e, e.last_hidden, ids, count, logits);
}

// One call of at most forward_chunk_limit tokens.
bool forward_chunk(EngineContext& e, int32_t first, const int32_t* ids, int32_t count,
                   HiddenStateObserver* given, std::vector<float>* logits) {
  logits->clear();
  const int32_t n = static_cast<int32_t>(e.cached_ids.size());
  const int32_t T = n - first;
  HiddenStateObserver* obs = pick_observer(e, first, n, given);
  if (!prepare_kv_positions(e.kv, first, n)) return false;
  compute_rope_tables(e, first, T);
  size_forward_buffers(e, T, obs != nullptr);
  LayerPass pass = begin_layer_pass(e, first, T, obs);
  embed_tokens(e, pass);
  lookup_memories(e, pass);
  pass.use_conv_history = continue_conv_history(e, first);
  const bool with_logits = count != 0 && !given;
  for (size_t r = 0; r < e.run_layers.size(); ++r) run_layer(e, pass, r, with_logits);
  if (e.conv_kernel >= 1) e.conv_position = n;
  if (count == 0 || given) return true;
  finish_logits(e, T, ids, count, logits);
  return true;
}

}  // namespace

bool compute_logits_from_hidden(EngineContext& e, const std::vector<float>& hidden,
                                const int32_t* ids, int32_t count, std::vector<float>* logits) {
  logits->clear();
  const int32_t d = static_cast<int32_t>(e.config.model_dim);
  if (!e.embedding || hidden.size() != static_cast<size_t>(d)) return false;
  const uint32_t rows = config_logit_rows(e.config);
  const TensorView* emb = e.embedding;
  // Rows the embedding does not hold are never computed.
  const int32_t limit = static_cast<int32_t>(rows < emb->dims[0] ? rows : emb->dims[0]);
  const int32_t groups =
      quantize_activation_vector(e.activation, hidden.data(), d, weight_width(*emb));
  if (ids && count >= 1) {
    logits->assign(rows, kLogitNotComputed);
    matvec_listed_rows(&e, *emb, logits->data(), groups, ids, count, limit);
  } else {
    logits->assign(rows, 0.0f);
    if (limit > 0) matvec_quantized(&e, *emb, logits->data(), groups, limit);
  }
  return true;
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
