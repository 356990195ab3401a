#include "schema/pattern_prefix.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace {

bool regex_consumes(const RegexInstruction& ins, uint32_t cp) {
  if (ins.op == kRegexChar) return ins.code_point == cp;
  if (ins.op != kRegexClass) return false;
  bool inside = ins.ranges && code_ranges_contain(*ins.ranges, cp);
  return ins.negated ? !inside : inside;
}

// Reads the code point at `i` as utf8_to_code_points does and returns its
// byte count, or 0 when the text ends inside a sequence that may still
// become one code point (a lead byte followed by continuation bytes only).
size_t read_code_point(const std::string& text, size_t i, uint32_t& cp) {
  const size_t size = text.size();
  const uint8_t b = static_cast<uint8_t>(text[i]);
  const size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  cp = b;
  if (len <= 1) return 1;  // ASCII, or a byte that starts no sequence
  uint32_t v = b & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
  size_t k = 1;
  for (; k < len && i + k < size; ++k) {
    const uint8_t cb = static_cast<uint8_t>(text[i + k]);
    if ((cb & 0xC0) != 0x80) break;
    v = (v << 6) | (cb & 0x3F);
  }
  if (k == len) {
    cp = v;
    return len;
  }
  return i + k == size ? 0 : 1;  // cut short by the end, or broken by a byte that continues nothing
}

// The code points [lo, hi] that the unfinished sequence from `start` to the
// end of `text` (as read_code_point finds one) may still become.
void unfinished_sequence_range(const std::string& text, size_t start, uint32_t& lo, uint32_t& hi) {
  const uint8_t b = static_cast<uint8_t>(text[start]);
  const size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
  uint32_t v = b & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
  for (size_t i = start + 1; i < text.size(); ++i) v = (v << 6) | (static_cast<uint8_t>(text[i]) & 0x3F);
  const size_t missing = len - (text.size() - start);
  lo = v << (6 * missing);
  hi = lo + ((uint32_t{1} << (6 * missing)) - 1);
}

