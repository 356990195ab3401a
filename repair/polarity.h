// Action families and polarity: device actions that come in two opposite
// sides (on and off, lock and unlock, open and close, mute and unmute, up
// and down), the test that finds which side the user's latest input names,
// and the repairs that move a call's tool name, enum values and booleans to
// that side. Also maps the command words resume, pause, stop and start onto
// the one the input names. Only the latest input is read.
#pragma once

#include <string>
#include <vector>

#include "repair/repair_context.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

// One family of opposite actions. The words are static texts the family
// does not own.
struct ActionFamily {
  std::vector<const char*> on_phrases;   // name the on side (also up, lock, open, mute)
  std::vector<const char*> off_phrases;  // name the off side (also down, unlock, close, unmute)
  std::vector<const char*> keys;         // tie a boolean argument's key to the family
  std::vector<const char*> on_values;    // argument values and tool-name words of the on side
  std::vector<const char*> off_values;   // ... of the off side
};

// A command word and the phrases that name it.
struct SynonymEntry {
  const char* command;
  std::vector<const char*> phrases;
};

// The five families in order: lock, power, open, mute, level. Built on the
// first call (thread-safe) and read-only afterwards.
const std::vector<ActionFamily>& action_families();

// The four command entries in order: resume, pause, stop, start.
const std::vector<SynonymEntry>& command_synonyms();

// A blank, the utterance with 'a'..'z', '0'..'9' and the apostrophe kept,
// 'A'..'Z' lower-cased and every other byte turned into a blank, and a
// blank: every word stands between blanks.
std::string padded_utterance(const std::string& utterance);

// True when one of the phrases occurs in the padded text as a whole-word
// sequence whose preceding 12 bytes hold no "don't", "do not", "dont",
// "never" or "not".
bool mentions_unnegated(const std::string& padded, const std::vector<const char*>& phrases);

// True when the lower-cased value is one of the values of the side that the
// padded text names, in some family that has a named side.
bool value_matches_direction(const std::string& padded, const std::string& value);

// The name of the declared twin tool whose name differs from `tool_name` in
// one side word, when the utterance names the other side; else `tool_name`.
std::string fix_tool_name_polarity(const RepairContext& context, const ToolIndex& index,
                                   const std::string& tool_name);

// Moves the call's enum strings and family booleans to the side the
// utterance names, and a command word (resume, pause, stop, start) of an
// enum argument to the one command the utterance names.
void fix_argument_polarity(JsonValue& arguments, const RepairContext& context,
                           const ToolIndex& index,
                           const std::vector<CompiledTool>* compiled_tools,
                           const std::string& tool_name);
