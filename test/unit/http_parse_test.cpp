// Tests of the in-place head parser, header lookup and the keep-alive rule.
#include "engine/engine.h"
#include "http/http.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace http_parse_test {

using namespace tavrin;

namespace {

// A heap copy of exactly n bytes of text (no terminator unless text holds one), so that the
// sanitizer catches any read past the length handed to the parser.
std::unique_ptr<char[]> exact_copy(const std::string &text, size_t n) {
    std::unique_ptr<char[]> p(new char[n == 0 ? 1 : n]);
    // The smaller size keeps memcpy inside text; if n were larger, the bytes after the text would
    // stay uninitialised.
    memcpy(p.get(), text.data(), std::min(n, text.size()));
    return p;
}

// Passes the bytes without a terminator, so the last character of a row is also the last byte that
// may be read.
int request_len(const std::string &bytes) {
    auto buf = exact_copy(bytes, bytes.size());
    return get_request_len(buf.get(), static_cast<int>(bytes.size()));
}

// A zeroed connection and context, as the worker sees them before the first request.
struct Conn {
    // Declared before conn, so it is destroyed after it, and the raw pointer in conn->ctx stays
    // valid for as long as the connection exists.
    std::unique_ptr<hs_context> ctx{new hs_context()};
    std::unique_ptr<hs_connection> conn{new hs_connection()};
    // The strings in request_info point into this buffer, so it must live as long as they are
    // read.
    std::vector<char> buf;
    Conn() { conn->ctx = ctx.get(); }
    // Parses text (copied with its terminator) into the connection's record.
    int parse(const std::string &text) {
        // Refilling the buffer makes strings kept from an earlier parse stale; read request_info
        // afresh after each call.
        buf.assign(text.begin(), text.end());
        buf.push_back('\0');
        // The length passed is one more than the text, so a complete head returns one less than it
        // was given: "GET / HTTP/1.1\r\n\r\n" goes in as 19 bytes and gives 18.
        return parse_http_message(buf.data(), static_cast<int>(buf.size()), &conn->request_info);
    }
};

TEST(GetRequestLen, FindsTheEndOfTheHeadOrRejectsControlBytes) {
    using std::string;
    // A positive result is the head's length with its empty line, 0 asks for more bytes and -1
    // refuses a control byte. In "a\n\r\nrest" the empty line ends at the fourth byte, hence 4. A
    // control byte counts just when another byte follows it: TAB inside a request line gives -1,
    // TAB at the end of "abc\t" gives 0. Rows with a NUL inside need an explicit length, or the
    // string would stop there.
    struct Case {
        string bytes;
        int expected;
    } cases[] = {
        {"GET / HTTP/1.0\n\n", 16},
        {"GET / HTTP/1.0\r\n\r\n", 18},
        {"GET / HTTP/1.0\n\r\n", 17}, // LF CR LF
        {"GET / HTTP/1.0\r\n\n", 17}, // CR LF LF
        {"\n\n", 2},
        {"a\n\r\nrest\t\0", 4},    // bytes after the terminator are never examined
        {"GET / HTTP/1.1\r\n", 0}, // no empty line yet
        {"GET / HTTP/1.1\r\nBah\r\n", 0},
        {"a\n\r", 0}, // LF CR with the final LF still missing
        {"a\n", 0},
        {"", 0},
        {"G", 0},
        {"\n", 0},
        {"abc\t", 0}, // the last byte is never a starting point
        {string(" blah \0", 7), 0},
        {"GET /\tHTTP/1.1\r\n\r\n", -1}, // TAB
        {string("GET /\0 HTTP/1.1\r\n\r\n", 20), -1},
        {"GET /\x01 HTTP/1.1\r\n\r\n", -1},
        {"GET /\x1f HTTP/1.1\r\n\r\n", -1},
        {"GET /\x7f HTTP/1.1\r\n\r\n", -1},
        {"\x0b\n\n", -1},
        {"GET /\x80\xff\xc3\xa9 HTTP/1.1\r\n\r\n", 22}, // 0x80 and above are accepted
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, request_len(c.bytes)) << "input: [" << c.bytes << "]";
}

// The message-parsing rows of the self-test, in their order, into one record.
TEST(ParseHttpMessage, SelfTestRows) {
    // The size is what the parser is told, and in the rows other than the empty one it includes
    // the literal's terminator, so a complete head is expected to return size - 1. A size may
    // therefore exceed the visible characters by one at most.
    struct Case {
        const char *text;
        int size;
        int expected;
        const char *version; // checked when not null
        int num_headers;     // checked when not -1
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 39, 38, nullptr, 1},
        {"GET / HTTP/1.1\r\n\r\n", 19, 18, "1.1", 0},
        {"BLAH / HTTP/1.1\r\n\r\n", 20, -1, nullptr, -1},
        {"GET / HTTP/1.1\r\nBah\r\n", 22, 0, nullptr, -1},
        {"G", 2, 0, nullptr, -1},
        {" blah ", 7, 0, nullptr, -1},
        {"", 0, 0, nullptr, -1},
        {" HTTP/1.1 200 OK \n\n", 20, 19, nullptr, -1},
        {"GET / HTTP/1.1\r\nA: foo bar\r\nB: bar\r\nbaz\r\n\r\n", 44, 43, "1.1", 3},
        {"GET / HTTP/1.1\r\n\r\n", 19, 18, "1.1", -1},
    };
    // One record serves all rows, although the buffer of a row is freed when its turn ends. Rows
    // that return 0 or -1 have no field checks, because the record could still hold pointers into
    // an earlier buffer.
    hs_request_info ri{};
    for (const Case &c : cases) {
        std::string text(c.text, static_cast<size_t>(c.size));
        auto buf = exact_copy(text, static_cast<size_t>(c.size));
        ASSERT_EQ(c.expected, parse_http_message(buf.get(), c.size, &ri)) << c.text;
        if (c.version) {
            EXPECT_STREQ(c.version, ri.http_version) << c.text;
        }
        if (c.num_headers != -1) {
            EXPECT_EQ(c.num_headers, ri.num_headers) << c.text;
        }
        // The size singles out the row with the line "baz", which has no colon. Its name runs on
        // to the end of the head, and just the last LF is lost to the terminator, which leaves
        // "baz\r\n\r" with an empty value.
        if (c.size == 44) {
            EXPECT_STREQ("A", ri.http_headers[0].name);
            EXPECT_STREQ("foo bar", ri.http_headers[0].value);
            EXPECT_STREQ("B", ri.http_headers[1].name);
            EXPECT_STREQ("bar", ri.http_headers[1].value);
            EXPECT_STREQ("baz\r\n\r", ri.http_headers[2].name);
            EXPECT_STREQ("", ri.http_headers[2].value);
        }
        if (c.size == 19 && c.expected == 18) {
            EXPECT_STREQ("GET", ri.request_method);
        }
    }
}

