/*
 * This test runs number, date and text helpers while a locale with a decimal comma is active and
 * expects the same results as in the "C" locale. The results are collected first and checked after
 * the locale is reset.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "repair/date_mentions.h"
#include "repair/number_grounding.h"
#include "repair/number_text.h"
#include "repair/text_utils.h"

namespace {

// Conversions and letter tests give the same results under a locale with
// a decimal comma (and, where one is installed, single-byte letters above
// 0x7F).
TEST(Locale, NothingDependsOnTheProcessLocale) {
  // Systems spell the same locale differently, so several names are tried. The ISO-8859-1 one
  // comes first because there a single byte above 0x7F can be a letter.
  const char* names[] = {"de_DE.ISO-8859-1", "de_DE",      "de_DE.UTF-8", "de_DE.utf8",
                         "fr_FR.UTF-8",      "fr_FR.utf8", "ru_RU.UTF-8"};
  const char* chosen = nullptr;
  for (const char* name : names)
    if (std::setlocale(LC_ALL, name)) {
      chosen = name;
      break;
    }
  if (!chosen) GTEST_SKIP() << "no locale with a decimal comma installed";

  double v = 0;
  bool parsed = parse_number_text("21.5", v);
  std::string one = format_one_decimal(71.6);
  bool grounded = is_number_grounded("setitto12.50", "12.5");
  std::string day = format_day_number(days_from_civil(2026, 3, 20));
  // In that locale 0xE9 is a letter, and a locale-aware test could take the quote after it for an
  // apostrophe.
  std::vector<std::string> spans = extract_quoted_spans("\xE9'x' \xC4'y'");
  std::vector<std::string> words = split_identifier_words("caf\xE9Menu");
  // The literal is split because B is a hex digit and would otherwise become part of the escape.
  std::string lower = to_lower_copy(
      "\xC4"
      "B");
  std::setlocale(LC_ALL, "C");

  EXPECT_TRUE(parsed) << chosen;
  EXPECT_EQ(v, 21.5) << chosen;
  EXPECT_EQ(one, "71.6") << chosen;
  EXPECT_TRUE(grounded) << chosen;
  EXPECT_EQ(day, "2026-03-20") << chosen;
  EXPECT_EQ(spans, (std::vector<std::string>{"x", "y"})) << chosen;
  EXPECT_EQ(words, (std::vector<std::string>{"caf", "menu"})) << chosen;
  EXPECT_EQ(lower,
            "\xC4"
            "b")
      << chosen;
}

}  // namespace
