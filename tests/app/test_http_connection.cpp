// Reading one request from a stream socket within the size and time
// limits, and sending an answer whole; over socket pairs, with short limits.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/http_connection.h"

namespace {

struct SocketPair {
  int server = -1;
  int client = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
    }
  }
  ~SocketPair() {
    close_client();
    if (server >= 0) close(server);
  }
  void close_client() {
    if (client >= 0) close(client);
    client = -1;
  }
  void send_text(const std::string& text) const {
    ASSERT_EQ(send(client, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  }
};

HttpLimits short_limits() {
  HttpLimits limits;
  limits.header_bytes = 256;
  limits.body_bytes = 64;
  limits.idle_ms = 200;
  limits.request_ms = 600;
  limits.send_ms = 2000;
  return limits;
}

TEST(ReadHttpRequest, GathersARequestSentInPieces) {
  SocketPair pair;
  const std::string request =
      "POST /complete HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16\r\n\r\n{\"input\":\"lamp\"}";
  std::thread writer([&] {
    for (size_t i = 0; i < request.size(); i += 3) {
      pair.send_text(request.substr(i, 3));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const HttpRequest got = read_http_request(pair.server, short_limits());
  writer.join();
  EXPECT_EQ(got.result, kRequestRead);
  EXPECT_EQ(got.text, request);
  EXPECT_EQ(request_header(got), "POST /complete HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16");
  EXPECT_EQ(request_body(got), "{\"input\":\"lamp\"}");
}

TEST(ReadHttpRequest, EndsAtTheHeaderWithoutALengthAndAtAnEarlyClose) {
  {
    // Complete at the header's end: the server answers at once and does
    // not wait for the connection to close.
    SocketPair pair;
    pair.send_text("POST /reset HTTP/1.1\r\n\r\n");
    const HttpRequest got = read_http_request(pair.server, short_limits());
    EXPECT_EQ(got.result, kRequestRead);
    EXPECT_EQ(request_body(got), "");
  }
  {
    // A peer that stops early leaves what arrived.
    SocketPair pair;
    pair.send_text("POST /complete HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"input\":");
    pair.close_client();
    const HttpRequest got = read_http_request(pair.server, short_limits());
    EXPECT_EQ(got.result, kRequestRead);
    EXPECT_EQ(request_body(got), "{\"input\":");
  }
  {
    SocketPair pair;
    pair.send_text("POST /reset");
    pair.close_client();
    const HttpRequest got = read_http_request(pair.server, short_limits());
    EXPECT_EQ(got.result, kRequestRead);
    EXPECT_EQ(got.header_end, std::string::npos);
    EXPECT_EQ(request_header(got), "POST /reset");
    EXPECT_EQ(request_body(got), "");
  }
}

TEST(ReadHttpRequest, RefusesOversizedAndBadlyCountedRequestsWithoutWaiting) {
  struct Case {
    std::string text;
    HttpReadResult result;
  };
  const Case cases[] = {
      // No header end within the limit, and one just past it.
      {"GET /" + std::string(300, 'a'), kRequestHeaderTooLarge},
      {"GET /" + std::string(250, 'a') + "\r\n\r\n", kRequestHeaderTooLarge},
      {"GET /" + std::string(247, 'a') + "\r\n\r\n", kRequestRead},
      {"POST /complete HTTP/1.1\r\nContent-Length: 65\r\n\r\n", kRequestBodyTooLarge},
      {"POST /complete HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", kRequestBodyTooLarge},
      {"POST /complete HTTP/1.1\r\nContent-Length: -1\r\n\r\n", kRequestBadLength},
      {"POST /complete HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", kRequestBadLength},
      // A body in a transfer encoding, with or without a length beside it.
      {"POST /complete HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"in\"\r\n", kRequestTransferEncoded},
      {"POST /complete HTTP/1.1\r\nContent-Length: 10\r\nTRANSFER-ENCODING:gzip\r\n\r\n", kRequestTransferEncoded},
      {"POST /complete HTTP/1.1\r\nX-Transfer-Encoding: chunked\r\n\r\n", kRequestRead},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    pair.send_text(c.text);
    const auto start = std::chrono::steady_clock::now();
    const HttpRequest got = read_http_request(pair.server, short_limits());
    EXPECT_EQ(got.result, c.result) << c.text.substr(0, 60);
    // Decided on what arrived: no wait for the idle limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  }
}

TEST(ReadHttpRequest, GivesUpOnAQuietPeerAndOnOneThatTrickles) {
  {
    SocketPair pair;
    pair.send_text("POST /complete HTTP/1.1\r\nContent-Length: 60\r\n\r\n0123456789");
    const HttpRequest got = read_http_request(pair.server, short_limits());
    EXPECT_EQ(got.result, kRequestTimedOut);
  }
  {
    // One byte every 50 ms never trips the idle limit, only the deadline.
    SocketPair pair;
    std::thread writer([&] {
      for (int i = 0; i < 30; ++i) {
        if (send(pair.client, "a", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const HttpRequest got = read_http_request(pair.server, short_limits());
    const auto took = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_EQ(got.result, kRequestTimedOut);
    EXPECT_GE(took, std::chrono::milliseconds(550));
  }
}

TEST(SendAll, DeliversEveryByteAndSurvivesAPeerThatLeft) {
  SocketPair pair;
  const std::string answer(3 << 20, 'x');  // far beyond the socket's buffer
  std::string received;
  std::thread reader([&] {
    char chunk[7000];
    for (;;) {
      const ssize_t n = recv(pair.client, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      received.append(chunk, size_t(n));
    }
  });
  EXPECT_TRUE(send_all(pair.server, answer, 5000));
  shutdown(pair.server, SHUT_WR);
  reader.join();
  EXPECT_EQ(received.size(), answer.size());

  // The peer is gone: false, and no SIGPIPE ends this process.
  SocketPair gone;
  gone.close_client();
  EXPECT_FALSE(send_all(gone.server, answer, 1000));
}

}  // namespace
