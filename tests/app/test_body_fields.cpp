// The request-body readers: where a key's value starts, its string value
// decoded as JSON decodes strings, and its raw text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/body_fields.h"

namespace {

TEST(FindBodyField, FindsTheFirstQuotedKeyThatAColonFollows) {
  struct Case {
    std::string body;
    std::optional<uint64_t> position;
  };
  const Case cases[] = {
      {"{\"input\":\"hi\"}", 9},
      {"{ \"input\" \t:\r\n \"hi\"}", 15},
      // A quoted key without a colon is passed over for the next one.
      {"{\"note\":\"input\",\"input\":1}", 24},
      {"[\"input\", {\"input\": 2}]", 20},
      // Found inside a nested object all the same.
      {"{\"a\":{\"input\":3}}", 14},
      {"{\"input\":", 9},
      {"{\"input\":   ", 12},
      {"{\"input\"}", std::nullopt},
      {"{\"inputs\":1}", std::nullopt},
      {"{input:1}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_body_field(c.body, "input"), c.position) << c.body;
}

TEST(ReadBodyFieldString, DecodesEscapesAsJsonDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"input\":\"turn on the lights\"}", "turn on the lights"},
      {"{\"input\":\"caf\\u00e9\"}", "caf\xC3\xA9"},
      {"{\"input\":\"\\u20ac and \\ud83d\\ude00\"}", "\xE2\x82\xAC and \xF0\x9F\x98\x80"},
      {"{\"input\":\"a\\nb\\tc\\rd\\be\\ff\"}", "a\nb\tc\rd\be\ff"},
      {"{\"input\":\"say \\\"hi\\\" \\\\ \\/\"}", "say \"hi\" \\ /"},
      // Not a \u escape: the letter stays and the text goes on.
      {"{\"input\":\"\\uzz\"}", "uzz"},
      {"{\"input\":\"unterminated", "unterminated"},
      {"{\"input\":\"ends in \\", "ends in \\"},
      {"{\"input\":42}", ""},
      {"{\"input\":null}", ""},
      {"{\"input\":", ""},
      {"{\"other\":\"x\"}", ""},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(read_body_field_string(body, "input"), expected) << body;
}

TEST(ReadBodyFieldRaw, TakesScalarsToTheNextSeparatorAndBracketsWhole) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"max_tokens\":64}", "64"},
      {"{\"max_tokens\": 64 , \"input\":\"x\"}", "64 "},
      {"{\"max_tokens\":\"64\"}", "\"64\""},
      {"{\"max_tokens\":64", "64"},
      {"{\"max_tokens\":[1,[2,\"]\"],3],\"x\":1}", "[1,[2,\"]\"],3]"},
      {"{\"max_tokens\":{\"a\":\"}\\\"}\",\"b\":{}} ,1}", "{\"a\":\"}\\\"}\",\"b\":{}}"},
      // Only the opening kind is counted; an unclosed bracket runs to the end.
      {"{\"max_tokens\":[{],1", "[{]"},
      {"{\"max_tokens\":[1,2", "[1,2"},
      {"{\"max_tokens\":}", ""},
      {"{\"max_tokens\":", ""},
      {"{}", ""},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(read_body_field_raw(body, "max_tokens"), expected) << body;
}

}  // namespace
