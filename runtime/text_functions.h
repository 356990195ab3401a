// The small text functions of a turn: blank trimming, the text of decoded
// ids, the body of a JSON string, and the negation test of the latest input.
// All of them work on bytes and never depend on the process locale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Vocabulary;

// The text without leading and trailing space, TAB, LF and CR.
std::string trim_whitespace(const std::string& text);

// The text of decoded ids: ids outside the vocabulary and control pieces
// add nothing, a byte piece adds its byte, any other piece its text as
// stored; then every U+2581 of the joined bytes (also one spelled by byte
// pieces) becomes a space, and with the vocabulary's dummy-prefix flag one
// leading space is dropped.
std::string detokenize(const Vocabulary& vocab, const std::vector<int32_t>& ids);

// The body of a JSON string (no quotes): TAB, LF and CR as \t, \n and \r,
// the quote and the backslash escaped, other bytes below 0x20 as \u00XX,
// every other byte as it is.
std::string escape_json_string(const std::string& text);

// Whether the text holds a negation cue ("don't", "never", "do not", ...)
// that is not followed, after spaces, by one of the idioms that cancel it
// ("mind", "forget", "hesitate", "worry", "disturb"). Cues are found as
// plain substrings of the lower-cased text.
bool detect_negation(const std::string& text);