// One code point of each run of code points in [lo, hi] that the program
// cannot tell apart.
std::vector<uint32_t> distinct_code_points(const RegexProgram& p, uint32_t lo, uint32_t hi) {
  std::vector<uint32_t> points = {lo};
  add_pattern_split_points(p, lo, hi, points);
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

// ---- The reference form, over lists of instruction indices ----

// Instructions reachable from `pc` without reading a code point; `at_start`
// lets a start-of-text anchor pass and `at_end` an end-of-text one. Returns
// true when a match is reached.
bool regex_closure(const RegexProgram& p, int32_t pc, bool at_start, bool at_end, std::vector<uint8_t>& marks,
                   std::vector<int32_t>& out) {
  bool matched = false;
  const int32_t count = static_cast<int32_t>(p.instructions.size());
  std::vector<int32_t> stack = {pc};
  while (!stack.empty()) {
    int32_t at = stack.back();
    stack.pop_back();
    if (at < 0 || at >= count || marks[static_cast<size_t>(at)]) continue;
    marks[static_cast<size_t>(at)] = 1;
    out.push_back(at);
    const RegexInstruction& ins = p.instructions[static_cast<size_t>(at)];
    switch (ins.op) {
      case kRegexSplit:
        stack.push_back(ins.y);
        stack.push_back(ins.x);
        break;
      case kRegexJmp: stack.push_back(ins.x); break;
      case kRegexBol:
        if (at_start) stack.push_back(at + 1);
        break;
      case kRegexEol:
        if (at_end) stack.push_back(at + 1);
        break;
      case kRegexMatch: matched = true; break;
      default: break;
    }
  }
  return matched;
}

bool any_consuming(const RegexProgram& p, const std::vector<int32_t>& set) {
  for (int32_t at : set) {
    int32_t op = p.instructions[static_cast<size_t>(at)].op;
    if (op == kRegexChar || op == kRegexClass) return true;
  }
  return false;
}

// ---- The carried form, over bit sets ----

constexpr int kSetWords = kRegexMaxInstructions / 64;

bool set_has(const RegexThreadSet& s, int32_t at) { return (s.words[at / 64] >> (at % 64)) & 1u; }
void set_add(RegexThreadSet& s, int32_t at) { s.words[at / 64] |= uint64_t{1} << (at % 64); }
bool set_empty(const RegexThreadSet& s) {
  for (uint64_t w : s.words) {
    if (w != 0) return false;
  }
  return true;
}

// Adds to `set` what regex_closure would list from `pc`; returns true when
// a match is reached that `set` did not hold yet.
bool add_closure(const RegexProgram& p, RegexThreadSet& set, int32_t pc, bool at_start, bool at_end) {
  // Every instruction joins the set at most once and pushes at most two.
  int32_t stack[2 * kRegexMaxInstructions + 2];
  int depth = 0;
  bool matched = false;
  const int32_t count = static_cast<int32_t>(p.instructions.size());
  stack[depth++] = pc;
  while (depth > 0) {
    int32_t at = stack[--depth];
    if (at < 0 || at >= count || set_has(set, at)) continue;
    set_add(set, at);
    const RegexInstruction& ins = p.instructions[static_cast<size_t>(at)];
    switch (ins.op) {
      case kRegexSplit:
        stack[depth++] = ins.y;
        stack[depth++] = ins.x;
        break;
      case kRegexJmp: stack[depth++] = ins.x; break;
      case kRegexBol:
        if (at_start) stack[depth++] = at + 1;
        break;
      case kRegexEol:
        if (at_end) stack[depth++] = at + 1;
        break;
      case kRegexMatch: matched = true; break;
      default: break;
    }
  }
  return matched;
}

bool set_any_consuming(const RegexProgram& p, const RegexThreadSet& s) {
  for (int w = 0; w < kSetWords; ++w) {
    for (uint64_t bits = s.words[w]; bits != 0; bits &= bits - 1) {
      int32_t op = p.instructions[static_cast<size_t>(w * 64 + std::countr_zero(bits))].op;
      if (op == kRegexChar || op == kRegexClass) return true;
    }
  }
  return false;
}

// One code point read by every thread of `from`, into `to`: 1 when a match
// is reached, -1 when no thread is left, 0 otherwise.
int8_t step_threads(const RegexProgram& p, const RegexThreadSet& from, uint32_t cp, bool at_end,
                    RegexThreadSet& to) {
  to = RegexThreadSet();
  for (int w = 0; w < kSetWords; ++w) {
    for (uint64_t bits = from.words[w]; bits != 0; bits &= bits - 1) {
      int32_t at = w * 64 + std::countr_zero(bits);
      if (regex_consumes(p.instructions[static_cast<size_t>(at)], cp) && add_closure(p, to, at + 1, false, at_end)) {
        return 1;  // a match inside the text stays inside every longer text
      }
    }
  }
  return set_empty(to) ? -1 : 0;
}

bool too_long(const PatternCursor& c, uint64_t code_points) {
  return code_points * c.program->instructions.size() > kPatternPrefixMaxSteps;
}

// The last folded code point's step with the end-of-text anchor closed,
// once something past it needs it.
void take_pending_step(PatternCursor& c) {
  if (!c.step_pending) return;
  c.step_pending = 0;
  if (c.outcome == 0) c.outcome = step_threads(*c.program, c.before_last, c.last_code_point, false, c.threads);
}

void fold_code_point(PatternCursor& c, uint32_t cp) {
  take_pending_step(c);
  c.before_last = c.threads;
  c.outcome_before_last = c.outcome;
  c.last_code_point = cp;
  ++c.code_points;
  c.step_pending = 1;
  // Every longer text has at least this many code points.
  if (too_long(c, c.code_points)) c.unjudged = 1;
}

// Folds in the code points of `text` past `consumed` that are final: a
// sequence still short of its last bytes at the end of the text stays out.
void fold_text(PatternCursor& c, const std::string& text) {
  while (c.consumed < text.size() && !c.unjudged) {
    uint32_t cp = 0;
    const size_t used = read_code_point(text, c.consumed, cp);
    if (used == 0) break;  // may still become one code point
    fold_code_point(c, cp);
    c.consumed += used;
  }
}

// The last code point of a text read from `from`, with the end-of-text
// anchor open: whether some text that begins so may still match.
bool last_step_may_match(const RegexProgram& p, const RegexThreadSet& from, uint32_t cp) {
  RegexThreadSet threads;
  const int8_t end = step_threads(p, from, cp, true, threads);
  if (end != 0) return end > 0;
  return set_any_consuming(p, threads);
}

// Whether some text that begins with the code points `cps` may contain a
// match that starts at its first position.
bool anchored_run_may_match(const RegexProgram& p, const std::vector<uint32_t>& cps) {
  const size_t n = cps.size();
  std::vector<uint8_t> marks(p.instructions.size(), 0);
  std::vector<int32_t> current;
  if (regex_closure(p, 0, true, n == 0, marks, current)) return true;
  std::vector<int32_t> next;
  for (size_t i = 0; i < n; ++i) {
    std::fill(marks.begin(), marks.end(), 0);
    next.clear();
    for (int32_t at : current) {
      if (regex_consumes(p.instructions[static_cast<size_t>(at)], cps[i]) &&
          regex_closure(p, at + 1, false, i + 1 == n, marks, next)) {
        return true;  // a match inside the text stays inside every longer text
      }
    }
    if (next.empty()) return false;
    current.swap(next);
  }
  return any_consuming(p, current);
}

}  // namespace

