// The model file: a 196-byte header, a 28-float codebook, a table of 44-byte
// tensor entries, then the tensor bytes (all little-endian). The reader binds
// every tensor by pointer into the caller's image and never copies tensor
// bytes.
//
// Layout validation (`check_tensor_layout`) and the model-file writer share
// one description of the tensors the architecture requires
// (`required_tensor_layout`), so the two can never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/tensor_view.h"

inline constexpr uint32_t kModelFileTag = 0x05E12A84u;     // format v2
inline constexpr uint32_t kModelFileTagV1 = 0x05E12A83u;  // refused with a message
inline constexpr uint64_t kModelHeaderBytes = 196;
inline constexpr uint64_t kModelCodebookOffset = 0xC4;
inline constexpr uint32_t kModelCodebookLength = 28;
inline constexpr uint64_t kModelTableOffset = 0x134;  // 196 + 28 * 4
inline constexpr uint64_t kTensorEntryBytes = 44;
inline constexpr uint64_t kTensorSizeInvalid = ~0ull;

// Byte offsets of the header fields.
enum ModelHeaderOffset : uint32_t {
  hdr_tag = 0x00,
  hdr_tensor_count = 0x04,
  hdr_codebook_length = 0x08,
  hdr_cache_slot_cap = 0x0C,
  hdr_kv_code_bits = 0x10,
  hdr_vocab_size = 0x14,
  hdr_token_count = 0x18,
  hdr_model_dim = 0x1C,
  hdr_query_heads = 0x20,
  hdr_kv_heads = 0x24,
  hdr_layer_count = 0x28,
  hdr_qk_head_dim = 0x2C,
  hdr_v_head_dim = 0x30,
  hdr_context_length = 0x34,
  hdr_ffn_dim = 0x38,
  hdr_stream_count = 0x3C,
  hdr_local_window = 0x40,
  hdr_global_layer_mask = 0x44,  // 64-bit
  hdr_conv_kernel = 0x4C,
  hdr_memory_buckets = 0x50,
  hdr_memory_row_dim = 0x54,
  hdr_memory_tables = 0x58,
  hdr_memory_conv_taps = 0x5C,
  hdr_memory_conv_dilation = 0x60,
  hdr_memory_seed_stride = 0x64,
  hdr_memory_orders = 0x68,
  hdr_ngram_lengths = 0x6C,  // 4 x 32-bit
  hdr_memory_layer_count = 0x7C,
  hdr_memory_layer_ids = 0x80,  // 16 x 32-bit
  hdr_rope_base = 0xC0,         // float
};

// Byte offsets of the fields inside one 44-byte table entry.
enum TensorEntryOffset : uint32_t {
  ent_type = 0,   // 8-bit
  ent_ndim = 1,   // 8-bit
  ent_dims = 4,   // 4 x 32-bit
  ent_offset = 20,  // 64-bit
  ent_size = 28,    // 64-bit
  ent_group = 36,
  ent_bits = 40,
};

// Every header field, as stored.
struct ModelFileHeader {
  uint32_t tag = 0;
  uint32_t tensor_count = 0;
  uint32_t codebook_length = 0;
  uint32_t cache_slot_cap = 0;
  uint32_t kv_code_bits = 0;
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
  uint32_t stream_count = 0;
  uint32_t local_window = 0;
  uint64_t global_layer_mask = 0;
  uint32_t conv_kernel = 0;
  uint32_t memory_buckets = 0;
  uint32_t memory_row_dim = 0;
  uint32_t memory_tables = 0;
  uint32_t memory_conv_taps = 0;
  uint32_t memory_conv_dilation = 0;
  uint32_t memory_seed_stride = 0;
  uint32_t memory_orders = 0;
  uint32_t ngram_lengths[4] = {0, 0, 0, 0};
  uint32_t memory_layer_count = 0;
  uint32_t memory_layer_ids[16] = {};
  float rope_base = 0.0f;
};

// Decodes / encodes the 196 header bytes (no validation).
ModelFileHeader read_model_file_header(const uint8_t* bytes);
void write_model_file_header(const ModelFileHeader& header, uint8_t* bytes);

// TensorView and TensorType: engine/tensor_view.h.

// The result of reading a model file. `header` holds every stored field
// (its tag is the v2 tag after a successful read); `group_size` is 128.
struct ModelFile {
  const uint8_t* image = nullptr;
  ModelFileHeader header;
  uint32_t group_size = 0;
  std::vector<float> codebook;       // the 28 stored levels
  std::vector<TensorView> tensors;   // one per table entry, table order
};

// True when `image` is a valid format-v2 model file. A format-v1 tag
// writes one notice to standard error. On failure `model` may hold partial
// results. Beyond the stored rules, a file is refused when `context_length`,
// `local_window` or `cache_slot_cap` do not fit a signed 32-bit value.
bool parse_model_header(ModelFile& model, const uint8_t* image, uint64_t length);

// Byte size a tensor of this description must have, or kTensorSizeInvalid.
// Grouped widths other than 0 to 5 are invalid.
uint64_t tensor_byte_size(uint8_t type, uint8_t ndim, const uint32_t dims[4], uint32_t group,
                          uint32_t bits);

