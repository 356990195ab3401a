/*
 * Checks the replacement of a phone argument by the number as the user wrote it, and the search
 * for such numbers in free text. The first table goes through the replacement, where key, value
 * and utterance decide together; the second lists the stretches the search accepts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/phone_numbers.h"
#include "repair/repair_context.h"
#include "runtime/json/json_value.h"

namespace {

// The member carries only its key; the value goes in as a separate argument.
std::string restored(const std::string& key, const std::string& value,
                     const std::string& utterance) {
  JsonMember member;
  member.key = key;
  RepairContext context;
  context.utterance = utterance;
  return restore_phone_number(member, value, context);
}

TEST(PhoneNumbers, TheUsersOwnWriting) {
  struct Case {
    const char* key;
    const char* value;
    const char* utterance;
    const char* out;
  };
  // The value's digits must occur within a candidate's digits: 555123 lies inside 020555123. The
  // longer candidate wins, so "555-123-9" beats "555-123", and among equals the first does.
  const Case cases[] = {
      {"phone", "555 123", "call me at 020 555 123", "020 555 123"},
      {"phone", "+1 555 123 456", "+1 (555) 123-456", "+1 (555) 123-456"},
      {"phone", "555 123", "555-123 or 555-123-9", "555-123-9"},
      {"phone", "555123", "1-555-123-7 or 9-555-123-8", "1-555-123-7"},
      {"Phone_Number", "5551234", "ring 555.1234", "555.1234"},
      {"hotel", "5551234", "ring 555.1234", "555.1234"},
      {"email", "5551234", "ring 555.1234", "5551234"},
      {"name", "5551234", "ring 555.1234", "5551234"},
      // Shapes a phone number is not written in.
      {"phone", "555-CALL-NOW", "555-225-5669", "555-CALL-NOW"},
      {"phone", "+(555) 123 456", "+1 555 123 456", "+(555) 123 456"},
      {"phone", "555/123 456", "+1 555 123 456", "555/123 456"},
      {"phone", "555+123", "+1 555 123", "555+123"},
      {"phone", "(555) 123-456", "+1 555 123 456", "+1 555 123 456"},
      {"phone", " +44 20 794 609 ", "at +44 20 7946 0958", "+44 20 7946 0958"},
      {"phone", "", "555 123 456", ""},
      {"phone", " \t", "555 123 456", " \t"},
      {"phone", "call", "555 123 456", "call"},
      // Digits that no candidate holds: the value exactly as it came.
      {"phone", " 555 999 ", "555 123 456", " 555 999 "},
      {"phone", "555 123 456", "555 123 456", "555 123 456"},
      {"phone", "555 123", "", "555 123"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(restored(c.key, c.value, c.utterance), c.out) << c.key << " " << c.value;
}

TEST(PhoneNumbers, CandidateStretches) {
  using Numbers = std::vector<std::string>;
  // Six digits in one run are no candidate, but seven are, as are six with a separator. The
  // literal with the no-break space is split because a hex escape takes in every hex digit after
  // it and would swallow "123".
  const std::pair<const char*, Numbers> cases[] = {
      {"at 10:30 in room 123", {}},
      {"123456", {}},
      {"1234567", {"1234567"}},
      {"123-456", {"123-456"}},
      {"555 123 456 7 times", {"555 123 456 7"}},
      {"(555) 123-456).", {"(555) 123-456"}},
      {"+1-555-123-456", {"+1-555-123-456"}},
      {"abc555-123-4 and +(12) 345 678", {"555-123-4", "+(12) 345 678"}},
      {"++1 555 123", {"+1 555 123"}},
      {"+(x 555 123 4", {"555 123 4"}},
      {"", {}},
      {"+", {}},
      {"(", {}},
      {"5", {}},
      {"\xEF\xBC\x95 555\xC2\xA0"
       "123 456",
       {"123 456"}},
  };
  for (const auto& [text, numbers] : cases) EXPECT_EQ(find_phone_numbers(text), numbers) << text;
}

}  // namespace
