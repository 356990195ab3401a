/*
 * Verifies how build_argument_validators turns a tools text into a tree of SchemaNode per tool,
 * the form arguments are later judged by. Small helpers wrap a schema in just enough tools text
 * and hand back the root or a single property, so most cases are one schema and the fields it
 * should produce. The rest probes the limits: a node budget shared by the whole list, a depth
 * limit, a bound on following references and a work budget. When a limit is hit, the compiler
 * drops constraints or properties and still returns the tools.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "schema/schema_compile.h"

namespace {

// The builder takes a C string, so the text ends at its terminator. The null pointer case calls
// the builder directly, since a std::string can't express it.
std::vector<CompiledTool> compile(const std::string& text) {
  std::vector<CompiledTool> list;
  build_argument_validators(list, text.c_str());
  return list;
}

// One tool "t" whose "parameters" is `parameters`; returns its root.
SchemaNode root_of(const std::string& parameters) {
  std::vector<CompiledTool> list = compile("[{\"name\":\"t\",\"parameters\":" + parameters + "}]");
  // ASSERT macros return without a value and so can't be used in a function that returns a node.
  // EXPECT records the failure and the default node avoids indexing an empty list.
  EXPECT_EQ(list.size(), 1u);
  return list.empty() ? SchemaNode{} : list[0].parameters;
}

// The compiled schema of one property "p".
SchemaNode property(const std::string& schema, const std::string& name = "p") {
  SchemaNode root = root_of("{\"properties\":{\"" + name + "\":" + schema + "}}");
  EXPECT_EQ(root.properties.size(), 1u);
  return root.properties.empty() ? SchemaNode{} : root.properties[0];
}

// The pointer leads into the given node, so that node has to outlive it. With equal names the
// first property is returned.
const SchemaNode* find(const SchemaNode& node, const std::string& name) {
  for (const SchemaNode& p : node.properties) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

TEST(BuildValidators, ToolListScan) {
  EXPECT_TRUE(compile("[]").empty());
  EXPECT_TRUE(compile("").empty());
  // The scan wants the opening brace right after the bracket; a blank between them yields no
  // tools.
  EXPECT_TRUE(compile("[ {\"name\":\"a\"}]").empty());
  std::vector<CompiledTool> none;
  build_argument_validators(none, nullptr);
  EXPECT_TRUE(none.empty());

  // Six tools go in and four come out: a missing or empty name drops the tool. Of two "name"
  // members the last one counts.
  std::vector<CompiledTool> list = compile(
      "[{\"description\":\"x\"},{\"name\":\"\"},{\"name\":\"plain\"},"
      "{\"name\":\"empty\",\"parameters\":{}},"
      "{\"name\":\"keyword\",\"parameters\":{\"type\":\"object\",\"properties\":{}}},"
      "{\"name\":\"first\",\"name\":\"last\",\"parameters\":\"text\"}]");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "plain");
  EXPECT_EQ(list[0].has_parameters, 0);
  EXPECT_EQ(list[0].parameters.kind, kSchemaAny);
  // An empty "parameters" object gives an object root but leaves has_parameters at 0. The
  // "properties" keyword sets it to 1 even when there is nothing inside, and a "parameters" that
  // is a string counts as absent.
  EXPECT_EQ(list[1].name, "empty");
  EXPECT_EQ(list[1].has_parameters, 0);
  EXPECT_EQ(list[1].parameters.kind, kSchemaObject);
  EXPECT_EQ(list[2].has_parameters, 1);
  EXPECT_TRUE(list[2].parameters.properties.empty());
  EXPECT_EQ(list[3].name, "last");
  EXPECT_EQ(list[3].has_parameters, 0);
}

TEST(CompileProperties, FlatMapRequiredGroundedAndDuplicates) {
  // With no "properties" the members themselves are the properties. "title" is among them, and as
  // its value is no schema object it accepts anything. In "required" the number and the unknown
  // name are passed over and create no property.
  SchemaNode flat = root_of(
      "{\"type\":\"object\",\"required\":[\"a\",7,\"nobody\"],\"a\":{\"type\":\"string\"},"
      "\"title\":\"x\"}");
  ASSERT_EQ(flat.properties.size(), 2u);
  EXPECT_EQ(flat.properties[0].name, "a");
  EXPECT_EQ(flat.properties[0].required, 1);
  EXPECT_EQ(flat.properties[0].kind, kSchemaString);
  EXPECT_EQ(flat.properties[1].name, "title");
  EXPECT_EQ(flat.properties[1].required, 0);
  EXPECT_EQ(flat.properties[1].kind, kSchemaAny);
  EXPECT_EQ(flat.has_properties_keyword, 0);

  SchemaNode root = root_of(
      "{\"properties\":{\"id\":{},\"user_id\":{},\"x_id\":{},\"_id\":{},\"ids\":{},"
      "\"identifier\":{},\"dup\":{\"type\":\"string\"},\"dup\":{\"type\":\"integer\"},"
      "\"marked\":{\"grounded\":true,\"type\":[\"string\",\"null\"]}}}");
  // Nine members give eight properties, because of two named dup the first is kept and the second
  // ignored.
  ASSERT_EQ(root.properties.size(), 8u);
  const char* grounded[] = {"id", "user_id", "x_id"};
  // The name rule wants "id" itself or something in front of "_id". So "_id" alone isn't grounded,
  // nor is a name that merely starts with id.
  const char* plain[] = {"_id", "ids", "identifier"};
  for (const char* n : grounded) EXPECT_EQ(find(root, n)->grounded, 1) << n;
  for (const char* n : plain) EXPECT_EQ(find(root, n)->grounded, 0) << n;
  EXPECT_EQ(find(root, "dup")->kind, kSchemaString);
  const SchemaNode* marked = find(root, "marked");
  EXPECT_EQ(marked->grounded, 1);
  ASSERT_EQ(marked->alternatives.size(), 2u);
  // The flag is copied to each alternative, so it isn't lost when a list of types splits the node.
  EXPECT_EQ(marked->alternatives[0].grounded, 1);
  EXPECT_EQ(marked->alternatives[1].grounded, 1);
}

// Tool 1 has `count` properties, tool 2 one string property: the budget of
// 8192 nodes is shared by both, the root taking one unit each.
TEST(CompileBudget, NodeBudgetAcrossTools) {
  struct Case {
    int count;
    size_t first_properties;
    uint32_t first_last_kind;
    size_t second_properties;
  };
  // With 8189 properties and a root, 8190 units are used; the second tool's root and property take
  // the last two. The property that takes the very last unit keeps its name but accepts anything,
  // as b does here and the last one of 8191 does. A property that finds no unit left empties its
  // tool's list, so 8192 properties leave none.
  const Case cases[] = {
      {8189, 8189, kSchemaString, 1},
      {8190, 8190, kSchemaString, 0},
      {8191, 8191, kSchemaAny, 0},
      {8192, 0, kSchemaAny, 0},
  };
  for (const Case& c : cases) {
    std::string text = "[{\"name\":\"one\",\"parameters\":{\"properties\":{";
    for (int i = 0; i < c.count; i++) {
      if (i) text += ",";
      text += "\"p" + std::to_string(i) + "\":{\"type\":\"string\"}";
    }
    text += "}}},{\"name\":\"two\",\"parameters\":{\"properties\":{\"b\":{\"type\":\"string\"}}}}]";
    std::vector<CompiledTool> list = compile(text);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].parameters.properties.size(), c.first_properties) << c.count;
    EXPECT_EQ(list[0].has_parameters, c.first_properties > 0 ? 1 : 0) << c.count;
    if (c.first_properties > 0) {
      EXPECT_EQ(list[0].parameters.properties.back().kind, c.first_last_kind) << c.count;
    }
    EXPECT_EQ(list[1].parameters.properties.size(), c.second_properties) << c.count;
    EXPECT_EQ(list[1].has_parameters, c.second_properties > 0 ? 1 : 0) << c.count;
    if (c.second_properties > 0) {
      EXPECT_EQ(list[1].parameters.properties[0].kind, kSchemaAny) << c.count;
    }
  }
}

std::string nested_objects(int levels) {
  std::string s = "{\"type\":\"string\"}";
  // The loop starts at 1 because the final wrapper adds a level too: the string ends up exactly
  // `levels` steps of "p" below the root.
  for (int i = 1; i < levels; i++) {
    s = "{\"type\":\"object\",\"properties\":{\"p\":" + s + "}}";
  }
  return "{\"properties\":{\"p\":" + s + "}}";
}

TEST(CompileBudget, DepthLimit) {
  // One level past the limit the property still exists but its schema isn't read, so it accepts
  // anything instead of being refused.
  for (int levels : {32, 33}) {
    SchemaNode root = root_of(nested_objects(levels));
    const SchemaNode* node = &root;
    for (int i = 0; i < levels; i++) {
      ASSERT_EQ(node->properties.size(), 1u) << levels << " level " << i;
      node = &node->properties[0];
    }
    EXPECT_EQ(node->kind, levels == 32 ? kSchemaString : kSchemaAny) << levels;
  }
}

TEST(CompileSchema, RefsResolveAndCyclesEnd) {
  // In y the definition wins over the type written beside the $ref. In z the definition is
  // missing, so the type beside it is used.
  SchemaNode root = root_of(
      "{\"properties\":{\"x\":{\"$ref\":\"#/$defs/a\"},\"y\":{\"$ref\":\"#/$defs/c\","
      "\"type\":\"boolean\"},\"z\":{\"$ref\":\"#/$defs/missing\",\"type\":\"null\"}},"
      "\"$defs\":{\"a\":{\"$ref\":\"#/$defs/b\",\"type\":\"string\"},"
      "\"b\":{\"$ref\":\"#/$defs/a\",\"type\":\"integer\"},"
      "\"c\":{\"type\":\"array\",\"items\":{\"type\":\"number\"}}}}");
  // Odd steps of the cycle reach a and even ones b, so a step limit one higher or lower would give
  // an integer here.
  EXPECT_EQ(find(root, "x")->kind, kSchemaString);  // the 33rd step lands on a
  const SchemaNode* y = find(root, "y");
  EXPECT_EQ(y->kind, kSchemaArray);
  ASSERT_EQ(y->items.size(), 1u);
  EXPECT_EQ(y->items[0].kind, kSchemaNumber);
  EXPECT_EQ(find(root, "z")->kind, kSchemaNull);
  EXPECT_EQ(property("{\"$ref\":\"#/a\",\"type\":\"string\"}").kind, kSchemaString);
}

TEST(CompileSchema, DefaultRanges) {
  struct Case {
    std::string name;
    std::string schema;
    int has_min, has_max;
    double min, max;
  };
  // Some names imply a range for numeric types, also as the last word of a longer name, and case
  // matters: "Volume" gets none. A bound in the schema switches the implied range off as a whole,
  // so volume with maximum 10 has no minimum. timeout_seconds is bounded only from below. A
  // boolean exclusiveMinimum without a minimum has nothing to act on and leaves no bound.
  const std::vector<Case> cases = {
      {"brightness", "{\"type\":\"integer\"}", 1, 1, 0, 100},
      {"screen_brightness", "{\"type\":\"number\"}", 1, 1, 0, 100},
      {"battery_percent", "{\"type\":\"integer\"}", 1, 1, 0, 100},
      {"volume", "{\"type\":\"integer\",\"maximum\":10}", 0, 1, 0, 10},
      {"Volume", "{\"type\":\"integer\"}", 0, 0, 0, 0},
      {"rating", "{\"type\":\"integer\"}", 1, 1, 1, 5},
      {"timeout_seconds", "{\"type\":\"integer\"}", 1, 0, 0, 0},
      {"brightness", "{\"type\":\"string\"}", 0, 0, 0, 0},
      {"amount", "{\"type\":\"number\",\"exclusiveMinimum\":true}", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SchemaNode n = property(c.schema, c.name);
    EXPECT_EQ(n.has_minimum, c.has_min) << c.name;
    EXPECT_EQ(n.has_maximum, c.has_max) << c.name;
    EXPECT_EQ(n.minimum, c.min) << c.name;
    EXPECT_EQ(n.maximum, c.max) << c.name;
    EXPECT_EQ(n.exclusive_minimum, 0) << c.name;
  }
  // Listed values are already exact, so no range is added to them.
  SchemaNode enumerated = property("{\"type\":\"integer\",\"enum\":[1,5]}", "brightness");
  EXPECT_EQ(enumerated.kind, kSchemaEnum);
  EXPECT_EQ(enumerated.has_minimum, 0);
}

TEST(CompileSchema, DescriptionEnums) {
  struct Case {
    std::string description;
    std::vector<std::string> values;
  };
  // Single-quoted words become the allowed values when there are at least two different ones.
  // "e.g." marks them as mere examples, and an apostrophe as in "user's" upsets the pairing, so
  // both give none. Double quotes count only with wording such as "one of". Repeated words are
  // merged; an empty one voids the list.
  const std::vector<Case> cases = {
      {"Speed: 'fast' or 'slow'", {"fast", "slow"}},
      {"Speed, e.g. 'fast' or 'slow'", {}},
      {"Speed: \\\"up\\\" or \\\"down\\\"", {}},
      {"Speed, one of \\\"up\\\" or \\\"down\\\"", {"up", "down"}},
      {"Only 'fast'", {}},
      {"The user's 'fast' or 'slow' mode", {}},
      {"'a' 'b' 'a'", {"a", "b"}},
      {"'a' '' 'b'", {}},
  };
  for (const Case& c : cases) {
    // The description is pasted into JSON text as it stands, which is why its double quotes carry
    // a backslash in the table.
    SchemaNode n = property("{\"type\":\"string\",\"description\":\"" + c.description + "\"}");
    EXPECT_EQ(n.enum_strings, c.values) << c.description;
    EXPECT_EQ(n.kind, c.values.empty() ? kSchemaString : kSchemaEnum) << c.description;
  }
  EXPECT_TRUE(property("{\"type\":\"integer\",\"description\":\"'a' or 'b'\"}").enum_strings.empty());
}

TEST(CompileSchema, EnumsConstAndNumberFilter) {
  SchemaNode n = property("{\"type\":\"integer\",\"enum\":[1,2,3.0],\"minimum\":2}");
  // Listed numbers are filtered by the node's other constraints, so the list alone decides later.
  // They are kept as text in their own spelling: 3.0 isn't shortened to 3.
  EXPECT_EQ(n.kind, kSchemaEnum);
  EXPECT_EQ(n.enum_numbers, (std::vector<std::string>{"2", "3.0"}));
  n = property("{\"enum\":[1,2,3],\"minimum\":2,\"exclusiveMinimum\":true}");
  EXPECT_EQ(n.enum_numbers, (std::vector<std::string>{"3"}));
  n = property("{\"enum\":[1,2,3,4.5],\"multipleOf\":1.5}");
  EXPECT_EQ(n.enum_numbers, (std::vector<std::string>{"3", "4.5"}));
  // A value that can't be listed, such as an object, discards the whole enum, and an empty enum is
  // ignored; the declared type then applies.
  EXPECT_EQ(property("{\"type\":\"string\",\"enum\":[\"a\",{}]}").kind, kSchemaString);
  EXPECT_EQ(property("{\"type\":\"string\",\"enum\":[]}").kind, kSchemaString);
  // Member order matters: an "enum" replaces the value of an earlier "const", whereas a later
  // "const" is added to the list.
  n = property("{\"const\":\"x\",\"enum\":[\"a\",\"b\"]}");
  EXPECT_EQ(n.enum_strings, (std::vector<std::string>{"a", "b"}));
  n = property("{\"enum\":[\"a\",\"b\"],\"const\":\"x\"}");
  EXPECT_EQ(n.enum_strings, (std::vector<std::string>{"a", "b", "x"}));
  n = property("{\"enum\":[true,null,\"s\\u00e9\"]}");
  // true, false and null are held as flags, apart from the strings and numbers; escapes in strings
  // are decoded to UTF-8.
  EXPECT_EQ(n.allow_true, 1);
  EXPECT_EQ(n.allow_false, 0);
  EXPECT_EQ(n.allow_null, 1);
  EXPECT_EQ(n.enum_strings, (std::vector<std::string>{"s\xC3\xA9"}));
}

TEST(CompileSchema, TypeArraysAndAlternatives) {
  SchemaNode n = property("{\"type\":[\"string\",\"null\"],\"maxLength\":4,\"minimum\":1}");
  // Several types make the node itself accept anything and move each constraint to the alternative
  // it fits. "maxLength" goes to the string, "minimum" fits neither type and is gone, and -1 on
  // the node means no limit.
  EXPECT_EQ(n.kind, kSchemaAny);
  ASSERT_EQ(n.alternatives.size(), 2u);
  EXPECT_EQ(n.alternatives[0].kind, kSchemaString);
  EXPECT_EQ(n.alternatives[0].max_length, 4);
  EXPECT_EQ(n.alternatives[1].kind, kSchemaNull);
  EXPECT_EQ(n.max_length, -1);
  EXPECT_EQ(n.has_minimum, 0);

  EXPECT_EQ(property("{\"type\":[\"integer\"]}").kind, kSchemaInteger);
  n = property("{\"type\":[\"object\",\"array\",\"integer\"],\"items\":{\"type\":\"string\"},"
               "\"properties\":{\"q\":{}},\"maximum\":3,\"pattern\":\"x\"}");
  ASSERT_EQ(n.alternatives.size(), 3u);
  // Alternatives come in a fixed order, not the declared one: the object was named first and
  // stands last.
  EXPECT_EQ(n.alternatives[0].kind, kSchemaInteger);
  EXPECT_EQ(n.alternatives[0].maximum, 3);
  EXPECT_EQ(n.alternatives[1].kind, kSchemaArray);
  ASSERT_EQ(n.alternatives[1].items.size(), 1u);
  EXPECT_EQ(n.alternatives[1].items[0].kind, kSchemaString);
  EXPECT_EQ(n.alternatives[2].kind, kSchemaObject);
  ASSERT_EQ(n.alternatives[2].properties.size(), 1u);
  EXPECT_EQ(n.alternatives[2].has_properties_keyword, 1);
  EXPECT_TRUE(n.properties.empty() && n.items.empty() && n.patterns.empty());
  // One unknown type name makes the whole list meaningless, so nothing is constrained.
  n = property("{\"type\":[\"string\",\"tuple\"]}");
  EXPECT_EQ(n.kind, kSchemaAny);
  EXPECT_TRUE(n.alternatives.empty());

  // A choice with a single branch replaces the node, and the words quoted in the description don't
  // become values.
  n = property("{\"type\":\"integer\",\"description\":\"'a' or 'b'\",\"anyOf\":[{\"type\":\"string\"}]}");
  EXPECT_EQ(n.kind, kSchemaString);
  EXPECT_TRUE(n.enum_strings.empty());
  // A branch that accepts anything makes the choice pointless, so no alternatives are kept.
  EXPECT_TRUE(property("{\"anyOf\":[{\"type\":\"string\"},{}]}").alternatives.empty());

  n = property(
      "{\"oneOf\":[{\"type\":\"string\",\"pattern\":\"^a\"},"
      "{\"anyOf\":[{\"type\":\"integer\"},{\"type\":\"boolean\"}]}]}");
  // The inner anyOf is flattened into the outer list, so alternatives don't nest here.
  ASSERT_EQ(n.alternatives.size(), 3u);
  EXPECT_EQ(n.alternatives[0].kind, kSchemaString);
  EXPECT_EQ(n.alternatives[0].patterns.size(), 1u);
  EXPECT_EQ(n.alternatives[1].kind, kSchemaInteger);
  EXPECT_EQ(n.alternatives[2].kind, kSchemaBoolean);

  n = property("{\"anyOf\":[{\"type\":\"string\"},{\"type\":\"integer\"}],\"maxLength\":3}");
  EXPECT_TRUE(n.alternatives.empty());  // the node's own constraint wins

  // The parts of an allOf are merged into the node: type and minLength come from the branches,
  // while the node's maxLength of 5 holds against the branch's 9.
  n = property("{\"allOf\":[{\"type\":\"string\",\"maxLength\":9},{\"minLength\":2}],\"maxLength\":5}");
  EXPECT_EQ(n.kind, kSchemaString);
  EXPECT_EQ(n.min_length, 2);
  EXPECT_EQ(n.max_length, 5);
}

TEST(CompileSchema, KeywordValues) {
  // 4294967296 is 2^32 and would wrap to 0 in 32 bits, forbidding any text, so it is capped at
  // INT_MAX.
  SchemaNode n = property(
      "{\"type\":\"string\",\"maxLength\":4294967296,\"minLength\":-3,\"pattern\":\"^[a-z]+$\","
      "\"format\":\"date\",\"pattern\":\"a{99}\",\"format\":\"unknown\"}");
  EXPECT_EQ(n.max_length, INT_MAX);
  EXPECT_EQ(n.min_length, -3);
  // Repeated "pattern" and "format" members add up instead of replacing each other. Two of the
  // four survive: a{99} exceeds the repeat limit and "unknown" has no pattern, so neither leaves
  // an entry. The second entry is the date format.
  ASSERT_EQ(n.patterns.size(), 2u);
  EXPECT_TRUE(regex_search(n.patterns[0], "abc"));
  EXPECT_FALSE(regex_search(n.patterns[1], "abc"));

  // Counts may be written as any JSON number: 1e3 is read as 1000 and 2.9 loses its fraction.
  n = property("{\"type\":\"array\",\"maxItems\":1e3,\"minItems\":2.9,\"uniqueItems\":true,"
               "\"items\":{\"type\":\"integer\",\"minimum\":-1.5e1}}");
  EXPECT_EQ(n.max_items, 1000);
  EXPECT_EQ(n.min_items, 2);
  EXPECT_EQ(n.unique_items, 1);
  ASSERT_EQ(n.items.size(), 1u);
  EXPECT_EQ(n.items[0].minimum, -15.0);

  n = property("{\"type\":\"number\",\"minimum\":\"5\",\"exclusiveMaximum\":7,\"multipleOf\":0.5}");
  EXPECT_EQ(n.has_minimum, 1);
  EXPECT_EQ(n.minimum, 0);
  // A numeric exclusiveMaximum supplies the bound and the exclusive flag in one, unlike the
  // boolean form, which needs a maximum beside it.
  EXPECT_EQ(n.has_maximum, 1);
  EXPECT_EQ(n.exclusive_maximum, 1);
  EXPECT_EQ(n.maximum, 7);
  EXPECT_EQ(n.multiple_of, 0.5);

  n = property("{\"type\":\"object\",\"required\":true,\"properties\":{\"q\":{}},"
               "\"additionalProperties\":{\"type\":\"string\"}}");
  EXPECT_EQ(n.kind, kSchemaObject);
  // "required" as a boolean inside a property marks that property itself, next to the list form
  // held by the parent.
  EXPECT_EQ(n.required, 1);
  EXPECT_EQ(n.has_properties_keyword, 1);
  ASSERT_EQ(n.properties.size(), 1u);
  EXPECT_EQ(n.properties[0].name, "q");
  // A nested schema without "properties" has no flat map.
  EXPECT_TRUE(property("{\"type\":\"object\",\"q\":{}}").properties.empty());
}

TEST(CompileSchema, MalformedTextEndsTheScanSafely) {
  // Each text but the last breaks off or mismatches its brackets at a different point of the scan;
  // the last is well formed but its references don't start with "#/$defs/".
  const char* texts[] = {
      "[{\"name\":\"a\",\"parameters\":{\"properties\":{\"p\":{\"type\":",
      "[{\"name\":\"a\",\"parameters\":{\"properties\":{\"p\":{\"enum\":[1,",
      "[{\"name\":\"a\",\"parameters\":{\"properties\":{\"p\":{\"anyOf\":[{},{",
      "[{\"name\":\"a\\",
      "[{\"name\":\"a\",\"parameters\":{\"required\":[\"p\"}}",
      "[{\"name\":\"a\",\"parameters\":{\"$defs\":{\"d\":{\"$ref\":\"#/d\"}},\"p\":{\"$ref\":\"d\"}}}]",
  };
  for (const char* t : texts) {
    std::vector<CompiledTool> list = compile(t);
    // Only the end of the scan and the number of tools are checked; what a broken schema compiles
    // to is left open.
    EXPECT_LE(list.size(), 1u) << t;
  }
}

// Counts the nodes that cost a budget unit. Alternatives cost none themselves, but the properties
// and items below them do.
uint64_t count_budgeted(const SchemaNode& node) {
  uint64_t n = 0;
  for (const SchemaNode& p : node.properties) n += 1 + count_budgeted(p);
  for (const SchemaNode& i : node.items) n += 1 + count_budgeted(i);
  for (const SchemaNode& a : node.alternatives) n += count_budgeted(a);
  return n;
}

TEST(CompileSchema, HostileSchemasStayBounded) {
  // A definition that refers to itself twice would expand into 2^33 nodes.
  std::vector<CompiledTool> list = compile(
      "[{\"name\":\"a\",\"parameters\":{\"properties\":{\"x\":{\"$ref\":\"#/$defs/D\"}},"
      "\"$defs\":{\"D\":{\"type\":\"object\",\"properties\":{\"l\":{\"$ref\":\"#/$defs/D\"},"
      "\"r\":{\"$ref\":\"#/$defs/D\"}}}}}},{\"name\":\"b\",\"parameters\":{\"properties\":{\"y\":{}}}}]");
  ASSERT_EQ(list.size(), 2u);
  // The walk starts below the root, so 2 is added for the roots of the two tools.
  EXPECT_LE(count_budgeted(list[0].parameters) + 2, kSchemaNodeBudget);
  EXPECT_EQ(list[1].has_parameters, 0);

  // One large definition referred to by many properties: its text would be
  // read once per reference (about 800 MB here) without the work budget.
  std::string text = "[{\"name\":\"a\",\"parameters\":{\"properties\":{";
  for (int i = 0; i < 4000; i++) {
    text += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":{\"$ref\":\"#/$defs/D\"}";
  }
  text += "},\"$defs\":{\"D\":{\"type\":\"string\",\"title\":\"" + std::string(100000, 'e') +
          "\"}}}},{\"name\":\"b\",\"parameters\":{\"properties\":{\"y\":{}}}}]";
  list = compile(text);
  ASSERT_EQ(list.size(), 2u);
  // Running out of work leaves the first tool without parameters, and since the budget is shared
  // the second gets none either.
  EXPECT_EQ(list[0].has_parameters, 0);
  EXPECT_EQ(list[1].has_parameters, 0);

  // Very many distinct quoted words in one description.
  std::string description;
  // Comparing each new word with all earlier ones would take about 450 million comparisons. No
  // type is given, which shows that an untyped property takes its values from the description too.
  for (int i = 0; i < 30000; i++) description += "'w" + std::to_string(i) + "' ";
  SchemaNode n = property("{\"description\":\"" + description + "\"}");
  EXPECT_EQ(n.enum_strings.size(), 30000u);
}

}  // namespace
