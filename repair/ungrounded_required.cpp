/*
 * Scans the arguments of a call for a required value that the conversation does not support, and
 * answers false when there are no arguments. Both checks take each declaration from
 * find_param_info and pass over arguments that are optional or bound to an enum. The text check
 * goes on until one value fails a test, while the number check is settled by the first argument
 * that qualifies.
 */
#include "repair/ungrounded_required.h"

#include "repair/byte_search.h"
#include "repair/call_members.h"
#include "repair/device_target.h"
#include "repair/number_grounding.h"
#include "repair/person_names.h"
#include "repair/place_values.h"
#include "repair/polarity.h"
#include "repair/text_utils.h"
#include "repair/word_lists.h"
#include "runtime/json/json_text.h"

namespace {

// Whether a place value is unsupported: a number, a calendar or unit word,
// or a head (the text before its first ',') the conversation never held.
bool place_ungrounded(const std::string& value, const std::string& squashed_context) {
  // Without a comma, find gives npos and substr keeps the whole value; "paris, france" is judged
  // by "paris" alone.
  const std::string head = squash_text(value.substr(0, value.find(',')));
  // is_digits_only is true for an empty text, hence the test for an empty head first.
  if (!head.empty() && is_digits_only(head)) return true;
  if (is_calendar_or_unit_word(value)) return true;
  return head.size() >= 2 && !contains_bytes(squashed_context, head);
}

}  // namespace

bool flag_ungrounded_required_text(const std::string& squashed_context, const JsonValue& call,
                                   const ToolIndex& index,
                                   const std::vector<CompiledTool>* compiled_tools,
                                   const std::string& tool_name) {
  const JsonValue* arguments = call_arguments(call);
  if (!arguments) return false;
  for (const JsonMember& m : arguments->members) {
    if (m.value.kind != kJsonString) continue;
    const ParamInfo info = find_param_info(index, compiled_tools, tool_name, m);
    // An undeclared key has required 0 and is passed over here.
    if (info.required != 1 || info.has_enum != 0 || info.type != "string") continue;
    const std::string key = to_lower_copy(m.key);
    // The word lists are lower-case and compared byte for byte, so "ON" must become "on" to match.
    const std::string value = to_lower_copy(m.value.text);
    // Command words are proper values of a key that names an action.
    if (any_name_word(key, is_action_word)) continue;
    // ... and of one whose own description names the value as words.
    if (contains_bytes(padded_utterance(info.description), " " + value + " ")) continue;
    // Stands before the default test, so a command word is reported even when it is the declared
    // default; a place equal to its default is not.
    if (in_word_list(device_command_words, value)) return true;
    if (info.has_default == 1 && squash_text(value) == squash_text(info.default_text)) continue;
    if (any_name_word(key, is_place_word) && place_ungrounded(value, squashed_context))
      return true;
  }
  return false;
}

bool flag_ungrounded_required_number(const std::string& squashed_context,
                                     const RepairContext& context, const JsonValue& call,
                                     const ToolIndex& index,
                                     const std::vector<CompiledTool>* compiled_tools,
                                     const std::string& tool_name) {
  const JsonValue* arguments = call_arguments(call);
  if (!arguments) return false;
  for (const JsonMember& m : arguments->members) {
    if (m.value.kind != kJsonNumber) continue;
    const ParamInfo info = find_param_info(index, compiled_tools, tool_name, m);
    // The evidence test takes no argument value, so a second qualifying number would get the same
    // answer and the loop can end here.
    if (info.required == 1 && info.has_enum == 0 && info.has_default == 0)
      return !has_number_evidence(squashed_context, context);
  }
  return false;
}
