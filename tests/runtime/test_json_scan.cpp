// The lenient scanners: where they stop on valid, truncated and hostile
// input, and the nesting limit that keeps them off the end of the stack.
#include <gtest/gtest.h>

#include <string>

#include "runtime/json/json_scan.h"

namespace {

// Pins down where the scanners stop and what they refuse, using tables of texts with expected
// offsets. Small helpers turn the scanners' pointer ranges into offsets from the start of the
// text. Value and object scanning have a nesting limit, while skipping only counts brackets and
// accepts far deeper input. Stop positions are compared exactly only after success.
struct Scan {
  bool ok;
  long end;  // offset where the scan stopped
};

Scan scan_value(const std::string& text) {
  ScanRange range{text.data(), text.data() + text.size()};
  bool ok = scan_json_value(range);
  return {ok, long(range.position - text.data())};
}

// Same conversion for the object scanner, which starts at the brace itself.
Scan scan_object(const std::string& text) {
  ScanRange range{text.data(), text.data() + text.size()};
  bool ok = scan_json_object(range);
  return {ok, long(range.position - text.data())};
}

// Gives 2n bytes plus the inner text: nested(64, "1") is 64 + 1 + 64 = 129 bytes, the end offset
// expected below.
std::string nested(int n, const std::string& inner) {
  return std::string(size_t(n), '[') + inner + std::string(size_t(n), ']');
}

TEST(ScanJsonValue, StopsWhereTheValueEnds) {
  struct Case {
    std::string text;
    bool ok;
    long end;  // checked when ok
  };
  // The first row's value covers bytes 0 to 28, so the scan ends at 29 and leaves the trailing
  // blank unread. In the last row the 65th array is empty and holds no value, so it passes where
  // the same depth around a 1 fails.
  const Case cases[] = {
      {"[{\"name\":\"a\",\"arguments\":{}}] ", true, 29},
      {" \t\r\n\"a\\\"b\" x", true, 10},
      {"-", true, 1},
      {"1.2.3,", true, 5},
      {"-e+", true, 3},
      {"e", true, 1},  // lenient: any run of number bytes
      {"true", true, 4},
      {"truex", true, 4},
      {"false", true, 5},
      {"null", true, 4},
      {"nul", false, 0},
      {"fals", false, 0},
      {"[ ]", true, 3},
      {"{ }", true, 3},
      {"[1 , \"]\" , [2]]", true, 15},
      {"{\"a\" : [1,{\"b\":null}] , \"c\":\"}\"}", true, 32},
      {"", false, 0},
      {"   ", false, 0},
      {"x", false, 0},
      {":", false, 0},
      {"[1,]", false, 0},
      {"[1 2]", false, 0},
      {"[1", false, 0},
      {"[", false, 0},
      {"\"abc", false, 0},
      {"\"abc\\", false, 0},
      {"\"abc\\\"", false, 0},
      {"{\"a\":1,}", false, 0},
      {"{\"a\":1", false, 0},
      {"{\"a\" 1}", false, 0},
      {"{a:1}", false, 0},
      {"{\"a", false, 0},
      {"{\"a\\", false, 0},
      {nested(64, "1"), true, 129},
      {nested(65, "1"), false, 0},
      {nested(65, ""), true, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    Scan s = scan_value(c.text);
    EXPECT_EQ(s.ok, c.ok);
    // A refused scan may stop anywhere, but still within the text.
    EXPECT_GE(s.end, 0);
    EXPECT_LE(s.end, long(c.text.size()));
    if (c.ok) {
      EXPECT_EQ(s.end, c.end);
    }
  }
}

TEST(ScanJsonValue, HostileNestingIsRefusedNotRecursedInto) {
  EXPECT_FALSE(scan_value(std::string(200000, '[')).ok);
  // Balanced brackets do not help: depth alone causes the refusal.
  EXPECT_FALSE(scan_value(nested(100000, "")).ok);
  std::string objects;
  for (int i = 0; i < 50000; ++i) objects += "{\"k\":";
  EXPECT_FALSE(scan_value(objects).ok);
  EXPECT_FALSE(scan_object(objects).ok);
  // A value-initialized range has no text behind it and must be refused without a read.
  ScanRange empty{};
  EXPECT_FALSE(scan_json_value(empty));
}

TEST(ScanJsonObject, NeedsTheBraceAtThePosition) {
  EXPECT_EQ(scan_object("{\"a\":[1]}x").ok, true);
  EXPECT_EQ(scan_object("{\"a\":[1]}x").end, 9);
  EXPECT_TRUE(scan_object("{ }").ok);
  // Leading blanks are not skipped here, unlike in the value scanner.
  EXPECT_FALSE(scan_object(" {}").ok);
  EXPECT_FALSE(scan_object("[]").ok);
  EXPECT_FALSE(scan_object("").ok);
  EXPECT_FALSE(scan_object("{").ok);
  // The object's members count as enclosed once.
  std::string deep = "{\"k\":" + nested(63, "1") + "}";
  // The object plus 63 arrays makes 64 containers around the 1, exactly the limit; one more array
  // is refused.
  EXPECT_TRUE(scan_object(deep).ok);
  EXPECT_FALSE(scan_object("{\"k\":" + nested(64, "1") + "}").ok);
}

TEST(SkipJsonValue, BracketCountingAndScalars) {
  struct Case {
    std::string text;
    uint64_t start;
    bool ok;
    uint64_t end;  // checked when ok
  };
  // In " 12 ,3" the scalar runs up to the comma at offset 4, so the blank at offset 3 counts as
  // part of it. Starts at or beyond the end of the text fail.
  const Case cases[] = {
      {"[1,\"]\",[2]],x", 0, true, 11},
      {"  {\"a\":{\"b\":\"}\\\"}\"}},", 0, true, 20},
      {"[1,[2]", 0, false, 0},
      {"[\"]", 0, false, 0},
      {"[\"\\", 0, false, 0},
      {"12", 0, true, 2},
      {" 12 ,3", 0, true, 4},  // a scalar runs to the next delimiter
      {"true}", 0, true, 4},
      {"\"a\\\"b\",", 0, true, 6},
      {"\"abc", 0, false, 0},
      {"", 0, false, 0},
      {" \n", 0, false, 0},
      {"[1]", 3, false, 0},
      {"[1]", 99, false, 0},
      // Brackets of the other kind are not counted.
      {"[{]", 0, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    JsonCursor cursor{&c.text, c.start, 0};
    bool ok = skip_json_value(cursor);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(cursor.position, c.end);
    }
  }
  std::string deep(300000, '[');
  JsonCursor cursor{&deep, 0, 0};
  EXPECT_FALSE(skip_json_value(cursor));
  deep += std::string(300000, ']');
  // The failed skip may have moved the cursor, so it goes back to the start before the balanced
  // text is tried.
  cursor.position = 0;
  // 300,000 levels succeed because this function has no nesting limit.
  EXPECT_TRUE(skip_json_value(cursor));
  EXPECT_EQ(cursor.position, deep.size());
}

TEST(ReadJsonString, KeepsTheByteAfterEachBackslash) {
  struct Case {
    std::string text;
    bool ok;
    std::string out;  // checked when ok
    uint64_t end;
  };
  const Case cases[] = {
      {"\"a\\nb\"", true, "anb", 6},
      {" \"\\u00e9\\\"\\\\\" ,", true, "u00e9\"\\", 13},
      {"\"\"", true, "", 2},
      {"\"abc", false, "", 0},
      {"\"abc\\", false, "", 0},
      {"abc", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    JsonCursor cursor{&c.text, 0, 0};
    // Old content must be replaced, not appended to; the empty-string row would show it.
    std::string out = "stale";
    bool ok = read_json_string(cursor, out);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(cursor.position, c.end);
  }
}

}  // namespace