// Requests and responses share three fields. A request's version is stored without its "HTTP/"
// prefix, while a status line puts its protocol in request_method, its code in uri and its reason
// in http_version, spaces included. Code that reads http_version must therefore know which kind of
// head it has.
TEST(ParseHttpMessage, RequestAndResponseLines) {
    struct Case {
        const char *text;
        const char *method, *uri, *version;
    } cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\n\r\n", "GET", "/a?b=1", "1.1"},
        {"POST /x HTTP/1.0\r\n\r\n", "POST", "/x", "1.0"},
        {"HEAD / HTTP/1.1\n\n", "HEAD", "/", "1.1"},
        {"CONNECT h:1 HTTP/1.1\r\n\r\n", "CONNECT", "h:1", "1.1"},
        {"PUT / HTTP/1.1\r\n\r\n", "PUT", "/", "1.1"},
        {"DELETE / HTTP/1.1\r\n\r\n", "DELETE", "/", "1.1"},
        {"OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", "1.1"},
        {"PROPFIND / HTTP/1.1\r\n\r\n", "PROPFIND", "/", "1.1"},
        {"MKCOL /d HTTP/1.1\r\n\r\n", "MKCOL", "/d", "1.1"},
        {"GET   /many   HTTP/1.1\r\n\r\n", "GET", "/many", "1.1"}, // runs of spaces
        {"\r\nGET / HTTP/1.1\r\n\r\n", "GET", "/", "1.1"},         // a leading blank line
        {"  \nGET / HTTP/1.1\r\n\r\n", "GET", "/", "1.1"},
        {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1", "200", "OK"},
        {"HTTP/1.0 404 Not Found\r\n\r\n", "HTTP/1.0", "404", "Not Found"},
        {"HTTP/1.1 204 \r\n\r\n", "HTTP/1.1", "204", ""}, // empty reason: not validated
        {"GET /\x80\xfe HTTP/1.1\r\n\r\n", "GET", "/\x80\xfe", "1.1"},
    };
    for (const Case &c : cases) {
        Conn k;
        std::string text = c.text;
        // Blank bytes before the request line are skipped in the fields but still count in the
        // length, so the caller can step over the whole head: with a leading CR LF the 18-byte
        // request returns 20.
        EXPECT_EQ(static_cast<int>(text.size()), k.parse(text)) << c.text;
        const hs_request_info &ri = k.conn->request_info;
        EXPECT_STREQ(c.method, ri.request_method) << c.text;
        EXPECT_STREQ(c.uri, ri.uri) << c.text;
        EXPECT_STREQ(c.version, ri.http_version) << c.text;
        EXPECT_EQ(0, ri.num_headers) << c.text;
    }
}

