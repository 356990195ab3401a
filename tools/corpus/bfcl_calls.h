// Reading the public function-calling corpus (when it is present beside the
// project): its files hold one JSON object per line; each question's
// ground-truth calls list the allowed values of every argument, and a call
// list the decoder could write is built from them with the first allowed
// value of each argument, in the normalised tool and property names.
#pragma once

#include <string>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/normalize_tools.h"

// The non-empty lines of a file; none when it cannot be read.
std::vector<std::string> read_corpus_lines(const std::string& path);

// The compact call list of one question's ground truth (a list of calls,
// each {tool name: {argument: [allowed values]}}), with the first allowed
// value that is not the empty text ("left out") of each argument, named as
// `renames` (from normalising `functions`) names the tools and their direct
// properties. Empty when the ground truth cannot be written as a call list
// the declared schemas accept; `skip_reason` then says why. When `allowed` is
// given, it receives per call an object that maps each argument's normalised
// key to its list of allowed values.
std::string ground_truth_call_list(const JsonValue& functions, const JsonValue& truth,
                                   const std::vector<ToolRename>& renames,
                                   std::string& skip_reason,
                                   std::vector<JsonValue>* allowed = nullptr);
