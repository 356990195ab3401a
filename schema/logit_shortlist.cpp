/*
 * Turns the acceptor's current position into a set of possible first bytes, then into the list of
 * token ids whose logits are worth computing. The call-list state picks the rule; inside the
 * arguments the JSON lexical state is asked first and the structural state only between tokens.
 * The sets may be wider than what the acceptor takes, which costs some extra logits, but a byte
 * left out would hide its tokens from the step.
 */
#include "schema/logit_shortlist.h"

#include <cstring>
#include <string>

#include "schema/candidate_token.h"
#include "schema/schema_node.h"

namespace {

void admit(AdmissibleFirstBytes& b, const char* bytes) {
  for (const char* p = bytes; *p; ++p) b.admitted[static_cast<uint8_t>(*p)] = 1;
}

// The next byte of a NUL-terminated literal, if any is left.
void admit_next_literal_byte(AdmissibleFirstBytes& b, const char* literal, int32_t pos) {
  // A position at or past the terminator admits nothing, and the range is tested before the
  // literal is indexed.
  if (literal == nullptr || pos < 0 || static_cast<size_t>(pos) >= std::strlen(literal)) return;
  b.admitted[static_cast<uint8_t>(literal[pos])] = 1;
}

bool allowed(const DecoderState& d, const std::string& name) {
  if (d.allowed_names.empty()) return true;
  for (const std::string& a : d.allowed_names) {
    if (a == name) return true;
  }
  return false;
}

// For each tool name that begins with the name typed so far: its next byte,
// or the closing quote when it is complete.
void admit_tool_name_bytes(AdmissibleFirstBytes& b, const DecoderState& d) {
  if (d.tools == nullptr) return;
  const std::string& typed = d.typed_name;
  for (const CompiledTool& t : *d.tools) {
    // With get_ typed, a tool get_time admits 't' and a tool named exactly get_ admits the quote;
    // several matching tools add up their bytes.
    if (!allowed(d, t.name) || t.name.size() < typed.size() || t.name.compare(0, typed.size(), typed) != 0) continue;
    b.admitted[t.name.size() == typed.size() ? static_cast<uint8_t>('"') : static_cast<uint8_t>(t.name[typed.size()])] = 1;
  }
}

void admit_argument_bytes(AdmissibleFirstBytes& b, const DecoderState& d) {
  if (!d.args_started) {
    admit(b, "{");
    return;
  }
  const JsonSyntaxState& j = d.json;
  switch (j.lexical) {
    case kLexString: b.every_byte = 1; return;
    case kLexEscape: admit(b, "\"\\/bfnrtu"); return;
    case kLexUnicode: admit(b, "0123456789abcdefABCDEF"); return;
    // The position in the number is not consulted, so this is the union over all of them. The
    // bytes ',', ']' and '}' belong here because a number ends on the byte that follows it.
    case kLexNumber: admit(b, "0123456789+-.eE,]}"); return;
    case kLexLiteral: admit_next_literal_byte(b, j.literal, j.literal_pos); return;
    default: break;
  }
  switch (j.structural) {
    // The ']' is for an array that was just opened; it is listed for other values too, and the
    // acceptor sorts that out.
    case kExpectValue: admit(b, "0123456789\"-tfn{[]"); break;
    case kExpectKeyOrClose: admit(b, "\"}"); break;
    case kExpectColon: admit(b, ":"); break;
    case kExpectCommaOrBrace: admit(b, ",}"); break;
    case kExpectCommaOrBracket: admit(b, ",]"); break;
    default: break;
  }
}

}  // namespace

void fill_admissible_first_bytes(const DecoderState& d, AdmissibleFirstBytes& b) {
  // The helpers only set entries, so bytes left from an earlier step must be wiped first.
  b = AdmissibleFirstBytes();
  switch (d.state) {
    case kCallExpectListOpen: admit(b, "["); break;
    case kCallExpectCallOrEnd: admit(b, "{]"); break;
    case kCallNameLiteral:
    case kCallArgsLiteral: admit_next_literal_byte(b, d.literal, d.literal_pos); break;
    case kCallToolName: admit_tool_name_bytes(b, d); break;
    case kCallArguments: admit_argument_bytes(b, d); break;
    case kCallExpectCallClose: admit(b, "}"); break;
    case kCallExpectNext: admit(b, ",]"); break;
    case kCallExpectNextCall: admit(b, "{"); break;
    default: break;  // the list is closed: only 11 and 5
  }
}

bool build_logit_shortlist(const PieceTable& pieces, const AdmissibleFirstBytes& b, size_t vocab_size,
                           std::vector<int32_t>& ids) {
  ids.clear();
  if (b.every_byte) return false;
  // Starts at 2 for the two control ids appended at the end.
  size_t count = 2;
  for (int c = 0; c < 256; ++c) {
    if (b.admitted[static_cast<size_t>(c)]) count += pieces.first_byte_ids[static_cast<size_t>(c)].size();
  }
  // Sizes are summed before anything is copied, so giving up is cheap. For a vocabulary of 1000, a
  // count of 499 builds the list and 500 does not.
  if (2 * count >= vocab_size) return false;
  ids.reserve(count);
  for (int c = 0; c < 256; ++c) {
    if (!b.admitted[static_cast<size_t>(c)]) continue;
    const std::vector<int32_t>& list = pieces.first_byte_ids[static_cast<size_t>(c)];
    ids.insert(ids.end(), list.begin(), list.end());
  }
  ids.push_back(kCallListCloseId);
  ids.push_back(kEndOfTurnId);
  return true;
}
