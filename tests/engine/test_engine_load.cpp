// Engine construction and model loading: every writer configuration binds,
// bad files are refused without leaving a half-built engine, tensors land
// at the right indices, parameters are converted exactly, heads follow their
// binding rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "engine/model/fp16.h"
#include "engine/model/model_file.h"
#include "engine/model/layer_ladder.h"
#include "engine/model/quant_tensor.h"
#include "engine/sequence_reset.h"
#include "tools/modelwriter/model_writer.h"

namespace {

using Image = std::vector<uint8_t>;

// Model files are built in memory by the writer, sometimes damaged byte by byte, then opened and
// compared with what was written. A test usually goes from a ModelWriterConfig through write to an
// image, edits it if needed, and calls open, where a null result means refusal. Because the writer
// can name the index of a tensor, the checks can compare the engine's pointers with entries of its
// own tensor list and its converted arrays with the file's fp16 values. Head tests also read the
// manifest before editing it, so they know where each head's tensors lie.
std::unique_ptr<EngineContext> open(const Image& image, int32_t depth = 0) {
  return open_engine(image.data(), image.size(), 1, depth);
}

// A writer failure is reported with its message but does not stop the test, and the image is
// returned as it stands.
Image write(const ModelWriterConfig& config) {
  std::string error;
  Image image;
  EXPECT_TRUE(write_model(config, image, &error)) << error;
  return image;
}

// Layer -1 is for tensors that belong to the whole model, such as mix_matrix.
uint64_t index_of(const ModelWriterConfig& c, const char* name, int32_t layer = -1) {
  const uint64_t i = writer_tensor_index(c, name, layer);
  EXPECT_NE(i, kTensorSizeInvalid) << name;
  return i;
}

// i counts values, not bytes, and the tensor must be stored as fp16.
float fp16_at(const TensorView& t, size_t i) { return fp16_to_float(load_fp16_bits(t.data + 2 * i)); }

// A positive request is taken as it is, even above the processor count. Otherwise the processor
// count is held between 1 and 4: 8 gives 4, 3 gives 3 and 0 gives 1.
TEST(EngineLoad, ThreadCountRules) {
  EXPECT_EQ(engine_thread_count(6, 8), 6);
  EXPECT_EQ(engine_thread_count(6, 2), 6);
  EXPECT_EQ(engine_thread_count(0, 8), 4);
  EXPECT_EQ(engine_thread_count(0, 0), 1);
  EXPECT_EQ(engine_thread_count(0, 1), 1);
  EXPECT_EQ(engine_thread_count(0, 3), 3);
  EXPECT_EQ(engine_thread_count(-2, 16), 4);

  // An engine that is constructed but not loaded must already hold neutral values: scales of 1, no
  // valid snapshot and no probes.
  EngineContext engine;
  construct_engine(engine, 3);
  EXPECT_EQ(engine.pool.thread_count, 3);
  EXPECT_EQ(engine.rope_last_position, -2);
  EXPECT_EQ(engine.prefix_decode_snapshot.conv_position, -2);
  EXPECT_EQ(engine.prefix_decode_snapshot_valid, 0);
  EXPECT_EQ(engine.kv.kv_decode_scale, 1.0f);
  for (float s : engine.codebooks.global_scales) EXPECT_EQ(s, 1.0f);
  EXPECT_TRUE(engine.observers.probes.empty());
}

TEST(EngineLoad, LoadsEveryWriterConfiguration) {
  for (const NamedWriterConfig& named : writer_variant_configs()) {
    // The trace puts the configuration's name into each failure message of this round.
    SCOPED_TRACE(named.name);
    const ModelWriterConfig& c = named.config;
    const Image image = write(c);
    std::unique_ptr<EngineContext> e = open(image);
    ASSERT_NE(e, nullptr);
    const ModelConfig& k = e->config;
    const std::vector<TensorView>& t = e->model.tensors;
    EXPECT_EQ(k.layer_count, c.layer_count);
    EXPECT_EQ(k.model_dim, c.model_dim);
    EXPECT_EQ(k.group_size, 128u);
    EXPECT_EQ(k.rope_base, c.rope_base);
    EXPECT_EQ(k.global_layer_mask, c.global_layer_mask);
    ASSERT_EQ(e->layers.size(), c.layer_count);
    ASSERT_EQ(e->memory_layers.size(), c.memory_layer_count);
    EXPECT_EQ(e->run_layers.size(), c.layer_count);
    // The engine refers to tensors by address inside model.tensors, so that vector must not be
    // reallocated once the layers are bound.
    EXPECT_EQ(e->embedding, &t[0]);
    EXPECT_EQ(e->final_norm, &t[final_norm_index(e->model.header)]);
    for (uint32_t l = 0; l < c.layer_count; ++l) {
      const LayerWeights& w = e->layers[l];
      EXPECT_EQ(w.wq, &t[index_of(c, "wq", int32_t(l))]);
      EXPECT_EQ(w.w_gate, &t[index_of(c, "w_gate", int32_t(l))]);
      EXPECT_EQ(w.wo, &t[index_of(c, "wo", int32_t(l))]);
      EXPECT_EQ(w.ffn_norm, &t[index_of(c, "ffn_norm", int32_t(l))]);
      // A kernel of 0 means the layer has no convolution, which shows as a null pointer.
      EXPECT_EQ(w.conv_weights == nullptr, c.conv_kernel == 0);
      EXPECT_EQ(w.layer_scalar, fp16_at(t[index_of(c, "layer_scalar", int32_t(l))], 0));
    }
    for (uint32_t j = 0; j < c.memory_layer_count; ++j) {
      EXPECT_EQ(e->memory_layers[j].memory_key, &t[index_of(c, "memory_key", int32_t(j))]);
      EXPECT_EQ(e->memory_layers[j].memory_conv.size(), size_t(c.memory_conv_taps) * c.model_dim);
    }
    EXPECT_EQ(head_present(e->encoder_head), c.encoder_head);
    EXPECT_EQ(head_present(e->verifier_head), c.verifier_head);
    EXPECT_EQ(head_present(e->gate_head), c.call_gate_head);
    EXPECT_EQ(e->gate_head.gate_thresholds != nullptr, c.call_gate_head);
    EXPECT_EQ(e->ffn_perm1.size(), c.ffn_dim);
    EXPECT_EQ(e->ffn_factor_b * e->ffn_factor_c, int32_t(c.ffn_dim));
    const size_t n = c.stream_count;
    // Each layer has n * n mix rows and two further sets of n rows, hence n * (n + 2) scales. A
    // row spans all n streams, so it holds n * model_dim values.
    EXPECT_EQ(e->stream_matrix_scales.size(), size_t(c.layer_count) * n * (n + 2));
    EXPECT_EQ(e->stream_matrix_rows.size(), e->stream_matrix_scales.size() * n * c.model_dim);
    // Rotation works on pairs of head dimensions, so there is one frequency for each two; the
    // first is the base to the power 0.
    EXPECT_EQ(e->rope_inv_freq.size(), c.qk_head_dim / 2);
    EXPECT_EQ(e->rope_inv_freq[0], 1.0f);
    EXPECT_EQ(e->codebooks.levels.size(), 33u);
    EXPECT_EQ(e->kv.shape.query_heads, int32_t(c.query_heads));
    EXPECT_EQ(e->kv.shape.global_layer_mask, c.global_layer_mask);
    EXPECT_GT(e->kv.global_ring, 0);
    // The ring may be shorter than the context but never longer.
    EXPECT_LE(e->kv.global_ring, int32_t(c.context_length));
    EXPECT_EQ(e->kv.max_ring, std::max(e->kv.global_ring, e->kv.local_ring));
    // The vocabulary must have one piece for each output row, or a chosen row could have no text.
    EXPECT_EQ(uint32_t(vocabulary_size(e->vocab)), config_logit_rows(k));
  }
}

// Parameters converted at load equal the file's values, in the layout the
// forward pass reads.
TEST(EngineLoad, ConvertsLayerParametersExactly) {
  for (bool grouped_heads : {false, true}) {
    ModelWriterConfig c = tiny_config();
    c.heads_grouped = grouped_heads;
    const Image image = write(c);
    std::unique_ptr<EngineContext> e = open(image);
    ASSERT_NE(e, nullptr);
    const std::vector<TensorView>& t = e->model.tensors;
    // The last layer is used because a wrong per-layer offset would go unnoticed in layer 0.
    const uint32_t l = c.layer_count - 1;
    const LayerWeights& w = e->layers[l];
    const struct {
      const char* name;
      const float* got;
      size_t count;
    } floats[] = {{"ffn_in_scale", w.ffn.ffn_in_scale, c.ffn_dim},
                  {"ffn_out_scale", w.ffn.ffn_out_scale, c.ffn_dim},
                  {"ffn_b3", w.ffn.ffn_b3, size_t(e->ffn_factor_c) * e->ffn_factor_c},
                  {"router", w.ffn.router, size_t(c.model_dim) * 8},
                  {"mixture", w.ffn.mixture, size_t(8) * c.ffn_dim}};
    for (const auto& f : floats)
      for (size_t i = 0; i < f.count; ++i)
        ASSERT_EQ(f.got[i], fp16_at(t[index_of(c, f.name, int32_t(l))], i)) << f.name << " " << i;

    // Convolution taps: each tap holds the q, k and v columns side by side.
    ASSERT_NE(c.conv_kernel, 0u);
    // One tap is ch values wide: kq for the queries, then kk for the keys, then kvv for the
    // values.
    const size_t kq = c.qk_head_dim * c.query_heads, kk = c.qk_head_dim * c.kv_heads,
                 kvv = c.v_head_dim * c.kv_heads, ch = kq + kk + kvv;
    const TensorView& cq = t[index_of(c, "conv_q", int32_t(l))];
    const TensorView& ck = t[index_of(c, "conv_k", int32_t(l))];
    const TensorView& cv = t[index_of(c, "conv_v", int32_t(l))];
    // Each file tensor has its own row width, while the merged row has stride ch. The three checks
    // look at the second q column, the last k column and the third v column, so a shifted boundary
    // is noticed.
    for (size_t tap = 0; tap < c.conv_kernel; ++tap) {
      EXPECT_EQ(w.conv_weights[tap * ch + 1], fp16_at(cq, tap * kq + 1));
      EXPECT_EQ(w.conv_weights[tap * ch + kq + kk - 1], fp16_at(ck, tap * kk + kk - 1));
      EXPECT_EQ(w.conv_weights[tap * ch + kq + kk + 2], fp16_at(cv, tap * kvv + 2));
    }
    // All layers share one buffer, and each layer's part is conv_kernel * ch floats long.
    EXPECT_EQ(w.conv_weights, e->conv_weights.data() + size_t(l) * c.conv_kernel * ch);

    const size_t n = c.stream_count, L = c.layer_count;
    // These two are not converted: the layer points at its own fp16 values inside the tensor, one
    // for premix_alpha and n * n for mix_bias.
    EXPECT_EQ(w.premix_alpha, reinterpret_cast<const uint16_t*>(t[index_of(c, "premix_alpha")].data) + l);
    EXPECT_EQ(w.mix_bias, reinterpret_cast<const uint16_t*>(t[index_of(c, "mix_bias")].data) + l * n * n);
    // The layer's mix rows are the requantised rows l*n*n .. of the tensor.
    const TensorView& mix = t[index_of(c, "mix_matrix")];
    const size_t row = n * c.model_dim;
    std::vector<int8_t> rows(L * n * n * row);
    std::vector<float> scales(L * n * n);
    ASSERT_TRUE(requantize_rows_int8(e->codebooks, mix, L * n * n, rows.data(), scales.data()));
    // The mix rows come after the 2 * L * n rows of the other two sets, so layer l starts l * n *
    // n rows beyond them.
    EXPECT_EQ(w.mix_matrix, e->stream_matrix_rows.data() + (2 * L * n + l * n * n) * row);
    EXPECT_EQ(0, std::memcmp(w.mix_matrix, rows.data() + l * n * n * row, n * n * row));
    EXPECT_EQ(w.mix_row_scales[n * n - 1], scales[l * n * n + n * n - 1]);

    const MemoryLayerWeights& m = e->memory_layers.at(0);
    const TensorView& mconv = t[index_of(c, "memory_conv", 0)];
    // The memory convolution is kept in both forms: a pointer to the file's fp16 values and a
    // converted float copy.
    EXPECT_EQ(m.memory_conv_fp16, reinterpret_cast<const uint16_t*>(mconv.data));
    EXPECT_EQ(m.memory_conv.back(), fp16_at(mconv, m.memory_conv.size() - 1));

    // Grouped head tensors get fp16 copies; fp16 ones do not.
    for (const ClassifierHead* head : {&e->encoder_head, &e->verifier_head, &e->gate_head}) {
      ASSERT_TRUE(head_present(*head));
      EXPECT_EQ(head->pool_queries_fp16.empty(), !grouped_heads);
      // The classifier is judged by its stored type and not by the grouped_heads flag, so the
      // check follows how the file really holds it.
      EXPECT_EQ(head->classifier_fp16.empty(), head->classifier->type != kTensorGrouped);
      if (grouped_heads) {
        std::vector<uint16_t> want;
        // The copy must match a fresh conversion with the same codebooks bit for bit.
        dequantize_tensor_fp16(e->codebooks, head->projection, want);
        EXPECT_EQ(head->projection_fp16, want);
      }
    }
  }
}

// Literal indices pin the file order. The embedding is tensor 0 and layer 0 starts at 1. Without
// convolution a layer takes 24 tensors, so layer 1 starts at 25; with the three convolution
// tensors it takes 27 and starts at 28.
TEST(EngineLoad, LayerTensorIndices) {
  ModelWriterConfig c = minimal_config();
  c.layer_count = 2;
  c.conv_kernel = 0;
  Image image = write(c);
  std::unique_ptr<EngineContext> e = open(image);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->layers[1].wq, &e->model.tensors[26]);
  EXPECT_EQ(e->layers[1].attn_norm, &e->model.tensors[25]);

