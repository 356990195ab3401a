// By-phrase numbers: the amount after "by" ("raise it by 5%") fills the
// tool's one numeric parameter when the model left it out.
#pragma once

#include <string>
#include <vector>

#include "repair/repair_context.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

// Appends the first amount that follows a word "by" (digits only, once
// ",.?!;:%" are trimmed; written without leading zeros) as the tool's only
// "integer" or "number" parameter, unless the call already holds that
// parameter or it has an enum.
void fill_number_from_by_phrase(JsonValue& arguments, const RepairContext& context,
                                const ToolIndex& index,
                                const std::vector<CompiledTool>* compiled_tools,
                                const std::string& tool_name);
