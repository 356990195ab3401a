/*
 * Replaces the dates inside ISO date arguments with the days an utterance names, and holds the
 * tests for date-like names and values. Grounding runs in three steps: resolve the utterance to
 * day numbers, collect pointers to the matching string values of the calls, then write. Nothing is
 * written until the counts are known to fit, and the pointers stay valid because no member is
 * added or removed in between.
 */
#include "repair/date_arguments.h"

#include <vector>

#include "repair/date_mentions.h"
#include "repair/text_utils.h"

namespace {

// YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS, digits unchecked.
bool has_datetime_shape(const std::string& value) {
  const size_t n = value.size();
  if (n != 10 && n != 16 && n != 19) return false;
  for (size_t k = 0; k < n; ++k) {
    // In this pattern '0' stands for any digit, while the other characters must match exactly.
    char expected = k == 4 || k == 7 ? '-' : k == 10 ? 'T' : k == 13 || k == 16 ? ':' : '0';
    if (expected == '0' ? !is_ascii_digit(value[k]) : value[k] != expected) return false;
  }
  return true;
}

}  // namespace

bool is_datetime_param(const std::string& name) {
  static const char* const kParts[] = {"date", "time", "when", "start", "end", "due", "schedule"};
  const std::string lower = to_lower_copy(name);
  for (const char* part : kParts)
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

bool is_datetime_value(const std::string& name, const std::string& value) {
  if (has_datetime_shape(value)) return true;
  if (!is_datetime_param(name)) return false;
  // The size test must come first, since bytes 4 and 7 are read right after it.
  if (value.size() < 10 || value[4] != '-' || value[7] != '-') return false;
  for (size_t k = 0; k < 4; ++k)
    if (!is_ascii_digit(value[k])) return false;
  return true;
}

void ground_date_arguments(JsonValue& calls, const std::string& utterance, int64_t today) {
  std::vector<int64_t> days = resolve_utterance_dates(utterance, today);
  if (days.empty()) return;

  std::vector<JsonValue*> targets;
  for (JsonValue& call : calls.items) {
    JsonMember* arguments = find_json_member(call, "arguments");
    if (!arguments || arguments->value.kind != kJsonObject) continue;
    for (JsonMember& m : arguments->value.members)
      if (m.value.kind == kJsonString && has_datetime_shape(m.value.text) &&
          is_datetime_param(m.key))
        targets.push_back(&m.value);
  }
  if (targets.empty()) return;

  bool all_same = true;
  for (int64_t d : days) all_same = all_same && d == days[0];
  // Repeats of one day count as a single day when they outnumber the arguments: three mentions of
  // May 9 and two arguments give May 9 to both.
  if (days.size() > targets.size() && all_same) days.resize(1);
  if (days.size() != 1 && days.size() != targets.size()) return;

  for (size_t k = 0; k < targets.size(); ++k) {
    JsonValue& target = *targets[k];
    // The date fills bytes 0 to 9 in each accepted shape, so 2025-05-01T18:30 grounded to May 9
    // becomes 2025-05-09T18:30.
    target.text = format_day_number(days.size() == 1 ? days[0] : days[k]) + target.text.substr(10);
  }
}
