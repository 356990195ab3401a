/*
 * Checks that dates in a call's arguments are replaced by the days the user named, resolved
 * against a fixed current day. The first test sends whole call lists through a helper that parses,
 * grounds in place and serialises again, so untouched members are compared as well. The second
 * tests the two predicates that judge whether a parameter name or a value looks like a date.
 */
#include <gtest/gtest.h>

#include <string>

#include "repair/date_arguments.h"
#include "repair/date_mentions.h"
#include "runtime/json/json_value.h"

namespace {

std::string grounded(const std::string& calls, const std::string& utterance, int64_t today) {
  JsonValue value = parse_json_text(calls);
  // A non-fatal check, since the fatal gtest assertions cannot be used in a function that returns
  // a value. It shows a mistyped row by its own text.
  EXPECT_EQ(value.kind, kJsonArray) << calls;
  ground_date_arguments(value, utterance, today);
  std::string out;
  write_json(out, value);
  return out;
}

// Days are counted once each and compared with the number of date arguments. One day goes to every
// argument; equal counts are paired in order; two days for one argument change nothing. Pairing
// follows member order and not the key names, so with "end_date" written first it receives May 9.
// Only the date part is replaced: "2025-01-01T09:00:00" becomes "2026-03-15T09:00:00".
TEST(DateArguments, TakeTheDaysTheUserNamed) {
  // A Saturday, which makes "tomorrow" 2026-03-15 and "friday" 2026-03-20. Passing the day in
  // keeps the results independent of the clock.
  const int64_t today = days_from_civil(2026, 3, 14);
  struct Case {
    const char* utterance;
    const char* calls;
    const char* out;
  };
  const Case cases[] = {
      {"book it for tomorrow", R"([{"name":"book","arguments":{"date":"2025-01-01"}}])",
       R"([{"name":"book","arguments":{"date":"2026-03-15"}}])"},
      {"tomorrow at 9", R"([{"name":"m","arguments":{"start_time":"2025-01-01T09:00:00"}}])",
       R"([{"name":"m","arguments":{"start_time":"2026-03-15T09:00:00"}}])"},
      {"tomorrow at 9", R"([{"name":"m","arguments":{"when":"2025-01-01T09:00"}}])",
       R"([{"name":"m","arguments":{"when":"2026-03-15T09:00"}}])"},
      {"from May 9 to May 12",
       R"([{"name":"t","arguments":{"start_date":"2025-01-01","end_date":"2025-01-02"}}])",
       R"([{"name":"t","arguments":{"start_date":"2026-05-09","end_date":"2026-05-12"}}])"},
      {"from May 9 to May 12",
       R"([{"name":"t","arguments":{"end_date":"2025-01-02","start_date":"2025-01-01"}}])",
       R"([{"name":"t","arguments":{"end_date":"2026-05-09","start_date":"2026-05-12"}}])"},
      // One day, two arguments: both take it.
      {"on friday",
       R"([{"name":"t","arguments":{"start_date":"2025-01-01","end_date":"2025-01-02"}}])",
       R"([{"name":"t","arguments":{"start_date":"2026-03-20","end_date":"2026-03-20"}}])"},
      // Two different days, one argument: nothing changes.
      {"today or tomorrow", R"([{"name":"t","arguments":{"date":"2025-01-01"}}])",
       R"([{"name":"t","arguments":{"date":"2025-01-01"}}])"},
      // The same day three times counts once.
      {"tomorrow, yes tomorrow, 2026-03-15", R"([{"name":"t","arguments":{"date":"2025-01-01"}}])",
       R"([{"name":"t","arguments":{"date":"2026-03-15"}}])"},
      // Days go to the calls' arguments in list order.
      {"today and tomorrow",
       R"([{"name":"a","arguments":{"date":"2025-01-01"}},{"name":"b","arguments":{"date":"2025-01-01"}}])",
       R"([{"name":"a","arguments":{"date":"2026-03-14"}},{"name":"b","arguments":{"date":"2026-03-15"}}])"},
      // Never targets: a space for the 'T', a nested object, an array item,
      // a key that is not date-like, a non-string value.
      {"tomorrow",
       R"([{"name":"t","arguments":{"date":"2025-05-09 10:00","x":{"date":"2025-01-01"},"dates":["2025-01-01"],"deadline":"2025-01-01","time":5}}])",
       R"([{"name":"t","arguments":{"date":"2025-05-09 10:00","x":{"date":"2025-01-01"},"dates":["2025-01-01"],"deadline":"2025-01-01","time":5}}])"},
      {"no date words here", R"([{"name":"t","arguments":{"date":"2025-01-01"}}])",
       R"([{"name":"t","arguments":{"date":"2025-01-01"}}])"},
      // Only the first "arguments" member counts; items without one add nothing.
      {"tomorrow",
       R"([{"name":"t","arguments":[],"arguments":{"date":"2025-01-01"}},3,{"name":"u"}])",
       R"([{"name":"t","arguments":[],"arguments":{"date":"2025-01-01"}},3,{"name":"u"}])"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(grounded(c.calls, c.utterance, today), c.out) << c.utterance;
}

TEST(DateArguments, DateLikeNamesAndValues) {
  // Names match on a contained word, ignoring case, so "send_to", "calendar" and "attendees" all
  // count through the "end" inside them, and "timezone" through "time".
  const char* date_like[] = {"date",        "Start",   "END_TIME", "when",      "due",
                             "schedule_at", "send_to", "calendar", "attendees", "timezone"};
  for (const char* name : date_like) EXPECT_TRUE(is_datetime_param(name)) << name;
  // "deadline" and "day" contain none of the matched words, so a plain date under "deadline" is
  // left alone in the test above.
  const char* plain[] = {"deadline", "day", "note", ""};
  for (const char* name : plain) EXPECT_FALSE(is_datetime_param(name)) << name;

  struct Case {
    const char* name;
    const char* value;
    bool date;
  };
  // Under any name, a plain date or a "T" form with minutes or seconds passes, and a trailing "Z"
  // fails it. A date-like name loosens this to ten or more bytes with dashes in the date
  // positions: "2025-xx-yyzz" passes, "2025-0" is too short and "2025/05/09" has no dashes. Digits
  // are not checked as a calendar day, so "9999-99-99" passes.
  const Case cases[] = {
      {"note", "2025-05-09T10:00", true},
      {"note", "2025-05-09 10:00", false},
      {"start", "2025-05-09 10:00", true},
      {"date", "2025/05/09", false},
      {"date", "tomorrow", false},
      {"x", "9999-99-99", true},
      {"note", "2025-05-09T10:00:00", true},
      {"note", "2025-05-09T10:00Z", false},
      {"date", "2025-0", false},
      {"date", "2025-xx-yyzz", true},
      {"note", "", false},
  };
  // Passing here does not make a value replaceable: a date with a blank before its time is
  // accepted under "start", yet the grounding test leaves that form unchanged under "date".
  for (const Case& c : cases)
    EXPECT_EQ(is_datetime_value(c.name, c.value), c.date) << c.name << " " << c.value;
}

}  // namespace
