// The model-file writer: every configuration round-trips through the reader
// and the layout check, weights are sane and seeded, the vocabulary blob has
// its format, given floats are quantised faithfully and the mutation hooks
// edit exactly what they say.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/kernels/hadamard.h"
#include "engine/model/fp16.h"
#include "engine/model/model_file.h"
#include "engine/model/quant_tensor.h"
#include "engine/model/vocabulary.h"
#include "tools/modelwriter/model_writer.h"

namespace {

// The top byte is cast to unsigned before the shift because as an int a value of 0x80 or more
// would overflow at 24 bits. Bytes 01 02 00 80 give 0x80000201.
uint32_t rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// One decoded record. In the blob it takes 7 bytes plus the text: score at 0, type at 4, a 16-bit
// length at 5, text from 7.
struct BlobPiece {
  float score;
  uint8_t type;
  std::string text;
};

// Reads a vocabulary blob the way its format is laid out; false when the
// records run past the end.
bool read_blob(const uint8_t* b, uint64_t size, uint32_t ids[5], uint8_t flags[2], std::vector<BlobPiece>& pieces) {
  // The fixed header is 24 bytes: five 32-bit ids fill 0 to 19, the two flags sit at 20 and 21,
  // and records start at 24.
  if (size < 24) return false;
  for (int i = 0; i < 5; ++i) ids[i] = rd32(b + 4 * i);
  flags[0] = b[20];
  flags[1] = b[21];
  uint64_t at = 24;
  for (uint32_t i = 0; i < ids[0]; ++i) {
    // Both bounds checks subtract from size instead of adding to at. They keep at no greater than
    // size, so the unsigned difference cannot wrap, and a huge length cannot slip through by
    // overflow.
    if (size - at < 7) return false;
    BlobPiece p;
    // Records have variable length, so the float can lie at any alignment and is copied out rather
    // than read through a cast pointer.
    std::memcpy(&p.score, b + at, 4);
    p.type = b[at + 4];
    const uint32_t len = b[at + 5] | (b[at + 6] << 8);
    if (size - at - 7 < len) return false;
    p.text.assign(reinterpret_cast<const char*>(b + at + 7), len);
    pieces.push_back(p);
    at += 7 + len;
  }
  return true;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character. For
// the three bytes of "nï" it starts at 2 (0xAF), moves to 1 (0xC3) and returns 1. The string must
// not be empty, or size() - 1 wraps.
size_t utf8_last_char_start(const std::string& s) {
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Writes a model from the configuration, parses it back and compares the two. A failed ASSERT
// leaves this helper but not the calling test, so a loop over configurations goes on to the next
// one; the trace carries the name into each failure message.
void check_round_trip(const std::string& name, const ModelWriterConfig& c) {
  SCOPED_TRACE(name);
  // The parsed tensor views point into this buffer, so it must stay alive and unresized for as
  // long as m is used.
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(write_model(c, image, &error)) << error;
  ModelFile m;
  ASSERT_TRUE(parse_model_header(m, image.data(), image.size()));
  ASSERT_TRUE(check_tensor_layout(m));
  const ModelFileHeader& h = m.header;
  EXPECT_EQ(h.tensor_count, writer_header(c).tensor_count);
  EXPECT_EQ(h.model_dim, c.model_dim);
  EXPECT_EQ(h.layer_count, c.layer_count);
  EXPECT_EQ(h.local_window, c.local_window);
  EXPECT_EQ(h.global_layer_mask, c.global_layer_mask);
  EXPECT_EQ(h.kv_code_bits, c.kv_code_bits);
  EXPECT_EQ(h.cache_slot_cap, c.cache_slot_cap);
  EXPECT_EQ(h.memory_layer_count, c.memory_layer_count);

  // Heads as configured, each passing its shape rules.
  const HeadsManifest hm = read_heads_manifest(m);
  ASSERT_TRUE(hm.table_ok);
  // Expected head codes in ascending order. The manifest has to list the heads in this same order,
  // since the two lists are compared index by index.
  std::vector<uint32_t> want;
  if (c.encoder_head) want.push_back(1);
  if (c.verifier_head) want.push_back(2);
  if (c.call_gate_head) want.push_back(3);
  EXPECT_EQ(hm.present, !want.empty());
  EXPECT_FALSE(hm.dropped);
  ASSERT_EQ(hm.heads.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(hm.heads[i].code, want[i]);
    // The expected output count handed to the shape check depends on the code: 0 for head 1, 1 for
    // head 2 and 3 for head 3.
    const uint32_t outputs = want[i] == 1 ? 0 : want[i] == 2 ? 1 : 3;
    EXPECT_TRUE(check_head_tensors(m, hm.heads[i].first_tensor, outputs));
    // Head 3 must also have, six places after its first tensor, a one-dimensional fp16 tensor of
    // three values.
    if (want[i] == 3) {
      const TensorView& t = m.tensors[hm.heads[i].first_tensor + 6];
      EXPECT_TRUE(t.type == kTensorFp16 && t.ndim == 1 && t.dims[0] == 3);
    }
  }

  // Every grouped tensor decodes to finite values with a spread; ternary
  // tensors never use code 2; widths are those configured.
  Codebooks books;
  // The decoding tables come from the codebook stored in the image itself, so the values below are
  // what a reader of this file would get.
  build_codebooks(m.codebook.data(), books);
  std::vector<float> row;
  for (size_t i = 0; i < m.tensors.size(); ++i) {
    const TensorView& t = m.tensors[i];
    if (t.type == kTensorGrouped) {
      row.assign(t.dims[1], 0.0f);
      double ss = 0.0;
      // Just the first and last rows are decoded, which keeps large tensors cheap while still
      // touching both ends of the data. A one-row tensor has its row counted twice, which does not
      // matter to a test for a sum above zero.
      for (uint32_t r : {0u, t.dims[0] - 1}) {
        dequantize_row(books, t, r, row.data());
        for (float v : row) {
          ASSERT_TRUE(std::isfinite(v)) << i;
          ss += static_cast<double>(v) * v;
        }
      }
      EXPECT_GT(ss, 0.0) << i;
      if (t.bits == 5) {
        // Codes come first and the scales follow, one 2-byte fp16 per group of 128 columns in each
        // row. A 64 x 64 tensor has one group per row, so the last 128 bytes are scales and must
        // be left out of the code scan.
        const uint64_t code_bytes = t.size - 2ull * t.dims[0] * ((t.dims[1] + 127) / 128);
        for (uint64_t b = 0; b < code_bytes; ++b)
          for (int k = 0; k < 4; ++k) ASSERT_NE((t.data[b] >> (2 * k)) & 3, 2) << i;
      }
    } else if (t.type == kTensorFp16) {
      // Unlike the grouped tensors, fp16 tensors have every one of their values checked.
      for (uint64_t k = 0; k < t.size / 2; ++k) ASSERT_TRUE(std::isfinite(fp16_to_float(load_fp16_bits(t.data + 2 * k)))) << i;
    }
  }
  // Tensor 0 is the embedding. Widths are checked for it and for two tensors of layer 0, whose
  // index depends on the convolution kernel setting.
  EXPECT_EQ(m.tensors[0].bits, c.embedding_bits);
  EXPECT_EQ(m.tensors[layer_tensor_index(h.conv_kernel, 0, lt_wq)].bits, c.qkv_bits);
  EXPECT_EQ(m.tensors[layer_tensor_index(h.conv_kernel, 0, lt_wo)].bits, c.wo_bits);

  // The gather tables are permutations of [0, E).
  for (TailTensor p : {tt_ffn_perm1, tt_ffn_perm2}) {
    const TensorView& t = m.tensors[tail_tensor_index(h, p)];
    // The entries are stored as 32-bit floats. Each must be a whole number in [0, E), and E of
    // them giving E distinct values leaves no room for a gap or a repeat, so the table is a
    // permutation.
    std::set<int> seen;
    for (uint32_t k = 0; k < h.ffn_dim; ++k) {
      float v;
      std::memcpy(&v, t.data + 4 * k, 4);
      ASSERT_EQ(v, std::floor(v));
      ASSERT_GE(v, 0.0f);
      ASSERT_LT(v, static_cast<float>(h.ffn_dim));
      seen.insert(static_cast<int>(v));
    }
    EXPECT_EQ(seen.size(), h.ffn_dim);
  }

  // The vocabulary is the first raw blob, with one record per token.
  const TensorView* blob = first_raw_blob(m);
  // Without a vocabulary there must be no raw blob at all, and the checks below would dereference
  // a null pointer, so the helper stops here.
  if (!c.write_vocabulary) {
    EXPECT_EQ(blob, nullptr);
    return;
  }
  ASSERT_NE(blob, nullptr);
  uint32_t ids[5];
  uint8_t flags[2];
  std::vector<BlobPiece> pieces;
  ASSERT_TRUE(read_blob(blob->data, blob->size, ids, flags, pieces));
  // A token_count of zero means the vocabulary has as many pieces as vocab_size; otherwise it sets
  // the number of records by itself.
  const uint32_t count = c.token_count ? c.token_count : c.vocab_size;
  EXPECT_EQ(ids[0], count);
  // The four special ids must each name an existing record.
  for (int i = 1; i < 5; ++i) EXPECT_LT(ids[i], count);
  EXPECT_EQ(flags[0], c.add_dummy_prefix ? 1 : 0);
  EXPECT_EQ(flags[1], c.byte_fallback ? 1 : 0);
  uint32_t raw = 0;
  // Counts the raw tensors by adding the comparison's 0 or 1. The total is the vocabulary plus the
  // extra blobs asked for.
  for (const TensorView& t : m.tensors) raw += t.type == kTensorRaw;
  EXPECT_EQ(raw, 1 + c.extra_raw_blobs);
}

TEST(ModelWriter, EveryConfigurationRoundTrips) {
  const std::vector<NamedWriterConfig> configs = writer_variant_configs();
  EXPECT_GE(configs.size(), 30u);
  for (const NamedWriterConfig& n : configs) check_round_trip(n.name, n.config);
  // Takes the early return in check_round_trip, where the absence of a blob is the thing tested.
  ModelWriterConfig none = minimal_config();
  none.write_vocabulary = false;
  check_round_trip("no vocabulary", none);
}

TEST(ModelWriter, BenchmarkSizeRoundTrips) {
  const ModelWriterConfig c = bench_config();
  std::vector<uint8_t> image;
  ASSERT_TRUE(write_model(c, image, nullptr));
  ModelFile m;
  ASSERT_TRUE(parse_model_header(m, image.data(), image.size()));
  ASSERT_TRUE(check_tensor_layout(m));
  EXPECT_EQ(m.tensors[0].dims[0], 32000u);
  EXPECT_EQ(m.tensors[0].dims[1], 768u);
  // 20u << 20 is 20,971,520 bytes, a lower bound that shows the large shapes really are backed by
  // data.
  EXPECT_GT(image.size(), 20u << 20);
}

TEST(ModelWriter, ConfigurationsCoverTheEngineVariants) {
  // Each set gathers the distinct values one setting takes across the variants, and each flag
  // records that some variant meets a condition. Dropping a variant that alone covers a case
  // therefore fails here instead of quietly narrowing the round-trip test.
  std::set<uint32_t> conv, streams, ffn, kv, bits, layers, memory;
  bool pair = false, window = false, cap = false, short_context = false, vocab_above = false, some_heads = false,
       no_heads = false, all_heads = false, grouped_heads = false;
  for (const NamedWriterConfig& n : writer_variant_configs()) {
    const ModelWriterConfig& c = n.config;
    conv.insert(c.conv_kernel);
    streams.insert(c.stream_count);
    ffn.insert(c.ffn_dim);
    kv.insert(c.kv_code_bits);
    layers.insert(c.layer_count);
    memory.insert(c.memory_layer_count);
    // The widths of all tensor kinds share one set, so a width counts as covered when any kind of
    // tensor uses it.
    for (uint32_t b : {c.embedding_bits, c.qkv_bits, c.gate_bits, c.wo_bits, c.stream_bits, c.memory_bits}) bits.insert(b);
    // All three conditions must hold in the same variant: both head sizes 64 and an even number of
    // query heads per key-value head. For example, 4 query heads over 2 give 2, which qualifies.
    pair |= c.qk_head_dim == 64 && c.v_head_dim == 64 && (c.query_heads / c.kv_heads) % 2 == 0;
    window |= c.local_window != 0 && c.global_layer_mask != 0;
    cap |= c.cache_slot_cap != 0;
    short_context |= c.context_length < 160;
    vocab_above |= c.token_count != 0 && c.token_count < c.vocab_size;
    // The three switches add up to 0 to 3. A variant with two heads sets none of the three count
    // flags, though it can still set grouped_heads.
    const int heads = c.encoder_head + c.verifier_head + c.call_gate_head;
    no_heads |= heads == 0;
    some_heads |= heads == 1;
    all_heads |= heads == 3;
    grouped_heads |= heads > 0 && c.heads_grouped;
  }
  for (uint32_t k : {0u, 1u, 3u, 4u}) EXPECT_TRUE(conv.count(k)) << "conv " << k;
  for (uint32_t s : {1u, 2u, 4u}) EXPECT_TRUE(streams.count(s)) << "streams " << s;
  for (uint32_t e : {128u, 512u, 1024u, 2048u}) EXPECT_TRUE(ffn.count(e)) << "ffn " << e;
  for (uint32_t b : {2u, 3u, 4u}) EXPECT_TRUE(kv.count(b)) << "kv " << b;
  for (uint32_t b : {0u, 1u, 2u, 3u, 4u, 5u}) EXPECT_TRUE(bits.count(b)) << "bits " << b;
  EXPECT_GE(layers.size(), 4u);
  EXPECT_GE(memory.size(), 3u);
  EXPECT_TRUE(pair && window && cap && short_context && vocab_above && no_heads && some_heads && all_heads &&
              grouped_heads);
}

TEST(ModelWriter, SeededAndDeterministic) {
  ModelWriterConfig c = tiny_config();
  const std::vector<uint8_t> a = write_model(c);
  // A second write of the same configuration must match byte for byte, so nothing but the
  // configuration may feed the random weights.
  EXPECT_EQ(write_model(c), a);
  c.seed = 2;
  const std::vector<uint8_t> b = write_model(c);
  // The seed may change the values but not the layout, hence equal sizes with different contents.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  // Embedding rows differ from one another (logits vary).
  ModelFile m;
  ASSERT_TRUE(parse_model_header(m, a.data(), a.size()));
  Codebooks books;
  build_codebooks(m.codebook.data(), books);
  std::vector<float> r0(64), r1(64);
  dequantize_row(books, m.tensors[0], 0, r0.data());
  dequantize_row(books, m.tensors[0], 1, r1.data());
  EXPECT_NE(r0, r1);
  double ss = 0.0;
  for (float v : r0) ss += static_cast<double>(v) * v;
  // Planned spread 1.5 / sqrt(64) per value: row energy about 2.25.
  EXPECT_GT(ss, 0.5);
  // The planned energy is 64 x (1.5 / 8)^2 = 2.25. The wide bounds leave room for the chance
  // variation of a single row and for quantisation error.
  EXPECT_LT(ss, 10.0);
}

// The demo model is the tiny one with a longer context and one embedding
// row, the close-reasoning piece's, a copy of the open-reasoning piece's:
// every other byte of the image is the tiny model's.
TEST(ModelWriter, DemoTiesOneEmbeddingRowAndNothingElse) {
  const ModelWriterConfig demo = demo_config();
  check_round_trip("demo", demo);
  // The reference model takes the demo's context length too, because a different one would change
  // header bytes and the comparison below allows differences in one embedding row alone.
  ModelWriterConfig plain = tiny_config();
  plain.context_length = 4096;
  EXPECT_EQ(demo.context_length, 4096u);
  const std::vector<uint8_t> a = write_model(demo), b = write_model(plain);
  ASSERT_EQ(a.size(), b.size());
  ModelFile m;
  ASSERT_TRUE(parse_model_header(m, a.data(), a.size()));
  const TensorView& e = m.tensors[0];
  // Sizes are rounded up to whole groups of 128 columns: a 64-column row still takes one full
  // group of codes.
  const uint64_t groups = (e.dims[1] + 127) / 128, bpg = grouped_bytes_per_group(e.bits);
  const uint64_t codes_at = static_cast<uint64_t>(e.data - a.data());
  // The codes of all rows come first, then the scales of all rows, so one row owns two separate
  // byte ranges.
  const uint64_t scales_at = codes_at + e.dims[0] * groups * bpg;
  // Tests whether an offset falls in row 7's codes or its 2-byte scales. With one group per row
  // the scales are at scales_at + 14 and + 15. The row is a literal here while the decoding below
  // uses kReasoningCloseId, so the two have to agree.
  auto in_row7 = [&](uint64_t at) {
    return (at >= codes_at + 7 * groups * bpg && at < codes_at + 8 * groups * bpg) ||
           (at >= scales_at + 7 * groups * 2 && at < scales_at + 8 * groups * 2);
  };
  uint64_t changed = 0;
  for (uint64_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    ASSERT_TRUE(in_row7(i)) << "byte " << i;
    ++changed;
  }
  // Without this, a writer that ignored the tie would pass the loop above with no differences.
  EXPECT_GT(changed, 0u);
  Codebooks books;
  build_codebooks(m.codebook.data(), books);
  std::vector<float> open(e.dims[1]), close(e.dims[1]), other(e.dims[1]);
  dequantize_row(books, e, kReasoningOpenId, open.data());
  dequantize_row(books, e, kReasoningCloseId, close.data());
  // The row after the tied one serves as a control: it must differ, so the equality of the two
  // tied rows is not just all rows being alike.
  dequantize_row(books, e, kReasoningCloseId + 1, other.data());
  EXPECT_EQ(open, close);
  EXPECT_NE(open, other);
}

TEST(ModelWriter, RefusesConfigurationsWithoutAValidModel) {
  // Each case makes one edit to a fresh tiny configuration, so a refusal can be put down to that
  // edit. The lambdas capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* name;
    void (*edit)(ModelWriterConfig&);
  };
  const Case cases[] = {
      {"ffn not a power of two", [](ModelWriterConfig& c) { c.ffn_dim = 96; }},
      {"width not a multiple of 32", [](ModelWriterConfig& c) { c.model_dim = 48; }},
      {"grouped width 6", [](ModelWriterConfig& c) { c.wo_bits = 6; }},
      {"memory rows do not make the width", [](ModelWriterConfig& c) { c.memory_row_dim = 8; }},
      {"no layers", [](ModelWriterConfig& c) { c.layer_count = 0; }},
      {"given floats of the wrong count", [](ModelWriterConfig& c) { c.tensor_floats[1] = {1.0f}; }},
      {"a tied row past the vocabulary", [](ModelWriterConfig& c) { c.tied_embedding_rows = {{7, 512}}; }},
  };
  for (const Case& k : cases) {
    ModelWriterConfig c = tiny_config();
    k.edit(c);
    // The output starts with one byte so that the emptiness check proves a refused write clears
    // what the caller passed in.
    std::vector<uint8_t> out = {1};
    std::string error;
    EXPECT_FALSE(write_model(c, out, &error)) << k.name;
    EXPECT_TRUE(out.empty()) << k.name;
    EXPECT_FALSE(error.empty()) << k.name;
  }
}

TEST(VocabularyBlob, LayoutAndPieces) {
  // The ids fall into fixed ranges checked in turn below: 0 to 3, ten control pieces at 4 to 13,
  // 256 byte pieces at 14 to 269, and ordinary pieces from 270.
  const VocabularyDesc v = default_vocabulary(2000, {"get weather", "ünïcode"});
  ASSERT_EQ(v.pieces.size(), 2000u);
  const std::vector<uint8_t> blob = write_vocabulary_blob(v);
  uint32_t ids[5];
  uint8_t flags[2];
  std::vector<BlobPiece> pieces;
  ASSERT_TRUE(read_blob(blob.data(), blob.size(), ids, flags, pieces));
  EXPECT_EQ(ids[0], 2000u);
  EXPECT_EQ(ids[1], v.spare_id);
  EXPECT_EQ(ids[2], v.end_id);
  EXPECT_EQ(ids[3], v.begin_id);
  EXPECT_EQ(ids[4], v.unknown_id);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 1);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(pieces[i].type == 1 || pieces[i].type == 2) << i;
  std::set<std::string> control;
  for (int i = 4; i <= 13; ++i) {
    EXPECT_EQ(pieces[i].type, kPieceSpecial) << i;
    EXPECT_EQ(pieces[i].text, control_piece_texts()[i - 4]);
    control.insert(pieces[i].text);
  }
  // Ten distinct texts for ten ids: a repeated marker would shrink the set.
  EXPECT_EQ(control.size(), 10u);
  for (int b = 0; b < 256; ++b) {
    const BlobPiece& p = pieces[14 + b];
    EXPECT_EQ(p.type, kPieceByte);
    ASSERT_GE(p.text.size(), 5u);
    // The two characters at offset 3 are the byte's value in hex. Piece 14 + 0x41 = 79 must hold
    // "41" there, which reads back as 65.
    EXPECT_EQ(std::stoi(p.text.substr(3, 2), nullptr, 16), b);
  }
  // Ordinary pieces: distinct texts; every piece of more than one character
  // can be built by a merge from its prefix one character shorter (which
  // scores higher); the extra pieces come first, spaces as U+2581.
  std::set<std::string> texts;
  // Texts are mapped to scores first so that the prefix check below does not depend on the order
  // of the pieces.
  std::map<std::string, float> score;
  for (size_t i = 270; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].type, kPieceOrdinary);
    EXPECT_TRUE(texts.insert(pieces[i].text).second) << pieces[i].text;
    score[pieces[i].text] = pieces[i].score;
  }
  EXPECT_TRUE(texts.count("get\xE2\x96\x81weather"));
  // This is "ünï", a prefix of the second extra text. Finding it shows that prefixes are cut at
  // character boundaries and not in the middle of a two-byte letter.
  EXPECT_TRUE(texts.count("\xC3\xBCn\xC3\xAF"));
  for (const auto& [text, s] : score) {
    const size_t cut = utf8_last_char_start(text);
    // Single characters have no shorter prefix, and pieces starting with "<fill" are exempt from
    // the merge chain. The rfind from position 0 is a starts-with test.
    if (cut == 0 || text.rfind("<fill", 0) == 0) continue;
    const std::string prefix = text.substr(0, cut);
    // For the five bytes of "ünï" the cut is 3, so "ün" must exist and score higher. The assertion
    // also keeps the lookup below from inserting a new entry into the map being walked.
    ASSERT_TRUE(score.count(prefix)) << text;
    EXPECT_GT(score[prefix], s) << text;
  }
  // A custom vocabulary is written as given; piece records are 7 + length.
  VocabularyDesc small;
  // The second literal is split so that "b" is not read as another hex digit of the escape before
  // it.
  small.pieces = {{"a", 1.5f, 0}, {"\xE2\x96\x81" "b", -2.0f, 3}};
  small.spare_id = small.end_id = small.begin_id = small.unknown_id = 1;
  small.add_dummy_prefix = false;
  const std::vector<uint8_t> sb = write_vocabulary_blob(small);
  // The header takes 24 bytes, "a" takes 7 + 1 and the second piece 7 + 4, since U+2581 is three
  // bytes long. The second record therefore starts at 32.
  ASSERT_EQ(sb.size(), 24u + 8u + 11u);
  EXPECT_EQ(sb[20], 0);
  EXPECT_EQ(sb[24 + 4], 0);
  EXPECT_EQ(sb[24 + 5], 1);
  EXPECT_EQ(sb[24 + 7], 'a');
  EXPECT_EQ(sb[32 + 4], 3);
  EXPECT_EQ(sb[32 + 5], 4);
}

