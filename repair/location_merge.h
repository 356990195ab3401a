// Split location calls merged: the model sometimes writes one place as two
// consecutive calls of the same tool, each with one half as its only
// argument ("Eiffel Tower", then "Paris" for "the Eiffel Tower in Paris").
// Such pairs are joined into the first call, whose value becomes the
// user's own words from the first half to the second, cleaned as a place.
#pragma once

#include <string>
#include <vector>

#include "repair/repair_context.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"
#include "schema/schema_node.h"

// a, an, and, at, by, in, is, located, near, of, on, s, that, the, to,
// which: the words that may stand between the two halves (lower case).
bool is_place_stopword(const std::string& word);

// Joins each call into the call kept before it when both are of the same
// tool with one location-like string argument under the same key, the
// first value occurs in the utterance (any letter case) before the second,
// and only place stopwords (under 25 bytes) stand between them. The call
// list's items are rewritten in place; items of any other shape stay.
void merge_split_location_calls(JsonValue& calls, const RepairContext& context,
                                const ToolIndex& index,
                                const std::vector<CompiledTool>* compiled_tools);
