// The HTTP client against servers started here, over plain connections and TLS: connect and
// download errors, response heads, bodies without length, time-outs on a kept connection,
// certificate checking, and many clients at once.
#include "engine/engine.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace client_test {

using namespace tavrin;

using test_util::cert_path;
using test_util::TestServer;

namespace {

// Drives the client calls against a local server whose answers are raw HTTP text, so each test
// knows the exact bytes it should get back. Tests of the Client suite start their own PlainAndTls
// server, pick its plain or TLS port with a 0/1 flag, and name a path that selects a branch of
// answer(). A connection comes either from hs_download, which connects, sends and reads the head
// in one call, or from a connect call followed by hs_printf and hs_get_response. The body is then
// read and the connection closed. The ClientTls test instead depends on the state of the whole
// process.
const char kEchoPath[] = "/echo";

// Answers by path: the status and head each test needs.
int answer(hs_connection *conn) {
    const hs_request_info *ri = hs_get_request_info(conn);
    std::string uri = ri->uri ? ri->uri : "";
    if (uri == "/404") {
        hs_printf(conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    } else if (uri == "/302") {
        hs_printf(conn, "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:8443/data/4711\r\n"
                        "Content-Length: 0\r\n\r\n");
    } else if (uri == "/nolen") {
        // A body longer than one read, ended only by the close.
        std::string body(40000, 'x');
        // The repeating alphabet makes lost, doubled or swapped pieces show up, which a body of
        // one letter would hide. ResponseHeadsOverPlainAndTls builds its expected text with the
        // same formula, so the two must change together. The last byte is index 39999, and 39999 %
        // 26 = 11 gives 'l'.
        for (size_t i = 0; i < body.size(); i++)
            body[i] = (char)('a' + i % 26);
        hs_printf(conn, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        hs_write(conn, body.data(), body.size());
    } else if (uri == kEchoPath) {
        char buf[256];
        // One read is enough for the 20 bytes the test posts. The answer's length is whatever this
        // read returned, so a body over 256 bytes would come back cut.
        int n = hs_read(conn, buf, sizeof(buf));
        // A failed read becomes an empty echo. Otherwise -1 would go out as the length and turn
        // into a huge size_t in the write below.
        if (n < 0)
            n = 0;
        hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", n);
        hs_write(conn, buf, (size_t)n);
    } else if (uri == "/slowhead") {
        // The head arrives in two pieces.
        hs_printf(conn, "HTTP/1.1 200 OK\r\n");
        // The pause makes it likely that the client sees a head without its closing blank line
        // first and has to wait again for the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hs_printf(conn, "Content-Length: 2\r\n\r\nok");
    } else if (uri == "/204") {
        hs_printf(conn, "HTTP/1.1 204 No Content\r\n\r\n");
    } else if (uri == "/304") {
        // A 304 may repeat the 200's length; no body follows all the same.
        hs_printf(conn, "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nContent-Length: 5\r\n\r\n");
    } else if (strcmp(ri->request_method, "HEAD") == 0) {
        // Announces five bytes and sends none, as a HEAD answer may. The paths above are compared
        // first, so a HEAD for one of them gets that path's answer instead; the test uses /other
        // to arrive here.
        hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    } else {
        // The fallback for paths not named above. Tests that ask for /, /other, /index.html or
        // /3/2 rely on this five-byte body.
        hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    }
    return 1;
}

hs_callbacks answering_callbacks() { return test_util::answering_with(answer); }

// One plain and one TLS port on a server of its own.
struct PlainAndTls {
    TestServer server;
    bool start(bool keep_alive) {
        hs_callbacks cb = answering_callbacks();
        // Port 0 lets the system choose free ports, so runs don't collide. The order matters:
        // plain comes first and TLS, marked by the s, second, and port() turns use_ssl straight
        // into that index. The size check makes sure that index 1 exists before a test asks for
        // it.
        return server.start({"listening_ports", "127.0.0.1:0,127.0.0.1:0s", "ssl_certificate",
                             cert_path(), "enable_keep_alive", keep_alive ? "yes" : "no"},
                            &cb) &&
               server.ports.size() == 2;
    }
    int port(int use_ssl) const { return server.port(use_ssl ? 1 : 0); }
};

// Reads until hs_read gives 0 or a negative value. An error therefore looks like an early end, and
// callers notice it only because they compare the whole text. With 1000 bytes a call, the
// 40000-byte body takes at least 40 rounds.
std::string read_body(hs_connection *conn) {
    std::string body;
    char buf[1000];
    int n;
    while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
        body.append(buf, (size_t)n);
    return body;
}

// Building a std::string from a null pointer is undefined, so a missing field becomes a visible
// text that fails the comparison instead of crashing the test.
std::string str(const char *s) { return s ? s : "(null)"; }

} // namespace

// Must see a process in which no TLS server has loaded the TLS libraries yet. When an earlier
// test of this run has, the check runs again in a fresh copy of this program.
TEST(ClientTls, RefusedBeforeAnyServerLoadedTheLibraries) {
    // In the fresh copy the filter leaves only this test, so no server has run before it, this
    // condition is false and the real checks below are reached. That also ends the recursion after
    // one level.
    if (tls_loaded()) {
        char self[4096];
        // readlink doesn't terminate its result. Asking for one byte less than the buffer keeps
        // room for the terminator, even for a path that fills it.
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        ASSERT_GT(n, 0);
        self[n] = '\0';
        int status = -1;
        // The quotes keep a path with spaces in one piece, and 2>&1 brings the copy's error output
        // into the message shown on failure.
        std::string out = test_util::run(
            "'" + std::string(self) +
                "' --gtest_filter=ClientTls.RefusedBeforeAnyServerLoadedTheLibraries 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        return;
    }
    char ebuf[100];
    // Nothing needs to listen on port 1: the expected text is about TLS, not about connecting, so
    // the refusal has to come first.
    EXPECT_EQ(hs_connect_client("localhost", 1, 1, ebuf, sizeof(ebuf)), nullptr);
    EXPECT_STREQ(ebuf, "SSL is not initialized");
    EXPECT_EQ(hs_connect_client_verified("localhost", 1, nullptr, ebuf, sizeof(ebuf)), nullptr);
    EXPECT_STREQ(ebuf, "SSL is not initialized");
    EXPECT_EQ(hs_download("localhost", 1, 1, ebuf, sizeof(ebuf), "%s", "GET / HTTP/1.0\r\n\r\n"),
              nullptr);
    EXPECT_STREQ(ebuf, "SSL is not initialized");
}

TEST(Client, DownloadFailuresLeaveTheirMessage) {
    PlainAndTls s;
    ASSERT_TRUE(s.start(false));
    struct Case {
        const char *name;
        const char *host;
        int port;
        const char *request;
        std::string message; // expected start of the error text
    } cases[] = {
        {"NULL host", nullptr, 0, "", "NULL host"},
        {"port 0", "localhost", 0, "", "connect(localhost:0): "},
        {"port beyond 16 bits", "localhost", 65536 + s.port(0), "GET / HTTP/1.0\r\n\r\n",
         "connect(localhost:" + std::to_string(65536 + s.port(0)) + "): "},
        {"negative port", "localhost", -1, "", "connect(localhost:-1): "},
        {"empty request", "localhost", s.port(0), "", "Error sending request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char ebuf[100];
        // None of the expected texts starts with 'z', so a call that fails without writing its
        // message is caught.
        memset(ebuf, 'z', sizeof(ebuf));
        EXPECT_EQ(hs_download(c.host, c.port, 0, ebuf, sizeof(ebuf), "%s", c.request), nullptr);
        // Only the start is compared, because after "connect(...): " comes a reason that the test
        // leaves open.
        EXPECT_EQ(std::string(ebuf).compare(0, c.message.size(), c.message), 0) << ebuf;
    }

    // Messages are cut to the buffer, which stays terminated; a zero-sized buffer is not touched
    // and a failure still gives no connection.
    char small[5];
    // Five bytes hold the first four letters of "NULL host" and the terminator.
    EXPECT_EQ(hs_download(nullptr, 0, 0, small, sizeof(small), "%s", ""), nullptr);
    EXPECT_STREQ(small, "NULL");
    char untouched = 'q';
    // The port is a live one, so this failure comes from the empty request, after connecting, and
    // not from the connect itself.
    EXPECT_EQ(hs_download("localhost", s.port(0), 0, &untouched, 0, "%s", ""), nullptr);
    EXPECT_EQ(untouched, 'q');
    // Closing a null connection must do nothing; the test passes by getting beyond this call.
    hs_close_connection(nullptr);
}

TEST(Client, ResponseHeadsOverPlainAndTls) {
    PlainAndTls s;
    ASSERT_TRUE(s.start(false));
    struct Case {
        const char *request;
        const char *status;
        const char *reason;
        int64_t content_length;
        const char *location;
        std::string body;
    } cases[] = {
        {"GET /404 HTTP/1.1\r\n\r\n", "404", "Not Found", 0, nullptr, ""},
        {"GET /302 HTTP/1.1\r\n\r\n", "302", "Found", 0, "https://127.0.0.1:8443/data/4711", ""},
        {"GET /nolen HTTP/1.1\r\n\r\n", "200", "OK", -1, nullptr, ""},
        {"POST /echo HTTP/1.1\r\nContent-Length: 20\r\n\r\n123456789A123456789B", "200", "OK", 20,
         nullptr, "123456789A123456789B"},
        {"GET /other HTTP/1.0\r\n\r\n", "200", "OK", 5, nullptr, "hello"},
    };
    std::string nolen_body(40000, 'x');
    for (size_t i = 0; i < nolen_body.size(); i++)
        nolen_body[i] = (char)('a' + i % 26);

    for (int use_ssl = 0; use_ssl < 2; use_ssl++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(use_ssl ? "TLS: " : "plain: ") + c.request);
            // The old text proves that a successful call empties the buffer, rather than leaving
            // it as it was.
            char ebuf[100] = "not cleared";
            hs_connection *conn = hs_download("localhost", s.port(use_ssl), use_ssl, ebuf,
                                              sizeof(ebuf), "%s", c.request);
            ASSERT_NE(conn, nullptr) << ebuf;
            EXPECT_STREQ(ebuf, "");
            const hs_request_info *ri = hs_get_request_info(conn);
            // For an answer the client reuses the request fields in the order of the status line:
            // the method holds the version, uri the status code and http_version the reason.
            // "HTTP/1.1 404 Not Found" gives "HTTP/1.1", "404" and "Not Found".
            EXPECT_EQ(str(ri->request_method), "HTTP/1.1");
            EXPECT_EQ(str(ri->uri), c.status);
            EXPECT_EQ(str(ri->http_version), c.reason);
            EXPECT_EQ(ri->content_length, c.content_length);
            if (c.location) {
                EXPECT_EQ(str(hs_get_header(conn, "Location")), c.location);
            }
            std::string body = read_body(conn);
            // A length of -1 means that the head gave none; only /nolen does so here, and its body
            // runs to the close.
            EXPECT_EQ(body, c.content_length < 0 ? nolen_body : c.body);
            // Once the body is used up, a further read reports the end, not an error. The error
            // buffer merely serves as space for it.
            EXPECT_EQ(hs_read(conn, ebuf, sizeof(ebuf)), 0);
            hs_close_connection(conn);
        }
    }
}

// Answers that end with their head (RFC 9112 6.3): hs_read gives 0 at once, and the kept
// connection carries the next exchange.
TEST(Client, BodilessAnswersEndWithTheirHead) {
    PlainAndTls s;
    // Keep-alive must be on, since each case sends a second request over the same connection.
    ASSERT_TRUE(s.start(true));
    struct Case {
        const char *request;
        const char *status;
    } cases[] = {
        {"GET /204 HTTP/1.1\r\n\r\n", "204"},
        {"GET /304 HTTP/1.1\r\n\r\n", "304"},
        {"HEAD /other HTTP/1.1\r\n\r\n", "200"},
    };
    for (int use_ssl = 0; use_ssl < 2; use_ssl++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(use_ssl ? "TLS: " : "plain: ") + c.request);
            char ebuf[100];
            hs_connection *conn = hs_download("localhost", s.port(use_ssl), use_ssl, ebuf,
                                              sizeof(ebuf), "%s", c.request);
            ASSERT_NE(conn, nullptr) << ebuf;
            EXPECT_EQ(str(hs_get_request_info(conn)->uri), c.status);
            char buf[16];
            // The 304 and HEAD answers both announce five bytes. A client that believed them would
            // wait here, or take the start of the next answer for a body.
            EXPECT_EQ(hs_read(conn, buf, sizeof(buf)), 0);
            hs_printf(conn, "GET /other HTTP/1.1\r\n\r\n");
            // The second answer parses only if the first left no bytes unread or wrongly consumed.
            ASSERT_EQ(hs_get_response(conn, ebuf, sizeof(ebuf), 5000), 1) << ebuf;
            EXPECT_EQ(str(hs_get_request_info(conn)->uri), "200");
            EXPECT_EQ(read_body(conn), "hello");
            hs_close_connection(conn);
        }
    }
}

