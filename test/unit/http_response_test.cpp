// Tests of the one writer of answer heads: the HTTP/1.1 bytes of a response_head in each
// layout, the Content-Length rule, and what the connection settles (status, keep-alive, HEAD,
// cross-origin).
#include "fixture.h"
#include "http/http.h"

#include <gtest/gtest.h>

#include <string>

namespace http_response_test {

using namespace tavrin;

namespace {

using PairConn = test_util::ConnPair;

const time_t kDate = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT

std::string encode(const response_head &h) {
    char buf[2048];
    size_t n = encode_response_head(&h, buf, sizeof(buf));
    EXPECT_LE(n, sizeof(buf));
    return std::string(buf, n);
}

// Every field of the record, so that each layout shows which it writes and in what order.
response_head full_head(int status, int layout) {
    static const head_field extra[] = {{"X-One", "1"}, {"X-Two", "2"}};
    response_head h;
    init_response_head(&h, status);
    h.layout = layout;
    h.date = kDate;
    h.content_length = 5;
    h.content_type = {"text/plain", 10};
    h.has_last_modified = 1;
    h.last_modified = 0;
    h.etag = "\"0.5\"";
    h.location = "/x/";
    h.vary = "Accept-Encoding";
    h.fields = extra;
    h.num_fields = 2;
    h.allow_origin = "*";
    h.keep_alive = 1;
    return h;
}

TEST(EncodeResponseHead, EachLayoutWritesItsFieldsInItsOrder) {
    const std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    const std::string lm = "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n";
    const std::string extra = "X-One: 1\r\nX-Two: 2\r\n";
    const struct {
        int status;
        int layout;
        std::string expected;
    } cases[] = {
        {200, LAYOUT_STANDARD,
         "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nLocation: /x/\r\n" + date + lm +
             "Etag: \"0.5\"\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
             "Connection: keep-alive\r\n" +
             extra + "Vary: Accept-Encoding\r\n\r\n"},
        {404, LAYOUT_ERROR,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n" + extra +
             date + "Connection: keep-alive\r\n\r\n"},
        {304, LAYOUT_NOT_MODIFIED,
         "HTTP/1.1 304 Not Modified\r\n" + date + lm +
             "Etag: \"0.5\"\r\nVary: Accept-Encoding\r\nConnection: keep-alive\r\n\r\n"},
        {416, LAYOUT_RANGE_NOT_SATISFIABLE,
         "HTTP/1.1 416 Requested range not satisfiable\r\n" + extra + "Content-Length: 5\r\n" +
             date + "Vary: Accept-Encoding\r\nConnection: keep-alive\r\n\r\n"},
        {401, LAYOUT_CONNECTION_FIRST,
         "HTTP/1.1 401 Unauthorized\r\nAccess-Control-Allow-Origin: *\r\n" + date +
             "Connection: keep-alive\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n" + extra +
             "\r\n"},
        {101, LAYOUT_STATUS_ONLY,
         "HTTP/1.1 101 Switching Protocols\r\nLocation: /x/\r\n" + extra + "\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, encode(full_head(c.status, c.layout))) << c.layout;
}

// RFC 9110 8.6: no Content-Length on 1xx, 204 and 304, whatever the record says; an answer
// without a length has none either.
TEST(EncodeResponseHead, ContentLengthRule) {
    const struct {
        int status;
        int64_t length;
        bool written;
    } cases[] = {
        {200, 0, true},
        {200, 123456789012LL, true},
        {200, NO_CONTENT_LENGTH, false},
        {100, 0, false},
        {101, 0, false},
        {199, 0, false},
        {204, 0, false},
        {304, 10, false},
        {205, 0, true},
        {404, 17, true},
    };
    for (const auto &c : cases) {
        response_head h;
        init_response_head(&h, c.status);
        h.content_length = c.length;
        std::string got = encode(h);
        std::string field = "\r\nContent-Length: " + std::to_string(c.length) + "\r\n";
        EXPECT_EQ(c.written, got.find(field) != std::string::npos) << c.status << " " << got;
        EXPECT_EQ(c.written, got.find("Content-Length") != std::string::npos) << got;
    }
}

// The reason: the standard phrase, a given one (a CGI program's, possibly empty), or the class
// text of an unknown code; a head longer than the buffer reports its full length.
TEST(EncodeResponseHead, StatusLineAndLength) {
    response_head h;
    init_response_head(&h, 201);
    h.layout = LAYOUT_STATUS_ONLY;
    EXPECT_EQ("HTTP/1.1 201 Created\r\n\r\n", encode(h));
    h.reason = "";
    EXPECT_EQ("HTTP/1.1 201 \r\n\r\n", encode(h));
    h.reason = "Made It";
    EXPECT_EQ("HTTP/1.1 201 Made It\r\n\r\n", encode(h));
    init_response_head(&h, 299);
    h.layout = LAYOUT_STATUS_ONLY;
    EXPECT_EQ("HTTP/1.1 299 Success\r\n\r\n", encode(h));

    char small[10];
    init_response_head(&h, 100);
    h.layout = LAYOUT_STATUS_ONLY;
    EXPECT_EQ(sizeof("HTTP/1.1 100 Continue\r\n\r\n") - 1,
              encode_response_head(&h, small, sizeof(small)));
    EXPECT_EQ(0, memcmp(small, "HTTP/1.1 ", 9));
}

// The status is recorded before the Connection value is chosen, so a 401 or a forced close says
// "close" even where keep-alive is on; HEAD makes the answer a head alone.
TEST(SettleResponseHead, StatusKeepAliveAndHead) {
    const struct {
        const char *request;
        int status;
        int force_close;
        int keep_alive;
        int head_only;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 200, 0, 1, 0},
        {"GET / HTTP/1.1\r\n\r\n", 206, 0, 1, 0},
        {"GET / HTTP/1.1\r\n\r\n", 401, 0, 0, 0},
        {"GET / HTTP/1.1\r\n\r\n", 302, 1, 0, 0},
        {"GET / HTTP/1.0\r\n\r\n", 200, 0, 0, 0},
        {"HEAD / HTTP/1.1\r\n\r\n", 200, 0, 1, 1},
        {"HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n", 404, 0, 0, 1},
    };
    for (const auto &c : cases) {
        PairConn p;
        p.set(ENABLE_KEEP_ALIVE, "yes");
        p.parse(c.request);
        p.conn->req.force_close = c.force_close;
        response_head h;
        init_response_head(&h, c.status);
        settle_response_head(p.conn, &h);
        EXPECT_EQ(c.status, p.conn->req.status_code);
        EXPECT_EQ(c.keep_alive, h.keep_alive) << c.request << c.status;
        EXPECT_EQ(c.head_only, h.head_only) << c.request;
        EXPECT_NE(0, h.date); // taken now
    }
}

// Access-Control-Allow-Origin: only on answers that allow it, only when the request names its
// Origin, with the configured value.
TEST(SettleResponseHead, CrossOrigin) {
    const struct {
        const char *request;
        int cross_origin;
        const char *option;
        const char *expected;
    } cases[] = {
        {"GET / HTTP/1.1\r\nOrigin: http://a\r\n\r\n", 1, "*", "*"},
        {"GET / HTTP/1.1\r\nOrigin: http://a\r\n\r\n", 1, "http://a", "http://a"},
        {"GET / HTTP/1.1\r\nOrigin: http://a\r\n\r\n", 1, nullptr, ""},
        {"GET / HTTP/1.1\r\nOrigin: http://a\r\n\r\n", 0, "*", nullptr},
        {"GET / HTTP/1.1\r\n\r\n", 1, "*", nullptr},
    };
    for (const auto &c : cases) {
        PairConn p;
        p.set(ACCESS_CONTROL_ALLOW_ORIGIN, c.option);
        p.parse(c.request);
        response_head h;
        init_response_head(&h, 200);
        h.cross_origin = c.cross_origin;
        settle_response_head(p.conn, &h);
        if (c.expected == nullptr)
            EXPECT_EQ(nullptr, h.allow_origin) << c.request;
        else
            EXPECT_STREQ(c.expected, h.allow_origin) << c.request;
    }
}

// The sending halves: the head on its own (the caller told whether its body follows), and head
// and body in one write, the body left out for HEAD but its length kept.
TEST(SendResponse, HeadAloneForHeadRequests) {
    for (const char *method : {"GET", "HEAD"}) {
        bool head = strcmp(method, "HEAD") == 0;
        {
            PairConn p;
            p.parse(std::string(method) + " / HTTP/1.1\r\n\r\n");
            response_head h;
            init_response_head(&h, 200);
            h.date = kDate;
            h.content_length = 3;
            EXPECT_EQ(head ? 0 : 1, send_response_head(p.conn, &h));
            EXPECT_EQ("HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                      "Content-Length: 3\r\nConnection: close\r\n\r\n",
                      p.answer());
        }
        {
            PairConn p;
            p.parse(std::string(method) + " / HTTP/1.1\r\n\r\n");
            response_head h;
            init_response_head(&h, 200);
            h.layout = LAYOUT_STATUS_ONLY;
            h.content_length = 3;
            char buf[64 + 3];
            memcpy(buf + 64, "abc", 3);
            send_response(p.conn, &h, buf, 64, 3);
            EXPECT_EQ(std::string("HTTP/1.1 200 OK\r\n\r\n") + (head ? "" : "abc"), p.answer());
            EXPECT_EQ(head ? 0 : 3, p.conn->req.body_bytes_sent);
        }
    }
    // A head that does not fit the room in front of the body is sent on its own first.
    PairConn p;
    p.parse("GET / HTTP/1.1\r\n\r\n");
    response_head h;
    init_response_head(&h, 200);
    h.layout = LAYOUT_STATUS_ONLY;
    char buf[4 + 3];
    memcpy(buf + 4, "abc", 3);
    send_response(p.conn, &h, buf, 4, 3);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nabc", p.answer());
    EXPECT_EQ(3, p.conn->req.body_bytes_sent);
}

} // namespace

} // namespace http_response_test
