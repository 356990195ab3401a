#include "schema/regex_program.h"

#include <algorithm>

// Parse nodes live in one vector and refer to their children by index.
// Children are always created before their parents, so every node's size
// (the number of instructions it emits) can be computed when it is created,
// and nothing needs recursion: the parser keeps an explicit stack of open
// groups and the emitter an explicit stack of pending work.
namespace {

enum RegexNodeType : int32_t {
  kNodeLiteral = 0,
  kNodeClass = 1,
  kNodeAny = 2,
  kNodeSequence = 3,
  kNodeAlternation = 4,
  kNodeRepeat = 5,
  kNodeLineStart = 6,
  kNodeLineEnd = 7,
  kNodeEmpty = 8,
};

// Sizes saturate here: far above the instruction limit, far below overflow.
constexpr uint64_t kSizeCap = uint64_t(1) << 40;

uint64_t size_add(uint64_t a, uint64_t b) { return std::min(kSizeCap, a + b); }
uint64_t size_mul(uint64_t a, uint64_t n) {
  if (a == 0 || n == 0) return 0;
  if (a >= kSizeCap / n) return kSizeCap;
  return std::min(kSizeCap, a * n);
}

struct RegexNode {
  int32_t type = kNodeEmpty;
  uint32_t code_point = 0;
  CodeRangeList ranges;
  uint8_t negated = 0;
  std::vector<int32_t> children;
  int32_t min = 0;
  int32_t max = 0;  // -1: unbounded
  uint64_t size = 0;
};

struct RegexCompiler {
  std::vector<uint32_t> input;
  size_t pos = 0;
  uint8_t error = 0;
  std::vector<RegexNode> nodes;
  RegexProgram program;
};

int32_t append_regex_node(RegexCompiler& c, RegexNode node) {
  c.nodes.push_back(std::move(node));
  return int32_t(c.nodes.size() - 1);
}

int32_t make_leaf(RegexCompiler& c, int32_t type) {
  RegexNode n;
  n.type = type;
  n.size = type == kNodeEmpty ? 0 : 1;
  return append_regex_node(c, std::move(n));
}

int32_t make_literal(RegexCompiler& c, uint32_t cp) {
  RegexNode n;
  n.type = kNodeLiteral;
  n.code_point = cp;
  n.size = 1;
  return append_regex_node(c, std::move(n));
}

CodeRangeList sorted_ranges(std::vector<CodeRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const CodeRange& a, const CodeRange& b) { return a.lo < b.lo; });
  std::vector<CodeRange> merged;
  for (const CodeRange& r : ranges) {
    if (!merged.empty() && r.lo <= merged.back().hi + uint64_t(1)) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  return std::make_shared<const std::vector<CodeRange>>(std::move(merged));
}

int32_t make_class(RegexCompiler& c, std::vector<CodeRange> ranges, bool negated) {
  RegexNode n;
  n.type = kNodeClass;
  n.ranges = sorted_ranges(std::move(ranges));
  n.negated = negated ? 1 : 0;
  n.size = 1;
  return append_regex_node(c, std::move(n));
}

// A sequence drops its items that emit nothing: they match only the empty
// text, so leaving them out changes neither the program nor its meaning,
// and it keeps the emitter's work proportional to the program it builds.
int32_t make_sequence(RegexCompiler& c, const std::vector<int32_t>& items) {
  std::vector<int32_t> kept;
  uint64_t size = 0;
  for (int32_t i : items) {
    if (c.nodes[size_t(i)].size == 0) continue;
    kept.push_back(i);
    size = size_add(size, c.nodes[size_t(i)].size);
  }
  if (kept.empty()) return make_leaf(c, kNodeEmpty);
  if (kept.size() == 1) return kept[0];
  RegexNode n;
  n.type = kNodeSequence;
  n.children = std::move(kept);
  n.size = size;
  return append_regex_node(c, std::move(n));
}