// The missing reason must not be filled from the next line. If it were, "X-A: 1" would end up in
// http_version and the header count would be 0 instead of 1.
TEST(ParseHttpMessage, StatusLineWithoutReasonPhraseKeepsItsHeaders) {
    Conn k;
    std::string text = "HTTP/1.1 204\r\nX-A: 1\r\n\r\n";
    EXPECT_EQ(static_cast<int>(text.size()), k.parse(text));
    const hs_request_info &ri = k.conn->request_info;
    EXPECT_STREQ("204", ri.uri);
    EXPECT_STREQ("", ri.http_version);
    ASSERT_EQ(1, ri.num_headers);
    EXPECT_STREQ("X-A", ri.http_headers[0].name);
    EXPECT_STREQ("1", ri.http_headers[0].value);
    // A request line without a version is still refused.
    Conn r;
    std::string request = "GET /\r\nHost: x\r\n\r\n";
    EXPECT_EQ(-1, r.parse(request));
}

// Each head here ends with an empty line, so -1 comes from its first line and not from missing
// bytes; an incomplete head would give 0. Methods and the "HTTP/" prefix are case-sensitive, a
// longer word such as GETX does not match GET, and a head made of blank lines alone is refused
// too.
TEST(ParseHttpMessage, RejectsUnknownMethodsAndBadVersions) {
    const char *cases[] = {
        "get / HTTP/1.1\r\n\r\n",
        "PATCH / HTTP/1.1\r\n\r\n",
        "TRACE / HTTP/1.1\r\n\r\n",
        "GETX / HTTP/1.1\r\n\r\n",
        "GET / FTP/1.1\r\n\r\n",
        "GET / http/1.1\r\n\r\n",
        "GET /\r\n\r\n",
        "GET\r\n\r\n",
        "\r\n\r\n",
        "http/1.1 200 OK\r\n\r\n",
        " \n\n",
    };
    for (const char *text : cases) {
        Conn k;
        EXPECT_EQ(-1, k.parse(text)) << text;
    }
}

