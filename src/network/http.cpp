/*
 * Turns a Request into one or two exchanges of the HTTP client and their outcome into a body or an
 * error. The URL is parsed and given its query first, so a bad one fails before anything is sent.
 * The client returns redirects as plain answers, which leaves the single 301 step to
 * perform_request. get_bytes is the same path limited to GET, with a missing body turned into an
 * empty buffer.
 */
#include "network/http.h"

#include <utility>

#include "network/http_client.h"
#include "network/url.h"

namespace dl {

std::string_view method_name(Method method) noexcept {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Put: return "PUT";
        case Method::Post: return "POST";
    }
    return "GET";
}

namespace {

Result<Url> parse_with_query(const Request& request) {
    auto url = Url::parse(request.url);
    if (!url) return Error::StringIsNotURL();
    // `query` is an unordered map, so the order of the appended pairs is not fixed.
    for (const auto& [name, value] : request.query) url->append_query_pair(name, value);
    return std::move(*url);
}

Task<Result<std::optional<ByteBuffer>>> perform_request(Request request) {
    DL_CO_TRY_ASSIGN(Url url, parse_with_query(request));
    if (!url.is_http()) co_return Error::InvalidURL();

    // Copied once and kept, as a redirect sends the same headers again.
    std::vector<std::pair<std::string, std::string>> headers(request.headers.begin(), request.headers.end());
    http::Exchange first;
    first.method = request.method;
    first.url = url.href();
    first.headers = headers;
    first.body = std::move(request.body);
    DL_CO_TRY_ASSIGN(http::Answer answer, co_await http::send(std::move(first)));

    // A GET answered 301 is followed once, to an absolute http(s) URL, with the same
    // headers and without the query parameters. The second answer is final.
    if (request.method == Method::Get && answer.status == 301) {
        if (const std::string* location = answer.header("Location")) {
            // `location` points into `answer`, so the target is parsed before `answer` is
            // replaced. A 301 without this header falls through to the status check and fails
            // there.
            auto target = Url::parse(*location);
            if (!target || !target->is_http()) co_return Error::InvalidURL();
            http::Exchange second;
            second.method = Method::Get;
            second.url = target->href();
            second.headers = std::move(headers);
            DL_CO_TRY_ASSIGN(answer, co_await http::send(std::move(second)));
        }
    }

    // The status is checked before body_error: a 404 whose body broke off is reported as 404, a
    // 200 as InternalUnexpected.
    if (answer.status < 200 || answer.status > 299) {
        co_return Error::NetworkRequestFailed(std::move(request.url), answer.status);
    }
    if (answer.body_error) co_return Error::InternalUnexpected(std::move(*answer.body_error));
    if (answer.body.empty()) co_return std::optional<ByteBuffer>();
    co_return std::optional<ByteBuffer>(std::move(answer.body));
}

Task<Result<ByteBuffer>> get_bytes_impl(Request request) {
    if (request.method != Method::Get) {
        co_return Error::InternalUnexpected("get_bytes only supports GET requests");
    }
    DL_CO_TRY_ASSIGN(std::optional<ByteBuffer> body, co_await std::move(request).perform());
    co_return body ? std::move(*body) : ByteBuffer();
}

}  // namespace

Result<std::string> Request::validated_url() const {
    DL_TRY_ASSIGN(Url url, parse_with_query(*this));
    return url.href();
}

// The request moves into the coroutine's own parameter, so the caller's object may go away while
// the task is suspended.
Task<Result<std::optional<ByteBuffer>>> Request::perform() && { return perform_request(std::move(*this)); }

Task<Result<ByteBuffer>> get_bytes(Request request) { return get_bytes_impl(std::move(request)); }

}  // namespace dl
