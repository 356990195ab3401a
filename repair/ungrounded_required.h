// Ungrounded required arguments: checks that report a call whose required
// argument holds a value the user never gave. Neither changes the call.
#pragma once

#include <string>
#include <vector>

#include "repair/repair_context.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

// True when a required free-text string argument (no enum; its key names
// no action) holds a bare device command word that its description does not
// name, or, under a key naming a place, a number, a calendar or unit word, or
// a place (up to its first ',') that the squashed context does not hold.
bool flag_ungrounded_required_text(const std::string& squashed_context, const JsonValue& call,
                                   const ToolIndex& index,
                                   const std::vector<CompiledTool>* compiled_tools,
                                   const std::string& tool_name);

// True when the first required number argument without enum or default
// stands in a conversation that holds no digit and an utterance without a
// quantity word.
bool flag_ungrounded_required_number(const std::string& squashed_context,
                                     const RepairContext& context, const JsonValue& call,
                                     const ToolIndex& index,
                                     const std::vector<CompiledTool>* compiled_tools,
                                     const std::string& tool_name);
