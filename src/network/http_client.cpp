/*
 * Sends HTTP exchanges through libcurl on one background thread and hands each result back to the
 * coroutine waiting for it. send() checks the headers, wraps the exchange in a Job with the
 * sending half of a OneShot, and submits it to the process's Client. The I/O thread collects
 * submitted jobs, configures a curl handle for each and drives them all with one multi handle,
 * while the callbacks fill the job's Answer. finish() or fail() then sends the outcome. Jobs cross
 * between threads only through the incoming list, under its mutex; afterwards the I/O thread alone
 * touches them.
 */
#include "network/http_client.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>

namespace dl::http {

namespace {

// Further requests to the same host wait inside libcurl for a free connection. The idle pool is
// four times this, 200.
constexpr long kMaxConnectionsPerHost = 50;

#ifdef DL_BUILT_IN_ROOT_CERTIFICATES
// PEM bundle of the public root certificates HTTPS servers are verified against.
constexpr char kRootCertificates[] =
#include "network/root_certificates.inc"
        ;
#endif
// Read when a request is configured, so a change affects requests started later, not those in
// flight.
std::atomic<std::int64_t> g_timeout_ms{60'000};

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL of its text, hence the extra test for '\0'.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::optional<Error> check_header(const std::string& name, const std::string& value) {
    if (name.empty()) return Error::InvalidInput("an HTTP header has an empty name");
    for (char c : name) {
        if (!is_token_char(c)) return Error::InvalidInput("an HTTP header name holds a character that is not allowed");
    }
    for (char c : value) {
        // The value is pasted into a "name: value" line, where a line break would end the header
        // and begin another, and a NUL would cut the C string short.
        if (c == '\r' || c == '\n' || c == '\0') {
            return Error::InvalidInput("the value of the HTTP header \"" + name +
                                       "\" holds a line break or NUL character");
        }
    }
    return std::nullopt;
}

using Sender = OneShot<Result<Answer>>::Sender;

// One request in flight, owned by the I/O thread.
struct Job {
    // Kept until the transfer ends because libcurl reads the body straight from it without a copy.
    Exchange exchange;
    Sender sender;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    Answer answer;
    bool in_final_headers = false;
    bool headers_complete = false;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // libcurl holds raw pointers to this object, its header list and its error buffer. The handle
    // is cleaned up here, before the members are destroyed; moving the owning unique_ptr leaves
    // the address unchanged.
    ~Job() {
        if (header_list) curl_slist_free_all(header_list);
        if (easy) curl_easy_cleanup(easy);
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* job = static_cast<Job*>(user);
    const std::size_t n = size * count;
    job->answer.body.insert(job->answer.body.end(), reinterpret_cast<std::uint8_t*>(data),
                            reinterpret_cast<std::uint8_t*>(data) + n);
    // Any other count would make libcurl abort the transfer as a write error.
    return n;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included. The flags record whether the headers of a final answer have fully arrived, which
// finish() needs to judge a transfer that broke off.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* job = static_cast<Job*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim (1xx) answer's headers are dropped.
        job->answer.headers.clear();
        job->in_final_headers = true;
        job->headers_complete = false;
        // "HTTP/1.1 204 No Content"
        auto sp = line.find(' ');
        int status = 0;
        if (sp != std::string_view::npos) {
            // For "HTTP/1.1 204 No Content" the space is at index 8, the digits build 2, 20, 204,
            // and the next space ends the loop. Stopping above 999 keeps a long run of digits from
            // overflowing.
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                status = status * 10 + (line[i] - '0');
                if (status > 999) break;
            }
        }
        // After "HTTP/1.1 103 Early Hints" the blank line must not count as the end of the
        // headers, since the real answer is still to come.
        if (status >= 100 && status < 200) job->in_final_headers = false;
        return n;
    }
    if (line.empty()) {
        if (job->in_final_headers) job->headers_complete = true;
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    job->answer.headers.emplace_back(std::string(name), std::string(value));
    return n;
}

class Client {
public:
    static Client& shared() {
        // Kept for the life of the process: never destroyed, so that no exit-time
        // destructor races the I/O thread. A forked child, where the parent's I/O thread
        // does not exist, makes a client of its own.
        static std::atomic<Client*> current{nullptr};
        static std::mutex making;
        // The acquire load pairs with the release store below, so a caller that sees the pointer
        // also sees the finished object. The common case takes no lock.
        Client* client = current.load(std::memory_order_acquire);
        if (client && client->generation_ == process_generation()) return *client;
        std::lock_guard lock(making);
        // Looked at again under the lock: another thread may have made the client while this one
        // waited, and a second client would mean a second I/O thread.
        client = current.load(std::memory_order_acquire);
        if (!client || client->generation_ != process_generation()) {
            client = new Client();
            current.store(client, std::memory_order_release);
        }
        return *client;
    }

    // Hands a job to the I/O thread. Returns false (and keeps the job) when the client
    // could not be made.
    bool submit(std::unique_ptr<Job>& job) {
        // Set in the constructor and unchanged once the client is published, so it is read without
        // the lock.
        if (!multi_) return false;
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(job));
        }
        // Ends the I/O thread's poll early. A wakeup sent while that thread is not polling makes
        // its next poll return at once, so a new job does not sit out the one-second timeout.
        curl_multi_wakeup(multi_);
        return true;
    }

