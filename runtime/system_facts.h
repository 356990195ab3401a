// The session's system facts: a JSON object of known keys becomes one line
// of "key: value" items, other text is used as it stands (a text with a
// date-and-time stamp but no date item becomes that date item), and the
// copy the transcript starts with has its stamps and date item blanked.
#pragma once

#include <cstdint>
#include <string>

// The first stamp DDDD-DD-DDxDD:DD (x a 'T' or a space, D an ASCII digit):
// its byte offset, its 10-byte date and its 5-byte time. The digits need not
// form a real date.
bool find_iso_datetime(const std::string& text, uint64_t* offset, std::string* date,
                       std::string* time);

// "date: " + date + " " + the weekday abbreviation + " " + time, the
// weekday counted from 1970-01-01 (a Thursday) by the proleptic Gregorian
// calendar, also before 1970.
std::string format_date_fact(const std::string& date, const std::string& time);

// The facts line the prompt states, from the caller's system text.
std::string build_facts_text(const std::string& system);

// The facts with every stamp replaced by 16 spaces and then the date item
// (from "date: " up to the next ';', or to the end) replaced by one space.
std::string blank_facts(const std::string& facts);