  c.conv_kernel = 4;
  image = write(c);
  e = open(image);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->layers[1].wq, &e->model.tensors[29]);
  EXPECT_EQ(e->layers[1].q_norm, &e->model.tensors[35]);
  EXPECT_EQ(e->layers[1].wo, &e->model.tensors[38]);
  // Two layers of 27 tensors plus 12 put the final norm at index 66.
  EXPECT_EQ(e->final_norm, &e->model.tensors[2 * 27 + 12]);
}

// One value is overwritten in place, low byte first, at the offset given by the tensor's entry.
// The tensor must be fp16 and i inside it, as neither is checked.
void set_fp16_value(Image& image, uint64_t tensor, size_t i, float value) {
  const TensorEntryRecord entry = read_entry(image, tensor);
  const uint16_t bits = float_to_fp16(value);
  image[entry.offset + 2 * i] = uint8_t(bits);
  image[entry.offset + 2 * i + 1] = uint8_t(bits >> 8);
}

ModelWriterConfig with_perm_value(uint32_t table, size_t at, float value) {
  ModelWriterConfig c = minimal_config();
  std::vector<float> perm(c.ffn_dim);
  // The table starts as a reversal: entry 0 is E - 1 and the last entry is 0. Replacing one entry
  // can leave a value twice and another out, so tables that load here show that range is tested
  // and uniqueness is not.
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = float(perm.size() - 1 - i);
  perm[at] = value;
  c.tensor_floats[writer_tensor_index(c, table == 1 ? "ffn_perm1" : "ffn_perm2")] = perm;
  return c;
}