    const std::string& startup_error() const { return startup_error_; }

private:
    // A failure leaves multi_ null and a text in startup_error_. The client is still published, so
    // later requests in this process fail with the same text and no new attempt is made.
    Client() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            startup_error_ = "the HTTP client could not be initialised";
            return;
        }
        multi_ = curl_multi_init();
        if (!multi_) {
            startup_error_ = "the HTTP client could not be initialised";
            return;
        }
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
        // Idle connections kept for reuse.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 4 * kMaxConnectionsPerHost);
        // Started last, because run() uses multi_, mutex_ and incoming_ straight away.
        try {
            // The I/O thread blocks the asynchronous signals: they belong to the
            // application's threads.
            thread_ = start_background_thread([this] { run(); });
            // run() never returns, so there is nothing to join.
            thread_.detach();
        } catch (const std::system_error& e) {
            startup_error_ = e.what();
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
    }

    void run() {
        // Owns the jobs whose handles are in the multi handle, found again by the handle that a
        // completion message names.
        std::unordered_map<CURL*, std::unique_ptr<Job>> active;
        for (;;) {
            std::vector<std::unique_ptr<Job>> fresh;
            {
                std::lock_guard lock(mutex_);
                // The whole list is taken in one swap, so submitting threads are not held up while
                // the requests are configured.
                fresh.swap(incoming_);
            }
            for (auto& job : fresh) start(std::move(job), active);

            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active.find(msg->easy_handle);
                if (it == active.end()) continue;
                std::unique_ptr<Job> job = std::move(it->second);
                active.erase(it);
                curl_multi_remove_handle(multi_, job->easy);
                finish(std::move(job), msg->data.result);
            }
            // Sleeps until a socket is ready, a wakeup arrives or a second has passed.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    // A job that cannot be started is answered here and never enters `active`, so each job gets
    // its result from exactly one of fail() and finish().
    void start(std::unique_ptr<Job> job, std::unordered_map<CURL*, std::unique_ptr<Job>>& active) {
        if (!configure(*job)) {
            fail(std::move(job), "the HTTP client could not prepare the request");
            return;
        }
        if (curl_multi_add_handle(multi_, job->easy) != CURLM_OK) {
            fail(std::move(job), "the HTTP client could not start the request");
            return;
        }
        CURL* easy = job->easy;
        active.emplace(easy, std::move(job));
    }

    static bool configure(Job& job) {
        job.easy = curl_easy_init();
        if (!job.easy) return false;
        CURL* e = job.easy;
        const Exchange& x = job.exchange;
        bool ok = true;
        // Remembers a failure of any option while the rest are still set; the combined outcome is
        // returned at the end.
        auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };

        set(curl_easy_setopt(e, CURLOPT_URL, x.url.c_str()));
        set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
        set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
        set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
        set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
        set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
#ifdef DL_BUILT_IN_ROOT_CERTIFICATES
        {
            curl_blob roots{const_cast<char*>(kRootCertificates), sizeof(kRootCertificates) - 1, CURL_BLOB_NOCOPY};
            set(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots));
            // Only the built-in set: no certificate folder of the machine.
            set(curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
        }
#endif
        set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
        set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(g_timeout_ms.load())));
        set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job.error_buffer));
        set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
        set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &job));
        set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header));
        set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &job));
        set(curl_easy_setopt(e, CURLOPT_PRIVATE, &job));

        bool has_content_type = false;
        for (const auto& [name, value] : x.headers) {
            if (ascii_iequal(name, "Content-Type")) has_content_type = true;
            // "Name;" is libcurl's form for a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            // On failure the append returns null and leaves the old list intact. Assigning the
            // result directly would lose that list; kept apart, it is still freed by the Job.
            curl_slist* next = curl_slist_append(job.header_list, line.c_str());
            if (!next) return false;
            job.header_list = next;
        }

        // A PUT or POST without a body takes this branch too and sends a length of 0; a GET takes
        // it only when a body was given.
        const bool sends_body = x.body.has_value() || x.method != Method::Get;
        if (sends_body) {
            // The body goes out as given, with its length; no default content type and no
            // "Expect: 100-continue" round trip.
            static const char empty = 0;
            // A null pointer would make libcurl ask a read callback for the body, so an empty body
            // points to a static byte. The size is passed separately because the bytes may contain
            // zeros.
            const char* data = x.body && !x.body->empty() ? reinterpret_cast<const char*>(x.body->data()) : &empty;
            curl_off_t size = x.body ? static_cast<curl_off_t>(x.body->size()) : 0;
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size));
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, data));
            set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method_name(x.method)).c_str()));
            // A name with nothing after the colon tells libcurl to leave out the header it would
            // add itself. A content type given by the caller is kept.
            for (const char* suppress : {"Content-Type:", "Expect:"}) {
                if (std::strcmp(suppress, "Content-Type:") == 0 && has_content_type) continue;
                curl_slist* next = curl_slist_append(job.header_list, suppress);
                if (!next) return false;
                job.header_list = next;
            }
        } else {
            set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
        }
        if (job.header_list) set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, job.header_list));
        return ok;
    }

    static void fail(std::unique_ptr<Job> job, std::string text) {
        // The sender is taken out first so that the job and its handle are freed before the
        // waiting coroutine gets its answer.
        Sender sender = std::move(job->sender);
        job.reset();
        sender.send(Error::InternalUnexpected(std::move(text)));
    }

    // A transfer that fails after complete final headers still yields an Answer. If a 200 breaks
    // off halfway through its body, the status stays 200, the partial body is dropped and
    // body_error holds the reason. A failure before that point, such as a refused connection,
    // becomes InternalUnexpected.
    static void finish(std::unique_ptr<Job> job, CURLcode code) {
        long status = 0;
        curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &status);
        std::string text;
        if (code != CURLE_OK) {
            // The buffer holds the detailed message when libcurl wrote one; otherwise the general
            // text of the code is used. It is copied because the buffer goes away with the job.
            text = job->error_buffer[0] != '\0' ? std::string(job->error_buffer) : curl_easy_strerror(code);
        }
        Sender sender = std::move(job->sender);
        if (code == CURLE_OK || (job->headers_complete && status >= 100 && status <= 999)) {
            Answer answer = std::move(job->answer);
            answer.status = static_cast<std::uint16_t>(status);
            if (code != CURLE_OK) {
                answer.body.clear();
                answer.body_error = std::move(text);
            }
            job.reset();
            sender.send(std::move(answer));
        } else {
            job.reset();
            sender.send(Error::InternalUnexpected(std::move(text)));
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Job>> incoming_;
    // Driven by the I/O thread alone; other threads only call curl_multi_wakeup on it, which
    // libcurl allows.
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::string startup_error_;
    const std::uint64_t generation_ = process_generation();
};

}  // namespace