int32_t make_alternation(RegexCompiler& c, int32_t left, int32_t right) {
  RegexNode n;
  n.type = kNodeAlternation;
  n.children = {left, right};
  n.size = size_add(2, size_add(c.nodes[size_t(left)].size, c.nodes[size_t(right)].size));
  return append_regex_node(c, std::move(n));
}

int32_t make_repeat(RegexCompiler& c, int32_t child, int32_t min, int32_t max) {
  uint64_t s = c.nodes[size_t(child)].size;
  RegexNode n;
  n.type = kNodeRepeat;
  n.children = {child};
  n.min = min;
  n.max = max;
  if (max < 0) {
    n.size = size_add(size_mul(s, uint64_t(min)), size_add(s, 2));
  } else {
    n.size = size_add(size_mul(s, uint64_t(min)), size_mul(s + 1, uint64_t(max - min)));
  }
  return append_regex_node(c, std::move(n));
}

bool at_end(const RegexCompiler& c) { return c.pos >= c.input.size(); }
uint32_t peek(const RegexCompiler& c, size_t ahead = 0) {
  return c.pos + ahead < c.input.size() ? c.input[c.pos + ahead] : 0xFFFFFFFFu;
}
bool is_digit(uint32_t cp) { return cp >= '0' && cp <= '9'; }
bool is_ascii_letter(uint32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }

void add_class_escape_ranges(uint32_t letter, std::vector<CodeRange>& out) {
  switch (letter) {
    case 'd': case 'D':
      out.push_back({'0', '9'});
      break;
    case 's': case 'S':
      out.push_back({' ', ' '});
      out.push_back({0x09, 0x0D});  // TAB, LF, VT, FF, CR
      break;
    default:  // w, W
      out.push_back({'a', 'z'});
      out.push_back({'A', 'Z'});
      out.push_back({'0', '9'});
      out.push_back({'_', '_'});
      break;
  }
}

bool is_class_escape(uint32_t cp) {
  return cp == 'd' || cp == 's' || cp == 'w' || cp == 'D' || cp == 'S' || cp == 'W';
}

// The code point of a non-class escape, or false for an escape that is an
// error (any other ASCII letter or a digit).
bool escape_code_point(uint32_t cp, uint32_t& out) {
  switch (cp) {
    case 'f': out = 0x0C; return true;
    case 'n': out = 0x0A; return true;
    case 'r': out = 0x0D; return true;
    case 't': out = 0x09; return true;
    case 'v': out = 0x0B; return true;
    default: break;
  }
  if (is_ascii_letter(cp) || is_digit(cp)) return false;
  out = cp;
  return true;
}

// At the code point after a backslash.
int32_t parse_regex_escape(RegexCompiler& c) {
  if (at_end(c)) {
    c.error = 1;
    return -1;
  }
  uint32_t cp = c.input[c.pos++];
  if (is_class_escape(cp)) {
    std::vector<CodeRange> ranges;
    add_class_escape_ranges(cp, ranges);
    return make_class(c, std::move(ranges), cp == 'D' || cp == 'S' || cp == 'W');
  }
  uint32_t value = 0;
  if (!escape_code_point(cp, value)) {
    c.error = 1;
    return -1;
  }
  return make_literal(c, value);
}

// One bracket member that stands for a single code point: a plain code point
// or a non-class escape. Sets `is_class` for \d \s \w (adding their ranges).
bool read_bracket_member(RegexCompiler& c, uint32_t& cp, bool& is_class,
                         std::vector<CodeRange>& ranges) {
  is_class = false;
  if (at_end(c)) return false;
  uint32_t b = c.input[c.pos++];
  if (b != '\\') {
    cp = b;
    return true;
  }
  if (at_end(c)) return false;
  uint32_t e = c.input[c.pos++];
  if (e == 'd' || e == 's' || e == 'w') {
    add_class_escape_ranges(e, ranges);
    is_class = true;
    return true;
  }
  if (e == 'D' || e == 'S' || e == 'W') return false;
  return escape_code_point(e, cp);
}

