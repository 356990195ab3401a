// Vocabulary blob reading and the tokenizer, on small hand-made vocabularies
// whose ids are known exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/model/vocabulary.h"
#include "tools/modelwriter/model_writer.h"

namespace {

const std::string kSp = "\xE2\x96\x81";  // U+2581, the stored form of a space

struct Piece {
  std::string text;
  float score;
  uint8_t type;
};

struct BlobHeader {
  uint32_t spare_id = 0;
  uint32_t end_id = 2;
  uint32_t begin_id = 1;
  uint32_t unknown_id = 0;
  uint8_t dummy_prefix = 1;
  uint8_t byte_fallback = 1;
};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

std::vector<uint8_t> make_blob(const std::vector<Piece>& pieces, const BlobHeader& h) {
  std::vector<uint8_t> out;
  put_u32(out, uint32_t(pieces.size()));
  put_u32(out, h.spare_id);
  put_u32(out, h.end_id);
  put_u32(out, h.begin_id);
  put_u32(out, h.unknown_id);
  out.push_back(h.dummy_prefix);
  out.push_back(h.byte_fallback);
  out.push_back(0);
  out.push_back(0);
  for (const Piece& p : pieces) {
    uint32_t bits;
    std::memcpy(&bits, &p.score, 4);
    put_u32(out, bits);
    out.push_back(p.type);
    out.push_back(uint8_t(p.text.size()));
    out.push_back(uint8_t(p.text.size() >> 8));
    out.insert(out.end(), p.text.begin(), p.text.end());
  }
  return out;
}

// The ids below are what every encoding test expects.
enum Id {
  kUnk = 0, kBos, kEos, kA, kB, kC, kSpace, kAB, kBC, kSpA, kSpB, kSpAB,
  kSpecShort, kSpecLong, kLt, kGt, kCapA, kByteC3, kByteA9, kByte20, kCount
};

std::vector<Piece> base_pieces() {
  std::vector<Piece> p(kCount);
  p[kUnk] = {"<unk>", 0, 2};
  p[kBos] = {"<s>", 0, 1};
  p[kEos] = {"</s>", 0, 1};
  p[kA] = {"a", 0, 0};
  p[kB] = {"b", 0, 0};
  p[kC] = {"c", 0, 0};
  p[kSpace] = {kSp, 0, 0};
  p[kAB] = {"ab", 1, 0};
  p[kBC] = {"bc", 1, 0};  // ties with "ab"
  p[kSpA] = {kSp + "a", 2, 0};
  p[kSpB] = {kSp + "b", 2, 0};
  p[kSpAB] = {kSp + "ab", 0.5f, 0};  // reachable only after "\u2581a"
  p[kSpecShort] = {"<A>", 0, 3};
  p[kSpecLong] = {"<A>b", 0, 3};
  p[kLt] = {"<", 0, 0};
  p[kGt] = {">", 0, 0};
  p[kCapA] = {"A", 0, 0};
  p[kByteC3] = {"<0xC3>", 0, 4};
  p[kByteA9] = {"<0xa9>", 0, 4};  // lower-case hex digits are read too
  p[kByte20] = {"<0x20>", 0, 4};
  return p;
}

Vocabulary load(const std::vector<Piece>& pieces, BlobHeader h = {}) {
  Vocabulary v;
  const std::vector<uint8_t> blob = make_blob(pieces, h);
  EXPECT_TRUE(load_vocabulary(v, blob.data(), blob.size(), uint32_t(pieces.size())));
  return v;
}

using Ids = std::vector<int32_t>;

TEST(Vocabulary, EncodesByMergesSpecialsAndFallback) {
  const Vocabulary v = load(base_pieces());
  struct Case {
    const char* text;
    bool prefix;
    bool special;
    Ids ids;
  } cases[] = {
      {"", true, true, {}},
      {"abc", false, true, {kAB, kC}},        // equal scores: the left pair merges first
      {"bc", true, true, {kSpB, kC}},         // higher score beats the left pair
      {"ab", true, true, {kSpAB}},            // a merge that enables a further merge
      {"a b", true, true, {kSpA, kSpB}},      // dummy prefix, space as U+2581
      {"a b", false, true, {kA, kSpB}},
      {"  ", false, true, {kSpace, kSpace}},
      {"ab<A>c", false, true, {kAB, kSpecShort, kC}},  // a special splits the runs
      {"ab<A>bc", false, true, {kAB, kSpecLong, kC}},  // the longer special wins
      {"<A>", false, false, {kLt, kCapA, kGt}},        // matching switched off
      {"\xC3\xA9", false, true, {kByteC3, kByteA9}},   // "é" by its byte pieces
      {"\xC3", false, true, {kByteC3}},                // cut multi-byte character
      {"\xA9" "a", false, true, {kByteA9, kA}},        // invalid lead: one byte
      {"\xF8" "ab", false, true, {kUnk, kAB}},         // 0xF8..0xFF lead no longer run
      {"\xFF" "a", false, true, {kUnk, kA}},
      {"x", false, true, {kUnk}},                      // no byte piece for 'x'
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_text(v, c.text, c.prefix, c.special), c.ids) << '"' << c.text << '"';
  }
}

