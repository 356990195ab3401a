/*
 * Rewrites a tool's parameter schema in place, giving properties the names chosen by
 * unique_property_name and folding type spellings onto a small set of type names. normalize_schema
 * handles one schema level and rename_properties one map of properties; they call each other down
 * the tree. Each level collects its old-to-new key records first, then uses them to correct the
 * keywords that refer to properties by name. The ToolRename and PropertyNameIndex are shared by
 * the whole walk, and once the index is exhausted no further level is entered.
 */
#include "schema/schema_normalize.h"

#include <unordered_map>

// The order is free because lookup is a linear scan, but the number of entries must equal
// kSchemaKeywordCount: a shortfall would leave null pointers that in_list compares with a string.
const char* const kSchemaKeywords[kSchemaKeywordCount] = {
    "$defs",        "$id",
    "$ref",         "$schema",
    "additionalProperties", "allOf",
    "anyOf",        "const",
    "contains",     "default",
    "definitions",  "dependentRequired",
    "dependentSchemas", "description",
    "else",         "enum",
    "examples",     "exclusiveMaximum",
    "exclusiveMinimum", "format",
    "if",           "items",
    "maxItems",     "maxLength",
    "maximum",      "minItems",
    "minLength",    "minimum",
    "multipleOf",   "not",
    "oneOf",        "pattern",
    "patternProperties", "prefixItems",
    "properties",   "propertyNames",
    "required",     "then",
    "title",        "type",
    "unevaluatedProperties", "uniqueItems",
};

namespace {

bool in_list(const std::string& key, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (key == list[i]) return true;
  }
  return false;
}

// The first record per old key, as lookups in a level's renames take it.
using KeyMap = std::unordered_map<std::string, std::string>;

// emplace ignores a key that is already present, so with records a to x and then a to y, "a" maps
// to x.
KeyMap first_key_renames(const std::vector<KeyRename>& renames) {
  KeyMap map;
  for (const KeyRename& r : renames) map.emplace(r.old_key, r.new_key);
  return map;
}

// Looks up once and does not follow chains: with a to b and b to c, "a" becomes "b". A name
// without a record stays as it is.
void map_string(std::string& s, const KeyMap& map) {
  auto it = map.find(s);
  if (it != map.end()) s = it->second;
}

void map_string_items(JsonValue& array, const KeyMap& map) {
  for (JsonValue& item : array.items) {
    if (item.kind == kJsonString) map_string(item.text, map);
  }
}

}  // namespace

bool is_schema_keyword(const std::string& key) {
  return in_list(key, kSchemaKeywords, kSchemaKeywordCount);
}

bool is_subschema_keyword(const std::string& key) {
  static const char* const kList[] = {"items", "contains", "additionalProperties", "propertyNames",
                                      "not",   "if",       "then",
                                      "else",  "unevaluatedProperties", "contentSchema"};
  return in_list(key, kList, sizeof(kList) / sizeof(kList[0]));
}

bool is_subschema_list_keyword(const std::string& key) {
  static const char* const kList[] = {"allOf", "anyOf", "oneOf", "prefixItems"};
  return in_list(key, kList, sizeof(kList) / sizeof(kList[0]));
}

