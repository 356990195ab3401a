/*
 * Two independent single-pass filters copy text without some of its bytes, one of them tracking
 * JSON strings to leave their blanks alone.
 */
#include "runtime/json/json_text.h"

std::string strip_json_blanks(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  bool in_string = false, escaped = false;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (in_string) {
      out.push_back(c);
      // The flag covers one byte only: after two backslashes a quote closes the string, after one
      // it does not.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

std::string squash_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}
