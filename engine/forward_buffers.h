// The working buffers of the forward pass, held by the engine so that steady
// decoding allocates nothing: every call resizes them (they only grow in
// capacity) and overwrites them. Shapes for T new tokens, d the model width,
// n the stream count.
#pragma once

#include <cstdint>
#include <vector>

struct ForwardBuffers {
  std::vector<float> stream_rows;         // [T][n][d]
  std::vector<float> observed_rows;       // [T][d], only while observing
  std::vector<float> layer_input;         // [T][d], the pre-mix output
  std::vector<float> premix_normed_rows;  // [T][n*d]
  std::vector<int8_t> premix_codes;       // [T][n*d]
  std::vector<float> premix_scales;       // [T]
  std::vector<float> residual_rows;       // [T][d]
  std::vector<float> normed_rows;         // [T][d]
  std::vector<float> q_rows;              // [T][Hq*dqk]
  std::vector<float> k_rows;              // [T][Hkv*dqk]
  std::vector<float> v_rows;              // [T][Hkv*dv]
  std::vector<float> gate_rows;           // [T][Hq*dv]
  std::vector<float> attn_rows;           // [T][Hq*dv]
  std::vector<float> proj_rows;           // [T][d]
  std::vector<float> post_rows;           // [T][d]
  std::vector<float> ffn_in_rows;         // [T][d]
  std::vector<float> ffn_out_rows;        // [T][d]
  std::vector<float> final_mean;          // [d]
  std::vector<float> final_normed;        // [d]
  std::vector<int32_t> head_ready;        // [Hq + Hkv], rows final per head (one token)
  std::vector<int32_t> head_finished;     // [Hq + Hkv], 1 once the head is finished (one token)
  std::vector<int8_t> q_codes;            // [Hq*dqk], the query quantised per head (one token)
  std::vector<float> q_code_scales;       // [Hq]
  std::vector<int32_t> group_ready;       // per 128-value group of attn_rows, values final (one token)
  // N-gram memory layers.
  std::vector<float> memory_gather_rows;               // [T][d]
  std::vector<float> memory_value_rows;                // [T][d]
  std::vector<std::vector<float>> memory_key_rows;     // per memory layer, [T][d]
  std::vector<std::vector<float>> memory_out_rows;     // per memory layer, [T][d]
  std::vector<float> memory_table_row;                 // one dequantised table row
  std::vector<float> memory_cache_row;                 // one decoded cache row
};
