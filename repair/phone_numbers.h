// Phone-number arguments: the value of a phone-like argument replaced by
// the number as the user wrote it in the latest input, either a number
// holding all of the value's digits and more (a dropped country or area
// code) or one with exactly its digits in the user's own formatting.
#pragma once

#include <string>
#include <vector>

#include "repair/repair_context.h"
#include "runtime/json/json_value.h"

// The key, lower-cased, contains "phone", "mobile", "tel", "number" or
// "fax" (so "hotel" and "room_number" count as well).
bool is_phone_key(const std::string& key);

// The number-like stretches of a text, in order: an optional '+' and '(',
// a digit, then digits, blanks, parentheses, hyphens and full stops, ending
// with a digit; at least 6 digits and more than 6 bytes.
std::vector<std::string> find_phone_numbers(const std::string& text);

// The value text to store for a string argument: for a phone-like key and
// a value shaped like a phone number, the longest number of the context's
// utterance whose digits contain the value's (the earliest among equals),
// else the first one with the same digits written differently; otherwise
// the value itself, byte for byte.
std::string restore_phone_number(const JsonMember& member, const std::string& value,
                                 const RepairContext& context);