TEST(EngineLoad, PermutationValuesAreRangeCheckedAsFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (uint32_t table : {1u, 2u}) {
    const uint32_t E = minimal_config().ffn_dim;
    // The range has to be tested while the value is still a float, because converting NaN,
    // infinity or 3e9 to a 32-bit integer is undefined in C++.
    for (float bad : {float(E), nan, inf, -inf, -1.0f, 3e9f, -3e9f, float(E) + 0.5f})
      EXPECT_EQ(open(write(with_perm_value(table, 3, bad))), nullptr) << table << " " << bad;
    // Fractions are cut towards zero, so -0.5 becomes 0 and is accepted while -1.0 is refused.
    std::unique_ptr<EngineContext> e = open(write(with_perm_value(table, 3, -0.5f)));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((table == 1 ? e->ffn_perm1 : e->ffn_perm2)[3], 0);
    // Cutting and not rounding: 1.99 gives 1. Entry 0 still holds E - 1, the largest value
    // allowed.
    e = open(write(with_perm_value(table, 4, 1.99f)));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((table == 1 ? e->ffn_perm1 : e->ffn_perm2)[4], 1);
    EXPECT_EQ((table == 1 ? e->ffn_perm1 : e->ffn_perm2)[0], int32_t(E - 1));
  }
}

