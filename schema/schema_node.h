// Compiled tool schemas: what the decoder, the repair and the validation
// block read instead of the tools JSON. One CompiledTool per declared tool,
// holding the tree of SchemaNodes compiled from its "parameters" object.
// Nodes own their children by value, so copying a node copies its subtree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/regex_program.h"

enum SchemaKind : uint32_t {
  kSchemaAny = 0,
  kSchemaNumber = 1,   // "number", "float"
  kSchemaInteger = 2,  // "integer"
  kSchemaBoolean = 3,  // "boolean"
  kSchemaString = 4,   // "string"
  kSchemaArray = 5,    // "array"
  kSchemaObject = 6,   // "object", "dict"; always a tool's parameters root
  kSchemaNull = 7,     // "null"
  kSchemaEnum = 8,     // the node lists permitted values
};

struct SchemaNode {
  std::string name;                       // property name; empty for roots, items, alternatives
  uint32_t kind = kSchemaAny;             // SchemaKind
  uint8_t required = 0;
  uint8_t grounded = 0;                   // the value must occur in the conversation
  std::vector<std::string> enum_strings;  // permitted strings, decoded
  std::vector<std::string> enum_numbers;  // permitted numbers, as written
  uint8_t allow_true = 0;
  uint8_t allow_false = 0;
  uint8_t allow_null = 0;
  uint8_t has_minimum = 0;
  uint8_t has_maximum = 0;
  uint8_t exclusive_minimum = 0;
  uint8_t exclusive_maximum = 0;
  double minimum = 0;
  double maximum = 0;
  double multiple_of = 0;                 // not above 0: no rule
  int32_t min_length = -1;                // code points; negative: unset
  int32_t max_length = -1;
  std::vector<RegexProgram> patterns;     // a string must contain a match of each
  std::vector<SchemaNode> properties;     // declared order, names unique
  std::vector<SchemaNode> items;          // item schema (normally none or one)
  std::vector<SchemaNode> alternatives;   // at least one must hold; only on kind any
  int32_t min_items = -1;
  int32_t max_items = -1;
  uint8_t unique_items = 0;
  uint8_t has_properties_keyword = 0;     // the schema had a "properties" object
};

struct CompiledTool {
  std::string name;            // final (normalised) tool name
  uint8_t has_parameters = 0;  // 1: argument checks apply
  SchemaNode parameters;       // kind object when "parameters" was an object, else any
};

constexpr uint32_t kSchemaMaxDepth = 32;
constexpr uint64_t kSchemaNodeBudget = 8192;
// Bytes of schema text one compilation may scan (and of pattern programs it
// may build). "$ref" lets one large definition be compiled once per
// reference, so the node budget alone bounds neither time nor memory; when
// this runs out, the node budget is spent too and the rest stays
// unconstrained, as with any exhausted budget.
constexpr uint64_t kSchemaWorkBudget = uint64_t(64) << 20;

struct SchemaCompileContext {
  uint64_t defs_offset = 0;   // the current tool's "$defs"/"definitions" object; 0: none
  uint64_t node_budget = kSchemaNodeBudget;  // nodes this compilation may still create
  uint64_t work_budget = kSchemaWorkBudget;  // bytes it may still scan
};
