// Blank stripping of caller JSON and the squash rule used for lookups.
#include <gtest/gtest.h>

#include <string>

#include "runtime/json/json_text.h"

namespace {

TEST(StripJsonBlanks, KeepsStringsWholeAndDropsBlanksOutside) {
  const std::pair<std::string, std::string> cases[] = {
      {" [ { \"name\" : \"a b\" ,\t\"x\" :\r\n1 } ] ", "[{\"name\":\"a b\",\"x\":1}]"},
      // A string holding a backslash, a quotation mark and a space.
      {"{ \"k\" : \"\\\" \" , \"z\" : 2 }", "{\"k\":\"\\\" \",\"z\":2}"},
      // An escaped backslash ends the escape: the quote after it closes.
      {"[\"a\\\\\" , \"b c\"]", "[\"a\\\\\",\"b c\"]"},
      {"true false", "truefalse"},
      {"1 2", "12"},
      {"\"unterminated  string ", "\"unterminated  string "},
      {"\f\v", "\f\v"},  // only the four JSON blanks are dropped
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(strip_json_blanks(input), expected) << input;
  EXPECT_EQ(strip_json_blanks(static_cast<const char*>(nullptr)), "");
  // The text ends at its first NUL.
  EXPECT_EQ(strip_json_blanks(std::string("[1, \0 2]", 8)), "[1,");
}

TEST(SquashText, DropsSeparatorsAndLowersAsciiOnly) {
  EXPECT_EQ(squash_text("New-York_City Hall"), "newyorkcityhall");
  EXPECT_EQ(squash_text("A\tB\nC"), "a\tb\nc");
  EXPECT_EQ(squash_text("\xC3\x89T\xC3\x89 _-"), "\xC3\x89t\xC3\x89");
  EXPECT_EQ(squash_text(std::string("x\0Y", 3)), std::string("x\0y", 3));
  EXPECT_EQ(squash_text("@[`{"), "@[`{");  // the bytes around A-Z stay
  EXPECT_EQ(squash_text(""), "");
}

}  // namespace
