// One HTTP request as the server reads it: the bytes go through a socket
// pair into the request reader with small limits, then the header checks
// and the body-field readers. The first input byte chooses the limits and
// whether the peer stays connected after sending (bit 0: it does; bits 1-3:
// the header limit; bits 4-6: the body limit); the rest is what the peer
// sends. Every byte is sent before the reading starts and the reader never
// waits (an idle limit of 0), so its result follows from the bytes alone:
// the result code, the text kept and its bound are checked against the
// limits, the announced length, the transfer-encoding test and the caller
// check against plain readings of the field lines, and the body readers
// against the JSON parser and writer on well-formed values.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/body_fields.h"
#include "app/decimal_text.h"
#include "app/http_connection.h"
#include "app/http_headers.h"
#include "fuzz/fuzz_input.h"
#include "runtime/json/json_canonical.h"
#include "runtime/json/json_value.h"

namespace {

constexpr uint64_t kReceiveChunk = 4096;
constexpr uint64_t kHeaderLimits[8] = {1, 24, 64, 256, 1024, 4095, 4097, 16384};
constexpr uint64_t kBodyLimits[8] = {0, 1, 7, 64, 300, 4096, 8192, 1 << 20};
const char* const kKeys[] = {"input", "max_tokens"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The field lines of a header block (every line after the request line),
// each split at its first ':' into a name and a value trimmed of spaces and
// tabs; lines without ':' are left out.
struct Field {
  std::string_view name, value;
};

std::vector<Field> header_fields(std::string_view header) {
  std::vector<Field> fields;
  size_t start = header.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const size_t end = header.find("\r\n", start);
    const std::string_view line = header.substr(start, end == std::string_view::npos ? end : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      const size_t first = value.find_first_not_of(" \t");
      value = first == std::string_view::npos ? std::string_view() : value.substr(first);
      value = value.substr(0, value.find_last_not_of(" \t") + 1);
      fields.push_back({line.substr(0, colon), value});
    }
    start = end;
  }
  return fields;
}

// The announced length as the header's own text gives it: the first
// "Content-Length" field, else the first "content-length" one; none is 0.
// No value when that field is not a plain decimal count.
std::optional<uint64_t> expected_length(const std::vector<Field>& fields) {
  for (std::string_view name : {"Content-Length", "content-length"}) {
    for (const Field& f : fields) {
      if (f.name != name) continue;
      if (f.value.empty() || f.value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      uint64_t n = 0;
      for (char c : f.value) {
        const uint64_t d = uint64_t(c - '0');
        n = n > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max() : n * 10 + d;
      }
      return n;
    }
  }
  return uint64_t(0);
}

// Whether some field line is named Transfer-Encoding, in any case.
bool names_transfer_encoding(const std::vector<Field>& fields) {
  return std::any_of(fields.begin(), fields.end(),
                     [](const Field& f) { return same_ignoring_case(f.name, "transfer-encoding"); });
}

// 127.a.b.c with each part a number of one to three digits below 256.
bool is_loopback_dotted(std::string_view name) {
  if (!name.starts_with("127.") || std::count(name.begin(), name.end(), '.') != 3) return false;
  for (size_t start = 0; start <= name.size();) {
    const size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view part = name.substr(start, dot - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255)
      return false;
    start = dot + 1;
  }
  return true;
}

// What a Host value must look like to pass as loopback: localhost, [::1]
// or a dotted 127 address, then nothing or a port of one to five digits.
bool looks_loopback(std::string_view host) {
  std::string_view rest;
  if (host.starts_with("[::1]")) {
    rest = host.substr(5);
  } else {
    const std::string_view name = host.substr(0, host.find(':'));
    rest = host.substr(name.size());
    if (!same_ignoring_case(name, "localhost") && !is_loopback_dotted(name)) return false;
  }
  if (rest.empty()) return true;
  return rest.size() >= 2 && rest.size() <= 6 && rest[0] == ':' &&
         rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

void check_header(std::string_view header) {
  const std::vector<Field> fields = header_fields(header);
  uint64_t length = 7;
  const bool valid = read_announced_length(header, length);
  const std::optional<uint64_t> expected = expected_length(fields);
  FUZZ_CHECK(valid == expected.has_value());
  FUZZ_CHECK(length == expected.value_or(0));
  FUZZ_CHECK(has_transfer_encoding(header) == names_transfer_encoding(fields));

  bool allowed = true;
  for (const Field& f : fields) {
    const bool host = same_ignoring_case(f.name, "host");
    const bool origin = same_ignoring_case(f.name, "origin");
    if (!host && !origin) continue;
    std::string_view address = f.value;
    if (origin) {
      bool web_scheme = false;
      for (std::string_view scheme : {"http://", "https://"}) {
        if (address.size() > scheme.size() && same_ignoring_case(address.substr(0, scheme.size()), scheme)) {
          address.remove_prefix(scheme.size());
          web_scheme = true;
          break;
        }
      }
      FUZZ_CHECK(is_loopback_origin(f.value) == (web_scheme && is_loopback_host(address)));
      if (!web_scheme) address = std::string_view();
    }
    const bool passes = origin ? is_loopback_origin(f.value) : is_loopback_host(f.value);
    if (passes) FUZZ_CHECK(looks_loopback(address));
    allowed = allowed && passes;
  }
  FUZZ_CHECK(header_allows_caller(header) == allowed);
}

// The atoi reading of a field's raw text: strtoll over the text up to its
// first NUL, clamped to the 32-bit range.
int32_t expected_leading_int(const std::string& text) {
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return int32_t(std::clamp<long long>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void check_body_field(const std::string& body, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  // The first occurrence of the quoted key with a ':' after it, blanks
  // around that skipped, by trying every position in turn.
  std::optional<uint64_t> expected;
  for (size_t i = 0; !expected && i + quoted.size() <= body.size(); ++i) {
    if (body.compare(i, quoted.size(), quoted) != 0) continue;
    size_t at = i + quoted.size();
    while (at < body.size() && is_json_blank(body[at])) ++at;
    if (at == body.size() || body[at] != ':') continue;
    ++at;
    while (at < body.size() && is_json_blank(body[at])) ++at;
    expected = at;
  }
  const std::optional<uint64_t> at = find_body_field(body, key);
  FUZZ_CHECK(at == expected);

  const std::string text = read_body_field_string(body, key);
  const std::string raw = read_body_field_raw(body, key);
  if (!at || *at >= body.size()) {
    FUZZ_CHECK(text.empty() && raw.empty());
    return;
  }
  const uint64_t p = *at;
  if (body[p] == '"') {
    FUZZ_CHECK(text == decode_json_string(body, p));
    // Every escape decodes to no more bytes than it takes.
    FUZZ_CHECK(text.size() < body.size() - p);
  } else {
    FUZZ_CHECK(text.empty());
  }

  // The raw text is the body's own bytes from the value on.
  FUZZ_CHECK(raw.size() <= body.size() - p && body.compare(p, raw.size(), raw) == 0);
  const uint64_t end = p + raw.size();
  const char open = body[p];
  if (open == '[' || open == '{') {
    FUZZ_CHECK(!raw.empty() && (end == body.size() || raw.back() == (open == '[' ? ']' : '}')));
  } else {
    FUZZ_CHECK(raw.find_first_of(",}") == std::string::npos);
    FUZZ_CHECK(end == body.size() || body[end] == ',' || body[end] == '}');
  }
  FUZZ_CHECK(read_leading_int(raw) == expected_leading_int(raw));
}

// The readers on bodies whose value is well formed: any bytes the JSON
// writer quotes come back whole, a strict string literal reads as the
// strict reader decodes it, and a bracketed or scalar value is taken as
// written.
void check_well_formed_values(const std::string& bytes) {
  std::string literal;
  write_json_string(literal, bytes);
  FUZZ_CHECK(read_body_field_string("{\"input\":" + literal + "}", "input") == bytes);
  FUZZ_CHECK(read_body_field_raw("{\"max_tokens\":" + literal + "}", "max_tokens").front() == '"');

  const size_t first = bytes.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return;
  const std::string as_input = read_body_field_string("{\"input\":" + bytes + "}", "input");
  uint64_t after = first;
  std::string decoded;
  if (parse_json_string_literal(bytes, after, decoded) &&
      bytes.find_first_not_of(" \t\n\r", after) == std::string::npos)
    FUZZ_CHECK(as_input == decoded);

  // The parser lets a string run to the end of the text; other values it
  // accepts are well formed.
  const JsonValue value = parse_json_text(bytes);
  if (value.kind == kJsonInvalid || value.kind == kJsonString) return;
  FUZZ_CHECK(as_input.empty());
  const std::string raw = read_body_field_raw("{\"max_tokens\" : " + bytes + "}", "max_tokens");
  if (value.kind == kJsonArray || value.kind == kJsonObject) {
    FUZZ_CHECK(raw == bytes.substr(first, bytes.find_last_not_of(" \t\n\r") + 1 - first));
  } else {
    FUZZ_CHECK(raw == bytes.substr(first));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool peer_stays = (data[0] & 1) != 0;
  HttpLimits limits;
  limits.header_bytes = kHeaderLimits[(data[0] >> 1) & 7];
  limits.body_bytes = kBodyLimits[(data[0] >> 4) & 7];
  limits.idle_ms = 0;
  limits.request_ms = 60000;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  const bool sent = input.empty() || send(fds[1], input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                                         ssize_t(input.size());
  if (!peer_stays) close(fds[1]);
  const HttpRequest request = read_http_request(fds[0], limits);
  close(fds[0]);
  if (peer_stays) close(fds[1]);
  if (!sent) return 0;

  // What the reader must make of these bytes under these limits.
  const std::string& text = request.text;
  FUZZ_CHECK(text.size() <= input.size() && input.compare(0, text.size(), text) == 0);
  const size_t header_end = input.find("\r\n\r\n");
  uint64_t kept = limits.header_bytes;
  HttpReadResult expected;
  if (header_end == std::string::npos ? input.size() >= limits.header_bytes : header_end + 4 > limits.header_bytes) {
    expected = kRequestHeaderTooLarge;
  } else if (header_end == std::string::npos) {
    expected = peer_stays ? kRequestTimedOut : kRequestRead;
    FUZZ_CHECK(text == input);
  } else {
    FUZZ_CHECK(request.header_end == header_end);
    const std::string_view sent_header = std::string_view(input).substr(0, header_end);
    const std::vector<Field> fields = header_fields(sent_header);
    const std::optional<uint64_t> length = expected_length(fields);
    if (names_transfer_encoding(fields)) {
      expected = kRequestTransferEncoded;
    } else if (!length) {
      expected = kRequestBadLength;
    } else if (*length > limits.body_bytes) {
      expected = kRequestBodyTooLarge;
    } else {
      const uint64_t whole = header_end + 4 + *length;
      kept = std::max(kept, whole);
      if (input.size() >= whole) {
        expected = kRequestRead;
        FUZZ_CHECK(text.size() >= whole);
      } else {
        expected = peer_stays ? kRequestTimedOut : kRequestRead;
        FUZZ_CHECK(text == input);
      }
    }
  }
  FUZZ_CHECK(request.result == expected);
  // Never more than one receive past what the limits let in.
  FUZZ_CHECK(text.size() < kept + kReceiveChunk);
  if (request.header_end != std::string::npos) FUZZ_CHECK(request.header_end == header_end);

  const std::string_view header = request_header(request);
  const std::string body = request_body(request);
  if (request.header_end == std::string::npos) {
    FUZZ_CHECK(header == text && body.empty());
  } else {
    FUZZ_CHECK(std::string(header) + "\r\n\r\n" + body == text);
  }
  check_header(header);
  for (const char* key : kKeys) check_body_field(body, key);
  check_well_formed_values(body);
  return 0;
}
