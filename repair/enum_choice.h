// Enum choice from the utterance: the enum value the user's latest input
// names replaces the model's, and a required enum argument that nothing in
// the input supports is reported. Only the latest input is read.
#pragma once

#include <string>
#include <vector>

#include "repair/repair_context.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

// Each string argument with at least two enum values takes the one enum
// value (of 3 bytes or more, not only digits) that the utterance names as
// whole words, when the utterance names exactly one and not the value
// itself.
void pick_enum_from_text(JsonValue& arguments, const RepairContext& context,
                         const ToolIndex& index, const std::vector<CompiledTool>* compiled_tools,
                         const std::string& tool_name);

// True when a required string argument with at least two enum values (its
// key naming no category) holds a value that the utterance supports neither
// as text, nor as a word, nor as the side of an action family it names.
bool flag_ungrounded_enum_choice(const RepairContext& context, const JsonValue& call,
                                 const ToolIndex& index,
                                 const std::vector<CompiledTool>* compiled_tools,
                                 const std::string& tool_name);