TEST(VocabularyBlob, LoadsAndTokenizes) {
  // The writer's vocabulary is one the engine's tokenizer accepts: markers
  // are single ids, text round-trips through byte fallback, and the merge
  // chains shorten common text.
  const VocabularyDesc desc = default_vocabulary(4000, {"get_weather"});
  const std::vector<uint8_t> blob = write_vocabulary_blob(desc);
  Vocabulary v;
  // The last argument matches the number of pieces written, 4000.
  ASSERT_TRUE(load_vocabulary(v, blob.data(), blob.size(), 4000));
  for (int id = 4; id <= 13; ++id) {
    EXPECT_EQ(piece_text(v, id), control_piece_texts()[id - 4]);
    // A marker must encode to its own id alone; if it were split into ordinary pieces or bytes,
    // the control text would lose its meaning as one token.
    EXPECT_EQ(encode_text(v, piece_text(v, id), false), std::vector<int32_t>{id});
  }
  EXPECT_EQ(piece_text(v, 14 + 0x41), "A");
  // The samples cover plain words, JSON punctuation, a control byte with an invalid UTF-8 byte,
  // accented letters, and leading and doubled spaces. Each must come back byte for byte.
  const std::string texts[] = {"what is the weather in paris tomorrow?", "{\"name\":\"get_weather\",\"arguments\":{}}",
                               "\x01\xFF\xC3\xA9 caf\xC3\xA9", "  two  spaces"};
  for (const std::string& t : texts) {
    const std::vector<int32_t> ids = encode_text(v, t, false);
    EXPECT_EQ(join_piece_texts(v, ids), t);
    // Byte pieces can spell any input, so the unknown id, which would lose text, must not appear.
    for (int32_t id : ids) EXPECT_NE(id, static_cast<int32_t>(desc.unknown_id)) << t;
  }
  // The sentence has 38 bytes, so it must take fewer than 19 tokens. Falling back to single bytes
  // or characters throughout would fail this.
  EXPECT_LT(encode_text(v, texts[0], false).size(), texts[0].size() / 2);
  EXPECT_EQ(encode_text(v, "get_weather", false).size(), 1u);
}

