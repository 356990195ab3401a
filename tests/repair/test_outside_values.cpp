// The value repairs take outside text on both sides: the user's words and
// the model's values. Random texts built from the pieces their rules look
// at (place words, quote marks, names, digits and separators, UTF-8
// characters whole and cut short) must leave every value either as it was
// or made of the user's own characters: valid UTF-8 in, valid UTF-8 out.
// Run under the sanitizers, this is also the guard against reads past a
// string's end.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "repair/device_target.h"
#include "repair/location_merge.h"
#include "repair/person_names.h"
#include "repair/phone_numbers.h"
#include "repair/place_values.h"
#include "repair/repair_context.h"
#include "repair/route_endpoints.h"
#include "repair/span_case.h"
#include "repair/text_utils.h"
#include "repair/tool_index.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"

namespace {

// Each piece is whole UTF-8, so any sequence of them is valid as well. The space is listed more
// than once to be drawn more often; otherwise the words would mostly run together.
const std::vector<std::string> kValidPieces = {
    " ",
    " ",
    " ",
    ",",
    ".",
    "'",
    "\"",
    "-",
    "(",
    ")",
    "+",
    ":",
    "\n",
    "\t",
    "in",
    "at",
    "on",
    "near",
    "the",
    "a",
    "of",
    "de",
    "which",
    "is",
    "located",
    "map",
    "maps",
    "and",
    "please",
    "Paris",
    "paris",
    "France",
    "Cafe",
    "Bakery",
    "Street",
    "St",
    "5pm",
    "1970",
    "May",
    "from",
    "to",
    "pick",
    "up",
    "me",
    "drop",
    "off",
    "John",
    "Smith",
    "Dr.",
    "'s",
    "turn",
    "lamp",
    "555",
    "12",
    "7",
    "0",
    "caf\xC3\xA9",
    "\xC3\x9C",
    "\xE2\x80\x99",
    "\xE2\x80\x98",
    "\xE2\x80\x9C",
    "\xE2\x80\x9D",
    "\xC2\xA0",
    "\xC2\xB0",
    "\xE2\x80\x94",
    "\xF0\x9F\x93\x8D",
};
// The NUL is valid UTF-8 and the other pieces are not, but neighbours can complete each other:
// "\xE2\x80" followed by "\x80" is a whole character. A text with broken pieces may thus still be
// valid.
const std::vector<std::string> kBrokenPieces = {"\xE2", "\xE2\x80", "\xC2",
                                                "\xFF", "\x80",     std::string(1, '\0')};

std::string random_text(std::mt19937& rng, int max_pieces, bool broken) {
  std::string s;
  const int n = int(rng() % (max_pieces + 1));
  for (int k = 0; k < n; ++k) {
    // In broken mode about one piece in six comes from the broken list, which leaves enough intact
    // words for the rules to act on.
    if (broken && rng() % 6 == 0)
      s += kBrokenPieces[rng() % kBrokenPieces.size()];
    else
      s += kValidPieces[rng() % kValidPieces.size()];
  }
  return s;
}

// The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14,
// so three; 0xF0 >> 3 is 30, so four. A stray 0x80 or 0xFF fits no case and gets length 0.
bool is_valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    const size_t len = c < 0x80         ? 1
                       : (c >> 5) == 6  ? 2
                       : (c >> 4) == 14 ? 3
                       : (c >> 3) == 30 ? 4
                                        : 0;
    // This test comes before the loop below, which would otherwise read past the end when a
    // character is cut short.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Every string in a JSON value, keys included.
void collect_strings(const JsonValue& value, std::vector<std::string>& out) {
  // Values of other kinds may carry their spelling in the text field, so the kind decides what is
  // collected.
  if (value.kind == kJsonString) out.push_back(value.text);
  for (const JsonValue& item : value.items) collect_strings(item, out);
  for (const JsonMember& m : value.members) {
    out.push_back(m.key);
    collect_strings(m.value, out);
  }
}

const char* const kTools =
    R"([{"name":"ride","description":"Rides on the map","parameters":{"properties":{)"
    R"("pickup_location":{"type":"string"},"destination":{"type":"string"},)"
    R"("origin":{"type":"string"},"device":{"type":"string"},)"
    R"("location":{"type":"string"},"first_name":{"type":"string"},)"
    R"("last_name":{"type":"string"}},"required":["device","origin"]}}])";

JsonValue string_value(const std::string& text) {
  JsonValue v;
  v.kind = kJsonString;
  v.text = text;
  return v;
}

// A fatal assertion leaves only the function it stands in, so after a failure here the calling
// test goes on with its round. With broken inputs nothing is asserted, but the repair has still
// run on them.
void check_valid(const std::string& result, bool inputs_valid, const char* what) {
  if (inputs_valid) {
    ASSERT_TRUE(is_valid_utf8(result)) << what << ": " << result;
  }
}

TEST(OutsideValues, RepairsKeepTheValueOrTheUsersCharacters) {
  const ToolIndex index = build_tool_index(kTools);
  std::mt19937 rng(1616);
  for (int round = 0; round < 20000; ++round) {
    // Odd rounds mix in broken pieces, so half the rounds test plain validity and half mainly test
    // that nothing is read out of bounds.
    const bool broken = round % 2 == 1;
    RepairContext context;
    context.utterance = random_text(rng, 24, broken);
    const std::string value = random_text(rng, 6, broken);
    const std::string squashed = squash_text(context.utterance);
    // Validity is measured on the texts and not taken from the broken flag, since an odd round may
    // draw no broken piece or pieces that complete each other.
    const bool valid = is_valid_utf8(context.utterance) && is_valid_utf8(value);

    const std::string place = extend_to_full_span(value, context);
    check_valid(place, valid, "extend_to_full_span");
    check_valid(clean_location_value(value), valid, "clean_location_value");

    const std::vector<std::string> spans = extract_quoted_spans(context.utterance);
    const std::string aligned = align_with_quoted_span(value, spans);
    check_valid(aligned, valid, "align_with_quoted_span");

    // Only letter case may change, and this holds for broken input too, so the check does not
    // depend on validity.
    const std::string recased = restore_letter_case(value, context, "");
    ASSERT_EQ(recased.size(), value.size());
    ASSERT_EQ(to_lower_copy(recased), to_lower_copy(value));

    // The result must be the value untouched or an exact stretch of the utterance; a number put
    // together from parts of both would fail.
    JsonMember phone{"phone", string_value(value)};
    const std::string number = restore_phone_number(phone, value, context);
    ASSERT_TRUE(number == value || context.utterance.find(number) != std::string::npos);

    JsonMember title{"title", string_value(value)};
    ASSERT_EQ(capitalize_title_value(title, value).size(), value.size());

    // The passes over whole arguments objects and call lists.
    JsonValue arguments;
    arguments.kind = kJsonObject;
    for (const char* key : {"first_name", "last_name", "origin", "destination", "device"})
      arguments.members.push_back(JsonMember{key, string_value(random_text(rng, 4, broken))});
    // This must be settled before the passes below rewrite the arguments, as it describes their
    // input. The strings are collected only if the utterance and value are valid already.
    const bool arguments_valid = valid && [&] {
      std::vector<std::string> texts;
      collect_strings(arguments, texts);
      for (const std::string& t : texts)
        if (!is_valid_utf8(t)) return false;
      return true;
    }();
    // The passes share one object, so each later pass works on what the earlier ones left, and the
    // check at the end covers their combined effect.
    split_person_name_args(arguments, context);
    check_origin_equals_destination(arguments, index, "ride");
    repair_device_target_arg(arguments, context, squashed, index, nullptr, "ride");
    fill_route_endpoints(arguments, context.utterance, squashed, index, "ride");

    JsonValue calls;
    calls.kind = kJsonArray;
    // Three calls to the same tool that differ only in location give the merge something to join.
    // Their locations are drawn without broken pieces, so the result's validity hangs on the
    // utterance alone.
    for (int k = 0; k < 3; ++k) {
      JsonValue call;
      call.kind = kJsonObject;
      call.members.push_back(JsonMember{"name", string_value("ride")});
      JsonValue args;
      args.kind = kJsonObject;
      args.members.push_back(JsonMember{"location", string_value(random_text(rng, 3, false))});
      call.members.push_back(JsonMember{"arguments", std::move(args)});
      calls.items.push_back(std::move(call));
    }
    merge_split_location_calls(calls, context, index, nullptr);

    std::vector<std::string> texts;
    collect_strings(arguments, texts);
    for (const std::string& t : texts) check_valid(t, arguments_valid, "arguments");
    // Without this the argument strings would be checked again under the weaker condition, and a
    // broken argument beside a valid utterance would fail the test.
    texts.clear();
    collect_strings(calls, texts);
    for (const std::string& t : texts) check_valid(t, valid, "merged calls");
  }
}

}  // namespace
