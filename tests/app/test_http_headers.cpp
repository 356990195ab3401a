// The header block: the announced body length and who may call.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "app/http_headers.h"

namespace {

// These tables pin how the raw header block is read: the announced body length, the loopback check
// on a single Host or Origin value, and the check over a whole block. Where a function takes a
// block, the request line goes in front of the fields, since reading starts at the request line.
// The last field in these blocks has no line ending, so the end of the text must end a field too.
constexpr const char* kRequestLine = "POST /complete HTTP/1.1\r\n";

TEST(AnnouncedLength, TakesOnlyPlainDecimalCounts) {
  struct Case {
    std::string fields;
    bool valid;
    uint64_t length;
  };
  const Case cases[] = {
      {"Content-Length: 17", true, 17},
      {"Content-Length:17", true, 17},
      {"Content-Length: \t0042 \t", true, 42},
      {"content-length: 5", true, 5},
      // Only the two spellings count.
      {"CONTENT-LENGTH: 5", true, 0},
      {"X-Content-Length: 5", true, 0},
      {"Host: localhost", true, 0},
      // The first field of the first spelling wins.
      {"content-length: 9\r\nContent-Length: 3\r\nContent-Length: 4", true, 3},
      {"Content-Length: 99999999999999999999999", true, std::numeric_limits<uint64_t>::max()},
      {"Content-Length: -1", false, 0},
      {"Content-Length: +5", false, 0},
      {"Content-Length: 5x", false, 0},
      {"Content-Length: 5 6", false, 0},
      {"Content-Length: 0x10", false, 0},
      {"Content-Length:", false, 0},
      {"Content-Length: 1e3", false, 0},
  };
  for (const Case& c : cases) {
    // Starting from 123 proves that the length is written in each case: 0 when no field counts or
    // the value is refused, never the caller's old number.
    uint64_t length = 123;
    EXPECT_EQ(read_announced_length(kRequestLine + c.fields, length), c.valid) << c.fields;
    EXPECT_EQ(length, c.length) << c.fields;
  }
  // A length inside the request line or another field's value is no field.
  uint64_t length = 1;
  // The text appears twice here but never at the start of a line, so the block is valid and
  // announces 0, not 5 or 7.
  EXPECT_TRUE(read_announced_length("POST /Content-Length:5 HTTP/1.1\r\nX: Content-Length: 7", length));
  EXPECT_EQ(length, 0u);
}

TEST(LoopbackCallers, AcceptLoopbackHostsAndOriginsOnly) {
  for (const char* host : {"localhost", "LocalHost:8080", "127.0.0.1", "127.0.0.1:1", "127.255.3.4:65535",
                           "[::1]", "[::1]:8080"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // The whole value must match. A name that merely starts or ends like a loopback one can resolve
  // to another machine, and a port needs digits after its colon.
  for (const char* host : {"", "example.com", "localhost.example.com", "127.0.0.1.nip.io", "evil-localhost",
                           "128.0.0.1", "127.0.0.256", "127.0.0", "127.0.0.1:", "127.0.0.1:80x",
                           "localhost:123456", "[::2]", "[::1", "[::1]8080", "0.0.0.0", "::1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;

  // An origin is http or https in either case, then a loopback host with an optional port, and
  // nothing after it.
  for (const char* origin : {"http://localhost:8080", "http://127.0.0.1:3000", "HTTPS://[::1]:8443",
                             "http://localhost"})
    EXPECT_TRUE(is_loopback_origin(origin)) << origin;
  for (const char* origin : {"null", "", "http://", "http://example.com", "https://attacker.test:8080",
                             "http://localhost:8080/path", "file://", "localhost:8080", "ws://localhost"})
    EXPECT_FALSE(is_loopback_origin(origin)) << origin;
}

TEST(LoopbackCallers, EveryHostAndOriginFieldMustPass) {
  // Absent fields pass, but a present Host with no value does not. A good Host does not cover for
  // a second, foreign one.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Content-Length: 2", true},
      {"Host: 127.0.0.1:8080\r\nUser-Agent: curl/8", true},
      {"host:   localhost:8080  ", true},
      {"Host: 127.0.0.1:8080\r\nOrigin: http://localhost:5173", true},
      {"Host: rebind.example:8080", false},
      {"HOST: rebind.example", false},
      {"Host: localhost\r\nOrigin: https://attacker.test", false},
      {"Host: localhost\r\norigin: null", false},
      {"Origin: http://localhost\r\nHost: localhost\r\nHost: rebind.example", false},
      {"Host:", false},
  };
  for (const auto& [fields, allowed] : cases)
    EXPECT_EQ(header_allows_caller(kRequestLine + fields), allowed) << fields;
}

}  // namespace
