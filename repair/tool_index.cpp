/*
 * Turns the tools JSON into a list of records once and answers later lookups from two hash tables
 * of positions in that list. build_tool_index parses the text and passes each named item to
 * read_tool, which passes each accepted property to read_param. The tables are filled when the
 * list is complete. find_param_info reads one table and lets the compiled tools add an enum, and
 * is_param_required goes through it. A tool name declared twice keeps both records: find_tool_info
 * picks the last, tool_context_text the first.
 */
#include "repair/tool_index.h"

#include <unordered_set>

#include "repair/text_utils.h"
#include "schema/schema_normalize.h"

namespace {

// One key for a (tool name, parameter key) pair: the name's length, the
// name, then the key, so that no two pairs share a key.
std::string pair_key(const std::string& tool_name, const std::string& key) {
  // Without the length, ("ab", "c") and ("a", "bc") would both give "abc"; the leading 2 and 1
  // keep them apart.
  uint64_t size = tool_name.size();
  std::string out(reinterpret_cast<const char*>(&size), sizeof size);
  out += tool_name;
  out += key;
  return out;
}

// The result points into `object`, so it must not outlive it.
const JsonValue* member_value(const JsonValue& object, const char* key) {
  const JsonMember* m = find_json_member(object, key);
  return m ? &m->value : nullptr;
}

// Null for an absent member and for one of another kind, so callers treat a wrongly typed member
// like a missing one.
const std::string* string_member(const JsonValue& object, const char* key) {
  const JsonValue* v = member_value(object, key);
  return v && v->kind == kJsonString ? &v->text : nullptr;
}

// Reads one property object; `required` holds the names a properties-form
// "required" array lists, `flat` says the property sits in a flat map.
ParamInfo read_param(const std::string& key, const JsonValue& property, bool flat,
                     const std::unordered_set<std::string>& required) {
  ParamInfo info;
  info.known = 1;
  if (const std::string* d = string_member(property, "description")) info.description = *d;
  const JsonValue* e = member_value(property, "enum");
  // An empty array counts as no enum. An array without strings, such as [1, 2], still sets
  // has_enum but leaves enum_values empty, which find_param_info may then fill.
  if (e && e->kind == kJsonArray && !e->items.empty()) {
    info.has_enum = 1;
    for (const JsonValue& item : e->items)
      if (item.kind == kJsonString) info.enum_values.push_back(item.text);
  }
  if (const std::string* t = string_member(property, "type")) info.type = to_lower_copy(*t);
  const JsonValue* d = member_value(property, "default");
  if (d && (d->kind == kJsonBool || d->kind == kJsonNumber || d->kind == kJsonString)) {
    // The flag is needed beside the text because an empty string is a default too.
    info.has_default = 1;
    info.default_text = d->text;
  }
  const JsonValue* items = member_value(property, "items");
  if (items && items->kind == kJsonObject)
    if (const std::string* t = string_member(*items, "type")) info.items_type = to_lower_copy(*t);
  // A flat property carries its own boolean "required"; in the properties form the enclosing
  // schema lists the names.
  if (flat) {
    const JsonValue* r = member_value(property, "required");
    info.required = r && r->kind == kJsonBool && r->text == "true";
  } else {
    info.required = required.count(key) > 0;
  }
  return info;
}

ToolInfo read_tool(const JsonValue& item, const std::string& name) {
  ToolInfo tool;
  tool.name = name;
  if (const std::string* d = string_member(item, "description")) tool.description = *d;
  const JsonValue* parameters = member_value(item, "parameters");
  // A tool without a parameters object is still recorded, so lookups by its name succeed.
  if (!parameters || parameters->kind != kJsonObject) return tool;

  const JsonValue* map = member_value(*parameters, "properties");
  // With no "properties" object, `parameters` itself maps names to properties, as in {"city":
  // {"type": "string"}}.
  const bool flat = !map || map->kind != kJsonObject;
  if (flat) map = parameters;
  // The names "required" lists, gathered once so that each property is
  // looked up in constant time.
  std::unordered_set<std::string> required;
  const JsonValue* r = member_value(*parameters, "required");
  if (!flat && r && r->kind == kJsonArray)
    for (const JsonValue& name_item : r->items)
      if (name_item.kind == kJsonString) required.insert(name_item.text);

  for (const JsonMember& m : map->members) {
    // In a flat map this also drops plain schema members such as "type": "object", whose value is
    // a string.
    if (m.value.kind != kJsonObject) continue;
    // A flat map shares its object with the schema's own keywords: such a
    // member is a parameter only when it looks like one.
    if (flat && is_schema_keyword(m.key) && !find_json_member(m.value, "type") &&
        !find_json_member(m.value, "description"))
      continue;
    tool.params.push_back(ParamEntry{m.key, read_param(m.key, m.value, flat, required)});
  }
  return tool;
}

}  // namespace

