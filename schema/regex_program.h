// Small regular-expression programs for "pattern" and "format" constraints on
// string arguments. A pattern is parsed into nodes, emitted as a Thompson
// program over Unicode code points (at most 512 instructions) and searched
// with a set-based simulation, so a search costs at most the text length
// times the program length whatever the pattern. The patterns come from the
// caller's tools file: compilation is iterative (no recursion per nesting
// level or per chained quantifier), sizes are counted before anything is
// emitted, and every failure leaves an unconstrained program (ok = 0).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum RegexOp : int32_t {
  kRegexChar = 0,   // one code point equal to `code_point`
  kRegexClass = 1,  // one code point inside a range (or inside none when negated)
  kRegexSplit = 2,  // continue at `x` and at `y`
  kRegexJmp = 3,    // continue at `x`
  kRegexBol = 4,    // only at text position 0
  kRegexEol = 5,    // only at the end of the text
  kRegexMatch = 6,
};

struct CodeRange {
  uint32_t lo = 0;
  uint32_t hi = 0;  // inclusive
};

// A class's ranges, sorted by `lo` and merged where they overlap or touch.
// One list is shared by every copy of the class a repeat expands into.
using CodeRangeList = std::shared_ptr<const std::vector<CodeRange>>;

struct RegexInstruction {
  int32_t op = kRegexChar;
  uint32_t code_point = 0;
  int32_t x = 0;
  int32_t y = 0;
  CodeRangeList ranges;  // CLASS only
  uint8_t negated = 0;
};

struct RegexProgram {
  std::vector<RegexInstruction> instructions;  // execution starts at index 0
  uint8_t ok = 0;                              // 1 when the pattern compiled
};

constexpr int32_t kRegexMaxInstructions = 512;
constexpr int32_t kRegexMaxRepeat = 64;

// Empties `program`, then compiles `pattern`; any syntax error or a program
// longer than 512 instructions leaves it empty with ok = 0.
void compile_regex(RegexProgram& program, const std::string& pattern);

// The pattern text of a known "format" name, or false for any other name.
bool format_to_regex(const std::string& format_name, std::string& pattern);

// True when some substring of `text` (the empty one included) matches; true
// for a program whose ok is not 1.
bool regex_search(const RegexProgram& program, const std::string& text);

std::vector<uint32_t> utf8_to_code_points(const std::string& text);

// True when the class's ranges accept `code_point` (before negation).
bool code_ranges_contain(const std::vector<CodeRange>& ranges, uint32_t code_point);
