// The model-file writer: builds valid model images from a configuration and
// a seed (or from given floats), for tests, benchmarks and demos. It shares
// the tensor layout with the reader (required_tensor_layout), so every image
// it writes passes parse_model_header and check_tensor_layout.
//
//   ModelWriterConfig c = tiny_config();
//   c.layer_count = 3;
//   std::vector<uint8_t> image = write_model(c);   // empty on a bad config
//
// Mutation hooks below edit an image in place for negative tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/model_file.h"
#include "engine/model/vocabulary.h"

// --- Vocabulary blob -------------------------------------------------------

struct VocabPiece {
  std::string text;   // as stored: spaces already written as U+2581
  float score = 0.0f;
  uint8_t type = kPieceOrdinary;
};

struct VocabularyDesc {
  uint32_t spare_id = 3;
  uint32_t end_id = 2;
  uint32_t begin_id = 1;
  uint32_t unknown_id = 0;
  bool add_dummy_prefix = true;
  bool byte_fallback = true;
  std::vector<VocabPiece> pieces;  // record index = token id
};

// The texts of the control pieces at ids 4 to 13 (turn start, turn end, open
// and close reasoning, tools block, call list, tool result), all special.
const std::vector<std::string>& control_piece_texts();

// Spaces become U+2581 (the bytes E2 96 81).
std::string piece_text_with_spaces(const std::string& text);

// The writer's standard vocabulary of `count` pieces: ids 0..3 control
// ("<unk>" type 2, "<s>", "</s>", "<pad>" type 1), ids 4..13 the special
// control pieces, then the 256 byte pieces <0x00>..<0xFF>, then ordinary
// pieces: `extra_pieces` first (spaces converted), then single characters
// and merge chains of common words (every piece longer than one character
// has a prefix one character shorter in the vocabulary, with a higher score,
// so merges reach it), then filler pieces until `count`. A count below 270
// keeps only the first `count` records.
VocabularyDesc default_vocabulary(uint32_t count, const std::vector<std::string>& extra_pieces = {},
                                  bool add_dummy_prefix = true, bool byte_fallback = true);

// The blob bytes: 24-byte header then the piece records.
std::vector<uint8_t> write_vocabulary_blob(const VocabularyDesc& vocab);

// --- Configuration ---------------------------------------------------------

struct ModelWriterConfig {
  // Header fields (see engine/model_file.h). token_count 0 = vocab_size.
  uint32_t vocab_size = 512;
  uint32_t token_count = 0;
  uint32_t model_dim = 64;
  uint32_t query_heads = 4;
  uint32_t kv_heads = 2;
  uint32_t layer_count = 2;
  uint32_t qk_head_dim = 16;
  uint32_t v_head_dim = 16;
  uint32_t context_length = 256;
  uint32_t ffn_dim = 128;
  uint32_t stream_count = 2;
  uint32_t local_window = 0;
  uint64_t global_layer_mask = 0;
  uint32_t conv_kernel = 0;
  uint32_t cache_slot_cap = 0;
  uint32_t kv_code_bits = 0;
  float rope_base = 10000.0f;

  // N-gram memory layers (all fields may stay 0 when memory_layer_count is 0).
  uint32_t memory_layer_count = 0;
  uint32_t memory_layer_ids[16] = {};
  uint32_t memory_buckets = 0;
  uint32_t memory_row_dim = 0;   // memory_tables * memory_row_dim must be model_dim
  uint32_t memory_tables = 0;
  uint32_t memory_conv_taps = 0;
  uint32_t memory_conv_dilation = 0;
  uint32_t memory_seed_stride = 0;
  uint32_t memory_orders = 0;
  uint32_t ngram_lengths[4] = {};

