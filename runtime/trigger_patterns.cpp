#include "runtime/trigger_patterns.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <locale>
#include <stdexcept>

#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"

namespace {

constexpr std::regex::flag_type kWrittenFlags = std::regex::ECMAScript | std::regex::icase;
#if defined(__GLIBCXX__)
// libstdc++'s breadth-first executor.
constexpr std::regex::flag_type kMatchFlags = kWrittenFlags | std::regex_constants::__polynomial;
#else
constexpr std::regex::flag_type kMatchFlags = kWrittenFlags;
#endif

// Patterns whose automaton would be larger are refused: they bound the
// work of a search (the breadth-first executor takes time proportional to
// the input times the live states) and the library's recursion.
constexpr uint64_t kMaxPatternStates = 1024;

// Room for the library's recursion over a pattern of that size, with
// margin for sanitizers; only the pages touched are ever committed.
constexpr size_t kPatternStackBytes = size_t(64) << 20;

// Where the estimate below saturates.
constexpr uint64_t kCap = uint64_t(1) << 40;

// An upper estimate of the states the library builds for a pattern: one
// per atom, two per group, alternative and quantifier, and a counted
// repetition copying its atom as often as its larger bound. Iterative,
// saturating, and it reads any text (the compile judges syntax). Groups
// nested deeper than the state limit allows stop it at once, which bounds
// its own memory.
uint64_t estimated_pattern_states(const std::string& p) {
  auto add = [](uint64_t a, uint64_t b) { return std::min(a + b, kCap); };
  auto mul = [](uint64_t a, uint64_t b) { return b != 0 && a > kCap / b ? kCap : a * b; };
  // Per open group: the states of its finished atoms, and of the last atom,
  // which a quantifier may still repeat.
  struct Group {
    uint64_t done = 0;
    uint64_t last = 0;
  };
  std::vector<Group> open(1);
  auto atom = [&](uint64_t states) {
    open.back().done = add(open.back().done, open.back().last);
    open.back().last = states;
  };
  auto number = [&](size_t& i) {
    uint64_t v = 0;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') v = std::min(v * 10 + uint64_t(p[i++] - '0'), kCap);
    return v;
  };
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      atom(1);
      i += 2;
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
      atom(1);
      i = j + 1;
    } else if (c == '(') {
      if (open.size() > kMaxPatternStates) return kCap;
      atom(0);
      open.emplace_back();
      i += (i + 1 < p.size() && p[i + 1] == '?') ? 3 : 1;
    } else if (c == ')') {
      if (open.size() > 1) {
        const Group g = open.back();
        open.pop_back();
        atom(add(add(g.done, g.last), 2));
      }
      ++i;
    } else if (c == '|') {
      atom(0);
      open.back().done = add(open.back().done, 2);
      ++i;
    } else if (c == '*' || c == '?' || c == '+') {
      Group& g = open.back();
      g.last = c == '+' ? add(mul(g.last, 2), 2) : add(g.last, 2);
      ++i;
    } else if (c == '{') {
      size_t j = i + 1;
      const uint64_t low = number(j);
      uint64_t copies = low;
      if (j < p.size() && p[j] == ',') {
        ++j;
        copies = (j < p.size() && p[j] >= '0' && p[j] <= '9') ? number(j) : add(low, 1);
      }
      if (j < p.size() && p[j] == '}' && j > i + 1) {
        Group& g = open.back();
        g.last = add(mul(g.last, std::max<uint64_t>(copies, 1)), add(copies, 2));
        i = j + 1;
      } else {
        atom(1);
        ++i;
      }
    } else {
      atom(1);
      ++i;
    }
  }
  uint64_t total = 0;
  for (const Group& g : open) total = add(total, add(g.done, g.last));
  return total;
}

// Digits the library may read as one number. It reads the number of a
// back-reference (a backslash and a digit run) and the counts of a counted
// repetition into a signed long with no overflow check, so a long enough
// run is undefined behaviour inside the library, even in a pattern it then
// refuses. Back-references are refused anyway (the breadth-first executor
// cannot run them), and a count of ten digits is past the state limit; a
// run after '{' is refused wherever it stands, also inside a bracket where
// it would be literal text.
constexpr size_t kMaxCountDigits = 9;

// True when the pattern holds a back-reference or a count the library could
// not read safely; such a pattern is refused before the library sees it.
bool holds_unreadable_number(const std::string& p) {
  auto digits_at = [&](size_t i) {
    size_t n = 0;
    while (i + n < p.size() && p[i + n] >= '0' && p[i + n] <= '9') ++n;
    return n;
  };
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 < p.size() && p[i + 1] >= '1' && p[i + 1] <= '9') return true;
      ++i;  // the escaped byte is not looked at again
    } else if (p[i] == '{') {
      const size_t low = digits_at(i + 1);
      if (low > kMaxCountDigits) return true;
      const size_t comma = i + 1 + low;
      if (low > 0 && comma < p.size() && p[comma] == ',' && digits_at(comma + 1) > kMaxCountDigits)
        return true;
    }
  }
  return false;
}

struct StackJob {
  void (*body)(void*) = nullptr;
  void* argument = nullptr;
  std::exception_ptr failure;
};

void* run_stack_job(void* raw) {
  StackJob& job = *static_cast<StackJob*>(raw);
  try {
    job.body(job.argument);
  } catch (...) {
    job.failure = std::current_exception();
  }
  return nullptr;
}