TEST(Client, GetResponseTimesOutThenServesTheNextExchange) {
    PlainAndTls s;
    ASSERT_TRUE(s.start(true));
    for (int use_ssl = 0; use_ssl < 2; use_ssl++) {
        SCOPED_TRACE(use_ssl ? "TLS" : "plain");
        char ebuf[100];
        ebuf[0] = 'x';
        hs_connection *conn =
            hs_connect_client("localhost", s.port(use_ssl), use_ssl, ebuf, sizeof(ebuf));
        ASSERT_NE(conn, nullptr) << ebuf;
        EXPECT_EQ(ebuf[0], '\0');
        // Before any exchange the length is 0; the failed wait below turns it into -1, so the two
        // states can be told apart.
        EXPECT_EQ(hs_get_request_info(conn)->content_length, 0);

        // Nothing was sent, so no answer comes: the call gives up after its time-out.
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(hs_get_response(conn, ebuf, sizeof(ebuf), 1000), -1);
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The bound lies a little under the 1000 ms asked for, to allow for timer slack. There is
        // no upper bound, so a slow machine can't fail the test.
        EXPECT_GE(waited, 0.9);
        EXPECT_NE(ebuf[0], '\0');
        EXPECT_EQ(hs_get_request_info(conn)->content_length, -1);

        // The same connection carries two exchanges afterwards.
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            // The head goes out in three writes, and the server can answer only after the blank
            // line of the last one.
            hs_printf(conn, "GET /index.html HTTP/1.1\r\n");
            hs_printf(conn, "Host: www.example.com\r\n");
            hs_printf(conn, "\r\n");
            ASSERT_EQ(hs_get_response(conn, ebuf, sizeof(ebuf), 1000), 1) << ebuf;
            EXPECT_EQ(ebuf[0], '\0');
            EXPECT_EQ(str(hs_get_request_info(conn)->uri), "200");
            EXPECT_EQ(hs_get_request_info(conn)->content_length, 5);
            char body[100];
            // Taking the whole body leaves the connection at the start of the next head, which the
            // second round needs.
            EXPECT_EQ(hs_read(conn, body, sizeof(body)), 5);
            EXPECT_EQ(std::string(body, 5), "hello");
        }
        hs_close_connection(conn);
    }
}

