// Plain HTTP(S) requests made by nodes: GET, PUT and POST with headers, form-encoded query
// parameters and a byte body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/async.h"
#include "kit/result.h"

namespace dl {

using ByteBuffer = std::vector<std::uint8_t>;

enum class Method : std::uint8_t { Get, Put, Post };

// "GET", "PUT", "POST".
std::string_view method_name(Method method) noexcept;

// Header name to value, one value per name.
using HeaderMap = std::unordered_map<std::string, std::string>;

// One HTTP request.
struct Request {
    // The URL as the caller gives it, without `query`; also the URL named by
    // NetworkRequestFailed.
    std::string url;
    Method method = Method::Get;
    HeaderMap headers;
    // Parameters appended, form-urlencoded, to the URL's query.
    std::unordered_map<std::string, std::string> query;
    std::optional<ByteBuffer> body;

    // The full URL to send: `url` parsed as an absolute URL with `query` appended.
    // StringIsNotURL when `url` is not an absolute URL.
    Result<std::string> validated_url() const;

    // Sends the request (consuming it). A GET answered 301 is sent once more, as a GET
    // with the same headers and no query parameters, to the absolute URL of its "Location"
    // header. Returns the answer body, or nullopt when it is empty.
    //   StringIsNotURL:      `url` is not an absolute URL (nothing is sent).
    //   InvalidURL:          the scheme of `url` or of the redirect target is not http or
    //                        https, or the "Location" is not an absolute URL.
    //   InternalUnexpected:  the client failed (text of the client).
    //   NetworkRequestFailed: final status outside 200..299, naming `url` as given.
    Task<Result<std::optional<ByteBuffer>>> perform() &&;
};

// Performs a GET request and returns the body (empty when there was none). A method other
// than Get fails with InternalUnexpected "get_bytes only supports GET requests".
Task<Result<ByteBuffer>> get_bytes(Request request);

}  // namespace dl
