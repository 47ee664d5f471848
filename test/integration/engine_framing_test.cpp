// Tests of HTTP/1.1 message framing against a running server: strict lengths and codings,
// chunked request bodies, "Expect: 100-continue", absolute-form targets and chunked answers,
// over raw sockets and with real clients (curl, python3 http.client).
#include "engine/engine.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace engine_framing_test {

using namespace tavrin;
using namespace test_util;

namespace {

std::atomic<int> stream_released{0};
std::atomic<int> stream_waited_out{0};

void reply(hs_connection *conn, const std::string &body) {
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", (int)body.size());
    hs_write(conn, body.data(), body.size());
}

std::string read_all(hs_connection *conn) {
    std::string body;
    char buf[4096];
    int n;
    while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
        body.append(buf, (size_t)n);
    return body;
}

int handler(hs_connection *conn) {
    const hs_request_info *ri = hs_get_request_info(conn);
    std::string uri = ri->uri;
    std::string query = ri->query_string != nullptr ? ri->query_string : "";
    if (uri == "/echo") {
        reply(conn, read_all(conn));
    } else if (uri == "/length") {
        // What a relay of the body (CGI) needs to know before reading it.
        std::string body = read_all(conn);
        reply(conn, std::to_string(ri->content_length) + " " +
                        std::to_string(body_is_chunked(conn)) + " " + std::to_string(body.size()));
    } else if (uri == "/upload") {
        // Stores the files of a multipart body in the directory named by the query.
        reply(conn, std::to_string(hs_upload(conn, query.c_str())));
    } else if (uri == "/answer-first") {
        // Answers, then reads the body: no interim answer may follow the final one.
        reply(conn, "early");
        read_all(conn);
    } else if (uri == "/host") {
        const char *host = hs_get_header(conn, "Host");
        reply(conn, std::string(host != nullptr ? host : "-") + " " + uri + "?" + query);
    } else if (uri == "/stream") {
        hs_printf(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        if (strcmp(ri->request_method, "HEAD") == 0)
            return 1;
        if (query == "bad") {
            // A chunk longer than its size.
            hs_printf(conn, "%s", "5\r\nhelloX\r\n0\r\n\r\n");
            return 1;
        }
        hs_send_chunk(conn, "first\n", 6);
        if (query == "wait") {
            // The rest goes out once the reader has seen the first chunk (bounded wait).
            int i = 0;
            while (!stream_released.load() && i++ < 1000)
                usleep(10000);
            if (!stream_released.load())
                stream_waited_out++;
        }
        std::string big(3000, 'z');
        hs_send_chunk(conn, big.data(), big.size());
        hs_send_chunk(conn, "last\n", 5);
        hs_send_chunk(conn, nullptr, 0);
    } else {
        // Answers without reading the body.
        reply(conn, "q=" + query);
    }
    return 1;
}

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

// Reads one answer (a head and a Content-Length body) byte by byte, so that nothing after it
// is consumed; status 0 when the connection closed first.
Answer read_answer(int s) {
    std::string data;
    char c;
    while (data.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1)
        data += c;
    Answer a;
    a.status = status_of(data);
    a.head = data;
    size_t cl = data.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : (size_t)atol(data.c_str() + cl + 16);
    std::string body(len, '\0');
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(s, &body[got], len - got, 0);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    a.body = body.substr(0, got);
    return a;
}

// Decodes a chunked body that starts at data[pos]; the text after it in *rest.
std::string dechunk(const std::string &data, size_t pos, std::string *rest = nullptr) {
    std::string out;
    for (;;) {
        size_t eol = data.find("\r\n", pos);
        if (eol == std::string::npos)
            return out + "<truncated>";
        size_t size = strtoul(data.c_str() + pos, nullptr, 16);
        pos = eol + 2;
        if (size == 0)
            break;
        out += data.substr(pos, size);
        pos += size + 2;
    }
    pos = data.find("\r\n", pos);
    if (rest != nullptr)
        *rest = pos == std::string::npos ? "" : data.substr(pos + 2);
    return out;
}

std::string chunked(const std::string &body, size_t piece) {
    std::string out;
    char line[32];
    for (size_t i = 0; i < body.size(); i += piece) {
        std::string part = body.substr(i, piece);
        snprintf(line, sizeof(line), "%zx\r\n", part.size());
        out += line + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

const std::string kSmuggled = "GET /?smuggled HTTP/1.1\r\n\r\n"; // 28 bytes
const std::string kNext = "GET /?next HTTP/1.1\r\nConnection: close\r\n\r\n";

class Framing : public ::testing::Test {
protected:
    TestServer server;
    void SetUp() override {
        hs_callbacks cb = answering_with(handler);
        ASSERT_TRUE(server.start(
            {"num_threads", "4", "enable_keep_alive", "yes", "request_timeout_ms", "5000"}, &cb));
    }
    std::string url(const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }
};

// Every framing row on a keep-alive connection: the first answer, then a normal request that
// must be answered on the same connection exactly when the row's framing was sound. Nothing
// that a row carries in its body may ever be answered as a request.
TEST_F(Framing, EveryRowOnAKeepAliveConnectionFollowedByANormalRequest) {
    std::string headers64;
    for (int i = 0; i < 64; i++)
        headers64 += "X-" + std::to_string(i) + ": v\r\n";
    const std::string post = "POST /echo HTTP/1.1\r\n";
    const std::string te = "Transfer-Encoding: chunked\r\n";
    const std::string ones = chunked(std::string(100000, 'x'), 1);
    struct {
        const char *name;
        std::string bytes;
        int status;
        std::string body = "";   // checked for 200 answers
        bool half_close = false; // the row ends with the client's FIN
    } rows[] = {
        // Sound framing: the follow-up request is answered.
        {"chunked body", post + te + "\r\n5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
        {"chunked with extensions and trailers",
         post + te + "\r\n5;name=\"v\";x\r\nhello\r\n6 ; e\r\n world\r\n0\r\nT: 1\r\nU: 2\r\n\r\n",
         200, "hello world"},
        {"chunk sizes in upper case and with leading zeros",
         post + te + "\r\n00A\r\n0123456789\r\n000\r\n\r\n", 200, "0123456789"},
        {"100,000 one-byte chunks", post + te + "\r\n" + ones, 200, std::string(100000, 'x')},
        {"chunked body the handler leaves unread",
         "POST /?unread HTTP/1.1\r\n" + te + "\r\n" + chunked(kSmuggled, 7), 200, "q=unread"},
        {"codings over two fields",
         post + "Transfer-Encoding: \r\n" + te + "\r\n1\r\na\r\n0\r\n\r\n", 200, "a"},
        {"equal lengths in a list", post + "Content-Length: 5, 5\r\n\r\nhello", 200, "hello"},
        {"64 header lines", "GET /?64 HTTP/1.1\r\n" + headers64 + "\r\n", 200, "q=64"},
        {"absolute-form target", "GET http://example.org:99/host?x=1 HTTP/1.1\r\nHost: o\r\n\r\n",
         200, "example.org:99 /host?x=1"},
        {"absolute-form target without a path", "GET HTTP://a.example?z HTTP/1.1\r\n\r\n", 200,
         "q=z"},
        {"POST without a body", post + "\r\n", 200, ""},
        // Smuggling pairs: the body is a request of its own behind a length the server must
        // not miss or misread.
        {"Content-Length as the 65th header",
         post + headers64 + "Content-Length: 28\r\n\r\n" + kSmuggled, 431},
        {"Content-Length after a line without a colon",
         post + "NoColon\r\nContent-Length: 28\r\n\r\n" + kSmuggled, 400},
        {"Content-Length after an obs-fold line",
         post + "X: a\r\n b\r\nContent-Length: 28\r\n\r\n" + kSmuggled, 400},
        {"two different lengths",
         post + "Content-Length: 0\r\nContent-Length: 28\r\n\r\n" + kSmuggled, 400},
        {"two different lengths in a list", post + "Content-Length: 0, 28\r\n\r\n" + kSmuggled,
         400},
        {"white space before the colon", post + "Content-Length : 28\r\n\r\n" + kSmuggled, 400},
        {"bare CR in a field", post + "X: a\rContent-Length: 28\r\n\r\n" + kSmuggled, 400},
        {"Content-Length with Transfer-Encoding",
         post + "Content-Length: 28\r\n" + te + "\r\n" + kSmuggled, 400},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"length 5abc", post + "Content-Length: 5abc\r\n\r\nhello" + kSmuggled, 400},
        {"length +5", post + "Content-Length: +5\r\n\r\nhello" + kSmuggled, 400},
        {"length of 20 digits", post + "Content-Length: 12345678901234567890\r\n\r\n" + kSmuggled,
         400},
        {"length without digits", post + "Content-Length: abc\r\n\r\n" + kSmuggled, 411},
        {"a last coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + kSmuggled,
         400},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + kSmuggled, 400},
        {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\n" + te + "\r\n" + kSmuggled, 400},
        {"an unknown coding before chunked",
         post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + kSmuggled, 501},
        {"an unknown expectation", post + "Expect: 200-ok\r\nContent-Length: 0\r\n\r\n", 417},
        {"another scheme", "GET ftp://example.org/x HTTP/1.1\r\n\r\n", 400},
        {"user info in the authority", "GET http://u@example.org/x HTTP/1.1\r\n\r\n", 400},
        // Malformed chunked bodies.
        {"chunk size of 18 hex digits", post + te + "\r\nffffffffffffffffff\r\n" + kSmuggled, 400},
        {"chunk size -1", post + te + "\r\n-1\r\n" + kSmuggled, 400},
        {"chunk size 0x5", post + te + "\r\n0x5\r\nhello\r\n0\r\n\r\n" + kSmuggled, 400},
        {"chunk size with a leading space", post + te + "\r\n 5\r\nhello\r\n0\r\n\r\n", 400},
        {"chunk data without its CRLF", post + te + "\r\n5\r\nhelloX\r\n0\r\n\r\n" + kSmuggled,
         400},
        {"size line ended by a bare LF", post + te + "\r\n5\nhello\r\n0\r\n\r\n" + kSmuggled, 400},
        {"over-long chunk extension",
         post + te + "\r\n5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n", 400},
        {"trailers past the head limit",
         post + te + "\r\n0\r\nT: " + std::string(MAX_REQUEST_SIZE, 't') + "\r\n\r\n", 400},
        {"a body that ends mid-chunk", post + te + "\r\n10\r\nhello", 400, "", true},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        int s = connect_to(server.port(), 10000);
        ASSERT_GE(s, 0);
        // The body may be refused before it is read: a failing send is not the test's concern.
        send_all(s, row.bytes);
        if (row.half_close)
            shutdown(s, SHUT_WR);
        Answer first = read_answer(s);
        EXPECT_EQ(first.status, row.status) << first.head;
        if (row.status == 200) {
            EXPECT_EQ(first.body, row.body);
        }
        if (!row.half_close)
            send_all(s, kNext);
        std::string rest = recv_all(s);
        close(s);
        EXPECT_EQ(rest.find("q=smuggled"), std::string::npos);
        if (row.status == 200) {
            EXPECT_NE(rest.find("q=next"), std::string::npos) << rest;
        } else {
            EXPECT_NE(first.head.find("Connection: close"), std::string::npos) << first.head;
            EXPECT_EQ(rest, "");
        }
    }
    // The server is still up for new connections.
    EXPECT_EQ(body_of(raw_request(server.port(), kNext)), "q=next");
}

TEST_F(Framing, PipelinedRequestsBehindAChunkedBodyAreServed) {
    std::string bytes = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunked("abcdefghij", 3) + "GET /?2 HTTP/1.1\r\n\r\n" + kNext;
    std::string all = raw_request(server.port(), bytes);
    size_t a = all.find("abcdefghij"), b = all.find("q=2"), c = all.find("q=next");
    EXPECT_NE(a, std::string::npos) << all;
    EXPECT_TRUE(a < b && b < c && c != std::string::npos) << all;
}

TEST_F(Framing, BodyLengthIsKnownOnlyWithContentLength) {
    struct {
        std::string bytes;
        std::string answer; // content_length, chunked flag, body bytes
    } rows[] = {
        {"POST /length HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", "3 0 3"},
        {"POST /length HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
             chunked("abcd", 3),
         "-1 1 4"},
        {"POST /length HTTP/1.1\r\nConnection: close\r\n\r\n", "-1 0 0"},
    };
    for (auto &row : rows)
        EXPECT_EQ(body_of(raw_request(server.port(), row.bytes)), row.answer) << row.bytes;
}

// A request with neither length nor chunked coding has no body to wait for: the answer comes
// although the client keeps the connection open and sends nothing more.
TEST_F(Framing, PostWithoutLengthNeverWaits) {
    int s = connect_to(server.port(), 3000);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(send_all(s, "POST /echo HTTP/1.1\r\n\r\n"));
    Answer a = read_answer(s);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
    ASSERT_TRUE(send_all(s, kNext));
    EXPECT_EQ(read_answer(s).body, "q=next");
    close(s);
}

TEST_F(Framing, ExpectContinue) {
    const std::string head = "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\n";
    // The first body read sends the 100; the body comes only after it.
    for (const std::string &framing : {std::string("Content-Length: 5\r\n\r\n"),
                                       std::string("Transfer-Encoding: chunked\r\n\r\n")}) {
        int s = connect_to(server.port(), 5000);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(send_all(s, head + framing));
        Answer interim = read_answer(s);
        EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n\r\n");
        bool is_chunked = framing[0] == 'T';
        ASSERT_TRUE(send_all(s, is_chunked ? chunked("hello", 2) : "hello"));
        Answer a = read_answer(s);
        EXPECT_EQ(a.status, 200) << framing;
        EXPECT_EQ(a.body, "hello");
        ASSERT_TRUE(send_all(s, kNext));
        EXPECT_EQ(read_answer(s).body, "q=next");
        close(s);
    }
    // A handler that answers without reading: no 100, the answer, and the connection ends
    // rather than wait for a body that the client may never send.
    int s = connect_to(server.port(), 5000);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(
        send_all(s, "POST /?no HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n"));
    Answer a = read_answer(s);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "q=no");
    EXPECT_EQ(recv_all(s), "");
    close(s);
    // Nothing to continue: no 100.
    std::string answer = raw_request(
        server.port(), "GET /?g HTTP/1.1\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer), "q=g");
}

// RFC 9110 15.2: a 1xx comes before the final answer, never behind it.
TEST_F(Framing, NoContinueAfterTheAnswerHasBegun) {
    int s = connect_to(server.port(), 5000);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(send_all(s, "POST /answer-first HTTP/1.1\r\nExpect: 100-continue\r\n"
                            "Content-Length: 5\r\nConnection: close\r\n\r\n"));
    Answer a = read_answer(s);
    EXPECT_EQ(a.status, 200) << a.head;
    EXPECT_EQ(a.body, "early");
    // The client sends its body anyway (it may, RFC 9110 10.1.1); what follows is the close.
    ASSERT_TRUE(send_all(s, "hello"));
    EXPECT_EQ(recv_all(s), "");
    close(s);
}

TEST_F(Framing, ChunkedAnswerKeepsTheConnection) {
    int s = connect_to(server.port(), 5000);
    ASSERT_GE(s, 0);
    std::string expected = "first\n" + std::string(3000, 'z') + "last\n";
    ASSERT_TRUE(send_all(s, "GET /stream HTTP/1.1\r\n\r\nGET /stream HTTP/1.1\r\n\r\n" + kNext));
    std::string all = recv_all(s);
    close(s);
    std::string rest;
    size_t p = all.find("\r\n\r\n");
    ASSERT_NE(p, std::string::npos);
    EXPECT_EQ(dechunk(all, p + 4, &rest), expected);
    p = rest.find("\r\n\r\n");
    ASSERT_NE(p, std::string::npos) << rest;
    EXPECT_EQ(status_of(rest), 200);
    EXPECT_EQ(dechunk(rest, p + 4, &rest), expected);
    EXPECT_EQ(body_of(rest), "q=next");
}

TEST_F(Framing, ClientReadsAChunkedAnswerDecoded) {
    char ebuf[100];
    hs_connection *conn = hs_download("127.0.0.1", server.port(), 0, ebuf, sizeof(ebuf), "%s",
                                      "GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_NE(conn, nullptr) << ebuf;
    EXPECT_EQ(hs_get_request_info(conn)->content_length, -1);
    EXPECT_EQ(read_all(conn), "first\n" + std::string(3000, 'z') + "last\n");
    // The answer ended with its last chunk: the connection carries the next exchange.
    hs_printf(conn, "%s", "GET /?again HTTP/1.1\r\n\r\n");
    ASSERT_EQ(hs_get_response(conn, ebuf, sizeof(ebuf), 5000), 1) << ebuf;
    EXPECT_EQ(read_all(conn), "q=again");
    hs_close_connection(conn);
    // The answer to HEAD announces a chunked body that does not come (the close makes a reader
    // that waits for it fail instead of hang).
    conn = hs_download("127.0.0.1", server.port(), 0, ebuf, sizeof(ebuf), "%s",
                       "HEAD /stream HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_NE(conn, nullptr) << ebuf;
    char buf[16];
    EXPECT_EQ(hs_read(conn, buf, sizeof(buf)), 0);
    hs_close_connection(conn);
    // Malformed framing in an answer: the data before the fault, then an error.
    conn = hs_download("127.0.0.1", server.port(), 0, ebuf, sizeof(ebuf), "%s",
                       "GET /stream?bad HTTP/1.1\r\n\r\n");
    ASSERT_NE(conn, nullptr) << ebuf;
    EXPECT_EQ(hs_read(conn, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_LT(hs_read(conn, buf, sizeof(buf)), 0);
    hs_close_connection(conn);
}

// ---- Real peers ----

bool have(const char *tool) {
    int status = 0;
    run(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
    return status == 0;
}

struct TempFile {
    std::string path;
    explicit TempFile(const std::string &content) {
        char name[] = "/tmp/tavrin-framing-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            path = name;
            if (write(fd, content.data(), content.size()) != (ssize_t)content.size())
                path.clear();
            close(fd);
        }
    }
    ~TempFile() {
        if (!path.empty())
            unlink(path.c_str());
    }
};

std::string sample_body(size_t n) {
    std::string s;
    s.reserve(n);
    unsigned x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += (char)('a' + (x >> 16) % 26);
    }
    return s;
}

TEST_F(Framing, CurlUploadsFromAPipeAndWithAChunkedHeader) {
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    std::string body = sample_body(300000);
    TempFile file(body);
    ASSERT_FALSE(file.path.empty());
    // -T - reads standard input, whose length is unknown: curl sends it chunked (as a PUT).
    std::string piped =
        run("cat " + file.path + " | curl -s --max-time 20 -T - '" + url("/echo") + "'");
    EXPECT_EQ(piped.size(), body.size());
    EXPECT_TRUE(piped == body);
    std::string posted =
        run("curl -s --max-time 20 -H 'Transfer-Encoding: chunked' --data-binary @" + file.path +
            " '" + url("/echo") + "'");
    EXPECT_EQ(posted.size(), body.size());
    EXPECT_TRUE(posted == body);
    // Above 1 MiB curl asks for "100 Continue" by itself.
    std::string big = sample_body(1500000);
    TempFile big_file(big);
    std::string verbose = run("curl -sv --max-time 20 --data-binary @" + big_file.path + " '" +
                              url("/length") + "' 2>&1");
    EXPECT_NE(verbose.find("HTTP/1.1 100 Continue"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("1500000 0 1500000"), std::string::npos) << verbose;
}

TEST(FramingOverTls, ChunkedBodiesBothWays) {
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    TestServer tls_server;
    hs_callbacks cb = answering_with(handler);
    ASSERT_TRUE(tls_server.start({"listening_ports", "127.0.0.1:0s", "ssl_certificate", cert_path(),
                                  "num_threads", "2", "enable_keep_alive", "yes"},
                                 &cb));
    std::string body = sample_body(200000);
    TempFile file(body);
    ASSERT_FALSE(file.path.empty());
    std::string echoed = run("cat " + file.path + " | curl -sk --max-time 20 -T - " +
                             "'https://127.0.0.1:" + std::to_string(tls_server.port()) + "/echo'");
    EXPECT_EQ(echoed.size(), body.size());
    EXPECT_TRUE(echoed == body);
    char ebuf[100];
    hs_connection *conn = hs_download("127.0.0.1", tls_server.port(), 1, ebuf, sizeof(ebuf), "%s",
                                      "GET /stream HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_NE(conn, nullptr) << ebuf;
    EXPECT_EQ(read_all(conn), "first\n" + std::string(3000, 'z') + "last\n");
    hs_close_connection(conn);
}

// A CGI program gets a chunked body decoded, without CONTENT_LENGTH, and its input ends with
// the body; with a Content-Length it gets the length.
TEST(FramingCgi, CurlChunkedBodiesReachTheProgramDecoded) {
    if (!have("curl") || !have("sh"))
        GTEST_SKIP() << "curl or sh is not installed";
    char root_template[] = "/tmp/tavrin-framing-cgi-XXXXXX";
    ASSERT_NE(mkdtemp(root_template), nullptr);
    std::string root = root_template;
    std::string script = root + "/echo.cgi";
    FILE *f = fopen(script.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\n\\n'\n"
          "echo \"len=${CONTENT_LENGTH-none}\"\nexec cat\n",
          f);
    fclose(f);
    chmod(script.c_str(), 0755);
    TestServer cgi_server;
    ASSERT_TRUE(cgi_server.start({"document_root", root}));
    std::string body = sample_body(200000);
    TempFile file(body);
    ASSERT_FALSE(file.path.empty());
    std::string url = "'http://127.0.0.1:" + std::to_string(cgi_server.port()) + "/echo.cgi'";
    const struct {
        std::string curl_args;
        std::string first_line;
    } cases[] = {
        {"-H 'Transfer-Encoding: chunked' --data-binary @" + file.path, "len=none\n"},
        {"-X POST -T - < " + file.path, "len=none\n"},
        {"--data-binary @" + file.path, "len=" + std::to_string(body.size()) + "\n"},
    };
    for (auto &c : cases) {
        std::string out = run("curl -s --max-time 20 " + c.curl_args + " " + url);
        EXPECT_EQ(out.size(), c.first_line.size() + body.size()) << c.curl_args;
        EXPECT_TRUE(out == c.first_line + body) << c.curl_args << ": " << out.substr(0, 80);
    }
    cgi_server.stop();
    run("rm -rf '" + root + "'");
}

// hs_upload reads through hs_read: a multipart body sent chunked is stored as it was sent.
TEST_F(Framing, CurlChunkedMultipartUploadIsStored) {
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    char dir_template[] = "/tmp/tavrin-framing-up-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    std::string body = sample_body(150000);
    TempFile file(body);
    ASSERT_FALSE(file.path.empty());
    std::string answer = run("curl -s --max-time 20 -H 'Transfer-Encoding: chunked' -F 'f=@" +
                             file.path + ";filename=sent.txt' '" + url("/upload?" + dir) + "'");
    EXPECT_EQ(answer, "1");
    std::string stored = run("cat '" + dir + "/sent.txt'");
    EXPECT_EQ(stored.size(), body.size());
    EXPECT_TRUE(stored == body);
    run("rm -rf '" + dir + "'");
}

TEST_F(Framing, PythonSendsAGeneratorBodyChunked) {
    if (!have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    std::string script = "import http.client\n"
                         "def parts():\n"
                         "    for i in range(200):\n"
                         "        yield (('%03d' % i) * 50).encode()\n"
                         "c = http.client.HTTPConnection('127.0.0.1', " +
                         std::to_string(server.port()) +
                         ")\n"
                         "c.request('POST', '/length', body=parts())\n"
                         "r = c.getresponse()\n"
                         "print(r.status, r.read().decode())\n"
                         "c.request('POST', '/echo', body=parts())\n"
                         "r = c.getresponse()\n"
                         "b = r.read()\n"
                         "print(len(b), b == b''.join(parts()))\n";
    TempFile file(script);
    std::string out = run("python3 " + file.path + " 2>&1");
    EXPECT_EQ(out, "200 -1 1 30000\n30000 True\n");
}

TEST_F(Framing, CurlReadsAStreamedAnswerAsItArrives) {
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    stream_released = 0;
    stream_waited_out = 0;
    FILE *p = popen(("curl -s -N --max-time 30 '" + url("/stream?wait") + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = "";
    // The server holds back the rest until the first chunk has been seen here.
    ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
    EXPECT_STREQ(line, "first\n");
    stream_released = 1;
    std::string rest;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        rest.append(buf, n);
    pclose(p);
    EXPECT_EQ(rest, std::string(3000, 'z') + "last\n");
    EXPECT_EQ(stream_waited_out.load(), 0);
}

} // namespace

} // namespace engine_framing_test