  // Code widths of the grouped tensors, as stored in `bits`: 0 or 4 =
  // 4-bit, 1, 2, 3, 5 = ternary. wq, wk, wv and w_gate share one activation
  // layout in the one-token path, so give them widths with the same plane
  // count (1, 3, 4: two planes; 2, 5: four planes).
  uint32_t embedding_bits = 4;
  uint32_t qkv_bits = 4;      // wq, wk, wv
  uint32_t gate_bits = 4;     // w_gate
  uint32_t wo_bits = 4;
  uint32_t stream_bits = 4;   // premix/gate/mix matrices
  uint32_t memory_bits = 4;   // memory table, key, value
  uint32_t head_bits = 4;     // grouped head tensors

  // Classifier heads (manifest written when any is on).
  bool encoder_head = false;
  bool verifier_head = false;
  bool call_gate_head = false;
  uint32_t head_queries = 2;       // Q
  uint32_t head_projection = 4;    // p
  uint32_t encoder_outputs = 8;    // m of the encoder
  bool heads_grouped = false;      // pool_queries, projection, classifier grouped instead of fp16
  float gate_thresholds[3] = {0.5f, 0.5f, 0.5f};

  // Vocabulary. When `vocabulary` is set it is written as given; otherwise
  // default_vocabulary(token count, extra_pieces, ...).
  std::optional<VocabularyDesc> vocabulary;
  std::vector<std::string> extra_pieces;
  bool add_dummy_prefix = true;
  bool byte_fallback = true;
  bool write_vocabulary = true;   // false: no raw blob at all
  uint32_t extra_raw_blobs = 0;   // further (ignored) raw blobs after the vocabulary

  // The 28 stored codebook levels; empty = the writer's Gaussian levels.
  std::vector<float> codebook;

  // Seeded weights: every tensor's values come from this seed and its index.
  uint64_t seed = 1;
  float embedding_std = 0.0f;   // 0 = 1.5 / sqrt(model_dim) (logits of std ~1.5)
  float weight_gain = 1.0f;     // multiplies the std of the projection matrices

  // Embedding rows written as copies of other rows, {row, source row}, after
  // the rows are seeded (or quantised from given floats): codes and scales
  // alike, so both ids read the same input vector and, as the embedding is
  // also the output projection, always get the same logit. Rows outside the
  // vocabulary make the configuration invalid.
  std::vector<std::pair<uint32_t, uint32_t>> tied_embedding_rows;

  // Given floats, by table index (find one with writer_tensor_index): for a
  // grouped tensor rows x cols values quantised the way exporters do; for
  // fp16/fp32 the element values. The count must match the tensor.
  std::map<uint64_t, std::vector<float>> tensor_floats;
};

// Ready-made configurations.
// Loads in milliseconds with the common features on: width 64, 2 layers,
// 4 query / 2 key-value heads of 16, convolution 4, 2 streams, E 128, one
// memory layer, all three heads, 512-piece vocabulary.
ModelWriterConfig tiny_config();
// The plainest valid model: 1 layer, 1 stream, no convolution, no memory,
// no heads.
ModelWriterConfig minimal_config();
// The demo model of setup.sh and the README: the tiny model with a context
// of 4096 (room for the example tools), its weights random like every
// writer model's, and one row tied: the close-reasoning piece (id 7) gets
// the open-reasoning piece's (id 6) embedding row. With random weights the
// largest logit mostly belongs to the last input token, so after 6 opens a
// turn's reasoning block (and is struck out there) 7 comes next: the block
// closes at once and the turn reaches its call list with its budget left.
// Nothing else is shaped, so the calls it then writes are well-formed and
// schema-valid only because the decoding grammar admits nothing else.
ModelWriterConfig demo_config();
// A realistic benchmark size: width 768, 12 layers, 12 query / 4 key-value
// heads of 64, E 2048, 2 streams, convolution 4, 32,000-piece vocabulary.
ModelWriterConfig bench_config();

