// Tests of the framing scan of raw heads (lengths, codings, strict field lines) and of the
// absolute-form target rewrite.
#include "http/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http_framing_test {

using namespace tavrin;

namespace {

// Holds one scan's result by value. The reason is copied into a string of its own, so it does not
// depend on the head that scan builds and drops. The tests read f just for rows expected to give
// status 0.
struct Scan {
    int status;
    head_framing f;
    std::string why;
};

// Puts a POST request line in front of the given field lines and an empty line behind them, so a
// row must end its own lines with CR LF. With strict 1 the head is scanned by the rules for
// requests, with 0 by the lenient ones.
Scan scan(const std::string &fields, int strict = 1) {
    std::string head = "POST / HTTP/1.1\r\n" + fields + "\r\n";
    Scan s;
    const char *why = nullptr;
    s.status = scan_head_framing(head.data(), (int)head.size(), strict, &s.f, &why);
    // A std::string must not be built from a null pointer, and why stays null if the scan sets no
    // reason.
    s.why = why != nullptr ? why : "";
    return s;
}

// Repeated lengths pass if they agree ("5, 5" gives 5) and are refused if they differ. INT64_MAX
// is accepted and one more gives 400, so a length cannot wrap. An empty value or "abc" gives 411,
// while malformed values that contain digits give 400.
TEST(ScanHeadFraming, ContentLength) {
    struct {
        std::string fields;
        int status;
        int64_t length; // when status is 0; -1: no length
    } cases[] = {
        {"", 0, -1},
        {"Content-Length: 5\r\n", 0, 5},
        {"content-length:5  \r\n", 0, 5},
        {"Content-Length: 0005\r\n", 0, 5},
        {"Content-Length: 9223372036854775807\r\n", 0, INT64_MAX},
        {"Content-Length: 5, 5\r\n", 0, 5},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", 0, 5},
        {"Content-Length: 9223372036854775808\r\n", 400, 0},
        {"Content-Length: 12345678901234567890\r\n", 400, 0},
        {"Content-Length: 5abc\r\n", 400, 0},
        {"Content-Length: +5\r\n", 400, 0},
        {"Content-Length: -5\r\n", 400, 0},
        {"Content-Length: 5 5\r\n", 400, 0},
        {"Content-Length: 5,\r\n", 400, 0},
        {"Content-Length: 5, 6\r\n", 400, 0},
        {"Content-Length: 0\r\nContent-Length: 28\r\n", 400, 0},
        {"Content-Length: abc\r\n", 411, 0},
        {"Content-Length: \r\n", 411, 0},
    };
    for (auto &c : cases) {
        Scan s = scan(c.fields);
        EXPECT_EQ(s.status, c.status) << c.fields;
        if (c.status == 0) {
            // -1 can stand for "no length" because a signed value is refused by the scan.
            EXPECT_EQ(s.f.has_length ? s.f.length : -1, c.length) << c.fields;
        }
    }
}

// The codings are flags beside status 0, so the scan itself refuses none of these rows. Repeated
// field lines count as one list and empty elements are skipped. Order matters: "gzip, chunked"
// sets chunked_last, "chunked, gzip" does not. The whole token is compared, so "chunkedx" is
// another coding.
TEST(ScanHeadFraming, TransferCodings) {
    struct {
        std::string fields;
        int chunked_last, chunked_twice, other;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", 1, 0, 0},
        {"Transfer-Encoding: Chunked \r\n", 1, 0, 0},
        {"Transfer-Encoding: gzip, chunked\r\n", 1, 0, 1},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 1, 0, 1},
        {"Transfer-Encoding: , chunked,\r\n", 1, 0, 0},
        {"Transfer-Encoding: chunked, gzip\r\n", 0, 0, 1},
        {"Transfer-Encoding: gzip\r\n", 0, 0, 1},
        {"Transfer-Encoding: chunked, chunked\r\n", 1, 1, 0},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 1, 1, 0},
        {"Transfer-Encoding: chunkedx\r\n", 0, 0, 1},
    };
    for (auto &c : cases) {
        Scan s = scan(c.fields);
        ASSERT_EQ(s.status, 0) << c.fields;
        EXPECT_EQ(s.f.has_coding, 1) << c.fields;
        EXPECT_EQ(s.f.chunked_last, c.chunked_last) << c.fields;
        EXPECT_EQ(s.f.chunked_twice, c.chunked_twice) << c.fields;
        EXPECT_EQ(s.f.other_coding, c.other) << c.fields;
    }
}

