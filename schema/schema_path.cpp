#include "schema/schema_path.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "runtime/json/json_value.h"
#include "schema/pattern_prefix.h"
#include "schema/regex_program.h"
#include "schema/value_text.h"

namespace {

// Property indices the seen-set records.
constexpr size_t kSeenBits = 256;

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_number_char(uint8_t c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool seen_bit(const SchemaFrame& f, size_t i) {
  return i < kSeenBits && ((f.seen[i / 64] >> (i % 64)) & 1u) != 0;
}
void set_seen_bit(SchemaFrame& f, size_t i) {
  if (i < kSeenBits) f.seen[i / 64] |= uint64_t{1} << (i % 64);
}

bool has_object_schema(const SchemaNode& n) {
  return !n.properties.empty() || n.has_properties_keyword;
}

bool grounding_applies(const DecoderState& s, const SchemaNode& n) {
  return n.grounded && s.transcript != nullptr && !s.transcript->empty();
}

bool transcript_contains(const DecoderState& s, const std::string& text) {
  return s.transcript != nullptr && s.transcript->find(text) != std::string::npos;
}

bool transcript_has_digit(const DecoderState& s) {
  if (s.transcript == nullptr) return false;
  const std::string& t = *s.transcript;
  return std::any_of(t.begin(), t.end(), [](char c) { return is_digit(static_cast<uint8_t>(c)); });
}

// Whether the grounded number written so far (`value_text`, in the number
// grammar's state `json.number_state`) can still end as a number that
// occurs in the transcript: it occurs somewhere followed by bytes that
// finish it, or is whole already. Without this a '-' or a "5." that occurs
// only before other bytes would be taken and the number could never end.
bool grounded_number_can_end(const DecoderState& s) {
  if (s.transcript == nullptr) return false;
  const std::string& t = *s.transcript;
  const std::string& v = s.value_text;
  for (size_t at = t.find(v); at != std::string::npos; at = t.find(v, at + 1)) {
    int32_t number_state = s.json.number_state;
    for (size_t i = at + v.size();; ++i) {
      if (json_number_may_end(number_state)) return true;
      if (i == t.size() || json_number_step(number_state, static_cast<uint8_t>(t[i])) != 1) break;
    }
  }
  return false;
}

// A key whose closing quote is refused: a grounded number property while
// the transcript is set and holds no digit.
bool key_can_close(const DecoderState& s, const SchemaNode& p) {
  if (!p.grounded || (p.kind != kSchemaNumber && p.kind != kSchemaInteger) || s.transcript == nullptr) return true;
  return transcript_has_digit(s);
}

bool node_can_complete(const DecoderState& s, const SchemaNode& n);

// Whether property `p` can be written whole: its key can close and its
// value can end.
bool property_writable(const DecoderState& s, const SchemaNode& p) {
  return key_can_close(s, p) && node_can_complete(s, p);
}

// Whether an object of `n` can close: every required property can be
// written, and is one the seen-set records.
bool object_can_close(const DecoderState& s, const SchemaNode& n) {
  for (size_t i = 0; i < n.properties.size(); ++i) {
    if (!n.properties[i].required) continue;
    if (i >= kSeenBits || !property_writable(s, n.properties[i])) return false;
  }
  return true;
}

// Whether some value of `n` can be written whole. What this rules out is
// what the byte checks would otherwise take and then never let end: an
// object that needs a property it cannot have, an array that needs an item
// that cannot be written, an enum with no value, alternatives none of which
// can end. Bounds and lengths that contradict each other are the caller's
// and are not judged. The tree is finite (children by value), so the
// recursion ends.
bool node_can_complete(const DecoderState& s, const SchemaNode& n) {
  if (!n.alternatives.empty()) {
    for (const SchemaNode& a : n.alternatives) {
      if (node_can_complete(s, a)) return true;
    }
    return false;
  }
  switch (n.kind) {
    case kSchemaEnum:
      return !n.enum_strings.empty() || !n.enum_numbers.empty() || n.allow_true || n.allow_false || n.allow_null;
    case kSchemaObject: return !has_object_schema(n) || object_can_close(s, n);
    case kSchemaArray: return n.min_items <= 0 || n.items.empty() || node_can_complete(s, n.items[0]);
    default: return true;
  }
}

// A container value of `n` that starts with `c` must be able to close, even
// where the node would take a value of another kind.
bool container_start_can_complete(const DecoderState& s, const SchemaNode& n, uint8_t c) {
  if (c == '{') return !has_object_schema(n) || object_can_close(s, n);
  if (c == '[') return n.min_items <= 0 || n.items.empty() || node_can_complete(s, n.items[0]);
  return true;
}

bool has_writable_property(const DecoderState& s, const SchemaFrame& f) {
  const SchemaNode& n = *f.node;
  for (size_t i = 0; i < n.properties.size(); ++i) {
    if (!seen_bit(f, i) && property_writable(s, n.properties[i])) return true;
  }
  return false;
}

bool some_outcome_continues_into(const std::string& text, const EscapeOutcome* outcomes, size_t count,
                                 const std::string& target) {
  for (size_t i = 0; i < count; ++i) {
    if (outcome_continues_into(text, outcomes[i], target)) return true;
  }
  return false;
}

const SchemaNode* first_item(const SchemaNode& n) {
  return n.items.empty() ? nullptr : &n.items[0];
}

// The value of a JSON number text, independent of the process locale.
// Texts whose magnitude does not fit a double become an infinity or zero,
// as the decimal value would round.
double number_value(const std::string& text) {
  double v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) {
    bool negative = !text.empty() && text[0] == '-';
    size_t e = text.find_first_of("eE");
    bool tiny = e != std::string::npos && e + 1 < text.size() && text[e + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc() || ptr != last) return std::numeric_limits<double>::quiet_NaN();
  return v;
}

// The step test of the value check: v / step lies within 1e-9 of an integer.
bool is_step_multiple(double v, double step) {
  double q = v / step;
  double r = std::round(q);  // halves away from zero
  return std::fabs(q - r) <= 1e-9;
}

bool number_within_bounds(const SchemaNode& n, const std::string& text) {
  double v = number_value(text);
  if (n.has_minimum) {
    if (std::isnan(v) || v < n.minimum) return false;
    if (n.exclusive_minimum && v == n.minimum) return false;
  }
  if (n.has_maximum) {
    if (v > n.maximum) return false;
    if (n.exclusive_maximum && v == n.maximum) return false;
  }
  if (n.multiple_of > 0 && !is_step_multiple(v, n.multiple_of)) return false;
  return true;
}

// Longest number text the number checks let through.
constexpr size_t kMaxCheckedNumberBytes = 20;

// Multiples of the step looked at one by one in a range; with more of them
// the range is taken to hold an integer one.
constexpr double kStepMultiplesJudged = 64;

// Quotients of this magnitude are whole numbers as doubles, so every value
// whose quotient reaches it passes the step test (and counting multiples
// there by adding one to a double would not advance).
constexpr double kWholeQuotients = 4503599627370496.0;  // 2^52

// Whether some integer in [lo, hi] lies within the node's bounds and, with
// a step, is a multiple of it (so that 3 under 0..100 in steps of 25, which
// can only grow into 30..39 or 300 and more, is refused at once).
bool integer_range_meets_bounds(const SchemaNode& n, double lo, double hi) {
  if (n.has_minimum) lo = std::max(lo, n.exclusive_minimum ? std::floor(n.minimum) + 1 : std::ceil(n.minimum));
  if (n.has_maximum) hi = std::min(hi, n.exclusive_maximum ? std::ceil(n.maximum) - 1 : std::floor(n.maximum));
  if (!(lo <= hi)) return false;
  if (!(n.multiple_of > 0)) return true;
  const double m = n.multiple_of;
  const double first = std::ceil(lo / m - 1e-9), last = std::floor(hi / m + 1e-9);
  if (!(last - first <= kStepMultiplesJudged)) return true;
  if (std::fabs(first) >= kWholeQuotients || std::fabs(last) >= kWholeQuotients) return true;
  for (double k = first; k <= last; ++k) {
    const double v = std::round(k * m);
    if (v >= lo && v <= hi && is_step_multiple(v, m)) return true;
  }
  return false;
}

// Whether an integer whose text begins with `text` ('-' and/or digits) can
// still end within the node's bounds. An integer grows only by digits, up to
// the length limit, so the values it can reach are a few known ranges;
// without this a prefix such as 2 under the bounds 50..100 would be taken,
// and the arguments could then never close. Past 2^53, where doubles no
// longer hold every integer, the ranges are judged a little wide.
bool integer_prefix_can_meet_bounds(const SchemaNode& n, const std::string& text) {
  if (!n.has_minimum && !n.has_maximum) return true;
  if (text.empty() || text.size() > kMaxCheckedNumberBytes) return true;
  constexpr double kExact = 9007199254740992.0;  // 2^53
  bool negative = text[0] == '-';
  size_t first = negative ? 1 : 0;
  if (first == text.size()) {
    // A lone '-': -0, or any negative integer of up to 19 digits.
    return integer_range_meets_bounds(n, -1e19, 0.0);
  }
  if (text[first] == '0') return integer_range_meets_bounds(n, 0.0, 0.0);
  double digits = 0;
  for (size_t i = first; i < text.size(); ++i) digits = digits * 10 + (text[i] - '0');
  double scale = 1;
  for (size_t more = 0; text.size() + more <= kMaxCheckedNumberBytes; ++more, scale *= 10) {
    double lo = digits * scale;
    double hi = (digits + 1) * scale - 1;
    if (hi >= kExact) {
      // Past exact integers: judge a slightly wider range, never a narrower one.
      lo *= 1 - 1e-9;
      hi *= 1 + 1e-9;
    }
    if (negative ? integer_range_meets_bounds(n, -hi, -lo) : integer_range_meets_bounds(n, lo, hi)) return true;
  }
  return false;
}

// What a number must end as: a magnitude within [lo, hi] and, when `step`
// is above 0, one the step test takes (within 1e-9 steps of a multiple).
struct NumberTarget {
  double lo = 0;
  double hi = 0;
  double step = 0;
};

// Whether some value of [x, y] meets the target.
bool span_meets_target(double x, double y, const NumberTarget& t) {
  x = std::max(x, t.lo);
  y = std::min(y, t.hi);
  if (!(x <= y)) return false;
  if (!(t.step > 0)) return true;
  if (std::isinf(x)) return false;  // an infinite value is no multiple
  if (y - x >= t.step) return true;
  return std::floor(y / t.step + 1e-9) >= std::ceil(x / t.step - 1e-9);
}

// Whether a positive value m * 10^e, with m in [a, b] (0 < a <= b) and e in
// [e_low, e_high], can meet the target. Judged a little wide: it may keep a
// hopeless value, never drop a possible one. The range is widened by far
// more than the rounding of the digits read, and by less than a step's
// tolerance for values up to a thousand steps.
bool scaled_range_may_meet(double a, double b, int e_low, int e_high, const NumberTarget& t) {
  const double lo = t.lo, hi = t.hi;
  a *= 1 - 1e-12;
  b *= 1 + 1e-12;
  if (!(hi > 0) || b * std::pow(10.0, e_high) < lo) return false;
  if (a * std::pow(10.0, e_low) > hi) return false;
  if (t.step > 0) {
    // The scales whose range reaches the bounds, one by one from the first
    // that can reach lo; the ranges widen as they go, so few are looked at.
    int e = e_low;
    if (lo > 0) e = std::max(e_low, static_cast<int>(std::floor(std::log10(lo) - std::log10(b))) - 1);
    for (; e <= e_high; ++e) {
      const double scale = std::pow(10.0, e);
      if (a * scale > hi) break;
      if (span_meets_target(a * scale, b * scale, t)) return true;
    }
    return false;
  }
  if (std::isinf(hi)) return true;
  // Both ends grow with e, so the largest scale whose range starts at or
  // below hi reaches highest.
  double guess = std::floor(std::log10(hi) - std::log10(a));
  int e = guess >= e_high ? e_high : guess <= e_low ? e_low : static_cast<int>(guess);
  while (e < e_high && a * std::pow(10.0, e + 1) <= hi) ++e;
  while (e > e_low && a * std::pow(10.0, e) > hi) --e;
  return b * std::pow(10.0, e) >= lo;
}

// An exponent past this, either way, takes every number text of the
// checked length beyond the range of doubles (to infinity or below the
// smallest magnitude a bound can have).
constexpr double kExponentReach = 330;

// The largest exponent `digits` digits write, as far as it matters.
int exponent_reach(size_t digits) {
  return static_cast<int>(std::min(std::pow(10.0, static_cast<double>(digits)) - 1, kExponentReach));
}

// The exponents that `room` more bytes can still write ('e', an optional
// '-', then digits), 0 (no exponent) included.
void exponent_span(size_t room, int& low, int& high) {
  high = room >= 2 ? exponent_reach(room - 1) : 0;
  low = room >= 3 ? -exponent_reach(room - 2) : 0;
}

// Whether a number whose text begins with `text` can still end as a value
// the target takes, for a number that may take a fraction and an exponent
// (integers have the exact test above). A prefix such as 2 under 50..100
// can only become 2.., 2x.. or 2e..: none lies in the bounds, and without
// this test the arguments could then never close; nor can 2e5 under 1..35,
// whose exponent can only grow, or 21.3 under 5..35 in steps of 0.5. The
// bytes left under the length limit bound the digits and the exponent still
// to come. Exclusive bounds are taken as inclusive, and the room a fraction
// takes from the exponent is not counted, so the test only ever errs
// towards keeping a prefix.
bool number_prefix_may_meet_target(const std::string& text, NumberTarget target) {
  bool negative = text[0] == '-';
  if (negative) {
    const double t = target.lo;
    target.lo = -target.hi;
    target.hi = -t;
  }
  // From here the magnitude (the value without its sign) is judged; zero is
  // a multiple of every step.
  const double hi = target.hi;
  bool zero_fits = target.lo <= 0 && hi >= 0;
  size_t first = negative ? 1 : 0;
  if (first == text.size()) return hi >= 0;  // a lone '-': any magnitude
  size_t left = kMaxCheckedNumberBytes - text.size();
  size_t e_at = text.find_first_of("eE");
  const std::string mantissa = text.substr(first, e_at == std::string::npos ? std::string::npos : e_at - first);
  size_t dot = mantissa.find('.');
  bool has_dot = dot != std::string::npos;
  std::string integer = mantissa.substr(0, dot);
  std::string fraction = has_dot ? mantissa.substr(dot + 1) : "";
  double whole = 0;
  for (char c : integer) whole = whole * 10 + (c - '0');
  double value = whole;
  double unit = 1;
  for (char c : fraction) {
    unit /= 10;
    value += (c - '0') * unit;
  }
  if (e_at != std::string::npos) {
    // The mantissa is written: only the exponent's digits can follow.
    if (value == 0) return zero_fits;
    size_t at = e_at + 1;
    const bool down = at < text.size() && text[at] == '-';
    const bool sign = at < text.size() && (text[at] == '-' || text[at] == '+');
    if (sign) ++at;
    if (at == text.size()) {
      // No digit yet: up to `left` of them, after a '-' still to come when
      // no sign is written.
      if (left == 0) return false;
      const int low = down ? -exponent_reach(left) : !sign && left >= 2 ? -exponent_reach(left - 1) : 0;
      const int high = down ? 0 : exponent_reach(left);
      return scaled_range_may_meet(value, value, low, high, target);
    }
    double x = 0;
    for (size_t i = at; i < text.size(); ++i) x = x * 10 + (text[i] - '0');
    // Exponents x, then x followed by k more digits.
    for (size_t k = 0; k <= left; ++k) {
      const double scale = std::pow(10.0, static_cast<double>(k));
      double a = x * scale, b = (x + 1) * scale - 1;
      if (down) {
        const double t = a;
        a = -b;
        b = -t;
      }
      a = std::clamp(a, -kExponentReach, kExponentReach);
      b = std::clamp(b, -kExponentReach, kExponentReach);
      if (scaled_range_may_meet(value, value, static_cast<int>(a), static_cast<int>(b), target)) return true;
    }
    return false;
  }
  int low = 0, high = 0;
  if (!has_dot && integer != "0") {
    // j more digits scale [whole, whole + 1] by 10^j (a fraction stays in
    // it), and the bytes then left may write an exponent.
    for (size_t j = 0; j <= left; ++j) {
      exponent_span(left - j, low, high);
      if (scaled_range_may_meet(whole, whole + 1, static_cast<int>(j) + low, static_cast<int>(j) + high, target)) {
        return true;
      }
    }
    return false;
  }
  // A '.' with no digit yet needs one before anything else.
  const size_t digit_due = has_dot && fraction.empty() ? 1 : 0;
  if (value != 0) {
    if (left < digit_due) return false;
    exponent_span(left - digit_due, low, high);
    return scaled_range_may_meet(value, value + unit, low, high, target);
  }
  // 0, 0. or 0.00..: zero, or, with room for a digit (and the '.' when
  // missing), any magnitude below the last place written.
  if (zero_fits) return true;
  size_t need = has_dot ? 1 : 2;
  if (left < need) return false;
  exponent_span(left - need, low, high);
  return scaled_range_may_meet(1e-300, unit, low, high, target);
}

// number_prefix_may_meet_target for the node's bounds and step.
bool number_prefix_may_meet_bounds(const SchemaNode& n, const std::string& text) {
  if (!n.has_minimum && !n.has_maximum && !(n.multiple_of > 0)) return true;
  if (text.empty() || text.size() > kMaxCheckedNumberBytes) return true;
  const double inf = std::numeric_limits<double>::infinity();
  NumberTarget target;
  target.lo = n.has_minimum ? n.minimum : -inf;
  target.hi = n.has_maximum ? n.maximum : inf;
  target.step = n.multiple_of;
  return number_prefix_may_meet_target(text, target);
}

// pattern_prefix_may_match (program, value_text), by the cursor the state
// carries for the program along the current value.
bool pattern_may_still_match(DecoderState& s, const RegexProgram& program) {
  for (PatternCursor& c : s.pattern_cursors) {
    if (c.program == &program) return pattern_cursor_may_match(c, s.value_text);
  }
  s.pattern_cursors.push_back(start_pattern_cursor(program));
  return pattern_cursor_may_match(s.pattern_cursors.back(), s.value_text);
}

// Whether every pattern of `v` may still be met by `longer`, a text that
// begins with `value_text`: the cursors carried along `value_text` are
// copied and taken on to it.
bool patterns_may_match_text(DecoderState& s, const SchemaNode& v, const std::string& longer) {
  for (const RegexProgram& program : v.patterns) {
    const PatternCursor* carried = nullptr;
    for (const PatternCursor& c : s.pattern_cursors) {
      if (c.program == &program) carried = &c;
    }
    PatternCursor cursor = carried != nullptr ? *carried : start_pattern_cursor(program);
    if (!pattern_cursor_may_match(cursor, longer)) return false;
  }
  return true;
}

// Whether the open escape of a string under a check (mode 2) can still end
// in a text the check takes: an enum value, a length within `max_length`,
// a text the anchored patterns may still meet. Every code point of an
// outcome's range that the patterns cannot tell apart from its neighbours
// is judged by one of them.
bool escape_can_end_in_string(DecoderState& s, const SchemaNode& v) {
  EscapeOutcome outcomes[kMaxEscapeOutcomes];
  const size_t count = open_escape_outcomes(s, outcomes);
  thread_local std::string longer;
  thread_local std::vector<uint32_t> points;
  for (size_t i = 0; i < count; ++i) {
    const EscapeOutcome& o = outcomes[i];
    if (v.max_length >= 0 && s.code_points + (o.has_lead ? 2u : 1u) > static_cast<uint64_t>(v.max_length)) continue;
    points.clear();
    if (!v.enum_strings.empty()) {
      // The code point each enum value that the outcome can begin needs.
      const size_t at = s.value_text.size();
      for (const std::string& e : v.enum_strings) {
        if (!outcome_continues_into(s.value_text, o, e)) continue;
        uint32_t cp = 0, lead = 0;
        const size_t skip = o.has_lead ? read_appended_code_point(e, at, lead) : 0;
        read_appended_code_point(e, at + skip, cp);
        points.push_back(cp);
      }
    } else if (v.patterns.empty()) {
      return true;
    } else {
      points.push_back(o.first);
      for (const RegexProgram& p : v.patterns) add_pattern_split_points(p, o.first, o.last, points);
      std::sort(points.begin(), points.end());
      points.erase(std::unique(points.begin(), points.end()), points.end());
    }
    for (uint32_t cp : points) {
      longer = s.value_text;
      append_escape_outcome(longer, o, cp);
      if (patterns_may_match_text(s, v, longer)) return true;
    }
  }
  return false;
}

// Whether the open escape of a grounded string can still end in a text that
// occurs in the transcript.
bool escape_can_end_in_transcript(const DecoderState& s) {
  if (s.transcript == nullptr) return false;
  const std::string& t = *s.transcript;
  EscapeOutcome outcomes[kMaxEscapeOutcomes];
  const size_t count = open_escape_outcomes(s, outcomes);
  thread_local std::string text;
  for (size_t i = 0; i < count; ++i) {
    const EscapeOutcome& o = outcomes[i];
    text = s.value_text;
    if (o.has_lead) append_utf8(text, o.lead);
    for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) {
      uint32_t cp = 0;
      if (read_appended_code_point(t, at + text.size(), cp) != 0 && cp >= o.first && cp <= o.last) return true;
    }
  }
  return false;
}

bool equals_any(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& s : list) {
    if (s == text) return true;
  }
  return false;
}

