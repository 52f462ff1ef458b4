// The client of the remote execution service.
//
// Given an operation name, input files and text arguments, it registers an execution with
// the service, uploads the input files, polls until the service reports a result, and
// downloads the result bytes. The `Context` holds one as `std::shared_ptr<RemoteExecutor>`
// (forward-declared in kit/remote_executor.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/async.h"
#include "kit/ints.h"
#include "kit/remote_executor.h"
#include "kit/result.h"
#include "network/http.h"

namespace dl {

// One file sent with an execution. `bytes` is borrowed: it must stay valid until the call
// that was given it has completed.
struct InputFile {
    std::string extension;     // without a dot, such as "png"
    std::string content_type;  // such as "image/png"
    std::span<const std::uint8_t> bytes;
};

// An answer of the remote client's request function: the status and the whole body.
struct Response {
    std::uint16_t status = 0;
    ByteBuffer body;

    // The body when the status is 200..299, else NetworkRequestFailed with `url`.
    Result<ByteBuffer> into_success(std::string url) &&;
};

// What one status poll yields.
struct PollMessage {
    std::optional<std::string> error;
    std::optional<std::string> output_download_url;
};

// Replies of the service.
struct RemoteExecutionCreateResponse {
    std::uint64_t id = 0;
    std::vector<std::string> input_upload_urls;

    // JsonParsingFailed when `text` is not such a record.
    static Result<RemoteExecutionCreateResponse> from_json(std::string_view text);
};

struct CloudRunStatusResponse {
    std::string status;
    std::optional<std::string> error;
    std::optional<std::string> output_download_url;

    static Result<CloudRunStatusResponse> from_json(std::string_view text);
};

// XXH3-128 over the operation, the input files and the arguments.
u128 remote_execution_computation_hash(std::string_view operation, std::span<const InputFile> files,
                                       std::span<const std::string> arguments);

// The execution request body: one compact JSON object with the keys "arguments",
// "graph_computation_hash" (64 lower-case hex digits), "input_files_content_types",
// "input_files_extension" and "operation", in that order.
Result<std::string> remote_execution_create_body(u128 hash, std::string_view operation,
                                                 std::span<const InputFile> files,
                                                 std::span<const std::string> arguments);

// The request function of the remote client, on the shared HTTP client: no redirect is
// followed and no status is refused. A URL that is not an absolute http or https URL gives
// InvalidURL; a client failure gives InternalUnexpected.
Task<Result<Response>> request(Method method, std::string url, HeaderMap headers, std::optional<ByteBuffer> body);

// Completes after `ms` milliseconds. The awaiting coroutine is suspended meanwhile, so no
// worker thread is held while it waits.
Task<void> sleep_ms(std::uint64_t ms);

class RemoteExecutor : public std::enable_shared_from_this<RemoteExecutor> {
public:
    // How long polling goes on and how long it waits between polls.
    struct Timing {
        std::chrono::milliseconds poll_interval{1000};
        double limit_secs = 300.0;
    };

    // `base_url` must be an absolute https URL (http only for loopback hosts) without query
    // or fragment; `access_token` must be a non-empty text that can be sent in a header.
    // UserInputError otherwise (the token never appears in the text).
    static Result<std::shared_ptr<RemoteExecutor>> create(std::string base_url, std::string access_token);
    // The same with other timing; for tests.
    static Result<std::shared_ptr<RemoteExecutor>> create_with_timing(std::string base_url, std::string access_token,
                                                                      Timing timing);

    const std::string& base_url() const noexcept { return base_url_; }
    const Timing& timing() const noexcept { return timing_; }

    // "X-SHARED-ACCESS-TOKEN" only.
    HeaderMap auth_headers() const;
    // auth_headers plus "Content-Type: application/json".
    HeaderMap json_headers() const;
    // base_url + "/talvo/remote-executions"
    std::string create_url() const;
    // base_url + "/talvo/remote-executions/" + id
    std::string execution_url(std::uint64_t id) const;

    // Create, poll until ready, download. RemoteExecutionFailure when the service reports an
    // error; Timeout after the polling limit.
    Task<Result<ByteBuffer>> do_remote_execution(std::string operation, std::vector<InputFile> files,
                                                 std::vector<std::string> arguments) const;
    // Registers the execution and uploads its files (skipped when the service answers 409);
    // returns the execution's id.
    Task<Result<std::uint64_t>> create_remote_execution(std::string operation, std::vector<InputFile> files,
                                                        std::vector<std::string> arguments) const;
    // Polls every `timing().poll_interval` until a message carries an error or a download URL,
    // for at most `limit_secs` seconds.
    Task<Result<PollMessage>> poll_until_ready(std::uint64_t id, double limit_secs) const;
    // One status poll. A "completed" reply without download URL and without error fails with
    // RemoteExecutionFailure "Remote execution completed without a download URL".
    Task<Result<PollMessage>> poll(std::uint64_t id) const;

    // The debug form; the access token is shown as <redacted>.
    std::string debug_string() const;

    // `e` with every occurrence of the access token in its texts replaced by <redacted>.
    Error scrub(Error e) const;

private:
    RemoteExecutor(std::string base_url, std::string access_token, Timing timing)
        : base_url_(std::move(base_url)), access_token_(std::move(access_token)), timing_(timing) {}

    const std::string base_url_;
    const std::string access_token_;
    const Timing timing_;
};

}  // namespace dl
