/*
 * Turns the dates named in free text into day numbers, and converts between day numbers and
 * calendar dates. Resolving an utterance gathers ISO dates from its raw bytes and other mentions
 * from its tokens, sorts both by byte offset, folds neighbours that describe one day, and then
 * works out each survivor relative to today. The calendar arithmetic uses years that begin on
 * March 1 and eras of 400 years, or 146097 days. Day numbers are clamped to the range of 32-bit
 * years before they are converted back.
 */
#include "repair/date_mentions.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "repair/text_utils.h"

namespace {

// floor(a / b) for b > 0.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// January and February count as the end of the previous year, which puts February 29 last, where
// it shifts no other month. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, and
// 584388 + 135080 - 719468 gives 0.
constexpr int64_t civil_to_days(int64_t year, int64_t month, int64_t day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - 400 * era;  // 0..399
  // The factor 153 / 5 reproduces the uneven month lengths counted from March: April starts at day
  // (153 + 2) / 5 = 31 and May at (306 + 2) / 5 = 61.
  const int64_t doy =
      (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // from March 1
  const int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146097 * era + doe - 719468;  // 719468: days from 0000-03-01 to 1970-01-01
}

// The days whose years fit a 32-bit year.
constexpr int64_t kFirstDay = civil_to_days(std::numeric_limits<int32_t>::min(), 1, 1);
constexpr int64_t kLastDay = civil_to_days(std::numeric_limits<int32_t>::max(), 12, 31);

// Clamping before the arithmetic keeps the later additions from overflowing 64 bits and lets the
// resulting year fit an int32_t.
int64_t clamp_day(int64_t days) { return std::clamp(days, kFirstDay, kLastDay); }

// printf's "%0*d": the sign, then zeros up to the width, then the digits.
void append_padded(std::string& out, int32_t value, size_t width) {
  char digits[16];
  // Negating as unsigned gives the right magnitude even for the lowest int32_t, which has no
  // positive counterpart.
  uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
  char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  // The sign takes up one place of the width, so -5 at width 4 becomes -005.
  size_t length = size_t(end - digits) + (value < 0 ? 1 : 0);
  if (value < 0) out.push_back('-');
  for (size_t k = length; k < width; ++k) out.push_back('0');
  out.append(digits, end);
}

bool is_four_digits(const std::string& token) {
  return token.size() == 4 && std::all_of(token.begin(), token.end(), is_ascii_digit);
}

// The token must already be known to hold four digits, because nothing is checked here.
int32_t four_digit_value(const std::string& token) {
  return (token[0] - '0') * 1000 + (token[1] - '0') * 100 + (token[2] - '0') * 10 +
         (token[3] - '0');
}

// The year token at `index` when it is exactly four digits, else 0.
int32_t year_at(const std::vector<Token>& tokens, size_t index) {
  return index < tokens.size() && is_four_digits(tokens[index].text)
             ? four_digit_value(tokens[index].text)
             : 0;
}

// The mention that the token at `i` starts, by the first rule that applies:
// month then day, day then month, weekday, relative day.
bool token_mention(const std::vector<Token>& tokens, const std::vector<std::string>& words,
                   size_t i, DateMention& mention) {
  const size_t n = tokens.size();
  // The caller reuses one object for all tokens, so without this reset a year or modifier from an
  // earlier token would carry over.
  mention = DateMention();
  mention.offset = tokens[i].begin;
  mention.token_index = i;

  int32_t month = parse_month_name(words[i]);
  int32_t day = i + 1 < n ? parse_day_of_month(tokens[i + 1].text) : 0;
  // A month name without a day beside it makes no mention, so the verb "may" normally passes
  // through unnoticed.
  if (month > 0 && day > 0) {
    mention.kind = kMentionMonthDay;
    mention.month = month;
    mention.day = day;
    mention.year = year_at(tokens, i + 2);
    return true;
  }

  // Day before month: for the tokens "9th of May 2027", e moves past "of" to index 2 and the year
  // is read at index 3.
  day = parse_day_of_month(tokens[i].text);
  if (day > 0 && i + 1 < n) {
    size_t e = i + 1;
    if (words[e] == "of" && i + 2 < n) e = i + 2;
    month = parse_month_name(words[e]);
    if (month > 0) {
      mention.kind = kMentionMonthDay;
      mention.month = month;
      mention.day = day;
      mention.year = year_at(tokens, e + 1);
      return true;
    }
  }

  int32_t weekday = parse_weekday_name(words[i]);
  if (weekday >= 0) {
    mention.kind = kMentionWeekday;
    mention.weekday = weekday;
    if (i > 0) {
      const std::string& before = words[i - 1];
      if (before == "next") mention.modifier = 1;
      if (before == "this" || before == "coming") mention.modifier = 2;
    }
    return true;
  }

  if (words[i] == "today" || words[i] == "tonight" || words[i] == "tomorrow") {
    mention.kind = kMentionRelativeDay;
    // Looking back two words turns "day after tomorrow" into one mention with offset 2; a plain
    // "tomorrow" gets 1.
    if (words[i] == "tomorrow")
      mention.day_offset = i >= 2 && words[i - 1] == "after" && words[i - 2] == "day" ? 2 : 1;
    return true;
  }
  return false;
}

bool is_date_kind(uint32_t kind) { return kind == kMentionIsoDate || kind == kMentionMonthDay; }

// Folds neighbouring mentions: a date within three tokens of a weekday
// takes its place, a weekday within three tokens after a date is dropped,
// and a mention at the place of an earlier one of its kind is dropped.
std::vector<DateMention> merge_mentions(const std::vector<DateMention>& sorted) {
  // The input must be sorted by offset, since each mention is compared only with the last one
  // kept.
  std::vector<DateMention> kept;
  for (const DateMention& q : sorted) {
    if (!kept.empty()) {
      DateMention& last = kept.back();
      if (q.token_index <= last.token_index + 3) {
        if (last.kind == kMentionWeekday && is_date_kind(q.kind)) {
          // The date overwrites the weekday in place, so the distance to the next mention is
          // measured from the date.
          last = q;
          continue;
        }
        if (is_date_kind(last.kind) && q.kind == kMentionWeekday) continue;
      }
      // In sorted input this holds only for two mentions of one kind that start at the same byte.
      if (q.offset <= last.offset && q.kind == last.kind) continue;
    }
    kept.push_back(q);
  }
  return kept;
}

}  // namespace

int64_t days_from_civil(int32_t year, int32_t month, int32_t day) {
  return civil_to_days(year, month, day);
}

// Reverses civil_to_days. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10,
// which is January, so the year becomes 1969 + 1.
CivilDate civil_from_days(int64_t days) {
  const int64_t z = clamp_day(days) + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - 146097 * era;                                       // 0..146096
  // The divisions take out the leap days passed so far. On the last day of an era, doe 146096,
  // this yields 399, where a plain division by 365 would yield 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // from March 1
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate date;
  date.day = int32_t(doy - (153 * mp + 2) / 5 + 1);
  date.month = int32_t(mp < 10 ? mp + 3 : mp - 9);
  date.year = int32_t(yoe + 400 * era + (date.month <= 2 ? 1 : 0));
  return date;
}

// The remainder is negative for days before 1970, so 10 is added: 3 because day 0 was a Thursday,
// and 7 to keep the sum positive. Day -1 gives 9 % 7 = 2, a Wednesday.
int32_t weekday_from_days(int64_t days) { return int32_t(((days % 7) + 10) % 7); }

// Relies on a round trip: a day past the end of its month comes back as a different date, as
// 2025-02-30 returns as March 2.
bool is_valid_date(int32_t year, int32_t month, int32_t day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  CivilDate back = civil_from_days(days_from_civil(year, month, day));
  return back.year == year && back.month == month && back.day == day;
}

bool find_iso_date(const std::string& text, uint64_t start, uint64_t& position, int32_t& year,
                   int32_t& month, int32_t& day) {
  const uint64_t n = text.size();
  // Testing s <= n first keeps the unsigned n - s from wrapping when start lies past the end.
  for (uint64_t s = start; s <= n && n - s >= 10; ++s) {
    bool shape = true;
    for (uint64_t k = 0; k < 10 && shape; ++k)
      shape = k == 4 || k == 7 ? text[s + k] == '-' : is_ascii_digit(text[s + k]);
    if (!shape) continue;
    if (s > 0 && is_ascii_digit(text[s - 1])) continue;
    if (s + 10 < n && is_ascii_digit(text[s + 10])) continue;
    position = s;
    year = four_digit_value(text.substr(s, 4));
    month = (text[s + 5] - '0') * 10 + (text[s + 6] - '0');
    day = (text[s + 8] - '0') * 10 + (text[s + 9] - '0');
    return true;
  }
  return false;
}

std::string format_day_number(int64_t days) {
  CivilDate date = civil_from_days(days);
  std::string out;
  append_padded(out, date.year, 4);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  if (out.size() > 15) out.resize(15);  // what a 16-byte buffer holds
  return out;
}

int32_t parse_month_name(const std::string& word) {
  static const char* const kMonths[] = {"january",   "february", "march",    "april",
                                        "may",       "june",     "july",     "august",
                                        "september", "october",  "november", "december"};
  for (int32_t m = 0; m < 12; ++m)
    if (word == kMonths[m]) return m + 1;
  return 0;
}

int32_t parse_weekday_name(const std::string& word) {
  static const char* const kWeekdays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                          "friday", "saturday", "sunday"};
  for (int32_t w = 0; w < 7; ++w)
    if (word == kWeekdays[w]) return w;
  return -1;
}