ToolIndex build_tool_index(const std::string& tools_json) {
  ToolIndex index;
  if (tools_json.empty()) return index;
  JsonValue list = parse_json_text(tools_json);
  if (list.kind != kJsonArray) return index;
  for (const JsonValue& item : list.items) {
    const std::string* name = string_member(item, "name");
    // Nameless items get no record, so a position counts named tools and can be lower than the
    // place in the JSON array.
    if (!name) continue;
    index.tools.push_back(read_tool(item, *name));
  }
  for (uint32_t t = 0; t < index.tools.size(); ++t) {
    const ToolInfo& tool = index.tools[t];
    // try_emplace leaves an existing entry alone, which keeps the first position; the next line
    // moves the last one. A name at 0 and 2 ends as {0, 2}.
    auto placed = index.by_name.try_emplace(tool.name, t, t);
    placed.first->second.second = t;
    // Later declarations overwrite earlier ones key by key, not tool by tool. If record 0 declares
    // a and b and record 2 only a, then a gives {2, 0} and b still gives {0, 1}.
    for (uint32_t p = 0; p < tool.params.size(); ++p)
      index.last_param[pair_key(tool.name, tool.params[p].key)] = {t, p};
  }
  return index;
}

ParamInfo find_param_info(const ToolIndex& index, const std::vector<CompiledTool>* compiled_tools,
                          const std::string& tool_name, const std::string& key) {
  ParamInfo info;
  auto found = index.last_param.find(pair_key(tool_name, key));
  if (found != index.last_param.end())
    info = index.tools[found->second.first].params[found->second.second].info;
  // The record is a copy, so this merge leaves the index as it was. Strings from the tools JSON
  // win over compiled ones, and an undeclared parameter can gain an enum while `known` stays 0.
  if (compiled_tools) {
    for (const CompiledTool& tool : *compiled_tools) {
      if (tool.name != tool_name) continue;
      for (const SchemaNode& property : tool.parameters.properties) {
        if (property.name != key || property.kind != kSchemaEnum) continue;
        info.has_enum = 1;
        if (info.enum_values.empty()) info.enum_values = property.enum_strings;
      }
    }
  }
  return info;
}

ParamInfo find_param_info(const ToolIndex& index, const std::vector<CompiledTool>* compiled_tools,
                          const std::string& tool_name, const JsonMember& member) {
  return find_param_info(index, compiled_tools, tool_name, member.key);
}

// The pointer leads into index.tools and holds only while that vector is alive and unchanged.
const ToolInfo* find_tool_info(const ToolIndex& index, const std::string& tool_name) {
  auto found = index.by_name.find(tool_name);
  return found == index.by_name.end() ? nullptr : &index.tools[found->second.second];
}

std::string tool_context_text(const ToolIndex& index, const std::string& tool_name) {
  auto found = index.by_name.find(tool_name);
  if (found == index.by_name.end()) return tool_name;
  const ToolInfo& tool = index.tools[found->second.first];
  return tool.name + " " + tool.description;
}

bool is_param_required(const ToolIndex& index, const std::string& tool_name,
                       const JsonMember& member) {
  return find_param_info(index, nullptr, tool_name, member).required == 1;
}
