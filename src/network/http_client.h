// The process's shared HTTP/1.1 client.
//
// One client per process, made on first use and kept for the life of the process. Its
// input and output run on one thread of its own (libcurl's multi interface); a request
// suspends the awaiting coroutine, and the answer resumes it on the executor it suspended
// on, so no worker thread waits for the network. Idle connections are kept open for reuse,
// at most 50 connections per host; HTTPS servers are verified; only http and https are
// fetched; no redirect is followed here; each request is limited to 60 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/async.h"
#include "kit/result.h"
#include "network/http.h"

namespace dl::http {

// One request as the client sends it.
struct Exchange {
    Method method = Method::Get;
    std::string url;  // an absolute http or https URL
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<ByteBuffer> body;
};

// One answer.
struct Answer {
    std::uint16_t status = 0;
    // Headers of the final answer, in the order received, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    ByteBuffer body;
    // Set when the status line and headers arrived but the body could not be read whole:
    // the client's error text.
    std::optional<std::string> body_error;

    // The first value of a header; names compare without regard to case.
    const std::string* header(std::string_view name) const;
};

// Sends `exchange` and waits (suspended) for the answer. A failure of the client before an
// answer arrived (no connection, TLS failure, time limit, malformed answer) gives
// InternalUnexpected with the client's error text. A header whose name is not a token or
// whose value holds a line break or NUL gives InvalidInput naming the header (never its
// value); nothing is sent.
Task<Result<Answer>> send(Exchange exchange);

// The limit of one request (60 seconds). Tests shorten it.
void set_request_timeout(std::chrono::milliseconds limit);
std::chrono::milliseconds request_timeout();

}  // namespace dl::http
