/*
 * Walks the lines of a header block to learn how many body bytes it announces and whether its Host
 * and Origin values name the loopback. The checks on whole headers go through for_each_field,
 * which hands out names and trimmed values as views into the header text, so that text must stay
 * alive during the call. The host and origin checks take a value apart into scheme, name or
 * address, and port, and each part has to match to its end.
 */
#include "app/http_headers.h"

#include "app/decimal_text.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `visit(name, value)` for each field line of the header block (the
// request line is not a field); a line without ':' is passed over.
// `visit` returns false to stop.
template <typename Visit>
void for_each_field(std::string_view header, Visit visit) {
  // The first line end closes the request line, so a header without one has no fields.
  size_t line = header.find("\r\n");
  while (line != std::string_view::npos) {
    const size_t start = line + 2;
    size_t end = header.find("\r\n", start);
    // The last field has no line end of its own, because request_header cuts just before the blank
    // line; npos as the count then takes the rest.
    const std::string_view text = header.substr(start, end == std::string_view::npos ? end : end - start);
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos && !visit(text.substr(0, colon), trim_blanks(text.substr(colon + 1))))
      return;
    line = end;
  }
}

// A decimal octet of a dotted IPv4 address: 1 to 3 digits, at most 255.
bool read_octet(std::string_view& text) {
  size_t n = 0;
  int value = 0;
  while (n < text.size() && n < 3 && is_digit(text[n])) value = value * 10 + (text[n++] - '0');
  // At most three digits are read, so "1234" leaves a "4" behind, which the caller refuses where
  // it expects a '.' or the end.
  if (n == 0 || value > 255) return false;
  text.remove_prefix(n);
  return true;
}

// 127.x.y.z, the whole of IPv4's loopback block.
bool is_loopback_ipv4(std::string_view text) {
  if (text.substr(0, 4) != "127.") return false;
  text.remove_prefix(4);
  for (int i = 0; i < 3; ++i) {
    if (!read_octet(text)) return false;
    if (i < 2) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  // Text left over makes the address a mere prefix: "127.0.0.1.example" leaves ".example" and
  // fails.
  return text.empty();
}

bool is_port(std::string_view text) {
  // Only the form is checked, one to five digits; no number is computed.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace

bool read_announced_length(std::string_view header, uint64_t& length) {
  length = 0;
  bool found = false;
  bool valid = true;
  // The spelling decides before the position does: with "content-length: 5" ahead of
  // "Content-Length: 7", the first pass finds 7 and the second never runs.
  for (const char* name : {"Content-Length", "content-length"}) {
    for_each_field(header, [&](std::string_view field, std::string_view value) {
      if (field != name) return true;
      found = true;
      valid = parse_plain_decimal(value, length);
      return false;
    });
    if (found) break;
  }
  if (!valid) length = 0;
  return valid;
}

bool has_transfer_encoding(std::string_view header) {
  bool found = false;
  for_each_field(header, [&](std::string_view name, std::string_view) {
    found = equals_ignoring_case(name, "transfer-encoding");
    return !found;
  });
  return found;
}

bool is_loopback_host(std::string_view host) {
  // An IPv6 address holds colons itself, so the bracketed form is handled before the search for a
  // port. In "[::1]:8080" the bracket closes at 4, leaving ":8080" as the rest and "::1" as the
  // address.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return false;
    return host.substr(1, close - 1) == "::1";
  }
  std::string_view name = host;
  // The split is at the first colon, so a second one lands in the port part and fails its digit
  // test.
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    if (!is_port(host.substr(colon + 1))) return false;
  }
  return equals_ignoring_case(name, "localhost") || is_loopback_ipv4(name);
}

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"})
    if (origin.size() > scheme.size() && equals_ignoring_case(origin.substr(0, scheme.size()), scheme))
      return is_loopback_host(origin.substr(scheme.size()));
  return false;
}

bool header_allows_caller(std::string_view header) {
  bool allowed = true;
  for_each_field(header, [&](std::string_view name, std::string_view value) {
    if (equals_ignoring_case(name, "host"))
      allowed = is_loopback_host(value);
    else if (equals_ignoring_case(name, "origin"))
      allowed = is_loopback_origin(value);
    // The walk stops at the first refused field, so a later acceptable one cannot turn the answer
    // back to true.
    return allowed;
  });
  return allowed;
}
