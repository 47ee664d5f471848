// TLS listening ports: handshakes with real clients (curl, openssl s_client), refused plain
// text, certificate and init_ssl start-up rules, the shared TLS state across servers, and TLS
// reads that wait on a thread whose OpenSSL error queue application code left full.
#include "engine/engine.h"
#include "test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace engine_tls_test {

using namespace tavrin;

using test_util::cert_path;
using test_util::log_contains;
using test_util::run;
using test_util::TestServer;

namespace {

const char kBody[] = "hello over tls";

int answer(hs_connection *conn) {
    hs_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
              "Connection: close\r\n\r\n%s",
              (int)(sizeof(kBody) - 1), kBody);
    return 1;
}

hs_callbacks answering_callbacks() { return test_util::answering_with(answer); }

std::string curl(int port) {
    return run("curl -sk --max-time 20 https://127.0.0.1:" + std::to_string(port) + "/");
}

std::string s_client(int port, const std::string &request) {
    return run("printf '" + request + "' | timeout 20 openssl s_client -quiet -connect 127.0.0.1:" +
               std::to_string(port) + " 2>/dev/null");
}

struct InitSslProbe {
    int result = 0;
    int calls = 0;
    void *seen_ctx = nullptr;
    void *seen_user = nullptr;
};

int init_ssl_probe(void *ssl_ctx, void *user_data) {
    InitSslProbe *p = static_cast<InitSslProbe *>(user_data);
    p->calls++;
    p->seen_ctx = ssl_ctx;
    p->seen_user = user_data;
    return p->result;
}

// Leaves errors in this thread's OpenSSL error queue, as application code that uses OpenSSL
// and does not clear them may (a file that cannot be opened), then reads the body, which comes
// in two parts: the worker's TLS read waits for the second. Answers with the body's length, or
// 500 when the queue could not be filled.
int dirty_reader(hs_connection *conn, void *) {
    void *crypto = nullptr;
    for (const char *name : {"libcrypto.so", "libcrypto.so.3", "libcrypto.so.1.1"})
        if (crypto == nullptr)
            crypto = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    typedef void *(*new_file_fn)(const char *, const char *);
    typedef unsigned long (*peek_fn)(void);
    new_file_fn new_file = crypto ? (new_file_fn)dlsym(crypto, "BIO_new_file") : nullptr;
    peek_fn peek = crypto ? (peek_fn)dlsym(crypto, "ERR_peek_error") : nullptr;
    if (new_file == nullptr || peek == nullptr || new_file("/no/such/file", "r") != nullptr ||
        peek() == 0) {
        hs_printf(conn, "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
        return 1;
    }
    char buf[256];
    int total = 0, n;
    while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
        total += n;
    std::string body = "got " + std::to_string(total) + (n < 0 ? " then a failure" : "");
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", (int)body.size(),
              body.c_str());
    return 1;
}

} // namespace

TEST(TlsServer, AnswersCurlAndOpensslWithinTheWorkerStack) {
    hs_callbacks cb = answering_callbacks();
    TestServer server;
    ASSERT_TRUE(
        server.start({"listening_ports", "127.0.0.1:0s", "ssl_certificate", cert_path()}, &cb));
    ASSERT_EQ(server.tls.size(), 1u);
    EXPECT_EQ(server.tls[0], 1);

    EXPECT_EQ(curl(server.port()), kBody);
    std::string answer = s_client(server.port(), "GET / HTTP/1.0\\r\\n\\r\\n");
    EXPECT_EQ(test_util::status_of(answer), 200) << answer;
    EXPECT_EQ(test_util::body_of(answer), kBody);

    // Several handshakes at once, each on its own worker.
    std::string many = run("for i in 1 2 3 4 5 6 7 8; do curl -sk --max-time 20 "
                           "https://127.0.0.1:" +
                           std::to_string(server.port()) + "/ & done; wait");
    std::string expected;
    for (int i = 0; i < 8; i++)
        expected += kBody;
    EXPECT_EQ(many, expected);

    server.stop();
    // Workers have ended now, so their stacks are measured. A full handshake and a request must
    // leave a good margin of the fixed thread stack (0 means not measured: sanitizer build).
    size_t high_water = thread_stack_high_water();
    EXPECT_EQ(high_water != 0, TAVRIN_STACK_MEASURED != 0);
    if (high_water != 0) {
        EXPECT_LT(high_water, (size_t)TAVRIN_STACK_SIZE - 16384);
        RecordProperty("stack_high_water", std::to_string(high_water));
        printf("library thread stack high water after TLS handshakes: %zu of %d bytes\n",
               high_water, TAVRIN_STACK_SIZE);
    }
}

