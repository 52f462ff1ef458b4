#include "network/remote_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "kit/async.h"
#include "network/fake_http_server.h"
#include "network/fake_remote_service.h"

namespace dl {
namespace {

using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;

constexpr const char* kToken = test::kRemoteToken;
using test::FakeService;

std::string text(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }

const std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0, 1, 2};

std::vector<InputFile> one_png() { return {InputFile{"png", "image/png", std::span<const std::uint8_t>(kPng)}}; }

Result<ByteBuffer> run(const RemoteExecutor& ex, std::vector<InputFile> files = one_png(),
                       std::vector<std::string> args = {"<0>"}, std::string op = "foreground_matte") {
    return block_on(ex.do_remote_execution(std::move(op), std::move(files), std::move(args)));
}

// The hash, assembled here byte by byte.
std::string expected_hash_hex(const std::string& op, const std::vector<InputFile>& files,
                              const std::vector<std::string>& args) {
    std::string buf = op + '\xFF';
    auto u64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) buf += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    for (const auto& f : files) {
        buf += f.extension + '\xFF' + f.content_type + '\xFF';
        u64(f.bytes.size());
        buf.append(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
    }
    u64(args.size());
    for (const auto& a : args) buf += a + '\xFF';
    XXH128_hash_t h = XXH3_128bits(buf.data(), buf.size());
    char hex[65];
    std::snprintf(hex, sizeof(hex), "%032x%016llx%016llx", 0u, static_cast<unsigned long long>(h.high64),
                  static_cast<unsigned long long>(h.low64));
    return hex;
}

TEST(RemoteExecutor, FullExchangeSendsExactRequests) {
    FakeService service;
    service.statuses = {R"({"status":"running"})", R"({"status":"running","error":null})", service.completed()};
    auto result = run(*service.executor());
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(text(*result), "RESULT-BYTES");

    auto seen = service.server->requests();
    std::vector<std::string> lines;
    for (const auto& r : seen) lines.push_back(r.line());
    EXPECT_EQ(lines, (std::vector<std::string>{"POST /talvo/remote-executions", "PUT /upload/0?sig=abc",
                                               "PUT /talvo/remote-executions/42", "GET /talvo/remote-executions/42",
                                               "GET /talvo/remote-executions/42", "GET /talvo/remote-executions/42",
                                               "GET /download?sig=xyz"}));
    ASSERT_EQ(seen.size(), 7u);

    // Create: token, JSON content type, the compact sorted body.
    const RecordedRequest& create = seen[0];
    ASSERT_NE(create.header("X-SHARED-ACCESS-TOKEN"), nullptr);
    EXPECT_EQ(*create.header("X-SHARED-ACCESS-TOKEN"), kToken);
    EXPECT_EQ(*create.header("Content-Type"), "application/json");
    const std::string hash = expected_hash_hex("foreground_matte", one_png(), {"<0>"});
    EXPECT_EQ(hash.substr(0, 32), std::string(32, '0'));
    EXPECT_EQ(create.body, R"({"arguments":["<0>"],"graph_computation_hash":")" + hash +
                                   R"(","input_files_content_types":["image/png"],"input_files_extension":["png"],)"
                                   R"("operation":"foreground_matte"})");

    // Upload: the file's bytes and content type, no token.
    const RecordedRequest& upload = seen[1];
    EXPECT_EQ(upload.body, std::string(reinterpret_cast<const char*>(kPng), sizeof(kPng)));
    EXPECT_EQ(*upload.header("Content-Type"), "image/png");
    EXPECT_EQ(upload.header("X-SHARED-ACCESS-TOKEN"), nullptr);

    // After-upload request and polls: token, no body.
    for (std::size_t i = 2; i <= 5; ++i) {
        ASSERT_NE(seen[i].header("X-SHARED-ACCESS-TOKEN"), nullptr) << i;
        EXPECT_EQ(*seen[i].header("X-SHARED-ACCESS-TOKEN"), kToken);
        EXPECT_TRUE(seen[i].body.empty());
    }
    // Download: no token.
    EXPECT_EQ(seen[6].header("X-SHARED-ACCESS-TOKEN"), nullptr);
}