bool same_frame(const SchemaFrame& a, const SchemaFrame& b) {
  return a.depth == b.depth && a.node == b.node && a.seen[0] == b.seen[0] && a.seen[1] == b.seen[1] &&
         a.seen[2] == b.seen[2] && a.seen[3] == b.seen[3] && a.current == b.current &&
         a.item_count == b.item_count && a.mode == b.mode && a.item_start == b.item_start &&
         a.item_texts == b.item_texts;
}

// Pushes a frame for a container value that starts with `byte` when its
// schema constrains the container's content.
void maybe_push_container(SchemaPath& path, const SchemaNode& node, uint8_t byte, uint64_t depth) {
  if ((byte == '[' && array_needs_frame(node)) || (byte == '{' && has_object_schema(node))) {
    push_schema_frame(path, depth, &node);
  }
}

}  // namespace

bool tool_arguments_can_close(const DecoderState& state, const CompiledTool& tool) {
  return !tool.has_parameters || !has_object_schema(tool.parameters) || object_can_close(state, tool.parameters);
}

bool is_object_frame(const SchemaFrame& frame) {
  return frame.node != nullptr && has_object_schema(*frame.node);
}

bool same_schema_path(const SchemaPath& a, const SchemaPath& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_frame(a[i], b[i])) return false;
  }
  return true;
}

