/*
 * Runs one job on a remote service by chaining HTTP calls: a POST that registers it, one PUT per
 * input file to the URLs in the reply, a PUT on the execution's own URL, repeated GETs of that
 * URL, and a last GET for the result. The public methods of RemoteExecutor take a shared pointer
 * to the executor, hand it to a file-local coroutine and wrap that in scrubbed, so errors leave
 * with the access token replaced. All traffic passes through request, which checks the URL first.
 * The id from the create step drives every later poll. The executor's fields are const, so
 * overlapping calls change nothing they share.
 */
#include "network/remote_executor.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "kit/strict_json.h"
#include "kit/strings.h"
#include "network/http_client.h"
#include "network/url.h"

namespace dl {

namespace {

// Sent on calls to URLs built from the base URL; uploads and the result download go to URLs named
// by the service and do not carry it.
constexpr const char* kTokenHeader = "X-SHARED-ACCESS-TOKEN";
constexpr const char* kRedacted = "<redacted>";

// Gives a view into the buffer without copying, so `bytes` must outlive every use of the result,
// including a parse that reads from it.
std::string_view as_text(const ByteBuffer& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ByteBuffer as_bytes(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }

// Fills from the right, lowest four bits first: 0x1f writes 'f' at index 63 and '1' at index 62. A
// u128 has 32 hex digits, so the left half of the 64 stays '0'.
std::string hex64(u128 value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        out[63 - i] = digits[static_cast<unsigned>(value & 0xF)];
        value >>= 4;
    }
    return out;
}

// Exception texts of nlohmann::json begin with a bracketed id: "[json.exception.type_error.316]
// invalid UTF-8" becomes "invalid UTF-8". Text without such a prefix comes back whole.
std::string strip_json_prefix(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
        auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

using Self = std::shared_ptr<const RemoteExecutor>;

// A free coroutine that takes everything by value: its frame then owns the strings and holds a
// reference on the executor across each suspension. Only the bytes behind each InputFile stay
// borrowed from the caller.
Task<Result<std::uint64_t>> create_impl(Self self, std::string operation, std::vector<InputFile> files,
                                        std::vector<std::string> arguments) {
    // The hash comes first because the body embeds it, and both must be built from the same
    // operation, files and arguments.
    const u128 hash = remote_execution_computation_hash(operation, files, arguments);
    DL_CO_TRY_ASSIGN(std::string body, remote_execution_create_body(hash, operation, files, arguments));

    const std::string create_url = self->create_url();
    DL_CO_TRY_ASSIGN(Response created,
                     co_await request(Method::Post, create_url, self->json_headers(), as_bytes(body)));

    // 409: the service already holds this execution; its files are there already.
    if (created.status == 409) {
        // This test has to come before into_success, which would turn 409 into
        // NetworkRequestFailed. Returning here skips the uploads and also the final PUT.
        DL_CO_TRY_ASSIGN(auto known, RemoteExecutionCreateResponse::from_json(as_text(created.body)));
        co_return known.id;
    }
    DL_CO_TRY_ASSIGN(ByteBuffer created_body, std::move(created).into_success(create_url));
    DL_CO_TRY_ASSIGN(auto reply, RemoteExecutionCreateResponse::from_json(as_text(created_body)));

    // URLs and files are paired by position, so a different count leaves no valid pairing. The
    // check runs before the first upload, and it also bounds the index used in the loop.
    if (reply.input_upload_urls.size() != files.size()) {
        co_return Error::UserInputError("Expected " + std::to_string(files.size()) + " input upload URLs, received " +
                                        std::to_string(reply.input_upload_urls.size()));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& upload_url = reply.input_upload_urls[i];
        HeaderMap headers{{"Content-Type", files[i].content_type}};
        // request takes ownership of its body, while the file's bytes are merely borrowed, hence
        // the copy. Uploads run one after another, so the loop makes one such copy at a time.
        ByteBuffer copy(files[i].bytes.begin(), files[i].bytes.end());
        DL_CO_TRY_ASSIGN(Response uploaded,
                         co_await request(Method::Put, upload_url, std::move(headers), std::move(copy)));
        // Upload URLs carry signatures in their query: errors show them without it.
        DL_CO_TRY(std::move(uploaded).into_success(redact_url(upload_url)));
    }

    // Reached once every upload has answered 200..299; a failed upload returns earlier and this
    // PUT is never sent. With no input files it follows the create call directly.
    const std::string execution_url = self->execution_url(reply.id);
    DL_CO_TRY_ASSIGN(Response started,
                     co_await request(Method::Put, execution_url, self->auth_headers(), std::nullopt));
    DL_CO_TRY(std::move(started).into_success(execution_url));
    co_return reply.id;
}

// Makes a single GET. An error text is passed on whatever the status says, but a download URL is
// passed on only with "completed"; for any other status without an error the message is empty,
// which the polling loop reads as "not yet".
Task<Result<PollMessage>> poll_impl(Self self, std::uint64_t id) {
    const std::string execution_url = self->execution_url(id);
    DL_CO_TRY_ASSIGN(Response answer, co_await request(Method::Get, execution_url, self->auth_headers(), std::nullopt));
    DL_CO_TRY_ASSIGN(ByteBuffer body, std::move(answer).into_success(execution_url));
    DL_CO_TRY_ASSIGN(CloudRunStatusResponse status, CloudRunStatusResponse::from_json(as_text(body)));

    PollMessage message;
    message.error = std::move(status.error);
    if (status.status == "completed") {
        // An error reported together with "completed" is left in the message, so the caller sees
        // the service's own text and not this one.
        if (!status.output_download_url && !message.error) {
            // Polling on would only run into the time limit.
            co_return Error::RemoteExecutionFailure("Remote execution completed without a download URL");
        }
        message.output_download_url = std::move(status.output_download_url);
    }
    co_return message;
}

// The limit is tested before each poll, not during it, so a request already under way may end
// after the limit. With instant answers, a 1000 ms interval and a limit of 2.5 s, polls run at 0,
// 1 and 2 s; the wake at 3 s gives Timeout. A limit of 0 or less gives Timeout without polling.
Task<Result<PollMessage>> poll_until_ready_impl(Self self, std::uint64_t id, double limit_secs) {
    // A steady clock, so that a change of the system time neither shortens nor lengthens the wait.
    const auto start = std::chrono::steady_clock::now();
    auto elapsed_secs = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (elapsed_secs() < limit_secs) {
        // A failed poll ends the whole wait at once; there is no retry for a lost connection or a
        // status outside 200..299.
        DL_CO_TRY_ASSIGN(PollMessage message, co_await poll_impl(self, id));
        if (message.error || message.output_download_url) co_return message;
        const std::int64_t interval_ms = self->timing().poll_interval.count();
        // Clamped at 0 before the cast, since a negative interval turned into an unsigned number
        // would become an enormous wait.
        co_await sleep_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(interval_ms, 0)));
    }
    co_return Error::Timeout(limit_secs);
}

// The polling limit covers the polling step alone; creating, uploading and downloading have no
// part in it.
Task<Result<ByteBuffer>> execute_impl(Self self, std::string operation, std::vector<InputFile> files,
                                      std::vector<std::string> arguments) {
    DL_CO_TRY_ASSIGN(std::uint64_t id,
                     co_await create_impl(self, std::move(operation), std::move(files), std::move(arguments)));
    DL_CO_TRY_ASSIGN(PollMessage message, co_await poll_until_ready_impl(self, id, self->timing().limit_secs));
    // Polling succeeds only with an error or a download URL set, so once the error is ruled out
    // the URL can be dereferenced below. The order of these two steps matters.
    if (message.error) co_return Error::RemoteExecutionFailure(std::move(*message.error));

    // The download goes without the access token.
    const std::string download_url = std::move(*message.output_download_url);
    DL_CO_TRY_ASSIGN(Response answer, co_await request(Method::Get, download_url, HeaderMap{}, std::nullopt));
    // The failure text gets the shortened URL, since a download URL may carry its access rights in
    // the query.
    co_return std::move(answer).into_success(redact_url(download_url));
}

// Awaits the inner task and sends any failure through the executor's scrub; success passes through
// untouched. Each public coroutine of the executor is wrapped here, so a new one should be too, or
// its errors would skip the token replacement.
template <class T>
Task<Result<T>> scrubbed(Self self, Task<Result<T>> task) {
    Result<T> result = co_await std::move(task);
    if (!result.ok()) co_return self->scrub(std::move(result).error());
    co_return std::move(result);
}

}  // namespace

