#include "network/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kit/async.h"
#include "network/fake_http_server.h"
#include "network/http_client.h"

namespace dl {
namespace {

using test::FakeHttpServer;
using test::RecordedRequest;
using test::Reply;

std::string text(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }
ByteBuffer bytes(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

Request make(Method method, std::string url) {
    Request r;
    r.method = method;
    r.url = std::move(url);
    return r;
}

Result<std::optional<ByteBuffer>> perform(Request r) { return block_on(std::move(r).perform()); }

TEST(Http, GetSendsHeadersAndQueryAndReturnsBody) {
    FakeHttpServer server([](const RecordedRequest&) { return Reply{200, {}, "hello"}; });
    Request r = make(Method::Get, server.url("/p?x=1"));
    r.headers = {{"X-Test", "yes"}};
    r.query = {{"y", "a b"}};
    auto body = block_on(get_bytes(std::move(r)));
    ASSERT_TRUE(body.ok()) << body.error().to_string();
    EXPECT_EQ(text(*body), "hello");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].line(), "GET /p?x=1&y=a+b");
    ASSERT_NE(seen[0].header("X-Test"), nullptr);
    EXPECT_EQ(*seen[0].header("X-Test"), "yes");
    EXPECT_EQ(seen[0].header("Content-Type"), nullptr);
}

TEST(Http, PutAndPostSendTheirBodyWithTheGivenContentType) {
    for (Method m : {Method::Put, Method::Post}) {
        FakeHttpServer server([](const RecordedRequest&) { return Reply{201, {}, "made"}; });
        Request r = make(m, server.url("/up"));
        r.headers = {{"Content-Type", "image/png"}};
        r.body = bytes(std::string("\x89PNG\0\x01", 6));
        auto body = perform(std::move(r));
        ASSERT_TRUE(body.ok()) << body.error().to_string();
        ASSERT_TRUE(body->has_value());
        EXPECT_EQ(text(**body), "made");
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, std::string(method_name(m)));
        EXPECT_EQ(seen[0].body, std::string("\x89PNG\0\x01", 6));
        EXPECT_EQ(*seen[0].header("Content-Type"), "image/png");
        EXPECT_EQ(seen[0].header("Expect"), nullptr);
    }
}

TEST(Http, BodylessPutSendsZeroLengthAndNoDefaultContentType) {
    FakeHttpServer server([](const RecordedRequest&) { return Reply{200, {}, ""}; });
    auto body = perform(make(Method::Put, server.url("/x")));
    ASSERT_TRUE(body.ok());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    ASSERT_NE(seen[0].header("Content-Length"), nullptr);
    EXPECT_EQ(*seen[0].header("Content-Length"), "0");
    EXPECT_EQ(seen[0].header("Content-Type"), nullptr);
}

TEST(Http, EmptyAnswersAreSuccessWithoutBody) {
    for (int status : {200, 204}) {
        FakeHttpServer server([status](const RecordedRequest&) { return Reply{status, {}, ""}; });
        auto body = perform(make(Method::Get, server.url("/e")));
        ASSERT_TRUE(body.ok());
        EXPECT_FALSE(body->has_value()) << status;
        auto bytes_ = block_on(get_bytes(make(Method::Get, server.url("/e"))));
        ASSERT_TRUE(bytes_.ok());
        EXPECT_TRUE(bytes_->empty());
    }
}

TEST(Http, StatusOutside2xxFailsNamingTheUrlAsGiven) {
    FakeHttpServer server([](const RecordedRequest&) { return Reply{404, {}, "missing"}; });
    Request r = make(Method::Get, server.url("/gone?x=1"));
    r.query = {{"y", "2"}};
    auto body = perform(std::move(r));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().code(), ErrorCode::NetworkRequestFailed);
    EXPECT_EQ(body.error().status_code(), 404);
    EXPECT_EQ(body.error().url(), server.url("/gone?x=1"));
    EXPECT_EQ(body.error().to_string(), "Network request failed: 404 at " + server.url("/gone?x=1"));
    EXPECT_EQ(server.lines(), std::vector<std::string>{"GET /gone?x=1&y=2"});
}

TEST(Http, Get301IsFollowedOnceWithTheSameHeadersAndWithoutQuery) {
    FakeHttpServer* self = nullptr;
    FakeHttpServer server([&self](const RecordedRequest& r) {
        if (r.target.rfind("/old", 0) == 0) return Reply{301, {{"Location", self->url("/new")}}, "moved"};
        return Reply{200, {}, "new body"};
    });
    self = &server;
    Request r = make(Method::Get, server.url("/old"));
    r.headers = {{"X-Keep", "1"}};
    r.query = {{"q", "v"}};
    auto body = block_on(get_bytes(std::move(r)));
    ASSERT_TRUE(body.ok()) << body.error().to_string();
    EXPECT_EQ(text(*body), "new body");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].line(), "GET /old?q=v");
    EXPECT_EQ(seen[1].line(), "GET /new");
    ASSERT_NE(seen[1].header("X-Keep"), nullptr);
}