void push_schema_frame(SchemaPath& path, uint64_t depth, const SchemaNode* node) {
  SchemaFrame f;
  f.depth = depth;
  f.node = node;
  if (node != nullptr && !has_object_schema(*node)) f.current = first_item(*node);
  path.push_back(std::move(f));
}

bool is_prefix_of_any(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& s : list) {
    if (s.size() >= text.size() && s.compare(0, text.size(), text) == 0) return true;
  }
  return false;
}

bool has_unseen_property(const SchemaFrame& frame) {
  if (frame.node == nullptr) return false;
  size_t n = frame.node->properties.size();
  if (n == 0) return false;
  if (n > kSeenBits) return true;
  for (size_t i = 0; i < n; ++i) {
    if (!seen_bit(frame, i)) return true;
  }
  return false;
}

bool first_char_allowed(const SchemaNode& n, uint8_t c) {
  switch (n.kind) {
    case kSchemaAny: return true;
    case kSchemaNumber:
    case kSchemaInteger: return c == '-' || is_digit(c);
    case kSchemaBoolean: return c == 't' || c == 'f';
    case kSchemaString: return c == '"';
    case kSchemaArray: return c == '[';
    case kSchemaObject: return c == '{';
    case kSchemaNull: return c == 'n';
    case kSchemaEnum:
      if (c == '"') return !n.enum_strings.empty();
      if (c == '-' || is_digit(c)) return !n.enum_numbers.empty();
      if (c == 't') return n.allow_true != 0;
      if (c == 'f') return n.allow_false != 0;
      if (c == 'n') return n.allow_null != 0;
      return false;
    default: return false;
  }
}

