// The server's counters (hs_get_stats) against a running server: connections accepted, open and
// parked, answers by status class, bytes, busy workers and TLS handshakes.
#include "fixture.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace engine_counters_test {

using namespace test_util;

namespace {

std::atomic<int> hold_worker{0};

// Every answer comes from the library (files of the document root), so that it knows each
// status; /slow.txt is held back while hold_worker is set.
int answer(hs_connection *conn) {
    if (strcmp(hs_get_request_info(conn)->uri, "/slow.txt") == 0) {
        for (int i = 0; i < 500 && hold_worker.load() != 0; i++)
            usleep(10000);
    }
    return 0;
}

hs_stats stats_of(hs_context *ctx) {
    hs_stats s{};
    EXPECT_EQ(hs_get_stats(ctx, &s), 1);
    return s;
}

// Waits (bounded) until pred holds for the server's counters.
template <class Pred> bool eventually(hs_context *ctx, Pred pred) {
    for (int i = 0; i < 300; i++) {
        if (pred(stats_of(ctx)))
            return true;
        usleep(10000);
    }
    return pred(stats_of(ctx));
}

TEST(Counters, NullArgumentsAreRefused) {
    hs_stats s{};
    EXPECT_EQ(hs_get_stats(nullptr, &s), 0);
    TestServer srv;
    ASSERT_TRUE(srv.start({"num_threads", "2"}));
    EXPECT_EQ(hs_get_stats(srv.ctx, nullptr), 0);
}

TEST(Counters, ConnectionsAnswersAndBytes) {
    TempDir root;
    root.write("ok", "hello");
    root.write("slow.txt", "hello");
    hs_callbacks cb = answering_with(answer);
    TestServer srv;
    ASSERT_TRUE(srv.start(
        {"num_threads", "2", "enable_keep_alive", "yes", "document_root", root.path}, &cb));
    const std::string ok = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(status_of(raw_request(srv.port(), ok)), 200);
    EXPECT_EQ(status_of(raw_request(srv.port(), ok)), 200);
    EXPECT_EQ(status_of(raw_request(srv.port(), "GET /missing HTTP/1.0\r\n\r\n")), 404);
    EXPECT_EQ(status_of(raw_request(srv.port(), "GARBAGE\r\n\r\n")), 400);
    EXPECT_EQ(status_of(raw_request(srv.port(), "GET /ok HTTP/2.5\r\n\r\n")), 505);

    ASSERT_TRUE(eventually(
        srv.ctx, [](const hs_stats &s) { return s.connections_open == 0 && s.workers_busy == 0; }));
    hs_stats s = stats_of(srv.ctx);
    EXPECT_EQ(s.connections_accepted, 5u);
    EXPECT_EQ(s.requests_by_class[0], 0u);
    EXPECT_EQ(s.requests_by_class[1], 2u);
    EXPECT_EQ(s.requests_by_class[3], 2u);
    EXPECT_EQ(s.requests_by_class[4], 1u);
    EXPECT_EQ(s.connections_parked, 0u);
    EXPECT_GE(s.bytes_in, 2 * ok.size());
    EXPECT_GE(s.bytes_out, 2u * 5u + 4u * 17u); // bodies, and at least every status line
    EXPECT_EQ(s.http2_streams, 0u);

    // A kept-alive connection between requests is open and parked; a request held by the
    // application keeps a worker busy.
    int fd = connect_to(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[256];
    ASSERT_GT(recv(fd, buf, sizeof(buf), 0), 0);
    EXPECT_TRUE(eventually(srv.ctx, [](const hs_stats &st) {
        return st.connections_open == 1 && st.connections_parked == 1 && st.workers_busy == 0;
    }));
    hold_worker = 1;
    ASSERT_TRUE(send_all(fd, "GET /slow.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(eventually(srv.ctx, [](const hs_stats &st) {
        return st.connections_parked == 0 && st.workers_busy == 1;
    }));
    hold_worker = 0;
    ASSERT_GT(recv(fd, buf, sizeof(buf), 0), 0);
    close(fd);
    EXPECT_TRUE(eventually(srv.ctx, [](const hs_stats &st) {
        return st.connections_open == 0 && st.workers_busy == 0 && st.requests_by_class[1] == 4;
    }));
}

TEST(Counters, TlsHandshakesAndFailures) {
    TempDir root;
    root.write("ok", "hello");
    TestServer srv;
    ASSERT_TRUE(srv.start({"num_threads", "2", "listening_ports", "127.0.0.1:0s", "ssl_certificate",
                           cert_path(), "request_timeout_ms", "2000", "document_root", root.path}));
    std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/ok";
    int status = -1;
    EXPECT_EQ(run("curl -sk --max-time 10 " + url, &status), "hello");
    EXPECT_EQ(status, 0);
    // Plain text on a TLS port fails the handshake.
    raw_request(srv.port(), "GET / HTTP/1.0\r\n\r\n", 5000);
    EXPECT_TRUE(eventually(srv.ctx, [](const hs_stats &s) {
        return s.tls_handshakes == 1 && s.tls_handshake_failures == 1 && s.connections_open == 0;
    }));
}

} // namespace