// Each bad file is refused by load_model (or, for the vocabulary, by the
// whole open) and leaves nothing behind: the failed engine is destroyed
// whole (the sanitizer build checks the teardown).
TEST(EngineLoad, RefusesBadFiles) {
  const ModelWriterConfig tiny = tiny_config();
  const Image good = write(tiny);
  struct Case {
    const char* name;
    Image image;
    int32_t depth;
    bool model_refused;  // false: only the vocabulary step refuses it
  };
  std::vector<Case> cases;
  // Each edit works on a fresh copy of the good image, so one case cannot affect another.
  auto mutated = [&](auto&& edit) {
    Image image = good;
    edit(image);
    return image;
  };
  cases.push_back({"195 bytes", mutated([](Image& i) { truncate_image(i, 195); }), 0, true});
  cases.push_back({"cut inside the tensors", mutated([](Image& i) { truncate_image(i, i.size() / 2); }), 0, true});
  cases.push_back({"tag 0", mutated([](Image& i) { set_header_u32(i, hdr_tag, 0); }), 0, true});
  cases.push_back({"layout", mutated([&](Image& i) {
                     move_entry(i, index_of(tiny, "wq", 0), index_of(tiny, "wk", 0));
                   }), 0, true});
  // A depth of 0, used by most cases, asks for no reduction. This one asks for one layer more than
  // the file has.
  cases.push_back({"depth above layers", good, int32_t(tiny.layer_count) + 1, true});
  cases.push_back({"depth 1 of many", good, 1, true});
  {
    ModelWriterConfig c = tiny;  // 4-bit q/k/v, 2-bit gate: two input layouts
    c.gate_bits = 2;
    cases.push_back({"mixed projection layouts", write(c), 0, true});
  }
  {
    // A memory value matrix of another width than its key.
    ModelWriterConfig other = tiny;
    other.memory_bits = 2;
    const Image donor = write(other);
    // The index found for tiny is used in the donor too, as the two configurations differ in the
    // width of the memory matrices and not in tensor order.
    const uint64_t at = index_of(tiny, "memory_value", 0);
    cases.push_back({"mixed memory layouts", mutated([&](Image& i) {
                       TensorEntryRecord entry = read_entry(donor, at);
                       const Image data(donor.begin() + int64_t(entry.offset),
                                        donor.begin() + int64_t(entry.offset + entry.size));
                       // The donor's bytes are appended and the entry is pointed at them, so entry
                       // and data agree and the mismatch with the key is what remains to refuse.
                       entry.offset = append_data(i, data, 4);
                       write_entry(i, at, entry);
                     }), 0, true});
  }
  {
    // tables x row width made larger than the model width (the table's
    // shape follows the header): the gather would overrun its row.
    const uint64_t table = index_of(tiny, "memory_table", 0);
    // Two or more tables are needed, since one table as wide as the model would still fit.
    ASSERT_GE(tiny.memory_tables, 2u);
    // Both widths must round up to the same number of 128-value groups. The table's byte size then
    // stays right after the edit, and the refusal cannot come from a size mismatch.
    ASSERT_EQ((tiny.memory_row_dim + 127) / 128, (tiny.model_dim + 127) / 128);
    cases.push_back({"memory geometry", mutated([&](Image& i) {
                       // The header and the table's shape are changed together; if just one
                       // changed, the shape check would refuse the file before the geometry
                       // mattered.
                       set_header_u32(i, hdr_memory_row_dim, tiny.model_dim);
                       set_entry_field(i, table, ent_dims + 4, tiny.model_dim);
                     }), 0, true});
  }
  {
    // Rings as long as the context: each slot has slot-map entries, filled
    // at every sequence reset, so these must not load.
    ModelWriterConfig c = tiny;
    c.context_length = uint32_t(kMaxCacheRingSlots) + 32;  // the global ring is a multiple of 32
    c.local_window = 64;
    c.global_layer_mask = 0;
    cases.push_back({"a window, no global layer and a context past the ring limit", write(c), 0, true});
    // Here the window itself is as long as the context, and layer 0 is global, so the local ring
    // is what passes the limit.
    c.local_window = c.context_length;
    c.global_layer_mask = 1;
    cases.push_back({"a window past the ring limit", write(c), 0, true});
  }
  {
    ModelWriterConfig c = tiny;
    c.write_vocabulary = false;
    cases.push_back({"no vocabulary", write(c), 0, false});
  }
  {
    ModelWriterConfig c = tiny;
    // One piece fewer than the model's output rows: the blob is well formed and the model loads,
    // but the counts disagree.
    c.vocabulary = default_vocabulary((c.token_count != 0 ? c.token_count : c.vocab_size) - 1);
    cases.push_back({"vocabulary count", write(c), 0, false});
  }

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // An empty image would be refused as well, and would hide a case that was never built.
    ASSERT_FALSE(k.image.empty());
    EXPECT_EQ(open(k.image, k.depth), nullptr);
    // The second pass runs the stages separately, since open returns null without saying which of
    // them refused.
    auto engine = std::make_unique<EngineContext>();
    construct_engine(*engine, 2);
    const bool loaded = load_model(*engine, k.image.data(), k.image.size(), k.depth);
    EXPECT_EQ(loaded, !k.model_refused);
    // The vocabulary step needs a loaded model, so it is tried just for the cases that got that
    // far.
    if (loaded) {
      EXPECT_FALSE(load_model_vocabulary(*engine));
    }
    // release gives up ownership first; otherwise the smart pointer would delete the engine a
    // second time.
    destroy_engine(engine.release());
  }
  // The unedited image must open, which shows that the refusals come from the edits and not from
  // the base file.
  EXPECT_NE(open(good), nullptr);
}