bool array_needs_frame(const SchemaNode& n) {
  if (n.kind == kSchemaArray) return true;
  return !n.items.empty() || n.min_items >= 0 || n.max_items >= 0 || n.unique_items != 0;
}

bool choose_value_check_mode(DecoderState& s, SchemaFrame& f, const SchemaNode& n, uint8_t c) {
  bool numeric_start = c == '-' || is_digit(c);
  if (n.kind == kSchemaEnum) {
    if (c == 't' || c == 'f' || c == 'n') {
      f.mode = kCheckNone;
      return true;
    }
    if (c == '"') {
      f.mode = kCheckString;
      return true;
    }
    f.mode = kCheckNumber;
    return is_prefix_of_any(n.enum_numbers, s.value_text);
  }
  bool grounded = grounding_applies(s, n);
  if (c == '"' && grounded) {
    f.mode = kCheckGroundedString;
  } else if (numeric_start && grounded) {
    f.mode = kCheckGroundedNumber;
    return grounded_number_can_end(s);
  } else if (numeric_start &&
             (n.kind == kSchemaInteger || n.has_minimum || n.has_maximum || n.multiple_of > 0)) {
    f.mode = kCheckNumber;
    if (n.kind == kSchemaInteger) return integer_prefix_can_meet_bounds(n, s.value_text);
    return number_prefix_may_meet_bounds(n, s.value_text);
  } else if (c == '"' && (n.min_length >= 0 || n.max_length >= 0 || !n.patterns.empty())) {
    f.mode = kCheckString;
  } else {
    f.mode = kCheckNone;
  }
  return true;
}