// The defaults as a scanner sees them: TLS 1.2 and 1.3 only, and in TLS 1.2 only ECDHE key
// exchange with AES-GCM or ChaCha20-Poly1305 (no static RSA, no CBC); no renegotiation.
TEST(TlsServer, DefaultsAreModernProtocolsAndForwardSecretAeadSuites) {
    int status = -1;
    run("command -v sslscan >/dev/null 2>&1", &status);
    if (status != 0)
        GTEST_SKIP() << "sslscan is not installed (scripts/setup.sh installs it)";
    hs_callbacks cb = answering_callbacks();
    TestServer server;
    ASSERT_TRUE(
        server.start({"listening_ports", "127.0.0.1:0s", "ssl_certificate", cert_path()}, &cb));
    std::string scan = run("timeout 120 sslscan --no-colour --no-heartbleed 127.0.0.1:" +
                           std::to_string(server.port()) + " 2>&1");
    ASSERT_NE(scan.find("Supported Server Cipher"), std::string::npos) << scan;
    for (const char *line :
         {"SSLv2     disabled", "SSLv3     disabled", "TLSv1.0   disabled", "TLSv1.1   disabled",
          "TLSv1.2   enabled", "Session renegotiation not supported"})
        EXPECT_NE(scan.find(line), std::string::npos) << line << "\n" << scan;
    int tls12 = 0;
    std::istringstream lines(scan);
    for (std::string l; std::getline(lines, l);) {
        if (l.compare(0, 8, "Accepted") != 0 && l.compare(0, 9, "Preferred") != 0)
            continue;
        std::istringstream fields(l);
        std::string verdict, protocol, bits, unit, suite;
        fields >> verdict >> protocol >> bits >> unit >> suite;
        EXPECT_TRUE(protocol == "TLSv1.2" || protocol == "TLSv1.3") << l;
        if (protocol != "TLSv1.2")
            continue;
        tls12++;
        bool forward_secret = suite.compare(0, 6, "ECDHE-") == 0;
        bool aead = suite.find("-GCM-") != std::string::npos ||
                    suite.find("CHACHA20-POLY1305") != std::string::npos;
        EXPECT_TRUE(forward_secret && aead) << l;
    }
    EXPECT_GT(tls12, 0) << scan;
}

TEST(TlsServer, PlainTextOnTlsPortIsClosedWithoutAnswer) {
    hs_callbacks cb = answering_callbacks();
    TestServer server;
    ASSERT_TRUE(
        server.start({"listening_ports", "127.0.0.1:0s", "ssl_certificate", cert_path()}, &cb));
    EXPECT_EQ(test_util::raw_request(server.port(), "GET / HTTP/1.0\r\n\r\n"), "");
    // A record header that is no TLS record at all, with NUL and high bytes.
    EXPECT_EQ(test_util::raw_request(server.port(), std::string("\x00\xff\x16\x03\x01\x00", 6)),
              "");
    // The worker that dropped them serves TLS again.
    EXPECT_EQ(curl(server.port()), kBody);
}

