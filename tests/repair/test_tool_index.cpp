/*
 * Checks how a JSON list of tools becomes an index that answers questions about one parameter of
 * one tool. The index is built once from text and then queried by tool name and key, optionally
 * together with compiled validators that can add enum values. Text that can't be used gives an
 * empty index, and queries on it still return a plain "unknown" answer. The tests cover parameters
 * under "properties", parameters listed directly, repeated names and names with NUL bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/tool_index.h"
#include "schema/schema_compile.h"

namespace {

using Strings = std::vector<std::string>;

// Parameters are looked up by the member's key, so its value can stay default. A null compiled
// list means that the declarations alone decide.
ParamInfo lookup(const ToolIndex& index, const std::string& tool, const std::string& key,
                 const std::vector<CompiledTool>* compiled = nullptr) {
  return find_param_info(index, compiled, tool, JsonMember{key, JsonValue()});
}

// A miss is an ordinary result with zero flags and empty texts, not an error, so callers have to
// look at known.
void expect_unknown(const ParamInfo& p) {
  EXPECT_EQ(p.known, 0);
  EXPECT_EQ(p.required, 0);
  EXPECT_EQ(p.has_enum, 0);
  EXPECT_EQ(p.has_default, 0);
  EXPECT_TRUE(p.default_text.empty() && p.description.empty() && p.type.empty() &&
              p.items_type.empty() && p.enum_values.empty());
}

// The properties mix regular schemas with odd ones: type names in mixed case, a number among enum
// strings, a list of types, a null default and a property that is no object. The required list
// holds a number and a name in the wrong case.
const char* const kTools =
    "[{\"name\":\"set_light\",\"description\":\"Sets a light\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{"
    "\"room\":{\"type\":\"String\",\"description\":\"The room\"},"
    "\"mode\":{\"type\":\"string\",\"enum\":[\"warm\",3,\"cold\"],\"default\":\"warm\"},"
    "\"level\":{\"type\":[\"integer\",\"null\"],\"default\":5},"
    "\"speed\":{\"type\":\"number\",\"enum\":[1,2],\"default\":null},"
    "\"tags\":{\"type\":\"array\",\"items\":{\"type\":\"Number\"}},"
    "\"fixed\":{\"type\":\"string\",\"const\":\"on\"},"
    "\"Case\":{\"type\":\"string\"},"
    "\"flag\":{\"type\":\"boolean\",\"default\":true},"
    "\"notes\":\"not an object\"},"
    "\"required\":[\"room\",7,\"case\"]}}]";

TEST(ToolIndex, PropertiesForm) {
  ToolIndex index = build_tool_index(kTools);
  // The code below reads tools[0], so the test must stop if the list is empty.
  ASSERT_EQ(index.tools.size(), 1u);
  EXPECT_EQ(index.tools[0].description, "Sets a light");
  Strings keys;
  for (const ParamEntry& e : index.tools[0].params) keys.push_back(e.key);
  // Entries keep the order of the declaration, and "notes" is left out because its schema is a
  // string.
  EXPECT_EQ(keys, (Strings{"room", "mode", "level", "speed", "tags", "fixed", "Case", "flag"}));

  ParamInfo room = lookup(index, "set_light", "room");
  EXPECT_EQ(room.known, 1);
  EXPECT_EQ(room.required, 1);
  // Type names are stored in lower case: the declaration says "String".
  EXPECT_EQ(room.type, "string");
  EXPECT_EQ(room.description, "The room");
  EXPECT_EQ(room.has_enum, 0);

  ParamInfo mode = lookup(index, "set_light", "mode");
  EXPECT_EQ(mode.has_enum, 1);
  // Values that aren't strings are left out of the list, so the 3 between "warm" and "cold"
  // disappears.
  EXPECT_EQ(mode.enum_values, (Strings{"warm", "cold"}));
  EXPECT_EQ(mode.has_default, 1);
  EXPECT_EQ(mode.default_text, "warm");
  EXPECT_EQ(mode.required, 0);

  ParamInfo level = lookup(index, "set_light", "level");
  EXPECT_EQ(level.type, "");  // a list of types is no type name
  EXPECT_EQ(level.has_default, 1);
  // A default is kept as text, here the number 5 as "5", while a string default carries no quotes.
  EXPECT_EQ(level.default_text, "5");

  ParamInfo speed = lookup(index, "set_light", "speed");
  // The flag and the list are independent: [1,2] makes this an enum yet leaves no strings. Code
  // that reads enum_values must not take an empty list to mean that there is no enum. The null
  // default counts as no default.
  EXPECT_EQ(speed.has_enum, 1);
  EXPECT_TRUE(speed.enum_values.empty());
  EXPECT_EQ(speed.has_default, 0);

  EXPECT_EQ(lookup(index, "set_light", "tags").items_type, "number");
  EXPECT_EQ(lookup(index, "set_light", "flag").default_text, "true");
  // "required" names are compared exactly: "case" is not "Case", 7 no name.
  EXPECT_EQ(lookup(index, "set_light", "Case").required, 0);
  expect_unknown(lookup(index, "set_light", "notes"));
  // Tool names and keys are matched with their exact case, unlike type names.
  expect_unknown(lookup(index, "set_light", "ROOM"));
  expect_unknown(lookup(index, "Set_light", "room"));
  EXPECT_TRUE(is_param_required(index, "set_light", JsonMember{"room", JsonValue()}));
  EXPECT_FALSE(is_param_required(index, "set_light", JsonMember{"mode", JsonValue()}));
}

TEST(ToolIndex, CompiledEnumsCompleteTheDeclaration) {
  ToolIndex index = build_tool_index(kTools);
  std::vector<CompiledTool> compiled;
  // The validators are compiled from the same text as the index, so tool names and keys agree
  // between the two.
  build_argument_validators(compiled, kTools);
  ASSERT_EQ(compiled.size(), 1u);

  // "const" compiles to an enum node: known only with the compiled tools.
  ParamInfo fixed = lookup(index, "set_light", "fixed");
  EXPECT_EQ(fixed.has_enum, 0);
  EXPECT_TRUE(fixed.enum_values.empty());
  fixed = lookup(index, "set_light", "fixed", &compiled);
  EXPECT_EQ(fixed.has_enum, 1);
  EXPECT_EQ(fixed.enum_values, Strings{"on"});
  // A number-only enum stays without strings; declared strings are kept.
  EXPECT_TRUE(lookup(index, "set_light", "speed", &compiled).enum_values.empty());
  EXPECT_EQ(lookup(index, "set_light", "mode", &compiled).enum_values, (Strings{"warm", "cold"}));
  // The compiled tools alone make a parameter an enum, not a known one.
  std::vector<CompiledTool> other;
  build_argument_validators(other,
                            "[{\"name\":\"x\",\"parameters\":{\"properties\":"
                            "{\"k\":{\"enum\":[\"a\"]}}}}]");
  // The default-constructed index knows no tools, so whatever is found here comes from the
  // compiled list.
  ParamInfo k = lookup(ToolIndex(), "x", "k", &other);
  EXPECT_EQ(k.known, 0);
  EXPECT_EQ(k.has_enum, 1);
  EXPECT_EQ(k.enum_values, Strings{"a"});
}

TEST(ToolIndex, FlatParameterMap) {
  // Without "properties", the members of "parameters" are the parameters themselves. Being an
  // object is not enough: "items" with just "minItems" is taken as part of the schema, while
  // "default" with a description counts as a parameter. The "required" list and the "description"
  // text are no objects and are passed over.
  ToolIndex index = build_tool_index(
      "[{\"name\":\"convert\",\"parameters\":{"
      "\"format\":{\"type\":\"string\",\"required\":true},"
      "\"items\":{\"minItems\":1},"
      "\"default\":{\"description\":\"a parameter named default\"},"
      "\"source\":{\"type\":\"string\",\"required\":\"true\"},"
      "\"required\":[\"source\"],\"description\":\"text\"}}]");
  ASSERT_EQ(index.tools.size(), 1u);
  Strings keys;
  for (const ParamEntry& e : index.tools[0].params) keys.push_back(e.key);
  EXPECT_EQ(keys, (Strings{"format", "default", "source"}));
  EXPECT_EQ(lookup(index, "convert", "format").required, 1);
  // Flat form reads each property's own boolean "required" only.
  EXPECT_EQ(lookup(index, "convert", "source").required, 0);
  EXPECT_EQ(lookup(index, "convert", "default").description, "a parameter named default");
}

TEST(ToolIndex, ToolsWithoutParametersAndUnusableTexts) {
  // Six entries give three tools. An entry needs a string name, so the number 3, the numeric name
  // and the nameless one are skipped without spoiling the others. Whitespace around the list is
  // accepted.
  ToolIndex index = build_tool_index(
      " [{\"name\":\"ping\",\"description\":\"Checks\"},{\"name\":\"beep\",\"parameters\":[]},"
      "{\"name\":7},{\"description\":\"no name\"},3,{\"name\":\"ring\",\"description\":5}]\r\n");
  ASSERT_EQ(index.tools.size(), 3u);
  EXPECT_TRUE(index.tools[0].params.empty() && index.tools[1].params.empty());
  EXPECT_EQ(tool_context_text(index, "ping"), "ping Checks");
  // A known tool without a usable description still gets the space after its name, while an
  // unknown tool gives just the name.
  EXPECT_EQ(tool_context_text(index, "beep"), "beep ");
  EXPECT_EQ(tool_context_text(index, "ring"), "ring ");
  EXPECT_EQ(tool_context_text(index, "other"), "other");
  ASSERT_NE(find_tool_info(index, "ping"), nullptr);
  EXPECT_EQ(find_tool_info(index, "other"), nullptr);

  // Reading is all or nothing: extra text after the list or a missing bracket discards even a tool
  // that was complete. A single object outside a list is refused too.
  const std::string unusable[] = {"", "[{\"name\":\"a\"}] x", "{\"name\":\"a\"}",
                                  "[{\"name\":\"a\"}", "not json"};
  for (const std::string& text : unusable) {
    ToolIndex empty = build_tool_index(text);
    EXPECT_TRUE(empty.tools.empty()) << text;
    EXPECT_EQ(tool_context_text(empty, "a"), "a");
    expect_unknown(lookup(empty, "a", "b"));
  }
}

TEST(ToolIndex, LaterDeclarationsWin) {
  // For "t" and "k" the type goes from string to integer within the first tool and to boolean in
  // the second. Parameters of equally named tools are merged, so "only_first" survives although
  // the second declaration lacks it.
  ToolIndex index = build_tool_index(
      "[{\"name\":\"t\",\"description\":\"first\",\"parameters\":{\"properties\":{"
      "\"k\":{\"type\":\"string\"},\"k\":{\"type\":\"integer\"},\"only_first\":{}}}},"
      "{\"name\":\"t\",\"description\":\"second\",\"parameters\":{\"properties\":{"
      "\"k\":{\"type\":\"boolean\"}}}},"
      "{\"name\":\"u\",\"parameters\":{\"properties\":{\"k\":{\"type\":\"number\"}}}}]");
  ASSERT_EQ(index.tools.size(), 3u);
  EXPECT_EQ(lookup(index, "t", "k").type, "boolean");
  EXPECT_EQ(lookup(index, "t", "only_first").known, 1);
  EXPECT_EQ(lookup(index, "u", "k").type, "number");
  // The two lookups differ on repeated names: the context text uses the first declaration,
  // find_tool_info the last.
  EXPECT_EQ(tool_context_text(index, "t"), "t first");
  EXPECT_EQ(find_tool_info(index, "t")->description, "second");
  // A copy of the index answers the same.
  ToolIndex copy = index;
  EXPECT_EQ(lookup(copy, "t", "k").type, "boolean");
}

TEST(ToolIndex, NamesWithNulBytesStayApart) {
  // Tool "a" with key "\0b" and tool "a\0" with key "b" are different pairs.
  ToolIndex index = build_tool_index(
      "[{\"name\":\"a\",\"parameters\":{\"properties\":{\"\\u0000b\":{\"type\":\"string\"}}}},"
      "{\"name\":\"a\\u0000\",\"parameters\":{\"properties\":{\"b\":{\"type\":\"integer\"}}}}]");
  // The explicit length keeps the leading NUL, where a plain literal would give an empty string.
  EXPECT_EQ(lookup(index, "a", std::string("\0b", 2)).type, "string");
  EXPECT_EQ(lookup(index, std::string("a\0", 2), "b").type, "integer");
  EXPECT_EQ(lookup(index, "a", "b").known, 0);
}

}  // namespace