// The time-out bounds the wait of each call, not the age of the connection: a connection that
// stood idle for longer than the time-out still reads a head that arrives in two pieces. The idle
// time (2.2 s) is what matters; the call's own limit leaves room for a loaded machine.
TEST(Client, GetResponseOnAnIdleConnectionReadsASplitHead) {
    PlainAndTls s;
    ASSERT_TRUE(s.start(true));
    char ebuf[100];
    hs_connection *conn = hs_connect_client("localhost", s.port(0), 0, ebuf, sizeof(ebuf));
    ASSERT_NE(conn, nullptr) << ebuf;
    // Longer than the 2000 ms limit used below: a deadline counted from the connect would have
    // passed before the request is even sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    hs_printf(conn, "GET /slowhead HTTP/1.1\r\n\r\n");
    EXPECT_EQ(hs_get_response(conn, ebuf, sizeof(ebuf), 2000), 1) << ebuf;
    EXPECT_EQ(str(hs_get_request_info(conn)->uri), "200");
    EXPECT_EQ(read_body(conn), "ok");
    hs_close_connection(conn);
}

TEST(Client, TlsToAPlainPortNeverFallsBackToPlainText) {
    PlainAndTls s;
    ASSERT_TRUE(s.start(false));
    char ebuf[100];
    // The server would answer this very request with 200 in plain text, so a connection returned
    // here would mean that TLS had been dropped.
    EXPECT_EQ(
        hs_download("localhost", s.port(0), 1, ebuf, sizeof(ebuf), "%s", "GET / HTTP/1.0\r\n\r\n"),
        nullptr);
    EXPECT_NE(ebuf[0], '\0');
}