// A context far beyond the cache ring costs nothing up front: a sequence
// reset reserves ids and slot-map entries for what the ring can hold. A
// ring exactly at the limit loads.
TEST(EngineLoad, LongContextsCostOnlyTheRing) {
  ModelWriterConfig c = tiny_config();
  c.context_length = 1u << 30;
  auto engine = open(write(c));
  ASSERT_NE(engine, nullptr);
  const int32_t ring = engine->kv.max_ring;
  // This has to hold for the checks below to mean anything: the ring must be far smaller than the
  // context of 2^30.
  EXPECT_LT(ring, kMaxCacheRingSlots);
  ASSERT_TRUE(reset_sequence_state(*engine, int32_t(c.context_length), 5));
  // The bound leaves 64 entries of slack for the allocation, while the slot map below must be
  // exactly 5 + ring long. Neither grows with the context length.
  EXPECT_LE(engine->cached_ids.capacity(), size_t(5 + ring) + 64);
  EXPECT_EQ(engine->kv.slot_positions.size(), size_t(5 + ring));

  // With no global layer and a short window, a context of exactly the limit still loads; the
  // refused case above has 32 positions more.
  c.context_length = uint32_t(kMaxCacheRingSlots);
  c.local_window = 64;
  c.global_layer_mask = 0;
  engine = open(write(c));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->kv.max_ring, kMaxCacheRingSlots);
}

