// The turn's text functions: trimming, the text of decoded ids (a space
// spelled by byte pieces, the dummy prefix), the JSON string body, and the
// negation test with its cancelling idioms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/vocabulary.h"
#include "runtime/text_functions.h"

namespace {

// Ids 0..2 control, 3..5 byte pieces for E2 96 81, 6 an ordinary piece
// with a stored space, 7 a special piece.
Vocabulary small_vocabulary(bool dummy_prefix) {
  Vocabulary v;
  v.pieces = {"<unk>", "<s>", "</s>", "<0xE2>", "<0x96>", "<0x81>", "\xE2\x96\x81on", "<tool>"};
  v.types = {kPieceControl2, kPieceControl, kPieceControl, kPieceByte, kPieceByte, kPieceByte, kPieceOrdinary,
             kPieceSpecial};
  v.byte_values = {-1, -1, -1, 0xE2, 0x96, 0x81, -1, -1};
  v.add_dummy_prefix = dummy_prefix ? 1 : 0;
  return v;
}

}  // namespace

TEST(TextFunctions, TrimWhitespace) {
  EXPECT_EQ(trim_whitespace(" \t\r\n[1] \n"), "[1]");
  EXPECT_EQ(trim_whitespace("a b"), "a b");
  EXPECT_EQ(trim_whitespace(" \t\n\r"), "");
  EXPECT_EQ(trim_whitespace("\vx\f"), "\vx\f");  // only the four blanks
}

TEST(TextFunctions, DetokenizeJoinsBytesBeforeTurningSpacesBack) {
  const Vocabulary plain = small_vocabulary(false);
  // U+2581 spelled by three byte pieces becomes one space.
  EXPECT_EQ(detokenize(plain, {6, 3, 4, 5, 6}), " on  on");
  // Control pieces and ids outside the vocabulary add nothing; a special
  // piece adds its text.
  EXPECT_EQ(detokenize(plain, {0, 1, 2, -1, 8, 1000, 7}), "<tool>");
  // A lone byte of the sequence stays a byte.
  EXPECT_EQ(detokenize(plain, {3, 4}), "\xE2\x96");
  // With the dummy prefix one leading space goes.
  const Vocabulary prefixed = small_vocabulary(true);
  EXPECT_EQ(detokenize(prefixed, {3, 4, 5, 6}), " on");
  EXPECT_EQ(detokenize(prefixed, {6}), "on");
  EXPECT_EQ(detokenize(prefixed, {}), "");
}

TEST(TextFunctions, EscapeJsonString) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\x01", "\\u0001"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\t\n\r", "\\t\\n\\r"},
      {"\b\f", "\\u0008\\u000c"},  // no short forms
      {"\x1f\x7f", "\\u001f\x7f"},
      {"caf\xC3\xA9 /", "caf\xC3\xA9 /"},
      {std::string("a\0b", 3), "a\\u0000b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_json_string(c.in), c.out) << c.in;
}

TEST(TextFunctions, DetectNegation) {
  const struct {
    const char* text;
    bool negated;
  } cases[] = {
      {"never mind the lights", false},
      {"Never Mind, turn them on", false},
      {"nevertheless turn it on", true},  // the cue inside a longer word counts
      {"make sure not   forget the milk", false},
      {"make sure not to wake me", true},
      {"Don't worry about it", false},
      {"don't turn on the heating", true},
      {"dont forget the meeting", false},
      {"dont call him", true},
      {"dontcall", false},  // "dont " needs its space
      {"I do not want music", true},
      {"do not disturb me, then never call", true},  // a later cue still counts
      {"don't", true},                               // nothing follows
      {"don't min", true},                           // shorter than the idiom
      {"turn the lights on", false},
      {"", false},
      {"no longer needed", true},
      {"you mustn't", true},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_negation(c.text), c.negated) << c.text;
}
