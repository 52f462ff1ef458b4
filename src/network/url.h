// Absolute URLs, parsed and written by the rules of the WHATWG URL standard (no base URL:
// a text without a scheme is not a URL).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dl {

class Url {
public:
    // Parses `input` as an absolute URL; nullopt when it is not one (a relative path, a
    // malformed host or port, text that is not UTF-8, ...).
    static std::optional<Url> parse(std::string_view input);

    // The URL's text form.
    std::string href() const;

    // Lower-case scheme without the ":" ("https").
    const std::string& scheme() const noexcept { return scheme_; }
    bool is_special() const noexcept;
    // The serialised host ("example.com", "127.0.0.1", "[::1]"), or nullopt when the URL has
    // none. A "file" URL for the local machine has the empty host.
    const std::optional<std::string>& host() const noexcept { return host_; }
    // The explicit port; nullopt when absent or equal to the scheme's default port.
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    const std::string& username() const noexcept { return username_; }
    const std::string& password() const noexcept { return password_; }
    // The path as written in the text form ("/a/b", or the opaque path of "mailto:x").
    std::string path() const;
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }

    // True for http and https.
    bool is_http() const noexcept { return scheme_ == "http" || scheme_ == "https"; }
    // True when the host is "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
    bool is_loopback() const noexcept;

    // Appends one name/value pair, form-urlencoded, to the query (after any query already
    // present, joined by "&").
    void append_query_pair(std::string_view name, std::string_view value);

    // The local file path of a "file" URL: the percent-decoded path. nullopt for other
    // schemes, for a host other than the local machine, and for a path that decodes to a
    // NUL byte.
    std::optional<std::string> to_file_path() const;

    // The text form without user name, password, query and fragment: safe to show for URLs
    // whose query carries a signature or whose user part carries credentials.
    std::string redacted() const;

private:
    Url() = default;
    friend class UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_;             // the path when opaque_path_
    std::vector<std::string> path_;  // the segments otherwise
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The application/x-www-form-urlencoded byte serialiser: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte is percent-encoded (upper-case hex).
std::string form_urlencode(std::string_view text);

// `url` with its query, fragment and user part removed, for error texts. A text that is
// not a URL is cut at its first "?" or "#".
std::string redact_url(std::string_view url);

}  // namespace dl
