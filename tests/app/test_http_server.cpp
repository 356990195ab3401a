// The server through real sockets against the running program: the exact
// answers of its routes, the body fields, requests in pieces and garbage,
// the size, time and caller limits, and that it keeps answering after each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "program_run.h"
#include "runtime/json/json_value.h"

namespace {

const std::string kProgram = VARNEL_PROGRAM;
const std::string kExamples = VARNEL_EXAMPLES_DIR;

constexpr const char* kResetAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
constexpr const char* kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kMissingInput =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n"
    "{\"error\":\"POST /complete needs a JSON body with an input field\"}";

class HttpServer : public testing::Test {
 protected:
  // One server for the suite. A start that fails is reported by every
  // test (a failure here would only skip them).
  static void SetUpTestSuite() {
    server_ = new ServerProcess;
    const std::string model = write_demo_model("server_demo.zelk");
    started_ = server_->start(kProgram, {"--model", model, "--tools", kExamples + "/tools.json", "--system",
                                         kExamples + "/system.json", "--max", "32", "--threads", "2",
                                         "--fail-input-overflow"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << "the server did not start: " << server_->err; }
  void TearDown() override {
    // Whatever the test did, the server still answers.
    if (started_) {
      EXPECT_EQ(round_trip(port(), post("/reset", "")), kResetAnswer);
    }
  }
  static int port() { return server_->port; }
  static ServerProcess* server_;
  static bool started_;
};

ServerProcess* HttpServer::server_ = nullptr;
bool HttpServer::started_ = false;

// The status line of a response.
std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// The body of a 200 answer, checked against its Content-Length.
std::string ok_body(const std::string& response) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  EXPECT_EQ(response.rfind(head, 0), 0u) << response;
  const size_t end = response.find("\r\n\r\n");
  if (response.rfind(head, 0) != 0 || end == std::string::npos) return std::string();
  const std::string body = response.substr(end + 4);
  EXPECT_EQ(response.substr(head.size(), end - head.size()), std::to_string(body.size()));
  return body;
}

JsonValue turn_result(const std::string& response) {
  const JsonValue result = parse_json_text(ok_body(response));
  EXPECT_EQ(result.kind, kJsonObject) << response;
  return result;
}

std::string field_text(const JsonValue& object, const char* key) {
  const JsonMember* m = find_json_member(object, key);
  if (m == nullptr) return "<absent>";
  std::string out;
  write_json(out, m->value);
  return out;
}

TEST_F(HttpServer, RoutesAnswerWithTheirExactBytes) {
  EXPECT_EQ(round_trip(port(), post("/reset", "")), kResetAnswer);
  EXPECT_EQ(round_trip(port(), post("/resetting", "{}")), kResetAnswer);
  EXPECT_EQ(round_trip(port(), "GET / HTTP/1.1\r\n\r\n"), kNotFound);
  EXPECT_EQ(round_trip(port(), "GET /complete HTTP/1.1\r\n\r\n"), kNotFound);
  EXPECT_EQ(round_trip(port(), "\x01\xff garbage \r\n\r\n\r\n"), kNotFound);
  // A peer that stops sending before a header end is answered on what came.
  EXPECT_EQ(round_trip(port(), "nonsense without a header end", true), kNotFound);
  EXPECT_EQ(round_trip(port(), "POST /reset", true), kResetAnswer);
  EXPECT_EQ(round_trip(port(), post("/complete", "{\"text\":\"hi\"}")), kMissingInput);
  EXPECT_EQ(round_trip(port(), post("/complete", "")), kMissingInput);

  const JsonValue result = turn_result(round_trip(port(), post("/complete", "{\"input\":\"turn on the kitchen lights\"}")));
  EXPECT_NE(field_text(result, "type"), "<absent>");
  EXPECT_EQ(find_json_member(result, "function_calls")->value.kind, kJsonArray);
  // A turn on anything after the route's name.
  EXPECT_EQ(turn_result(round_trip(port(), post("/completely", "{\"input\":\"hi\"}"))).kind, kJsonObject);
  // An input that is a number runs a turn on the empty input.
  EXPECT_EQ(turn_result(round_trip(port(), post("/complete", "{\"input\":42}"))).kind, kJsonObject);
}

// The token count of a turn on `piece` written 1000 times, as the overflow
// result reports it: the turn is longer than the context, and the server
// refuses overlong turns instead of trimming them.
int32_t turn_tokens(int port, const std::string& piece) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input += piece;
  const JsonValue r = turn_result(round_trip(port, post("/complete", "{\"input\":\"" + input + "\"}")));
  const JsonMember* error = find_json_member(r, "error");
  int tokens = -1;
  if (error == nullptr ||
      std::sscanf(error->value.text.c_str(), "input exceeds the context window (%d tokens", &tokens) != 1)
    ADD_FAILURE() << "no overflow result";
  return tokens;
}

TEST_F(HttpServer, DecodesTheInputAsAJsonString) {
  EXPECT_EQ(turn_tokens(port(), "caf\\u00e9 \\ud83d\\ude00\\n"), turn_tokens(port(), "caf\xC3\xA9 \xF0\x9F\x98\x80\\n"));
  EXPECT_NE(turn_tokens(port(), "caf\\u00e9"), turn_tokens(port(), "cafu00e9"));
  EXPECT_EQ(turn_tokens(port(), "say \\\"hi\\\" "), turn_tokens(port(), "say \\u0022hi\\u0022 "));
}

TEST_F(HttpServer, MaxTokensGivenAsAStringIsABudgetOfZero) {
  const std::string input = "{\"input\":\"set a timer for ten minutes\",";
  auto outcome = [&](const std::string& budget) {
    EXPECT_EQ(round_trip(port(), post("/reset", "")), kResetAnswer);
    const JsonValue r = turn_result(round_trip(port(), post("/complete", input + "\"max_tokens\":" + budget + "}")));
    return field_text(r, "type") + field_text(r, "success") + field_text(r, "error_code") +
           field_text(r, "function_calls") + field_text(r, "reasoning");
  };
  EXPECT_EQ(outcome("\"64\""), outcome("0"));
  EXPECT_EQ(outcome("\"64\""), outcome("\"xyz\""));
}

TEST_F(HttpServer, GathersARequestSentInManySmallPieces) {
  const std::string request = post("/complete", "{\"input\":\"what is the weather in Paris tomorrow\"}");
  Client client(port());
  for (size_t i = 0; i < request.size(); i += 2) {
    ASSERT_TRUE(client.send_text(request.substr(i, 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(turn_result(client.receive_all()).kind, kJsonObject);
}

TEST_F(HttpServer, RefusesRequestsPastTheSizeLimits) {
  EXPECT_EQ(status_of(round_trip(port(), "POST /complete HTTP/1.1\r\nContent-Length: 20971520\r\n\r\n{\"input\":")),
            "HTTP/1.1 413 Content Too Large");
  EXPECT_EQ(status_of(round_trip(port(), "POST /complete HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n")),
            "HTTP/1.1 413 Content Too Large");
  EXPECT_EQ(status_of(round_trip(port(), "POST /complete HTTP/1.1\r\nContent-Length: -5\r\n\r\n{}")),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_of(round_trip(port(), "POST /complete HTTP/1.1\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n")),
            "HTTP/1.1 431 Request Header Fields Too Large");
  // A client that keeps sending the body it announced still reads the
  // refusal before the connection ends.
  Client client(port());
  ASSERT_TRUE(client.send_text("POST /complete HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n"));
  std::thread sender([&] {
    const std::string chunk(65536, ' ');
    for (int i = 0; i < 40 && client.send_text(chunk); ++i) {
    }
  });
  const std::string answer = client.receive_all();
  sender.join();
  EXPECT_EQ(status_of(answer), "HTTP/1.1 413 Content Too Large");
}

// A body in a transfer encoding is not read: its framing would become part
// of the input. The refusal comes at the header's end, whatever follows.
TEST_F(HttpServer, RefusesBodiesInATransferEncoding) {
  const std::string refused =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: application/json\r\nContent-Length: 85\r\n\r\n"
      "{\"error\":\"request bodies in a transfer encoding are not read; send a Content-Length\"}";
  // {"input":"turn on the kitchen lights"} in two chunks.
  const std::string chunks = "1d\r\n{\"input\":\"turn on the kitchen\r\n9\r\n lights\"}\r\n0\r\n\r\n";
  EXPECT_EQ(round_trip(port(), "POST /complete HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks), refused);
  EXPECT_EQ(round_trip(port(), "POST /complete HTTP/1.1\r\nContent-Length: " + std::to_string(chunks.size()) +
                                   "\r\ntransfer-encoding: chunked\r\n\r\n" + chunks),
            refused);
  EXPECT_EQ(round_trip(port(), "POST /complete HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), refused);
}

TEST_F(HttpServer, RefusesCallersThatAreNotOnThisMachine) {
  const std::string body = "{\"input\":\"send a message to Sam\"}";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string head = "POST /complete HTTP/1.1\r\n";
  const std::string here = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  EXPECT_EQ(status_of(round_trip(port(), head + "Host: rebind.example:" + std::to_string(port()) + "\r\n" + length +
                                           "\r\n" + body)),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_of(round_trip(port(), head + here + "Origin: https://attacker.example\r\n" + length + "\r\n" + body)),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_of(round_trip(port(), "POST /reset HTTP/1.1\r\nOrigin: null\r\n\r\n")), "HTTP/1.1 403 Forbidden");
  // A page served from this machine, and curl's own header set, are served.
  EXPECT_EQ(round_trip(port(), "POST /reset HTTP/1.1\r\nHost: localhost:" + std::to_string(port()) +
                                 "\r\nOrigin: http://localhost:5173\r\n\r\n"),
            kResetAnswer);
  EXPECT_EQ(turn_result(round_trip(port(), head + here + "User-Agent: curl/8.5.0\r\nAccept: */*\r\n" + length +
                                             "\r\n" + body))
                .kind,
            kJsonObject);
}

TEST_F(HttpServer, AStalledClientTimesOutAndTheNextIsServed) {
  const auto start = std::chrono::steady_clock::now();
  Client stalled(port());
  ASSERT_TRUE(stalled.send_text("POST /complete HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n{\"input\":"));
  // Queued behind the stalled one; served once that one has timed out.
  const std::string next = round_trip(port(), post("/reset", ""));
  EXPECT_EQ(next, kResetAnswer);
  const std::string answer = stalled.receive_all(1000);
  EXPECT_TRUE(answer.empty() || status_of(answer) == "HTTP/1.1 408 Request Timeout") << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(HttpServer, SurvivesClientsThatLeaveEarly) {
  // Gone before the answer is sent, after half a request, and at once.
  {
    // Reset by the client before the answer: the answer's send fails.
    Client client(port());
    ASSERT_TRUE(client.send_text(post("/complete", "{\"input\":\"turn off the bedroom lights\"}")));
    const linger reset{1, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  {
    Client client(port());
    ASSERT_TRUE(client.send_text("POST /complete HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"in"));
  }
  { Client client(port()); }
  EXPECT_TRUE(server_->running());
}

}  // namespace
