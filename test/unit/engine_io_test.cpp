// Tests of connection I/O and head reading over a socket pair: body reads from the buffer and
// the socket, bytes kept for the next head (pipelining), getreq's errors, push and pull.
#include "engine/engine.h"
#include "fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace engine_io_test {

using namespace tavrin;

namespace {

// The shared connection pair (a client-kind context, as these reads need no server), with the
// reads these tests repeat.
struct Pair : test_util::ConnPair {
    Pair() { ctx.ctx_kind = CTX_CLIENT; }
    int getreq(std::string *error = nullptr, int *code = nullptr) {
        char ebuf[100];
        int err = -1;
        int r = tavrin::getreq(conn, ebuf, sizeof(ebuf), &err);
        if (error)
            *error = ebuf;
        if (code)
            *code = err;
        return r;
    }
    std::string read_body(size_t chunk = 100) {
        std::string out;
        char buf[256];
        for (;;) {
            int n = hs_read(conn, buf, chunk < sizeof(buf) ? chunk : sizeof(buf));
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
};

TEST(HsRead, BodyThatCameWithTheHead) {
    Pair p;
    p.send("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_EQ(p.conn->request_info.content_length, 5);
    char buf[100];
    EXPECT_EQ(hs_read(p.conn, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Complete: 0 without touching the socket (a read would wait for the time-out).
    EXPECT_EQ(hs_read(p.conn, buf, sizeof(buf)), 0);
}

TEST(HsRead, BodyArrivingLaterStopsAtTheLength) {
    Pair p;
    p.send("POST /x HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123");
    ASSERT_EQ(p.getreq(), 1);
    p.send("456789abcdefghijEXTRA");
    EXPECT_EQ(p.read_body(7), "0123456789abcdefghij");
    EXPECT_EQ(p.conn->req.body_bytes_read, 20);
}

TEST(HsRead, UnknownLengthRunsUntilThePeerCloses) {
    Pair p;
    p.send("HTTP/1.1 200 OK\r\n\r\nabc");
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_EQ(p.conn->req.body_length, -1);
    p.send("def");
    p.close_peer();
    EXPECT_EQ(p.read_body(), "abcdef");
    EXPECT_EQ(p.conn->req.force_close, 1);
}

TEST(HsRead, RequestWithoutBodyReadsNothing) {
    Pair p;
    p.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.getreq(), 1);
    char buf[10];
    EXPECT_EQ(hs_read(p.conn, buf, sizeof(buf)), 0);
}

TEST(HsRead, StopFlagEndsReads) {
    Pair p;
    p.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
    ASSERT_EQ(p.getreq(), 1);
    p.send("12345");
    set_stop_state(&p.ctx, 1);
    char buf[10];
    // Not 0, which would pass for the end of a complete body.
    EXPECT_LT(hs_read(p.conn, buf, sizeof(buf)), 0);
    EXPECT_EQ(pull(nullptr, p.conn, buf, sizeof(buf)), -1);
}

TEST(HsRead, ChunkedBodyIsDecodedAndTheNextHeadKept) {
    Pair p;
    const std::string big(40000, 'B');
    char size_line[16];
    snprintf(size_line, sizeof(size_line), "%zx\r\n", big.size());
    // Framing split across packets, a chunk larger than the buffer, and a pipelined head.
    p.send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab");
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_EQ(p.conn->request_info.content_length, -1);
    EXPECT_EQ(body_is_chunked(p.conn), 1);
    p.send("c\r\n");
    p.send(std::string(size_line) + big + "\r\n0\r\nTrailer: t\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(p.read_body(7), "abc" + big);
    EXPECT_EQ(p.conn->req.body_bytes_read, (int64_t)(3 + big.size()));
    EXPECT_EQ(p.conn->req.body_length, p.conn->req.body_bytes_read);
    char buf[8];
    EXPECT_EQ(hs_read(p.conn, buf, sizeof(buf)), 0);
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_STREQ(p.conn->request_info.uri, "/next");
}

TEST(HsRead, MalformedChunkedBodyFailsAndStaysFailed) {
    Pair p;
    p.send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n");
    ASSERT_EQ(p.getreq(), 1);
    char buf[16];
    EXPECT_EQ(hs_read(p.conn, buf, sizeof(buf)), 2); // what came before the fault
    EXPECT_EQ(hs_read(p.conn, buf, sizeof(buf)), -1);
    EXPECT_EQ(p.conn->req.force_close, 1);
    EXPECT_EQ(discard_unread_body(p.conn, MAX_UNREAD_BODY), 0);
}

TEST(HsRead, RequestWithoutFramingHasOnlyWhatCameWithTheHead) {
    // RFC 9112 6.3: no length and no chunked coding: no body to wait for.
    Pair p;
    p.send("POST /x HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.getreq(), 1);
    char buf[16];
    EXPECT_EQ(hs_read(p.conn, buf, sizeof(buf)), 0); // at once: a read would wait 5 s
    Pair q;
    q.send("POST /x HTTP/1.1\r\n\r\nb=1");
    ASSERT_EQ(q.getreq(), 1);
    EXPECT_EQ(q.read_body(), "b=1");
    EXPECT_EQ(q.conn->req.force_close, 1); // those bytes cannot also be a next request
}

TEST(Getreq, PipelinedHeadsAreAllRead) {
    Pair p;
    p.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nX: 1\r\n\r\nGET /c HT");
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_STREQ(p.conn->request_info.uri, "/a");
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_STREQ(p.conn->request_info.uri, "/b");
    EXPECT_EQ(p.conn->request_info.num_headers, 1);
    p.send("TP/1.0\r\n\r\n");
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_STREQ(p.conn->request_info.uri, "/c");
    EXPECT_STREQ(p.conn->request_info.http_version, "1.0");
}

// Nothing of one request survives into the next on the same connection: what a handler left
// in the request record (status, error-page flag, path_info, throttle, framing state) is gone.
TEST(Getreq, NextRequestStartsWithAFreshRecord) {
    Pair p;
    p.send("GET /a HTTP/1.1\r\n\r\nHEAD /b HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_EQ(METHOD_GET, p.conn->req.method);
    static char info[] = "/info";
    request_record &r = p.conn->req;
    r.status_code = 500;
    r.serving_error_page = 1;
    r.path_info = info;
    r.throttle_rate = 7;
    r.body_bytes_sent = 99;
    r.continue_owed = 1;
    r.chunk.state = 3;
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_STREQ("/b", p.conn->request_info.uri);
    EXPECT_EQ(METHOD_HEAD, r.method);
    EXPECT_EQ(-1, r.status_code);
    EXPECT_EQ(0, r.serving_error_page);
    EXPECT_EQ(nullptr, r.path_info);
    EXPECT_EQ(0, r.throttle_rate);
    EXPECT_EQ(0, r.body_bytes_sent);
    EXPECT_EQ(0, r.body_bytes_read);
    EXPECT_EQ(0, r.continue_owed);
    EXPECT_EQ(0, r.chunk.state);
    EXPECT_EQ(0, r.body_length);
    EXPECT_EQ(0, r.force_close);
}

TEST(Getreq, ConsumedBodyIsNotTakenForTheNextHead) {
    Pair p;
    p.send(
        "POST /a HTTP/1.1\r\nContent-Length: 18\r\n\r\nGET /body HTTP/1.1GET /b HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_EQ(p.read_body(), "GET /body HTTP/1.1");
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_STREQ(p.conn->request_info.uri, "/b");
}

TEST(Getreq, UnreadBodyIsNeverParsedAsAHead) {
    Pair p;
    // The body is not read: nothing after the head may be used; the next head is read anew.
    p.send("POST /a HTTP/1.1\r\nContent-Length: 18\r\n\r\nGET /body HTTP/1.1");
    ASSERT_EQ(p.getreq(), 1);
    p.send("GET /b HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.getreq(), 1);
    EXPECT_STREQ(p.conn->request_info.uri, "/b");
}

TEST(Getreq, ErrorsCarryTextAndStatus) {
    struct {
        std::string bytes;
        int code;
        std::string text;
    } cases[] = {
        {std::string(MAX_REQUEST_SIZE + 10, 'a'), 413, "Request Too Large"},
        {"GET / HTTP/1.1\r\n\tX: y\r\n\r\n", 400, "Client sent malformed request"},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), 400, "Client sent malformed request"},
        {"PATCH / HTTP/1.1\r\n\r\n", 400, "Bad request: [PATCH"},
        {"GET / FTP/1.1\r\n\r\n", 400, "Bad request: [GET"},
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 411, "Bad Request"},
        {"GET / HT", 400, "Client sent malformed request"}, // peer closes mid-head
        {"", 400, "Client sent malformed request"},         // peer closes at once
    };
    for (auto &c : cases) {
        Pair p;
        if (c.bytes.size() > 0) {
            // Send what fits; the rest may block once the server's buffer is full.
            size_t n = c.bytes.size() > 30000 ? 30000 : c.bytes.size();
            ASSERT_GT(::send(p.peer, c.bytes.data(), n, 0), 0);
        }
        shutdown(p.peer, SHUT_WR);
        std::string text;
        int code = 0;
        EXPECT_EQ(p.getreq(&text, &code), 0) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(text.compare(0, c.text.size(), c.text), 0) << text;
    }
}

TEST(Getreq, ErrorTextIsCutToItsBuffer) {
    Pair p;
    p.send("PATCH /" + std::string(500, 'x') + " HTTP/1.1\r\n\r\n");
    char ebuf[16];
    memset(ebuf, 'Z', sizeof(ebuf));
    int err = 0;
    EXPECT_EQ(getreq(p.conn, ebuf, sizeof(ebuf), &err), 0);
    EXPECT_EQ(strlen(ebuf), sizeof(ebuf) - 1);
    EXPECT_EQ(err, 400);
}

TEST(HsPrintf, LongTextIsWrittenInFull) {
    Pair p;
    std::string text(20000, 'q');
    text += "END";
    EXPECT_EQ(hs_printf(p.conn, "%s", text.c_str()), (int)text.size());
    EXPECT_EQ(hs_printf(p.conn, "%s", ""), 0);
    std::string got;
    char buf[4096];
    while (got.size() < text.size()) {
        ssize_t n = recv(p.peer, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, text);
}

TEST(PushPull, StreamsAndSockets) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(push(fp, -1, nullptr, "abcdef", 6), 6);
    fflush(fp);
    rewind(fp);
    Pair p;
    char buf[16];
    EXPECT_EQ(pull(fp, p.conn, buf, sizeof(buf)), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    fclose(fp);

    // A write to a closed peer returns a short count instead of raising SIGPIPE.
    p.close_peer();
    std::string big(1 << 20, 'x');
    EXPECT_LT(push(nullptr, p.conn->conn_socket.sock, nullptr, big.data(), (int64_t)big.size()),
              (int64_t)big.size());
}

} // namespace

} // namespace engine_io_test
