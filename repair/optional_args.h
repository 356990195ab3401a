// Optional arguments and defaults: optional arguments whose values the
// conversation does not support are dropped, and declared defaults are put
// back where the model echoed the tool's name or the command's object, or
// invented a required number.
#pragma once

#include <string>
#include <vector>

#include "repair/repair_context.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

// Drops optional numbers that occur nowhere in the conversation (unless the
// utterance holds a quantity word) and optional free-text strings that occur
// nowhere, except dates, times, years of date parameters, values of fewer
// than 3 squashed bytes and id keys.
void drop_ungrounded_optional_args(JsonValue& arguments, const RepairContext& context,
                                   const std::string& squashed_context, const ToolIndex& index,
                                   const std::vector<CompiledTool>* compiled_tools,
                                   const std::string& tool_name);

// Puts declared defaults back: into a string that echoes a word of the tool
// name or (required) the command's object phrase, and into a required number
// that the conversation gives no number for (when the default is a number);
// drops an optional number equal to its default whose digits nobody said.
void apply_param_defaults(JsonValue& arguments, const RepairContext& context,
                          const std::string& squashed_context, const ToolIndex& index,
                          const std::vector<CompiledTool>* compiled_tools,
                          const std::string& tool_name);
