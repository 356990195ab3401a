// N-gram memory layers.
//
// Each memory layer hashes the last few token ids before every position into
// rows of large learned tables, projects the concatenated rows into a key
// and a value, keeps the values in an int8 ring cache beside the key/value
// cache, mixes the cached values of the position and earlier ones with a
// dilated causal convolution, and adds the result, gated by how well the key
// matches the layer input, to the residual of one transformer layer. The
// lookups depend only on token ids, so they run for all new tokens before the
// first layer; the gate runs inside the layer loop.
#pragma once

#include <cstdint>

struct EngineContext;
struct ModelConfig;

// The hashing geometry of the memory tables (header fields).
struct NgramShape {
  uint32_t buckets = 0;      // B rows per table
  uint32_t row_dim = 0;      // R floats per row
  uint32_t tables = 0;       // N
  uint32_t orders = 0;       // O
  uint32_t stride = 0;       // hash seed stride (Q when the header gives 0)
  uint32_t lengths[4] = {};  // n-gram length per order
};

NgramShape ngram_shape_of(const ModelConfig& config);

// Row of `memory_table` that table v reads for position p of `ids`, or -1
// when the n-gram would reach before position 0 (the table then gives zeros).
int64_t ngram_table_row(const NgramShape& shape, const int32_t* ids, int32_t p, uint32_t v);

// For memory layer m and the new positions first .. n-1 of the engine's
// token sequence: gathers and projects the table rows, writes the value
// rows into the memory cache and fills keys and out ([T][d] each) with the
// key projections and the convolved cached values.
void lookup_ngram_memory(EngineContext& engine, int32_t m, int32_t first, float* keys,
                         float* out);

// h[t] += sigmoid(rms(x[t]) . rms(keys[t]) / sqrt(d)) * out[t] for tokens
// [first, end) (the normalisations carry no weights).
void gate_memory_output(int32_t d, const float* x, const float* keys, const float* out,
                        float* h, int32_t first, int32_t end);

// Stores one value row of d floats as int8 codes with one scale per 32
// values; reads one back.
void encode_memory_row(const float* values, int32_t d, int8_t* codes, float* scales);
void decode_memory_row(const int8_t* codes, const float* scales, int32_t d, float* out);