bool match_property_key(DecoderState& s, SchemaFrame& f, int32_t a, uint8_t c) {
  const SchemaNode& n = *f.node;
  if (a == kLexString && c == '"') {
    f.mode = kCheckNone;
    for (size_t i = 0; i < n.properties.size(); ++i) {
      if (seen_bit(f, i)) continue;
      const SchemaNode& p = n.properties[i];
      if (p.name != s.value_text) continue;
      // A grounded number key with no digit in the transcript, or a
      // property whose value could never end, is refused here too.
      if (!property_writable(s, p)) return false;
      set_seen_bit(f, i);
      f.current = &p;
      return true;
    }
    return false;
  }
  // value_text only ever grows, so the prefix test is sound at every byte,
  // inside an escape too; it must be made there, since a high surrogate that
  // follows a pending one appends the pending one's encoding while the text
  // is still unsettled. Inside an escape the key must also be one that the
  // escape can still go on to spell, or no byte could end it.
  EscapeOutcome outcomes[kMaxEscapeOutcomes];
  const size_t count = s.settled ? 0 : open_escape_outcomes(s, outcomes);
  for (size_t i = 0; i < n.properties.size(); ++i) {
    if (seen_bit(f, i)) continue;
    const SchemaNode& p = n.properties[i];
    const std::string& name = p.name;
    if (name.size() < s.value_text.size() || name.compare(0, s.value_text.size(), s.value_text) != 0) continue;
    if (!s.settled && !some_outcome_continues_into(s.value_text, outcomes, count, name)) continue;
    if (property_writable(s, p)) return true;
  }
  return false;
}

