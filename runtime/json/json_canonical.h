// Canonical compact JSON text: one value re-read at a byte position and
// written with no blanks outside strings, strings decoded and escaped again,
// floating-point numbers in their shortest round-trip form and integer zeros
// as "0". Works on the text directly, without building a JsonValue.
#pragma once

#include <cstdint>
#include <string>

// Appends the canonical text of the value at `position` (blanks before it
// are skipped) and moves `position` just past it. False on a syntax error, or
// when more than 64 containers enclose a value; `out` then holds whatever was
// appended so far and the caller discards it.
bool canonicalize_json_value(const std::string& text, uint64_t& position, std::string& out);

// Decodes the strict string literal at `position` (which must hold the
// opening quotation mark), appending the bytes to `out`, and moves past its
// closing quote; on failure `position` stays.
// Unknown escapes, bad \u digits and a missing closing quote are false.
bool parse_json_string_literal(const std::string& text, uint64_t& position, std::string& out);

// Appends `bytes` as a quoted, escaped JSON string (the same bytes that
// write_json_string produces).
void write_canonical_json_string(std::string& out, const std::string& bytes);

// The canonical form of one number token (the bytes the writer takes as a
// number): exposed for tests and for callers that format single tokens.
std::string canonical_json_number(const std::string& token);

// The decimal value of the longest prefix of `token` that reads as a number
// the way the C library's string-to-double conversion reads it in the POSIX
// locale: an optional sign, digits with at most one point (at least one
// digit), then an exponent only when it has digits. No valid prefix gives 0.
// Never touches the process locale. `overflow` reports a value beyond the
// double range (the value is then an infinity of the number's sign, as the
// conversion gives it; a value below the range gives a zero).
double read_decimal_prefix(const std::string& token, bool& overflow);