TEST(RemoteExecutor, NoInputFilesStillSendsTheAfterUploadRequest) {
    FakeService service;
    service.upload_count = 0;
    auto result = run(*service.executor(), {}, {"a", "b"}, "sam3_image");
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    auto seen = service.server->requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].body,
              R"({"arguments":["a","b"],"graph_computation_hash":")" + expected_hash_hex("sam3_image", {}, {"a", "b"}) +
                      R"(","input_files_content_types":[],"input_files_extension":[],"operation":"sam3_image"})");
    EXPECT_EQ(seen[1].line(), "PUT /talvo/remote-executions/42");
}

TEST(RemoteExecutor, HashFollowsFilesAndArguments) {
    const std::uint8_t a[] = {1, 2, 3};
    const std::uint8_t b[] = {1, 2, 4};
    std::vector<InputFile> fa{{"png", "image/png", a}}, fb{{"png", "image/png", b}};
    std::vector<InputFile> ab{{"png", "image/png", a}, {"jpg", "image/jpeg", b}};
    std::vector<InputFile> ba{{"jpg", "image/jpeg", b}, {"png", "image/png", a}};
    std::vector<std::string> args{"x"};
    const u128 h = remote_execution_computation_hash("op", fa, args);
    EXPECT_EQ(h, remote_execution_computation_hash("op", fa, args));
    EXPECT_NE(h, remote_execution_computation_hash("op", fb, args));
    EXPECT_NE(remote_execution_computation_hash("op", ab, args), remote_execution_computation_hash("op", ba, args));
    // Field boundaries are marked: moving a byte from the operation to an argument changes it.
    EXPECT_NE(remote_execution_computation_hash("opx", {}, std::vector<std::string>{""}),
              remote_execution_computation_hash("op", {}, std::vector<std::string>{"x"}));
    auto body = remote_execution_create_body(h, "op", fa, args);
    ASSERT_TRUE(body.ok());
    EXPECT_NE(body->find(expected_hash_hex("op", fa, args)), std::string::npos);
}

TEST(RemoteExecutor, CreateBodyEscapesAndRefusesInvalidText) {
    std::vector<std::string> args{"caf\xC3\xA9 \"q\"\n\\"};
    auto body = remote_execution_create_body(0, "op", {}, args);
    ASSERT_TRUE(body.ok());
    EXPECT_NE(body->find(R"(["caf)"
                         "\xC3\xA9"
                         R"( \"q\"\n\\"])"),
              std::string::npos)
            << *body;
    EXPECT_NE(body->find(std::string(64, '0')), std::string::npos);

    std::vector<std::string> bad{"\xFF\xFE"};
    auto refused = remote_execution_create_body(0, "op", {}, bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::UserInputError);
    EXPECT_EQ(refused.error().to_string().rfind("User input error: Failed to serialize remote execution request: ", 0),
              0u)
            << refused.error().to_string();
}

TEST(RemoteExecutor, ConflictSkipsUploadsAndPollsTheKnownExecution) {
    FakeService service;
    service.create_status = 409;
    service.create_body = R"({"input_upload_urls":[],"id":7})";
    auto result = run(*service.executor());
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(service.server->lines(),
              (std::vector<std::string>{"POST /talvo/remote-executions", "GET /talvo/remote-executions/7",
                                        "GET /download?sig=xyz"}));
}

TEST(RemoteExecutor, ConflictWithUnreadableBodyFails) {
    FakeService service;
    service.create_status = 409;
    service.create_body = "already there";
    auto result = run(*service.executor());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), ErrorCode::JsonParsingFailed);
    EXPECT_EQ(service.server->requests().size(), 1u);
}

