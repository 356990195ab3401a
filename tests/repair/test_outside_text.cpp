// Every routine of the repair's foundation takes outside text: random byte
// strings built from the pieces its rules look at (quote marks, UTF-8 lead
// bytes cut short, digits, points, commas, date words) must give results
// that stay within the text. Run under the sanitizers, this is the guard
// against reads past a string's end.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "repair/date_arguments.h"
#include "repair/date_mentions.h"
#include "repair/mime_types.h"
#include "repair/number_grounding.h"
#include "repair/text_utils.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

namespace {

// The pieces are joined without separators, so neighbours can form new shapes: "\xE2" followed by
// "\x80" is again a character cut short, and "12" followed by "5" is a longer number. The NUL
// piece needs the length constructor, since a plain literal would end at the NUL and add nothing.
std::string random_text(std::mt19937& rng, int max_pieces) {
  static const std::string pieces[] = {"'",
                                       "\"",
                                       "\xE2\x80\x98",
                                       "\xE2\x80\x99",
                                       "\xE2\x80\x9C",
                                       "\xE2\x80\x9D",
                                       "\xE2",
                                       "\xE2\x80",
                                       "\xC2",
                                       "\xC2\xB0",
                                       "\xC2\xA0",
                                       "\xFF",
                                       "\x80",
                                       "a",
                                       "Z",
                                       " ",
                                       "\t",
                                       "\n",
                                       "\r",
                                       "-",
                                       "_",
                                       ".",
                                       ",",
                                       "0",
                                       "5",
                                       "12",
                                       "2025-05-09",
                                       "2025-02-30",
                                       "may",
                                       "9th",
                                       "of",
                                       "friday",
                                       "next",
                                       "tomorrow",
                                       "day",
                                       "after",
                                       "T10:00",
                                       "1,000",
                                       "half",
                                       "pdf",
                                       std::string(1, '\0')};
  std::string s;
  // The added 1 makes max_pieces itself reachable; a count of 0 gives the empty text, which the
  // routines must handle too.
  int n = int(rng() % (max_pieces + 1));
  for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
  return s;
}

// An empty part is found in any text, so callers that must rule out empty results test for that
// separately.
bool is_substring(const std::string& part, const std::string& text) {
  return text.find(part) != std::string::npos;
}

TEST(OutsideText, TextRoutinesStayInsideTheirInput) {
  // The fixed seed yields the same texts in every run, so a failing round can be reproduced.
  std::mt19937 rng(1515);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(rng, 12);
    for (const std::string& span : extract_quoted_spans(text))
      ASSERT_TRUE(is_substring(span, text));
    // Tokens must come in text order, hold at least one byte and not overlap, though one may begin
    // where the last ended. Their text must be the exact slice between their offsets.
    uint64_t last_end = 0;
    for (const Token& t : tokenize_with_offsets(text)) {
      ASSERT_LE(last_end, t.begin);
      ASSERT_LT(t.begin, t.end);
      ASSERT_LE(t.end, text.size());
      ASSERT_EQ(t.text, text.substr(t.begin, t.end - t.begin));
      last_end = t.end;
    }
    for (const std::string& w : split_whitespace(text))
      ASSERT_TRUE(!w.empty() && is_substring(w, text));
    for (const std::string& w : split_words(text)) ASSERT_TRUE(!w.empty() && is_substring(w, text));
    // Only the length is checked here: words of one or two bytes must have been left out.
    for (const std::string& w : split_identifier_words(text)) ASSERT_GT(w.size(), 2u);
    ASSERT_TRUE(is_substring(trim_chars(text, " \t\n.,!?:;"), text));
    // Lower-casing must keep the byte count, also for broken UTF-8, so that offsets in the lowered
    // copy still fit the original.
    ASSERT_EQ(to_lower_copy(text).size(), text.size());

    // The results of these calls are ignored; they only have to return, whatever short value and
    // text they are given.
    const std::string value = random_text(rng, 3);
    is_number_grounded(text, value);
    find_standalone_number(value, text);
    strip_trailing_zeros(value);
    normalize_mime_type(value);
    is_datetime_value(value, text);
    parse_day_of_month(value);

    // The starts run to one past the text's size, so a search may begin beyond the end: a text of
    // 5 bytes is searched from 0, 3 and 6. A date found must fit whole, and its form, as in
    // "2025-05-09", takes 10 bytes.
    uint64_t position = 0;
    int32_t y, m, d;
    for (uint64_t start = 0; start <= text.size() + 1; start += 3)
      if (find_iso_date(text, start, position, y, m, d)) {
        ASSERT_LE(position + 10, text.size());
      }
    for (int64_t day : resolve_utterance_dates(text, 20523)) format_day_number(day);
  }
}

TEST(OutsideText, ToolsAndCallsOfAnyShape) {
  std::mt19937 rng(15);
  const std::string shapes[] = {
      "[",
      "]",
      "{",
      "}",
      ",",
      ":",
      "\"name\"",
      "\"parameters\"",
      "\"properties\"",
      "\"required\"",
      "\"type\"",
      "\"enum\"",
      "\"items\"",
      "\"default\"",
      "\"arguments\"",
      "\"date\"",
      "\"2025-05-09\"",
      "\"x\"",
      "1",
      "true",
      "null",
      "\"\\u0000\"",
  };
  for (int round = 0; round < 20000; ++round) {
    std::string json;
    int n = int(rng() % 30);
    for (int k = 0; k < n; ++k) json += shapes[rng() % std::size(shapes)];
    // Whatever tools the builder makes of the text, a parameter it lists must be found again by
    // the tool's name and its key.
    ToolIndex index = build_tool_index(json);
    for (const ToolInfo& tool : index.tools) {
      tool_context_text(index, tool.name);
      for (const ParamEntry& e : tool.params)
        ASSERT_EQ(find_param_info(index, nullptr, tool.name, e.key).known, 1);
    }
    // The same text now serves as a call list, so the date pass meets values that are not arrays
    // of calls. The utterance names dates, which gives the pass something to write.
    JsonValue calls = parse_json_text(json);
    ground_date_arguments(calls, "tomorrow and May 9", 20523);
  }
}

}  // namespace
