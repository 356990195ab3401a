/*
 * Carries one request and its answer over a connected socket, with a poll before each receive.
 * Reading gathers bytes into one string, judges the header as soon as its blank line is in, and
 * goes on until the announced body has arrived. Sending tries first and waits only when the socket
 * takes nothing. Each operation sets its own deadline on the steady clock at its start, so partial
 * progress does not extend it. Closing comes last, because it ends the sending side before it
 * drains the peer's bytes.
 */
#include "app/http_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/http_headers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReceiveChunk = 4096;
// The lingering read after an answer: at most this long and this many bytes.
constexpr int32_t kLingerMs = 1000;
constexpr uint64_t kLingerBytes = 1 << 20;

int32_t milliseconds_left(Clock::time_point deadline) {
  // The cast drops fractions, so less than a millisecond counts as 0. A negative result must not
  // get out, since poll would take it as a wait without end.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int32_t(left);
}

// Waits until the socket is ready for `events` or `timeout_ms` passed;
// false on a timeout or an error of the wait itself.
bool wait_for(int socket, short events, int32_t timeout_ms) {
  pollfd entry{socket, events, 0};
  for (;;) {
    const int n = poll(&entry, 1, timeout_ms);
    // A hang-up or a socket error also gives a count above 0; the recv or send that follows then
    // reports it.
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// One receive; 0 when the peer closed, below 0 on an error.
ssize_t receive_some(int socket, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = recv(socket, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

HttpRequest read_http_request(int socket, const HttpLimits& limits) {
  HttpRequest request;
  std::string& text = request.text;
  uint64_t announced = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.request_ms);
  char chunk[kReceiveChunk];
  for (;;) {
    // The 4 is the length of the blank line's "\r\n\r\n". The npos test comes first because adding
    // to npos would wrap around.
    if (request.header_end != std::string::npos && text.size() >= request.header_end + 4 + announced) break;
    const int32_t left = milliseconds_left(deadline);
    // The shorter limit wins: with 5000 ms of idle time allowed but 3000 ms left for the request,
    // the wait is at most 3000 ms.
    if (left == 0 || !wait_for(socket, POLLIN, std::min(limits.idle_ms, left))) {
      request.result = kRequestTimedOut;
      break;
    }
    const ssize_t n = receive_some(socket, chunk, sizeof chunk);
    if (n <= 0) break;  // the peer stopped: answer what arrived
    // The blank line may be split between two receives, so the search backs up three bytes:
    // "\r\n\r" at the old end and "\n" in the new chunk still match.
    const size_t searched = text.size() < 3 ? 0 : text.size() - 3;
    text.append(chunk, size_t(n));
    if (request.header_end != std::string::npos) continue;
    const size_t end = text.find("\r\n\r\n", searched);
    if (end == std::string::npos) {
      if (text.size() >= limits.header_bytes) {
        request.result = kRequestHeaderTooLarge;
        break;
      }
      continue;
    }
    request.header_end = end;
    // One chunk can bring the header's end and cross the limit together: 16000 bytes held and an
    // end found at 17000 give 17004, past the default 16384.
    if (end + 4 > limits.header_bytes) {
      request.result = kRequestHeaderTooLarge;
      break;
    }
    if (has_transfer_encoding(request_header(request))) {
      request.result = kRequestTransferEncoded;
      break;
    }
    if (!read_announced_length(request_header(request), announced)) {
      request.result = kRequestBadLength;
      break;
    }
    if (announced > limits.body_bytes) {
      request.result = kRequestBodyTooLarge;
      break;
    }
  }
  return request;
}

std::string_view request_header(const HttpRequest& request) {
  std::string_view text = request.text;
  return request.header_end == std::string::npos ? text : text.substr(0, request.header_end);
}

std::string request_body(const HttpRequest& request) {
  if (request.header_end == std::string::npos) return std::string();
  return request.text.substr(request.header_end + 4);
}

bool send_all(int socket, std::string_view bytes, int32_t timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!bytes.empty()) {
    // MSG_DONTWAIT makes a full send buffer return EAGAIN instead of blocking, so the waiting is
    // done by poll under the deadline.
    const ssize_t n = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_for(socket, POLLOUT, milliseconds_left(deadline))) return false;
  }
  return true;
}

void close_connection(int socket) {
  if (shutdown(socket, SHUT_WR) == 0) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
    char chunk[kReceiveChunk];
    uint64_t dropped = 0;
    // Draining ends at the byte limit, at the deadline or when the peer closes, whichever comes
    // first.
    while (dropped < kLingerBytes && wait_for(socket, POLLIN, milliseconds_left(deadline))) {
      const ssize_t n = receive_some(socket, chunk, sizeof chunk);
      if (n <= 0) break;
      dropped += uint64_t(n);
    }
  }
  close(socket);
}