TEST(Vocabulary, FlagsOffGiveUnknownAndNoPrefix) {
  BlobHeader h;
  h.dummy_prefix = 0;
  h.byte_fallback = 0;
  const Vocabulary v = load(base_pieces(), h);
  EXPECT_EQ(encode_text(v, "\xC3\xA9", true), (Ids{kUnk}));
  EXPECT_EQ(encode_text(v, "a b", true), (Ids{kA, kSpB}));
  EXPECT_EQ(encode_text(v, "b\xC3\xA9" "c", true), (Ids{kB, kUnk, kC}));
}

TEST(Vocabulary, PieceTextAndRoundTrip) {
  const Vocabulary v = load(base_pieces());
  EXPECT_EQ(piece_text(v, kByte20), " ");
  EXPECT_EQ(piece_text(v, kByteA9), "\xA9");
  EXPECT_EQ(piece_text(v, kSpAB), " ab");
  EXPECT_EQ(piece_text(v, kSpecLong), "<A>b");
  EXPECT_EQ(piece_text(v, kBos), "");
  EXPECT_EQ(piece_text(v, kUnk), "");
  EXPECT_EQ(piece_text(v, -1), "");
  EXPECT_EQ(piece_text(v, kCount), "");

  for (const char* text : {"ab c<A>b\xC3\xA9 ", "  bca", "<A><A>b", "\xC3"}) {
    EXPECT_EQ(join_piece_texts(v, encode_text(v, text, false)), text);
    EXPECT_EQ(join_piece_texts(v, encode_text(v, text, true)), std::string(" ") + text);
  }
}

TEST(Vocabulary, SortedIndexAndLookup) {
  const std::vector<Piece> pieces = {
      {"b", 0, 0}, {"a", 0, 0}, {"ab", 0, 0}, {"a", 0, 0}, {kSp, 0, 0}, {"", 0, 1}, {"z", 0, 0}};
  const Vocabulary v = load(pieces);
  // Empty first, equal texts by higher id, a prefix before its extension,
  // bytes compared unsigned (E2 after 'z').
  EXPECT_EQ(v.sorted_ids, (Ids{5, 3, 1, 2, 0, 6, 4}));
  EXPECT_EQ(piece_to_id(v, "a", 1), 3);
  EXPECT_EQ(piece_to_id(v, "", 0), 5);
  EXPECT_EQ(piece_to_id(v, "abc", 3), -1);
  EXPECT_EQ(piece_to_id(v, "c", 1), -1);
  EXPECT_EQ(piece_to_id(v, kSp.data(), 3), 4);
  // The duplicate "a" with the higher id is the one the tokenizer emits.
  EXPECT_EQ(encode_text(v, "ba", false), (Ids{0, 3}));

  BlobHeader zero_ids;
  zero_ids.end_id = zero_ids.begin_id = 0;
  const Vocabulary no_empty = load({{"b", 0, 0}, {"a", 0, 0}}, zero_ids);
  EXPECT_EQ(piece_to_id(no_empty, "", 0), -1);
}

TEST(Vocabulary, SpecialPiecesLongestFirstWithoutEmptyText) {
  std::vector<Piece> pieces = base_pieces();
  pieces.push_back({"", 0, 3});  // would match everywhere without consuming
  pieces.push_back({"<A>bc", 0, 3});
  const Vocabulary v = load(pieces);
  ASSERT_EQ(v.special_pieces.size(), 3u);
  EXPECT_EQ(v.special_pieces[0], "<A>bc");
  EXPECT_EQ(v.special_pieces[1], "<A>b");
  EXPECT_EQ(v.special_pieces[2], "<A>");
  EXPECT_EQ(encode_text(v, "a<A>bc", false), (Ids{kA, kCount + 1}));
  EXPECT_EQ(encode_text(v, "abc", false), (Ids{kAB, kC}));
}

