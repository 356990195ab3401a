#include <gtest/gtest.h>

#include <string>

#include "repair/temperature.h"

namespace {

RepairContext said(const std::string& utterance) {
  RepairContext context;
  context.utterance = utterance;
  return context;
}

std::string converted(const char* key, const char* description, const char* number,
                      const char* utterance) {
  return convert_temperature_value(JsonMember{key, JsonValue()}, description, number,
                                   said(utterance));
}

TEST(Temperature, NumbersGivenInTheOtherUnitAreConverted) {
  struct Case {
    const char* key;
    const char* description;
    const char* number;
    const char* utterance;
    const char* result;
  } cases[] = {
      {"temp_f", "", "22", "Set it to 22 degrees Celsius", "72"},
      {"temperature", "Target temperature in Celsius", "72", "make it 72\xC2\xB0" "F", "22"},
      {"temp_F", "", "21.5", "21.5 degrees celsius", "70.7"},
      {"temp_f", "", "22.0", "22 degrees celsius", "72"},
      // The product and the sum are rounded one by one: fused, this is 72.0.
      {"temp_f", "", "22.25", "22.25 C", "72.1"},
      {"fahrenheitTarget", "", "-40", "-40 centigrade", "-40"},
      {"t", "in Fahrenheit", "0", "0c please", "32"},
      {"t", "in Fahrenheit", "1e3", "1e3 c", "1832"},
      {"t_c", "", "23", "23 fahrenheit", "-5"},
      {"t_c", "", "0", "0 f", "-18"},  // -17.78 rounds to the nearest integer
      {"t_c", "", "1e400", "1e400 f", "9223372036854775807"},  // clamped
      {"t_c", "", "-1e400", "-1e400 f", "-9223372036854775808"},
      {"t_f", "", "1e300.5", "1e300 c", "1e300.5"},  // not a whole number text
  };
  for (const Case& c : cases)
    EXPECT_EQ(converted(c.key, c.description, c.number, c.utterance), c.result)
        << c.key << " " << c.utterance;
  // A non-integral result wider than 31 bytes is cut.
  const std::string huge = "15" + std::string(299, '0') + ".5";
  const std::string wide = converted("t_f", "", huge.c_str(), (huge + " c").c_str());
  EXPECT_EQ(wide.size(), 31u);
  EXPECT_EQ(wide.substr(0, 3), "270");
}

TEST(Temperature, UnitCuesAndMentionsLeaveOtherNumbersAlone) {
  struct Case {
    const char* key;
    const char* description;
    const char* number;
    const char* utterance;
  } cases[] = {
      {"temp_f", "", "72", "72 f"},                            // same unit
      {"temp_c", "in Fahrenheit", "22", "22 celsius"},         // both cues
      {"temp", "the temperature", "22", "22 celsius"},         // no cue
      {"temp_f", "", "22", "22 cups of tea"},
      {"temp_f", "", "22", "22 degrees"},  // nothing after the degree word
      {"temp_f", "", "22", "122 c"},
      {"temp_f", "", "22", "0.22 c"},
      {"temp_f", "", "22", "22.5 c"},
      {"temp_f", "", "22", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(converted(c.key, c.description, c.number, c.utterance), c.number)
        << c.key << " " << c.utterance;
}

TEST(Temperature, ResultsPastTheDoubleRangeLeaveTheNumber) {
  // With one decimal an infinity would be written "inf", which is no JSON
  // number; whole numbers are clamped instead.
  struct Case {
    const char* key;
    const char* number;
    const char* utterance;
  } cases[] = {
      {"t_f", "1.5e308", "1.5e308 c"},    // 1.5e308 * 1.8 overflows
      {"t_f", "-1.5e308", "-1.5e308 c"},
      // Infinite when read; the mention is looked for without the
      // exponent's trailing zeros.
      {"t_f", "1.5e400", "1.5e4 c"},
      {"t_c", "-1.5e400", "-1.5e4 f"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(converted(c.key, "", c.number, c.utterance), c.number) << c.number;
}

TEST(Temperature, MentionsOfAUnit) {
  struct Case {
    const char* utterance;
    const char* number;
    bool fahrenheit;
    bool found;
  } cases[] = {
      {"22c", "22", false, true},
      {"22 \xC2\xB0" "c", "22", false, true},
      {"22 DEGREE C.", "22", false, true},
      {"22 degrees   centigrade", "22", false, true},
      {"22 celsiusx", "22", false, false},
      {"22 f", "22", false, false},
      {"it is 122 or 22 f", "22", true, true},  // the second occurrence counts
      {"22 degrees fahrenheit", "22", true, true},
      {"22", "22", true, false},
      {"22 f", "", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mentions_temperature_unit(said(c.utterance), c.number, c.fahrenheit), c.found)
        << c.utterance;
}

}  // namespace
