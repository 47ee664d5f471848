// The server's counters (hs_get_stats) against a running server: connections accepted, open and
// parked, answers by status class, bytes, busy workers and TLS handshakes.
#include "fixture.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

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
