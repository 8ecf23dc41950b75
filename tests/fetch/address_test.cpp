// Address splitting, the address-only image test, the path's extension and
// the form an address takes on the request line.
#include <gtest/gtest.h>

#include "common/log.h"
#include "fetch/fetch.h"
#include "fetch/url_internal.h"

using namespace norvelle;
using namespace norvelle::fetch;

// The scheme is the one part that changes, to lower case. The fragment is cut off at the first
// '#', so the '?' after it does not start another query.
TEST(SplitUrl, KeepsEveryPartAsWritten) {
    const UrlParts p = split_url("HTTPS://user:pw@Host.example:8443/a/b%20c.PNG;v=1?x=1&y=%41#frag?x").value();
    EXPECT_EQ(p.scheme, "https");
    EXPECT_EQ(p.authority, "user:pw@Host.example:8443");
    EXPECT_EQ(p.path, "/a/b%20c.PNG;v=1");
    EXPECT_EQ(p.query, "x=1&y=%41");
    EXPECT_EQ(p.fragment, "frag?x");

    const UrlParts bare = split_url("https://host.example").value();
    EXPECT_EQ(bare.authority, "host.example");
    EXPECT_EQ(bare.path, "");
    EXPECT_EQ(bare.query, "");
}

TEST(SplitUrl, RejectsBadBracketsInTheHost) {
    // In order: a bracket never closed, one never opened, text after the closing bracket, a
    // bracketed name that is no IPv6 address, and text before the opening bracket.
    for (const char* url : {"http://[::1/a.png", "http://h]/a.png", "http://[::1]x/a.png", "http://[host]/a.png",
                            "http://a[::1]/a.png"}) {
        const Expected<UrlParts> split = split_url(url);
        ASSERT_FALSE(split) << url;
        EXPECT_EQ(split.error().message.rfind("Invalid IPv6 URL: ", 0), 0u) << url;
        // This tests for an error, not for the answer "no image": the addresses end in .png, yet
        // one that cannot be split must get no answer at all. The table test below unwraps the
        // answer with value() for the same reason.
        EXPECT_FALSE(is_image_url(url)) << url;
        EXPECT_FALSE(path_extension(url)) << url;
    }
    // A port may follow the closing bracket and user information may come before the opening one,
    // so the checks must not reject all text around the brackets.
    EXPECT_EQ(split_url("http://[::1]:8080/a.png")->authority, "[::1]:8080");
    EXPECT_EQ(split_url("http://u@[fe80::1%25eth0]/a")->authority, "u@[fe80::1%25eth0]");
}

TEST(IsImageUrl, JudgesByTheAddressText) {
    struct Case {
        const char* url;
        bool image;
    };
    // Any one rule is enough for a yes. A format key counts in the query alone, so /format=png is
    // no image, and "img." needs its dot and has to stand in the authority, so imgexample.com and
    // /img./x are none.
    const Case cases[] = {
        // the path's suffix, in any case, whatever the query says
        {"https://shop.example/a/b.JpG?format=html", true},
        {"https://shop.example/a/b.jpeg", true},
        {"https://shop.example/a/b.tiff", true},
        {"https://shop.example/a/b.svg", true},
        {"https://shop.example/a/b.png/", false},
        {"https://shop.example/a/b.tif", false},
        {"https://shop.example/a/b.avif", false},
        {"https://shop.example/a/b.jpg;v=1", false},
        {"https://shop.example/a/b%2Ejpg", false},
        {"https://shop.example/a#b.jpg", false},
        // the format keys, as substrings of the lower-cased query
        {"https://shop.example/a?x=1&imageFormat=PNG", true},
        {"https://shop.example/a?format=pngx", true},
        {"https://shop.example/a?fmt=png", false},
        {"https://shop.example/a?format=webp", false},
        {"https://shop.example/format=png", false},
        // the known CDN anywhere in the address, fragment included
        {"https://shop.example/go?to=https%3A%2F%2Fg.ALICDN.com%2Fx", true},
        {"https://shop.example/a#alicdn.com", true},
        // the host-name prefixes, anywhere in the authority
        {"https://img.example", true},
        {"https://myimg.example/x", true},
        {"https://xcdn.example/x", true},
        {"https://Photos.Example/x", true},
        {"https://user.img.example@shop.example/x", true},
        {"https://shop.example", false},
        {"https://shop.example/image.php", false},
        {"https://shop.example/img./x", false},
        {"https://imgexample.com/x", false},
        // tabs and line breaks are no part of an address
        {"https://shop.example/a.jpg\r\n", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_image_url(c.url).value(), c.image) << c.url;
}

// One call answers yes and the other no, which shows that the line is logged once either way. The
// capture has to exist before the calls.
TEST(IsImageUrl, LogsOnceAtEveryCall) {
    log::Capture capture;
    is_image_url("https://shop.example/a.png");
    is_image_url("https://shop.example/a");
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"通过URL判断是否为图片链接", "通过URL判断是否为图片链接"}));
}

