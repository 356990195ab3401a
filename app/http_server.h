// The loopback HTTP server: "POST /complete" runs the next turn of the one
// conversation, "POST /reset" starts a new one; one connection with one
// request at a time, on 127.0.0.1 only.
#pragma once

#include <cstddef>
#include <cstdint>

// The buffer a turn writes its result into, in one-shot mode and for every
// request of the server.
inline constexpr size_t kResultBufferBytes = 65536;

// Binds 127.0.0.1 at `port` and answers requests until the process ends;
// `max_tokens` is the budget of a request that gives none. Returns 1 when
// the server cannot start (the message has been written).
int run_http_server(int32_t port, int32_t max_tokens);