// Bytes of codes per 128-value group for a grouped `bits` value (0 = 4-bit,
// 5 = ternary); 0 for an invalid width.
uint32_t grouped_bytes_per_group(uint32_t bits, uint32_t group = kModelGroupSize);

// --- Required tensor order -------------------------------------------------

// Per-layer tensors in table order. The three convolution tensors exist only
// when conv_kernel != 0.
enum LayerTensor : int {
  lt_attn_norm, lt_wq, lt_wk, lt_wv, lt_conv_q, lt_conv_k, lt_conv_v,
  lt_q_norm, lt_k_norm, lt_w_gate, lt_wo, lt_post_norm, lt_layer_scalar, lt_ffn_norm,
  lt_ffn_in_scale, lt_ffn_hidden_scale, lt_ffn_hidden_bias, lt_ffn_second_scale, lt_ffn_out_scale,
  lt_ffn_a1, lt_ffn_b1, lt_ffn_a2, lt_ffn_b2, lt_ffn_a3, lt_ffn_b3,
  lt_router, lt_mixture,
  lt_count
};

// The 11 tensors after the last layer.
enum TailTensor : int {
  tt_premix_alpha, tt_gate_alpha, tt_mix_alpha, tt_premix_bias, tt_gate_bias, tt_mix_bias,
  tt_premix_matrix, tt_gate_matrix, tt_mix_matrix, tt_ffn_perm1, tt_ffn_perm2,
  tt_count
};

// The 4 tensors of one memory layer.
enum MemoryTensor : int { mt_table, mt_key, mt_value, mt_conv, mt_count };

// Tensors per layer: 24, or 27 with the short convolution.
uint64_t layer_tensor_stride(uint32_t conv_kernel);
// Table index of a layer tensor; kTensorSizeInvalid for a convolution
// tensor when conv_kernel is 0.
uint64_t layer_tensor_index(uint32_t conv_kernel, uint32_t layer, LayerTensor which);
uint64_t tail_tensor_index(const ModelFileHeader& h, TailTensor which);
uint64_t memory_tensor_index(const ModelFileHeader& h, uint32_t memory_layer, MemoryTensor which);
uint64_t final_norm_index(const ModelFileHeader& h);
// Where the optional heads manifest sits (right after final_norm).
uint64_t heads_manifest_index(const ModelFileHeader& h);

// The feed-forward factor sizes: b = 2^floor(log2(E) / 2), c = E / b.
uint32_t ffn_factor_b(uint32_t ffn_dim);
uint32_t ffn_factor_c(uint32_t ffn_dim);

// One required tensor: name, type, and shape in 64 bits (a required
// dimension that does not fit 32 bits can match no stored tensor).
struct TensorDesc {
  std::string name;   // "embedding", "wq", "premix_matrix", "memory_table", ...
  int32_t layer = -1;         // layer id for per-layer tensors, else -1
  int32_t memory_layer = -1;  // memory layer j for its 4 tensors, else -1
  uint8_t type = 0;
  uint8_t ndim = 0;
  uint64_t dims[4] = {0, 0, 0, 0};
};

// The required tensors from index 0 to final_norm inclusive, in table order.
std::vector<TensorDesc> required_tensor_layout(const ModelFileHeader& h);

// True when `view` has the type, ndim and every dimension of `desc`.
bool tensor_matches_desc(const TensorView& view, const TensorDesc& desc);

// True when the table holds, from index 0, every required tensor in order
// with the required types and shapes. Does not look past final_norm.
bool check_tensor_layout(const ModelFile& model);

// --- Heads manifest and raw blobs -----------------------------------------

enum HeadCode : uint32_t { kHeadEncoder = 1, kHeadVerifier = 2, kHeadCallGate = 3 };

struct HeadsManifestEntry {
  uint32_t code = 0;         // 1 encoder, 2 verifier, 3 call gate
  uint64_t first_tensor = 0; // table index of the head's tensor 0
};

struct HeadsManifest {
  bool table_ok = false;  // false: the table is too short for the required tensors plus raw blobs (the load fails)
  bool present = false;   // a manifest tensor was found after final_norm
  bool dropped = false;   // the manifest was malformed: no head is bound
  uint64_t raw_count = 0;     // raw blobs in the whole table
  uint64_t non_raw_count = 0; // tensor_count - raw_count
  std::vector<HeadsManifestEntry> heads;  // in manifest order; empty when absent or dropped
};

// Reads the manifest after final_norm (call after check_tensor_layout).
// The shape checks of each head's tensors are separate (check_head_tensors).
HeadsManifest read_heads_manifest(const ModelFile& model);

// Shapes of one classifier head starting at `first`, with B = layer_count + 1
// blocks; `required_outputs` 0 accepts any count (encoder), 1 the verifier,
// 3 the call gate. The call gate's thresholds tensor (first + 6) is checked
// separately (find_three_value_tensor in the loader). Fills Q and p when
// given. True when all six tensors fit.
bool check_head_tensors(const ModelFile& model, uint64_t first, uint32_t required_outputs,
                        uint32_t* queries = nullptr, uint32_t* projection = nullptr);

// The first raw blob in table order (the vocabulary), or null.
const TensorView* first_raw_blob(const ModelFile& model);