// ---------------------------------------------------------------------------

Task<void> sleep_ms(std::uint64_t ms) {
    // Capped far beyond any real wait, so that the deadline cannot overflow the clock.
    constexpr std::uint64_t kLongest = 1'000'000'000'000ull;
    // The cap of 10^12 ms is about 31.7 years, or 10^18 ns, which still fits a signed 64-bit count
    // of nanoseconds (about 9.2 * 10^18). Taking the minimum first also keeps the cast to a signed
    // type in range.
    co_await sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongest))));
}

// Callable on an expiring Response only, because it moves the body out. Redirects such as 302
// count as failures here, and the body of a failed answer is dropped.
Result<ByteBuffer> Response::into_success(std::string url) && {
    if (status < 200 || status > 299) return Error::NetworkRequestFailed(std::move(url), status);
    return std::move(body);
}

// Failures from both stages, invalid JSON and a record of the wrong shape, come back as
// JsonParsingFailed.
Result<RemoteExecutionCreateResponse> RemoteExecutionCreateResponse::from_json(std::string_view text) {
    auto parsed = strict_json::parse(text);
    if (auto* failure = std::get_if<std::string>(&parsed)) return Error::JsonParsingFailed(std::move(*failure));
    RemoteExecutionCreateResponse reply;
    auto failure = strict_json::read_record(
            std::get<strict_json::Value>(parsed), "RemoteExecutionCreateResponse",
            {{"id", true}, {"input_upload_urls", true}}, [&](std::size_t i, const strict_json::Value& v) {
                // The index is the position in the field list above: 0 is "id", 1 is
                // "input_upload_urls". Reordering that list means changing this choice as well.
                return i == 0 ? strict_json::read_u64(v, reply.id)
                              : strict_json::read_string_list(v, reply.input_upload_urls);
            });
    if (failure) return Error::JsonParsingFailed(std::move(*failure));
    return reply;
}

