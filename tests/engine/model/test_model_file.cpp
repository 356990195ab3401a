// Reading and validating model images: header rules, table entries, the
// required tensor order, the heads manifest and the raw blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/model/fp16.h"
#include "engine/model/model_file.h"
#include "tools/modelwriter/model_writer.h"

namespace {

// Builds model images with the writer, changes bytes or table entries, and checks how far the
// reader gets. An image must pass parse_model_header before check_tensor_layout can compare its
// entries with the required order and shapes, and read_heads_manifest then runs on a model that
// has passed both. Parsed views point into the image buffer, so the buffer must outlive the
// ModelFile and each edit needs a new parse. Separate tests cover the size and index formulas
// without an image.
enum Outcome { kAccepted, kParseFails, kLayoutFails };

// The layout check runs only after a successful parse, so kLayoutFails also tells that the header
// rules and the single table entries were accepted. The two kinds of refusal are kept apart so
// that a test can pin down which stage must catch an error.
Outcome read_outcome(const std::vector<uint8_t>& image) {
  ModelFile m;
  if (!parse_model_header(m, image.data(), image.size())) return kParseFails;
  return check_tensor_layout(m) ? kAccepted : kLayoutFails;
}

const char* outcome_name(Outcome o) {
  return o == kAccepted ? "accepted" : o == kParseFails ? "parse fails" : "layout fails";
}

// One memory layer, convolution, two layers: most header rules have a
// field to trip over.
ModelWriterConfig base_config() {
  ModelWriterConfig c = tiny_config();
  c.encoder_head = c.verifier_head = c.call_gate_head = false;
  return c;
}

// The default layer of -1 is for tensors that belong to no layer. A missing name is reported with
// EXPECT because ASSERT cannot be used in a function that returns a value, so the caller still
// receives the invalid index.
uint64_t index_of(const ModelWriterConfig& c, const char* name, int32_t layer = -1) {
  const uint64_t i = writer_tensor_index(c, name, layer);
  EXPECT_NE(i, kTensorSizeInvalid) << name;
  return i;
}

TEST(ModelFile, ValidImageIsReadInPlace) {
  const ModelWriterConfig c = base_config();
  const std::vector<uint8_t> image = write_model(c);
  ASSERT_FALSE(image.empty());
  ModelFile m;
  ASSERT_TRUE(parse_model_header(m, image.data(), image.size()));
  // Equal pointers prove that the parser keeps the caller's buffer and makes no copy, so the image
  // vector must stay alive and unmoved while m is used.
  EXPECT_EQ(m.image, image.data());
  EXPECT_EQ(m.group_size, 128u);
  EXPECT_EQ(m.header.model_dim, 64u);
  EXPECT_EQ(m.header.layer_count, 2u);
  EXPECT_EQ(m.header.conv_kernel, 4u);
  EXPECT_EQ(m.header.memory_layer_ids[0], 1u);
  EXPECT_EQ(m.header.ngram_lengths[1], 3u);
  EXPECT_EQ(m.header.rope_base, 10000.0f);
  // The size is asserted first because the 28 levels also fix where the tensor table starts: 196
  // header bytes plus 28 x 4 codebook bytes is 308.
  ASSERT_EQ(m.codebook.size(), 28u);
  EXPECT_EQ(m.codebook, default_codebook_levels());
  ASSERT_EQ(m.tensors.size(), m.header.tensor_count);
  for (size_t i = 0; i < m.tensors.size(); ++i) {
    // The record is read straight from the image bytes, so the parsed view is compared with what
    // is stored and not with another result of the parser. Offsets count from the start of the
    // image.
    const TensorEntryRecord e = read_entry(image, i);
    EXPECT_EQ(m.tensors[i].data, image.data() + e.offset) << i;
    EXPECT_EQ(m.tensors[i].size, e.size) << i;
    EXPECT_EQ(m.tensors[i].bits, e.bits) << i;
  }
  EXPECT_TRUE(check_tensor_layout(m));
  const TensorView* blob = first_raw_blob(m);
  ASSERT_NE(blob, nullptr);
  // Pointer equality shows that the result is an element of m.tensors itself. It is the last entry
  // here because the raw blob follows all other tensors.
  EXPECT_EQ(blob, &m.tensors.back());
}

// One edit to a valid image and the exact stage that must refuse it. The edit changes the vector
// in place, and may also shorten it or move table entries.
struct Mutation {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> edit;
  Outcome outcome;
};

TEST(ModelFile, SingleMutationsHaveExactOutcomes) {
  const ModelWriterConfig c = base_config();
  const std::vector<uint8_t> valid = write_model(c);
  // If the unedited image were refused, every failing case below would pass for the wrong reason,
  // so the test stops here in that case.
  ASSERT_EQ(read_outcome(valid), kAccepted);
  // These indices are taken from the unedited image. An edit that moves, inserts or removes an
  // entry shifts the ones behind it, so an index holds only up to the first such change within a
  // case.
  const uint64_t emb = index_of(c, "embedding");
  const uint64_t perm = index_of(c, "ffn_perm1");
  const uint64_t vocab = index_of(c, "vocabulary");
  const uint64_t norm = index_of(c, "attn_norm", 0);
  const uint64_t wk = index_of(c, "wk", 0);
  // The table starts after 308 bytes and each entry takes 44, so the division rounds down to the
  // number of whole entries that could fit before the end of the image. One more than that must
  // run past the end, whatever the entries hold.
  const uint64_t table_space = (valid.size() - 308) / 44;
  // The returned lambda captures by value because off and v are parameters of a call that has
  // ended by the time the edit runs.
  auto hdr = [](uint32_t off, uint32_t v) { return [=](std::vector<uint8_t>& im) { set_header_u32(im, off, v); }; };
  // Takes a 64-bit value since offsets and sizes in the table can exceed 32 bits; the header
  // helper above takes 32-bit fields.
  auto ent = [](uint64_t i, uint32_t field, uint64_t v) {
    return [=](std::vector<uint8_t>& im) { set_entry_field(im, i, field, v); };
  };

  // Many cases sit in pairs around a limit. With a vocabulary of 512, a token count of 512 is
  // accepted and 513 is not; 64 layers pass the header and fail in the layout, while 65 fail in
  // the header. Cutting to 195 bytes leaves the 196-byte header one short, and 307 leaves header
  // plus codebook one short of 308.
  const std::vector<Mutation> cases = {
      {"195 bytes", [](std::vector<uint8_t>& im) { truncate_image(im, 195); }, kParseFails},
      {"196 bytes, no codebook", [](std::vector<uint8_t>& im) { truncate_image(im, 196); }, kParseFails},
      {"307 bytes, codebook cut", [](std::vector<uint8_t>& im) { truncate_image(im, 307); }, kParseFails},
      {"tag 0", hdr(hdr_tag, 0), kParseFails},
      {"codebook length 27", hdr(hdr_codebook_length, 27), kParseFails},
      {"vocab 0", hdr(hdr_vocab_size, 0), kParseFails},
      {"token count above vocab", hdr(hdr_token_count, 513), kParseFails},
      {"token count equal vocab", hdr(hdr_token_count, 512), kAccepted},
      {"layers 0", hdr(hdr_layer_count, 0), kParseFails},
      {"layers 64 pass the header, not the layout", hdr(hdr_layer_count, 64), kLayoutFails},
      {"layers 65", hdr(hdr_layer_count, 65), kParseFails},
      {"query heads 0", hdr(hdr_query_heads, 0), kParseFails},
      {"kv heads 0", hdr(hdr_kv_heads, 0), kParseFails},
      {"query heads not a multiple of kv heads", hdr(hdr_query_heads, 5), kParseFails},
      {"query heads 8: shapes differ", hdr(hdr_query_heads, 8), kLayoutFails},
      {"width 48", hdr(hdr_model_dim, 48), kParseFails},
      {"qk head 256 passes the header", hdr(hdr_qk_head_dim, 256), kLayoutFails},
      {"qk head 272", hdr(hdr_qk_head_dim, 272), kParseFails},
      {"qk head 24", hdr(hdr_qk_head_dim, 24), kParseFails},
      {"v head 0", hdr(hdr_v_head_dim, 0), kParseFails},
      {"ffn 96", hdr(hdr_ffn_dim, 96), kParseFails},
      {"ffn 32 below width", hdr(hdr_ffn_dim, 32), kParseFails},
      {"streams 0", hdr(hdr_stream_count, 0), kParseFails},
      {"streams 9", hdr(hdr_stream_count, 9), kParseFails},
      {"conv 9", hdr(hdr_conv_kernel, 9), kParseFails},
      {"memory layers 17", hdr(hdr_memory_layer_count, 17), kParseFails},
      {"memory orders 5", hdr(hdr_memory_orders, 5), kParseFails},
      {"memory orders 0", hdr(hdr_memory_orders, 0), kParseFails},
      {"memory buckets 0", hdr(hdr_memory_buckets, 0), kParseFails},
      {"memory tables not a multiple of orders", hdr(hdr_memory_tables, 3), kParseFails},
      {"memory row dim 0", hdr(hdr_memory_row_dim, 0), kParseFails},
      {"memory taps 0", hdr(hdr_memory_conv_taps, 0), kParseFails},
      {"memory dilation 0", hdr(hdr_memory_conv_dilation, 0), kParseFails},
      {"memory layer id equal to layer count", hdr(hdr_memory_layer_ids, 2), kParseFails},
      {"unused memory layer id is free", hdr(hdr_memory_layer_ids + 4, 99), kAccepted},
      {"context 0", hdr(hdr_context_length, 0), kParseFails},
      {"context 2^31 - 1", hdr(hdr_context_length, 0x7FFFFFFF), kAccepted},
      {"context 2^31 (negative as signed)", hdr(hdr_context_length, 0x80000000u), kParseFails},
      {"window 2^31", hdr(hdr_local_window, 0x80000000u), kParseFails},
      {"ring cap 2^32 - 1", hdr(hdr_cache_slot_cap, 0xFFFFFFFFu), kParseFails},
      {"ring cap 1000", hdr(hdr_cache_slot_cap, 1000), kAccepted},
      {"rope base 0", [](std::vector<uint8_t>& im) { set_header_f32(im, hdr_rope_base, 0.0f); }, kParseFails},
      {"rope base -1", [](std::vector<uint8_t>& im) { set_header_f32(im, hdr_rope_base, -1.0f); }, kParseFails},
      {"rope base NaN", [](std::vector<uint8_t>& im) { set_header_f32(im, hdr_rope_base, NAN); }, kParseFails},
      {"tensor count one past the table space", hdr(hdr_tensor_count, static_cast<uint32_t>(table_space + 1)), kParseFails},
      {"tensor count short of final norm", hdr(hdr_tensor_count, 20), kLayoutFails},
      {"offset past the end", ent(emb, ent_offset, valid.size() + 2), kParseFails},
      {"size past the end", ent(vocab, ent_size, valid.size()), kParseFails},
      {"type 0", ent(norm, ent_type, 0), kParseFails},
      {"type 7", ent(norm, ent_type, 7), kParseFails},
      {"fp16 ndim 5", ent(norm, ent_ndim, 5), kParseFails},
      {"fp16 at odd offset", ent(norm, ent_offset, read_entry(valid, norm).offset + 1), kParseFails},
      {"fp32 at offset 2 mod 4", ent(perm, ent_offset, read_entry(valid, perm).offset + 2), kParseFails},
      {"grouped at odd offset", ent(emb, ent_offset, read_entry(valid, emb).offset + 1), kParseFails},
      {"grouped group 64", ent(emb, ent_group, 64), kParseFails},
      {"grouped size one short", ent(emb, ent_size, read_entry(valid, emb).size - 1), kParseFails},
      {"grouped ndim 1", ent(emb, ent_ndim, 1), kParseFails},
      {"grouped 3-bit label on 4-bit data", ent(emb, ent_bits, 3), kParseFails},
      {"raw blob at odd offset", [=](std::vector<uint8_t>& im) {
         const TensorEntryRecord e = read_entry(im, vocab);
         // Moving the start up by one and shortening the size by one keeps the end of the blob
         // where it was. The range stays inside the image, so the odd offset is the only thing
         // under test.
         set_entry_field(im, vocab, ent_offset, e.offset + 1);
         set_entry_field(im, vocab, ent_size, e.size - 1);
       }, kAccepted},
      {"raw blob ndim 1", ent(vocab, ent_ndim, 1), kParseFails},
      {"wk moved before wq", [=](std::vector<uint8_t>& im) { move_entry(im, wk, wk - 1); }, kLayoutFails},
      {"entry removed", [=](std::vector<uint8_t>& im) { remove_entry(im, norm); }, kLayoutFails},
      {"extra fp16 tensor inserted", [=](std::vector<uint8_t>& im) {
         // The duplicate is a valid entry by itself, so the parse succeeds. It pushes every later
         // tensor one place back, and the layout check, which goes by position, finds the wrong
         // tensor there.
         TensorEntryRecord e = read_entry(im, norm);
         insert_entry(im, norm, e);
       }, kLayoutFails},
      {"overlapping tensors are allowed", [=](std::vector<uint8_t>& im) {
         // Both norms now read the same bytes. The entry keeps its own size and shape, so each one
         // is valid alone, and the reader has no rule that tensors must be disjoint.
         set_entry_field(im, index_of(c, "post_norm", 0), ent_offset, read_entry(im, norm).offset);
       }, kAccepted},
      {"grouped bits 6 with a matching size", [=](std::vector<uint8_t>& im) {
         // 96 code bytes + 2 per group: the size rule alone would pass it.
         const TensorEntryRecord e = read_entry(im, emb);
         set_entry_field(im, emb, ent_bits, 6);
         set_entry_field(im, emb, ent_size, static_cast<uint64_t>(e.dims[0]) * 98);
         // At 6 bits a 128-value group takes 98 bytes instead of the 66 it takes at 4 bits, so the
         // data grows. Offset 0 is even and gives it the whole image to fit in, which leaves the
         // bit width as the reason for the refusal.
         set_entry_field(im, emb, ent_offset, 0);
       }, kParseFails},
      // 16 x (2^28 + 4) wraps to 64 in 32 bits, the stored height of wq,
      // w_gate and wo's width: the shapes must be compared in 64 bits.
      {"query heads whose products wrap 32 bits", [](std::vector<uint8_t>& im) {
         // The stored count is 4, as 16 x 4 = 64. Since 2^28 + 4 is also a multiple of 4, the rule
         // on query and kv heads still holds and the case gets through to the layout check.
         set_header_u32(im, hdr_query_heads, (1u << 28) + 4);
       }, kLayoutFails},
      // 4 x (2^30 + 64) wraps to 256 = the stored table height.
      {"memory buckets whose product wraps 32 bits", hdr(hdr_memory_buckets, (1u << 30) + 64), kLayoutFails},
      // 8 tables x 32 buckets keeps the table shape, but 8 rows of 16 values
      // do not make one 64-wide vector.
      {"memory tables times row width differ from the width", [](std::vector<uint8_t>& im) {
         // The two fields must change together: 4 x 64 buckets become 8 x 32, both 256 rows. The
         // rows of one lookup then join to 8 x 16 = 128 values, twice the width of 64.
         set_header_u32(im, hdr_memory_tables, 8);
         set_header_u32(im, hdr_memory_buckets, 32);
       }, kLayoutFails},
  };
  for (const Mutation& m : cases) {
    // Each case starts from a new copy of the valid image, so edits never add up and the order of
    // the cases does not matter.
    std::vector<uint8_t> image = valid;
    m.edit(image);
    // The text after << is evaluated only when the comparison fails, so the second read_outcome
    // call costs nothing in a passing run.
    EXPECT_EQ(read_outcome(image), m.outcome) << m.name << ": got " << outcome_name(read_outcome(image));
  }
}

TEST(ModelFile, FormatV1TagIsRefusedWithItsMessage) {
  std::vector<uint8_t> image = write_model(base_config());
  set_header_u32(image, hdr_tag, 0x05E12A83u);
  // googletest allows one stderr capture at a time, so each CaptureStderr is closed by
  // GetCapturedStderr before the next one starts.
  testing::internal::CaptureStderr();
  ModelFile m;
  EXPECT_FALSE(parse_model_header(m, image.data(), image.size()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "varnel: this is a format-v1 .zelk (tag 0x05E12A83); the engine reads format v2 (tag 0x05E12A84) - "
            "re-export the checkpoint\n");
  // An unknown tag is refused silently; the advice to export again is printed for the old format's
  // tag alone. Callers must therefore rely on the return value and not on a message.
  set_header_u32(image, hdr_tag, 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parse_model_header(m, image.data(), image.size()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ModelFile, MemoryFieldsAreFreeWithoutMemoryLayers) {
  ModelWriterConfig c = minimal_config();
  std::vector<uint8_t> image = write_model(c);
  ASSERT_EQ(read_outcome(image), kAccepted);
  // With a memory layer in use, a zero in the buckets, row width, taps, dilation or orders is
  // refused, as the mutation cases show. Without one the reader must ignore these fields, and all
  // six are cleared at once to prove it.
  for (uint32_t off : {hdr_memory_buckets, hdr_memory_row_dim, hdr_memory_tables, hdr_memory_conv_taps,
                       hdr_memory_conv_dilation, hdr_memory_orders})
    set_header_u32(image, off, 0);
  // Layer id 77 is far past the layer count, and would be refused if a memory layer used it.
  set_header_u32(image, hdr_memory_layer_ids, 77);
  EXPECT_EQ(read_outcome(image), kAccepted);
  // The equal-width feed-forward block (E = d = 32) is a valid model too.
  EXPECT_EQ(get_header_u32(image, hdr_ffn_dim), 32u);
}

TEST(TensorByteSize, EveryTypeAndWidth) {
  // Only the first ndim dimensions count; the others are 0 here and must not turn the product into
  // 0. With ndim 0 the product is one element, hence 2 bytes for fp16 and 4 for fp32.
  struct Case {
    uint8_t type, ndim;
    uint32_t d0, d1, d2, d3, group, bits;
    uint64_t size;
  };
  const uint64_t bad = kTensorSizeInvalid;
  // A grouped row is cut into groups, the last one padded to full length: 200 values at group 128
  // make 2 groups. At 4 bits a group takes 64 code bytes plus 2, so 3 rows x 2 x 66 = 396. Bits 0
  // gives the same size as 4, and bits 5 the same as 2: 3 x 2 x 34 = 204. At group 64 there are 4
  // groups of 34 bytes per row.
  const Case cases[] = {
      {kTensorFp16, 0, 0, 0, 0, 0, 0, 0, 2},
      {kTensorFp32, 0, 0, 0, 0, 0, 0, 0, 4},
      {kTensorFp16, 1, 7, 0, 0, 0, 0, 0, 14},
      {kTensorFp32, 2, 3, 5, 0, 0, 0, 0, 60},
      {kTensorFp16, 4, 2, 3, 4, 5, 0, 0, 240},
      {kTensorFp16, 2, 3, 0, 0, 0, 0, 0, bad},  // a used dimension of 0
      {kTensorFp16, 5, 1, 1, 1, 1, 0, 0, bad},
      {kTensorFp16, 2, 0x80000000u, 0x80000000u, 0, 0, 0, 0, 1ull << 63},  // 2^62 elements fit fp16
      {kTensorFp32, 2, 0x80000000u, 0x80000000u, 0, 0, 0, 0, bad},         // 2^62 > 2^62 - 1
      {kTensorFp16, 3, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, bad},
      {kTensorGrouped, 2, 3, 200, 0, 0, 128, 0, 396},
      {kTensorGrouped, 2, 3, 200, 0, 0, 128, 4, 396},
      {kTensorGrouped, 2, 3, 200, 0, 0, 128, 5, 204},
      {kTensorGrouped, 2, 3, 200, 0, 0, 128, 1, 108},
      {kTensorGrouped, 2, 3, 200, 0, 0, 128, 2, 204},
      {kTensorGrouped, 2, 3, 200, 0, 0, 128, 3, 300},
      {kTensorGrouped, 2, 3, 200, 0, 0, 128, 6, bad},  // no codebook above 5
      {kTensorGrouped, 2, 3, 200, 0, 0, 64, 0, 3 * 4 * 34},
      {kTensorGrouped, 2, 3, 200, 0, 0, 0, 0, bad},
      {kTensorGrouped, 1, 3, 0, 0, 0, 128, 0, bad},
      {kTensorGrouped, 2, 0, 200, 0, 0, 128, 0, bad},
      // rows x groups x bytes would wrap 32 bits: 2^31 x 2 x 66.
      {kTensorGrouped, 2, 0x80000000u, 256, 0, 0, 128, 0, 0x80000000ull * 2 * 66},
      {kTensorRaw, 0, 0, 0, 0, 0, 0, 0, bad},
      {0, 1, 4, 0, 0, 0, 0, 0, bad},
      {9, 1, 4, 0, 0, 0, 0, 0, bad},
  };
  for (const Case& c : cases) {
    const uint32_t dims[4] = {c.d0, c.d1, c.d2, c.d3};
    // Type and ndim are cast to int for the message because a stream prints uint8_t as a
    // character.
    EXPECT_EQ(tensor_byte_size(c.type, c.ndim, dims, c.group, c.bits), c.size)
        << int(c.type) << " ndim " << int(c.ndim) << " " << c.d0 << "x" << c.d1 << " bits " << c.bits;
  }
}

TEST(TensorLayout, IndexFormulasAgreeWithTheLayout) {
  ModelFileHeader h;
  h.layer_count = 1;
  h.conv_kernel = 0;
  // One embedding, 24 tensors for the layer and 11 tail tensors come first, so the final norm is
  // at index 36. A convolution adds three tensors per layer, which gives 39 below; the manifest,
  // if there is one, comes right after the norm.
  EXPECT_EQ(final_norm_index(h), 36u);
  EXPECT_EQ(heads_manifest_index(h), 37u);
  h.conv_kernel = 3;
  EXPECT_EQ(final_norm_index(h), 39u);
  EXPECT_EQ(heads_manifest_index(h), 40u);
  // Layer 1 starts after the embedding and the 24 tensors of layer 0, at 25, and wq is second in
  // its layer. With a convolution the layer holds 27 tensors, so the same tensor is at 1 + 27 + 1
  // = 29.
  EXPECT_EQ(layer_tensor_index(0, 1, lt_wq), 26u);
  EXPECT_EQ(layer_tensor_index(4, 1, lt_wq), 29u);
  EXPECT_EQ(layer_tensor_index(4, 1, lt_q_norm), 35u);
  // Without a convolution the three conv tensors do not exist, and asking for one gives the
  // invalid marker instead of the index of a neighbour.
  EXPECT_EQ(layer_tensor_index(0, 0, lt_conv_q), kTensorSizeInvalid);
  // The two factors multiply to the feed-forward width, and when it is not a square the second one
  // is the larger: 2048 = 32 x 64, 1024 = 32 x 32, 512 = 16 x 32.
  EXPECT_EQ(ffn_factor_b(2048), 32u);
  EXPECT_EQ(ffn_factor_c(2048), 64u);
  EXPECT_EQ(ffn_factor_b(1024), 32u);
  EXPECT_EQ(ffn_factor_c(1024), 32u);
  EXPECT_EQ(ffn_factor_b(512), 16u);
  EXPECT_EQ(ffn_factor_c(512), 32u);

  // The names must stand in the order of the LayerTensor enum, since the loop below uses one
  // number both as enum value and as position here. A new enum value needs its name at the same
  // place; a list that is too short would leave null pointers at the end.
  static const char* const layer_names[lt_count] = {
      "attn_norm", "wq", "wk", "wv", "conv_q", "conv_k", "conv_v", "q_norm", "k_norm", "w_gate", "wo",
      "post_norm", "layer_scalar", "ffn_norm", "ffn_in_scale", "ffn_hidden_scale", "ffn_hidden_bias",
      "ffn_second_scale", "ffn_out_scale", "ffn_a1", "ffn_b1", "ffn_a2", "ffn_b2", "ffn_a3", "ffn_b3",
      "router", "mixture"};
  static const char* const tail_names[tt_count] = {"premix_alpha", "gate_alpha", "mix_alpha", "premix_bias",
                                                   "gate_bias", "mix_bias", "premix_matrix", "gate_matrix",
                                                   "mix_matrix", "ffn_perm1", "ffn_perm2"};
  static const char* const memory_names[mt_count] = {"memory_table", "memory_key", "memory_value", "memory_conv"};
  for (uint32_t L : {1u, 2u, 5u}) {
    for (uint32_t k : {0u, 1u, 4u}) {
      for (uint32_t K : {0u, 2u}) {
        ModelFileHeader g;
        g.layer_count = L;
        g.conv_kernel = k;
        g.memory_layer_count = K;
        g.model_dim = 64;
        g.ffn_dim = 128;
        const std::vector<TensorDesc> layout = required_tensor_layout(g);
        // Asserted before any indexing: the final norm is the last required tensor, so the layout
        // ends exactly there. Heads and raw blobs are not part of it.
        ASSERT_EQ(layout.size(), final_norm_index(g) + 1);
        EXPECT_EQ(layout.back().name, "final_norm");
        EXPECT_EQ(layout[0].name, "embedding");
        for (uint32_t l = 0; l < L; ++l)
          for (int t = 0; t < lt_count; ++t) {
            const uint64_t i = layer_tensor_index(k, l, static_cast<LayerTensor>(t));
            // An invalid index is accepted only when there is no convolution; with one, each of
            // the 27 tensors must have a place.
            if (i == kTensorSizeInvalid) {
              EXPECT_EQ(k, 0u);
              continue;
            }
            ASSERT_LT(i, layout.size());
            EXPECT_EQ(layout[i].name, layer_names[t]) << L << " " << k << " " << l;
            EXPECT_EQ(layout[i].layer, static_cast<int32_t>(l));
          }
        for (int t = 0; t < tt_count; ++t) EXPECT_EQ(layout[tail_tensor_index(g, static_cast<TailTensor>(t))].name, tail_names[t]);
        for (uint32_t j = 0; j < K; ++j)
          for (int t = 0; t < mt_count; ++t) {
            const TensorDesc& s = layout[memory_tensor_index(g, j, static_cast<MemoryTensor>(t))];
            EXPECT_EQ(s.name, memory_names[t]);
            // memory_layer counts the memory layers themselves and is not a model layer number,
            // which is why K = 2 also works with a single layer here.
            EXPECT_EQ(s.memory_layer, static_cast<int32_t>(j));
          }
      }
    }
  }
}

// --- Heads manifest ----------------------------------------------------------

struct HeadsFixture {
  ModelWriterConfig config;
  std::vector<uint8_t> image;
  ModelFile model;
  // Parses the image again from scratch, so call it after every edit: inserting an entry can move
  // the vector's storage and leave the old views dangling. Failed checks are recorded with EXPECT
  // and the manifest is still read.
  HeadsManifest read() {
    model = ModelFile();
    EXPECT_TRUE(parse_model_header(model, image.data(), image.size()));
    EXPECT_TRUE(check_tensor_layout(model));
    return read_heads_manifest(model);
  }
};

// Returns the fixture with the model still unparsed, so no view points into the image until the
// test calls read().
HeadsFixture heads_fixture(bool enc, bool ver, bool gate) {
  HeadsFixture f;
  f.config = minimal_config();
  f.config.encoder_head = enc;
  f.config.verifier_head = ver;
  f.config.call_gate_head = gate;
  f.image = write_model(f.config);
  return f;
}

// Overwrites the first codes of a stored manifest and leaves any further ones as they were. It
// cannot make the manifest longer, hence the check against its first dimension.
void set_manifest(std::vector<uint8_t>& image, uint64_t manifest, const std::vector<float>& codes) {
  const TensorEntryRecord e = read_entry(image, manifest);
  ASSERT_LE(codes.size(), e.dims[0]);
  for (size_t i = 0; i < codes.size(); ++i) {
    const uint16_t h = float_to_fp16(codes[i]);
    // The image stores fp16 with the low byte first: 1.0 is 0x3C00 and is written as 00 3C.
    image[e.offset + 2 * i] = static_cast<uint8_t>(h);
    image[e.offset + 2 * i + 1] = static_cast<uint8_t>(h >> 8);
  }
}

TEST(HeadsManifest, AllThreeHeadsInOrder) {
  HeadsFixture f = heads_fixture(true, true, true);
  const HeadsManifest m = f.read();
  const uint64_t at = heads_manifest_index(f.model.header);
  ASSERT_TRUE(m.table_ok);
  ASSERT_TRUE(m.present);
  ASSERT_FALSE(m.dropped);
  ASSERT_EQ(m.heads.size(), 3u);
  EXPECT_EQ(m.heads[0].code, 1u);
  // The manifest itself is at index at. The encoder takes the next 6 tensors, the verifier 6 more
  // from at + 7, and the call gate 7 from at + 13 to at + 19. That makes at + 20 tensors before
  // the raw blob.
  EXPECT_EQ(m.heads[0].first_tensor, at + 1);
  EXPECT_EQ(m.heads[1].code, 2u);
  EXPECT_EQ(m.heads[1].first_tensor, at + 7);
  EXPECT_EQ(m.heads[2].code, 3u);
  EXPECT_EQ(m.heads[2].first_tensor, at + 13);
  EXPECT_EQ(m.raw_count, 1u);
  EXPECT_EQ(m.non_raw_count, at + 20);
  uint32_t q = 0, p = 0;
  // The query count and projection width are optional outputs, read from the tensor shapes; the
  // later calls leave them out.
  EXPECT_TRUE(check_head_tensors(f.model, at + 1, 0, &q, &p));
  EXPECT_EQ(q, f.config.head_queries);
  EXPECT_EQ(p, f.config.head_projection);
  EXPECT_TRUE(check_head_tensors(f.model, at + 7, 1));
  EXPECT_FALSE(check_head_tensors(f.model, at + 7, 3));  // the verifier has one output
  EXPECT_TRUE(check_head_tensors(f.model, at + 13, 3));
}

TEST(HeadsManifest, AcceptanceAndDropRules) {
  {
    // [2] with six verifier tensors, then only raw blobs: bound.
    HeadsFixture f = heads_fixture(false, true, false);
    const HeadsManifest m = f.read();
    ASSERT_EQ(m.heads.size(), 1u);
    EXPECT_EQ(m.heads[0].code, 2u);
    EXPECT_TRUE(check_head_tensors(f.model, m.heads[0].first_tensor, 1));
    // Followed by a seventh non-raw tensor: the manifest no longer accounts
    // for every tensor after it, so nothing is bound.
    const uint64_t after = m.heads[0].first_tensor + 6;
    insert_entry(f.image, after, read_entry(f.image, after - 1));
    const HeadsManifest m2 = f.read();
    // A manifest was found but refused, which is a different result from having none; present and
    // dropped must be read together.
    EXPECT_TRUE(m2.present);
    EXPECT_TRUE(m2.dropped);
    EXPECT_TRUE(m2.heads.empty());
  }
  struct Case {
    const char* name;
    std::vector<float> codes;  // written over the [1, 2] manifest of encoder + verifier
    bool dropped;
  };
  // Encoder and verifier leave 12 non-raw tensors after the manifest, and the codes must account
  // for all of them: 1 and 2 take 6 + 6. Two verifiers also add up to 12 and are accepted, while 1
  // and 3 need 13.
  const Case cases[] = {
      {"unchanged", {1, 2}, false},
      {"codes truncate toward zero", {1.9f, 2.5f}, false},
      {"code 4", {1, 4}, true},
      {"code 0", {0, 2}, true},
      {"code 0.5 truncates to 0", {1, 0.5f}, true},
      {"negative code", {-1, 2}, true},
      {"NaN code", {NAN, 2}, true},
      {"two verifiers: the later one counts", {2, 2}, false},
      // A call gate needs 7 tensors: 6 + 7 runs past the 12 non-raw tensors.
      {"call gate past the end", {1, 3}, true},
  };
  for (const Case& c : cases) {
    HeadsFixture f = heads_fixture(true, true, false);
    // The index comes from the writer's header because the fixture's model has not been parsed yet
    // at this point.
    set_manifest(f.image, heads_manifest_index(writer_header(f.config)), c.codes);
    const HeadsManifest m = f.read();
    EXPECT_TRUE(m.present) << c.name;
    EXPECT_EQ(m.dropped, c.dropped) << c.name;
    // A refused manifest binds no head at all: one bad code also discards the good ones beside it.
    EXPECT_EQ(m.heads.empty(), c.dropped) << c.name;
  }
  {
    // Fewer than four non-raw tensors from the manifest on: no manifest.
    HeadsFixture f = heads_fixture(false, false, false);
    const uint64_t at = heads_manifest_index(writer_header(f.config));
    // With no heads, the entry before this index is the final norm, an fp16 vector. Each copy goes
    // in ahead of the raw blobs, so it counts as a non-raw tensor in the place where a manifest
    // would start.
    for (int i = 0; i < 3; ++i) insert_entry(f.image, at, read_entry(f.image, at - 1));
    HeadsManifest m = f.read();
    EXPECT_FALSE(m.present);
    EXPECT_TRUE(m.heads.empty());
    insert_entry(f.image, at, read_entry(f.image, at - 1));
    m = f.read();  // four fp16 [d] tensors: a manifest of 32 zero codes
    EXPECT_TRUE(m.present);
    EXPECT_TRUE(m.dropped);
  }
  {
    // A manifest that is not 1-D fp16 is no manifest.
    HeadsFixture f = heads_fixture(false, true, false);
    set_entry_field(f.image, heads_manifest_index(writer_header(f.config)), ent_type, kTensorFp32);
    // The manifest holds one code, and one fp32 value takes 4 bytes. Without the matching size the
    // parser would refuse the entry, and the manifest reader would never see it.
    set_entry_field(f.image, heads_manifest_index(writer_header(f.config)), ent_size, 4);
    const HeadsManifest m = f.read();
    EXPECT_FALSE(m.present);
  }
  {
    // A call gate whose seventh tensor is fp16 [4]: the manifest still
    // accounts for it; only the gate's own thresholds check fails later.
    HeadsFixture f = heads_fixture(false, false, true);
    const uint64_t thresholds = writer_tensor_index(f.config, "call_gate.gate_thresholds");
    ASSERT_NE(thresholds, kTensorSizeInvalid);
    set_entry_field(f.image, thresholds, ent_dims, 4);
    // Four fp16 values take 8 bytes; the size must follow the new dimension or the parse in read()
    // fails.
    set_entry_field(f.image, thresholds, ent_size, 8);
    const HeadsManifest m = f.read();
    ASSERT_EQ(m.heads.size(), 1u);
    // The shared head check does not judge the seventh tensor, so whoever binds a call gate must
    // check the thresholds' shape separately.
    EXPECT_TRUE(check_head_tensors(f.model, m.heads[0].first_tensor, 3));
    EXPECT_EQ(f.model.tensors[thresholds].dims[0], 4u);
  }
}

TEST(HeadsManifest, HeadShapeChecks) {
  HeadsFixture f = heads_fixture(false, true, false);
  const uint64_t first = writer_tensor_index(f.config, "verifier.pool_queries");
  struct Case {
    const char* name;
    uint64_t tensor;  // offset from the head's first tensor
    uint32_t field;
    uint64_t value;
  };
  // Each edit keeps the byte size (dimensions swapped or retyped to a
  // same-size shape) so only the head's shape rules can refuse it.
  const Case cases[] = {
      {"gains not 2-D", 1, ent_ndim, 1},
      {"bias with wrong block count", 3, ent_dims + 4, 1},
      {"classifier bias count differs", 5, ent_dims, 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = f.image;
    set_entry_field(image, first + c.tensor, c.field, c.value);
    ModelFile m;
    // Changing a dimension or ndim can break the parser's size rule first, and the head check
    // would then never run.
    if (!parse_model_header(m, image.data(), image.size())) {
      // The edit changed the size rule: fix the size so the head rule is what is tested.
      const TensorEntryRecord e = read_entry(image, first + c.tensor);
      // Multiplies just the dimensions in use after the edit, so with ndim set to 1 only the first
      // counts. The factor 2 below is the fp16 element size, so a new case on another tensor type
      // would need its own.
      uint64_t n = 1;
      for (int i = 0; i < e.ndim; ++i) n *= e.dims[i];
      set_entry_field(image, first + c.tensor, ent_size, 2 * n);
      ASSERT_TRUE(parse_model_header(m, image.data(), image.size())) << c.name;
    }
    // The parse has succeeded by now, with or without the size update, so a refusal can only come
    // from the head's own shape rules.
    EXPECT_FALSE(check_head_tensors(m, first, 1)) << c.name;
  }
}

TEST(RawBlobs, NoBlobPassesTheReaderAndLayout) {
  ModelWriterConfig c = minimal_config();
  c.write_vocabulary = false;
  const std::vector<uint8_t> image = write_model(c);
  ModelFile m;
  ASSERT_TRUE(parse_model_header(m, image.data(), image.size()));
  EXPECT_TRUE(check_tensor_layout(m));
  // A missing blob is a null pointer and not an error, so callers must test the result before
  // using it.
  EXPECT_EQ(first_raw_blob(m), nullptr);
  const HeadsManifest h = read_heads_manifest(m);
  // The table is still valid when no manifest exists, so table_ok alone does not mean that there
  // are heads to bind.
  EXPECT_TRUE(h.table_ok);
  EXPECT_FALSE(h.present);
}

}  // namespace
