// The device target phrase: a required device or target argument that the
// user never said ("light" for "turn on the desk lamp") becomes the object
// phrase of the command ("desk lamp"). Also the parameter-name tests for
// entities, actions and message texts that other passes use.
#pragma once

#include <string>
#include <vector>

#include "repair/repair_context.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"
#include "schema/schema_node.h"

// The one short run of the utterance's words (1 to 4 words, as the user
// wrote them, joined by single blanks) left after removing filler words,
// action verbs, the tool's enum values and the words of its name; empty
// when no run or more than one remains. `tool` may be null.
std::string extract_entity_phrase(const RepairContext& context, const ToolInfo* tool);

// The parameter names an entity: a word of the (lower-cased) name is an
// entity word, or the description says "name" and no word of the name is
// a place word.
bool is_entity_param(const std::string& name, const std::string& description);

// Word tests in the shape any_name_word applies to the words of a name;
// no case folding inside.
// device, appliance, name, item, target, entity, object, thing, product,
// app, contact, title, recipient, person, who.
bool is_entity_word(const std::string& word);
// action, command, state, mode, operation, op, setting, status,
// direction, toggle, switch, power, verb, intent.
bool is_action_word(const std::string& word);

// The whole name (not split) is note, title, label, subject, message,
// event_name, event_title or extra_message.
bool is_message_param(const std::string& name);

// For each required string argument without enum whose key (not an id key)
// names an entity and whose squashed value does not occur in the squashed
// context: the value becomes the utterance's object phrase, when there is
// one and it occurs in the squashed context. Members keep their order.
void repair_device_target_arg(JsonValue& arguments, const RepairContext& context,
                              const std::string& squashed_context, const ToolIndex& index,
                              const std::vector<CompiledTool>* compiled_tools,
                              const std::string& tool_name);
