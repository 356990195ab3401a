/*
 * Works out from the user's words which side of an opposed pair (lock or unlock, open or close) is
 * wanted, and turns a tool name or argument values that say the opposite. The utterance is first
 * padded and lower-cased, then each family's phrases are searched in it, leaving out negated hits.
 * A family acts only when exactly one of its sides is named. Replacement names and strings are
 * taken from the tool index or the parameter's enum, so nothing new is invented.
 */
#include "repair/polarity.h"

#include <algorithm>

#include "repair/text_utils.h"
#include "repair/word_lists.h"

namespace {

std::vector<const char*> words_of(const WordList& list) {
  return std::vector<const char*>(list.begin(), list.end());
}

bool in_words(const std::vector<const char*>& words, const std::string& word) {
  for (const char* w : words)
    if (word == w) return true;
  return false;
}

// The side a family's phrases name in a padded utterance.
enum class Side { kNone, kOn, kOff };

// Neither side or both sides named gives kNone, so "lock the front and unlock the back" changes
// nothing. A negated phrase is merely not counted: "don't lock it" does not name the off side.
Side named_side(const ActionFamily& family, const std::string& padded) {
  const bool on = mentions_unnegated(padded, family.on_phrases);
  const bool off = mentions_unnegated(padded, family.off_phrases);
  if (on == off) return Side::kNone;
  return on ? Side::kOn : Side::kOff;
}

// Callers must rule out kNone first, because anything but kOn is read as the off side here and in
// wrong_values.
const std::vector<const char*>& right_values(const ActionFamily& family, Side side) {
  return side == Side::kOn ? family.on_values : family.off_values;
}

const std::vector<const char*>& wrong_values(const ActionFamily& family, Side side) {
  return side == Side::kOn ? family.off_values : family.on_values;
}

// Phase 1 of fix_argument_polarity for one family with a named side.
void move_to_side(JsonValue& arguments, const std::vector<ParamInfo>& infos,
                  const ActionFamily& family, Side side) {
  const std::vector<const char*>& right = right_values(family, side);
  for (size_t i = 0; i < arguments.members.size(); ++i) {
    JsonMember& m = arguments.members[i];
    if (m.value.kind == kJsonString && !infos[i].enum_values.empty()) {
      const std::string v = to_lower_copy(m.value.text);
      // Only a value known to this family and not already on the named side is moved; an enum
      // value foreign to the family stays as it is.
      if (!(in_words(family.on_values, v) || in_words(family.off_values, v)) ||
          in_words(right, v))
        continue;
      for (const std::string& e : infos[i].enum_values) {
        if (in_words(right, to_lower_copy(e))) {
          // Stores the enum's own spelling, since the comparison was made on lower-cased copies.
          m.value.text = e;
          break;
        }
      }
    } else if (m.value.kind == kJsonBool && !family.keys.empty()) {
      const std::string key = to_lower_copy(m.key);
      // Under a key containing "off", true would mean the opposite, so such a flag is left alone.
      if (key.find("off") != std::string::npos) continue;
      for (const char* word : family.keys) {
        if (key.find(word) != std::string::npos) {
          m.value.text = side == Side::kOn ? "true" : "false";
          break;
        }
      }
    }
  }
}

// Phase 2 of fix_argument_polarity: one command word of an enum argument
// becomes the one command the utterance names.
void map_command_synonyms(JsonValue& arguments, const std::vector<ParamInfo>& infos,
                          const std::string& padded) {
  static const char* const kCommands[] = {"resume", "pause", "stop", "start"};
  for (size_t i = 0; i < arguments.members.size(); ++i) {
    JsonMember& m = arguments.members[i];
    if (m.value.kind != kJsonString || infos[i].enum_values.empty()) continue;
    const std::string v = to_lower_copy(m.value.text);
    if (std::find(std::begin(kCommands), std::end(kCommands), v) == std::end(kCommands)) continue;
    std::vector<std::string> lowered;
    for (const std::string& e : infos[i].enum_values) lowered.push_back(to_lower_copy(e));
    int counted = 0;
    const char* command = nullptr;
    for (const SynonymEntry& entry : command_synonyms()) {
      // A command the enum does not offer is skipped before counting, so it can neither be chosen
      // nor make the choice ambiguous.
      if (std::find(lowered.begin(), lowered.end(), entry.command) == lowered.end()) continue;
      if (!mentions_unnegated(padded, entry.phrases)) continue;
      ++counted;
      command = entry.command;
    }
    // The count is tested first because command is still null when nothing matched. With enum
    // values "Start" and "Pause", value "start" and the utterance "hold on", only pause is counted
    // and "Pause" is stored.
    if (counted != 1 || v == command) continue;
    for (size_t k = 0; k < lowered.size(); ++k) {
      if (lowered[k] == command) {
        m.value.text = infos[i].enum_values[k];
        break;
      }
    }
  }
}

}  // namespace