TEST(FromFloats, GivenValuesAreQuantisedFaithfully) {
  ModelWriterConfig c = tiny_config();
  // Indices are looked up by name and layer because positions in the tensor table depend on the
  // configuration.
  const uint64_t wq = writer_tensor_index(c, "wq", 1);
  const uint64_t norm = writer_tensor_index(c, "attn_norm", 0);
  const uint64_t perm = writer_tensor_index(c, "ffn_perm2");
  ASSERT_NE(wq, kTensorSizeInvalid);
  // The lengths must equal the tiny model's element counts, as write_model refuses given floats of
  // the wrong count.
  std::vector<float> w(64 * 64), n(64), p(128);
  uint64_t s = 7;
  for (float& v : w) {
    // A linear congruential step that relies on unsigned wraparound, giving the same values on
    // each run. The top 24 bits, less 2^23 and divided by 2^23, lie in [-1, 1), and the last
    // factor scales them to about plus or minus 0.2.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    v = static_cast<float>(static_cast<int64_t>(s >> 40) - (1 << 23)) / (1 << 23) * 0.2f;
  }
  for (int i = 0; i < 64; ++i) n[i] = 0.001f * i - 0.03f;
  // The identity order reversed, 127 down to 0: still a valid permutation.
  for (int i = 0; i < 128; ++i) p[i] = static_cast<float>(127 - i);
  c.tensor_floats[wq] = w;
  c.tensor_floats[norm] = n;
  c.tensor_floats[perm] = p;
  const std::vector<uint8_t> image = write_model(c);
  ModelFile m;
  ASSERT_TRUE(parse_model_header(m, image.data(), image.size()));
  // The given value is rounded to fp16 before comparing, so the test allows exactly the loss of
  // the format. The permutation is stored as 32-bit floats and is compared with no loss at all.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(fp16_to_float(load_fp16_bits(m.tensors[norm].data + 2 * i)), fp16_to_float(float_to_fp16(n[i])));
  for (int i = 0; i < 128; ++i) {
    float v;
    std::memcpy(&v, m.tensors[perm].data + 4 * i, 4);
    EXPECT_EQ(v, p[i]);
  }
  // 4-bit reconstruction of uniform values: relative error well under 15%.
  Codebooks books;
  build_codebooks(m.codebook.data(), books);
  std::vector<float> row(64);
  // Errors and energy are summed over the whole matrix, so the bound applies to the overall
  // root-mean-square error; a single small value may be off by more.
  double err = 0.0, energy = 0.0;
  for (int r = 0; r < 64; ++r) {
    dequantize_row(books, m.tensors[wq], r, row.data());
    for (int k = 0; k < 64; ++k) {
      err += (row[k] - w[r * 64 + k]) * (row[k] - w[r * 64 + k]);
      energy += w[r * 64 + k] * w[r * 64 + k];
    }
  }
  EXPECT_LT(std::sqrt(err / energy), 0.15);
}