// The first match wins when a name occurs more than once. The pointer refers into this Answer and
// is valid only while its headers stay unchanged.
const std::string* Answer::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ascii_iequal(n, name)) return &v;
    }
    return nullptr;
}

// The limit covers the whole transfer, from connecting to the last body byte; libcurl takes 0 as
// no limit.
void set_request_timeout(std::chrono::milliseconds limit) { g_timeout_ms.store(limit.count()); }
std::chrono::milliseconds request_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

Task<Result<Answer>> send(Exchange exchange) {
    // Checked before the client is touched, so a bad header fails without starting the I/O thread.
    for (const auto& [name, value] : exchange.headers) {
        if (auto e = check_header(name, value)) co_return std::move(*e);
    }
    auto [sender, receiver] = OneShot<Result<Answer>>::make();
    auto job = std::make_unique<Job>();
    job->exchange = std::move(exchange);
    job->sender = std::move(sender);
    Client& client = Client::shared();
    // On failure the job is still owned here and is freed when the coroutine ends.
    if (!client.submit(job)) co_return Error::InternalUnexpected(client.startup_error());
    std::optional<Result<Answer>> result = co_await receiver;
    if (!result) co_return Error::InternalUnexpected("the HTTP client dropped the request");
    co_return std::move(*result);
}

}  // namespace dl::http
