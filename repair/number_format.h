// Number-format repair: integral numbers of "number", "float" and "double"
// parameters get a decimal point.
#pragma once

#include <string>

#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

// Appends ".0" to each number (and each number item of an array) of the
// call's arguments whose declared type is "number", "float" or "double" and
// whose text has no '.', 'e' or 'E'. Integer parameters never change.
void format_float_arguments(JsonValue& arguments, const ToolIndex& index,
                            const std::string& tool_name);
