// The records a loaded model is bound into: the configuration copied from
// the file header, one LayerWeights per layer, one MemoryLayerWeights per
// n-gram memory layer and the optional classifier heads.
//
// Tensor pointers point into the engine's TensorView vector (and through it
// into the model image); float pointers point into the engine's converted
// per-layer blocks. None of them own anything.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/layers/feed_forward.h"

struct TensorView;

struct ModelConfig {
  uint32_t vocab_size = 0;
  uint32_t token_count = 0;
  uint32_t model_dim = 0;
  uint32_t query_heads = 0;
  uint32_t kv_heads = 0;
  uint32_t layer_count = 0;
  uint32_t qk_head_dim = 0;
  uint32_t v_head_dim = 0;
  uint32_t context_length = 0;
  uint32_t ffn_dim = 0;
  uint32_t group_size = 0;
  uint32_t codebook_length = 0;
  uint32_t tensor_count = 0;
  uint32_t local_window = 0;
  uint32_t conv_kernel = 0;
  uint64_t global_layer_mask = 0;
  uint32_t memory_buckets = 0;
  uint32_t memory_row_dim = 0;
  uint32_t memory_tables = 0;
  uint32_t memory_conv_taps = 0;
  uint32_t memory_conv_dilation = 0;
  uint32_t memory_seed_stride = 0;
  uint32_t memory_orders = 0;
  uint32_t memory_layer_count = 0;
  uint32_t stream_count = 0;
  uint32_t ngram_lengths[4] = {};
  uint32_t memory_layer_ids[16] = {};
  uint32_t cache_slot_cap = 0;
  uint32_t kv_code_bits = 0;
  float rope_base = 0.0f;
};

// Rows of logits (and entries of the vocabulary): token_count, or vocab_size
// when token_count is 0.
inline uint32_t config_logit_rows(const ModelConfig& config) {
  return config.token_count != 0 ? config.token_count : config.vocab_size;
}

struct LayerWeights {
  const TensorView* wq = nullptr;
  const TensorView* wk = nullptr;
  const TensorView* wv = nullptr;
  const TensorView* w_gate = nullptr;
  const TensorView* wo = nullptr;
  const TensorView* attn_norm = nullptr;
  const TensorView* q_norm = nullptr;
  const TensorView* k_norm = nullptr;
  const TensorView* post_norm = nullptr;
  const TensorView* ffn_norm = nullptr;
  // Feed-forward vectors (E floats each), factors and router/mixture, all in
  // the layer's block of the engine's layer_floats.
  FfnWeights ffn;
  // conv_kernel taps of (q, k, v) columns side by side; null without a
  // short convolution.
  const float* conv_weights = nullptr;
  float layer_scalar = 0.0f;
  // Stream tail: element l of the [L] tensors, row l of the [L, n] tensors,
  // block l of the [L, n, n] tensor (fp16 bits).
  const uint16_t* premix_alpha = nullptr;
  const uint16_t* gate_alpha = nullptr;
  const uint16_t* mix_alpha = nullptr;
  const uint16_t* premix_bias = nullptr;
  const uint16_t* gate_bias = nullptr;
  const uint16_t* mix_bias = nullptr;
  // The layer's rows of the requantised stream matrices (n*d bytes a row)
  // and their scales.
  const int8_t* premix_matrix = nullptr;  // n rows
  const int8_t* gate_matrix = nullptr;    // n rows
  const int8_t* mix_matrix = nullptr;     // n*n rows
  const float* premix_row_scales = nullptr;
  const float* gate_row_scales = nullptr;
  const float* mix_row_scales = nullptr;
};

struct MemoryLayerWeights {
  const TensorView* memory_table = nullptr;
  const TensorView* memory_key = nullptr;
  const TensorView* memory_value = nullptr;
  const uint16_t* memory_conv_fp16 = nullptr;  // [taps][d] fp16 bits, in the image
  std::vector<float> memory_conv;              // the same as floats
};

// A small head over pooled hidden states. Present exactly when `classifier`
// is set.
struct ClassifierHead {
  const TensorView* pool_queries = nullptr;     // fp16 [B, Q, d] or grouped [B*Q, d]
  const TensorView* query_gains = nullptr;      // fp16 [B, Q]
  const TensorView* projection = nullptr;       // fp16 or grouped [p, d]
  const TensorView* score_bias = nullptr;       // fp16 [p, B, Q]
  const TensorView* classifier = nullptr;       // fp16 or grouped [m, p*d]
  const TensorView* classifier_bias = nullptr;  // fp16 [m]
  const TensorView* gate_thresholds = nullptr;  // fp16 [3], call gate only
  // Row-major fp16 copies of the grouped-quantised tensors among the three;
  // empty when the tensor is stored as fp16.
  std::vector<uint16_t> pool_queries_fp16;
  std::vector<uint16_t> projection_fp16;
  std::vector<uint16_t> classifier_fp16;
};

inline bool head_present(const ClassifierHead& head) { return head.classifier != nullptr; }
