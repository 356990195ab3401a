// The residual streams of a layer: the pre-mix that reads one layer input
// from the n parallel streams of a token, and the post stage that adds the
// layer's attention and feed-forward output back into all n streams.
//
// Each stream becomes a doubly stochastic mixture of the old streams (a
// Sinkhorn-normalised mixing matrix) plus a gated share of what the layer
// added. Both stages see the token's streams through one int8 quantisation
// of their jointly normalised values, made by the pre-mix and reused by the
// post stage for its gate and mix projections.
#pragma once

#include <cstdint>

#include "engine/layers/feed_forward.h"

struct ThreadPool;

// The most streams a layer may have.
inline constexpr int32_t kMaxStreams = 8;

// What the two stages read of one layer (d, n, weights), shared by the
// pool parts.
struct StreamLayer {
  int32_t d = 0;                           // model width
  int32_t n = 0;                           // stream count, 1 .. 8
  int32_t home = 0;                        // home stream: run position mod n
  float premix_alpha = 0.0f;
  float gate_alpha = 0.0f;
  float mix_alpha = 0.0f;
  float layer_gate = 0.0f;                 // sigmoid of the layer scalar
  const uint16_t* premix_bias = nullptr;   // fp16 [n]
  const uint16_t* gate_bias = nullptr;     // fp16 [n]
  const uint16_t* mix_bias = nullptr;      // fp16 [n*n]
  const int8_t* premix_matrix = nullptr;   // [n][n*d]
  const float* premix_row_scales = nullptr;
  const int8_t* gate_matrix = nullptr;     // [n][n*d]
  const float* gate_row_scales = nullptr;
  const int8_t* mix_matrix = nullptr;      // [n*n][n*d]
  const float* mix_row_scales = nullptr;
  const uint16_t* post_norm = nullptr;     // fp16 [d]
  const uint16_t* ffn_norm = nullptr;      // fp16 [d]
  FfnShape ffn_shape;
  FfnWeights ffn;
  ThreadPool* pool = nullptr;              // for the feed-forward maps
};

// The per-token rows the stages read and write (token-major).
struct StreamRows {
  float* stream_rows = nullptr;         // [T][n][d]
  float* layer_input = nullptr;         // [T][d]
  float* premix_normed_rows = nullptr;  // [T][n*d]
  int8_t* premix_codes = nullptr;       // [T][n*d]
  float* premix_scales = nullptr;       // [T]
  float* residual_rows = nullptr;       // [T][d]
  float* proj_rows = nullptr;           // [T][d], normalised in place
  float* post_rows = nullptr;           // [T][d]
  float* ffn_in_rows = nullptr;         // [T][d]
  float* ffn_out_rows = nullptr;        // [T][d]
  float* observed_rows = nullptr;       // [T][d], null when not observing
};

// The gates and the Sinkhorn mixing matrix of one token's stream update.
// They depend on the token's pre-mix codes alone, so they can be made as
// soon as the pre-mix has run (a caller makes them while it waits on the
// attention block's jobs); the post stage uses them when `ready` and makes
// them itself, by the same steps, when not.
struct StreamMix {
  float g[kMaxStreams] = {};
  float M[kMaxStreams * kMaxStreams] = {};
  uint8_t ready = 0;
};

struct StreamJob {
  const StreamLayer* layer = nullptr;
  const StreamRows* rows = nullptr;
  const StreamMix* mix = nullptr;  // made early for a job of one token, or null
};

void premix_residual_streams(const StreamLayer& layer, const StreamRows& rows, int32_t first,
                             int32_t end);
// Token t's gates and mixing matrix into `mix` (then ready).
void make_stream_mix(const StreamLayer& layer, const StreamRows& rows, int32_t t, StreamMix& mix);
// `mix`, when not null, holds token first's gates and mixing matrix for a
// call of that one token (it is not read for more tokens).
void layer_post_stage(const StreamLayer& layer, const StreamRows& rows, int32_t first,
                      int32_t end, const StreamMix* mix = nullptr);
void premix_job(void* job, int32_t first, int32_t end);
void layer_post_stage_job(void* job, int32_t first, int32_t end);
// The two stages over T tokens on the pool.
void run_premix_streams(ThreadPool* pool, StreamJob& job, int32_t tokens);
void run_layer_post_stage(ThreadPool* pool, StreamJob& job, int32_t tokens);

// out = the Sinkhorn normalisation of exp(logits), n x n row-major, after
// `iterations` row/column passes. n = 4 works in double precision, other n
// in single precision in the log domain. logits is left unchanged.
void sinkhorn_normalize(const float* logits, float* out, int32_t n, int32_t iterations);
// The plain loops (the reference of the vector form).
void sinkhorn_normalize_reference(const float* logits, float* out, int32_t n, int32_t iterations);
// (Its vector form, sinkhorn_log_domain_avx2, is declared in residual_streams_isa.h.)