TEST(EngineLoad, FormatV1IsRefusedWithItsNotice) {
  Image image = write(minimal_config());
  set_header_u32(image, hdr_tag, kModelFileTagV1);
  // Capture starts before open because the notice is written to stderr during the call; the whole
  // text is then compared, line break included.
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(image), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "varnel: this is a format-v1 .zelk (tag 0x05E12A83); the engine reads format v2 "
            "(tag 0x05E12A84) - re-export the checkpoint\n");
}

TEST(EngineLoad, ProjectionsOfOneLayoutLoad) {
  ModelWriterConfig c = tiny_config();
  // The widths need not be equal, they need the same input layout. The refused case in
  // RefusesBadFiles pairs 4-bit projections with a 2-bit gate, which differ in it.
  c.qkv_bits = 4;
  c.gate_bits = 3;  // 3-bit and 4-bit share the two-plane input
  EXPECT_NE(open(write(c)), nullptr);
  c.qkv_bits = 5;
  c.gate_bits = 2;  // ternary and 2-bit share the four-plane input
  EXPECT_NE(open(write(c)), nullptr);
}

// Head codes sit in the manifest's fp16 data; the heads follow it in order.
struct HeadImage {
  ModelWriterConfig config;
  Image image;
  uint64_t manifest = 0;
  // Copied out of the manifest before a test edits the image, so first_tensor stays usable after a
  // head is relabelled.
  std::vector<HeadsManifestEntry> heads;  // as written
};

HeadImage head_image(bool encoder, bool verifier, bool gate) {
  HeadImage h;
  h.config = minimal_config();
  h.config.encoder_head = encoder;
  h.config.verifier_head = verifier;
  h.config.call_gate_head = gate;
  h.image = write(h.config);
  h.manifest = heads_manifest_index(writer_header(h.config));
  // The manifest is read through a parsed model that lives just for this function; the entries are
  // returned by value.
  ModelFile model;
  EXPECT_TRUE(parse_model_header(model, h.image.data(), h.image.size()));
  h.heads = read_heads_manifest(model).heads;
  return h;
}

