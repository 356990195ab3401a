// Tool list normalisation: the caller's tools JSON becomes the compact list
// the prompt, the grammar and the repair work with (function objects only,
// unique snake_case tool and property names, canonical type names, no
// "triggers"), together with the records that lead back to the caller's
// names. A list that cannot be normalised comes back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct PropertyRename {
  std::vector<std::string> path;  // final names of the enclosing properties, outermost first
  std::string new_name;
  std::string given_name;
};

struct ToolRename {
  std::string name;        // final name, as written into the text
  std::string given_name;  // the caller's name
  std::vector<PropertyRename> property_renames;  // in the order first met
};

struct NormalizedTools {
  std::string text;                // normalised text, or the input unchanged
  std::vector<ToolRename> renames;  // empty when the input came back unchanged
};

struct JsonValue;

// Bytes of rename records and path copies one normalize_tools_json call may
// build, over all its tools.
constexpr uint64_t kRenameByteBudget = uint64_t(64) << 20;

// Lookups over one tool's property renames, so that a tool with very many
// properties is still named in linear time. Keys encode a path and a name.
struct PropertyNameIndex {
  std::unordered_map<std::string, std::string> new_by_given;  // (path, given) -> new name
  std::unordered_map<std::string, std::string> given_by_new;  // (path, new) -> given name
  // (path, snake_case name) -> the lowest number that may still be free; names
  // are only ever added, so every number below it stays taken.
  std::unordered_map<std::string, uint64_t> next_number;
  // Every record holds its whole path by value, so a long property name with
  // many properties below it costs its length once per record. The bytes
  // that records and path copies may still take; once they run out the
  // normalisation stops (`exhausted`) and the caller's text is used as it is.
  uint64_t byte_budget = kRenameByteBudget;
  bool exhausted = false;
};

// Takes `bytes` from the index's budget; false (and `exhausted` set) when
// the budget does not hold them.
bool charge_rename_bytes(PropertyNameIndex& index, uint64_t bytes);

PropertyNameIndex index_property_renames(const ToolRename& tool);

NormalizedTools normalize_tools_json(const std::string& text);
std::string to_snake_case(const std::string& name);
std::string unique_property_name(ToolRename& tool, const std::vector<std::string>& path,
                                 const std::string& given_name);
// The same, keeping `index` in step with the tool's records (the index must
// describe every record the tool already has).
std::string unique_property_name(ToolRename& tool, PropertyNameIndex& index,
                                 const std::vector<std::string>& path,
                                 const std::string& given_name);
bool property_name_taken(const ToolRename& tool, const std::vector<std::string>& path,
                         const std::string& given_name, const std::string& candidate);
void remove_trigger_members(JsonValue& object);
