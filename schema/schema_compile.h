// The schema compiler: walks compact tools JSON (the output of write_json)
// by byte offsets and builds one CompiledTool per tool object. Nothing is
// reported: unusable keywords, patterns and schemas leave nodes
// unconstrained, and the depth (32) and node (8192) budgets bound the work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/schema_node.h"

// Replaces `list` by the tools compiled from `text`, a NUL-terminated compact
// JSON array of tool objects (null or empty gives the empty list).
void build_argument_validators(std::vector<CompiledTool>& list, const char* text);

// Member scanner over compact text.
struct JsonMemberCursor {
  const std::string* text = nullptr;
  uint64_t offset = 0;
  std::string key;             // the last member's decoded key
  uint64_t value_offset = 0;   // offset of the last member's value
  SchemaCompileContext* context = nullptr;  // when set, the bytes read are charged to it
};

bool next_schema_member(JsonMemberCursor& cursor);
uint64_t skip_compact_json_value(const std::string& text, uint64_t offset);
uint64_t find_schema_defs(const std::string& text, uint64_t offset);

void compile_properties(const std::string& text, uint64_t offset, SchemaNode& node,
                        SchemaCompileContext& context, uint32_t depth);
void compile_schema(const std::string& text, uint64_t offset, SchemaNode& node,
                    SchemaCompileContext& context, uint32_t depth);

uint64_t resolve_schema_ref(const std::string& text, uint64_t offset, uint64_t defs_offset);
// The same, charging the bytes it reads to `context`.
uint64_t resolve_schema_ref(const std::string& text, uint64_t offset, uint64_t defs_offset,
                            SchemaCompileContext* context);
// Takes `bytes` from the work budget; an exhausted work budget also spends
// the node budget.
void charge_schema_work(SchemaCompileContext& context, uint64_t bytes);
uint32_t schema_type_kind(const std::string& type_name);
bool add_const_value(const std::string& text, uint64_t offset, SchemaNode& node);
void set_enum_values(const std::string& text, uint64_t offset, SchemaNode& node);
std::vector<std::string> enum_from_description(const std::string& description);
std::vector<std::string> quoted_tokens(const std::string& text, char quote);
bool name_contains(const std::string& name, const std::string& part);
