// The repair pipeline: the one entry point of the argument repair. It reads
// the decoded call list again against the user's latest input, the
// conversation and the tool declarations, runs the repair and grounding
// passes over it in a fixed order, removes duplicate calls, and raises the
// two flags from which the turn decides to withhold the calls.
#pragma once

#include <cstdint>
#include <string>

#include "repair/repair_context.h"

// The repaired call list as compact JSON, or `call_list` itself when it is
// not one non-empty JSON array (blanks may follow it). Writes 1 into
// `doubt_flag` (the wider flag: some argument or call is doubtful) and
// `refusal_flag` (the narrower one: every call was excluded or negated, or
// the input reports speech), each when given; never clears either.
std::string repair_call_arguments(const std::string& call_list, const RepairContext& context,
                                  uint8_t* doubt_flag, uint8_t* refusal_flag);
