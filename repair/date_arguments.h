// Date arguments: recognising date-like parameters and values, and giving
// ISO date and date-time arguments the dates that the user's latest input
// names, with their time part kept.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/json/json_value.h"

// True when the lower-cased name contains "date", "time", "when", "start",
// "end", "due" or "schedule" (so "send_to" and "timezone" count, "deadline"
// does not).
bool is_datetime_param(const std::string& name);

// True when the value is YYYY-MM-DD, YYYY-MM-DDTHH:MM or
// YYYY-MM-DDTHH:MM:SS (digits not range-checked), or, for a date-like
// parameter name, when it starts with four digits and has '-' at bytes 4
// and 7.
bool is_datetime_value(const std::string& name, const std::string& value);

// Gives the date-like string arguments in ISO date or date-time form, of
// every call's "arguments" object, the days the utterance names: one day
// goes to every such argument, as many days as arguments go to them in
// order; otherwise nothing changes. Bytes after the date (a 'T' and the
// time) are kept.
void ground_date_arguments(JsonValue& calls, const std::string& utterance, int64_t today);
