// Whether a string value that is still being written can yet meet a pattern:
// the decoder refuses a byte of a string under a pattern anchored at the
// start as soon as no text that begins with the value so far can contain a
// match (a date written 2024/ under a date format), rather than only at its
// closing quote, when it can no longer be mended.
//
// Two forms of one test: pattern_prefix_may_match runs the program over the
// whole text, and PatternCursor carries the program's thread set along a
// text that only grows, so that each new byte costs one step of the program.
// Both give the same answer for every text.
#pragma once

#include <cstdint>
#include <string>

#include "schema/regex_program.h"

// Only patterns anchored at the start can be ruled out: any other one may
// still match text appended later. Judged wide where unsure (an anchored
// thread still alive counts as a possible match), and not judged at all once
// the text's code points times the program's length pass this many steps.
constexpr uint64_t kPatternPrefixMaxSteps = 8192;

// The reference form: one run over the whole text.
bool pattern_prefix_may_match(const RegexProgram& program, const std::string& text);

// Instruction indices of one program (at most kRegexMaxInstructions).
struct RegexThreadSet {
  uint64_t words[kRegexMaxInstructions / 64] = {};
};

// The test carried along one growing text. The text's code points are
// folded in as they become final; a UTF-8 sequence still short of its last
// bytes stays out (it reads as single bytes now, and may read as one code
// point once complete). It holds the threads waiting before and after the
// last folded code point, since the step that ends the text is taken with
// the end-of-text anchor open and every earlier step with it closed.
struct PatternCursor {
  const RegexProgram* program = nullptr;  // the program this cursor runs; not owned
  uint64_t consumed = 0;                  // bytes of the text folded in
  uint64_t code_points = 0;               // code points folded in
  uint8_t unjudged = 0;                   // 1: never ruled out (not anchored, or too long a text)
  int8_t outcome_before_last = 0;         // runs up to the last folded code point: 1 match, -1 no thread, 0 open
  int8_t outcome = 0;                     // the same after the last folded code point
  // 1 while `outcome` and `threads` still wait for the last folded code
  // point's step (taken only when a later code point needs it).
  uint8_t step_pending = 0;
  uint32_t last_code_point = 0;           // the last folded code point
  RegexThreadSet before_last;             // threads waiting for the last folded code point
  RegexThreadSet threads;                 // threads waiting for the next code point
};

// A cursor at the start of the empty text.
PatternCursor start_pattern_cursor(const RegexProgram& program);

// pattern_prefix_may_match (program, text), where `text` begins with every
// text this cursor was given before.
bool pattern_cursor_may_match(PatternCursor& cursor, const std::string& text);

// Takes the step the cursor put off, so that many copies of it, each to be
// given a different continuation, need not take it each. Answers do not
// change.
void settle_pattern_cursor(PatternCursor& cursor);
