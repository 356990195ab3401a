// Normalisation of one tool's "parameters" schema, in place: property keys
// get their final names (recorded in the tool's ToolRename), the names that
// "required", "dependentRequired" and "dependentSchemas" refer to follow, and
// type names become canonical. Also the table of JSON-Schema keywords that a
// flat parameter map does not treat as properties.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/normalize_tools.h"

struct KeyRename {
  std::string old_key;
  std::string new_key;
};

constexpr size_t kSchemaKeywordCount = 42;
// Ascending byte order.
extern const char* const kSchemaKeywords[kSchemaKeywordCount];

bool is_schema_keyword(const std::string& key);
bool is_subschema_keyword(const std::string& key);
bool is_subschema_list_keyword(const std::string& key);

void normalize_schema(JsonValue& value, ToolRename& tool, const std::vector<std::string>& path,
                      bool top_level);
void rename_properties(JsonValue& object, ToolRename& tool, const std::vector<std::string>& path,
                       std::vector<KeyRename>& key_renames, bool flat);
// The same two with a name index for the tool (see PropertyNameIndex).
void normalize_schema(JsonValue& value, ToolRename& tool, PropertyNameIndex& index,
                      const std::vector<std::string>& path, bool top_level);
void rename_properties(JsonValue& object, ToolRename& tool, PropertyNameIndex& index,
                       const std::vector<std::string>& path, std::vector<KeyRename>& key_renames,
                       bool flat);
std::string normalize_type_name(const std::string& name);
