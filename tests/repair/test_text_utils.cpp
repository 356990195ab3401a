/*
 * Pins down byte-level text helpers for trimming, lowering, finding quoted passages, tokenizing
 * and splitting identifiers. Most tests are tables of inputs and exact results, many with UTF-8
 * sequences, cut sequences or NUL bytes. The single-quote scan is also compared with a plain
 * second implementation on random strings. Lengths and offsets count bytes, not characters.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "repair/text_utils.h"

namespace {

using Words = std::vector<std::string>;

TEST(TrimChars, RemovesSetBytesAndNulFromBothEnds) {
  struct Case {
    std::string text;
    const char* set;
    std::string out;
  };
  // NUL is trimmed although a C string set can't name it. That row gives the length 4 because a
  // plain literal would end at its first NUL. The carriage return stays because its set doesn't
  // list it, and a null set behaves like an empty one for "abc".
  const Case cases[] = {
      {"...", " \t.", ""},          {"a.b.", " \t.", "a.b"},
      {" \t x y \t", " \t", "x y"}, {std::string("\0 a\0", 4), " ", "a"},
      {"\r a \n", " \t\n", "\r a"}, {"", " ", ""},
      {",;a,; ", ",; ", "a"},       {"abc", "", "abc"},
      {"abc", nullptr, "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_chars(c.text, c.set), c.out) << c.text;
}

TEST(ToLowerCopy, LowersOnlyAsciiCapitals) {
  // The characters @, [, ` and { sit right beside the ASCII letter ranges, so a range that is off
  // by one would change them.
  EXPECT_EQ(to_lower_copy("Hello, WORLD @[`{"), "hello, world @[`{");
  EXPECT_EQ(to_lower_copy("\xC3\x80"
                          "B"),
            "\xC3\x80"
            "b");
}

TEST(QuotedSpans, DoubleThenSingleQuotes) {
  struct Case {
    std::string utterance;
    Words spans;
  };
  // A single quote opens a span unless an ASCII letter precedes it, and closes it unless one
  // follows. In "'rock'n'roll'" the first closing mark is followed by "n", and the later marks all
  // follow letters, so nothing is found. Straight and curly double marks may be mixed.
  // Double-quoted spans come first in the result, so "milk" follows the longer passage that
  // contains it.
  const Case cases[] = {
      {"call 'Mom'", {"Mom"}},
      {"it's Bob's", {}},
      {"'rock'n'roll'", {}},
      {"\xE2\x80\x9C"
       "Dinner at 8"
       "\xE2\x80\x9D",
       {"Dinner at 8"}},
      {"\xE2\x80\x9C"
       "Dinner at 8\"",
       {"Dinner at 8"}},
      {"say \"a\" and \"b\"", {"a", "b"}},
      // An empty pair ends the double-quote phase; single quotes still count.
      {"say \"\" then \"hi\" or 'yo'", {"yo"}},
      {"note \"buy 'milk' now\"", {"buy 'milk' now", "milk"}},
      {"\xE2\x80\x98hello\xE2\x80\x99 there", {"hello"}},
      {"\"unclosed", {}},
      {"end \"", {}},
      {"'", {}},
      {"' '", {" "}},
      // An abandoned opening resumes right after itself.
      {"''a 'b'", {"b"}},
      // Only ASCII letters block an opening, whatever the locale says.
      {"\xE9'x'", {"x"}},
      // A lone curly mark cut short is no mark.
      {"\"a\xE2\x80", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_quoted_spans(c.utterance), c.spans) << c.utterance;
}

// The single-quote phase read literally: each opening searches forward for
// its closing mark.
Words reference_single_spans(const std::string& s) {
  // The length test comes first so that a cut mark at the end isn't read past. The casts matter
  // where char is signed, since 0xE2 would otherwise compare as a negative value.
  auto three = [&](size_t i, unsigned char c) {
    return i + 3 <= s.size() && (unsigned char)s[i] == 0xE2 && (unsigned char)s[i + 1] == 0x80 &&
           (unsigned char)s[i + 2] == c;
  };
  Words out;
  size_t i = 0;
  while (i < s.size()) {
    // The mark's length in bytes doubles as the answer: 1 for straight, 3 for curly, 0 for no
    // mark.
    size_t open = s[i] == '\'' ? 1 : three(i, 0x98) ? 3 : 0;
    if (!open || (i > 0 && is_ascii_letter(s[i - 1]))) {
      ++i;
      continue;
    }
    size_t start = i + open;
    if (start >= s.size()) break;
    size_t c = start, close = 0;
    for (; c < s.size(); ++c) {
      close = s[c] == '\'' ? 1 : three(c, 0x99) ? 3 : 0;
      if (close) break;
    }
    // If no closing mark lies ahead of this opening, none lies ahead of a later one, so the scan
    // can stop.
    if (c >= s.size()) break;
    // The scan resumes at start, not after the rejected mark, because that mark may itself open a
    // span. In "''a 'b'" the empty pair fails, the second mark then fails on the "b" after its
    // closing mark, and the mark before "b" finally opens the span.
    if (c == start || (c + close < s.size() && is_ascii_letter(s[c + close]))) {
      i = start;
      continue;
    }
    out.push_back(s.substr(start, c - start));
    i = c + close;
  }
  return out;
}

TEST(QuotedSpans, SingleQuotesMatchTheLiteralScanOnRandomText) {
  const std::string pieces[] = {"'",        "a",   "b", " ", "\xE2\x80\x98", "\xE2\x80\x99",
                                "\xE2\x80", "\xE9"};
  // The fixed seed gives the same strings on each run, so a failure can be repeated. Strings have
  // 0 to 13 pieces, which includes the empty one.
  std::mt19937 rng(15);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    int n = int(rng() % 14);
    for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    // No double quotes in the alphabet, so every span comes from the
    // single-quote phase.
    ASSERT_EQ(extract_quoted_spans(s), reference_single_spans(s)) << s;
  }
}

TEST(Tokenize, WordBytesApostrophesAndSeparators) {
  struct Case {
    std::string text;
    std::vector<Token> tokens;
  };
  // begin is the first byte and end is one past the last. The degree sign fills bytes 6 and 7, so
  // "F" starts at 8. An apostrophe belongs to a token only between word bytes. The no-break space
  // and the dash separate words, while the two-byte letter in the last long row doesn't.
  const Case cases[] = {
      {"set 20\xC2\xB0"
       "F",
       {{"set", 0, 3}, {"20", 4, 6}, {"F", 8, 9}}},
      {"don't stop", {{"don't", 0, 5}, {"stop", 6, 10}}},
      {"rock'n'roll!", {{"rock'n'roll", 0, 11}}},
      {"o\xE2\x80\x99"
       "clock",
       {{"o\xE2\x80\x99"
         "clock",
         0, 9}}},
      {"'quoted' cafe\xE2\x80\x99", {{"quoted", 1, 7}, {"cafe", 9, 13}}},
      {"well-known em\xE2\x80\x94"
       "dash",
       {{"well", 0, 4}, {"known", 5, 10}, {"em", 11, 13}, {"dash", 16, 20}}},
      {"a\xC2\xA0"
       "b na\xC3\xAFve",
       {{"a", 0, 1}, {"b", 3, 4}, {"na\xC3\xAFve", 5, 11}}},
      // Lead bytes without the bytes their test looks at are word bytes.
      {"a\xC2", {{"a\xC2", 0, 2}}},
      {"x\xE2\x80", {{"x\xE2\x80", 0, 3}}},
      {"", {}},
      {" ,;", {}},
  };
  for (const Case& c : cases) {
    std::vector<Token> got = tokenize_with_offsets(c.text);
    // The loop below indexes both vectors, so a different count must stop the test here.
    ASSERT_EQ(got.size(), c.tokens.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.tokens[i].text) << c.text;
      EXPECT_EQ(got[i].begin, c.tokens[i].begin) << c.text;
      EXPECT_EQ(got[i].end, c.tokens[i].end) << c.text;
      // The offsets must cut exactly the token's text out of the source.
      EXPECT_EQ(c.text.substr(got[i].begin, got[i].end - got[i].begin), got[i].text);
    }
  }
}

TEST(SplitWords, WhitespaceAndWordBytes) {
  // A carriage return is not a separator here, so it stays attached to "a".
  EXPECT_EQ(split_whitespace("a\r\nb"), (Words{"a\r", "b"}));
  EXPECT_EQ(split_whitespace("  a \t b\n"), (Words{"a", "b"}));
  EXPECT_EQ(split_whitespace(" \t\n"), Words{});
  EXPECT_EQ(split_words("it's 5-6 caf\xC3\xA9s"), (Words{"it's", "5", "6", "caf\xC3\xA9s"}));
  EXPECT_EQ(split_words("Hello, World!"), (Words{"Hello", "World"}));
  EXPECT_EQ(split_words("--"), Words{});
}

TEST(SplitIdentifierWords, CamelSnakeAndStopWords) {
  struct Case {
    std::string identifier;
    Words words;
  };
  // Words come out in lower case, with short and common ones dropped, and the list may end up
  // empty. Runs of capitals leave no word of their own: "userID" gives "user". A capital after a
  // digit starts no new word, so "v2Name" stays whole.
  const Case cases[] = {
      {"firstName", {"first", "name"}},
      {"first_name", {"first", "name"}},
      {"getUserName", {"user", "name"}},
      {"userID", {"user"}},
      {"XMLParser", {"parser"}},
      {"v2Name", {"v2name"}},
      {"set_for_me", {}},
      {"turnOnTheLights", {"turn", "lights"}},
      {"lock-door.now", {"lock", "door", "now"}},
      {"caf\xC3\xA9_menu", {"caf", "menu"}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_identifier_words(c.identifier), c.words) << c.identifier;

  Words out;
  // The word is cleared whether it was kept or dropped, so a caller can go on filling the same
  // buffer.
  std::string word = "with";
  push_identifier_word(word, out);
  EXPECT_TRUE(word.empty());
  word = "door";
  push_identifier_word(word, out);
  EXPECT_TRUE(word.empty());
  EXPECT_EQ(out, Words{"door"});
}

}  // namespace