// Works like the create reply's parser, but with two fields that may be missing and then stay
// nullopt.
Result<CloudRunStatusResponse> CloudRunStatusResponse::from_json(std::string_view text) {
    auto parsed = strict_json::parse(text);
    if (auto* failure = std::get_if<std::string>(&parsed)) return Error::JsonParsingFailed(std::move(*failure));
    CloudRunStatusResponse reply;
    auto failure =
            strict_json::read_record(std::get<strict_json::Value>(parsed), "CloudRunStatusResponse",
                                     {{"status", true}, {"error", false}, {"output_download_url", false}},
                                     [&](std::size_t i, const strict_json::Value& v) {
                                         // The cases follow the order of the field list: 0 status,
                                         // 1 error, and the rest output_download_url. A field
                                         // added to the list needs its own case, or it would be
                                         // read into the download URL.
                                         switch (i) {
                                             case 0: return strict_json::read_string(v, reply.status);
                                             case 1: return strict_json::read_optional_string(v, reply.error);
                                             default:
                                                 return strict_json::read_optional_string(v, reply.output_download_url);
                                         }
                                     });
    if (failure) return Error::JsonParsingFailed(std::move(*failure));
    return reply;
}

// Hashes a fixed byte layout: operation, 0xFF, then per file the extension, 0xFF, content type,
// 0xFF, length and bytes, then the argument count and each argument with 0xFF after it. Any change
// to the order, separators or widths gives another hash for the same input.
u128 remote_execution_computation_hash(std::string_view operation, std::span<const InputFile> files,
                                       std::span<const std::string> arguments) {
    // Kept on the stack, which needs the complete type that XXH_STATIC_LINKING_ONLY exposes.
    XXH3_state_t state;
    XXH3_INITSTATE(&state);
    XXH3_128bits_reset(&state);
    // 0xFF occurs nowhere in well-formed UTF-8, so in such text it marks an end without ambiguity:
    // "ab","c" and "a","bc" give different byte streams.
    const std::uint8_t separator = 0xFF;
    auto put = [&](const void* data, std::size_t size) {
        // An empty string or span may have a null data pointer; skipping size 0 keeps it from
        // reaching the hash function.
        if (size > 0) XXH3_128bits_update(&state, data, size);
    };
    auto put_u64 = [&](std::uint64_t v) {
        std::uint8_t le[8];
        // Writes the low byte first whatever the machine's byte order, so the hash is the same
        // everywhere: 300 (0x012C) becomes 2C 01 and six zero bytes.
        for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
        put(le, 8);
    };
    put(operation.data(), operation.size());
    put(&separator, 1);
    for (const InputFile& file : files) {
        put(file.extension.data(), file.extension.size());
        put(&separator, 1);
        put(file.content_type.data(), file.content_type.size());
        put(&separator, 1);
        // File bytes may themselves hold 0xFF, so a separator could not mark their end; the length
        // in front does.
        put_u64(file.bytes.size());
        put(file.bytes.data(), file.bytes.size());
    }
    put_u64(arguments.size());
    for (const std::string& argument : arguments) {
        put(argument.data(), argument.size());
        put(&separator, 1);
    }
    XXH128_hash_t h = XXH3_128bits_digest(&state);
    return (static_cast<u128>(h.high64) << 64) | h.low64;
}