// Folds ASCII case, drops spaces, hyphens and underscores, and cuts at the first '<' or '[' before
// the lookup: "List<String>" becomes "list", then "array". An unknown name is returned in its
// original spelling.
std::string normalize_type_name(const std::string& name) {
  const bool array_suffix =
      name.size() >= 2 && name[name.size() - 2] == '[' && name[name.size() - 1] == ']';
  // Must precede the cut at '[', which would turn "string[]" into "string".
  if (array_suffix) return "array";
  std::string key;
  for (char c : name) {
    if (c == '<' || c == '[') break;
    if (c == ' ' || c == '-' || c == '_') continue;
    key += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  // Left-hand entries must be lower case without separators, since they are compared with the
  // folded key.
  static const char* const kTable[][2] = {
      {"string", "string"},   {"char", "string"},     {"character", "string"},
      {"boolean", "boolean"}, {"bool", "boolean"},    {"int", "integer"},
      {"integer", "integer"}, {"long", "integer"},    {"short", "integer"},
      {"byte", "integer"},    {"biginteger", "integer"}, {"float", "number"},
      {"double", "number"},   {"decimal", "number"},  {"bigdecimal", "number"},
      {"number", "number"},   {"array", "array"},     {"list", "array"},
      {"arraylist", "array"}, {"set", "array"},       {"tuple", "array"},
      {"object", "object"},   {"dict", "object"},     {"dictionary", "object"},
      {"map", "object"},      {"hashmap", "object"},  {"null", "null"},
      {"none", "null"},       {"any", "string"},
  };
  for (const auto& row : kTable) {
    if (key == row[0]) return row[1];
  }
  return name;
}

// Renames the whole level before descending, so nested paths are built from final names. With
// `flat`, the object is itself the schema, so keys that are schema keywords keep their name and
// are not entered as properties.
void rename_properties(JsonValue& object, ToolRename& tool, PropertyNameIndex& index,
                       const std::vector<std::string>& path, std::vector<KeyRename>& key_renames,
                       bool flat) {
  if (object.kind != kJsonObject || index.exhausted) return;
  for (JsonMember& m : object.members) {
    if (flat && is_schema_keyword(m.key)) continue;
    std::string final_name = unique_property_name(tool, index, path, m.key);
    key_renames.push_back(KeyRename{m.key, final_name});
    m.key = final_name;
  }
  // Pays for the path copy before making it: parts "a" and "bc" cost 17 + 18 = 35. On refusal the
  // nested schemas are skipped, but this level's records are already in key_renames for the
  // caller's fix-ups.
  uint64_t path_bytes = 0;
  for (const std::string& part : path) path_bytes += part.size() + 16;
  if (!charge_rename_bytes(index, path_bytes)) return;
  std::vector<std::string> inner = path;
  for (JsonMember& m : object.members) {
    if (flat && is_schema_keyword(m.key)) continue;
    inner.push_back(m.key);
    normalize_schema(m.value, tool, index, inner, false);
    inner.pop_back();
  }
}

void normalize_schema(JsonValue& value, ToolRename& tool, PropertyNameIndex& index,
                      const std::vector<std::string>& path, bool top_level) {
  // Boolean schemas, such as "additionalProperties": false, and an "items" array leave here
  // unchanged.
  if (value.kind != kJsonObject || index.exhausted) return;
  std::vector<KeyRename> renames;

  JsonMember* properties = find_json_member(value, "properties");
  if (properties != nullptr && properties->value.kind == kJsonObject) {
    rename_properties(properties->value, tool, index, path, renames, false);
  } else if (top_level) {
    // Only a root without a "properties" object is read as a bare map of properties; nested calls
    // pass top_level as false.
    rename_properties(value, tool, index, path, renames, true);
  }
  const KeyMap map = first_key_renames(renames);

  // Has to follow the renaming, as the map is built from its records.
  JsonMember* required = find_json_member(value, "required");
  if (required != nullptr && required->value.kind == kJsonArray) {
    map_string_items(required->value, map);
  }
  JsonMember* dependent_required = find_json_member(value, "dependentRequired");
  if (dependent_required != nullptr && dependent_required->value.kind == kJsonObject) {
    for (JsonMember& m : dependent_required->value.members) {
      map_string(m.key, map);
      if (m.value.kind == kJsonArray) map_string_items(m.value, map);
    }
  }
  // These schemas describe the same object as the enclosing one, so the path is not extended.
  JsonMember* dependent_schemas = find_json_member(value, "dependentSchemas");
  if (dependent_schemas != nullptr && dependent_schemas->value.kind == kJsonObject) {
    for (JsonMember& m : dependent_schemas->value.members) {
      map_string(m.key, map);
      normalize_schema(m.value, tool, index, path, false);
    }
  }
  JsonMember* type = find_json_member(value, "type");
  if (type != nullptr) {
    if (type->value.kind == kJsonString) {
      type->value.text = normalize_type_name(type->value.text);
    } else if (type->value.kind == kJsonArray) {
      for (JsonValue& item : type->value.items) {
        if (item.kind == kJsonString) item.text = normalize_type_name(item.text);
      }
    }
  }
  // "properties" and "dependentSchemas" are in neither list, so subtrees handled above are not
  // renamed a second time.
  for (JsonMember& m : value.members) {
    if (is_subschema_keyword(m.key)) {
      normalize_schema(m.value, tool, index, path, false);
    } else if (is_subschema_list_keyword(m.key) && m.value.kind == kJsonArray) {
      for (JsonValue& item : m.value.items) normalize_schema(item, tool, index, path, false);
    }
  }
}

// Builds the index once for the whole walk, so exhaustion in one subtree also stops its siblings.
void normalize_schema(JsonValue& value, ToolRename& tool, const std::vector<std::string>& path,
                      bool top_level) {
  PropertyNameIndex index = index_property_renames(tool);
  normalize_schema(value, tool, index, path, top_level);
}

// Appends to key_renames without clearing it; earlier records win in first_key_renames.
void rename_properties(JsonValue& object, ToolRename& tool, const std::vector<std::string>& path,
                       std::vector<KeyRename>& key_renames, bool flat) {
  PropertyNameIndex index = index_property_renames(tool);
  rename_properties(object, tool, index, path, key_renames, flat);
}
