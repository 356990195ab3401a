/*
 * Adds a whole number spoken after "by" to a call's arguments as a JSON number. The utterance is
 * scanned first, then the tool's parameters must offer exactly one place for it. When a check
 * fails, the arguments stay as they were.
 */
#include "repair/by_phrase.h"

#include "repair/text_utils.h"

namespace {

// The first digits-only word after a word "by", or empty.
std::string by_amount(const std::string& utterance) {
  const std::vector<std::string> words = split_whitespace(to_lower_copy(utterance));
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i - 1] != "by") continue;
    // Only the ends are trimmed: "5%." gives "5", while "2.5" keeps its dot and is passed over for
    // a later "by".
    const std::string amount = trim_chars(words[i], ",.?!;:%");
    if (amount.empty()) continue;
    if (is_digits_only(amount)) return amount;
  }
  return std::string();
}

}  // namespace

void fill_number_from_by_phrase(JsonValue& arguments, const RepairContext& context,
                                const ToolIndex& index,
                                const std::vector<CompiledTool>* compiled_tools,
                                const std::string& tool_name) {
  if (arguments.kind != kJsonObject) return;
  std::string amount = by_amount(context.utterance);
  if (amount.empty()) return;
  const ToolInfo* tool = find_tool_info(index, tool_name);
  if (!tool || tool->params.empty()) return;
  const std::string* key = nullptr;
  int numeric = 0;
  for (const ParamEntry& p : tool->params) {
    if (p.info.type != "integer" && p.info.type != "number") continue;
    ++numeric;
    key = &p.key;
  }
  // A count of one also guarantees that key is set before it is dereferenced below.
  if (numeric != 1) return;
  if (find_json_member(arguments, *key)) return;
  if (find_param_info(index, compiled_tools, tool_name, *key).has_enum == 1) return;
  // "by 007" is no JSON number: the amount is written without its leading
  // zeros, one kept for zero itself.
  const size_t first = amount.find_first_not_of('0');
  amount = first == std::string::npos ? "0" : amount.substr(first);
  JsonMember member;
  member.key = *key;
  member.value.kind = kJsonNumber;
  // The amount stays text and is never converted, so a long run of digits cannot overflow.
  member.value.text = amount;
  arguments.members.push_back(std::move(member));
}