TEST(ScanHeadFraming, StrictFieldLines) {
    // Exactly HS_MAX_HEADERS lines still pass; a Content-Length after them is one line too many
    // and gives 431.
    std::string many;
    for (int i = 0; i < HS_MAX_HEADERS; i++)
        many += "H" + std::to_string(i) + ": v\r\n";
    struct {
        std::string fields;
        int strict_status; // the lenient scan (responses) accepts all of them
    } cases[] = {
        {"A: b\r\nC:d\r\n", 0},
        {many, 0},
        {many + "Content-Length: 5\r\n", 431},
        {"NoColon\r\nContent-Length: 5\r\n", 400},
        {"X: a\r\n b\r\nContent-Length: 5\r\n", 400},
        {"Content-Length : 5\r\n", 400},
        {"Content-Length\t: 5\r\n", 400},
        {": empty name\r\n", 400},
        {"Bad(Name): x\r\n", 400},
        {"X: a\rContent-Length: 5\r\n", 400},
        {"Host: a\r\nhost: b\r\n", 400},
    };
    for (auto &c : cases) {
        EXPECT_EQ(scan(c.fields).status, c.strict_status) << c.fields;
        EXPECT_EQ(scan(c.fields, 0).status, 0) << c.fields;
    }
    // A lenient scan still reads lengths strictly.
    EXPECT_EQ(scan("Content-Length: 5abc\r\n", 0).status, 400);
}

TEST(AcceptAbsoluteForm, RewritesTargetAndHost) {
    struct {
        std::string target;
        std::vector<std::string> headers; // name, value pairs
        int result;
        std::string uri;
        std::string host; // the Host value afterwards
    } cases[] = {
        {"/plain", {"Host", "h"}, 0, "/plain", "h"},
        {"*", {}, 0, "*", ""},
        {"index.html", {}, 0, "index.html", ""},
        {"http://example.org/a/b?c=d", {"Host", "other"}, 1, "/a/b?c=d", "example.org"},
        {"HTTPS://example.org:8443", {}, 1, "/", "example.org:8443"},
        {"http://e?q", {"X", "y"}, 1, "/?q", "e"},
        {"http://[::1]:80/x", {}, 1, "/x", "[::1]:80"},
        {"ftp://example.org/x", {}, -1, "", ""},
        {"http:///x", {}, -1, "", ""},
        {"http://user@example.org/x", {}, -1, "", ""},
        {"http://exa mple/x", {}, -1, "", ""},
    };
    for (auto &c : cases) {
        std::string target = c.target;
        // The record takes pointers into these writable copies, so they must stay alive and
        // unresized until the checks below are done.
        std::vector<std::string> storage = c.headers;
        hs_request_info ri{};
        ri.uri = &target[0];
        for (size_t i = 0; i + 1 < storage.size(); i += 2) {
            ri.http_headers[ri.num_headers].name = &storage[i][0];
            ri.http_headers[ri.num_headers].value = &storage[i + 1][0];
            ri.num_headers++;
        }
        EXPECT_EQ(accept_absolute_form(&ri), c.result) << c.target;
        // After a refusal the record is not examined, and the uri and host columns of those rows
        // are unused.
        if (c.result < 0)
            continue;
        EXPECT_STREQ(ri.uri, c.uri.c_str()) << c.target;
        const char *host = nullptr;
        // The loop runs on to the last Host, so an old one left behind the new one would fail the
        // check.
        for (int i = 0; i < ri.num_headers; i++)
            if (strcasecmp(ri.http_headers[i].name, "Host") == 0)
                host = ri.http_headers[i].value;
        EXPECT_STREQ(host != nullptr ? host : "", c.host.c_str()) << c.target;
    }
}

} // namespace

} // namespace http_framing_test