TEST(PathExtension, TakesTheLastSegmentsExtensionAsWritten) {
    // Leading dots belong to the name, so .hidden and ..b have no extension, while a dot at the
    // end gives ".". An escaped dot (%2E) is not decoded first.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h.example/a/b.PNG?x=1.jpg", ".PNG"},
        {"https://h.example/a/b.jpg!thumb", ".jpg!thumb"},
        {"https://h.example/images/photo", ""},
        {"https://h.example/a/.hidden", ""},
        {"https://h.example/a/..b", ""},
        {"https://h.example/a/b.jpg/", ""},
        {"https://h.example", ""},
        {"https://h.example/a.b/c", ""},
        {"https://h.example/a/b.tar.gz#x.png", ".gz"},
        {"https://h.example/a/b%2Epng", ""},
        {"https://h.example/a/b.", "."},
    };
    for (const auto& [url, ext] : cases) EXPECT_EQ(path_extension(url).value(), ext) << url;
}

TEST(RequestForm, EncodesWhatCannotStandInARequest) {
    // Escapes already present are not escaped again. A backslash turns into a slash in the path
    // but into %5C in the query. The fragment is dropped, and a tab at the end vanishes while the
    // control byte inside becomes %01.
    const std::pair<const char*, const char*> cases[] = {
        {"http://h.example/a b.png", "http://h.example/a%20b.png"},
        {"http://h.example/图片.png?名=a b", "http://h.example/%E5%9B%BE%E7%89%87.png?%E5%90%8D=a%20b"},
        {"http://h.example/a%20b.png?q=%E5%9B%BE", "http://h.example/a%20b.png?q=%E5%9B%BE"},
        {"http://h.example/a.png#top", "http://h.example/a.png"},
        {"http://h.example/a\\b.png?x=\\'", "http://h.example/a/b.png?x=%5C%27"},
        {"http://h.example/a<\"{|}>^`.png", "http://h.example/a%3C%22%7B%7C%7D%3E%5E%60.png"},
        {"http://h.example/a\x01.png\t", "http://h.example/a%01.png"},
        {"http://h.example", "http://h.example"},
    };
    for (const auto& [url, sent] : cases) {
        Expected<std::string> form = detail::request_form(url);
        ASSERT_TRUE(form) << url << ": " << form.error().message;
        EXPECT_EQ(*form, sent) << url;
    }
    // A space is encoded in a path but refused in a host. The others have an unclosed bracket, an
    // empty host and no scheme.
    for (const char* url : {"http://h example/a.png", "http://[::1/a.png", "http:///a.png", "h.example/a.png"}) {
        Expected<std::string> form = detail::request_form(url);
        EXPECT_FALSE(form) << url;
        // EXPECT_FALSE does not stop the loop body, so the error is read only if there is one.
        if (!form) {
            EXPECT_FALSE(form.error().message.empty());
        }
    }
}
