// Decimal integers in option values and request fields, read without the
// process locale and without undefined overflow.
#pragma once

#include <cstdint>
#include <string_view>

// The integer the C library's atoi reads at the start of `text` (leading
// blanks, an optional sign, then digits; no digits give 0), saturated to
// the 32-bit range instead of overflowing.
int32_t read_leading_int(std::string_view text);

// The whole text as one integer the way strtol reads it (leading blanks, an
// optional sign, digits) with nothing after the digits; false for anything
// else or a value outside the 32-bit range.
bool parse_whole_int(std::string_view text, int32_t& value);

// The whole text as decimal digits only (at least one, no sign); false for
// anything else. A value past the 64-bit range saturates to its maximum.
bool parse_plain_decimal(std::string_view text, uint64_t& value);