bool check_primitive_value_char(DecoderState& s, SchemaFrame& f, uint8_t c) {
  const SchemaNode* v = f.current;
  switch (f.mode) {
    case kCheckString: {
      bool closing = c == '"' && s.json.lexical != kLexString;
      if (!closing) {
        // Checked inside escapes too (see match_property_key).
        if (v == nullptr) return true;
        if (!v->enum_strings.empty() && !is_prefix_of_any(v->enum_strings, s.value_text)) return false;
        if (v->max_length >= 0 && s.code_points > static_cast<uint64_t>(v->max_length)) return false;
        for (const RegexProgram& p : v->patterns) {
          if (!pattern_may_still_match(s, p)) return false;
        }
        // An open escape must still be able to end in a text the checks take.
        return s.settled || escape_can_end_in_string(s, *v);
      }
      f.mode = kCheckNone;
      if (v == nullptr) return true;
      if (!v->enum_strings.empty() && !equals_any(v->enum_strings, s.value_text)) return false;
      if (v->min_length >= 0 && s.code_points < static_cast<uint64_t>(v->min_length)) return false;
      if (v->max_length >= 0 && s.code_points > static_cast<uint64_t>(v->max_length)) return false;
      for (const RegexProgram& p : v->patterns) {
        if (!regex_search(p, s.value_text)) return false;
      }
      return true;
    }
    case kCheckNumber: {
      if (!is_number_char(c)) {
        f.mode = kCheckNone;
        if (v == nullptr) return true;
        if (!v->enum_numbers.empty()) return equals_any(v->enum_numbers, s.value_text);
        return number_within_bounds(*v, s.value_text);
      }
      if (v == nullptr) return true;
      if (!is_digit(c) && v->kind == kSchemaInteger) return false;
      if (s.value_text.size() > kMaxCheckedNumberBytes) return false;
      if (is_digit(c) && v->has_maximum && !s.value_text.empty() && s.value_text[0] != '-' &&
          s.value_text.find_first_of(".eE") == std::string::npos &&
          number_value(s.value_text) > v->maximum) {
        return false;
      }
      if (v->kind == kSchemaInteger ? !integer_prefix_can_meet_bounds(*v, s.value_text)
                                    : !number_prefix_may_meet_bounds(*v, s.value_text)) {
        return false;
      }
      if (!v->enum_numbers.empty()) return is_prefix_of_any(v->enum_numbers, s.value_text);
      return true;
    }
    case kCheckGroundedString:
      if (c == '"' && s.json.lexical != kLexString) {
        f.mode = kCheckNone;
        // A high surrogate escape right before the quote joins the text only
        // now, after the last per-byte check: check the final text too.
        return s.value_text.empty() || transcript_contains(s, s.value_text);
      }
      // The decoded text so far must occur in the conversation; it only
      // grows, so the test holds inside escapes too, where the escape must
      // also be able to end in a text that occurs.
      if (!s.value_text.empty() && !transcript_contains(s, s.value_text)) return false;
      return s.settled || escape_can_end_in_transcript(s);
    case kCheckGroundedNumber:
      if (is_number_char(c)) return grounded_number_can_end(s);
      f.mode = kCheckNone;
      return true;
    default:
      return true;
  }
}

