// The system facts: any text, a JSON object of facts or plain text, becomes
// the facts line and its blanked copy for the transcript, which keeps no
// date-and-time stamp.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "runtime/system_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string facts = build_facts_text(text);
  const std::string blanked = blank_facts(facts);
  FUZZ_CHECK(!find_iso_datetime(blanked, nullptr, nullptr, nullptr));
  FUZZ_CHECK(blanked.size() <= facts.size());

  uint64_t offset = 0;
  std::string date, time;
  if (find_iso_datetime(text, &offset, &date, &time)) {
    FUZZ_CHECK(offset + 16 <= text.size() && date.size() == 10 && time.size() == 5);
    const std::string item = format_date_fact(date, time);
    FUZZ_CHECK(item.compare(0, 6, "date: ") == 0);
  }
  return 0;
}
