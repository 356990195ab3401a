// Route endpoints: a trip's origin argument equal to its destination, and
// the pickup and destination places of a ride-like request read from the
// user's words ("from X", "to X", "pick me up at X", "drop me off at X").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

// Origin keys (lower-cased, exact): from, start, origin, source, pickup,
// departure, start_city, pickup_city, from_location, start_location.
bool is_origin_param(const std::string& key);
// Destination keys: to, end, target, arrival, dropoff, end_city,
// destination, to_location, end_location, dropoff_city.
bool is_destination_param(const std::string& key);

// When the first origin argument and the first destination argument are
// strings that hold the same place (trimmed of blanks and tabs, any letter
// case, not empty): true when the origin parameter is required (nothing
// changes), otherwise the origin argument is removed and the answer is
// false. False in every other case.
bool check_origin_equals_destination(JsonValue& arguments, const ToolIndex& index,
                                     const std::string& tool_name);

// Writes the pickup and destination places that the utterance names into
// the tool's first pickup-like and destination-like string parameters
// without enum (as declared in the index; the compiled tools play no part),
// unless the value there is grounded in the squashed context. Nothing is
// written when the two places are the same.
void fill_route_endpoints(JsonValue& arguments, const std::string& utterance,
                          const std::string& squashed_context, const ToolIndex& index,
                          const std::string& tool_name);

// Up to five words from `start`, trimmed of ",.?!;:", skipping a leading
// article and ending at a stop word or after a word that lost punctuation;
// joined by single blanks, empty when none.
std::string collect_place_phrase(const std::vector<std::string>& words, uint64_t start);

// A phrase that can name a place: not empty, and its first word neither a
// verb such as "get" or "buy" nor a clock time ("5pm", "10:30").
bool is_place_phrase(const std::string& phrase);

// Writes `phrase` into the argument `key` of an arguments object: appended
// when absent; a string replaced unless its squashed form occurs in the
// squashed context; other values kept. Phrases whose squashed form is
// shorter than 3 bytes or only digits are never written.
void set_route_argument(JsonValue& arguments, const std::string& squashed_context,
                        const std::string& key, const std::string& phrase);