TEST(RemoteExecutor, ServiceErrorsEndTheExecutionWithoutDownload) {
    struct Case {
        const char* name;
        std::string status;
    };
    const std::string url = "\"http://127.0.0.1:1/download?sig=1\"";
    const Case cases[] = {
            {"failed", R"({"status":"failed","error":"GPU exploded"})"},
            {"error while running", R"({"status":"running","error":"GPU exploded"})"},
            {"completed with url and error",
             R"({"status":"completed","output_download_url":)" + url + R"(,"error":"GPU exploded"})"},
            {"array form", R"(["failed","GPU exploded",null])"},
    };
    for (const Case& c : cases) {
        FakeService service;
        service.statuses = {c.status};
        auto result = run(*service.executor());
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().to_string(), "Remote execution failed: GPU exploded") << c.name;
        EXPECT_EQ(service.polls.load(), 1u) << c.name;
        for (const auto& line : service.server->lines()) EXPECT_EQ(line.find("/download"), std::string::npos);
    }
}

TEST(RemoteExecutor, DownloadUrlCountsOnlyWhenCompleted) {
    FakeService service;
    service.statuses = {R"({"status":"running","output_download_url":")" + service.url("/download?early") + "\"}",
                        R"({"status":"Completed","output_download_url":")" + service.url("/download?early") + "\"}",
                        service.completed()};
    auto result = run(*service.executor());
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(service.polls.load(), 3u);
    EXPECT_EQ(service.server->lines().back(), "GET /download?sig=xyz");
}

TEST(RemoteExecutor, CompletedWithoutDownloadUrlFailsAtOnce) {
    FakeService service;
    service.statuses = {R"({"status":"completed"})"};
    auto result = run(*service.executor());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), ErrorCode::RemoteExecutionFailure);
    EXPECT_EQ(result.error().to_string(), "Remote execution failed: Remote execution completed without a download URL");
    EXPECT_EQ(service.polls.load(), 1u);
}

TEST(RemoteExecutor, PollingStopsAtTheLimit) {
    FakeService service;
    service.statuses = {R"({"status":"running"})"};
    const auto start = std::chrono::steady_clock::now();
    auto result = run(*service.executor(0.25));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), ErrorCode::Timeout);
    EXPECT_EQ(result.error().timeout_secs(), 0.25);
    EXPECT_EQ(result.error().to_string(), "Operation timed out after 0.25 seconds");
    EXPECT_GE(service.polls.load(), 3u);
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 5.0);
}

TEST(RemoteExecutor, SleepMsWaitsWithoutHoldingTheWorker) {
    auto pool = ThreadPool::create(1).value();
    const auto start = std::chrono::steady_clock::now();
    auto sleeper = pool->spawn(sleep_ms(200));
    // The one worker stays free for other tasks while the sleeper waits.
    auto other = pool->spawn([]() -> Task<int> { co_return 7; }());
    EXPECT_EQ(other.wait(), 7);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    sleeper.wait();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(RemoteExecutor, DefaultTimingIsOneSecondForFiveMinutes) {
    auto ex = RemoteExecutor::create("https://remote.example.com", kToken).value();
    EXPECT_EQ(ex->timing().poll_interval, std::chrono::milliseconds(1000));
    EXPECT_EQ(ex->timing().limit_secs, 300.0);
    EXPECT_EQ(ex->create_url(), "https://remote.example.com/talvo/remote-executions");
    EXPECT_EQ(ex->execution_url(18446744073709551615ull),
              "https://remote.example.com/talvo/remote-executions/18446744073709551615");
    EXPECT_EQ(Error::Timeout(ex->timing().limit_secs).to_string(), "Operation timed out after 300 seconds");
}

TEST(RemoteExecutor, UploadUrlCountMustMatch) {
    FakeService service;
    service.upload_count = 2;
    auto result = run(*service.executor());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "User input error: Expected 1 input upload URLs, received 2");
    EXPECT_EQ(service.server->requests().size(), 1u);
}