TEST(FromFloats, RepresentableRowsComeBackExactly) {
  // Rows made of levels x an fp16 scale (rotated back) are quantised to the
  // same codes and scale, for every width, including a partial last group.
  const std::vector<float> cb = default_codebook_levels();
  Codebooks books;
  build_codebooks(cb.data(), books);
  for (uint32_t bits : {0u, 1u, 2u, 3u, 5u}) {
    const uint32_t rows = 2, cols = 256;
    const uint64_t bpg = grouped_bytes_per_group(bits);
    // There are rows * 2 groups, two of 128 columns in each row. Each group needs bpg bytes of
    // codes and 2 bytes of scale.
    std::vector<uint8_t> data(rows * 2 * (bpg + 2), 0);
    uint64_t s = bits + 11;
    for (uint32_t g = 0; g < rows * 2; ++g)
      for (uint32_t j = 0; j < 128; ++j) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The mask keeps as many bits as one code has: a 2-bit code is masked with 3, giving 0 to
        // 3.
        uint32_t code = static_cast<uint32_t>(s >> 33) & ((1u << code_bits_of_bits(bits)) - 1);
        // Ternary data has no code 2, so it is folded onto 1; the quantiser could not be expected
        // to give it back.
        if (bits == 5 && code == 2) code = 1;
        put_group_code(data.data() + g * bpg, bits, j, code);
      }
    for (uint32_t g = 0; g < rows * 2; ++g) {
      // The four scales are 0.5, 0.75, 1.0 and 1.25, all exact in fp16, so no rounding enters
      // before the comparison. They go after all the codes, low byte first.
      const uint16_t h = float_to_fp16(0.5f + 0.25f * g);
      data[rows * 2 * bpg + 2 * g] = static_cast<uint8_t>(h);
      data[rows * 2 * bpg + 2 * g + 1] = static_cast<uint8_t>(h >> 8);
    }
    // A view built by hand over the buffer, with the fields a parsed grouped tensor would have. It
    // borrows data, which must outlive it.
    TensorView t;
    t.type = kTensorGrouped;
    t.ndim = 2;
    t.dims[0] = rows;
    t.dims[1] = cols;
    t.group = 128;
    t.bits = bits;
    t.data = data.data();
    t.size = data.size();
    std::vector<float> values(rows * cols);
    for (uint32_t r = 0; r < rows; ++r) dequantize_row(books, t, r, values.data() + r * cols);
    const std::vector<uint8_t> q = quantize_grouped_from_floats(values.data(), rows, cols, bits, cb);
    ASSERT_EQ(q.size(), data.size()) << bits;
    // Same shape and width with the quantiser's bytes swapped in, so both buffers are decoded by
    // the same path.
    TensorView u = t;
    u.data = q.data();
    std::vector<float> back(cols);
    for (uint32_t r = 0; r < rows; ++r) {
      dequantize_row(books, u, r, back.data());
      // Decoded values are compared instead of raw bytes, with 0.2% relative slack plus a small
      // absolute term for values near zero. For a value of 1.0 the allowance is 0.0021.
      for (uint32_t k = 0; k < cols; ++k) ASSERT_NEAR(back[k], values[r * cols + k], 2e-3f * std::fabs(values[r * cols + k]) + 1e-4f) << bits << " " << r << " " << k;
    }
  }
}