TEST(EngineLoad, HeadBindingRules) {
  {
    // Encoder then verifier, relabelled as two encoders: the second binds
    // too (any output count) and replaces the first.
    HeadImage h = head_image(true, true, false);
    ASSERT_EQ(h.heads.size(), 2u);
    // The manifest holds one code for each head in order. Code 1 stands for an encoder and 2 for a
    // verifier, so this relabels the second head.
    set_fp16_value(h.image, h.manifest, 1, 1.0f);
    std::unique_ptr<EngineContext> e = open(h.image);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->encoder_head.pool_queries, &e->model.tensors[h.heads[1].first_tensor]);
    EXPECT_FALSE(head_present(e->verifier_head));

    // The same with the second head's score bias misshapen: it does not
    // bind, and the first encoder stays.
    const uint64_t bias = h.heads[1].first_tensor + 3;
    const TensorEntryRecord entry = read_entry(h.image, bias);
    // The two dimensions must differ, or swapping them would change nothing and the head would
    // still bind.
    ASSERT_NE(entry.dims[0], entry.dims[1]);
    // Swapping keeps the tensor's size, so the file still loads and just the head's shape rule
    // fails.
    set_entry_field(h.image, bias, ent_dims + 0, entry.dims[1]);
    set_entry_field(h.image, bias, ent_dims + 4, entry.dims[0]);
    e = open(h.image);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->encoder_head.pool_queries, &e->model.tensors[h.heads[0].first_tensor]);
  }
  {
    // Encoder then verifier, relabelled as two verifiers: the first (eight
    // outputs) cannot be a verifier; the second binds.
    HeadImage h = head_image(true, true, false);
    // The first head's code is replaced this time. It is read by cutting the fraction, so a value
    // just under 3 still means verifier.
    set_fp16_value(h.image, h.manifest, 0, 2.9f);  // truncates to 2
    std::unique_ptr<EngineContext> e = open(h.image);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(head_present(e->encoder_head));
    EXPECT_EQ(e->verifier_head.classifier, &e->model.tensors[h.heads[1].first_tensor + 4]);
  }
  {
    // A call gate whose thresholds are not fp16 [3] stays unbound; the other
    // heads are kept.
    HeadImage h = head_image(true, false, true);
    ASSERT_EQ(h.heads.size(), 2u);
    // Offsets within a head are fixed: the score bias is at 3, the classifier at 4 and the gate's
    // thresholds at 6.
    const uint64_t thresholds = h.heads[1].first_tensor + 6;
    set_entry_field(h.image, thresholds, ent_ndim, 2);
    set_entry_field(h.image, thresholds, ent_dims + 4, 1);  // [3, 1]: same size
    std::unique_ptr<EngineContext> e = open(h.image);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(head_present(e->gate_head));
    EXPECT_TRUE(head_present(e->encoder_head));
    // The lookup checks the shape as well as the index, so a [3, 1] tensor is not accepted
    // although it has three values.
    EXPECT_EQ(find_three_value_tensor(*e, uint32_t(thresholds)), nullptr);
  }
  {
    // A malformed manifest drops every head but never the model.
    for (float code : {4.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 60000.0f}) {
      HeadImage h = head_image(true, true, true);
      // The bad code goes into the second of three heads, yet the valid first head is dropped too:
      // the manifest is taken whole or not at all.
      set_fp16_value(h.image, h.manifest, 1, code);
      std::unique_ptr<EngineContext> e = open(h.image);
      ASSERT_NE(e, nullptr) << code;
      EXPECT_FALSE(head_present(e->encoder_head) || head_present(e->verifier_head) ||
                   head_present(e->gate_head));
    }
  }
  {
    // Only the required tensors and the vocabulary blob: no head, loads.
    HeadImage h = head_image(false, false, false);
    std::unique_ptr<EngineContext> e = open(h.image);
    ASSERT_NE(e, nullptr);
    // Without heads there is no manifest, so the last tensor, the vocabulary blob, has the index a
    // manifest would have had.
    EXPECT_EQ(e->model.tensors.size(), heads_manifest_index(e->model.header) + 1);
    EXPECT_FALSE(head_present(e->encoder_head) || head_present(e->verifier_head) ||
                 head_present(e->gate_head));
  }
}

TEST(EngineLoad, CodedCacheNeedsPowerOfTwoHeadWidths) {
  ModelWriterConfig c = minimal_config();
  c.kv_code_bits = 3;
  // 48 is not a power of two, so the requested 3-bit cache is not used and the model still loads
  // with kv_bits 0.
  c.qk_head_dim = c.v_head_dim = 48;
  std::unique_ptr<EngineContext> e = open(write(c));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kv.kv_bits, 0);

  c.qk_head_dim = c.v_head_dim = 64;
  e = open(write(c));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->kv.kv_bits, 3);
  const float* levels = e->codebooks.levels.data() + 4;  // the 3-bit levels
  // Eight levels have seven gaps, and a threshold lies in the middle of each, scaled by the square
  // root of 2: (a + b) / 2 * 1.4142 equals (a + b) * 0.7071. The eighth slot is unused and stays
  // 0.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(e->kv.kv_thresholds[i], (levels[i] + levels[i + 1]) * 0.70710677f);
  EXPECT_EQ(e->kv.kv_thresholds[7], 0.0f);
  // The decode scale carries the same factor as the thresholds, so coding and decoding must be
  // changed together.
  EXPECT_EQ(e->kv.kv_decode_scale, e->codebooks.global_scales[kWidth3Bit] * 1.4142135f);

  c.kv_code_bits = 5;  // not a cache width: the int8 cache
  e = open(write(c));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kv.kv_bits, 0);
}

