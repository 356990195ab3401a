/*
 * Turns the caller's system text into the facts line and makes the blanked copy of that line.
 * build_facts_text tries the text as a JSON object, then as plain text holding a stamp, and
 * otherwise returns it unchanged. Both of the first two routes get their date through
 * date_from_stamp, which joins the stamp search to the weekday calculation. No state is kept
 * between calls.
 */
#include "runtime/system_facts.h"

#include <vector>

#include "runtime/json/json_value.h"

namespace {

constexpr const char* kFactKeys[] = {"date", "locale", "device",    "battery",    "network",
                                     "location", "user", "assistant", "thermostat", "volume"};

// Weekday of 1970-01-01 first.
constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

constexpr const char* kDateItem = "date: ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset of the first stamp at or after `from`, or npos.
size_t find_stamp(const std::string& text, size_t from) {
  static const char kShape[] = "DDDD-DD-DDxDD:DD";
  for (size_t i = from; i + 16 <= text.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < 16 && match; ++k) {
      const char c = text[i + k];
      if (kShape[k] == 'D')
        match = is_digit(c);
      else if (kShape[k] == 'x')
        match = c == 'T' || c == ' ';
      else
        match = c == kShape[k];
    }
    if (match) return i;
  }
  return std::string::npos;
}

// A decimal integer as atoi reads one, without the locale: leading blanks,
// an optional sign, then digits.
int64_t decimal_value(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (is_blank(text[i]) || text[i] == '\f' || text[i] == '\v')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  // The bound on v stops the loop before another multiplication could overflow; digits after that
  // point are left unread.
  for (; i < text.size() && is_digit(text[i]) && v < (int64_t(1) << 40); ++i) v = v * 10 + (text[i] - '0');
  return negative ? -v : v;
}

std::string date_from_stamp(const std::string& text) {
  std::string date, time;
  if (!find_iso_datetime(text, nullptr, &date, &time)) return std::string();
  return format_date_fact(date, time);
}

// The object facts, or the empty text when no known key gives a fact.
std::string object_facts(const JsonValue& object) {
  std::string facts;
  // Items come out in the order of kFactKeys, whatever the object's own order; nulls, arrays,
  // objects and empty strings are skipped.
  for (const char* key : kFactKeys) {
    const JsonMember* m = find_json_member(object, key);
    if (m == nullptr) continue;
    const JsonValue& v = m->value;
    if (!(v.kind == kJsonBool || v.kind == kJsonNumber || (v.kind == kJsonString && !v.text.empty())))
      continue;
    std::string value = v.text;
    if (std::string(key) == "date") {
      const std::string item = date_from_stamp(value);
      // Drops the six bytes of "date: ", since the key is added again below. "2024-03-05T09:07"
      // becomes "2024-03-05 Tue 09:07"; a date without a stamp stays as given.
      if (!item.empty()) value = item.substr(6);
    }
    if (!facts.empty()) facts += "; ";
    facts += key;
    facts += ": ";
    facts += value;
  }
  return facts;
}

}  // namespace

bool find_iso_datetime(const std::string& text, uint64_t* offset, std::string* date,
                       std::string* time) {
  const size_t at = find_stamp(text, 0);
  if (at == std::string::npos) return false;
  if (offset != nullptr) *offset = at;
  if (date != nullptr) *date = text.substr(at, 10);
  if (time != nullptr) *time = text.substr(at + 11, 5);
  return true;
}

std::string format_date_fact(const std::string& date, const std::string& time) {
  const int64_t y = decimal_value(date.substr(0, 4));
  const int64_t m = decimal_value(date.size() > 5 ? date.substr(5, 2) : std::string());
  const int64_t d = decimal_value(date.size() > 8 ? date.substr(8, 2) : std::string());
  // Days since 1970-01-01 by the civil-from-days rule (March-based years);
  // every division truncates toward zero.
  const int64_t b = (14 - m) / 12;
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the year's end. For 2024-03-05, b is 0 and days is 19787; modulo 7 that is 5, "Tue".
  const int64_t Y = y - b;
  const int64_t days = 365 * Y + Y / 4 - Y / 100 + Y / 400 + (153 * (m + 12 * b) - 457) / 5 + d - 719469;
  int64_t w = days % 7;
  // The remainder takes the sign of days, so dates before 1970 need the shift: 1969-12-31 gives
  // -1, then 6, "Wed".
  if (w < 0) w += 7;
  return std::string(kDateItem) + date + " " + kWeekdays[w] + " " + time;
}

std::string build_facts_text(const std::string& system) {
  size_t first = 0;
  while (first < system.size() && is_blank(system[first])) ++first;
  if (first < system.size() && system[first] == '{') {
    JsonCursor cursor;
    cursor.text = &system;
    const JsonValue value = parse_json_value(cursor);
    uint64_t at = cursor.position;
    while (at < system.size() && is_blank(system[at])) ++at;
    // Anything but blanks after the object, or an object without a usable fact, sends the whole
    // text to the plain-text route.
    if (at == system.size() && value.kind == kJsonObject) {
      std::string facts = object_facts(value);
      if (!facts.empty()) return facts;
    }
  }
  // Plain text: a stamp without a date item becomes the date item alone.
  if (system.find(kDateItem) == std::string::npos) {
    std::string item = date_from_stamp(system);
    if (!item.empty()) return item;
  }
  return system;
}

std::string blank_facts(const std::string& facts) {
  std::string out = facts;
  // Blanked bytes cannot start a stamp, so each search goes on from the last.
  for (size_t at = find_stamp(out, 0); at != std::string::npos; at = find_stamp(out, at + 16))
    out.replace(at, 16, 16, ' ');
  if (out.size() > 5) {
    // A date item written by format_date_fact has the weekday between date and time, so the stamp
    // pass misses it and this step removes it. The ';' stays: "date: 2024-03-05 Tue 09:07; locale:
    // en" becomes " ; locale: en".
    const size_t item = out.find(kDateItem);
    if (item != std::string::npos) {
      const size_t end = out.find(';', item);
      out.replace(item, (end == std::string::npos ? out.size() : end) - item, 1, ' ');
    }
  }
  return out;
}