Result<std::string> remote_execution_create_body(u128 hash, std::string_view operation,
                                                 std::span<const InputFile> files,
                                                 std::span<const std::string> arguments) {
    // nlohmann::json keeps object keys in byte-wise order.
    nlohmann::json body = nlohmann::json::object();
    // The lists are created even when nothing goes in, so that they appear as [] in the body
    // instead of being absent.
    body["arguments"] = nlohmann::json::array();
    for (const std::string& a : arguments) body["arguments"].push_back(a);
    body["graph_computation_hash"] = hex64(hash);
    body["input_files_content_types"] = nlohmann::json::array();
    body["input_files_extension"] = nlohmann::json::array();
    // Both lists grow in the same loop, which keeps entry i of each describing the same file.
    for (const InputFile& f : files) {
        body["input_files_content_types"].push_back(f.content_type);
        body["input_files_extension"].push_back(f.extension);
    }
    body["operation"] = std::string(operation);
    try {
        // Indent -1 gives one compact line. Non-ASCII text is written as it is, and the strict
        // handler throws on invalid UTF-8 in any string, which the catch below turns into
        // UserInputError.
        return body.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return Error::UserInputError("Failed to serialize remote execution request: " + strip_json_prefix(e.what()));
    }
}

// Normalises the URL, sends the request through the shared client and keeps just status and body;
// the answer's headers are dropped. A status such as 404 is a success here, and callers decide
// with into_success.
Task<Result<Response>> request(Method method, std::string url, HeaderMap headers, std::optional<ByteBuffer> body) {
    auto parsed = Url::parse(url);
    if (!parsed || !parsed->is_http()) co_return Error::InvalidURL();
    http::Exchange exchange;
    exchange.method = method;
    // Sends the parser's normalised form, not the raw text, so the client fetches the very URL
    // that passed the check.
    exchange.url = parsed->href();
    exchange.headers.assign(headers.begin(), headers.end());
    exchange.body = std::move(body);
    DL_CO_TRY_ASSIGN(http::Answer answer, co_await http::send(std::move(exchange)));
    // A body that broke off is an error even when its status was 200; otherwise a truncated file
    // would pass for the whole result.
    if (answer.body_error) co_return Error::InternalUnexpected(std::move(*answer.body_error));
    co_return Response{answer.status, std::move(answer.body)};
}

// ---------------------------------------------------------------------------

Result<std::shared_ptr<RemoteExecutor>> RemoteExecutor::create(std::string base_url, std::string access_token) {
    return create_with_timing(std::move(base_url), std::move(access_token), Timing{});
}

// Checks everything up front, so a built executor has a usable URL and token. The base URL is kept
// as given, not in its parsed form.
Result<std::shared_ptr<RemoteExecutor>> RemoteExecutor::create_with_timing(std::string base_url,
                                                                           std::string access_token, Timing timing) {
    auto url = Url::parse(base_url);
    if (!url) return Error::UserInputError("The remote execution base URL is not an absolute URL");
    // Plain http is accepted for loopback hosts only, since the token would otherwise travel
    // unencrypted.
    if (!(url->scheme() == "https" || (url->scheme() == "http" && url->is_loopback()))) {
        return Error::UserInputError("The remote execution base URL must use https (http only for loopback addresses)");
    }
    if (url->query() || url->fragment()) {
        return Error::UserInputError("The remote execution base URL must not have a query or a fragment");
    }
    // An empty token would also upset scrub, where searching for an empty string succeeds in every
    // text.
    if (access_token.empty()) return Error::UserInputError("The remote execution access token is empty");
    for (char c : access_token) {
        // These characters could end the header early or split it in two. Refusing them here
        // reports the problem at construction and not on the first request.
        if (c == '\r' || c == '\n' || c == '\0') {
            return Error::UserInputError("The remote execution access token holds a line break or NUL character");
        }
    }
    // The constructor is private, so std::make_shared cannot reach it. Handing the object to a
    // shared_ptr at once is also what makes shared_from_this work later.
    return std::shared_ptr<RemoteExecutor>(new RemoteExecutor(std::move(base_url), std::move(access_token), timing));
}