// Each entry lists on phrases, off phrases, key words for booleans, on values and off values. The
// on side is the state that makes such a boolean true: "unmute" names the off side, so a "muted"
// flag becomes false.
const std::vector<ActionFamily>& action_families() {
  static const std::vector<ActionFamily> families = {
      {{"lock"}, {"unlock"}, {"lock"}, {"lock", "locked"}, {"unlock", "unlocked"}},
      {words_of(power_on_phrases), words_of(power_off_phrases), words_of(power_keys),
       words_of(power_on_values), words_of(power_off_values)},
      {{"open"}, {"close", "shut"}, words_of(open_keys), {"open", "opened"}, {"close", "closed"}},
      {{"mute"}, {"unmute"}, {"mute"}, {"mute", "muted"}, {"unmute", "unmuted"}},
      {words_of(level_up_phrases), words_of(level_down_phrases), {"increase", "raise"},
       words_of(level_up_values), words_of(level_down_values)},
  };
  return families;
}

const std::vector<SynonymEntry>& command_synonyms() {
  static const std::vector<SynonymEntry> entries = {
      {"resume", words_of(resume_synonyms)},
      {"pause", {"pause", "hold on"}},
      {"stop", words_of(stop_synonyms)},
      {"start", {"start", "begin"}},
  };
  return entries;
}

// Every byte outside letters, digits and the apostrophe becomes a blank, and one blank is added at
// each end. A phrase can then be searched with a blank on both sides, which finds it at the edges
// of the text and keeps "lock" from matching inside "unlock". The apostrophe stays because "don't"
// must remain recognisable as a negation.
std::string padded_utterance(const std::string& utterance) {
  std::string out;
  out.reserve(utterance.size() + 2);
  out.push_back(' ');
  for (char c : utterance) {
    if ((c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '\'') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(ascii_lower(c));
    } else {
      out.push_back(' ');
    }
  }
  out.push_back(' ');
  return out;
}

bool mentions_unnegated(const std::string& padded, const std::vector<const char*>& phrases) {
  static const char* const kNegations[] = {"don't", "do not", "dont", "never", "not"};
  for (const char* phrase : phrases) {
    const std::string probe = std::string(" ") + phrase + " ";
    size_t from = 0;
    while (true) {
      const size_t p = padded.find(probe, from);
      if (p == std::string::npos) break;
      // Looks for a negation in at most 12 bytes before the hit, cut short at the start of the
      // text.
      const size_t start = p >= 12 ? p - 12 : 0;
      const std::string window = padded.substr(start, p - start);
      bool negated = false;
      for (const char* negation : kNegations)
        if (window.find(negation) != std::string::npos) negated = true;
      if (!negated) return true;
      // A negated hit does not settle the phrase: in "don't lock the front door, lock the back"
      // the second "lock" has no negation within reach and counts.
      from = p + probe.size();
    }
  }
  return false;
}

// One family whose named side lists the value is enough; families with no clear side are passed
// over.
bool value_matches_direction(const std::string& padded, const std::string& value) {
  const std::string v = to_lower_copy(value);
  for (const ActionFamily& family : action_families()) {
    Side side = named_side(family, padded);
    if (side != Side::kNone && in_words(right_values(family, side), v)) return true;
  }
  return false;
}

// Looks for a tool whose name differs from the given one in a single word, at the same position,
// with that word moved to the named side. For "unlock the door", a name split into "lock", "door"
// gives way to one split into "unlock", "door". The first fit in index order wins, and without one
// the name comes back unchanged.
std::string fix_tool_name_polarity(const RepairContext& context, const ToolIndex& index,
                                   const std::string& tool_name) {
  const std::string padded = padded_utterance(context.utterance);
  const std::vector<std::string> words = split_identifier_words(tool_name);
  // The other tools' name words, split once when first needed.
  std::vector<std::vector<std::string>> other_words;
  for (const ActionFamily& family : action_families()) {
    const Side side = named_side(family, padded);
    if (side == Side::kNone) continue;
    for (size_t i = 0; i < words.size(); ++i) {
      if (!in_words(wrong_values(family, side), words[i])) continue;
      if (other_words.empty())
        for (const ToolInfo& tool : index.tools)
          other_words.push_back(split_identifier_words(tool.name));
      for (size_t t = 0; t < index.tools.size(); ++t) {
        const std::vector<std::string>& v = other_words[t];
        if (index.tools[t].name == tool_name || v.size() != words.size()) continue;
        if (!in_words(right_values(family, side), v[i])) continue;
        bool same_elsewhere = true;
        for (size_t j = 0; j < words.size() && same_elsewhere; ++j)
          if (j != i && v[j] != words[j]) same_elsewhere = false;
        if (same_elsewhere) return index.tools[t].name;
      }
    }
  }
  return tool_name;
}

void fix_argument_polarity(JsonValue& arguments, const RepairContext& context,
                           const ToolIndex& index,
                           const std::vector<CompiledTool>* compiled_tools,
                           const std::string& tool_name) {
  if (arguments.kind != kJsonObject) return;
  const std::string padded = padded_utterance(context.utterance);
  // Holds one entry per member in the same order. Both phases index it by member position, so they
  // may change value texts but must not add, remove or reorder members.
  std::vector<ParamInfo> infos;
  for (const JsonMember& m : arguments.members)
    infos.push_back(find_param_info(index, compiled_tools, tool_name, m));
  if (!arguments.members.empty()) {
    for (const ActionFamily& family : action_families()) {
      const Side side = named_side(family, padded);
      if (side != Side::kNone) move_to_side(arguments, infos, family, side);
    }
  }
  // Runs after the families, so it judges the values as they left them.
  map_command_synonyms(arguments, infos, padded);
}
