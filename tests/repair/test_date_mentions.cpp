/*
 * These tests pin down how day numbers, calendar dates and spoken date mentions relate. A day
 * number counts days from 1970-01-01, which is 0, and weekdays count from Monday as 0. The first
 * tests check the conversions against known values, day by day and at the integer limits. Later
 * ones check the parsers for ISO dates, month names, weekday names and days of the month. The last
 * table runs whole utterances against a given today, so no result depends on the clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "repair/date_mentions.h"

namespace {

using Strings = std::vector<std::string>;

// Turns the resolved day numbers into text without sorting or removing duplicates, so the expected
// lists below also fix the order and the number of mentions.
Strings resolved(const std::string& utterance, int64_t today) {
  Strings out;
  for (int64_t d : resolve_utterance_dates(utterance, today)) out.push_back(format_day_number(d));
  return out;
}

TEST(DayNumbers, KnownDaysAndWeekdays) {
  struct Case {
    int32_t y, m, d;
    int64_t days;
    int32_t weekday;
  };
  // Each row gives the day number and then the weekday. For 2026-03-11 the number is 20523, and
  // (20523 + 3) % 7 = 2, a Wednesday. Year 0 and negative years are ordinary years here, so
  // 0-03-01 comes 61 days after 1-01-01 counted back through year 0, and -1-12-31 is 61 days
  // before it.
  const Case cases[] = {
      {1970, 1, 1, 0, 3},      {1969, 12, 31, -1, 2},   {2000, 2, 29, 11016, 1},
      {2026, 3, 11, 20523, 2}, {1900, 3, 1, -25508, 3}, {1600, 2, 29, -135081, 1},
      {1, 1, 1, -719162, 0},   {0, 3, 1, -719468, 2},   {-1, 12, 31, -719529, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days);
    CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
    EXPECT_EQ(weekday_from_days(c.days), c.weekday);
  }
}

// Every day of about 4,400 years, across the 400-year cycles and the
// leap-year rules on both sides of 1970, goes to the next date and back.
TEST(DayNumbers, RoundTripDayByDay) {
  // February is listed with 28 days; the leap day is added where the length is used.
  const int32_t month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Starts one day early, on -402-12-31, so the very first step of the loop already crosses a year
  // boundary.
  CivilDate prev = civil_from_days(days_from_civil(-401, 1, 1) - 1);
  EXPECT_EQ(prev.year, -402);
  for (int64_t z = days_from_civil(-401, 1, 1); z <= days_from_civil(4001, 12, 31); ++z) {
    CivilDate c = civil_from_days(z);
    // A multiple of 4, 100 or 400 leaves remainder 0 for negative years too, so the same test
    // holds below year 0.
    bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    // The leap flag comes from the new date, but it counts only when the previous month is
    // February, and the day after any February day is in the same year.
    int32_t last = month_days[prev.month - 1] + (prev.month == 2 && leap ? 1 : 0);
    bool next_day = c.year == prev.year && c.month == prev.month && c.day == prev.day + 1;
    bool next_month = prev.day == last && c.day == 1 &&
                      ((c.month == prev.month + 1 && c.year == prev.year) ||
                       (prev.month == 12 && c.month == 1 && c.year == prev.year + 1));
    // An ASSERT ends the test at the first bad day; an EXPECT would go on to report every later
    // day that is also wrong.
    ASSERT_TRUE(next_day || next_month) << z;
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), z);
    // In C++ the remainder of a negative number is negative or zero, hence the second step. For z
    // = -5, (-5 + 3) % 7 is -2, and adding 7 gives 5, a Saturday.
    ASSERT_EQ(weekday_from_days(z), int32_t(((z + 3) % 7 + 7) % 7));
    prev = c;
  }
}

TEST(DayNumbers, ExtremeYearsStayDefined) {
  const int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  EXPECT_TRUE(is_valid_date(hi, 12, 31));
  EXPECT_TRUE(is_valid_date(lo, 1, 1));
  // The largest 64-bit day number lies far beyond any 32-bit year, so the result is held at the
  // last day of the last year; the smallest is held at the first day of the first year in the same
  // way.
  CivilDate far = civil_from_days(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(far.year, hi);
  EXPECT_EQ(far.month, 12);
  EXPECT_EQ(far.day, 31);
  CivilDate early = civil_from_days(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(early.year, lo);
  EXPECT_EQ(early.month, 1);
  EXPECT_EQ(early.day, 1);
  EXPECT_EQ(format_day_number(std::numeric_limits<int64_t>::max()), "2147483647-12-3");
  // The minus sign counts toward the four places of the year, so -5 is written as -005.
  EXPECT_EQ(format_day_number(days_from_civil(-5, 3, 7)), "-005-03-07");
  EXPECT_EQ(format_day_number(days_from_civil(12345, 6, 7)), "12345-06-07");
  // Today at the end of the range: relative days and yearless dates are
  // still computed without overflow.
  EXPECT_EQ(resolved("tomorrow or May 9", std::numeric_limits<int64_t>::max()).size(), 1u);
}

TEST(ValidDates, MonthLengthsAndLeapYears) {
  struct Case {
    int32_t y, m, d;
    bool valid;
  };
  // The century years show the full rule: 1900 has no February 29 because 400 does not divide it,
  // and 2000 has one. Month 0, month 13 and day 0 are rejected, not wrapped into a neighbouring
  // month.
  const Case cases[] = {
      {2024, 2, 29, true},  {2025, 2, 29, false}, {1900, 2, 29, false}, {2000, 2, 29, true},
      {2025, 2, 30, false}, {2025, 4, 31, false}, {2025, 12, 31, true}, {2025, 13, 1, false},
      {2025, 0, 1, false},  {2025, 1, 0, false},  {2025, 1, 32, false}, {-4, 2, 29, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_valid_date(c.y, c.m, c.d), c.valid) << c.y << "-" << c.m << "-" << c.d;
}

TEST(IsoDates, FoundWhereNoDigitTouches) {
  struct Case {
    std::string text;
    bool found;
    uint64_t position;
    int32_t y, m, d;
  };
  // Only the digit pattern is checked, so 2025-13-45 is found and judging the date is left to the
  // caller. In the row with two dates the first is refused for its fifth leading digit, and the
  // search goes on to offset 14.
  const Case cases[] = {
      {"on 2025-05-09.", true, 3, 2025, 5, 9}, {"2025-05-09T10:00", true, 0, 2025, 5, 9},
      {"12025-05-09", false, 0, 0, 0, 0},      {"2025-05-091", false, 0, 0, 0, 0},
      {"2025-13-45", true, 0, 2025, 13, 45},   {"x 12025-05-09 2026-01-02", true, 14, 2026, 1, 2},
      {"2025-05-0", false, 0, 0, 0, 0},        {"2025/05/09", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // These start values occur in no row, so a write made on failure would show.
    uint64_t position = 99;
    int32_t y = -1, m = -1, d = -1;
    ASSERT_EQ(find_iso_date(c.text, 0, position, y, m, d), c.found) << c.text;
    if (!c.found) {
      EXPECT_EQ(position, 99u);  // nothing written
      EXPECT_EQ(y, -1);
      continue;
    }
    EXPECT_EQ(position, c.position) << c.text;
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  uint64_t position = 0;
  int32_t y, m, d;
  // From offset 1 only three digits stand before the first hyphen, so there is no match. An offset
  // past the end of the text is a plain miss too.
  EXPECT_FALSE(find_iso_date("2025-05-09", 1, position, y, m, d));
  EXPECT_FALSE(find_iso_date("2025-05-09", 50, position, y, m, d));
}

TEST(DateWords, MonthsWeekdaysAndDayTokens) {
  EXPECT_EQ(parse_month_name("january"), 1);
  EXPECT_EQ(parse_month_name("may"), 5);
  EXPECT_EQ(parse_month_name("december"), 12);
  // The two parsers report an unknown word differently: months start at 1, so 0 is free, while
  // weekday 0 is Monday and the miss has to be -1. Abbreviations are misses for both.
  EXPECT_EQ(parse_month_name("sept"), 0);
  EXPECT_EQ(parse_month_name("May"), 0);  // words arrive lower-cased
  EXPECT_EQ(parse_weekday_name("monday"), 0);
  EXPECT_EQ(parse_weekday_name("sunday"), 6);
  EXPECT_EQ(parse_weekday_name("mon"), -1);
  // One or two digits may carry an ordinal ending in either case, and the ending need not suit the
  // number, as in 2st. Anything else, or a day outside 1 to 31, gives 0.
  const std::pair<const char*, int32_t> days[] = {
      {"9", 9}, {"09", 9},  {"9th", 9}, {"1TH", 1}, {"2st", 2}, {"31st", 31}, {"32nd", 0},
      {"0", 0}, {"123", 0}, {"5pm", 0}, {"", 0},    {"th", 0},  {"9thx", 0},  {"05", 5},
  };
  for (const auto& [token, day] : days) EXPECT_EQ(parse_day_of_month(token), day) << token;
}

TEST(DateMentions, ResolvedAgainstToday) {
  const int64_t wednesday = days_from_civil(2026, 3, 11);
  const int64_t monday = days_from_civil(2026, 3, 9);
  const int64_t sunday = days_from_civil(2026, 3, 15);
  // One day after May 9, so a May 9 without a year has to move on to 2027.
  const int64_t may10 = days_from_civil(2026, 5, 10);
  // The next February after this day is in 2026, which has no 29th. The mention is then dropped;
  // the search does not run on to 2028.
  const int64_t no_leap = days_from_civil(2025, 6, 1);
  struct Case {
    const char* utterance;
    int64_t today;
    Strings days;
  };
  // A bare weekday is the first one strictly after today, so Monday said on a Monday is seven days
  // ahead. With "next" it is that day in the following Monday-to-Sunday week: from Wednesday the
  // 11th that week starts on the 16th, so next Friday is the 20th. A weekday beside a full date
  // adds no day of its own and is not compared with it, but one that stands apart, as in "to
  // friday", counts.
  const Case cases[] = {
      {"next Friday", wednesday, {"2026-03-20"}},
      {"friday", wednesday, {"2026-03-13"}},
      {"monday", monday, {"2026-03-16"}},
      {"this monday", monday, {"2026-03-16"}},
      {"coming monday", monday, {"2026-03-16"}},
      {"next monday", monday, {"2026-03-16"}},
      {"tuesday", monday, {"2026-03-10"}},
      {"next tuesday", monday, {"2026-03-17"}},
      {"next sunday", monday, {"2026-03-22"}},
      {"next monday", sunday, {"2026-03-16"}},
      {"monday", sunday, {"2026-03-16"}},
      {"sunday", sunday, {"2026-03-22"}},
      {"the day after tomorrow", wednesday, {"2026-03-13"}},
      {"after tomorrow", wednesday, {"2026-03-12"}},
      {"tonight", wednesday, {"2026-03-11"}},
      {"Tomorrow", wednesday, {"2026-03-12"}},
      {"today and tomorrow", wednesday, {"2026-03-11", "2026-03-12"}},
      {"Monday or Tuesday", wednesday, {"2026-03-16", "2026-03-17"}},
      {"May 9", wednesday, {"2026-05-09"}},
      {"may 9th", wednesday, {"2026-05-09"}},
      {"9 May", wednesday, {"2026-05-09"}},
      {"9th of May", wednesday, {"2026-05-09"}},
      {"the 9th of May", wednesday, {"2026-05-09"}},
      {"May 9", days_from_civil(2026, 5, 9), {"2026-05-09"}},
      {"May 9", may10, {"2027-05-09"}},
      {"May 9, 2027", wednesday, {"2027-05-09"}},
      {"May 9 2027", wednesday, {"2027-05-09"}},
      {"9 of May 2028", wednesday, {"2028-05-09"}},
      {"May 9 27", wednesday, {"2026-05-09"}},
      {"Friday, May 9", wednesday, {"2026-05-09"}},
      {"May 9 (Friday)", wednesday, {"2026-05-09"}},
      {"on 2025-05-09 at noon", wednesday, {"2025-05-09"}},
      {"2025-02-30 or 2025-13-01", wednesday, {}},
      {"Feb 29", no_leap, {}},
      {"February 29", no_leap, {}},
      {"February 29 2025", wednesday, {}},
      {"February 29 2028", wednesday, {"2028-02-29"}},
      {"February 29", days_from_civil(2028, 1, 5), {"2028-02-29"}},
      {"32nd of May", wednesday, {}},
      {"0 May", wednesday, {}},
      {"05 of June", wednesday, {"2026-06-05"}},
      {"may 2 people join", wednesday, {"2026-05-02"}},
      {"Mon or Sept 3 or May9", wednesday, {}},
      {"MONDAY", wednesday, {"2026-03-16"}},
      {"from 2026-04-01 to friday", wednesday, {"2026-04-01", "2026-03-13"}},
      {"2026-04-01 (friday)", wednesday, {"2026-04-01"}},
      {"friday 2026-04-01", wednesday, {"2026-04-01"}},
      {"book a table for four", wednesday, {}},
      {"", wednesday, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.utterance, c.today), c.days) << c.utterance;
}

}  // namespace