void advance_path_by_char(DecoderState& s, SchemaPath& path, int32_t a, int32_t st, uint64_t d, uint8_t c,
                          std::vector<SchemaPath>& next) {
  while (path.size() > 1 && path.back().depth > d) path.pop_back();
  if (path.empty() || path.back().depth != d || path.back().node == nullptr) {
    next.push_back(std::move(path));
    return;
  }
  SchemaFrame& f = path.back();
  const SchemaNode& n = *f.node;
  bool object_frame = has_object_schema(n);

  if (object_frame && (st == kExpectKeyOrClose || st == kExpectCommaOrBrace)) f.current = nullptr;
  if (!object_frame && st == kExpectCommaOrBracket) f.current = first_item(n);

  if (f.mode == kCheckKey) {
    if (match_property_key(s, f, a, c)) next.push_back(std::move(path));
    return;
  }
  if (f.mode != kCheckNone) {
    if (!check_primitive_value_char(s, f, c)) return;
    if (f.mode != kCheckNone) {
      next.push_back(std::move(path));
      return;
    }
  }
  // A number item ends at the byte after it; the next item starts afresh.
  if (!object_frame && a == kLexNumber) f.current = first_item(n);

  bool outside_string = a == kLexBetween || a == kLexNumber;

  // Key start.
  if (object_frame && st == kExpectKeyOrClose && a == kLexBetween && c == '"') {
    if (n.properties.empty() || !has_writable_property(s, f)) return;
    f.mode = kCheckKey;
    next.push_back(std::move(path));
    return;
  }
  // Another member.
  if (c == ',' && object_frame && outside_string && !has_writable_property(s, f)) return;

  if (!object_frame) {
    bool item_completed = a == kLexNumber || st == kExpectCommaOrBracket;
    // Unique items.
    if (n.unique_items && (c == ',' || c == ']') && item_completed && f.item_count > 0) {
      uint64_t start = f.item_start <= s.args_text.size() ? f.item_start : s.args_text.size();
      std::string item = s.args_text.substr(start);
      for (const std::string& t : f.item_texts) {
        if (t == item) return;
      }
      f.item_texts.push_back(std::move(item));
    }
    // A ',' announces one more item: refuse it when the array is full, so
    // that the list can still close.
    if (c == ',' && item_completed && n.max_items >= 0 && f.item_count >= n.max_items) return;
    // Item count.
    if (a == kLexBetween && st == kExpectValue && c != ']') {
      if (n.max_items >= 0 && f.item_count >= n.max_items) return;
      ++f.item_count;
      f.item_start = s.args_text.size();
    }
  }

  // Value start.
  if (a == kLexBetween && st == kExpectValue && c != ']' && f.current != nullptr) {
    const SchemaNode& cur = *f.current;
    if (cur.alternatives.empty()) {
      if (!first_char_allowed(cur, c) || !container_start_can_complete(s, cur, c) ||
          !choose_value_check_mode(s, f, cur, c)) {
        return;
      }
      maybe_push_container(path, cur, c, d + 1);
      next.push_back(std::move(path));
      return;
    }
    if (cur.alternatives.size() + next.size() <= kMaxSchemaPaths) {
      for (const SchemaNode& alt : cur.alternatives) {
        if (!first_char_allowed(alt, c) || !container_start_can_complete(s, alt, c)) continue;
        SchemaPath copy = path;
        SchemaFrame& cf = copy.back();
        cf.current = &alt;
        if (!choose_value_check_mode(s, cf, alt, c)) continue;
        maybe_push_container(copy, alt, c, d + 1);
        next.push_back(std::move(copy));
      }
      return;
    }
    f.current = nullptr;
    next.push_back(std::move(path));
    return;
  }

  if (c == ']' && !object_frame && outside_string) {
    if (n.min_items >= 0 && f.item_count < n.min_items) return;
    if (n.max_items >= 0 && f.item_count > n.max_items) return;
  } else if (c == '}' && object_frame && outside_string) {
    for (size_t i = 0; i < n.properties.size(); ++i) {
      if (n.properties[i].required && !seen_bit(f, i)) return;
    }
  }
  next.push_back(std::move(path));
}

bool advance_schema_paths(DecoderState& s, int32_t a, int32_t st, uint64_t d, uint8_t c) {
  s.next_paths.clear();
  for (SchemaPath& p : s.live_paths) advance_path_by_char(s, p, a, st, d, c, s.next_paths);
  if (s.next_paths.empty()) return false;
  // Merge identical readings, keeping the first of each set.
  size_t kept = 0;
  for (size_t i = 0; i < s.next_paths.size(); ++i) {
    bool duplicate = false;
    for (size_t j = 0; j < kept; ++j) {
      if (same_schema_path(s.next_paths[j], s.next_paths[i])) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    if (kept != i) s.next_paths[kept] = std::move(s.next_paths[i]);
    ++kept;
  }
  s.next_paths.resize(kept);
  s.live_paths.swap(s.next_paths);
  return true;
}