TEST(ParseHttpMessage, ClearsTheRecordAndResetsRemoteUser) {
    Conn k;
    char user[] = "someone";
    k.conn->request_info.remote_user = user;
    k.conn->request_info.num_headers = 7;
    // The head is complete, so the record is cleared before the method is refused; a refused
    // request must not keep the user or the headers of the one before it.
    ASSERT_EQ(-1, k.parse("BLAH / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(nullptr, k.conn->request_info.remote_user);
    EXPECT_EQ(0, k.conn->request_info.num_headers);

    // An incomplete head leaves the record untouched.
    k.conn->request_info.remote_user = user;
    // With the empty line still missing, the parser returns 0 before it clears anything, so a
    // caller may read more bytes and try again without losing the record.
    ASSERT_EQ(0, k.parse("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(user, k.conn->request_info.remote_user);
}

// The method is read once, with the head; every later decision compares the code.
TEST(MethodOf, EveryAcceptedMethodAndNothingElse) {
    // Methods must match in full and in case, but responses go by prefix: "HTTP/" alone is enough
    // for METHOD_RESPONSE. Null and the empty string are valid input and give METHOD_NONE.
    struct Case {
        const char *token;
        int method;
    } cases[] = {
        {"GET", METHOD_GET},         {"POST", METHOD_POST},
        {"HEAD", METHOD_HEAD},       {"CONNECT", METHOD_CONNECT},
        {"PUT", METHOD_PUT},         {"DELETE", METHOD_DELETE},
        {"OPTIONS", METHOD_OPTIONS}, {"PROPFIND", METHOD_PROPFIND},
        {"MKCOL", METHOD_MKCOL},     {"HTTP/1.1", METHOD_RESPONSE},
        {"HTTP/", METHOD_RESPONSE},  {"http/1.1", METHOD_NONE},
        {"get", METHOD_NONE},        {"Head", METHOD_NONE},
        {"GETX", METHOD_NONE},       {"PATCH", METHOD_NONE},
        {"", METHOD_NONE},           {nullptr, METHOD_NONE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.method, method_of(c.token)) << (c.token ? c.token : "(null)");
}

// Unlike the tests that go through Conn::parse, this one hands over the head as buf and
// buffered_len on the connection, without a terminator, and looks at req.method as well as the
// length.
TEST(ParseHead, SetsTheMethodOfTheConnection) {
    struct Case {
        const char *head;
        int method;
    } cases[] = {
        {"HEAD /x HTTP/1.1\r\n\r\n", METHOD_HEAD},
        {"  PROPFIND / HTTP/1.1\r\nDepth: 1\r\n\r\n", METHOD_PROPFIND},
        {"HTTP/1.1 200 OK\r\n\r\n", METHOD_RESPONSE},
        {"PATCH / HTTP/1.1\r\n\r\n", METHOD_NONE}, // refused: -1
    };
    for (const Case &c : cases) {
        Conn k;
        std::string head = c.head;
        k.buf.assign(head.begin(), head.end());
        // Set after the assign above, which may move the vector's storage and would leave an
        // earlier pointer dangling.
        k.conn->buf = k.buf.data();
        k.conn->buffered_len = static_cast<int>(head.size());
        k.conn->req.method = METHOD_GET; // left from an earlier request
        int n = parse_head(k.conn.get());
        // METHOD_NONE doubles as the mark of a refused head. The check after this one shows that a
        // refusal also overwrites the METHOD_GET set above, so a bad request cannot be handled
        // under the method of the last one.
        EXPECT_EQ(c.method == METHOD_NONE ? -1 : static_cast<int>(head.size()), n) << c.head;
        EXPECT_EQ(c.method, k.conn->req.method) << c.head;
    }
}

TEST(ParseHttpHeaders, MixedLineEndingsSpacesAndOddLines) {
    Conn k;
    std::string text = "GET /api HTTP/1.1\r\nHost:  example\nuser-agent: x y  \r\n"
                       "Empty:\r\nNoColon\r\nLast: v:w\r\n\r\n";
    ASSERT_EQ(static_cast<int>(text.size()), k.parse(text));
    const hs_request_info &ri = k.conn->request_info;
    // Five field lines make four headers, because "NoColon" is joined with the line after it.
    ASSERT_EQ(4, ri.num_headers);
    EXPECT_STREQ("Host", ri.http_headers[0].name);
    EXPECT_STREQ("example", ri.http_headers[0].value); // spaces after ':' skipped; bare LF
    EXPECT_STREQ("user-agent", ri.http_headers[1].name);
    EXPECT_STREQ("x y  ", ri.http_headers[1].value); // trailing spaces kept
    EXPECT_STREQ("Empty", ri.http_headers[2].name);
    // Skipping spaces after the colon stops at the line end, so an empty value does not swallow
    // the next line.
    EXPECT_STREQ("", ri.http_headers[2].value);
    // A line without ':' runs into the next line's name.
    EXPECT_STREQ("NoColon\r\nLast", ri.http_headers[3].name);
    EXPECT_STREQ("v:w", ri.http_headers[3].value);
}

// The counts lie on both sides of the limit. Headers past the 64th are dropped without an error
// and the full head length is still returned, so 65 lines give 64 records, the last of them H63.
TEST(ParseHttpHeaders, RecordsAtMost64Headers) {
    for (int count : {63, 64, 65, 100}) {
        std::string text = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < count; i++)
            text += "H" + std::to_string(i) + ": v\r\n";
        text += "\r\n";
        Conn k;
        ASSERT_EQ(static_cast<int>(text.size()), k.parse(text));
        const hs_request_info &ri = k.conn->request_info;
        ASSERT_EQ(std::min(count, 64), ri.num_headers) << count;
        EXPECT_STREQ("H0", ri.http_headers[0].name);
        EXPECT_STREQ(("H" + std::to_string(ri.num_headers - 1)).c_str(),
                     ri.http_headers[ri.num_headers - 1].name);
        // With 63 or 64 lines H64 was not sent; with 65 or 100 it was sent but not recorded, so
        // lookup cannot find it either.
        EXPECT_EQ(nullptr, get_header(k.conn.get(), "H64")) << count;
    }
}

TEST(ParseHttpMessage, HostileBytesNeverReadOutsideTheBuffer) {
    // Random heads built from the bytes that steer the parser; each buffer is exactly as long
    // as the length handed over, so any stray read shows up under the address sanitizer.
    const char alphabet[] = {'G', 'E', 'T', ' ', '/',  ':',  '\r',   '\n',
                             'H', 'P', '1', '.', '\0', '\t', '\x80', '\xff'};
    // The fixed seed gives the same inputs on each run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; round++) {
        size_t n = rng() % 48;
        std::string text;
        // About half of the inputs start with a valid first line, since purely random bytes would
        // seldom get as far as the header parsing.
        if (rng() % 2)
            text = (rng() % 2) ? "GET / HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n";
        while (text.size() < n)
            text += alphabet[rng() % sizeof(alphabet)];
        // Cuts a first line that is longer than n: with n = 10 the request line shrinks to "GET /
        // HTTP", which also tests heads that break off early.
        text.resize(n);
        auto buf = exact_copy(text, n);
        hs_request_info ri{};
        int len = parse_http_message(buf.get(), static_cast<int>(n), &ri);
        ASSERT_GE(len, -1);
        ASSERT_LE(len, static_cast<int>(n));
        // The record is examined for complete, accepted heads; after 0 or -1 its pointers carry no
        // promise.
        if (len > 0) {
            ASSERT_NE(nullptr, ri.request_method);
            ASSERT_LE(ri.num_headers, 64);
            for (int i = 0; i < ri.num_headers; i++) {
                ASSERT_GE(ri.http_headers[i].name, buf.get());
                // The bound is strict even for an empty value, whose terminator must itself be a
                // byte of the head.
                ASSERT_LT(ri.http_headers[i].value, buf.get() + len);
            }
        }
    }
}

// Names are compared over their whole length, so neither the shorter "Content" nor the longer
// "Content-Length2" finds Content-Length. Of two headers with the same name the first is returned.
TEST(GetHeader, CaseInsensitiveFirstWins) {
    Conn k;
    ASSERT_GT(k.parse("GET / HTTP/1.1\r\nContent-Length: 5\r\nX-A: one\r\nx-a: two\r\n\r\n"), 0);
    hs_connection *c = k.conn.get();
    EXPECT_STREQ("5", get_header(c, "content-length"));
    EXPECT_STREQ("5", get_header(c, "CONTENT-LENGTH"));
    EXPECT_STREQ("one", get_header(c, "x-a"));
    EXPECT_EQ(nullptr, get_header(c, "Content"));
    EXPECT_EQ(nullptr, get_header(c, "Content-Length2"));
    EXPECT_STREQ("one", hs_get_header(c, "X-A"));
    EXPECT_EQ(&c->request_info, hs_get_request_info(c));
    // request_info has to stay the first member of hs_connection: both pointers must hold the same
    // address, and a field placed before it would break this.
    EXPECT_EQ(static_cast<void *>(c), static_cast<void *>(hs_get_request_info(c)));
}

// The keep-alive steps of the self-test, in their order, on one connection.
TEST(ShouldKeepAlive, SelfTestSequence) {
    // The steps build on each other: option, force_close and status stay set on the connection
    // until a later step changes them, so the order matters.
    Conn k;
    hs_connection *c = k.conn.get();
    char no[] = "no", yes[] = "yes";
    EXPECT_EQ(18, k.parse("GET / HTTP/1.1\r\n\r\n"));
    k.ctx->config[ENABLE_KEEP_ALIVE] = no;
    // Each change of the option is followed by load_settings, so that the next check runs on
    // settings loaded from the new text.
    load_settings(k.ctx.get());
    EXPECT_EQ(0, should_keep_alive(c));
    k.ctx->config[ENABLE_KEEP_ALIVE] = yes;
    load_settings(k.ctx.get());
    EXPECT_EQ(1, should_keep_alive(c));
    c->req.force_close = 1;
    EXPECT_EQ(0, should_keep_alive(c));
    // Cleared again so that the next results depend on the parsed head: HTTP/1.0 without a
    // Connection header closes, and 1.1 stays open unless told to close.
    c->req.force_close = 0;
    k.parse("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(0, should_keep_alive(c));
    k.parse("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(0, should_keep_alive(c));
    k.parse("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(1, should_keep_alive(c));
    // A 401 closes the connection even though the request just parsed asks for keep-alive.
    c->req.status_code = 401;
    EXPECT_EQ(0, should_keep_alive(c));
    c->req.status_code = 200;
    c->req.force_close = 1;
    EXPECT_EQ(0, should_keep_alive(c));
    // The arrays no and yes are declared after k and go out of scope before it, so the context is
    // left without a pointer into them.
    k.ctx->config[ENABLE_KEEP_ALIVE] = nullptr;
    load_settings(k.ctx.get());
}

TEST(ShouldKeepAlive, Rules) {
    // The option must be "yes" in any letter case; "y" or null turns keep-alive off whatever the
    // request says. The Connection value is compared whole, so "keep-alive, Upgrade" does not
    // count as keep-alive. Without that header the version decides: "1.1" or no version at all
    // keeps the connection open, while 1.0, or the "OK" that a response leaves there, closes it.
    struct Case {
        const char *option; // enable_keep_alive, or null
        const char *head;   // parsed when not null
        int force_close, status, expected;
    } cases[] = {
        {"YES", "GET / HTTP/1.1\r\n\r\n", 0, 200, 1},
        {"yes", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0, 200, 1},
        {"yes", "GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n\r\n", 0, 200, 0},
        {"yes", "GET / HTTP/1.1\r\nconnection: close\r\n\r\n", 0, 200, 0},
        {"yes", "GET / HTTP/1.1\r\n\r\n", 0, 401, 0},
        {"yes", "GET / HTTP/1.1\r\n\r\n", 0, -1, 1},
        {"yes", "HTTP/1.1 200 OK\r\n\r\n", 0, -1, 0}, // a response's version is its reason
        {"yes", nullptr, 0, -1, 1},                   // no version at all
        {"y", "GET / HTTP/1.1\r\n\r\n", 0, 200, 0},
        {nullptr, "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 0, 200, 0},
    };
    for (const Case &c : cases) {
        Conn k;
        std::string option = c.option ? c.option : "";
        // Null and an empty string are different settings, so a null option is passed on as null
        // and not as the empty string that stands in for it here.
        k.ctx->config[ENABLE_KEEP_ALIVE] = c.option ? &option[0] : nullptr;
        load_settings(k.ctx.get());
        if (c.head) {
            ASSERT_GT(k.parse(c.head), 0);
        }
        k.conn->req.force_close = c.force_close;
        k.conn->req.status_code = c.status;
        EXPECT_EQ(c.expected, should_keep_alive(k.conn.get()))
            << (c.option ? c.option : "(null)") << " " << (c.head ? c.head : "(none)");
        // The header sent to the client must agree with the decision, or one side would wait on a
        // connection the other is closing.
        EXPECT_STREQ(c.expected ? "keep-alive" : "close", suggest_connection_header(k.conn.get()));
        // option is destroyed before k, so its pointer is taken out of the context first.
        k.ctx->config[ENABLE_KEEP_ALIVE] = nullptr;
        load_settings(k.ctx.get());
    }
}

} // namespace

} // namespace http_parse_test
