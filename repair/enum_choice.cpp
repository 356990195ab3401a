/*
 * Compares enum arguments with the words of the utterance, once to correct a value and once only
 * to report it. The correction edits the arguments in place when the user names exactly one other
 * value; the report stops at the first required choice that nothing in the utterance supports.
 * Both search a padded copy of the utterance, in which blanks around a word turn a byte search
 * into a whole-word test.
 */
#include "repair/enum_choice.h"

#include "repair/byte_search.h"
#include "repair/call_members.h"
#include "repair/polarity.h"
#include "repair/text_utils.h"
#include "repair/word_lists.h"
#include "runtime/json/json_text.h"

namespace {

// The blanks keep "on" from matching inside "lemon". No case is folded here, so the word must come
// in the same case as the padded text.
bool has_word(const std::string& padded, const std::string& word) {
  return contains_bytes(padded, " " + word + " ");
}

bool names_category(const std::string& key) {
  const std::string lower = to_lower_copy(key);
  for (const char* word : category_key_words)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Whether the utterance supports an enum value: as squashed text, as a
// short whole word, as the named side of an action family, or by one of its
// identifier words (a word-start test for words of 4 bytes or more).
bool enum_value_supported(const std::string& value, const std::vector<std::string>& words,
                          const std::string& padded, const std::string& squashed) {
  const std::string s = squash_text(value);
  // Longer values may match anywhere in the squashed text, even across word breaks. Shorter ones
  // must stand as whole words, since "off" would otherwise be found in "coffee".
  if (s.size() > 4 || words.empty()) {
    if (contains_bytes(squashed, s)) return true;
  } else if (has_word(padded, s)) {
    return true;
  }
  if (value_matches_direction(padded, value)) return true;
  for (const std::string& w : words) {
    if (has_word(padded, w)) return true;
    // Dropping the last letter lets inflected forms match: "close" is searched as " clos" and so
    // finds "closing".
    if (w.size() >= 4 && contains_bytes(padded, " " + w.substr(0, w.size() - 1))) return true;
  }
  return false;
}

}  // namespace

void pick_enum_from_text(JsonValue& arguments, const RepairContext& context,
                         const ToolIndex& index, const std::vector<CompiledTool>* compiled_tools,
                         const std::string& tool_name) {
  if (arguments.kind != kJsonObject) return;
  const std::string padded = padded_utterance(context.utterance);
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != kJsonString) continue;
    const ParamInfo info = find_param_info(index, compiled_tools, tool_name, m);
    if (info.enum_values.size() < 2) continue;
    const std::string v = to_lower_copy(m.value.text);
    int counted = 0;
    const std::string* named = nullptr;
    for (const std::string& e : info.enum_values) {
      const std::string lower = to_lower_copy(e);
      // Very short or purely numeric values are not counted, so they can neither replace the
      // argument nor make the choice ambiguous.
      if (lower.size() < 3 || is_digits_only(lower)) continue;
      if (!has_word(padded, lower)) continue;
      ++counted;
      named = &e;
    }
    // With values low, medium and high and an argument of "low", "set it to high" gives "high";
    // naming both low and high counts two and changes nothing. The last test protects a current
    // value too short to be counted, such as "on", when the user said it.
    if (counted == 1 && to_lower_copy(*named) != v && !has_word(padded, v))
      m.value.text = *named;
  }
}

bool flag_ungrounded_enum_choice(const RepairContext& context, const JsonValue& call,
                                 const ToolIndex& index,
                                 const std::vector<CompiledTool>* compiled_tools,
                                 const std::string& tool_name) {
  const JsonValue* arguments = call_arguments(call);
  if (!arguments || arguments->members.empty()) return false;
  const std::string padded = padded_utterance(context.utterance);
  const std::string squashed = squash_text(context.utterance);
  for (const JsonMember& m : arguments->members) {
    if (m.value.kind != kJsonString) continue;
    const ParamInfo info = find_param_info(index, compiled_tools, tool_name, m);
    if (info.required != 1 || info.enum_values.size() < 2) continue;
    if (names_category(m.key)) continue;
    const std::vector<std::string> words = split_identifier_words(m.value.text);
    size_t letters = 0;
    for (char c : m.value.text) letters += is_ascii_letter(c);
    // A value with no identifier words and fewer than 4 letters offers too little to search for,
    // so it is not reported.
    if (words.empty() && letters < 4) continue;
    if (!enum_value_supported(m.value.text, words, padded, squashed)) return true;
  }
  return false;
}
