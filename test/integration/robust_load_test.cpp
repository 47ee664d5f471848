// Load and faults against a server of 50 workers: keep-alive clients for a while, many short
// connections, clients that vanish in the middle of a request, an upload or an answer, and a
// stop while all of that goes on. Nothing may fail, hang or leak (descriptors here, memory
// under the sanitizers).
#include "test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace robust_load_test {

using namespace test_util;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultLoadSeconds = 20;
#else
constexpr int kDefaultLoadSeconds = 4;
#endif

// TAVRIN_LOAD_SECONDS sets how long the keep-alive clients run; by default they run longest in
// the AddressSanitizer build, where a leak or a use after free under load shows.
int load_seconds() {
    const char *env = getenv("TAVRIN_LOAD_SECONDS");
    int s = env != nullptr ? atoi(env) : 0;
    return s > 0 ? s : kDefaultLoadSeconds;
}

std::atomic<int> in_handler{0};

void reply(hs_connection *conn, const std::string &body) {
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", (int)body.size());
    hs_write(conn, body.data(), body.size());
}

int handler(hs_connection *conn) {
    const hs_request_info *ri = hs_get_request_info(conn);
    std::string uri = ri->uri;
    if (uri == "/ws")
        return 0; // the library's upgrade, with the echo below
    in_handler++;
    if (uri == "/echo") {
        std::string body;
        char buf[8192];
        int n;
        while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
            body.append(buf, (size_t)n);
        reply(conn, body);
    } else if (uri == "/big") {
        size_t n = (size_t)atol(ri->query_string != nullptr ? ri->query_string : "0");
        std::string chunk(65536, 'b');
        hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", n);
        while (n > 0) {
            size_t k = n < chunk.size() ? n : chunk.size();
            if (hs_write(conn, chunk.data(), k) != (int)k)
                break;
            n -= k;
        }
    } else {
        reply(conn, "ok");
    }
    in_handler--;
    return 1;
}

int echo_frame(hs_connection *conn, int flags, char *data, size_t len) {
    if ((flags & 0x0f) == 0x8)
        return 0;
    return hs_websocket_write(conn, flags & 0x0f, data, len) >= 0;
}

struct Answer {
    int status = 0;
    std::string body;
};

// Reads one answer with a Content-Length; status 0 when the connection ended first.
Answer read_answer(int s) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (recv(s, &c, 1, 0) != 1)
            return {};
        head += c;
    }
    Answer a;
    a.status = status_of(head);
    size_t cl = head.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : (size_t)atol(head.c_str() + cl + 16);
    a.body.resize(len);
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(s, &a.body[got], len - got, 0);
        if (n <= 0)
            return {};
        got += (size_t)n;
    }
    return a;
}

// Closes with a reset instead of a FIN: the server's next read or write fails at once.
void reset_close(int s) {
    struct linger lg = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(s);
}

