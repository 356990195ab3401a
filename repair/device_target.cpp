/*
 * Replaces a required entity argument that does not occur in the context with the object words of
 * the user's command. The repair selects arguments by their parameter facts and key, then asks for
 * a phrase made by striking filler, verbs and the tool's own words from the utterance. Value and
 * phrase are both compared with the context in squashed form, and the phrase is written only when
 * the context contains it.
 */
#include "repair/device_target.h"

#include <unordered_set>

#include "repair/byte_search.h"
#include "repair/person_names.h"
#include "repair/place_values.h"
#include "repair/text_utils.h"
#include "repair/word_lists.h"
#include "runtime/json/json_text.h"

bool is_entity_word(const std::string& word) {
  return word_in_set(word,
                     {"device", "appliance", "name", "item", "target", "entity", "object", "thing",
                      "product", "app", "contact", "title", "recipient", "person", "who"});
}

bool is_action_word(const std::string& word) {
  return word_in_set(word, {"action", "command", "state", "mode", "operation", "op", "setting",
                            "status", "direction", "toggle", "switch", "power", "verb", "intent"});
}

bool is_message_param(const std::string& name) {
  return word_in_set(name, {"note", "title", "label", "subject", "message", "event_name",
                            "event_title", "extra_message"});
}

bool is_entity_param(const std::string& name, const std::string& description) {
  // An entity word in the name decides at once, even beside a place word; a place word only
  // overrules the weaker hint from the description.
  if (any_name_word(name, is_entity_word)) return true;
  // This is a substring test, so "username" in a description counts as well.
  if (to_lower_copy(description).find("name") != std::string::npos)
    return !any_name_word(name, is_place_word);
  return false;
}

std::string extract_entity_phrase(const RepairContext& context, const ToolInfo* tool) {
  // The tool's own words: its enum values and the words of its name.
  std::unordered_set<std::string> tool_words;
  // Without a tool, only the filler and verb lists strike words out.
  if (tool) {
    for (const ParamEntry& entry : tool->params)
      for (const std::string& value : entry.info.enum_values)
        tool_words.insert(to_lower_copy(value));
    for (const std::string& word : split_identifier_words(tool->name)) tool_words.insert(word);
  }
  // Starting with one empty run keeps back() valid, and a new run is opened only after a non-empty
  // one, so at most the last run is empty.
  std::vector<std::vector<std::string>> runs(1);
  for (const std::string& word : split_words(context.utterance)) {
    const std::string l = to_lower_copy(word);
    if (in_word_list(filler_words, l) || in_word_list(action_verbs, l) || tool_words.count(l)) {
      // A struck word ends the run, so words on either side of it are never joined into one
      // phrase.
      if (!runs.back().empty()) runs.emplace_back();
    } else {
      runs.back().push_back(word);
    }
  }
  const std::vector<std::string>* phrase = nullptr;
  for (const std::vector<std::string>& run : runs) {
    if (run.empty()) continue;
    // A second run makes it unclear which words name the object, so no phrase is given.
    if (phrase) return std::string();
    phrase = &run;
  }
  if (!phrase || phrase->size() >= 5) return std::string();
  return join_words(*phrase);
}

void repair_device_target_arg(JsonValue& arguments, const RepairContext& context,
                              const std::string& squashed_context, const ToolIndex& index,
                              const std::vector<CompiledTool>* compiled_tools,
                              const std::string& tool_name) {
  const ToolInfo* tool = find_tool_info(index, tool_name);
  // The phrase depends only on the utterance and the tool: made once, when
  // first needed.
  bool phrase_made = false;
  std::string phrase, squashed_phrase;
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != kJsonString) continue;
    const ParamInfo info = find_param_info(index, compiled_tools, tool_name, m);
    const std::string key = to_lower_copy(m.key);
    if (info.required != 1 || info.has_enum != 0 || info.type != "string" || is_id_key(key) ||
        !is_entity_param(key, info.description))
      continue;
    const std::string squashed = squash_text(m.value.text);
    // A value of fewer than 2 squashed bytes is left as it is, and so is one the context already
    // contains.
    if (squashed.size() < 2 || contains_bytes(squashed_context, squashed)) continue;
    if (!phrase_made) {
      phrase = extract_entity_phrase(context, tool);
      squashed_phrase = squash_text(phrase);
      // Set even when the phrase came out empty, so a failed extraction is not repeated for the
      // next argument.
      phrase_made = true;
    }
    if (!phrase.empty() && contains_bytes(squashed_context, squashed_phrase)) m.value.text = phrase;
  }
}
