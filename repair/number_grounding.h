// Number grounding: whether a number the model put into a call occurs in
// the user's words, as digits or as its number word, and whether the
// conversation speaks of numbers at all.
#pragma once

#include <string>

#include "repair/repair_context.h"

// Removes the '0' bytes at the end of a text that holds a '.', then a '.'
// left last: "21.50" gives "21.5", "21.0" gives "21", "100" stays.
std::string strip_trailing_zeros(const std::string& text);

// True when `number` occurs in `text` where no digit (nor a '.' after a
// digit) stands before it and no digit (nor a '.' before a digit) after it,
// so that it is not part of a longer number. An empty number is never found.
bool find_standalone_number(const std::string& number, const std::string& text);

// True when the number text `value` (a JSON number as written) occurs in
// the squashed `text` as a standalone number, also with thousands commas
// ("1,000" for 1000), or when one of its number words occurs in it ("dozen"
// for 12). The value is squashed like the text (so "-5" is looked for as the
// "5" that squashing leaves of the user's "-5"), and trailing zeros are
// stripped from the value and from every decimal number of the text alike.
bool is_number_grounded(const std::string& text, const std::string& value);

// True when `text` holds an ASCII digit or the utterance a quantity word.
bool has_number_evidence(const std::string& text, const RepairContext& context);

// True when a word of the utterance, lower-cased, is a quantity word
// ("three", "half", "max", "tomorrow", ...).
bool has_quantity_word(const RepairContext& context);
