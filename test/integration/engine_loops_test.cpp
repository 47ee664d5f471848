// The engine with clients that do not keep pace: hs_stop returns within about a second whatever
// the clients do; static answers and application answers share a kept-alive connection, over
// plain TCP and TLS.
#include "fixture.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace test_util;

namespace {

std::atomic<int> handlers_started{0};

void answer(hs_connection *conn, const std::string &body) {
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", (int)body.size());
    hs_write(conn, body.data(), body.size());
}

int hello(hs_connection *conn, void *) {
    handlers_started++;
    answer(conn, "Hello, world!");
    return 1;
}

// Reads the whole body and answers with its length, also when the body ends short.
int echo(hs_connection *conn, void *) {
    handlers_started++;
    long long total = 0;
    char buf[8192];
    int n;
    while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
        total += n;
    answer(conn, "got " + std::to_string(total));
    return 1;
}

// Writes an 8 MiB answer: a client that does not read keeps the writer waiting.
int big(hs_connection *conn, void *) {
    handlers_started++;
    static const std::string chunk(65536, 'b');
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", 128 * 65536);
    for (int i = 0; i < 128; i++)
        if (hs_write(conn, chunk.data(), chunk.size()) <= 0)
            break;
    return 1;
}

// A server with a document root (small.txt, and big.bin of 8 MiB when asked for) and the URI
// handlers above, on a plain and a TLS port; stopped by its TestServer.
struct EngineServer {
    TempDir dir{"tavrin_loops"};
    TestServer server;
    bool start(std::vector<std::string> options, bool big_file = false) {
        handlers_started = 0;
        dir.write("small.txt", "static body");
        if (big_file)
            dir.write("big.bin", std::string(8 << 20, 'f'));
        options.insert(options.end(),
                       {"document_root", dir.path, "listening_ports", "127.0.0.1:0,127.0.0.1:0s",
                        "ssl_certificate", cert_path(), "enable_keep_alive", "yes"});
        hs_callbacks cb{};
        cb.log_message = TestServer::collect_log;
        if (!server.start(options, &cb))
            return false;
        hs_set_request_handler(server.ctx, "/hello", hello, nullptr);
        hs_set_request_handler(server.ctx, "/echo", echo, nullptr);
        hs_set_request_handler(server.ctx, "/big", big, nullptr);
        return true;
    }
    int plain() const { return server.port(0); }
    int tls() const { return server.port(1); }
};

// The whole answers in data, one after the other: each a head and the Content-Length bytes
// after it.
std::vector<std::string> split_answers(const std::string &data) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < data.size()) {
        size_t head_end = data.find("\r\n\r\n", p);
        if (head_end == std::string::npos)
            break;
        std::string head = data.substr(p, head_end + 4 - p);
        std::string length = header_of(head, "Content-Length");
        size_t n = length == "<none>" ? 0 : (size_t)atol(length.c_str());
        if (head_end + 4 + n > data.size())
            break;
        out.push_back(data.substr(p, head_end + 4 - p + n));
        p = head_end + 4 + n;
    }
    return out;
}

struct Exchange {
    std::string request;
    std::string body; // expected answer body, each answer a 200
};

const std::vector<Exchange> kMixed = {
    {"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", "static body"},
    {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "Hello, world!"},
    {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", "got 5"},
    {"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", "static body"},
    {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     "got 3"},
    {"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", "static body"},
    {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Hello, world!"},
};

TEST(EngineLoops, StaticAndHandlerAnswersShareAKeptAliveConnection) {
    EngineServer s;
    ASSERT_TRUE(s.start({"num_threads", "2"})) << (logged().empty() ? "" : logged().back());
    std::string all;
    for (auto &e : kMixed)
        all += e.request;
    struct {
        const char *name;
        int mode; // 0 one request after the other's answer, 1 all at once, 2 all at once over TLS
    } cases[] = {{"one after the other", 0}, {"pipelined", 1}, {"pipelined over TLS", 2}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> answers;
        if (c.mode == 2) {
            // s_client sends everything at once and prints what comes back until the close.
            std::string file = s.dir.write("requests", all);
            answers = split_answers(run("timeout 20 openssl s_client -quiet -connect 127.0.0.1:" +
                                        std::to_string(s.tls()) + " <" + file + " 2>/dev/null"));
        } else {
            int sock = connect_to(s.plain(), 5000);
            ASSERT_GE(sock, 0);
            if (c.mode == 1) {
                ASSERT_TRUE(send_all(sock, all));
                answers = split_answers(recv_all(sock));
            } else {
                for (auto &e : kMixed) {
                    ASSERT_TRUE(send_all(sock, e.request));
                    std::string got;
                    char buf[4096];
                    // One answer at a time: the next request goes only after it.
                    while (split_answers(got).empty()) {
                        ssize_t n = recv(sock, buf, sizeof(buf), 0);
                        if (n <= 0)
                            break;
                        got.append(buf, (size_t)n);
                    }
                    for (auto &a : split_answers(got))
                        answers.push_back(a);
                }
            }
            close(sock);
        }
        ASSERT_EQ(answers.size(), kMixed.size());
        for (size_t i = 0; i < kMixed.size(); i++) {
            EXPECT_EQ(status_of(answers[i]), 200) << i << ": " << answers[i];
            EXPECT_EQ(body_of(answers[i]), kMixed[i].body) << i;
        }
    }
    EXPECT_EQ(handlers_started.load(), 3 * 4);
}

// ---- clients that do not keep pace ----

// A connection that asks for uri and never reads. Its small receive buffer and segment size
// keep the server's send buffer small too (on loopback it would grow to hold megabytes), so the
// answer waits on this reader instead of sitting in the kernel.
int stalled_reader(int port, const std::string &uri) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    int size = 4096, mss = 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr *)&sa, sizeof(sa)) != 0 ||
        !send_all(s, "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n")) {
        close(s);
        return -1;
    }
    return s;
}