TEST(MutationHooks, EditExactlyWhatTheySay) {
  const std::vector<uint8_t> base = write_model(minimal_config());
  const uint32_t count = get_header_u32(base, hdr_tensor_count);
  {
    std::vector<uint8_t> im = base;
    // The four bytes of this value are all different and nonzero, so the count of changed bytes
    // below shows that the whole field was written and nothing beside it.
    set_entry_field(im, 3, ent_bits, 0x0A0B0C0D);
    const TensorEntryRecord a = read_entry(base, 3), b = read_entry(im, 3);
    EXPECT_EQ(b.bits, 0x0A0B0C0Du);
    EXPECT_EQ(b.offset, a.offset);
    EXPECT_EQ(b.size, a.size);
    size_t diffs = 0;
    for (size_t i = 0; i < im.size(); ++i) diffs += im[i] != base[i];
    EXPECT_EQ(diffs, 4u);
    // Dimensions are 4 bytes each, so an offset of 8 from the first reaches dims[2].
    set_entry_field(im, 3, ent_dims + 8, 77);
    EXPECT_EQ(read_entry(im, 3).dims[2], 77u);
  }
  {
    // Insert then remove restores the image; data stays bound.
    std::vector<uint8_t> im = base;
    TensorEntryRecord e = read_entry(im, 1);
    insert_entry(im, 1, e);
    EXPECT_EQ(get_header_u32(im, hdr_tensor_count), count + 1);
    // One table entry is 44 bytes. Growing the table pushes the tensor data back, so the stored
    // offsets must be adjusted for the entries to keep finding their data; the memcmp of the entry
    // and its copy tests this.
    EXPECT_EQ(im.size(), base.size() + 44);
    ModelFile m;
    ASSERT_TRUE(parse_model_header(m, im.data(), im.size()));
    EXPECT_EQ(std::memcmp(m.tensors[1].data, m.tensors[2].data, m.tensors[1].size), 0);
    // The header still parses with the extra entry, but the layout check must reject a table
    // holding one tensor too many.
    EXPECT_FALSE(check_tensor_layout(m));
    remove_entry(im, 1);
    // Removal has to undo everything the insertion did: the count, the table bytes and the
    // offsets.
    EXPECT_EQ(im, base);
  }
  {
    std::vector<uint8_t> im = base;
    // Entries 3 to 5 each move down one place to fill the gap, so index 2 then holds the old entry
    // 3. Moving 5 back to 2 is the exact inverse.
    move_entry(im, 2, 5);
    EXPECT_EQ(read_entry(im, 5).offset, read_entry(base, 2).offset);
    EXPECT_EQ(read_entry(im, 2).offset, read_entry(base, 3).offset);
    move_entry(im, 5, 2);
    EXPECT_EQ(im, base);
  }
  {
    std::vector<uint8_t> im = base;
    // Returns the offset where the bytes were placed. Any padding goes before them to reach the
    // alignment of 8, so the image ends right after the third byte.
    const uint64_t at = append_data(im, {1, 2, 3}, 8);
    EXPECT_EQ(at % 8, 0u);
    EXPECT_EQ(im.size(), at + 3);
    truncate_image(im, 100);
    EXPECT_EQ(im.size(), 100u);
  }
}

}  // namespace
