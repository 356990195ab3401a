// Trigger patterns: regular expressions of the standard library (ECMAScript
// grammar, case-insensitive, under the classic locale whatever the host's
// global locale is) that the caller attaches to a tool; when one matches the
// user's latest input, the turn may only call those tools.
//
// Both the patterns (from the tools file) and the input are outside input,
// and the library's regular expressions recurse (its compiler once per
// nesting level and term of a pattern, its default executor once per input
// byte), backtrack, and try every start position. So:
// - a pattern is kept as the whole-text match "[\s\S]*(?:pattern)[\s\S]*",
//   which holds exactly when a search would find the pattern, and is run by
//   the breadth-first executor: no recursion per input byte, no
//   backtracking, time linear in the input;
// - a pattern is refused (reported and skipped like one that does not
//   compile) when its automaton would exceed 1024 states, or when it uses a
//   back-reference, which the breadth-first executor cannot run; both are
//   found before the library sees the pattern, which reads the digits of a
//   back-reference or of a repetition count without an overflow check (so
//   a digit run of more than 9 after '{' is refused wherever it stands);
// - an input longer than kTriggerInputLimit bytes matches no pattern (the
//   turn then runs without a trigger restriction), which keeps a search of
//   the largest pattern under a second;
// - compiling and searching run on a thread with a stack of its own, sized
//   for the library's recursion over the largest pattern, whatever stack
//   the caller's thread has.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/session_state.h"
#include "runtime/std_regex.h"

// Inputs longer than this are not searched.
inline constexpr size_t kTriggerInputLimit = 16384;

// Compiles one pattern into its whole-text match form; false when it does
// not compile. Runs on a thread of its own (the set functions below run all
// their patterns on one).
bool compile_trigger_pattern(const std::string& pattern, std::regex& out);

// Whether the pattern occurs anywhere in `text` (a compiled form from
// compile_trigger_pattern).
bool trigger_pattern_matches(const std::regex& pattern, const std::string& text);

// The trigger sets of the caller's tools JSON (blanks outside strings are
// stripped first): for each tool that has a "triggers" array, the patterns
// that compiled, under the tool's normalised name, which is the final name
// of the tool that element declares (`renames` holds one record per element
// when normalisation succeeded; otherwise the caller's name is kept). A
// pattern that does not compile is reported on standard error and skipped;
// a tool without any compiled pattern has no set.
std::vector<TriggerSet> read_trigger_sets(const char* tools_json, const std::vector<ToolRename>& renames);

// The names of the sets with a pattern that occurs in `input`, in set order.
std::vector<std::string> match_trigger_sets(const std::vector<TriggerSet>& sets, const std::string& input);
