// Span and letter-case repairs of free-text string arguments: a value that
// is a quoted passage of the utterance spelled differently, or a clipped
// beginning of one, becomes that passage; a value that the utterance
// writes with more capitals takes the utterance's writing; a title-like
// value gets an initial capital.
#pragma once

#include <string>
#include <vector>

#include "repair/repair_context.h"
#include "runtime/json/json_value.h"

// The quoted span (from extract_quoted_spans) that the value stands for:
// the first span equal to it apart from surrounding punctuation and letter
// case (when it differs from the value), else the first span more than 8
// bytes longer than the value, at most twice as long, that begins with it;
// trimmed of ",; ". The value itself when none fits or it is blank.
std::string align_with_quoted_span(const std::string& value,
                                   const std::vector<std::string>& quoted_spans);

// The utterance's own writing of a value (found in any letter case) when
// it has more capitals. Only values of 4 bytes or more with a letter and
// an at sign, a blank or mixed case are considered, and never one that the
// parameter's description holds as it is.
std::string restore_letter_case(const std::string& value, const RepairContext& context,
                                const std::string& description);

// The value with its first byte upper-cased when it is 'a' to 'z' and the
// member's key (lower-cased) names a message text (is_message_param).
std::string capitalize_title_value(const JsonMember& member, const std::string& value);

// The member's key, lower-cased, contains `word` (always true for an empty
// or null word).
bool key_contains(const JsonMember& member, const char* word);
