// Every public tool declaration of the corpus (when it is present) is
// normalised and compiled: nothing crashes, the budgets hold, the compiled
// list matches the normalised names, and the renames lead back to every
// property name the caller wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/normalize_tools.h"
#include "schema/restore_names.h"
#include "schema/schema_compile.h"

namespace {

const std::string kBfclDir = std::string(VARNEL_CORPORA_DIR) + "/bfcl";

// Blank lines and lines that do not parse to an object are dropped without a failure. A file that
// cannot be opened gives an empty list: the test accepts that for an answers file, but asserts
// that a questions file yields entries.
std::vector<JsonValue> read_lines(const std::string& path) {
  std::vector<JsonValue> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    JsonValue v = parse_json_text(line);
    if (v.kind == kJsonObject) out.push_back(std::move(v));
  }
  return out;
}

// An arguments object shaped by a schema's nested "properties" (through
// array items too), with null leaves: the same walk over the caller's schema
// and over the normalised one yields the caller's and the final keys.
JsonValue arguments_for(const JsonValue& schema, int depth) {
  // The leaf value is null whatever the declared type, so only keys and nesting reach the
  // comparison. For example, a property "a" whose items declare a property "b" gives
  // {"a":[{"b":null}]}.
  JsonValue out;
  out.kind = kJsonNull;
  // The depth cap bounds the recursion. It cuts the caller's tree and the normalised tree at the
  // same level, so the cut itself makes no difference between them.
  if (schema.kind != kJsonObject || depth > 40) return out;
  const JsonMember* properties = find_json_member(schema, "properties");
  // "properties" is looked at before "items", so a schema holding both is walked as an object. An
  // empty "properties" still gives an empty object, not null.
  if (properties != nullptr && properties->value.kind == kJsonObject) {
    out.kind = kJsonObject;
    for (const JsonMember& m : properties->value.members) {
      out.members.push_back(JsonMember{m.key, arguments_for(m.value, depth + 1)});
    }
    return out;
  }
  const JsonMember* items = find_json_member(schema, "items");
  // Only a single item schema is followed, and one element is enough to carry its keys. Any other
  // form of "items" leaves a null leaf.
  if (items != nullptr && items->value.kind == kJsonObject) {
    out.kind = kJsonArray;
    out.items.push_back(arguments_for(items->value, depth + 1));
  }
  return out;
}

struct TreeStats {
  uint64_t budgeted = 0;  // properties and item schemas
  uint32_t depth = 0;
};

// Adds to the stats without resetting them, and leaves the starting node out of the count. A
// parameters object with one array property whose items are strings gives budgeted 2 and depth 2;
// the caller then adds 1 for the root.
void measure(const SchemaNode& node, uint32_t depth, TreeStats& stats) {
  stats.depth = std::max(stats.depth, depth);
  for (const SchemaNode& p : node.properties) {
    stats.budgeted++;
    measure(p, depth + 1, stats);
  }
  for (const SchemaNode& i : node.items) {
    stats.budgeted++;
    measure(i, depth + 1, stats);
  }
  // An alternative deepens the tree but is not itself counted; the properties and items below it
  // are.
  for (const SchemaNode& a : node.alternatives) measure(a, depth + 1, stats);
}

