// A scripted remote execution service on loopback, for the tests of the remote
// execution client and of the nodes that call it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "network/fake_http_server.h"
#include "network/remote_executor.h"

namespace dl::test {

// Plays the service side of a remote execution: creation, uploads, status polls and the result
// download, each answered from fields the test sets. The server thread reads those fields without
// a lock, so they should be set before the first request. The URLs handed out point back at the
// same server, so a client following them stays on loopback.
inline constexpr const char* kRemoteToken = "tok-S3CRET-7f1e";

// A scripted remote execution service on loopback.
struct FakeService {
    int create_status = 200;
    std::string create_body;  // empty: id 42 and one upload URL per entry of `upload_count`
    std::size_t upload_count = 1;
    int upload_status = 200;
    std::vector<std::string> statuses;  // successive status replies; the last one repeats
    int download_status = 200;
    std::string result = "RESULT-BYTES";

    // Atomic because the server thread counts while the test may read.
    std::atomic<std::size_t> polls{0};
    // Declared last and so destroyed first: its destructor joins the thread before the fields the
    // handler reads go away.
    std::unique_ptr<FakeHttpServer> server;

    FakeService() {
        server = std::make_unique<FakeHttpServer>([this](const RecordedRequest& r) { return handle(r); });
    }

    std::string url(std::string_view target) const { return server->url(target); }
    std::string completed() const {
        return R"({"status":"completed","error":null,"output_download_url":")" + url("/download?sig=xyz") + "\"}";
    }

    Reply handle(const RecordedRequest& r) {
        if (r.method == "POST" && r.target == "/talvo/remote-executions") {
            std::string body = create_body;
            if (body.empty()) {
                body = R"({"id":42,"input_upload_urls":[)";
                // A count of 2 gives /upload/0 and /upload/1; 0 gives an empty list.
                for (std::size_t i = 0; i < upload_count; ++i) {
                    if (i) body += ",";
                    body += "\"" + url("/upload/" + std::to_string(i) + "?sig=abc") + "\"";
                }
                body += "]}";
            }
            return Reply{create_status, {}, body};
        }
        if (r.method == "PUT" && r.target.rfind("/upload/", 0) == 0) return Reply{upload_status, {}, ""};
        if (r.method == "PUT" && r.target.rfind("/talvo/remote-executions/", 0) == 0) return Reply{200, {}, "ok"};
        if (r.method == "GET" && r.target.rfind("/talvo/remote-executions/", 0) == 0) {
            std::size_t i = polls++;
            // With two statuses, polls 0, 1, 2 get entries 0, 1, 1. Without any, the first poll
            // already reports completion.
            const std::string& s = statuses.empty() ? completed() : statuses[std::min(i, statuses.size() - 1)];
            return Reply{200, {}, s};
        }
        if (r.method == "GET" && r.target.rfind("/download", 0) == 0) return Reply{download_status, {}, result};
        // Any other request gets a 500, so a wrong path or method shows up as a failure.
        return Reply{500, {}, "unexpected"};
    }

    std::shared_ptr<RemoteExecutor> executor(double limit_secs = 10.0) const {
        RemoteExecutor::Timing timing;
        // Short, so that tests with several polls stay quick.
        timing.poll_interval = std::chrono::milliseconds(10);
        timing.limit_secs = limit_secs;
        return RemoteExecutor::create_with_timing(server->base(), kRemoteToken, timing).value();
    }
};

}  // namespace dl::test
