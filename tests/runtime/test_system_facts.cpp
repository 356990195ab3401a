// The facts line and its blanked copy: object facts in table order, date
// stamps and their weekdays, the plain-text rule and the blanking.
#include <gtest/gtest.h>

#include <string>

#include "runtime/system_facts.h"

// Known keys of an object become facts, matched by exact case: "Date" is passed over, and its
// stamp is not searched for once "user" has given a fact. Empty strings, null and arrays give
// none. When no fact comes out, the whole input is treated as plain text, so the stamp under "x"
// is still found.
TEST(SystemFacts, FactsLines) {
  const struct {
    const char* system;
    const char* facts;
  } cases[] = {
      {"{\"date\":\"2025-03-14T09:30\",\"locale\":\"en_US\"}", "date: 2025-03-14 Fri 09:30; locale: en_US"},
      {"{\"battery\":80,\"volume\":true,\"user\":\"\"}", "battery: 80; volume: true"},
      {" {\"volume\":false, \"battery\":80} ", "battery: 80; volume: false"},  // table order
      {"{\"Date\":\"2025-03-14T09:30\",\"user\":\"Ann\"}", "user: Ann"},
      {"{\"date\":\"tomorrow\"}", "date: tomorrow"},
      {"{\"device\":null,\"location\":[1]}", "{\"device\":null,\"location\":[1]}"},  // no fact: plain text
      {"{\"x\":\"2024-02-29 18:05\"}", "date: 2024-02-29 Thu 18:05"},
      {"It is 2024-02-29 18:05 here", "date: 2024-02-29 Thu 18:05"},
      {"date: soon; at 2024-02-29 18:05", "date: soon; at 2024-02-29 18:05"},
      {"{\"user\":\"Bo\"} trailing", "{\"user\":\"Bo\"} trailing"},
      {"", ""},
      {"plain words", "plain words"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_facts_text(c.system), c.facts) << c.system;
}

TEST(SystemFacts, StampsAndWeekdays) {
  const struct {
    const char* text;
    bool found;
    // Byte offset of the stamp's first digit: "at " puts it at 3.
    uint64_t offset;
    const char* fact;
  } cases[] = {
      {"2025-03-14T09:30", true, 0, "date: 2025-03-14 Fri 09:30"},
      {"at 2024-02-29 18:05!", true, 3, "date: 2024-02-29 Thu 18:05"},
      {"1969-12-31 23:59", true, 0, "date: 1969-12-31 Wed 23:59"},
      {"1970-01-01T00:00", true, 0, "date: 1970-01-01 Thu 00:00"},
      {"2025-03-14T09:3", false, 0, ""},  // 15 bytes
      {"2025-03-14x09:30", false, 0, ""},
      {"2025-3-14T09:30Z", false, 0, ""},
  };
  for (const auto& c : cases) {
    // Starts at 99 so that an expected offset of 0 passes only if the call wrote it.
    uint64_t offset = 99;
    std::string date, time;
    ASSERT_EQ(find_iso_datetime(c.text, &offset, &date, &time), c.found) << c.text;
    if (!c.found) continue;
    EXPECT_EQ(offset, c.offset);
    // The weekday is worked out from the date: 1970-01-01 is a Thursday, and the day before it,
    // day -1, must still come out as Wednesday.
    EXPECT_EQ(format_date_fact(date, time), c.fact);
  }
}

TEST(SystemFacts, BlankedFacts) {
  // A bare stamp is blanked byte for byte, 16 characters to 16 spaces, while a "date:" fact
  // shrinks to one space up to the next semicolon. In "locale: en; date: x" that space joins the
  // one after the semicolon, leaving two.
  const std::string stamp(16, ' ');
  const struct {
    std::string facts;
    std::string blanked;
  } cases[] = {
      {"date: 2025-03-14 Fri 09:30; locale: en_US", " ; locale: en_US"},
      {"date: soon; at 2024-02-29 18:05", " ; at " + stamp},
      {"2024-02-29 18:05 and 2024-03-01T07:00", stamp + " and " + stamp},
      {"locale: en; date: x", "locale: en;  "},
      {"date:", "date:"},
      {"battery: 80", "battery: 80"},
  };
  for (const auto& c : cases) EXPECT_EQ(blank_facts(c.facts), c.blanked) << c.facts;
}