TEST(RemoteExecutor, FailedUploadEndsTheExecutionAndHidesTheSignature) {
    FakeService service;
    service.upload_count = 2;
    service.upload_status = 403;
    std::vector<InputFile> files = one_png();
    files.push_back(files[0]);
    auto result = run(*service.executor(), files);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), ErrorCode::NetworkRequestFailed);
    EXPECT_EQ(result.error().to_string(), "Network request failed: 403 at " + service.url("/upload/0"));
    EXPECT_EQ(service.server->lines(),
              (std::vector<std::string>{"POST /talvo/remote-executions", "PUT /upload/0?sig=abc"}));
}

TEST(RemoteExecutor, FailedDownloadHidesTheSignature) {
    FakeService service;
    service.download_status = 404;
    auto result = run(*service.executor());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "Network request failed: 404 at " + service.url("/download"));
    EXPECT_EQ(result.error().to_string().find("sig"), std::string::npos);
}

TEST(RemoteExecutor, CreateFailureNamesTheCreateUrl) {
    FakeService service;
    service.create_status = 500;
    auto result = run(*service.executor());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "Network request failed: 500 at " + service.url("/talvo/remote-executions"));
}

TEST(RemoteExecutor, UnreadableReplyUrlsAreInvalid) {
    FakeService service;
    service.create_body = R"({"id":42,"input_upload_urls":["file:///etc/passwd"]})";
    auto result = run(*service.executor());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), ErrorCode::InvalidURL);
    EXPECT_EQ(service.server->requests().size(), 1u);
}

TEST(RemoteExecutor, AccessTokenNeverAppearsInErrorTexts) {
    const std::string token = kToken;
    auto check = [&](const Error& e, const char* what) {
        EXPECT_EQ(e.to_string().find(token), std::string::npos) << what << ": " << e.to_string();
        EXPECT_EQ(e.debug_string().find(token), std::string::npos) << what << ": " << e.debug_string();
    };
    {
        FakeService service;
        service.statuses = {R"({"status":"failed","error":"token )" + token + R"( is not allowed"})"};
        auto result = run(*service.executor());
        ASSERT_FALSE(result.ok());
        check(result.error(), "service error");
        EXPECT_EQ(result.error().to_string(), "Remote execution failed: token <redacted> is not allowed");
    }
    {
        FakeService service;
        service.statuses = {R"({"status":")" + token + R"(","status":"x"})"};
        auto result = run(*service.executor());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().to_string(), "JSON parsing failed: duplicate field `status`");
    }
    {
        FakeService service;
        service.statuses = {R"({"status":1,"error":")" + token + R"("})"};
        service.create_body = R"({"id":")" + token + R"(","input_upload_urls":[]})";
        auto result = run(*service.executor());
        ASSERT_FALSE(result.ok());
        check(result.error(), "reply echoing the token");
    }
    auto ex = RemoteExecutor::create("https://remote.example.com", token).value();
    EXPECT_EQ(ex->debug_string(),
              "RemoteExecutor { base_url: \"https://remote.example.com\", access_token: <redacted> }");
    auto bad = RemoteExecutor::create("https://remote.example.com", token + "\r\nX-Evil: 1");
    ASSERT_FALSE(bad.ok());
    check(bad.error(), "bad token");
}

TEST(RemoteExecutor, BaseUrlMustBeHttpsUnlessLoopback) {
    for (const char* ok : {"https://remote.example.com", "https://remote.example.com/prefix", "http://127.0.0.1:8080",
                           "http://localhost:9000", "http://[::1]:7000"}) {
        EXPECT_TRUE(RemoteExecutor::create(ok, kToken).ok()) << ok;
    }
    for (const char* bad : {"http://remote.example.com", "http://10.0.0.1", "ftp://remote.example.com", "file:///tmp",
                            "remote.example.com", "https://remote.example.com?x=1", "https://remote.example.com#f"}) {
        auto r = RemoteExecutor::create(bad, kToken);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().code(), ErrorCode::UserInputError) << bad;
    }
    EXPECT_FALSE(RemoteExecutor::create("https://remote.example.com", "").ok());
}