TEST(EngineLoad, FeedForwardFactorsAndRotaryFrequencies) {
  // The factors multiply to E, stay close to each other and put the larger one second: 512 = 16 *
  // 32, while 1024 splits evenly into 32 * 32.
  const struct {
    uint32_t E, b, c;
  } factors[] = {{512, 16, 32}, {1024, 32, 32}, {2048, 32, 64}};
  for (const auto& f : factors) {
    ModelWriterConfig c = minimal_config();
    c.ffn_dim = f.E;
    std::unique_ptr<EngineContext> e = open(write(c));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ffn_factor_b, int32_t(f.b));
    EXPECT_EQ(e->ffn_factor_c, int32_t(f.c));
    // The factor matrices are b by b and c by c, so for E = 512 the last term is 3 * (256 + 1024)
    // = 3840 floats.
    EXPECT_EQ(e->layer_floats.size(),
              size_t(13) * f.E + 8 * c.model_dim + 3 * (f.b * f.b + f.c * f.c));
  }

  ModelWriterConfig c = minimal_config();
  c.rope_base = 100.0f;
  c.qk_head_dim = c.v_head_dim = 64;
  std::unique_ptr<EngineContext> e = open(write(c));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->rope_inv_freq.size(), 32u);
  EXPECT_EQ(e->rope_inv_freq[0], 1.0f);
  // Frequency i is the base to the power -2i / 64, so i = 1 gives 100^(-1/32), about 0.866. The
  // comparison is exact, so the exponent has to be formed in float as the engine does.
  EXPECT_EQ(e->rope_inv_freq[1], std::pow(100.0f, -1.0f / 32.0f));
  EXPECT_EQ(e->rope_inv_freq[31], std::pow(100.0f, 31.0f * (-2.0f / 64.0f)));
  // The step tables hold the cosine and sine of one frequency, the turn from one position to the
  // next.
  EXPECT_EQ(e->rope_cos_step[7], std::cos(e->rope_inv_freq[7]));
  EXPECT_EQ(e->rope_sin_step[31], std::sin(e->rope_inv_freq[31]));
}

// Probes made for a loaded model pool with the head's queries, by the
// blocks of the layers that actually run.
TEST(EngineLoad, ProbesFollowTheRunList) {
  for (bool grouped : {false, true}) {
    ModelWriterConfig c = minimal_config();
    c.layer_count = 8;
    c.verifier_head = true;
    c.heads_grouped = grouped;
    const Image image = write(c);
    std::unique_ptr<EngineContext> e = open(image, 4);
    ASSERT_NE(e, nullptr);
    // Running 4 of 8 layers keeps the first and the last and spreads the rest between them.
    EXPECT_EQ(e->run_layers, (std::vector<int32_t>{0, 3, 5, 7}));
    std::unique_ptr<PoolingProbe> probe = make_pooling_probe(*e, e->verifier_head, &e->cached_ids);
    ASSERT_NE(probe, nullptr);
    // Block 0 comes before the first layer and layer l ends in block l + 1, so layers 0, 3, 5 and
    // 7 give 1, 4, 6 and 8.
    EXPECT_EQ(probe->block_map, (std::vector<int32_t>{0, 1, 4, 6, 8}));
    EXPECT_EQ(probe->per_block, int32_t(c.head_queries));
    // Queries are kept for all nine blocks of the full model, not just the five in use; block_map
    // picks the right ones.
    EXPECT_EQ(probe->query_count, int32_t(9 * c.head_queries));
    EXPECT_EQ(probe->width, int32_t(c.model_dim));
    const TensorView& q = *e->verifier_head.pool_queries;
    const size_t last = probe->queries.size() - 1;
    // Grouped queries are read from the head's fp16 copy, because the tensor's own bytes are
    // packed codes.
    const float want = grouped ? fp16_to_float(e->verifier_head.pool_queries_fp16.at(last)) : fp16_at(q, last);
    EXPECT_EQ(probe->queries[last], want);
    // Without this, a probe left at zero could match a zero in the file and pass.
    EXPECT_NE(probe->queries[last], 0.0f);

    EXPECT_EQ(make_pooling_probe(*e, e->gate_head, &e->cached_ids), nullptr);  // absent head

    // Through the engine's own list and history.
    e->verifier_probe = std::move(probe);
    // The engine owns the probe and the observer list holds a plain pointer to it, so the list is
    // filled after the move.
    e->observers.probes = {e->verifier_probe.get()};
    // Two ids for the two rows observed below; the probe was given the address of this list when
    // it was made.
    e->cached_ids = {1, 2};
    std::vector<float> rows(2 * c.model_dim, 0.25f);
    // The snapshot is taken before any row is observed, so restoring it must bring the sum back
    // from 2 to 0.
    push_probe_snapshot(*e, 0);
    e->observers.observe(rows.data(), 0, 2);
    EXPECT_EQ(e->verifier_probe->sum[0], 2.0f);
    restore_probe_snapshot(*e, e->snapshot_history.back().states);
    EXPECT_EQ(e->verifier_probe->sum[0], 0.0f);
    // One state is saved for each attached probe, and one is attached.
    EXPECT_EQ(snapshot_probe_state(*e).size(), 1u);
  }
}

}  // namespace
