// Byte-level text helpers shared by the runtime, the schema compiler and
// the repair.
#pragma once

#include <string>

// Drops the blanks (space, tab, line feed, carriage return) outside JSON
// strings of a NUL-terminated text and keeps every other byte; strings are
// kept whole, escaped quotation marks included. No validity check is made,
// so "1 2" becomes "12". A null text gives the empty string.
std::string strip_json_blanks(const char* text);
inline std::string strip_json_blanks(const std::string& text) { return strip_json_blanks(text.c_str()); }

// A copy without any space, '-' or '_', with 'A' to 'Z' lower-cased and
// every other byte kept: the form in which argument values are looked up in
// the conversation.
std::string squash_text(const std::string& text);
