// The header block of a request: its announced body length and the checks
// on who may call the server.
#pragma once

#include <cstdint>
#include <string_view>

// The body length a header block announces: the value of its first
// "Content-Length" field, or else of its first "content-length" field (no
// other spelling counts), 0 when it has neither. False when the value is
// not a plain decimal count (digits only, blanks around them allowed).
bool read_announced_length(std::string_view header, uint64_t& length);

// True when the header block has a Transfer-Encoding field (name matched
// without case), whatever its value: the body then comes framed in that
// encoding, and its length is not the Content-Length's.
bool has_transfer_encoding(std::string_view header);

// True when a Host value names a loopback address or localhost, with or
// without a port: "localhost", "127.0.0.1:8080", "[::1]:8080".
bool is_loopback_host(std::string_view host);

// True when an Origin value is a loopback origin: "http://" or "https://"
// and a loopback host as above, nothing after it.
bool is_loopback_origin(std::string_view origin);

// False when the header block has a Host field that is not a loopback host,
// or an Origin field that is not a loopback origin (a browser sends one with
// every cross-site request); field names are matched without case. A block
// with neither field, as command-line clients and host programs send it,
// passes.
bool header_allows_caller(std::string_view header);