HeaderMap RemoteExecutor::auth_headers() const { return HeaderMap{{kTokenHeader, access_token_}}; }

HeaderMap RemoteExecutor::json_headers() const {
    HeaderMap headers = auth_headers();
    headers.emplace("Content-Type", "application/json");
    return headers;
}

std::string RemoteExecutor::create_url() const { return base_url_ + "/talvo/remote-executions"; }

std::string RemoteExecutor::execution_url(std::uint64_t id) const {
    return base_url_ + "/talvo/remote-executions/" + std::to_string(id);
}

Task<Result<ByteBuffer>> RemoteExecutor::do_remote_execution(std::string operation, std::vector<InputFile> files,
                                                             std::vector<std::string> arguments) const {
    // Needs an owning shared_ptr, which the factory functions guarantee. It is taken now, so the
    // executor stays alive even if the caller drops its own pointer before the task ends. The
    // other public coroutines do the same.
    Self self = shared_from_this();
    return scrubbed(self, execute_impl(self, std::move(operation), std::move(files), std::move(arguments)));
}

Task<Result<std::uint64_t>> RemoteExecutor::create_remote_execution(std::string operation, std::vector<InputFile> files,
                                                                    std::vector<std::string> arguments) const {
    Self self = shared_from_this();
    return scrubbed(self, create_impl(self, std::move(operation), std::move(files), std::move(arguments)));
}

Task<Result<PollMessage>> RemoteExecutor::poll_until_ready(std::uint64_t id, double limit_secs) const {
    Self self = shared_from_this();
    return scrubbed(self, poll_until_ready_impl(self, id, limit_secs));
}

Task<Result<PollMessage>> RemoteExecutor::poll(std::uint64_t id) const {
    Self self = shared_from_this();
    return scrubbed(self, poll_impl(self, id));
}

std::string RemoteExecutor::debug_string() const {
    return "RemoteExecutor { base_url: " + quoted_for_display(base_url_) + ", access_token: " + kRedacted + " }";
}

// Rebuilds an error only when its text or URL holds the token, and otherwise moves it through
// unchanged. The accessor differs by code: description(), text() or url(). A new error code that
// carries free text needs its own case, since the default returns it as it is.
Error RemoteExecutor::scrub(Error e) const {
    const std::string& token = access_token_;
    auto clean = [&](const std::string& text) { return replace_all(text, token, kRedacted); };
    auto holds = [&](const std::string& text) { return text.find(token) != std::string::npos; };
    switch (e.code()) {
        case ErrorCode::InternalUnexpected:
            return holds(e.description()) ? Error::InternalUnexpected(clean(e.description())) : std::move(e);
        case ErrorCode::InvalidInput:
            return holds(e.description()) ? Error::InvalidInput(clean(e.description())) : std::move(e);
        case ErrorCode::JsonParsingFailed:
            return holds(e.description()) ? Error::JsonParsingFailed(clean(e.description())) : std::move(e);
        case ErrorCode::UserInputError: return holds(e.text()) ? Error::UserInputError(clean(e.text())) : std::move(e);
        case ErrorCode::RemoteExecutionFailure:
            return holds(e.text()) ? Error::RemoteExecutionFailure(clean(e.text())) : std::move(e);
        case ErrorCode::NetworkRequestFailed:
            // The status code is carried over, so callers can still branch on it after the URL was
            // rewritten.
            return holds(e.url()) ? Error::NetworkRequestFailed(clean(e.url()), e.status_code()) : std::move(e);
        default: return e;
    }
}

}  // namespace dl
