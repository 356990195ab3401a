// Dates the user's words name, as day numbers relative to a given today:
// ISO dates, a month name with a day ("May 9", "9th of May", "May 9 2027"),
// weekday names (also after "next", "this" or "coming"), and "today",
// "tonight", "tomorrow" and "the day after tomorrow". Day numbers count days
// since 1970-01-01 (day 0) in the proleptic Gregorian calendar.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CivilDate {
  int32_t year = 0;
  int32_t month = 0;  // 1..12
  int32_t day = 0;    // 1..31
};

// Kinds of DateMention.
constexpr uint32_t kMentionIsoDate = 0;
constexpr uint32_t kMentionMonthDay = 1;
constexpr uint32_t kMentionWeekday = 2;
constexpr uint32_t kMentionRelativeDay = 3;

// One recognised date expression of an utterance.
struct DateMention {
  uint64_t offset = 0;       // byte offset at which it starts
  uint64_t token_index = 0;  // index of the token at which it starts
  uint32_t kind = kMentionIsoDate;
  int32_t year = 0;   // ISO and month-and-day mentions; 0 when none was given
  int32_t month = 0;  // ISO and month-and-day mentions
  int32_t day = 0;
  int32_t weekday = -1;    // weekday mentions: 0 Monday .. 6 Sunday
  int32_t modifier = 0;    // weekday mentions: 1 after "next", 2 after "this" or "coming"
  int32_t day_offset = 0;  // relative days: 0 today or tonight, 1 tomorrow, 2 the day after
};

// The day number of a civil date. Months outside 1..12 and days outside
// the month are not checked (is_valid_date does that).
int64_t days_from_civil(int32_t year, int32_t month, int32_t day);
// The civil date of a day number; days beyond the years a 32-bit year can
// hold are taken as the first or last day of that range.
CivilDate civil_from_days(int64_t days);
// 0 Monday .. 6 Sunday; day 0 was a Thursday.
int32_t weekday_from_days(int64_t days);

// True when the civil date exists (February 29 only in leap years).
bool is_valid_date(int32_t year, int32_t month, int32_t day);

// Finds the first YYYY-MM-DD at or after `start` that no digit touches and
// writes its offset and numbers (not range-checked); writes nothing and
// returns false when there is none.
bool find_iso_date(const std::string& text, uint64_t start, uint64_t& position, int32_t& year,
                   int32_t& month, int32_t& day);

// The day's date as "%04d-%02d-%02d" (at most 15 bytes).
std::string format_day_number(int64_t days);

// 1..12 for a lower-case full month name, else 0.
int32_t parse_month_name(const std::string& word);
// 1..31 for a day token as written: one or two digits, optionally followed
// by "st", "nd", "rd" or "th" in any letter case; else 0.
int32_t parse_day_of_month(const std::string& token);
// 0..6 for a lower-case full weekday name, else -1.
int32_t parse_weekday_name(const std::string& word);

// The day numbers the utterance names, in the order it names them. A
// weekday next to a date ("Friday, May 9") gives only the date; mentions of
// dates that do not exist give nothing.
std::vector<int64_t> resolve_utterance_dates(const std::string& utterance, int64_t today);