TEST(BfclCorpus, NormaliseCompileAndRestoreEveryDeclaration) {
  const char* files[] = {"BFCL_v4_irrelevance.json", "BFCL_v4_multiple.json",
                         "BFCL_v4_parallel.json", "BFCL_v4_parallel_multiple.json",
                         "BFCL_v4_simple_python.json"};
  // Only the first file is probed. Once it exists the corpus is taken as present, and another file
  // that is missing or empty fails the test instead of skipping it.
  if (!std::ifstream(kBfclDir + "/" + files[0]).good()) GTEST_SKIP() << "no corpus at " << kBfclDir << " (set the folder with -DVARNEL_CORPORA_DIR=...)";

  size_t tools_seen = 0;
  size_t calls_checked = 0;
  for (const char* file : files) {
    std::map<std::string, const JsonValue*> entries;
    std::vector<JsonValue> lines = read_lines(kBfclDir + "/" + file);
    std::vector<JsonValue> answers = read_lines(kBfclDir + "/possible_answer/" + file);
    // The pointers refer to elements of the answers vector, which must not grow or move while this
    // map is in use. If an id occurs twice, the later line wins.
    std::map<std::string, const JsonValue*> answer_by_id;
    for (const JsonValue& a : answers) {
      const JsonMember* id = find_json_member(a, "id");
      if (id != nullptr) answer_by_id[id->value.text] = &a;
    }
    ASSERT_FALSE(lines.empty()) << file;
    for (const JsonValue& entry : lines) {
      const JsonMember* id = find_json_member(entry, "id");
      const JsonMember* functions = find_json_member(entry, "function");
      ASSERT_TRUE(id != nullptr && functions != nullptr && functions->value.kind == kJsonArray);
      const std::string where = std::string(file) + " " + id->value.text;
      std::string caller_text;
      write_json(caller_text, functions->value);

      NormalizedTools normalized = normalize_tools_json(caller_text);
      const std::vector<JsonValue>& declared = functions->value.items;
      // The declarations, renames, normalised list and compiled tools are matched by index alone.
      // These size checks are fatal because the loop below indexes all four with the same i.
      ASSERT_EQ(normalized.renames.size(), declared.size()) << where;
      JsonValue normalized_list = parse_json_text(normalized.text);
      ASSERT_EQ(normalized_list.kind, kJsonArray) << where;
      ASSERT_EQ(normalized_list.items.size(), declared.size()) << where;

      std::vector<CompiledTool> compiled;
      build_argument_validators(compiled, normalized.text.c_str());
      ASSERT_EQ(compiled.size(), declared.size()) << where;

      std::set<std::string> final_names;
      // The budget is held against all tools of one entry together, so this sum starts again for
      // each entry and is checked after the loop over its tools.
      uint64_t budgeted = 0;
      for (size_t i = 0; i < declared.size(); i++) {
        const ToolRename& rename = normalized.renames[i];
        EXPECT_EQ(rename.given_name, find_json_member(declared[i], "name")->value.text) << where;
        EXPECT_EQ(compiled[i].name, rename.name) << where;
        // The insertion fails when two tools of the entry end up with the same final name, which
        // would make a call by that name ambiguous.
        EXPECT_TRUE(final_names.insert(rename.name).second) << where << " " << rename.name;
        for (char c : rename.name) {
          EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
              << where << " " << rename.name;
        }

        TreeStats stats;
        measure(compiled[i].parameters, 0, stats);
        // The extra one stands for the tool's root parameters node, which the walk does not count.
        budgeted += stats.budgeted + 1;
        EXPECT_LE(stats.depth, 34u) << where;

        const JsonMember* caller_params = find_json_member(declared[i], "parameters");
        const JsonMember* final_params = find_json_member(normalized_list.items[i], "parameters");
        // A tool declared without parameters has no keys to restore, so it also stays out of the
        // tools_seen total.
        if (caller_params == nullptr) continue;
        ASSERT_NE(final_params, nullptr) << where;
        JsonValue expected = arguments_for(caller_params->value, 0);
        JsonValue written = arguments_for(final_params->value, 0);
        // The tree built from the normalised schema starts with the final keys and is rewritten in
        // place. A key lost, added or not restored at any level the walk reaches makes the two
        // texts differ.
        restore_argument_keys(written, rename, {});
        std::string expected_text, restored_text;
        write_json(expected_text, expected);
        write_json(restored_text, written);
        EXPECT_EQ(restored_text, expected_text) << where;
        tools_seen++;
      }
      EXPECT_LE(budgeted, kSchemaNodeBudget) << where;

      // The ground-truth calls name the caller's tools and keys: each maps
      // to a final name and back.
      auto answer = answer_by_id.find(id->value.text);
      // Entries without a ground truth have still had their normalising, compiling and renaming
      // checked above; only the check of calls is left out.
      if (answer == answer_by_id.end()) continue;
      const JsonMember* truth = find_json_member(*answer->second, "ground_truth");
      if (truth == nullptr || truth->value.kind != kJsonArray) continue;
      for (const JsonValue& call : truth->value.items) {
        // A ground-truth call is read as an object with a single member, whose key is the caller's
        // tool name and whose value holds the arguments.
        if (call.kind != kJsonObject || call.members.size() != 1) continue;
        const JsonMember& named = call.members[0];
        const ToolRename* rename = nullptr;
        const JsonValue* declaration = nullptr;
        for (size_t i = 0; i < declared.size(); i++) {
          if (normalized.renames[i].given_name == named.key) {
            rename = &normalized.renames[i];
            declaration = &declared[i];
          }
        }
        ASSERT_NE(rename, nullptr) << where << " " << named.key;
        const JsonMember* params = find_json_member(*declaration, "parameters");
        const JsonMember* props =
            params == nullptr ? nullptr : find_json_member(params->value, "properties");
        if (props == nullptr) continue;
        for (const JsonMember& argument : named.value.members) {
          // A few answers name arguments their tool does not declare.
          if (find_json_member(props->value, argument.key) == nullptr) continue;
          const PropertyRename* record = nullptr;
          for (const PropertyRename& p : rename->property_renames) {
            // Only records with an empty path are considered, since these arguments sit at the top
            // level of the call. A nested property may bear the same given name under another
            // path.
            if (p.path.empty() && p.given_name == argument.key) record = &p;
          }
          ASSERT_NE(record, nullptr) << where << " " << argument.key;
          // The record was found by the caller's key; looking up its new name must lead back to
          // that same key, which checks the opposite direction.
          EXPECT_EQ(lookup_given_key(*rename, {}, record->new_name), argument.key) << where;
          calls_checked++;
        }
      }
    }
  }
  // These floors keep the test from passing on a nearly empty run, as when most tools lack
  // parameters or most answers are skipped by the continue statements above.
  EXPECT_GT(tools_seen, 1500u);
  EXPECT_GT(calls_checked, 1000u);
}

}  // namespace