namespace {

std::string md5_hex(const std::string &s) {
    char out[33];
    hs_md5(out, s.c_str(), nullptr);
    return out;
}

// stats_uri: the counters for a monitor, in the Prometheus text format, guarded like any URI.
TEST(CountersPage, AnswersTheCountersInTheTextFormat) {
    TempDir root;
    root.write("ok", "hello");
    TestServer srv;
    ASSERT_TRUE(srv.start({"num_threads", "2", "document_root", root.path, "stats_uri", "/metrics",
                           "access_control_list", "-0.0.0.0/0,+127.0.0.1"}));
    EXPECT_EQ(status_of(raw_request(srv.port(), "GET /ok HTTP/1.0\r\n\r\n")), 200);
    // The first connection stays open on the server until its loop sees the client's close.
    struct hs_stats s = {};
    for (int i = 0; i < 200 && hs_get_stats(srv.ctx, &s) == 1 && s.connections_open != 0; i++)
        usleep(10000);
    std::string page = raw_request(srv.port(), "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_of(page), 200) << page;
    EXPECT_EQ(header_of(page, "Content-Type"), "text/plain; version=0.0.4");
    std::string body = body_of(page);
    EXPECT_EQ(header_of(page, "Content-Length"), std::to_string(body.size()));
    EXPECT_NE(body.find("\ntavrin_requests_total{class=\"2xx\"} 1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\ntavrin_connections_accepted_total 2\n"), std::string::npos) << body;
    // The page's own connection is open while it is written.
    EXPECT_NE(body.find("\ntavrin_connections_open 1\n"), std::string::npos) << body;

    std::string head = raw_request(srv.port(), "HEAD /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_of(head), 200);
    EXPECT_EQ(body_of(head), "");
    std::string post =
        raw_request(srv.port(), "POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(status_of(post), 405);
    EXPECT_EQ(header_of(post, "Allow"), "GET, HEAD");
    // Query strings are no part of the URI; other URIs are files.
    EXPECT_EQ(status_of(raw_request(srv.port(), "GET /metrics?x=1 HTTP/1.0\r\n\r\n")), 200);
    EXPECT_EQ(status_of(raw_request(srv.port(), "GET /metrics/x HTTP/1.0\r\n\r\n")), 404);
    // The access list guards it as it guards everything.
    int fd = connect_to(srv.port(), 5000, "127.0.0.2");
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(recv_all(fd), "");
    close(fd);
}

TEST(CountersPage, PasswordProtectionAndUriHandlersComeFirst) {
    TempDir root;
    std::string passwords =
        root.write("passwords", "ann:tavrin.test:" + md5_hex("ann:tavrin.test:pw") + "\n");
    TestServer srv;
    ASSERT_TRUE(srv.start({"num_threads", "2", "stats_uri", "/private/metrics", "protect_uri",
                           "/private/=" + passwords, "authentication_domain", "tavrin.test"}));
    EXPECT_EQ(status_of(raw_request(srv.port(), "GET /private/metrics HTTP/1.0\r\n\r\n")), 401);
    int status = -1;
    std::string out = run("curl -s --max-time 10 --digest -u ann:pw http://127.0.0.1:" +
                              std::to_string(srv.port()) + "/private/metrics",
                          &status);
    // The raw 401 and curl's first, unauthenticated try; an answer is counted once it has gone
    // out, so curl's 401 may still be uncounted when its next request on that connection reads
    // the page.
    EXPECT_TRUE(out.find("tavrin_requests_total{class=\"4xx\"} 2\n") != std::string::npos ||
                out.find("tavrin_requests_total{class=\"4xx\"} 1\n") != std::string::npos)
        << out;

    TestServer plain;
    ASSERT_TRUE(plain.start({"num_threads", "2", "stats_uri", "/metrics"}));
    hs_set_request_handler(
        plain.ctx, "/metrics",
        [](hs_connection *conn, void *) {
            hs_printf(conn, "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nmine");
            return 1;
        },
        nullptr);
    EXPECT_EQ(body_of(raw_request(plain.port(), "GET /metrics HTTP/1.0\r\n\r\n")), "mine");
    // Without the option the URI is nothing special.
    TestServer none;
    ASSERT_TRUE(none.start({"num_threads", "2"}));
    EXPECT_EQ(status_of(raw_request(none.port(), "GET /metrics HTTP/1.0\r\n\r\n")), 404);
}

} // namespace

} // namespace engine_counters_test