TEST(Client, VerifiedTlsChecksChainAndName) {
    PlainAndTls s;
    ASSERT_TRUE(s.start(false));
    struct Case {
        const char *name;
        const char *host;
        const char *ca_file;
        bool accepted;
    } cases[] = {
        {"system store does not know the test certificate", "localhost", nullptr, false},
        {"test certificate as CA, name in the certificate", "localhost", cert_path(), true},
        {"test certificate as CA, address in the certificate", "127.0.0.1", cert_path(), true},
        // "127.1" reaches 127.0.0.1 but is neither name nor address of the certificate.
        {"test certificate as CA, name not in the certificate", "127.1", cert_path(), false},
        {"CA file that does not exist", "localhost", "no/such/ca.pem", false},
        {"CA file that is no certificate", "localhost", "hello.txt", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char ebuf[200] = "not cleared";
        hs_connection *conn =
            hs_connect_client_verified(c.host, s.port(1), c.ca_file, ebuf, sizeof(ebuf));
        // Checked without ending the test, so one wrong case doesn't hide the others. The branch
        // below goes by the actual result, and a connection accepted by mistake is still used and
        // closed.
        EXPECT_EQ(conn != nullptr, c.accepted) << ebuf;
        if (conn == nullptr) {
            EXPECT_NE(ebuf[0], '\0');
            continue;
        }
        EXPECT_STREQ(ebuf, "");
        hs_printf(conn, "GET / HTTP/1.0\r\n\r\n");
        ASSERT_EQ(hs_get_response(conn, ebuf, sizeof(ebuf), 10000), 1) << ebuf;
        EXPECT_EQ(read_body(conn), "hello");
        hs_close_connection(conn);
    }
    // A plain port cannot pass the check.
    char ebuf[200];
    EXPECT_EQ(hs_connect_client_verified("localhost", s.port(0), cert_path(), ebuf, sizeof(ebuf)),
              nullptr);
    EXPECT_NE(ebuf[0], '\0');
}

TEST(Client, ManyThreadsDownloadAtOnce) {
    PlainAndTls s;
    ASSERT_TRUE(s.start(false));
    const int kThreads = 8, kRounds = 5;
    // Each thread writes only its own element, and the totals are read after the joins, so no lock
    // is needed.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and outlives the threads, which are joined before the test
        // ends.
        threads.emplace_back([&, t] {
            // Even threads use the plain port and odd ones TLS, so both kinds run side by side.
            int use_ssl = t % 2;
            for (int r = 0; r < kRounds; r++) {
                char ebuf[100];
                hs_connection *conn =
                    hs_download("localhost", s.port(use_ssl), use_ssl, ebuf, sizeof(ebuf),
                                "GET /%d/%d HTTP/1.0\r\n\r\n", t, r);
                // A failed download is only left uncounted; it shows at the end as a total below
                // kRounds for that thread.
                if (conn == nullptr)
                    continue;
                if (read_body(conn) == "hello")
                    good[t]++;
                hs_close_connection(conn);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(good[t], kRounds) << "thread " << t;
}

} // namespace client_test