// At the code point after '['.
int32_t parse_regex_bracket(RegexCompiler& c) {
  bool negated = false;
  if (peek(c) == '^') {
    negated = true;
    c.pos++;
  }
  std::vector<CodeRange> ranges;
  size_t members = 0;
  bool first = true;
  for (;;) {
    if (at_end(c)) {
      c.error = 1;
      return -1;
    }
    if (peek(c) == ']' && !first) {
      c.pos++;
      break;
    }
    first = false;
    uint32_t lo = 0;
    bool is_class = false;
    if (!read_bracket_member(c, lo, is_class, ranges)) {
      c.error = 1;
      return -1;
    }
    members++;
    if (is_class) continue;
    if (peek(c) == '-' && c.pos + 1 < c.input.size() && peek(c, 1) != ']') {
      c.pos++;
      uint32_t hi = 0;
      bool end_is_class = false;
      std::vector<CodeRange> ignored;
      if (!read_bracket_member(c, hi, end_is_class, ignored) || end_is_class || hi < lo) {
        c.error = 1;
        return -1;
      }
      ranges.push_back({lo, hi});
    } else {
      ranges.push_back({lo, lo});
    }
  }
  if (members == 0) {
    c.error = 1;
    return -1;
  }
  return make_class(c, std::move(ranges), negated);
}

// Reads a decimal run, saturating far above the repeat limit.
int32_t read_count(RegexCompiler& c) {
  int32_t value = 0;
  while (!at_end(c) && is_digit(peek(c))) {
    value = std::min(100000, value * 10 + int32_t(peek(c) - '0'));
    c.pos++;
  }
  return value;
}

// At a '{': reads a complete bound and returns 1, returns 0 (position kept)
// when the brace does not begin one, or sets the error.
int32_t parse_regex_bound(RegexCompiler& c, int32_t& min, int32_t& max) {
  size_t start = c.pos;
  c.pos++;
  if (!is_digit(peek(c))) {
    c.pos = start;
    return 0;
  }
  min = read_count(c);
  if (at_end(c)) {
    c.pos = start;
    return 0;
  }
  if (peek(c) == '}') {
    c.pos++;
    max = min;
  } else if (peek(c) == ',') {
    c.pos++;
    if (at_end(c)) {
      c.error = 1;
      return 0;
    }
    if (peek(c) == '}') {
      c.pos++;
      max = -1;
    } else if (is_digit(peek(c))) {
      max = read_count(c);
      if (at_end(c)) {
        c.error = 1;
        return 0;
      }
      if (peek(c) != '}') {
        c.pos = start;
        return 0;
      }
      c.pos++;
    } else {
      c.error = 1;
      return 0;
    }
  } else {
    c.pos = start;
    return 0;
  }
  if (min > kRegexMaxRepeat || (max >= 0 && (max > kRegexMaxRepeat || max < min))) {
    c.error = 1;
    return 0;
  }
  return 1;
}

// Wraps `atom` in a repeat node for each quantifier that follows it.
int32_t parse_regex_quantifier(RegexCompiler& c, int32_t atom) {
  for (;;) {
    if (at_end(c)) return atom;
    uint32_t q = peek(c);
    int32_t min = 0;
    int32_t max = 0;
    if (q == '*') {
      min = 0, max = -1;
      c.pos++;
    } else if (q == '+') {
      min = 1, max = -1;
      c.pos++;
    } else if (q == '?') {
      min = 0, max = 1;
      c.pos++;
    } else if (q == '{') {
      if (parse_regex_bound(c, min, max) == 0) return c.error ? -1 : atom;
    } else {
      return atom;
    }
    atom = make_repeat(c, atom, min, max);
    if (peek(c) == '?') c.pos++;  // lazy and greedy match the same texts
  }
}

// One open group of the iterative parser: the alternation joined so far and
// the items of the sequence being read.
struct GroupFrame {
  int32_t left = -1;
  std::vector<int32_t> items;
};