TEST(Vocabulary, MissingBytePieceGivesUnknownNotMinusOne) {
  BlobHeader h;
  h.unknown_id = kUnk;
  const Vocabulary v = load(base_pieces(), h);
  EXPECT_EQ(v.byte_to_id['x'], -1);
  EXPECT_EQ(v.byte_to_id[0xC3], kByteC3);
  EXPECT_EQ(v.byte_values[kByte20], 0x20);
  EXPECT_EQ(v.byte_values[kA], -1);
  // "\xE2\x82\xAC" (the euro sign) has no piece and only partly byte pieces.
  for (int32_t id : encode_text(v, "\xE2\x82\xAC x", false)) {
    EXPECT_GE(id, 0);
    EXPECT_LT(id, kCount);
  }
}

TEST(Vocabulary, LaterBytePieceWinsTheByteTable) {
  std::vector<Piece> pieces = base_pieces();
  pieces.push_back({"<0x20>", 0, 4});
  const Vocabulary v = load(pieces);
  EXPECT_EQ(v.byte_to_id[0x20], kCount);
  EXPECT_EQ(encode_text(v, "a b", false), (Ids{kA, kSpB}));
}

TEST(Vocabulary, RefusesMalformedBlobs) {
  const std::vector<Piece> pieces = base_pieces();
  const std::vector<uint8_t> good = make_blob(pieces, {});
  Vocabulary v;
  ASSERT_TRUE(load_vocabulary(v, good.data(), good.size(), kCount));
  EXPECT_TRUE(load_vocabulary(v, good.data(), good.size(), 0));  // any count

  auto refused = [](const std::vector<uint8_t>& blob, uint32_t expected) {
    Vocabulary w;
    return !load_vocabulary(w, blob.data(), blob.size(), expected);
  };
  EXPECT_TRUE(refused(std::vector<uint8_t>(good.begin(), good.begin() + 23), 0));
  EXPECT_TRUE(refused(good, kCount + 1));                                          // count differs
  EXPECT_TRUE(refused(std::vector<uint8_t>(good.begin(), good.end() - 1), kCount));  // last record cut
  {
    std::vector<uint8_t> huge = good;  // a count that cannot fit at 7 bytes a record
    huge[0] = 0xFF; huge[1] = 0xFF; huge[2] = 0xFF; huge[3] = 0x7F;
    EXPECT_TRUE(refused(huge, 0));
  }
  for (uint32_t field_offset : {4u, 8u, 12u, 16u}) {  // each header id must be below count
    BlobHeader h;
    std::vector<uint8_t> blob = make_blob(pieces, h);
    const uint32_t bad = kCount;
    std::memcpy(blob.data() + field_offset, &bad, 4);
    EXPECT_TRUE(refused(blob, kCount)) << field_offset;
  }
  for (const char* byte_text : {"<0x4>", "<0xG1>", "<0x1g>"}) {  // short or not hex
    std::vector<Piece> p = pieces;
    p.push_back({byte_text, 0, 4});
    EXPECT_TRUE(refused(make_blob(p, {}), 0)) << byte_text;
  }
  EXPECT_TRUE(refused(make_blob({}, {}), 0));  // count 0: no id can be valid
  // Trailing bytes after the records are ignored.
  std::vector<uint8_t> longer = good;
  longer.insert(longer.end(), 5, 0xAB);
  EXPECT_FALSE(refused(longer, kCount));
}

TEST(Vocabulary, LongTextTerminatesAndRoundTrips) {
  const Vocabulary v = load(base_pieces());
  std::string text;
  for (int i = 0; i < 3000; ++i) text += (i % 7 == 0) ? " " : (i % 3 == 0 ? "ab" : "c<A>b");
  const Ids ids = encode_text(v, text, false);
  EXPECT_EQ(join_piece_texts(v, ids), text);
}

// Merging by a plain quadratic search: repeatedly merge the best adjacent
// pair (highest score, leftmost on ties) until none is a piece.
Ids naive_merge(const Vocabulary& v, const std::string& run) {
  std::vector<std::string> symbols;
  for (size_t at = 0; at < run.size();) {
    const uint8_t lead = uint8_t(run[at]);
    size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    n = std::min(n, run.size() - at);
    symbols.push_back(run.substr(at, n));
    at += n;
  }
  for (;;) {
    int best = -1;
    float best_score = 0;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      const std::string joined = symbols[i] + symbols[i + 1];
      const int32_t id = piece_to_id(v, joined.data(), joined.size());
      if (id >= 0 && (best < 0 || v.scores[size_t(id)] > best_score)) {
        best = int(i);
        best_score = v.scores[size_t(id)];
      }
    }
    if (best < 0) break;
    symbols[size_t(best)] += symbols[size_t(best) + 1];
    symbols.erase(symbols.begin() + best + 1);
  }
  Ids ids;
  for (const std::string& s : symbols) {
    const int32_t id = piece_to_id(v, s.data(), s.size());
    if (id >= 0) {
      ids.push_back(id);
    } else {
      for (char c : s) ids.push_back(v.byte_to_id[uint8_t(c)] >= 0 ? v.byte_to_id[uint8_t(c)] : int32_t(v.unknown_id));
    }
  }
  return ids;
}