TEST(RemoteExecutor, CreateReplyReading) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
            {R"({"id":5,"input_upload_urls":["u"],"other":{"x":[1,2]}})", nullptr},
            {R"([5,["u"]])", nullptr},
            {" \t\r\n{\"input_upload_urls\":[\"u\"],\"id\":5}\n", nullptr},
            {R"({"id":5,"id":6,"input_upload_urls":["u"]})", "duplicate field `id`"},
            {R"({"id":5})", "missing field `input_upload_urls`"},
            {R"({"input_upload_urls":[]})", "missing field `id`"},
            {R"([5])", "invalid length 1, expected struct RemoteExecutionCreateResponse with 2 elements"},
            {R"([5,[],3])", "invalid length 3, expected struct RemoteExecutionCreateResponse with 2 elements"},
            {R"("5")", "invalid type: string \"5\", expected struct RemoteExecutionCreateResponse"},
            {R"({"id":-1,"input_upload_urls":[]})", "invalid value: integer `-1`, expected u64"},
            {R"({"id":1.5,"input_upload_urls":[]})", "invalid type: floating point `1.5`, expected u64"},
            {R"({"id":1,"input_upload_urls":[3]})", "invalid type: integer `3`, expected a string"},
            {R"({"id":1,"input_upload_urls":null})", "invalid type: null, expected a sequence"},
    };
    for (const Case& c : cases) {
        auto r = RemoteExecutionCreateResponse::from_json(c.json);
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().to_string();
            EXPECT_EQ(r->id, 5u);
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error().to_string(), std::string("JSON parsing failed: ") + c.error) << c.json;
    }
    auto trailing = RemoteExecutionCreateResponse::from_json(R"({"id":1,"input_upload_urls":[]} x)");
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error().code(), ErrorCode::JsonParsingFailed);
}

TEST(RemoteExecutor, StatusReplyReading) {
    auto full = CloudRunStatusResponse::from_json(R"(["completed",null,"https://d/x"])");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->status, "completed");
    EXPECT_FALSE(full->error);
    EXPECT_EQ(full->output_download_url, "https://d/x");

    auto sparse = CloudRunStatusResponse::from_json(R"({"status":"queued","extra":1})");
    ASSERT_TRUE(sparse.ok());
    EXPECT_FALSE(sparse->error);
    EXPECT_FALSE(sparse->output_download_url);

    const std::pair<const char*, const char*> failures[] = {
            {R"({"error":"x"})", "missing field `status`"},
            {R"({"status":"a","error":null,"error":"b"})", "duplicate field `error`"},
            {R"(["running",null])", "invalid length 2, expected struct CloudRunStatusResponse with 3 elements"},
            {R"({"status":"a","output_download_url":5})", "invalid type: integer `5`, expected a string"},
            {R"(true)", "invalid type: boolean `true`, expected struct CloudRunStatusResponse"},
    };
    for (const auto& [json, error] : failures) {
        auto r = CloudRunStatusResponse::from_json(json);
        ASSERT_FALSE(r.ok()) << json;
        EXPECT_EQ(r.error().to_string(), std::string("JSON parsing failed: ") + error) << json;
    }
}

TEST(RemoteExecutor, ExecutionsRunOnThePool) {
    FakeService service;
    service.statuses = {R"({"status":"running"})", R"({"status":"running"})", service.completed()};
    auto ex = service.executor();
    auto pool = ThreadPool::create(1).value();
    auto handle = pool->spawn(ex->do_remote_execution("foreground_matte", one_png(), {"<0>"}));
    auto result = handle.wait();
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(text(*result), "RESULT-BYTES");
}

}  // namespace
}  // namespace dl
