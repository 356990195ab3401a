/*
 * Rewrites the text of integral numbers to carry a decimal point, going by the declared parameter
 * type and leaving the digits as they were.
 */
#include "repair/number_format.h"

namespace {

bool is_float_type(const std::string& type) {
  return type == "float" || type == "number" || type == "double";
}

void give_decimal_point(JsonValue& value) {
  // "5" becomes "5.0", while "1e3" stays, as "1e3.0" would be no number.
  if (value.kind == kJsonNumber && value.text.find_first_of(".eE") == std::string::npos)
    value.text += ".0";
}

}  // namespace

void format_float_arguments(JsonValue& arguments, const ToolIndex& index,
                            const std::string& tool_name) {
  for (JsonMember& m : arguments.members) {
    ParamInfo info = find_param_info(index, nullptr, tool_name, m);
    if (is_float_type(info.type) && m.value.kind == kJsonNumber) {
      give_decimal_point(m.value);
    } else if (info.type == "array" && m.value.kind == kJsonArray &&
               is_float_type(info.items_type)) {
      // One level only: an item that is itself an array is no number and stays.
      for (JsonValue& item : m.value.items) give_decimal_point(item);
    }
  }
}
