/*
 * Pins down how a JSON tools list is rewritten into one naming style and how the way back is
 * recorded. Table cases fix the helpers for names, type names and keywords. The other cases pass a
 * whole tools text to normalize_tools_json and compare the returned text byte for byte, so key
 * order and compact spacing are part of the contract. Next to the text come rename records, one
 * per tool in list order, each with its property renames. A list that can't be handled comes back
 * as given, with no records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/normalize_tools.h"
#include "schema/schema_normalize.h"

namespace {

using Path = std::vector<std::string>;

// A run of capitals counts as one word, and its last capital starts the next word when a
// lower-case letter follows: XMLParser gives xml_parser. A capital after a digit splits (a1B), a
// digit after a letter doesn't (Version2). Separators collapse to one underscore and vanish at
// both ends. A name with nothing but separators has no words left and is returned as it is, and so
// is one with non-ASCII bytes, its capital N included.
TEST(SnakeCase, NameTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"getWeather", "get_weather"},
      {"XMLParser", "xml_parser"},
      {"getXML", "get_xml"},
      {"get-weather", "get_weather"},
      {"Get Weather", "get_weather"},
      {"__init__", "init"},
      {"a1B", "a1_b"},
      {"Version2", "version2"},
      {"3dModel", "3d_model"},
      {"math.factorial", "math_factorial"},
      {"get__x", "get_x"},
      {"_Foo", "foo"},
      {"--__", "--__"},
      {"", ""},
      {"caf\xC3\xA9Name", "caf\xC3\xA9Name"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_snake_case(c.first), c.second) << c.first;
}

// Letter case is ignored and a generic type is judged by its outer name, so List[str] is an array.
// A name without a mapping must come back exactly as spelled: Optional[int] isn't reduced to
// integer.
TEST(TypeNames, Canonical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"int", "integer"},        {"Long", "integer"},   {"big_decimal", "number"},
      {"Dict<String,Object>", "object"}, {"List[str]", "array"}, {"string[]", "array"},
      {"ANY", "string"},         {"float", "number"},   {"tuple", "array"},
      {"dict", "object"},        {"None", "null"},      {"Optional[int]", "Optional[int]"},
      {"timestamp", "timestamp"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_type_name(c.first), c.second) << c.first;
}

TEST(KeywordTable, SortedAndComplete) {
  ASSERT_EQ(kSchemaKeywordCount, 42u);
  // Strictly ascending neighbours prove both order and absence of duplicates. The std::string
  // wrappers make this a comparison of contents by byte value, so capitals sort before lower-case
  // letters.
  for (size_t i = 1; i < kSchemaKeywordCount; i++) {
    EXPECT_LT(std::string(kSchemaKeywords[i - 1]), std::string(kSchemaKeywords[i]));
  }
  EXPECT_TRUE(is_schema_keyword("additionalProperties"));
  EXPECT_FALSE(is_schema_keyword("Type"));
  // The subschema table isn't a subset of the keyword table: contentSchema is found only by the
  // subschema lookup two lines on.
  EXPECT_FALSE(is_schema_keyword("contentSchema"));
  EXPECT_TRUE(is_subschema_keyword("contentSchema"));
  EXPECT_TRUE(is_subschema_list_keyword("prefixItems"));
}

// One bad element spoils the whole list: the valid tool "a" isn't normalised when its neighbour is
// a number or lacks a name. Text after the closing bracket and a missing bracket count as failures
// too.
TEST(NormalizeTools, GiveUpReturnsTextUnchanged) {
  const std::vector<std::string> inputs = {
      "",
      "{\"name\":\"a\"}",
      "[{\"name\":\"a\"}] x",
      "[{\"name\":\"a\"},3]",
      "[{\"name\":\"a\"},{\"description\":\"no name\"}]",
      "[{\"name\":\"\"}]",
      "[{\"name\":7}]",
      "[{\"name\":\"a\"}",
  };
  for (const std::string& in : inputs) {
    NormalizedTools out = normalize_tools_json(in);
    EXPECT_EQ(out.text, in);
    EXPECT_TRUE(out.renames.empty()) << in;
  }
  // An empty list is a success, which shows in the text: it is written anew without the spaces,
  // where giving up would have kept them.
  NormalizedTools empty = normalize_tools_json(" [ ] \n");
  EXPECT_EQ(empty.text, "[]");
  EXPECT_TRUE(empty.renames.empty());
}

TEST(NormalizeTools, WrappersTriggersAndToolNames) {
  // The first tool is unwrapped from "function", losing "type" and "extra"; only its first "name"
  // is converted, the repeated one stays. The second has a name of its own, so its "function"
  // member is ordinary data and stays. "triggers" is dropped from both.
  const std::string in =
      "[{\"type\":\"function\",\"function\":{\"name\":\"getX\",\"triggers\":[\"x\"],"
      "\"description\":\"d\",\"name\":\"second\"},\"extra\":1},"
      "{\"name\":\"get_x\",\"function\":{\"name\":\"inner\"},\"triggers\":[]},"
      "{\"function\":{\"name\":\"Send\"}},{\"name\":\"Send\"}]";
  NormalizedTools out = normalize_tools_json(in);
  EXPECT_EQ(out.text,
            "[{\"name\":\"get_x__1\",\"description\":\"d\",\"name\":\"second\"},"
            "{\"name\":\"get_x__2\",\"function\":{\"name\":\"inner\"}},"
            "{\"name\":\"send\"},{\"name\":\"send\"}]");
  // Two different given names, getX and get_x, meet in get_x, so both get a number, starting at 1.
  // Two tools both given as Send share one given name and keep "send" unnumbered.
  ASSERT_EQ(out.renames.size(), 4u);
  EXPECT_EQ(out.renames[0].name, "get_x__1");
  EXPECT_EQ(out.renames[0].given_name, "getX");
  EXPECT_EQ(out.renames[1].name, "get_x__2");
  EXPECT_EQ(out.renames[1].given_name, "get_x");
  EXPECT_EQ(out.renames[2].name, "send");
  EXPECT_EQ(out.renames[3].given_name, "Send");
}

TEST(NormalizeTools, NonAsciiToolNamePassesThrough) {
  NormalizedTools out = normalize_tools_json("[{\"name\":\"m\xC3\xA9t\xC3\xA9o\"}]");
  EXPECT_EQ(out.text, "[{\"name\":\"m\xC3\xA9t\xC3\xA9o\"}]");
  // A name that didn't change still gets its record, so a lookup by final name finds the tool.
  ASSERT_EQ(out.renames.size(), 1u);
  EXPECT_EQ(out.renames[0].name, "m\xC3\xA9t\xC3\xA9o");
}

TEST(NormalizeSchema, PropertiesRequiredAndNesting) {
  const std::string in =
      "[{\"name\":\"t\",\"parameters\":{\"type\":\"dict\",\"properties\":{"
      "\"userName\":{\"type\":\"String\"},\"user_name\":{\"type\":\"int\"},"
      "\"homeAddress\":{\"type\":\"object\",\"properties\":{\"streetName\":{\"type\":\"str\"},"
      "\"userName\":{}}},"
      "\"petList\":{\"type\":\"List[Pet]\",\"items\":{\"type\":\"object\",\"properties\":"
      "{\"petName\":{}}}},"
      "\"pick\":{\"anyOf\":[{\"properties\":{\"aB\":{}}},{\"properties\":{\"aB\":{}}}]}},"
      "\"required\":[\"userName\",\"missingOne\",3],"
      "\"dependentRequired\":{\"userName\":[\"homeAddress\"]},"
      "\"$defs\":{\"Pet\":{\"properties\":{\"petName\":{\"type\":\"int\"}}}}}}]";
  NormalizedTools out = normalize_tools_json(in);
  // Properties are numbered unlike tools: the first to claim user_name keeps it plain, and the
  // later one becomes user_name__2 although it was spelled that way from the start. Entries of
  // "required" and "dependentRequired" follow the renames, while missingOne names no property and
  // 3 is no string, so both stay. Below "$defs" nothing changes, neither petName nor "int". The
  // type "str" has no mapping.
  EXPECT_EQ(out.text,
            "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"properties\":{"
            "\"user_name\":{\"type\":\"string\"},\"user_name__2\":{\"type\":\"integer\"},"
            "\"home_address\":{\"type\":\"object\",\"properties\":{\"street_name\":"
            "{\"type\":\"str\"},\"user_name\":{}}},"
            "\"pet_list\":{\"type\":\"array\",\"items\":{\"type\":\"object\",\"properties\":"
            "{\"pet_name\":{}}}},"
            "\"pick\":{\"anyOf\":[{\"properties\":{\"a_b\":{}}},{\"properties\":{\"a_b\":{}}}]}},"
            "\"required\":[\"user_name\",\"missingOne\",3],"
            "\"dependentRequired\":{\"user_name\":[\"home_address\"]},"
            "\"$defs\":{\"Pet\":{\"properties\":{\"petName\":{\"type\":\"int\"}}}}}}]");
  ASSERT_EQ(out.renames.size(), 1u);
  const std::vector<PropertyRename>& r = out.renames[0].property_renames;
  // Five records for the top level come first, then two below home_address and one each below
  // pet_list and pick. Both anyOf branches hold aB, but they share a path and so give one record.
  // Paths are made of new names, and an array adds no step: pet_name lies directly under pet_list.
  ASSERT_EQ(r.size(), 9u);
  auto expect = [&](size_t i, const Path& path, const std::string& new_name,
                    const std::string& given) {
    // The streamed index tells which record failed, since a failure inside the lambda reports the
    // same line for each call.
    EXPECT_EQ(r[i].path, path) << i;
    EXPECT_EQ(r[i].new_name, new_name) << i;
    EXPECT_EQ(r[i].given_name, given) << i;
  };
  expect(0, {}, "user_name", "userName");
  expect(1, {}, "user_name__2", "user_name");
  expect(2, {}, "home_address", "homeAddress");
  expect(3, {}, "pet_list", "petList");
  expect(4, {}, "pick", "pick");
  expect(5, {"home_address"}, "street_name", "streetName");
  expect(6, {"home_address"}, "user_name", "userName");
  expect(7, {"pet_list"}, "pet_name", "petName");
  expect(8, {"pick"}, "a_b", "aB");
}

TEST(NormalizeSchema, FlatMapRenamesOnlyNonKeywordsAtTopLevel) {
  // Without "properties" the members that aren't keywords are taken as properties. The keyword
  // test is case-sensitive, so "Type" is a property while "type" and "title" are not. This holds
  // for the top level only: innerKey stays, and the schemas inside are kept as written, with "int"
  // not turned into "integer".
  const std::string in =
      "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"required\":[\"Location\"],"
      "\"title\":\"x\",\"additionalProperties\":false,\"Location\":{\"type\":\"string\"},"
      "\"Type\":{\"type\":\"int\"},\"nested\":{\"type\":\"object\",\"innerKey\":{}}}}]";
  NormalizedTools out = normalize_tools_json(in);
  EXPECT_EQ(out.text,
            "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"required\":[\"location\"],"
            "\"title\":\"x\",\"additionalProperties\":false,\"location\":{\"type\":\"string\"},"
            "\"type\":{\"type\":\"int\"},\"nested\":{\"type\":\"object\",\"innerKey\":{}}}}]");
  ASSERT_EQ(out.renames.size(), 1u);
  ASSERT_EQ(out.renames[0].property_renames.size(), 3u);
  EXPECT_EQ(out.renames[0].property_renames[1].given_name, "Type");
  EXPECT_EQ(out.renames[0].property_renames[1].new_name, "type");
}

// Thousands of distinct given names with one snake_case form: each gets the
// next free number, without searching from 2 every time.
TEST(NormalizeSchema, ManyCollidingPropertiesStayUniqueAndFast) {
  std::string in = "[{\"name\":\"t\",\"parameters\":{\"properties\":{\"a_b__3\":{},";
  const int count = 5000;
  for (int i = 0; i < count; i++) {
    std::string separators;
    // The digits of i in base 5 pick the separators. Six digits give 15,625 spellings, enough to
    // keep 5000 names distinct.
    for (int k = 0, v = i; k < 6; k++, v /= 5) separators += "-_. /"[v % 5];
    in += "\"a" + separators + "b\":{},";
  }
  in += "\"A_B\":{}}}}]";
  NormalizedTools out = normalize_tools_json(in);
  ASSERT_EQ(out.renames.size(), 1u);
  const std::vector<PropertyRename>& r = out.renames[0].property_renames;
  ASSERT_EQ(r.size(), size_t(count + 2));
  // a_b__3 collapses to a_b_3, so it doesn't occupy the numbered form that a later property
  // receives. The name built from i lands in record i + 1 and gets number i + 1, with i = 0 left
  // plain; A_B comes last and gets 5001.
  EXPECT_EQ(r[0].new_name, "a_b_3");
  EXPECT_EQ(r[1].new_name, "a_b");
  EXPECT_EQ(r[2].new_name, "a_b__2");
  EXPECT_EQ(r[3].new_name, "a_b__3");
  EXPECT_EQ(r[size_t(count)].new_name, "a_b__" + std::to_string(count));
  EXPECT_EQ(r[size_t(count) + 1].new_name, "a_b__" + std::to_string(count + 1));
}

// Every rename record holds its whole path: one long property name with
// many properties below it would cost its length once per record (gigabytes
// from a tools text of a few hundred kilobytes). Past the budget the caller's
// text is used as it is; a long name with few children still normalises.
TEST(NormalizeSchema, RenameRecordsStayBounded) {
  auto tools = [](size_t name_bytes, int children) {
    std::string in = "[{\"name\":\"t\",\"parameters\":{\"properties\":{\"" +
                     std::string(name_bytes, 'A') + "\":{\"properties\":{";
    for (int i = 0; i < children; i++) in += (i ? ",\"cX" : "\"cX") + std::to_string(i) + "\":{}";
    return in + "}}}}}]";
  };
  // 2000 records with a 65,536-byte path step each would need about 131 MB; the 20 children
  // further down need about 1.3 MB.
  const std::string hostile = tools(size_t(64) << 10, 2000);
  NormalizedTools out = normalize_tools_json(hostile);
  EXPECT_EQ(out.text, hostile);
  EXPECT_TRUE(out.renames.empty());

  NormalizedTools fine = normalize_tools_json(tools(size_t(64) << 10, 20));
  ASSERT_EQ(fine.renames.size(), 1u);
  ASSERT_EQ(fine.renames[0].property_renames.size(), 21u);
  // Record 0 is the long name itself, so child 19 is record 20. A run of capitals without a
  // lower-case letter is one word, hence a path step of the same length.
  EXPECT_EQ(fine.renames[0].property_renames[20].new_name, "c_x19");
  EXPECT_EQ(fine.renames[0].property_renames[20].path[0], std::string(size_t(64) << 10, 'a'));
}

}  // namespace