int32_t finish_alternation(RegexCompiler& c, GroupFrame& frame) {
  int32_t seq = make_sequence(c, frame.items);
  frame.items.clear();
  return frame.left < 0 ? seq : make_alternation(c, frame.left, seq);
}

// Parses the whole pattern; returns the root node or -1 with the error set.
int32_t parse_regex_alternation(RegexCompiler& c) {
  std::vector<GroupFrame> stack(1);
  while (!c.error) {
    if (at_end(c)) {
      if (stack.size() != 1) {
        c.error = 1;  // a group is not closed
        return -1;
      }
      return finish_alternation(c, stack.back());
    }
    uint32_t cp = c.input[c.pos];
    int32_t atom = -1;
    if (cp == '|') {
      c.pos++;
      GroupFrame& f = stack.back();
      f.left = finish_alternation(c, f);
      continue;
    }
    if (cp == ')') {
      if (stack.size() == 1) {
        c.error = 1;
        return -1;
      }
      c.pos++;
      atom = finish_alternation(c, stack.back());
      stack.pop_back();
    } else if (cp == '(') {
      c.pos++;
      if (peek(c) == '?') {
        if (peek(c, 1) != ':') {
          c.error = 1;
          return -1;
        }
        c.pos += 2;
      }
      stack.emplace_back();
      continue;
    } else if (cp == '*' || cp == '+' || cp == '?') {
      c.error = 1;
      return -1;
    } else if (cp == '.') {
      c.pos++;
      atom = make_class(c, {{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}}, true);
    } else if (cp == '^') {
      c.pos++;
      atom = make_leaf(c, kNodeLineStart);
    } else if (cp == '$') {
      c.pos++;
      atom = make_leaf(c, kNodeLineEnd);
    } else if (cp == '[') {
      c.pos++;
      atom = parse_regex_bracket(c);
    } else if (cp == '\\') {
      c.pos++;
      atom = parse_regex_escape(c);
    } else {
      c.pos++;
      atom = make_literal(c, cp);
    }
    if (c.error) return -1;
    atom = parse_regex_quantifier(c, atom);
    if (c.error) return -1;
    stack.back().items.push_back(atom);
  }
  return -1;
}

void append_regex_instruction(RegexCompiler& c, RegexInstruction ins) {
  if (c.program.instructions.size() >= size_t(kRegexMaxInstructions)) {
    c.error = 1;
    return;
  }
  c.program.instructions.push_back(std::move(ins));
}

RegexInstruction make_instruction(int32_t op, int32_t x = 0, int32_t y = 0) {
  RegexInstruction ins;
  ins.op = op;
  ins.x = x;
  ins.y = y;
  return ins;
}

// Pending emitter work: a node to emit, or a SPLIT (x = next, y = target) or
// JMP (x = target) whose absolute targets were fixed from the node sizes.
struct EmitTask {
  int32_t node = -1;  // -1: a raw instruction
  int32_t op = 0;
  int32_t target = 0;
};

