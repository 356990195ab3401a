// Gives a written call's argument keys back the caller's property names.
#pragma once

#include <string>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/normalize_tools.h"

void restore_argument_keys(JsonValue& value, const ToolRename& tool,
                           const std::vector<std::string>& path);
std::string lookup_given_key(const ToolRename& tool, const std::vector<std::string>& path,
                             const std::string& key);
