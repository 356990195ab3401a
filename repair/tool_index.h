// The tool parameter index: what each declared tool says about its
// parameters (required, type, items type, enum, default, description), read
// once per repair from the normalised tools JSON, and the lookups the
// repair passes make on it by tool name and argument key. Names are
// compared byte for byte; the last declaration of a tool and key counts.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/schema_node.h"

struct ParamInfo {
  uint8_t known = 0;  // 1 for every record read from the tools JSON
  uint8_t required = 0;
  uint8_t has_enum = 0;
  uint8_t has_default = 0;   // a boolean, number or string default
  std::string default_text;  // a boolean or number as written, a string decoded
  std::string description;
  std::string type;                      // "type", ASCII lower-cased; empty when not a string
  std::string items_type;                // "type" of the "items" schema, lower-cased
  std::vector<std::string> enum_values;  // the enum's strings in declared order
};

struct ParamEntry {
  std::string key;
  ParamInfo info;
};

struct ToolInfo {
  std::string name;
  std::string description;         // empty when absent or not a string
  std::vector<ParamEntry> params;  // declared order
};

// The ToolInfo records in the order of the tools array (a tool or key given
// twice gives two records), with lookup tables over them. The tables hold
// positions, so copies of an index stay valid.
struct ToolIndex {
  std::vector<ToolInfo> tools;
  // tool name -> positions of its first and last record in `tools`
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> by_name;
  // (tool name, key) -> the last declaration, as {tool position, param position}
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> last_param;
};

// Reads the index from a tools JSON text (an array of tool objects; blanks
// may follow it). Anything else gives an empty index.
ToolIndex build_tool_index(const std::string& tools_json);

// What the tool says about the member's key: the last declaration of the
// tool and key, its enum completed from the compiled tools (when given) by
// a direct property of the same name compiled as an enum. The all-zero
// record when nothing is declared.
ParamInfo find_param_info(const ToolIndex& index, const std::vector<CompiledTool>* compiled_tools,
                          const std::string& tool_name, const JsonMember& member);
ParamInfo find_param_info(const ToolIndex& index, const std::vector<CompiledTool>* compiled_tools,
                          const std::string& tool_name, const std::string& key);

// The last ToolInfo with this name, or null.
const ToolInfo* find_tool_info(const ToolIndex& index, const std::string& tool_name);

// The first tool of this name's name, a space and its description; the tool
// name alone when none is declared.
std::string tool_context_text(const ToolIndex& index, const std::string& tool_name);

// `required` of find_param_info without compiled tools.
bool is_param_required(const ToolIndex& index, const std::string& tool_name,
                       const JsonMember& member);
