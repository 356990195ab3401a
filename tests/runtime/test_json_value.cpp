// The JSON value type: the lenient parser's exact results, escapes to the
// byte, the nesting limit, the compact writer, and value ownership.
#include <gtest/gtest.h>

#include <string>

#include "runtime/json/json_value.h"

namespace {

// Checks the JSON value type from parsing through writing to copying, moving and destroying. One
// table of inputs serves two tests: the first compares kind, written text and end position, the
// second writes each valid result, parses it again and expects the same tree and the same text.
// Further tests cover whole-text parsing, the helpers for literals, hex digits and UTF-8, the
// string escapes, and moves whose source lies inside the target. Comparing written text is the
// usual way to check a tree, since numbers and literals keep their text.
std::string written(const JsonValue& value) {
  std::string out;
  write_json(out, value);
  return out;
}

// Compares whole trees recursively, with items and members in order. Number texts must match
// exactly, so 1.50 and 1.5 differ. The sizes are compared first, which lets the loops index b with
// a's counts.
bool same_value(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.text != b.text || a.items.size() != b.items.size() ||
      a.members.size() != b.members.size())
    return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!same_value(a.items[i], b.items[i])) return false;
  for (size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].key != b.members[i].key || !same_value(a.members[i].value, b.members[i].value))
      return false;
  return true;
}

// For invalid cases the last two fields are placeholders that the tests do not read.
struct ParseCase {
  std::string input;
  JsonKind kind;
  std::string written;  // compact text of the result (valid cases)
  uint64_t end;         // cursor after the value (valid cases)
};

std::string nested_arrays(int count, const std::string& inner) {
  return std::string(size_t(count), '[') + inner + std::string(size_t(count), ']');
}

const ParseCase kCases[] = {
    // Literals: matched as prefixes, the next byte is not examined.
    {"  true", kJsonBool, "true", 6},
    {"truex", kJsonBool, "true", 4},
    {"false", kJsonBool, "false", 5},
    {"null", kJsonNull, "null", 4},
    {"nul", kJsonInvalid, "", 0},
    {"True", kJsonInvalid, "", 0},
    // Numbers keep their text; a leading zero stands alone.
    {"-0", kJsonNumber, "-0", 2},
    {"1.5E+10", kJsonNumber, "1.5E+10", 7},
    {"01", kJsonNumber, "0", 1},
    {"-012", kJsonNumber, "-0", 2},
    {"12.50e-3x", kJsonNumber, "12.50e-3", 8},
    {"1.", kJsonInvalid, "", 0},
    {"1e+", kJsonInvalid, "", 0},
    {"1.5e", kJsonInvalid, "", 0},
    {".5", kJsonInvalid, "", 0},
    {"+1", kJsonInvalid, "", 0},
    {"-", kJsonInvalid, "", 0},
    {"-a", kJsonInvalid, "", 0},
    // Strings: escapes decoded to the byte, unterminated ones accepted.
    {"\"abc", kJsonString, "\"abc\"", 4},
    {"\"\\q\\/\"", kJsonString, "\"q/\"", 6},
    {"\"\\u12\"", kJsonString, "\"u12\"", 6},
    {"\"\\u00e9\"", kJsonString, "\"\xC3\xA9\"", 8},
    {"\"\\ud83d\\ude00\"", kJsonString, "\"\xF0\x9F\x98\x80\"", 14},
    {"\"\\uD83D\"", kJsonString, "\"\xED\xA0\xBD\"", 8},
    {"\"\\udc00x\"", kJsonString, "\"\xED\xB0\x80x\"", 9},
    {"\"\\ud83d\\u0041\"", kJsonString, "\"\xED\xA0\xBD" "A\"", 14},
    {"\"\\ud83d\\ude0\"", kJsonString, "\"\xED\xA0\xBDu" "de0\"", 13},
    {std::string("\"\\u0000\"", 8), kJsonString, std::string("\"\\u0000\"", 8), 8},
    {"\"a\\", kJsonString, "\"a\\\\\"", 3},
    {"\"\\\"\\\\\\b\\f\\n\\r\\t\"", kJsonString, "\"\\\"\\\\\\b\\f\\n\\r\\t\"", 16},
    {"\"\x01\x7f\xff\"", kJsonString, "\"\\u0001\x7f\xff\"", 5},
    // Containers.
    {"{\"a\":1,\"a\":2}", kJsonObject, "{\"a\":1,\"a\":2}", 13},
    {"[ ]", kJsonArray, "[]", 3},
    {"{ }", kJsonObject, "{}", 3},
    {" \t\n\r{ \"a\" \t:\r\n1 , \"b\" : [ true ,null ] } ", kJsonObject,
     "{\"a\":1,\"b\":[true,null]}", 40},
    {"[\"]\",{\"k\\\"\":[]}]", kJsonArray, "[\"]\",{\"k\\\"\":[]}]", 16},
    {"[1,]", kJsonInvalid, "", 0},
    {"{\"a\":1,}", kJsonInvalid, "", 0},
    {"[1 2]", kJsonInvalid, "", 0},
    {"[truex]", kJsonInvalid, "", 0},
    {"[\f1]", kJsonInvalid, "", 0},
    {"\v1", kJsonInvalid, "", 0},
    {"{\"a\" 1}", kJsonInvalid, "", 0},
    {"{1:2}", kJsonInvalid, "", 0},
    {"{\"a\":}", kJsonInvalid, "", 0},
    {"{\"a\":1", kJsonInvalid, "", 0},
    {"[1", kJsonInvalid, "", 0},
    {"[", kJsonInvalid, "", 0},
    {"{\"abc", kJsonInvalid, "", 0},
    {"", kJsonInvalid, "", 0},
    {" \t\r\n", kJsonInvalid, "", 0},
    // The nesting limit: 64 containers around a value parse, 65 do not,
    // and an empty 65th container parses since it holds no value.
    {nested_arrays(64, "1"), kJsonArray, nested_arrays(64, "1"), 129},
    {nested_arrays(65, "1"), kJsonInvalid, "", 0},
    {nested_arrays(65, ""), kJsonArray, nested_arrays(65, ""), 130},
};