// Emits `root`; its size has been checked against the limit already, and
// nodes of size 0 are never pushed, so the work is bounded by the program.
void emit_regex_node(RegexCompiler& c, int32_t root) {
  std::vector<EmitTask> work;
  if (c.nodes[size_t(root)].size > 0) work.push_back({root, 0, 0});
  while (!work.empty() && !c.error) {
    EmitTask t = work.back();
    work.pop_back();
    int32_t pc = int32_t(c.program.instructions.size());
    if (t.node < 0) {
      if (t.op == kRegexSplit) {
        append_regex_instruction(c, make_instruction(kRegexSplit, pc + 1, t.target));
      } else {
        append_regex_instruction(c, make_instruction(kRegexJmp, t.target));
      }
      continue;
    }
    const RegexNode& n = c.nodes[size_t(t.node)];
    switch (n.type) {
      case kNodeLiteral: {
        RegexInstruction ins = make_instruction(kRegexChar);
        ins.code_point = n.code_point;
        append_regex_instruction(c, std::move(ins));
        break;
      }
      case kNodeClass:
      case kNodeAny: {
        RegexInstruction ins = make_instruction(kRegexClass);
        ins.ranges = n.ranges;
        ins.negated = n.negated;
        append_regex_instruction(c, std::move(ins));
        break;
      }
      case kNodeLineStart:
        append_regex_instruction(c, make_instruction(kRegexBol));
        break;
      case kNodeLineEnd:
        append_regex_instruction(c, make_instruction(kRegexEol));
        break;
      case kNodeSequence:
        for (size_t i = n.children.size(); i-- > 0;) {
          if (c.nodes[size_t(n.children[i])].size > 0) work.push_back({n.children[i], 0, 0});
        }
        break;
      case kNodeAlternation: {
        int32_t a = n.children[0];
        int32_t b = n.children[1];
        int32_t sa = int32_t(c.nodes[size_t(a)].size);
        int32_t sb = int32_t(c.nodes[size_t(b)].size);
        int32_t b_start = pc + 1 + sa + 1;
        append_regex_instruction(c, make_instruction(kRegexSplit, pc + 1, b_start));
        if (sb > 0) work.push_back({b, 0, 0});
        work.push_back({-1, kRegexJmp, b_start + sb});
        if (sa > 0) work.push_back({a, 0, 0});
        break;
      }
      case kNodeRepeat: {
        int32_t child = n.children[0];
        int32_t s = int32_t(c.nodes[size_t(child)].size);
        int32_t end = pc + int32_t(n.size);
        // Pushed in reverse so that they pop in emission order.
        if (n.max < 0) {
          int32_t loop = pc + n.min * s;
          work.push_back({-1, kRegexJmp, loop});
          if (s > 0) work.push_back({child, 0, 0});
          work.push_back({-1, kRegexSplit, loop + 1 + s + 1});
        } else {
          for (int32_t i = n.max - n.min; i-- > 0;) {
            if (s > 0) work.push_back({child, 0, 0});
            work.push_back({-1, kRegexSplit, end});
          }
        }
        if (s > 0) {
          for (int32_t i = 0; i < n.min; i++) work.push_back({child, 0, 0});
        }
        break;
      }
      default:
        break;
    }
  }
}

// The closure of instruction `pc` at text position `i` of `n`, added to one
// marker set; returns true when MATCH was reached.
bool add_regex_closure(const RegexProgram& p, std::vector<uint8_t>& marks,
                       std::vector<int32_t>& members, std::vector<int32_t>& stack, int32_t pc,
                       size_t i, size_t n) {
  bool matched = false;
  const int32_t count = int32_t(p.instructions.size());
  stack.clear();
  stack.push_back(pc);
  while (!stack.empty()) {
    int32_t at = stack.back();
    stack.pop_back();
    if (at < 0 || at >= count || marks[size_t(at)]) continue;
    marks[size_t(at)] = 1;
    members.push_back(at);
    const RegexInstruction& ins = p.instructions[size_t(at)];
    switch (ins.op) {
      case kRegexSplit:
        stack.push_back(ins.y);  // x is followed first
        stack.push_back(ins.x);
        break;
      case kRegexJmp:
        stack.push_back(ins.x);
        break;
      case kRegexBol:
        if (i == 0) stack.push_back(at + 1);
        break;
      case kRegexEol:
        if (i == n) stack.push_back(at + 1);
        break;
      case kRegexMatch:
        matched = true;
        break;
      default:
        break;
    }
  }
  return matched;
}

bool class_accepts(const RegexInstruction& ins, uint32_t cp) {
  bool inside = ins.ranges && code_ranges_contain(*ins.ranges, cp);
  return ins.negated ? !inside : inside;
}

}  // namespace