// One request of a mixed keep-alive stream, checked to the byte; false on any fault.
bool exchange(int s, int i) {
    switch (i % 3) {
    case 0: {
        if (!send_all(s, "GET /small HTTP/1.1\r\n\r\n"))
            return false;
        Answer a = read_answer(s);
        return a.status == 200 && a.body == "ok";
    }
    case 1: {
        std::string body(2000 + i % 1000, (char)('a' + i % 26));
        if (!send_all(s, "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body))
            return false;
        Answer a = read_answer(s);
        return a.status == 200 && a.body == body;
    }
    default: {
        if (!send_all(s, "GET /big?65536 HTTP/1.1\r\n\r\n"))
            return false;
        Answer a = read_answer(s);
        return a.status == 200 && a.body.size() == 65536;
    }
    }
}

// Waits (up to 20 s) until this process holds want descriptors: the server has closed every
// connection its clients left.
int settle_fds(int want) {
    int n = open_fd_count();
    for (int i = 0; i < 2000 && n != want; i++) {
        usleep(10 * 1000);
        n = open_fd_count();
    }
    return n;
}

class Load : public ::testing::Test {
protected:
    TestServer server;
    int fds_before = 0, fds_running = 0;
    void SetUp() override {
        fds_before = open_fd_count();
        hs_callbacks cb = answering_with(handler);
        cb.websocket_data = echo_frame;
        ASSERT_TRUE(server.start(
            {"num_threads", "50", "enable_keep_alive", "yes", "request_timeout_ms", "10000"}, &cb));
        fds_running = open_fd_count();
    }
    void TearDown() override {
        server.stop();
        EXPECT_EQ(settle_fds(fds_before), fds_before) << "descriptors leaked";
    }
    // Every one of 50 simultaneous clients (one per worker) is answered: no worker is stuck.
    void expect_all_workers_answer() {
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 50; i++)
            threads.emplace_back([&] {
                if (status_of(raw_request(
                        server.port(), "GET /small HTTP/1.1\r\nConnection: close\r\n\r\n")) == 200)
                    good++;
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(good.load(), 50);
    }
};

TEST_F(Load, KeepAliveClientsRunWithoutAnError) {
    constexpr int kClients = 48;
    auto until = Clock::now() + std::chrono::seconds(load_seconds());
    std::atomic<long> requests{0}, errors{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++)
        clients.emplace_back([&, c] {
            int s = connect_to(server.port());
            for (int i = c; Clock::now() < until; i++) {
                if (s < 0 || !exchange(s, i)) {
                    errors++;
                    if (s >= 0)
                        close(s);
                    s = connect_to(server.port());
                    continue;
                }
                requests++;
            }
            if (s >= 0)
                close(s);
        });
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_GT(requests.load(), kClients);
    RecordProperty("requests", (int)requests.load());
}

TEST_F(Load, TwoThousandShortConnections) {
    int bad = 0;
    for (int i = 0; i < 2000; i++) {
        std::string a =
            raw_request(server.port(), "GET /small HTTP/1.1\r\nConnection: close\r\n\r\n");
        if (status_of(a) != 200 || body_of(a) != "ok")
            bad++;
    }
    EXPECT_EQ(bad, 0);
}

// Clients that leave at every stage of an exchange, with a FIN or a reset, many at once.
TEST_F(Load, ClientsThatDisconnectMidwayLeaveNothingBehind) {
    struct Kind {
        const char *name;
        std::string bytes; // sent before leaving
        size_t read_first; // answer bytes read before leaving
    } kinds[] = {
        {"mid-request head", "GET /small HTTP/1.1\r\nHost: x\r\nX-Pad: aaaa", 0},
        {"mid-request line", "POST /ec", 0},
        {"mid-upload",
         "POST /echo HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'u'), 0},
        {"mid-chunked-upload",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4000\r\n" +
             std::string(9000, 'c'),
         0},
        {"mid-chunk-size",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1f", 0},
        {"mid-response", "GET /big?50000000 HTTP/1.1\r\n\r\n", 65536},
        {"mid-WebSocket-frame",
         "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
         "\x82\xfe\x27\x10\x01\x02\x03\x04" +
             std::string(3000, 'w'),
         0},
        {"mid-WebSocket-frame head",
         "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
         "\x81\x85\x01\x02\x03\x04hello\x82\xff",
         0},
        {"after the head of a keep-alive answer",
         "GET /small HTTP/1.1\r\n\r\nGET /big?50000000 HTTP/1.1\r\n\r\n", 10},
    };
    for (auto &k : kinds) {
        for (bool reset : {false, true}) {
            std::vector<std::thread> threads;
            for (int i = 0; i < 20; i++)
                threads.emplace_back([&] {
                    int s = connect_to(server.port());
                    if (s < 0)
                        return;
                    send_all(s, k.bytes);
                    std::string got;
                    char buf[8192];
                    while (got.size() < k.read_first) {
                        ssize_t n = recv(s, buf, sizeof(buf), 0);
                        if (n <= 0)
                            break;
                        got.append(buf, (size_t)n);
                    }
                    if (reset)
                        reset_close(s);
                    else
                        close(s);
                });
            for (auto &t : threads)
                t.join();
            // The server closes its end of every one of them, well before its time-outs.
            EXPECT_EQ(settle_fds(fds_running), fds_running) << k.name << (reset ? " (reset)" : "");
        }
    }
    EXPECT_EQ(in_handler.load(), 0);
    expect_all_workers_answer();
}

// hs_stop while 48 clients keep requesting, uploading and downloading: it returns, every worker
// is gone and every descriptor closed (TearDown), and nothing leaks (the sanitizer builds).
TEST_F(Load, StopUnderLoadReturnsAndLeaksNothing) {
    std::atomic<bool> done{false};
    std::atomic<long> served{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 48; c++)
        clients.emplace_back([&, c] {
            for (int i = c; !done; i++) {
                int s = connect_to(server.port(), 2000);
                if (s < 0) {
                    usleep(1000);
                    continue;
                }
                if (i % 4 == 3) // an upload left half sent
                    send_all(s, "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
                                    std::string(5000, 'x'));
                else
                    for (int j = 0; j < 5 && exchange(s, i + j); j++)
                        served++;
                close(s);
            }
        });
    for (int i = 0; i < 10000 && served.load() < 500; i++)
        usleep(1000);
    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    bool returned = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    done = true;
    for (auto &t : clients)
        t.join();
    ASSERT_TRUE(returned) << "hs_stop did not return";
}

} // namespace

} // namespace robust_load_test