// Random texts over the pieces' characters (and bytes no piece covers):
// the heap merge equals the quadratic one, and the text comes back whole.
TEST(Vocabulary, MergesMatchAPlainSearchOnRandomText) {
  std::vector<Piece> pieces = base_pieces();
  // Longer merge chains with colliding scores.
  const char* extra[] = {"abc", "bca", "cab", "abca", "bb", "bbb", "cc", "ccc", "\xE2\x96\x81" "c"};
  float score = 0.25f;
  for (const char* e : extra) {
    pieces.push_back({e, score, 0});
    score = score == 1.0f ? 0.25f : score + 0.25f;
  }
  const Vocabulary v = load(pieces);
  std::mt19937 rng(11);
  const std::string alphabet[] = {"a", "b", "c", " ", "\xC3\xA9", "x", "\xA9"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int length = int(rng() % 40);
    for (int i = 0; i < length; ++i) text += alphabet[rng() % 7];
    std::string work;
    for (char c : text) work += c == ' ' ? kSp : std::string(1, c);
    EXPECT_EQ(encode_text(v, text, false, false), naive_merge(v, work)) << text;
    const Ids ids = encode_text(v, text, true);
    for (int32_t id : ids) ASSERT_TRUE(id >= 0 && id < vocabulary_size(v));
  }
}

// Real tool declarations and questions (the corpus lines as raw bytes) on
// the writer's standard vocabulary: every text comes back whole, ids stay in
// range, and the heap merge agrees with the plain search on each line's start.
TEST(Vocabulary, CorpusTextsRoundTrip) {
  const std::filesystem::path dir = std::filesystem::path(VARNEL_CORPORA_DIR) / "bfcl";
  if (!std::filesystem::is_directory(dir))
    GTEST_SKIP() << "no corpus at " << dir.string() << " (set the folder with -DVARNEL_CORPORA_DIR=...)";
  const std::vector<uint8_t> blob = write_vocabulary_blob(default_vocabulary(2000));
  Vocabulary v;
  ASSERT_TRUE(load_vocabulary(v, blob.data(), blob.size(), 2000));
  size_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      line.resize(std::min<size_t>(line.size(), 1024));
      const Ids ids = encode_text(v, line, false);
      ASSERT_EQ(join_piece_texts(v, ids), line);
      for (int32_t id : ids) ASSERT_TRUE(id >= 0 && id < vocabulary_size(v));
      std::string head = line.substr(0, 160);
      ASSERT_EQ(join_piece_texts(v, encode_text(v, head, true, false)), " " + head);
      if (head.find("<|") != std::string::npos) continue;  // the plain search knows no specials
      std::string work;
      for (char c : head) work += c == ' ' ? kSp : std::string(1, c);
      ASSERT_EQ(encode_text(v, head, false), naive_merge(v, work)) << head;
    }
  }
  EXPECT_GT(lines, 0u);
}

// The conversation markers of a real vocabulary: the runtime's own prompt
// text turns them into their fixed ids, while caller text with the matching
// switched off cannot produce any of them.
TEST(Vocabulary, MarkerTextsOnlyMatchWhenAsked) {
  const VocabularyDesc desc = default_vocabulary(600);
  const std::vector<uint8_t> blob = write_vocabulary_blob(desc);
  Vocabulary v;
  ASSERT_TRUE(load_vocabulary(v, blob.data(), blob.size(), 600));
  std::string prompt;
  for (int32_t id = kTurnStartId; id <= kToolResultCloseId; ++id) prompt += piece_text(v, id) + "x";
  Ids want;
  for (int32_t id = kTurnStartId; id <= kToolResultCloseId; ++id) {
    want.push_back(id);
    want.push_back(piece_to_id(v, "x", 1));
  }
  EXPECT_EQ(encode_text(v, prompt, false), want);

  const Ids typed = encode_text(v, prompt, false, false);
  for (int32_t id : typed) {
    EXPECT_TRUE(id < kTurnStartId || id > kToolResultCloseId) << id;
    EXPECT_NE(v.types[size_t(id)], kPieceSpecial);
  }
  EXPECT_EQ(join_piece_texts(v, typed), prompt);
}

}  // namespace