int32_t parse_day_of_month(const std::string& token) {
  size_t digits = 0;
  while (digits < token.size() && digits < 3 && is_ascii_digit(token[digits])) ++digits;
  // A third digit rules the token out, so the year 2027 is not read as day 20.
  if (digits == 0 || digits > 2) return 0;
  std::string suffix = to_lower_copy(token.substr(digits));
  if (!suffix.empty() && suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th")
    return 0;
  int32_t value = 0;
  for (size_t k = 0; k < digits; ++k) value = value * 10 + (token[k] - '0');
  return value >= 1 && value <= 31 ? value : 0;
}

std::vector<int64_t> resolve_utterance_dates(const std::string& utterance, int64_t today) {
  today = clamp_day(today);
  const std::vector<Token> tokens = tokenize_with_offsets(utterance);
  std::vector<std::string> words;
  words.reserve(tokens.size());
  // words[i] is the lower-case form of tokens[i]; token_mention depends on the two lists sharing
  // their indexes.
  for (const Token& t : tokens) words.push_back(to_lower_copy(t.text));

  std::vector<DateMention> mentions;
  uint64_t position = 0, from = 0;
  DateMention iso;
  iso.kind = kMentionIsoDate;
  while (find_iso_date(utterance, from, position, iso.year, iso.month, iso.day)) {
    iso.offset = position;
    // Takes the first token that begins at or after the date, which puts ISO dates on the token
    // scale that merge_mentions uses for its distance test. The binary search needs the tokens in
    // order of their start.
    iso.token_index =
        uint64_t(std::lower_bound(tokens.begin(), tokens.end(), position,
                                  [](const Token& t, uint64_t at) { return t.begin < at; }) -
                 tokens.begin());
    mentions.push_back(iso);
    // Moving past the ten matched bytes keeps the same date from being found again and lets the
    // loop end.
    from = position + 10;
  }
  DateMention mention;
  for (size_t i = 0; i < tokens.size(); ++i)
    if (token_mention(tokens, words, i, mention)) mentions.push_back(mention);

  // Stability keeps an ISO date ahead of a token mention that starts at the same byte.
  std::stable_sort(mentions.begin(), mentions.end(),
                   [](const DateMention& a, const DateMention& b) { return a.offset < b.offset; });

  const CivilDate now = civil_from_days(today);
  const int32_t wd = weekday_from_days(today);
  // The Monday after the current week. From a Wednesday (wd 2), "next Friday" is today - 2 + 7 +
  // 4, nine days ahead, while a bare "Friday" is two days ahead.
  const int64_t next_monday = today - wd + 7;
  std::vector<int64_t> days;
  for (const DateMention& m : merge_mentions(mentions)) {
    switch (m.kind) {
      case kMentionIsoDate:
      case kMentionMonthDay:
        // The kind is tested first because year 0 means "not given" only for month-and-day
        // mentions.
        if (m.kind == kMentionIsoDate || m.year != 0) {
          if (is_valid_date(m.year, m.month, m.day))
            days.push_back(days_from_civil(m.year, m.month, m.day));
        } else if (is_valid_date(now.year, m.month, m.day)) {
          // A date without a year is the next one from today on.
          int64_t year = now.year;
          // With today at 2025-12-20, "January 5" has already passed in 2025 and so resolves to
          // 2026-01-05.
          if (days_from_civil(now.year, m.month, m.day) < today) ++year;
          if (year <= std::numeric_limits<int32_t>::max() &&
              is_valid_date(int32_t(year), m.month, m.day))
            days.push_back(days_from_civil(int32_t(year), m.month, m.day));
        }
        break;
      case kMentionWeekday:
        if (m.modifier == 1) {
          days.push_back(next_monday + m.weekday);  // in the following week
        } else {
          // Adding 7 before the second remainder brings a negative difference into 0..6. A result
          // of 0 means the weekday is today's, and the next line then takes the day one week
          // ahead.
          int32_t ahead = ((m.weekday - wd) % 7 + 7) % 7;
          days.push_back(today + (ahead == 0 ? 7 : ahead));
        }
        break;
      case kMentionRelativeDay:
        days.push_back(today + m.day_offset);
        break;
    }
  }
  return days;
}