bool pattern_prefix_may_match(const RegexProgram& p, const std::string& text) {
  if (p.ok != 1 || p.instructions.empty()) return true;
  const size_t count = p.instructions.size();
  std::vector<uint8_t> marks(count, 0);
  std::vector<int32_t> current;
  // A match may start past the text's first position: nothing is ruled out.
  if (regex_closure(p, 0, false, true, marks, current) || any_consuming(p, current)) return true;
  std::vector<uint32_t> cps = utf8_to_code_points(text);
  if (cps.size() * count > kPatternPrefixMaxSteps) return true;
  if (anchored_run_may_match(p, cps)) return true;
  // A sequence cut short by the end of the text reads as single bytes now,
  // and may yet read as any code point it can become.
  size_t start = 0;
  for (uint32_t cp = 0; start < text.size();) {
    const size_t used = read_code_point(text, start, cp);
    if (used == 0) break;
    start += used;
  }
  if (start == text.size()) return false;
  uint32_t lo = 0, hi = 0;
  unfinished_sequence_range(text, start, lo, hi);
  cps = utf8_to_code_points(text.substr(0, start));
  for (uint32_t cp : distinct_code_points(p, lo, hi)) {
    cps.push_back(cp);
    if (anchored_run_may_match(p, cps)) return true;
    cps.pop_back();
  }
  return false;
}

void settle_pattern_cursor(PatternCursor& c) {
  if (c.program != nullptr && !c.unjudged) take_pending_step(c);
}

PatternCursor start_pattern_cursor(const RegexProgram& p) {
  PatternCursor c;
  c.program = &p;
  if (p.ok != 1 || p.instructions.empty()) {
    c.unjudged = 1;
    return c;
  }
  RegexThreadSet anywhere;
  if (add_closure(p, anywhere, 0, false, true) || set_any_consuming(p, anywhere)) {
    c.unjudged = 1;
    return c;
  }
  // Before the first code point; the text is not over yet.
  if (add_closure(p, c.threads, 0, true, false)) c.outcome = 1;
  return c;
}

bool pattern_cursor_may_match(PatternCursor& c, const std::string& text) {
  if (c.program == nullptr) return true;
  if (c.consumed > text.size()) c = start_pattern_cursor(*c.program);  // not a longer text: start over
  if (c.unjudged) return true;
  fold_text(c, text);
  if (c.unjudged) return true;
  const RegexProgram& p = *c.program;
  // Bytes of an unfinished sequence read as one code point each.
  const size_t pending = text.size() - c.consumed;
  const uint64_t n = c.code_points + pending;
  if (too_long(c, n)) return true;
  if (n == 0) {
    RegexThreadSet start;
    if (add_closure(p, start, 0, true, true)) return true;
    return set_any_consuming(p, start);
  }
  // The runs before the last code point, with the end-of-text anchor closed.
  int8_t outcome;
  RegexThreadSet scratch[2];  // for pending bytes only
  const RegexThreadSet* from;
  uint32_t last;
  if (pending == 0) {
    outcome = c.outcome_before_last;
    from = &c.before_last;
    last = c.last_code_point;
  } else {
    take_pending_step(c);
    if (c.outcome != 0) return c.outcome > 0;
    // The pending bytes are a sequence cut short by the end of the text: it
    // may yet read as any code point it can become, or stay single bytes.
    uint32_t lo = 0, hi = 0;
    unfinished_sequence_range(text, c.consumed, lo, hi);
    for (uint32_t cp : distinct_code_points(p, lo, hi)) {
      if (last_step_may_match(p, c.threads, cp)) return true;
    }
    outcome = c.outcome;
    from = &c.threads;
    for (size_t j = 0; j + 1 < pending && outcome == 0; ++j) {
      RegexThreadSet& to = scratch[j % 2];
      outcome = step_threads(p, *from, static_cast<uint8_t>(text[c.consumed + j]), false, to);
      from = &to;
    }
    last = static_cast<uint8_t>(text.back());
  }
  if (outcome != 0) return outcome > 0;
  return last_step_may_match(p, *from, last);
}

void add_pattern_split_points(const RegexProgram& p, uint32_t first, uint32_t last, std::vector<uint32_t>& points) {
  auto add = [&](uint64_t at) {
    if (at > first && at <= last) points.push_back(static_cast<uint32_t>(at));
  };
  for (const RegexInstruction& ins : p.instructions) {
    if (ins.op == kRegexChar) {
      add(ins.code_point);
      add(uint64_t{ins.code_point} + 1);
    } else if (ins.op == kRegexClass && ins.ranges) {
      for (const CodeRange& r : *ins.ranges) {
        add(r.lo);
        add(uint64_t{r.hi} + 1);
      }
    }
  }
}
