// Number text read and written without the process locale: the repair's
// replacements for strtod and "%.1f", which follow the locale's decimal
// separator.
#pragma once

#include <string>

// Reads a whole number text in JSON's form (optional '-', digits, optional
// fraction and exponent) into `value`, rounded as strtod rounds it; a
// magnitude past the double range gives an infinity, one below it a zero,
// each with the number's sign. False (value 0) when the text is not one such
// number from its first byte to its last.
bool parse_number_text(const std::string& text, double& value);

// The value with one digit after the '.', as "%.1f" writes it in the "C"
// locale ("71.6", "-0.0", "inf", "nan").
std::string format_one_decimal(double value);
