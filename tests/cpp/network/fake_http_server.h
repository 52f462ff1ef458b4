// A tiny single-threaded HTTP/1.1 server on 127.0.0.1 for tests: an ephemeral port, one
// thread of its own serving every connection through poll(), keep-alive, bodies by
// Content-Length. Every request is recorded; a handler decides each answer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dl::test {

// Serves scripted HTTP answers to a test from one background thread. That thread collects bytes
// for each connection, cuts whole requests out of them, records each one and holds it until enough
// are waiting, then sends what the handler returns. The handler therefore runs on the server
// thread, not the test's. The recorded requests, the accept count and the hold threshold are
// shared with the test under a mutex; the connections and held requests belong to the server
// thread until the destructor has joined it.
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Names compare without regard to case, as HTTP requires. The first match wins, null means
    // absent, and the pointer lives only as long as this record.
    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(a) == std::tolower(b);
                })) {
                return &v;
            }
        }
        return nullptr;
    }
    std::string line() const { return method + " " + target; }
};

// Content-Length is added when the answer is sent, so it does not belong in the headers here.
struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool hang = false;  // never answer
};

class FakeHttpServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listen_fd_ < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free one; getsockname then tells which.
        addr.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind");
        if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen");
        socklen_t len = sizeof(addr);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
        // Started last, because run() uses the listener and the pipe. The port is not written
        // after this, so port() needs no lock.
        thread_ = std::thread([this] { run(); });
    }

    // The byte in the pipe wakes poll() at once. The join has to come before the closes, since the
    // thread uses these descriptors until it returns.
    ~FakeHttpServer() {
        char b = 1;
        [[maybe_unused]] auto w = ::write(stop_pipe_[1], &b, 1);
        thread_.join();
        for (auto& c : connections_) ::close(c.fd);
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view target) const { return base() + std::string(target); }

    // Returns a copy, as the server thread may append while the caller reads.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counts closed connections too; a count below the number of requests shows that connections
    // were reused.
    std::size_t connections_accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.line());
        return out;
    }

    // Answers are held back until `n` requests wait for one, then all are given.
    void hold_until(std::size_t n) {
        // The threshold is read when a request arrives, so lowering it does not release those
        // already waiting until another one comes in.
        std::lock_guard lock(mutex_);
        hold_until_ = n;
    }

private:
    struct Connection {
        int fd;
        // Bytes received but not yet consumed: part of a request, or several.
        std::string in;
    };
    struct Held {
        int fd;
        RecordedRequest request;
    };

    void run() {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({stop_pipe_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            // Slots 0 and 1 are the stop pipe and the listener; connections start at 2. The list
            // is rebuilt each round, so a new connection is polled from the next round on.
            for (auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
            // Looked at first, so stopping wins over pending requests.
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept(listen_fd_, nullptr, nullptr);
                if (fd >= 0) {
                    connections_.push_back({fd, {}});
                    std::lock_guard lock(mutex_);
                    ++accepted_;
                }
            }
            // Closing waits until the scan is over, so each descriptor in fds still has its
            // connection when it is looked up.
            std::vector<int> closed;
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                // Found by descriptor rather than by position.
                Connection& c = *std::find_if(connections_.begin(), connections_.end(),
                                              [&](const Connection& x) { return x.fd == fds[i].fd; });
                char buf[65536];
                ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
                // Zero means the peer closed, a negative value an error; both drop the connection.
                if (n <= 0) {
                    closed.push_back(c.fd);
                    continue;
                }
                // One read may bring half a request or several, so requests are taken until no
                // whole one is left.
                c.in.append(buf, static_cast<std::size_t>(n));
                while (auto request = take_request(c.in)) handle(c.fd, std::move(*request));
            }
            for (int fd : closed) {
                ::close(fd);
                connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                                  [&](const Connection& x) { return x.fd == fd; }),
                                   connections_.end());
                // A closed descriptor's number can be given to a later connection, which must not
                // receive the old answer.
                held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.fd == fd; }),
                            held_.end());
            }
        }
    }

    // Leaves the buffer untouched until headers and body have both arrived in full, then removes
    // exactly that request.
    static std::optional<RecordedRequest> take_request(std::string& in) {
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) return std::nullopt;
        RecordedRequest r;
        std::string head = in.substr(0, end);
        std::size_t pos = head.find("\r\n");
        std::string first = head.substr(0, pos);
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4.
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t content_length = 0;
        while (pos != std::string::npos) {
            // pos stands on the line break before the header, so the header starts at pos + 2.
            std::size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            pos = next;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(name, value);
        }
        if (const std::string* cl = r.header("Content-Length")) content_length = std::stoul(*cl);
        if (in.size() < end + 4 + content_length) return std::nullopt;
        r.body = in.substr(end + 4, content_length);
        in.erase(0, end + 4 + content_length);
        return r;
    }

    void handle(int fd, RecordedRequest request) {
        std::size_t gate;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            // Copied so that the lock is released before the handler runs, which may then call
            // requests() without deadlock.
            gate = hold_until_;
        }
        held_.push_back({fd, std::move(request)});
        // With a threshold of 2, the first request returns here and the second gets both answered,
        // in order of arrival.
        if (held_.size() < gate) return;
        std::vector<Held> ready;
        ready.swap(held_);
        for (auto& h : ready) answer(h.fd, handler_(h.request));
    }

    static const char* reason(int status) {
        switch (status) {
            case 200: return "OK";
            case 204: return "No Content";
            case 301: return "Moved Permanently";
            case 302: return "Found";
            case 404: return "Not Found";
            case 409: return "Conflict";
            default: return "Status";
        }
    }

    static void answer(int fd, const Reply& reply) {
        // The connection stays open and silent, while the server goes on with others.
        if (reply.hang) return;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
        // A 204 carries neither a body nor a Content-Length.
        if (reply.status != 204) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "\r\n";
        if (reply.status != 204) out += reply.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            // MSG_NOSIGNAL turns a vanished client into an error return; SIGPIPE would end the
            // test process. A send may be partial, hence the loop.
            ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    Handler handler_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<Connection> connections_;
    std::vector<Held> held_;
    // Guards the three members below it.
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::size_t hold_until_ = 1;
    std::size_t accepted_ = 0;
};

}  // namespace dl::test