// A connection that sends a head and the first bytes of a body, and then nothing.
int stalled_body(int port, size_t announced, size_t sent) {
    int s = connect_to(port, 5000);
    if (s >= 0 &&
        !send_all(s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(announced) + "\r\n\r\n" + std::string(sent, 'x'))) {
        close(s);
        return -1;
    }
    return s;
}

// The hostile clients of one test: sockets closed and peers killed when it ends, before the
// server stops (the server is declared first).
struct Hostiles {
    std::vector<int> sockets;
    std::vector<std::unique_ptr<ChildProcess>> peers;
    void release() {
        for (int s : sockets)
            close(s);
        sockets.clear();
        peers.clear();
    }
    ~Hostiles() { release(); }
};

TEST(EngineLoops, StopReturnsWithinASecondWhateverTheClientsDo) {
    struct {
        const char *name;
        const char *request_timeout_ms;
        int kind; // 0 readers of a handler's answer, 1 readers of a file, 2 idle and slow clients
    } cases[] = {
        {"writers blocked in a handler's answer, no time-out", "0", 0},
        {"writers blocked in a handler's answer, 30 s time-out", "30000", 0},
        {"writers blocked in a file answer, no time-out", "0", 1},
        {"idle, slow-head and slow-body clients, no time-out", "0", 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineServer s;
        ASSERT_TRUE(
            s.start({"num_threads", "2", "request_timeout_ms", c.request_timeout_ms}, c.kind == 1));
        Hostiles h;
        if (c.kind == 2) {
            for (int i = 0; i < 200; i++)
                h.sockets.push_back(connect_to(s.plain(), 5000));
            for (int i = 0; i < 50; i++) {
                int fd = connect_to(s.plain(), 5000);
                send_all(fd, "GET /small.txt HTTP/1.1\r\nHost: x\r\n");
                h.sockets.push_back(fd);
                h.sockets.push_back(stalled_body(s.plain(), 1000, 10));
            }
        } else {
            for (int i = 0; i < 4; i++)
                h.sockets.push_back(stalled_reader(s.plain(), c.kind == 0 ? "/big" : "/big.bin"));
        }
        for (int fd : h.sockets)
            ASSERT_GE(fd, 0);
        // Both workers busy writing (a handler's answer), or the clients taken in.
        auto until = Clock::now() + std::chrono::seconds(5);
        while (c.kind == 0 && handlers_started < 2 && Clock::now() < until)
            usleep(10 * 1000);
        usleep(300 * 1000);

        hs_context *ctx = s.server.ctx;
        s.server.ctx = nullptr;
        std::atomic<bool> stopped{false};
        auto t0 = Clock::now();
        double took = 0;
        std::thread stopper([&] {
            hs_stop(ctx);
            took = seconds_since(t0);
            stopped = true;
        });
        until = Clock::now() + std::chrono::seconds(5);
        while (!stopped && Clock::now() < until)
            usleep(10 * 1000);
        EXPECT_TRUE(stopped.load()) << "hs_stop still waits after 5 s";
        h.release(); // lets a stop that waits on the clients end
        stopper.join();
        EXPECT_LT(took, 2.0);
    }
}

} // namespace