TEST(JsonParse, TableOfCasesGivesExactResults) {
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE("input: " + c.input);
    JsonCursor cursor{&c.input, 0, 0};
    JsonValue value = parse_json_value(cursor);
    // Stops the test on a wrong kind, since the remaining checks would compare unrelated results.
    ASSERT_EQ(value.kind, c.kind);
    // Holds for rejected input too: a parse that fails inside nested containers must still undo
    // each level it entered.
    EXPECT_EQ(cursor.depth, 0);
    // Where the cursor stops after a rejection is not part of what is tested.
    if (c.kind == kJsonInvalid) continue;
    EXPECT_EQ(written(value), c.written);
    EXPECT_EQ(cursor.position, c.end);
  }
}

TEST(JsonParse, RoundTripIsCompactAndStable) {
  for (const ParseCase& c : kCases) {
    if (c.kind == kJsonInvalid) continue;
    SCOPED_TRACE("input: " + c.input);
    JsonCursor cursor{&c.input, 0, 0};
    // Parses through a cursor because some rows, such as "truex", are valid only as a prefix. The
    // written text must then pass the stricter whole-text parser.
    JsonValue value = parse_json_value(cursor);
    std::string text = written(value);
    JsonValue again = parse_json_text(text);
    // The tree is compared as well as the text, so a difference that the writer hides would still
    // show.
    EXPECT_TRUE(same_value(value, again));
    EXPECT_EQ(written(again), text);
    // Compact: no blank outside a string.
    bool in_string = false, escaped = false;
    // Tracks whether the current byte lies inside a string. The escaped flag makes an escaped
    // quote count as content, and a second backslash ends the escape, so the quote after it closes
    // the string.
    for (char ch : text) {
      if (in_string) {
        if (escaped) escaped = false;
        else if (ch == '\\') escaped = true;
        else if (ch == '"') in_string = false;
      } else {
        EXPECT_TRUE(ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r');
        if (ch == '"') in_string = true;
      }
    }
  }
}

TEST(JsonParse, ValuesHoldTheirPartsInInputOrder) {
  JsonValue v = parse_json_text("{\"a\":1,\"b\":[\"x\",-2.50],\"a\":{\"c\":null}}");
  ASSERT_EQ(v.kind, kJsonObject);
  // Both "a" members are kept; duplicates are neither merged nor rejected.
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].key, "a");
  EXPECT_EQ(v.members[1].key, "b");
  EXPECT_EQ(v.members[2].key, "a");
  // The trailing zero shows that the number's source text is stored, not a converted value.
  EXPECT_EQ(v.members[1].value.items[1].text, "-2.50");
  EXPECT_EQ(v.members[1].value.items[0].kind, kJsonString);
  EXPECT_TRUE(v.text.empty());
  // Lookups take the first of duplicate keys.
  const JsonMember* a = find_json_member(v, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->value.kind, kJsonNumber);
  // "c" exists only inside the second "a", and the lookup does not descend into nested objects.
  EXPECT_EQ(find_json_member(v, "c"), nullptr);
}

