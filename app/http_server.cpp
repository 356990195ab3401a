/*
 * Answers HTTP requests one after another on a loopback TCP socket, each on its own connection.
 * For each accepted client, serve_connection reads the request, has it refused or routed, sends
 * the answer and closes. Requests share the runtime's conversation and one result buffer. This
 * relies on the loop finishing a connection before it accepts the next; serving in parallel would
 * mix the turns and the results.
 */
#include "app/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/body_fields.h"
#include "app/decimal_text.h"
#include "app/http_connection.h"
#include "app/http_headers.h"
#include "runtime/varnel.h"

namespace {

constexpr const char* kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kMissingInput = "{\"error\":\"POST /complete needs a JSON body with an input field\"}";

std::string json_response(const char* status, const std::string& body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// The answers to requests refused before they are routed.
std::string refusal(const HttpRequest& request) {
  // Only kRequestRead gets past the switch. It is also the result when the peer stopped early, so
  // the caller check then sees whatever header text arrived.
  switch (request.result) {
    case kRequestHeaderTooLarge:
      return json_response("431 Request Header Fields Too Large", "{\"error\":\"request header too large\"}");
    case kRequestBodyTooLarge:
      return json_response("413 Content Too Large", "{\"error\":\"request body too large\"}");
    case kRequestBadLength:
      return json_response("400 Bad Request", "{\"error\":\"Content-Length must be a decimal byte count\"}");
    case kRequestTransferEncoded:
      return json_response("501 Not Implemented",
                           "{\"error\":\"request bodies in a transfer encoding are not read; send a Content-Length\"}");
    case kRequestTimedOut:
      return json_response("408 Request Timeout", "{\"error\":\"request not received in time\"}");
    case kRequestRead:
      break;
  }
  if (!header_allows_caller(request_header(request)))
    return json_response("403 Forbidden", "{\"error\":\"only loopback hosts and origins may call this server\"}");
  return std::string();
}

std::string complete(const HttpRequest& request, int32_t max_tokens, std::vector<char>& result) {
  const std::string body = request_body(request);
  const std::string budget = read_body_field_raw(body, "max_tokens");
  // A missing or empty value keeps the default budget. Otherwise the leading integer counts: 128.5
  // gives 128 and null gives 0.
  if (!budget.empty()) max_tokens = read_leading_int(budget);
  // Presence is tested apart from the read, which gives an empty string for a missing key as well
  // as for an empty value. So {"input":""} still runs a turn.
  if (!find_body_field(body, "input")) return json_response("400 Bad Request", kMissingInput);
  const std::string input = read_body_field_string(body, "input");
  // The buffer still holds the previous request's answer, which would be sent again if the call
  // wrote nothing.
  std::fill(result.begin(), result.end(), 0);
  varnel_complete(input.c_str(), max_tokens, result.data(), result.size());
  // The bound keeps the length within the buffer even when no terminating zero is found.
  return json_response("200 OK", std::string(result.data(), strnlen(result.data(), result.size())));
}

// The whole response to one request, running its turn or reset.
std::string answer_http_request(const HttpRequest& request, int32_t max_tokens, std::vector<char>& result) {
  // Refusals come before routing, so a request from a foreign origin neither runs a turn nor
  // resets the conversation. Each refusal has a status line, which lets an empty string mean "go
  // on".
  std::string refused = refusal(request);
  if (!refused.empty()) return refused;
  const std::string& text = request.text;
  // Only the start of the text is compared, so "POST /reset?x" is routed here too.
  if (text.starts_with("POST /reset")) {
    varnel_reset();
    return json_response("200 OK", "{}");
  }
  if (text.starts_with("POST /complete")) return complete(request, max_tokens, result);
  return kNotFound;
}

void serve_connection(int client, int32_t max_tokens, std::vector<char>& result) {
  const HttpLimits limits;
  try {
    const HttpRequest request = read_http_request(client, limits);
    send_all(client, answer_http_request(request, max_tokens, result), limits.send_ms);
  } catch (const std::exception&) {
    // Out of memory for this request: it goes unanswered, the server goes on.
  }
  // This stands after the try block so that the socket is closed even when the request ended in an
  // exception.
  close_connection(client);
}

}  // namespace

int run_http_server(int32_t port, int32_t max_tokens) {
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) {
    std::fputs("varnel: socket failed\n", stderr);
    return 1;
  }
  const int one = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::fprintf(stderr, "varnel: cannot serve on port %d\n", int(port));
    close(listener);
    return 1;
  }
  std::fprintf(stderr, "varnel serving on http://127.0.0.1:%d  (POST /complete {\"input\":\"...\"}, POST /reset)\n",
               int(port));
  // Allocated once and lent to each request in turn.
  std::vector<char> result(kResultBufferBytes);
  for (;;) {
    // A failed accept is passed over and the loop goes on. Nothing leaves the loop, so a return
    // value comes only from a failed start.
    const int client = accept(listener, nullptr, nullptr);
    if (client >= 0) serve_connection(client, max_tokens, result);
  }
}
