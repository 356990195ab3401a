#include "repair/optional_args.h"

#include "repair/date_arguments.h"
#include "repair/number_grounding.h"
#include "repair/text_utils.h"
#include "runtime/json/json_text.h"

namespace {

bool is_id_key(const std::string& key) {
  const std::string lower = to_lower_copy(key);
  return lower == "id" || (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "_id") == 0);
}

// Four digits beginning with "19" or "20" that no other digit touches.
bool has_standalone_year(const std::string& v) {
  for (size_t i = 0; i + 4 <= v.size(); ++i) {
    if (!(v.compare(i, 2, "19") == 0 || v.compare(i, 2, "20") == 0)) continue;
    if (!is_ascii_digit(v[i + 2]) || !is_ascii_digit(v[i + 3])) continue;
    if (i > 0 && is_ascii_digit(v[i - 1])) continue;
    if (i + 4 < v.size() && is_ascii_digit(v[i + 4])) continue;
    return true;
  }
  return false;
}

// Whether an optional free-text string stays although the model may have
// made it up: a date or time, a year of a date parameter, a value too short
// to judge, or one the conversation holds.
bool keeps_optional_string(const std::string& key, const std::string& v,
                           const std::string& squashed_context) {
  const size_t n = v.size();
  // A date prefix (four digits, '-' at 4 and 7) also covers every ISO date
  // and date-time.
  if (n >= 10 && is_ascii_digit(v[0]) && is_ascii_digit(v[1]) && is_ascii_digit(v[2]) &&
      is_ascii_digit(v[3]) && v[4] == '-' && v[7] == '-')
    return true;
  if (n >= 4 && is_ascii_digit(v[0]) && v[1] == ':') return true;
  if (n >= 5 && is_ascii_digit(v[0]) && is_ascii_digit(v[1]) && v[2] == ':') return true;
  if (has_standalone_year(v) && is_datetime_param(key)) return true;
  const std::string s = squash_text(v);
  if (s.size() < 3) return true;
  return squashed_context.find(s) != std::string::npos;
}

}  // namespace

void drop_ungrounded_optional_args(JsonValue& arguments, const RepairContext& context,
                                   const std::string& squashed_context, const ToolIndex& index,
                                   const std::vector<CompiledTool>* compiled_tools,
                                   const std::string& tool_name) {
  if (arguments.kind != kJsonObject) return;
  const bool quantity = has_quantity_word(context);
  std::vector<JsonMember> kept;
  for (JsonMember& m : arguments.members) {
    const ParamInfo info = find_param_info(index, compiled_tools, tool_name, m);
    bool keep = true;
    if (info.required == 0 && info.has_enum == 0) {
      if (m.value.kind == kJsonNumber && !quantity)
        keep = is_number_grounded(squashed_context, m.value.text);
      else if (m.value.kind == kJsonString && !is_id_key(m.key))
        keep = keeps_optional_string(m.key, m.value.text, squashed_context);
    }
    if (keep) kept.push_back(std::move(m));
  }
  move_assign_json_members(arguments.members, kept);
}
