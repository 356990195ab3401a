/*
 * Finds values in a request body by searching for the quoted key text. Both readers start from the
 * position that find_body_field returns and choose how to read by the byte there: a quote leads to
 * the JSON string decoder, a bracket to the depth-counting scan, anything else to a search for the
 * next delimiter. Nothing is kept between calls, so each read searches the body from its start
 * again.
 */
#include "app/body_fields.h"

#include "runtime/json/json_value.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

uint64_t skip_blanks(const std::string& body, uint64_t at) {
  while (at < body.size() && is_blank(body[at])) ++at;
  return at;
}

// From the opening bracket at `start`: the end of the bracketed value (one
// past its closing bracket), or the body's end when it never closes. Only
// the opening bracket's own kind is counted.
uint64_t bracketed_end(const std::string& body, uint64_t start) {
  const char open = body[start];
  const char close = open == '[' ? ']' : '}';
  int64_t depth = 0;
  bool in_string = false;
  for (uint64_t i = start; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      // A backslash takes the next character with it, so an escaped quote does not end the string
      // and a bracket after it is still text.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i + 1;
    }
  }
  return body.size();
}

}  // namespace

std::optional<uint64_t> find_body_field(const std::string& body, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  // Going on one past the last hit gets over a match that is a value: for the key input in
  // {"a":"input","input":"x"}, the first match is followed by ',' and the second is taken.
  for (size_t found = body.find(quoted); found != std::string::npos; found = body.find(quoted, found + 1)) {
    uint64_t at = skip_blanks(body, found + quoted.size());
    if (at < body.size() && body[at] == ':') return skip_blanks(body, at + 1);
  }
  return std::nullopt;
}

std::string read_body_field_string(const std::string& body, const std::string& key) {
  const std::optional<uint64_t> at = find_body_field(body, key);
  // The position may equal the body's length, so the size is tested before the byte is read.
  if (!at || *at >= body.size() || body[*at] != '"') return std::string();
  return decode_json_string(body, *at);
}

std::string read_body_field_raw(const std::string& body, const std::string& key) {
  const std::optional<uint64_t> at = find_body_field(body, key);
  if (!at || *at >= body.size()) return std::string();
  const uint64_t start = *at;
  if (body[start] == '[' || body[start] == '{') return body.substr(start, bracketed_end(body, start) - start);
  const size_t end = body.find_first_of(",}", start);
  return body.substr(start, (end == std::string::npos ? body.size() : end) - start);
}