struct NamedWriterConfig {
  std::string name;
  ModelWriterConfig config;
};
// One small configuration per variant the engine has a path for (layer
// counts, convolution taps 0/1/3/4, streams 1/2/4, feed-forward widths of
// each path, head-pair geometry, coded key/value bits 2/3/4, local window
// with global mask, ring cap and small context, memory layers, heads
// none/some/all, vocabulary above the token count, every code width).
std::vector<NamedWriterConfig> writer_variant_configs();

// The header the configuration produces (tensor_count included).
ModelFileHeader writer_header(const ModelWriterConfig& config);

// Table index of a required tensor by name ("wq", "embedding", "mix_matrix",
// "memory_key", ...) and layer (per-layer tensors) or memory layer j
// (memory tensors); kTensorSizeInvalid when there is none.
uint64_t writer_tensor_index(const ModelWriterConfig& config, const std::string& name, int32_t layer = -1);

// Writes the image. Returns false (out emptied, *error set) when the
// configuration cannot describe a valid model.
bool write_model(const ModelWriterConfig& config, std::vector<uint8_t>& out, std::string* error = nullptr);
std::vector<uint8_t> write_model(const ModelWriterConfig& config);
bool write_model_file(const ModelWriterConfig& config, const std::string& path, std::string* error = nullptr);

// --- Quantisation from floats ----------------------------------------------

// The writer's default stored codebook (Gaussian-optimal levels / sqrt(128)).
std::vector<float> default_codebook_levels();

// Data bytes of a grouped tensor (codes of all rows, then the fp16 scales)
// from a row-major rows x cols float matrix: per 128-value group (the last
// one zero-padded) rotate by the scaled Walsh-Hadamard transform, choose the
// fp16 scale, pick the nearest level of the width. `codebook` holds the 28
// stored levels.
std::vector<uint8_t> quantize_grouped_from_floats(const float* values, uint64_t rows, uint64_t cols,
                                                  uint32_t bits, const std::vector<float>& codebook);

// --- Mutation hooks (negative tests) ----------------------------------------

// A table entry as stored.
struct TensorEntryRecord {
  uint8_t type = 0;
  uint8_t ndim = 0;
  uint32_t dims[4] = {0, 0, 0, 0};
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t group = 0;
  uint32_t bits = 0;
};

void set_header_u32(std::vector<uint8_t>& image, uint32_t offset, uint32_t value);
void set_header_u64(std::vector<uint8_t>& image, uint32_t offset, uint64_t value);
void set_header_f32(std::vector<uint8_t>& image, uint32_t offset, float value);
uint32_t get_header_u32(const std::vector<uint8_t>& image, uint32_t offset);

TensorEntryRecord read_entry(const std::vector<uint8_t>& image, uint64_t index);
void write_entry(std::vector<uint8_t>& image, uint64_t index, const TensorEntryRecord& entry);
// Sets one field of entry `index`: `field` is a TensorEntryOffset; ent_dims
// + 4 * k addresses dims[k]. Widths follow the field (8, 32 or 64 bits).
void set_entry_field(std::vector<uint8_t>& image, uint64_t index, uint32_t field, uint64_t value);

// Cuts the image to `length` bytes.
void truncate_image(std::vector<uint8_t>& image, uint64_t length);
// Inserts an entry at `index` (later entries move up one place); the table
// grows by 44 bytes, so every data offset moves with it; tensor_count + 1.
// An `entry.offset` is taken as relative to the data as it was before the
// insertion and is moved the same way.
void insert_entry(std::vector<uint8_t>& image, uint64_t index, const TensorEntryRecord& entry);
// Removes entry `index` (data offsets move down by 44; tensor_count - 1).
void remove_entry(std::vector<uint8_t>& image, uint64_t index);
// Moves entry `from` to position `to` in the table (order only).
void move_entry(std::vector<uint8_t>& image, uint64_t from, uint64_t to);
// Appends raw data at the end of the image (aligned to `align`) and returns
// its offset; use with insert_entry/write_entry to add tensors.
uint64_t append_data(std::vector<uint8_t>& image, const std::vector<uint8_t>& data, uint64_t align = 4);