TEST(JsonParse, WholeTextAllowsOnlyTrailingBlanks) {
  EXPECT_EQ(parse_json_text("[1] \t\r\n").kind, kJsonArray);
  EXPECT_EQ(parse_json_text("[1] x").kind, kJsonInvalid);
  // The number ends after the 0, and the leftover 1 is not a blank, so the text as a whole is
  // refused. The cursor parser accepts the same input and stops at offset 1.
  EXPECT_EQ(parse_json_text("01").kind, kJsonInvalid);
  EXPECT_EQ(parse_json_text("truex").kind, kJsonInvalid);
  // An unterminated string runs to the end of the text, so nothing is left over to refuse.
  EXPECT_EQ(parse_json_text("\"abc").kind, kJsonString);
}

TEST(JsonParse, NestedObjectsShareTheLimit) {
  std::string open, close;
  // The comma joins two assignments, so each round adds one opening and one closing part.
  for (int i = 0; i < 64; ++i) open += "{\"k\":", close += "}";
  std::string ok = open + "1" + close;
  EXPECT_EQ(parse_json_text(ok).kind, kJsonObject);
  // The array around the 64 objects puts the 1 inside 65 containers, which shows that arrays and
  // objects use one shared count.
  std::string deep = "[" + ok + "]";
  EXPECT_EQ(parse_json_text(deep).kind, kJsonInvalid);
  // A cursor that starts deeper counts its depth too.
  std::string one = "[1]";
  // Starting at depth 64 stands for a value already inside 64 containers, so the array here is the
  // 65th and its 1 is refused.
  JsonCursor cursor{&one, 0, 64};
  EXPECT_EQ(parse_json_value(cursor).kind, kJsonInvalid);
  // The depth returns to what the caller passed in, not to zero.
  EXPECT_EQ(cursor.depth, 64);
}

