/*
 * Checks the byte-at-a-time JSON automaton from outside: which byte it refuses first, when it
 * reports the top-level value as done, and which state fields it shows on the way. A single
 * JsonSyntaxState carries everything between calls, so each case starts from a fresh one and feeds
 * its bytes in order.
 */
#include <gtest/gtest.h>

#include <string>

#include "schema/json_syntax.h"

namespace {

// Feeds `text` byte by byte; returns the offset of the first refused byte,
// or -1 when every byte was accepted.
long first_refusal(const std::string& text, JsonSyntaxState* out = nullptr) {
  // The state is copied to `out` only when the whole text is accepted; after a refusal the
  // caller's object is left as it was.
  JsonSyntaxState s;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!json_syntax_accept_char(s, static_cast<uint8_t>(text[i]))) return static_cast<long>(i);
  }
  if (out) *out = s;
  return -1;
}

struct SyntaxCase {
  const char* text;
  long refused_at;  // -1: accepted whole
  bool done;        // top-level value complete after the last byte (accepted cases)
};

TEST(JsonSyntax, AcceptsAndRefusesAtTheRightByte) {
  const SyntaxCase cases[] = {
      {"{}", -1, true},
      {"{\"a\":[]}", -1, true},
      {"{ \"a\":1}", 1, false},
      {"[1,]", 3, false},
      {"{\"a\":1,}", 7, false},
      {"[-0,0.5,1e5,1E+5,-12.5e-3]", -1, true},
      {"[01]", 2, false},
      {"[1.]", 3, false},
      {"[-a]", 2, false},
      {"[1e]", 3, false},
      {"[1e-]", 4, false},
      {"[1e+7]", -1, true},
      {"[1]", -1, true},
      {"{\"a\":1}", -1, true},
      {"{\"a\":12.5e3}", -1, true},
      {"[\"\\u00e9\"]", -1, true},
      {"[\"\\u00g1\"]", 6, false},
      {"[\"\\x\"]", 3, false},
      {"[\"a\nb\"]", 3, false},
      {"[\"\xc3\xa9\xff\"]", -1, true},
      {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", -1, true},
      {"{\"a\":1]", 6, false},
      {"[1}", 2, false},
      {"{]", 1, false},
      {"[}", 1, false},
      {"{}x", 2, false},
      {"{} ", 2, false},
      {"[true,false,null]", -1, true},
      {"[tru]", 4, false},
      {"[nul,", 4, false},
      {"{\"a\"}", 4, false},
      {"{\"a\":}", 5, false},
      {"{1:2}", 1, false},
      {"{\"a\"::1}", 5, false},
      {"[[],[[]],{}]", -1, true},
      {"[,1]", 1, false},
      {"{,}", 1, false},
      {"[[1],]", 5, false},
      {"{\"a\":{},}", 8, false},
      {"[\"a\"\"b\"]", 4, false},
      {"[1 ]", 2, false},
      {"[\"a\",[\"b\",{\"c\":[1,2,{}]}],3]", -1, true},
      {"[\"\\uD83D\\uDE00\"]", -1, true},
  };
  for (const SyntaxCase& c : cases) {
    JsonSyntaxState s;
    long at = first_refusal(c.text, &s);
    EXPECT_EQ(at, c.refused_at) << c.text;
    if (at < 0) {
      EXPECT_EQ(s.done != 0, c.done) << c.text;
    }
  }
}

TEST(JsonSyntax, StatesAreThoseTheTurnReads) {
  JsonSyntaxState s;
  // A failed ASSERT inside a lambda leaves only the lambda, so the checks after it still run.
  auto feed = [&](const char* t) {
    for (const char* p = t; *p; ++p) ASSERT_TRUE(json_syntax_accept_char(s, static_cast<uint8_t>(*p))) << t;
  };
  feed("{");
  // The stack holds one letter per open container, 'o' for an object and 'a' for an array, with
  // the innermost last.
  EXPECT_EQ(s.stack, "o");
  EXPECT_EQ(s.structural, kExpectKeyOrClose);
  feed("\"k");
  EXPECT_EQ(s.lexical, kLexString);
  EXPECT_EQ(s.in_key, 1);
  feed("\"");
  EXPECT_EQ(s.lexical, kLexBetween);
  EXPECT_EQ(s.structural, kExpectColon);
  feed(":");
  EXPECT_EQ(s.structural, kExpectValue);
  feed("[");
  EXPECT_EQ(s.stack, "oa");
  feed("\"\\");
  EXPECT_EQ(s.lexical, kLexEscape);
  feed("u0");
  EXPECT_EQ(s.lexical, kLexUnicode);
  // Four hex digits are due after 'u' and one has been read.
  EXPECT_EQ(s.hex_left, 3);
  feed("0e9\"");
  EXPECT_EQ(s.structural, kExpectCommaOrBracket);
  feed(",f");
  EXPECT_EQ(s.lexical, kLexLiteral);
  EXPECT_STREQ(s.literal, "false");
  EXPECT_EQ(s.literal_pos, 1);
  feed("alse,-");
  EXPECT_EQ(s.lexical, kLexNumber);
  // A lone minus sign is not yet a number; the digit fed next is what allows ']' to end it.
  EXPECT_EQ(s.number_state, 0);
  feed("1]");
  // The ']' ended the number and then closed the array.
  EXPECT_EQ(s.lexical, kLexBetween);
  EXPECT_EQ(s.stack, "o");
  EXPECT_EQ(s.structural, kExpectCommaOrBrace);
  EXPECT_EQ(s.done, 0);
  feed("}");
  EXPECT_EQ(s.done, 1);
  EXPECT_TRUE(s.stack.empty());
  // Once done, the automaton refuses all 256 bytes, even a space. Each try uses its own copy so
  // that no attempt affects the next.
  for (int b = 0; b < 256; ++b) {
    JsonSyntaxState copy = s;
    EXPECT_FALSE(json_syntax_accept_char(copy, static_cast<uint8_t>(b)));
  }
}

// Every control byte is refused raw inside a string, every other byte passes.
TEST(JsonSyntax, RawStringBytes) {
  for (int b = 0; b < 256; ++b) {
    JsonSyntaxState s;
    ASSERT_TRUE(json_syntax_accept_char(s, '['));
    ASSERT_TRUE(json_syntax_accept_char(s, '"'));
    bool accepted = json_syntax_accept_char(s, static_cast<uint8_t>(b));
    EXPECT_EQ(accepted, b >= 0x20) << b;
    // An accepted quote ends the string and a backslash begins an escape, so these two leave the
    // plain string state. Bytes from 0x80 up stay in it without any UTF-8 check.
    if (accepted && b != '"' && b != '\\') {
      EXPECT_EQ(s.lexical, kLexString);
    }
  }
}

}  // namespace
