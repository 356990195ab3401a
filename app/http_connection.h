// One connection of the server: reading its one request within the size
// limits and the time limits, sending the answer whole, and closing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct HttpLimits {
  uint64_t header_bytes = 16 * 1024;  // the header block, its blank line included
  uint64_t body_bytes = 1 << 20;      // the announced body length
  int32_t idle_ms = 5000;             // the longest wait for the peer's next bytes
  int32_t request_ms = 10000;         // the longest time for the whole request
  int32_t send_ms = 10000;            // the longest time for sending the answer
};

enum HttpReadResult : uint32_t {
  kRequestRead = 0,            // header and announced body arrived, or the peer stopped sending
  kRequestHeaderTooLarge = 1,  // no header end within the header limit
  kRequestBodyTooLarge = 2,    // the announced length is past the body limit
  kRequestBadLength = 3,       // the length field is not a plain decimal count
  kRequestTimedOut = 4,        // the peer went quiet, or the request took too long
  kRequestTransferEncoded = 5, // the body comes in a transfer encoding, which is not read
};

struct HttpRequest {
  std::string text;                          // every byte received
  uint64_t header_end = std::string::npos;   // position of the first "\r\n\r\n"
  HttpReadResult result = kRequestRead;
};

// Receives one request in chunks of 4096 bytes: until the header block and
// the body length it announces have arrived (a request without a length is
// complete at its header's end), the peer stops sending, or a limit is hit.
HttpRequest read_http_request(int socket, const HttpLimits& limits);

// The header block (before the first "\r\n\r\n"; all of the text when none
// arrived) and the body (after it; empty when none arrived).
std::string_view request_header(const HttpRequest& request);
std::string request_body(const HttpRequest& request);

// Sends every byte, waiting while the peer's window is full; false when the
// peer is gone or the time limit passed. Never raises SIGPIPE.
bool send_all(int socket, std::string_view bytes, int32_t timeout_ms);

// Ends the connection after its answer: no more sending, then whatever the
// peer still sends is read and dropped for a short while, so that closing
// with unread bytes does not reset the connection before the peer has read
// the answer; then the socket is closed.
void close_connection(int socket);
