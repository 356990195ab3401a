#include "repair/optional_args.h"

#include <algorithm>

#include "repair/byte_search.h"
#include "repair/date_arguments.h"
#include "repair/device_target.h"
#include "repair/number_grounding.h"
#include "repair/text_utils.h"
#include "runtime/json/json_text.h"

namespace {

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
  return contains_bytes(squashed_context, s);
}

// Whether the text is exactly one JSON number token, as a call may hold it.
bool is_json_number_text(const std::string& text) {
  const JsonValue number = parse_json_text(text);
  return number.kind == kJsonNumber && number.text == text;
}

// What apply_param_defaults does with one member that has a default.
enum class DefaultRule { kKeep, kReplace, kRemove };

DefaultRule default_rule(const JsonMember& m, const ParamInfo& info,
                         const std::vector<std::string>& name_words, const std::string& phrase,
                         const std::string& squashed_context, const RepairContext& context) {
  const std::string& v = m.value.text;
  const std::string squashed_default = squash_text(info.default_text);
  if (m.value.kind == kJsonString && info.has_enum == 0) {
    // The model echoed a word of the tool's name ...
    const std::string lower = to_lower_copy(v);
    if (std::find(name_words.begin(), name_words.end(), lower) != name_words.end() &&
        squash_text(v) != squashed_default)
      return DefaultRule::kReplace;
    // ... or the command's object into another parameter.
    const std::string squashed_phrase = squash_text(phrase);
    if (info.required == 1 && !phrase.empty() && squash_text(v) == squashed_phrase &&
        squashed_phrase != squashed_default)
      return DefaultRule::kReplace;
  }
  if (m.value.kind != kJsonNumber) return DefaultRule::kKeep;
  // An invented required number. A default that is no JSON number (a string
  // such as "medium" or "007") would not make a valid number.
  if (info.required == 1 && info.has_enum == 0 && v != info.default_text &&
      is_json_number_text(info.default_text) && !has_number_evidence(squashed_context, context))
    return DefaultRule::kReplace;
  // An optional number that only repeats its default, whose digits nobody said.
  if (info.required == 0 && v == info.default_text) {
    size_t digits = 0;
    while (digits < v.size() && is_ascii_digit(v[digits])) ++digits;
    if (digits > 0 && !contains_bytes(squashed_context, v.substr(0, digits)))
      return DefaultRule::kRemove;
  }
  return DefaultRule::kKeep;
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

void apply_param_defaults(JsonValue& arguments, const RepairContext& context,
                          const std::string& squashed_context, const ToolIndex& index,
                          const std::vector<CompiledTool>* compiled_tools,
                          const std::string& tool_name) {
  if (arguments.kind != kJsonObject) return;
  const std::string phrase = extract_entity_phrase(context, find_tool_info(index, tool_name));
  const std::vector<std::string> name_words = split_identifier_words(tool_name);
  std::vector<JsonMember> kept;
  for (JsonMember& m : arguments.members) {
    const ParamInfo info = find_param_info(index, compiled_tools, tool_name, m);
    const DefaultRule rule = info.has_default == 1
                                 ? default_rule(m, info, name_words, phrase, squashed_context, context)
                                 : DefaultRule::kKeep;
    if (rule == DefaultRule::kRemove) continue;
    if (rule == DefaultRule::kReplace) m.value.text = info.default_text;
    kept.push_back(std::move(m));
  }
  move_assign_json_members(arguments.members, kept);
}
