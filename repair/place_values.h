// Place values: which string arguments hold places, the extension of such
// a value to the whole place phrase of the latest input ("Paris" to
// "Paris, France", "Blue Door" to "Blue Door Bakery"), and the cleaning of
// a place of quote marks, relative clauses, a trailing "on the map" and
// dangling small words. Also the word tests for place words and calendar
// and unit words that other grounding checks use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repair/repair_context.h"
#include "repair/text_utils.h"
#include "runtime/json/json_value.h"

// The latest input as words: its tokens (tokenize_with_offsets) and each
// token's text lower-cased, in the same order.
struct UtteranceWords {
  std::string text;
  std::vector<Token> tokens;
  std::vector<std::string> words;
};

UtteranceWords make_utterance_words(const std::string& text);

// True when the argument holds a place: its key (any letter case) is a
// location name ("location", "address", "destination", "place", "venue",
// "where") or the parameter's description speaks of locations; "query"
// counts only when the description or the tool's context text does. Keys
// containing a non-place word ("mail", "site", "type", ...) or ending in
// "id" never count.
bool is_location_like_key(const std::string& key, const std::string& description,
                          const std::string& tool_context);
bool is_location_like_key(const JsonMember& member, const std::string& description,
                          const std::string& tool_context);

// The key (lower-cased) is one of the location parameter names.
bool is_location_param_name(const std::string& key);

// A word of the text (any letter case) is "location", "address", "place",
// "map", "maps", "navigate", "directions", "venue" or "geo"; "email
// address" and "e-mail address" do not count.
bool mentions_location_intent(const std::string& text);

// The value found in the context's utterance (word by word, any letter
// case, small filler words of the utterance skipped) and extended to the
// end of its place phrase, as the user wrote it and cleaned; the value
// unchanged when it is not found or cleans to nothing.
std::string extend_to_full_span(const std::string& value, const RepairContext& context);

// A place without quote marks (apostrophes inside words stay), relative
// clauses (" which is located at " ...), a final "on the map" and
// trailing small words, trimmed of " ,.;:!?". May be empty.
std::string clean_location_value(const std::string& value);

// True when the place phrase ends after token i: no next token, a '.',
// '!', '?' or ';' after it, a phrase terminator next, or "on (the|a) map".
bool ends_place_phrase(const UtteranceWords& words, uint64_t i);

// Takes the address words after token `start` (a place preposition):
// capitalised words and single digits, street words, and connectors once
// a word is taken, joined by blanks or commas. Returns the last token
// taken (start when none); `street` tells that a street word was taken,
// `comma_part` that a capitalised word was taken after a comma, `taken`
// how many tokens were taken.
uint64_t extend_address_phrase(const UtteranceWords& words, uint64_t start, bool& street,
                               bool& comma_part, uint64_t& taken);

// A year ("1970", "2025": four digits beginning 19 or 20) or a clock time
// ("7pm", "10AM", "12:30").
bool is_year_or_clock_token(const std::string& token_text);

// Whole-word tests of lower-case words, byte for byte.
bool is_place_preposition(const std::string& word);  // at, in, on, near
bool is_relative_word(const std::string& word);      // is, which, that, located
// Months, weekdays, temperature units, currencies, pronouns, "am", "pm".
bool is_calendar_or_unit_word(const std::string& word);
// room, location, place, venue, area, zone, city, site, region: the word
// test that any_name_word applies to the words of a parameter name.
bool is_place_word(const std::string& word);