// Runs `work` on a thread with the large stack and waits for it; an
// exception it throws is thrown here.
template <class Work>
void run_on_pattern_stack(Work& work) {
  StackJob job;
  job.body = [](void* w) { (*static_cast<Work*>(w))(); };
  job.argument = &work;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("cannot start the trigger pattern thread");
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kPatternStackBytes) == 0 &&
                       pthread_create(&thread, &attr, run_stack_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) throw std::runtime_error("cannot start the trigger pattern thread");
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
}

// One caller tool with triggers, before compiling.
struct PendingSet {
  std::string caller_name;
  std::string tool_name;
  std::vector<std::string> patterns;
};

// Compiles under the classic locale, not the host's global one: in a
// single-byte locale the bytes above 0x7F are letters with cases, which
// would change what case folding, \w, \b and the classes find in UTF-8
// text.
void assign_classic(std::regex& out, const std::string& pattern, std::regex::flag_type flags) {
  out.imbue(std::locale::classic());
  out.assign(pattern, flags);
}

// The two steps themselves, for a thread with the large stack.
bool compile_on_this_stack(const std::string& pattern, std::regex& out) {
  if (holds_unreadable_number(pattern) || estimated_pattern_states(pattern) > kMaxPatternStates)
    return false;
  try {
    // The pattern must compile as the caller wrote it: wrapping it could
    // balance a stray parenthesis.
    std::regex written;
    assign_classic(written, pattern, kWrittenFlags);
    assign_classic(out, "[\\s\\S]*(?:" + pattern + ")[\\s\\S]*", kMatchFlags);
    return true;
  } catch (const std::regex_error&) {
    return false;
  }
}

bool matches_on_this_stack(const std::regex& pattern, const std::string& text) {
  if (text.size() > kTriggerInputLimit) return false;
  try {
    return std::regex_match(text, pattern);
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace

bool compile_trigger_pattern(const std::string& pattern, std::regex& out) {
  bool ok = false;
  auto work = [&]() { ok = compile_on_this_stack(pattern, out); };
  run_on_pattern_stack(work);
  return ok;
}

bool trigger_pattern_matches(const std::regex& pattern, const std::string& text) {
  bool found = false;
  auto work = [&]() { found = matches_on_this_stack(pattern, text); };
  run_on_pattern_stack(work);
  return found;
}

std::vector<TriggerSet> read_trigger_sets(const char* tools_json, const std::vector<ToolRename>& renames) {
  const std::string text = strip_json_blanks(tools_json);
  JsonCursor cursor;
  cursor.text = &text;
  const JsonValue list = parse_json_value(cursor);
  uint64_t at = cursor.position;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
    ++at;
  if (at != text.size() || list.kind != kJsonArray) return {};

  std::vector<PendingSet> pending;
  for (size_t i = 0; i < list.items.size(); ++i) {
    const JsonValue& element = list.items[i];
    if (element.kind != kJsonObject) continue;
    const JsonMember* function = find_json_member(element, "function");
    const JsonValue& tool = function != nullptr && function->value.kind == kJsonObject ? function->value : element;
    const JsonMember* name = find_json_member(tool, "name");
    const JsonMember* triggers = find_json_member(tool, "triggers");
    if (name == nullptr || name->value.kind != kJsonString || triggers == nullptr ||
        triggers->value.kind != kJsonArray)
      continue;
    PendingSet set;
    set.caller_name = name->value.text;
    set.tool_name = set.caller_name;
    if (renames.size() == list.items.size()) {
      // Element i declares the tool of record i: the right name also when
      // several caller names normalise alike.
      set.tool_name = renames[i].name;
    } else {
      for (const ToolRename& r : renames)
        if (r.given_name == set.caller_name) set.tool_name = r.name;
    }
    for (const JsonValue& item : triggers->value.items)
      if (item.kind == kJsonString) set.patterns.push_back(item.text);
    pending.push_back(std::move(set));
  }

  std::vector<TriggerSet> sets;
  if (pending.empty()) return sets;
  std::vector<std::pair<const PendingSet*, const std::string*>> rejected;
  auto compile_all = [&]() {
    for (const PendingSet& p : pending) {
      TriggerSet set;
      set.tool_name = p.tool_name;
      for (const std::string& pattern : p.patterns) {
        std::regex compiled;
        if (compile_on_this_stack(pattern, compiled))
          set.patterns.push_back(std::move(compiled));
        else
          rejected.emplace_back(&p, &pattern);
      }
      if (!set.patterns.empty()) sets.push_back(std::move(set));
    }
  };
  run_on_pattern_stack(compile_all);
  for (const auto& r : rejected)
    std::fprintf(stderr, "varnel: ignoring invalid trigger for %s: %s\n", r.first->caller_name.c_str(),
                 r.second->c_str());
  return sets;
}

std::vector<std::string> match_trigger_sets(const std::vector<TriggerSet>& sets, const std::string& input) {
  std::vector<std::string> names;
  if (sets.empty()) return names;
  auto search_all = [&]() {
    for (const TriggerSet& set : sets)
      for (const std::regex& pattern : set.patterns)
        if (matches_on_this_stack(pattern, input)) {
          names.push_back(set.tool_name);
          break;
        }
  };
  run_on_pattern_stack(search_all);
  return names;
}
