// Matching of a call's arguments against the chosen tool's compiled schema,
// one byte at a time. Alternatives (anyOf, oneOf, type lists) are followed
// as several readings at once: each reading is a SchemaPath; readings that
// cannot take a byte die, identical ones merge, and the byte is refused only
// when none survives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/decoder_state.h"
#include "schema/schema_node.h"

// Most readings that branching on alternatives may create for one byte;
// past it the value is left unconstrained rather than refused.
constexpr size_t kMaxSchemaPaths = 16;

void push_schema_frame(SchemaPath& path, uint64_t depth, const SchemaNode* node);

// `lexical_before`, `structural_before` and `depth_before` are the JSON
// automaton's states and open-container count before `byte`.
bool advance_schema_paths(DecoderState& state, int32_t lexical_before, int32_t structural_before,
                          uint64_t depth_before, uint8_t byte);
void advance_path_by_char(DecoderState& state, SchemaPath& path, int32_t lexical_before,
                          int32_t structural_before, uint64_t depth_before, uint8_t byte,
                          std::vector<SchemaPath>& next);

bool match_property_key(DecoderState& state, SchemaFrame& frame, int32_t lexical_before, uint8_t byte);
bool check_primitive_value_char(DecoderState& state, SchemaFrame& frame, uint8_t byte);
bool has_unseen_property(const SchemaFrame& frame);
bool first_char_allowed(const SchemaNode& node, uint8_t byte);
bool choose_value_check_mode(DecoderState& state, SchemaFrame& frame, const SchemaNode& node, uint8_t byte);
bool array_needs_frame(const SchemaNode& node);
bool is_prefix_of_any(const std::vector<std::string>& list, const std::string& text);

// Whether an arguments object for `tool` can be written whole: each
// required property of its parameters can be written (its key closes, its
// value can end) and is one the seen-set records. A tool for which this
// fails cannot be named.
bool tool_arguments_can_close(const DecoderState& state, const CompiledTool& tool);

// A frame whose node describes an object (it has properties, or had a
// "properties" keyword); every other frame describes an array.
bool is_object_frame(const SchemaFrame& frame);
bool same_schema_path(const SchemaPath& a, const SchemaPath& b);