TEST(JsonPieces, LiteralsHexAndUtf8) {
  std::string text = "nulltrue";
  JsonCursor cursor{&text, 0, 0};
  // A failed match must leave the cursor in place so that the caller can try another literal.
  EXPECT_FALSE(match_literal(cursor, "true"));
  EXPECT_EQ(cursor.position, 0u);
  EXPECT_TRUE(match_literal(cursor, "null"));
  EXPECT_EQ(cursor.position, 4u);
  // Only "true" remains at offset 4, so the longer literal would reach past the end of the text.
  EXPECT_FALSE(match_literal(cursor, "truex"));
  EXPECT_EQ(cursor.position, 4u);

  struct HexCase { std::string text; uint64_t at; int32_t value; };
  // A result of -1 cannot be confused with a number, since four hex digits give 0 to 0xFFFF. The
  // last three rows leave three digits, none, and a start far beyond the end; each must fail
  // without reading outside the text.
  const HexCase hex[] = {{"00e9", 0, 0xE9}, {"xFFFF", 1, 0xFFFF}, {"aBcD", 0, 0xABCD},
                         {"12", 0, -1},     {"12g4", 0, -1},      {"1234", 1, -1},
                         {"1234", 4, -1},   {"1234", 99, -1}};
  for (const HexCase& h : hex) EXPECT_EQ(parse_hex4(h.text, h.at), h.value) << h.text << "@" << h.at;

  struct Utf8Case { uint32_t cp; std::string bytes; };
  // The code points sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800,
  // 0xFFFF and 0x10000. 0xD800 shows that surrogates are encoded like any other three-byte value.
  const Utf8Case utf8[] = {{0x41, "A"},
                           {0x7F, "\x7F"},
                           {0x80, "\xC2\x80"},
                           {0x7FF, "\xDF\xBF"},
                           {0x800, "\xE0\xA0\x80"},
                           {0xD800, "\xED\xA0\x80"},
                           {0xFFFF, "\xEF\xBF\xBF"},
                           {0x10000, "\xF0\x90\x80\x80"},
                           {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const Utf8Case& u : utf8) {
    // The marker proves that the bytes are appended and earlier content is kept.
    std::string out = ">";
    append_utf8(out, u.cp);
    EXPECT_EQ(out, ">" + u.bytes) << std::hex << u.cp;
  }
}

TEST(JsonPieces, DecodeStringAtAnOffset) {
  std::string text = "{\"k\":\"v\\\"w\",\"z\":\"\\u00\"}";
  EXPECT_EQ(decode_json_string(text, 1), "k");
  // The escaped quote at offset 8 is content, so decoding goes on to the closing quote at offset
  // 10.
  EXPECT_EQ(decode_json_string(text, 5), "v\"w");
  EXPECT_EQ(decode_json_string(text, 17), "u00");
  EXPECT_EQ(decode_json_string(text, text.size() - 1), "");
  EXPECT_EQ(decode_json_string(text, text.size()), "");
  // Adding one to the largest uint64_t gives 0, so stepping past the quote before checking the
  // range would wrap round and read from the start of the text.
  EXPECT_EQ(decode_json_string(text, ~uint64_t(0)), "");
}

TEST(JsonWrite, StringEscapesToTheByte) {
  std::string bytes;
  // All 256 byte values go in, including NUL and bytes that are not valid UTF-8.
  for (int b = 0; b < 256; ++b) bytes.push_back(char(b));
  std::string out;
  write_json_string(out, bytes);
  std::string expected = "\"";
  for (int b = 0; b < 256; ++b) {
    char buf[8];
    switch (b) {
      case 0x08: expected += "\\b"; break;
      case 0x09: expected += "\\t"; break;
      case 0x0A: expected += "\\n"; break;
      case 0x0C: expected += "\\f"; break;
      case 0x0D: expected += "\\r"; break;
      case '"': expected += "\\\""; break;
      case '\\': expected += "\\\\"; break;
      default:
        if (b < 0x20) {
          snprintf(buf, sizeof buf, "\\u%04x", b);
          expected += buf;
        } else {
          expected.push_back(char(b));
        }
    }
  }
  expected += "\"";
  EXPECT_EQ(out, expected);
  // Spot checks of the lower-case hex digits and the unchanged bytes.
  EXPECT_NE(out.find("\\u0001"), std::string::npos);
  EXPECT_NE(out.find("\\u001f"), std::string::npos);
  EXPECT_NE(out.find("/"), std::string::npos);
  // And it reads back byte for byte.
  EXPECT_EQ(parse_json_text(out).text, bytes);
}

TEST(JsonWrite, InvalidWritesNothingAndTextsAreWrittenAsStored) {
  std::string out = "x";
  // A default-constructed value is invalid and adds nothing, not even null; the "x" already in the
  // buffer stays.
  write_json(out, JsonValue());
  EXPECT_EQ(out, "x");
  JsonValue v = parse_json_text("{\"n\":1.50,\"b\":false}");
  // The writer copies number and literal texts without checking them, so whoever replaces one must
  // supply valid JSON.
  v.members[0].value.text = "2e3";    // callers replace texts in place
  // The spelling of a bool lives in its text, so changing the text changes the written value.
  v.members[1].value.text = "true";
  EXPECT_EQ(written(v), "{\"n\":2e3,\"b\":true}");
}

TEST(JsonLifetime, CopiesAreDeepAndMovesEmptyTheSource) {
  JsonValue a = parse_json_text("{\"x\":[1,{\"y\":\"z\"}],\"s\":\"t\"}");
  JsonValue b = a;
  // Changes a string three levels down in the copy; had any level been shared, the original would
  // change with it.
  b.members[0].value.items[1].members[0].value.text = "changed";
  EXPECT_EQ(written(a), "{\"x\":[1,{\"y\":\"z\"}],\"s\":\"t\"}");

  JsonValue c = std::move(b);
  // Reading the source after the move is deliberate here: JsonValue is expected to leave its text
  // and both lists empty.
  EXPECT_TRUE(b.text.empty());
  EXPECT_TRUE(b.items.empty());
  EXPECT_TRUE(b.members.empty());
  EXPECT_EQ(written(c), "{\"x\":[1,{\"y\":\"changed\"}],\"s\":\"t\"}");

  JsonValue s = parse_json_text("\"text\"");
  JsonValue d;
  // Must behave like the move operator: the target takes both kind and text, and the source's text
  // ends up empty.
  move_assign_json_value(d, s);
  EXPECT_EQ(d.kind, kJsonString);
  EXPECT_EQ(d.text, "text");
  EXPECT_TRUE(s.text.empty());

  destroy_json_value(c);
  // The result is an empty text and not {}, so destroying a value resets its kind as well as its
  // contents.
  EXPECT_EQ(written(c), "");
  EXPECT_TRUE(c.members.empty());
}

TEST(JsonLifetime, MoveFromInsideTheTargetsOwnTree) {
  // Replacing a value by one of its own descendants must not read freed
  // memory (the sanitizer build checks this).
  JsonValue v = parse_json_text("[[\"deep\",[1,2]],3]");
  // The source lives in the item list that the assignment replaces, so it has to be taken out
  // before the old list is released. The value shrinks from [["deep",[1,2]],3] to ["deep",[1,2]].
  move_assign_json_value(v, v.items[0]);
  EXPECT_EQ(written(v), "[\"deep\",[1,2]]");
  // The move operator must meet the same demand; this step leaves [1,2].
  v = std::move(v.items[1]);
  EXPECT_EQ(written(v), "[1,2]");

  JsonValue o = parse_json_text("{\"a\":{\"b\":1,\"c\":2},\"d\":3}");
  // The same hazard for a bare member list: the source belongs to the first member of the list
  // being replaced.
  move_assign_json_members(o.members, o.members[0].value.members);
  EXPECT_EQ(written(o), "{\"b\":1,\"c\":2}");
  // Moving a value onto itself must leave it whole; clearing the source afterwards would empty the
  // target too.
  move_assign_json_value(o, o);
  EXPECT_EQ(written(o), "{\"b\":1,\"c\":2}");

  std::vector<JsonMember> spare = parse_json_text("{\"q\":[]}").members;
  // With an unrelated source the old members are replaced and the source list is left empty.
  move_assign_json_members(o.members, spare);
  EXPECT_TRUE(spare.empty());
  EXPECT_EQ(written(o), "{\"q\":[]}");
  // Destroying only the lists keeps each value's kind, so the object is then written as {} and the
  // array as [], unlike a destroyed value, which writes nothing.
  destroy_json_members(o.members);
  destroy_json_items(v.items);
  EXPECT_EQ(written(o), "{}");
  EXPECT_EQ(written(v), "[]");
}

}  // namespace
