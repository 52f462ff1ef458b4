#include "network/url.h"

#include <gtest/gtest.h>

#include "network/http.h"

namespace dl {
namespace {

TEST(Url, ParsesAndWritesAbsoluteUrls) {
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
            {"http://Example.COM/a/../b/./c?x=1#f", "http://example.com/b/c?x=1#f"},
            {"HTTPS://example.com:443/", "https://example.com/"},
            {"http://example.com:8080", "http://example.com:8080/"},
            {"http://example.com:0080/p", "http://example.com/p"},
            {"  http://example.com/\t\n ", "http://example.com/"},
            {"http://[::1]:80/", "http://[::1]/"},
            {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
            {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
            {"http://0x7f.1/", "http://127.0.0.1/"},
            {"http://2130706433/", "http://127.0.0.1/"},
            {"http://example.com/a b/\"q\"?c d'e", "http://example.com/a%20b/%22q%22?c%20d%27e"},
            {"http:\\\\example.com\\a\\%2e%2E\\b", "http://example.com/b"},
            {"http://user:p@ss@host/", "http://user:p%40ss@host/"},
            {"http://b\xC3\xBC"
             "cher.de/",
             "http://xn--bcher-kva.de/"},
            {"http://example.com/caf\xC3\xA9", "http://example.com/caf%C3%A9"},
            {"file:///tmp/x%20y.png", "file:///tmp/x%20y.png"},
            {"file://localhost/etc/hosts", "file:///etc/hosts"},
            {"file:/C|/dir/../x", "file:///C:/x"},
            {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
            {"custom://Host/x", "custom://Host/x"},
    };
    for (const Case& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.has_value()) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

TEST(Url, RefusesTextsThatAreNotAbsoluteUrls) {
    const char* cases[] = {
            "",
            "images/photo.png",
            "/absolute/path.png",
            "./x",
            "1http://example.com/",
            "http://",
            "http://exa mple.com/",
            "http://example.com:99999/",
            "http://example.com:8o/",
            "http://[::1/",
            "http://[1:2:3:4:5:6:7:8:9]/",
            "http://256.0.0.1/",
            "http://1.2.3.4.5/",
            "http://user@/",
            "http://ex%00ample.com/",
            "http://example.com/\xFF",
    };
    for (const char* c : cases) EXPECT_FALSE(Url::parse(c).has_value()) << c;
}

TEST(Url, FilePaths) {
    EXPECT_EQ(Url::parse("file:///tmp/x%20y.png")->to_file_path(), "/tmp/x y.png");
    EXPECT_EQ(Url::parse("file://localhost/etc/hosts")->to_file_path(), "/etc/hosts");
    EXPECT_EQ(Url::parse("file:///")->to_file_path(), "/");
    // Another machine's file, a NUL byte, and other schemes name no local path.
    EXPECT_FALSE(Url::parse("file://server/share/x")->to_file_path());
    EXPECT_FALSE(Url::parse("file:///tmp/a%00b")->to_file_path());
    EXPECT_FALSE(Url::parse("http://example.com/x")->to_file_path());
}

TEST(Url, LoopbackHosts) {
    for (const char* yes :
         {"http://127.0.0.1:9/", "http://127.1.2.3/", "http://localhost:80/", "http://[::1]:5/", "http://LOCALHOST/"}) {
        EXPECT_TRUE(Url::parse(yes)->is_loopback()) << yes;
    }
    for (const char* no : {"http://128.0.0.1/", "http://example.com/", "http://127.example.com/",
                           "http://localhost.example.com/", "http://[::2]/", "file:///x"}) {
        EXPECT_FALSE(Url::parse(no)->is_loopback()) << no;
    }
}

TEST(Url, RedactionDropsQueryFragmentAndCredentials) {
    EXPECT_EQ(redact_url("https://u:pw@bucket.example.com/up/1?X-Sig=abc&exp=9#frag"),
              "https://bucket.example.com/up/1");
    EXPECT_EQ(redact_url("not a url?sig=1"), "not a url");
}

TEST(Url, FormUrlencoding) {
    EXPECT_EQ(form_urlencode("azAZ09*-._"), "azAZ09*-._");
    EXPECT_EQ(form_urlencode("a b~!'()&=+/\xC3\xA9"), "a+b%7E%21%27%28%29%26%3D%2B%2F%C3%A9");
}

TEST(Url, ValidatedUrlAppendsQueryAfterExistingOne) {
    Request r;
    r.url = "http://example.com/p?x=1";
    r.query = {{"y", "a b"}};
    EXPECT_EQ(r.validated_url().value(), "http://example.com/p?x=1&y=a+b");

    Request bare;
    bare.url = "https://example.com";
    bare.query = {{"k", "v&w"}};
    EXPECT_EQ(bare.validated_url().value(), "https://example.com/?k=v%26w");

    Request relative;
    relative.url = "photos/cat.png";
    ASSERT_FALSE(relative.validated_url().ok());
    EXPECT_EQ(relative.validated_url().error().to_string(), "String is not a URL");
}

}  // namespace
}  // namespace dl