TEST(Http, RedirectOutcomes) {
    struct Case {
        const char* name;
        Method method;
        int status;
        const char* location;  // "@" stands for the server's own /next URL; nullptr for none
        ErrorCode expected;
        int expected_status;
        std::size_t expected_requests;
    };
    const Case cases[] = {
            {"second 301 is final", Method::Get, 301, "@", ErrorCode::NetworkRequestFailed, 301, 2},
            {"301 without Location", Method::Get, 301, nullptr, ErrorCode::NetworkRequestFailed, 301, 1},
            {"relative Location", Method::Get, 301, "/next", ErrorCode::InvalidURL, 0, 1},
            {"redirect to file", Method::Get, 301, "file:///etc/passwd", ErrorCode::InvalidURL, 0, 1},
            {"redirect to ftp", Method::Get, 301, "ftp://example.com/x", ErrorCode::InvalidURL, 0, 1},
            {"POST answered 301", Method::Post, 301, "@", ErrorCode::NetworkRequestFailed, 301, 1},
            {"PUT answered 301", Method::Put, 301, "@", ErrorCode::NetworkRequestFailed, 301, 1},
            {"GET answered 302", Method::Get, 302, "@", ErrorCode::NetworkRequestFailed, 302, 1},
            {"GET answered 307", Method::Get, 307, "@", ErrorCode::NetworkRequestFailed, 307, 1},
            {"GET answered 308", Method::Get, 308, "@", ErrorCode::NetworkRequestFailed, 308, 1},
    };
    for (const Case& c : cases) {
        FakeHttpServer* self = nullptr;
        FakeHttpServer server([&](const RecordedRequest&) {
            Reply reply{c.status, {}, "redirect"};
            if (c.location) {
                reply.headers.emplace_back("Location",
                                           std::string(c.location) == "@" ? self->url("/next") : c.location);
            }
            return reply;
        });
        self = &server;
        auto body = perform(make(c.method, server.url("/start")));
        ASSERT_FALSE(body.ok()) << c.name;
        EXPECT_EQ(body.error().code(), c.expected) << c.name << ": " << body.error().to_string();
        if (c.expected == ErrorCode::NetworkRequestFailed) {
            EXPECT_EQ(body.error().status_code(), c.expected_status) << c.name;
            EXPECT_EQ(body.error().url(), server.url("/start")) << c.name;
        } else {
            EXPECT_EQ(body.error().to_string(), "Invalid URL") << c.name;
        }
        EXPECT_EQ(server.requests().size(), c.expected_requests) << c.name;
    }
}

TEST(Http, OnlyHttpAndHttpsAreFetched) {
    for (const char* url : {"file:///etc/passwd", "ftp://example.com/x", "gopher://example.com/", "data:,hello"}) {
        auto body = perform(make(Method::Get, url));
        ASSERT_FALSE(body.ok()) << url;
        EXPECT_EQ(body.error().code(), ErrorCode::InvalidURL) << url;
    }
    for (const char* url : {"photos/cat.png", "/etc/passwd", ""}) {
        auto body = perform(make(Method::Get, url));
        ASSERT_FALSE(body.ok()) << url;
        EXPECT_EQ(body.error().to_string(), "String is not a URL") << url;
    }
}

TEST(Http, GetBytesRefusesOtherMethodsWithoutSending) {
    FakeHttpServer server([](const RecordedRequest&) { return Reply{200, {}, "x"}; });
    auto body = block_on(get_bytes(make(Method::Put, server.url("/x"))));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().to_string(), "Internal error: get_bytes only supports GET requests");
    EXPECT_TRUE(server.requests().empty());
}

TEST(Http, HeaderLineBreaksAreRefusedBeforeSending) {
    FakeHttpServer server([](const RecordedRequest&) { return Reply{200, {}, "x"}; });
    Request r = make(Method::Get, server.url("/x"));
    r.headers = {{"X-Value", "a\r\nX-Injected: 1"}};
    auto body = perform(std::move(r));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().code(), ErrorCode::InvalidInput);
    EXPECT_EQ(body.error().to_string().find("X-Injected"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

TEST(Http, ClientFailuresAreInternalErrors) {
    std::string closed_url;
    {
        FakeHttpServer server([](const RecordedRequest&) { return Reply{}; });
        closed_url = server.url("/x");
    }
    auto refused = perform(make(Method::Get, closed_url));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::InternalUnexpected);
    EXPECT_FALSE(refused.error().description().empty());

    // The per-request limit (shortened here) ends a request that gets no answer.
    FakeHttpServer silent([](const RecordedRequest&) {
        Reply r;
        r.hang = true;
        return r;
    });
    const auto saved = http::request_timeout();
    http::set_request_timeout(std::chrono::milliseconds(300));
    auto timed_out = perform(make(Method::Get, silent.url("/slow")));
    http::set_request_timeout(saved);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().code(), ErrorCode::InternalUnexpected);
    EXPECT_NE(timed_out.error().description().find("imed out"), std::string::npos) << timed_out.error().description();
}

// Requests awaited on a pool of one worker: both are in flight at once, so the worker was
// never blocked waiting for the first answer (the server answers only when both arrived).
TEST(Http, RequestsDoNotHoldAWorker) {
    FakeHttpServer server([](const RecordedRequest& r) { return Reply{200, {}, r.target}; });
    server.hold_until(2);
    auto pool = ThreadPool::create(1).value();
    auto a = pool->spawn(get_bytes(make(Method::Get, server.url("/a"))));
    auto b = pool->spawn(get_bytes(make(Method::Get, server.url("/b"))));
    auto ra = a.wait();
    auto rb = b.wait();
    ASSERT_TRUE(ra.ok()) << ra.error().to_string();
    ASSERT_TRUE(rb.ok()) << rb.error().to_string();
    EXPECT_EQ(text(*ra), "/a");
    EXPECT_EQ(text(*rb), "/b");
}

TEST(Http, ConnectionsAreReused) {
    FakeHttpServer server([](const RecordedRequest&) { return Reply{200, {}, "k"}; });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(perform(make(Method::Get, server.url("/k"))).ok());
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connections_accepted(), 1u);
}

}  // namespace
}  // namespace dl
