// Person-name arguments: a call's first-name and last-name arguments cleaned
// of blanks and leading titles, a whole name written into one or both of
// them split into its halves, and a lone half completed from the word that
// stands next to it in the user's latest input. Also the word-by-word test
// of parameter names that other grounding checks use.
#pragma once

#include <string>

#include "repair/repair_context.h"
#include "runtime/json/json_value.h"

// A test of one word of a parameter name (is_place_word, is_entity_word, ...).
using NameWordTest = bool (*)(const std::string& word);

// Exact membership tests; the keys are not lower-cased here.
// First-name keys: first, forename, firstname, givenname, first_name, given_name.
bool is_first_name_param(const std::string& key);
// Last-name keys: last, surname, lastname, last_name, familyname, family_name.
bool is_last_name_param(const std::string& key);
// Words that may stand before a name without being its first half:
// save, contact, create, please, named, add, for, the, new, my, call, name.
bool is_name_context_word(const std::string& word);
// Words that may follow a name without being its last half:
// i, as, to, his, her, and, the, with, their, phone, email, please.
bool is_contact_filler_word(const std::string& word);

// The text without its leading titles ("Dr.", "mr", "Prof", ... in any
// letter case), the remaining words joined by single blanks. A title after
// a name stays.
std::string strip_honorifics(const std::string& text);

// The word without a final "'s" (word longer than 2 bytes) or "’s" (longer
// than 4 bytes); a capital S is no possessive.
std::string strip_possessive(const std::string& word);

// True when `test` holds for a word of `name`, split at blanks, hyphens and
// underscores (empty words skipped, letter case as written):
// "contact_first-name" is tested as "contact", "first", "name".
bool any_name_word(const std::string& name, NameWordTest test);

// Puts the first-name and last-name arguments of one call's arguments
// object in order: the first member of each kind (keys lower-cased) is
// trimmed, loses its leading titles and gets single blanks; a doubled name
// moves its second and later words to the last name; a lone single-word
// half takes the other half from the capitalised word next to it in the
// context's utterance. Only the two values' texts change, and only when
// they differ from what came in; when an existing one of them is not a
// string nothing changes.
void split_person_name_args(JsonValue& arguments, const RepairContext& context);