bool code_ranges_contain(const std::vector<CodeRange>& ranges, uint32_t code_point) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), code_point,
                             [](uint32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == ranges.begin()) return false;
  --it;
  return code_point <= it->hi;
}

std::vector<uint32_t> utf8_to_code_points(const std::string& text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint8_t b = uint8_t(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      out.push_back(b);
      i++;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    }
    bool whole = len > 0 && i + len <= n;
    for (size_t k = 1; whole && k < len; k++) {
      uint8_t cb = uint8_t(text[i + k]);
      if ((cb & 0xC0) != 0x80) {
        whole = false;
      } else {
        cp = (cp << 6) | (cb & 0x3F);
      }
    }
    if (whole) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(b);
      i++;
    }
  }
  return out;
}

void compile_regex(RegexProgram& program, const std::string& pattern) {
  program.instructions.clear();
  program.ok = 0;
  RegexCompiler c;
  c.input = utf8_to_code_points(pattern);
  int32_t root = parse_regex_alternation(c);
  if (c.error || root < 0) return;
  // Every size is known before anything is emitted: an over-long program is
  // refused here, however many copies its repeats would expand into.
  if (c.nodes[size_t(root)].size + 1 > uint64_t(kRegexMaxInstructions)) return;
  emit_regex_node(c, root);
  append_regex_instruction(c, make_instruction(kRegexMatch));
  if (c.error) return;
  program.instructions = std::move(c.program.instructions);
  program.ok = 1;
}

bool format_to_regex(const std::string& name, std::string& pattern) {
  static const char* const kFormats[][2] = {
      {"uuid",
       "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"},
      {"date", "^[0-9]{4}-[0-9]{2}-[0-9]{2}$"},
      {"time", "^[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})?$"},
      {"date-time",
       "^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?"
       "([Zz]|[+-][0-9]{2}:[0-9]{2})$"},
      {"email", "^[^@ ]+@[^@ ]+[.][^@ ]+$"},
      {"ipv4", "^[0-9]{1,3}([.][0-9]{1,3}){3}$"},
      {"ipv6", "^[0-9A-Fa-f.]*:[0-9A-Fa-f.:]*$"},
      {"duration",
       "^P([0-9]+W|([0-9]+Y)?([0-9]+M)?([0-9]+D)?(T([0-9]+H)?([0-9]+M)?([0-9]+([.][0-9]+)?S)?)?)$"},
      {"hostname",
       "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"},
  };
  for (const auto& f : kFormats) {
    if (name == f[0]) {
      pattern = f[1];
      return true;
    }
  }
  return false;
}

bool regex_search(const RegexProgram& program, const std::string& text) {
  if (program.ok != 1 || program.instructions.empty()) return true;
  const std::vector<uint32_t> cps = utf8_to_code_points(text);
  const size_t n = cps.size();
  const size_t count = program.instructions.size();
  std::vector<uint8_t> current_marks(count, 0);
  std::vector<uint8_t> next_marks(count, 0);
  std::vector<int32_t> current;
  std::vector<int32_t> next;
  std::vector<int32_t> stack;
  current.reserve(count);
  next.reserve(count);
  bool matched = add_regex_closure(program, current_marks, current, stack, 0, 0, n);
  for (size_t i = 0; i < n && !matched; i++) {
    for (int32_t at : next) next_marks[size_t(at)] = 0;
    next.clear();
    const uint32_t cp = cps[i];
    for (int32_t at : current) {
      const RegexInstruction& ins = program.instructions[size_t(at)];
      bool step = (ins.op == kRegexChar && ins.code_point == cp) ||
                  (ins.op == kRegexClass && class_accepts(ins, cp));
      if (step && add_regex_closure(program, next_marks, next, stack, at + 1, i + 1, n)) {
        matched = true;
      }
    }
    if (add_regex_closure(program, next_marks, next, stack, 0, i + 1, n)) matched = true;
    current.swap(next);
    current_marks.swap(next_marks);
  }
  return matched;
}