TEST(TlsServer, StartFailsWithItsMessage) {
    InitSslProbe failing;
    failing.result = -1;
    struct Case {
        const char *name;
        std::vector<std::string> options;
        InitSslProbe *probe;
        std::string message;
    } cases[] = {
        {"not a PEM file",
         {"ssl_certificate", "hello.txt"},
         nullptr,
         "set_ssl_option: cannot open hello.txt: "},
        {"missing file",
         {"ssl_certificate", "no/such/cert.pem"},
         nullptr,
         "set_ssl_option: cannot open no/such/cert.pem: "},
        {"empty value", {"ssl_certificate", ""}, nullptr, "set_ssl_option: cannot open : "},
        {"init_ssl refuses", {}, &failing, "SSL callback returned error: -1"},
        {"init_ssl refuses, certificate given",
         {"ssl_certificate", cert_path()},
         &failing,
         "SSL callback returned error: -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hs_callbacks cb = answering_callbacks();
        if (c.probe)
            cb.init_ssl = init_ssl_probe;
        std::vector<std::string> options = c.options;
        options.push_back("listening_ports");
        options.push_back("127.0.0.1:0s");
        TestServer server;
        EXPECT_FALSE(server.start(options, &cb, c.probe));
        EXPECT_TRUE(log_contains(c.message)) << c.message;
    }
    // Failed starts gave their use of the shared TLS state back: a good one still works.
    hs_callbacks cb = answering_callbacks();
    TestServer server;
    ASSERT_TRUE(
        server.start({"listening_ports", "127.0.0.1:0s", "ssl_certificate", cert_path()}, &cb));
    EXPECT_EQ(curl(server.port()), kBody);
}

TEST(TlsServer, InitSslCallbackDecidesWhoLoadsTheCertificate) {
    struct Case {
        const char *name;
        int result;
        bool with_certificate;
        const char *port;
        bool tls_answers; // a TLS client gets the page
    } cases[] = {
        // The application set the context up: no certificate is needed, the port is plain.
        {"positive, no certificate, plain port", 1, false, "127.0.0.1:0", false},
        // 0 lets the library load certificate and key.
        {"zero, certificate", 0, true, "127.0.0.1:0s", true},
        // Positive with a certificate: only the chain is taken, not the key, so the
        // handshake cannot complete.
        {"positive, certificate", 1, true, "127.0.0.1:0s", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InitSslProbe probe;
        probe.result = c.result;
        hs_callbacks cb = answering_callbacks();
        cb.init_ssl = init_ssl_probe;
        std::vector<std::string> options = {"listening_ports", c.port};
        if (c.with_certificate) {
            options.push_back("ssl_certificate");
            options.push_back(cert_path());
        }
        TestServer server;
        ASSERT_TRUE(server.start(options, &cb, &probe));
        EXPECT_EQ(probe.calls, 1);
        EXPECT_NE(probe.seen_ctx, nullptr);
        EXPECT_EQ(probe.seen_user, &probe);
        if (c.port[strlen(c.port) - 1] == 's') {
            EXPECT_EQ(curl(server.port()) == kBody, c.tls_answers);
        } else {
            std::string answer = test_util::raw_request(server.port(), "GET / HTTP/1.0\r\n\r\n");
            EXPECT_EQ(test_util::body_of(answer), kBody);
        }
    }
}

TEST(TlsServer, SharedStateSurvivesServersStoppedInEitherOrder) {
    for (int first_stops_first = 0; first_stops_first < 2; first_stops_first++) {
        SCOPED_TRACE(first_stops_first ? "first stopped first" : "second stopped first");
        hs_callbacks cb = answering_callbacks();
        std::vector<std::string> options = {"listening_ports", "127.0.0.1:0s", "ssl_certificate",
                                            cert_path()};
        TestServer a, b;
        ASSERT_TRUE(a.start(options, &cb));
        ASSERT_TRUE(b.start(options, &cb));
        EXPECT_EQ(curl(a.port()), kBody);
        EXPECT_EQ(curl(b.port()), kBody);
        if (first_stops_first) {
            a.stop();
            EXPECT_EQ(curl(b.port()), kBody);
            b.stop();
        } else {
            b.stop();
            EXPECT_EQ(curl(a.port()), kBody);
            a.stop();
        }
        TestServer c;
        ASSERT_TRUE(c.start(options, &cb));
        EXPECT_EQ(curl(c.port()), kBody);
    }
}

// A read that has to wait for the peer's next record is no failure, whatever errors an
// earlier caller left in the thread's OpenSSL error queue.
TEST(TlsServer, ErrorsLeftInTheQueueDoNotTurnAWaitIntoAFailure) {
    hs_callbacks cb{};
    TestServer server;
    ASSERT_TRUE(server.start(
        {"listening_ports", "127.0.0.1:0s", "ssl_certificate", cert_path(), "num_threads", "1"},
        &cb));
    hs_set_request_handler(server.ctx, "/dirty", dirty_reader, nullptr);
    for (int round = 0; round < 2; round++) { // the second on a thread left dirty already
        SCOPED_TRACE(round);
        char ebuf[256] = "";
        hs_connection *conn = hs_connect_client("127.0.0.1", server.port(), 1, ebuf, sizeof(ebuf));
        ASSERT_NE(conn, nullptr) << ebuf;
        // Chunked: the server reads no part of it ahead, the handler reads it all.
        hs_printf(conn, "POST /dirty HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n");
        usleep(200 * 1000);
        hs_printf(conn, "6\r\n world\r\n0\r\n\r\n");
        ASSERT_EQ(hs_get_response(conn, ebuf, sizeof(ebuf), 5000), 1) << ebuf;
        EXPECT_STREQ(hs_get_request_info(conn)->uri, "200");
        char body[64] = "";
        int n = hs_read(conn, body, sizeof(body) - 1);
        EXPECT_EQ(std::string(body, n > 0 ? (size_t)n : 0), "got 11");
        hs_close_connection(conn);
    }
}

} // namespace engine_tls_test
