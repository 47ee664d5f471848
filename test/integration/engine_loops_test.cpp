// The engine with clients that do not keep pace: slow bodies, slow readers and TLS records cut
// in half hold no worker; hs_stop returns within about a second whatever the clients do;
// request bodies are read ahead up to a bound, under a minimum rate and a total time, and
// refused with 413 over a cap; static answers and application answers share a kept-alive
// connection, over plain TCP and TLS; TLS records that came in one read are all answered.
#include "fixture.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace engine_loops_test {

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

// Writes a 60,000-byte answer: within the default write_behind_bytes, so a client that does not
// read it holds no worker.
int mid(hs_connection *conn, void *) {
    handlers_started++;
    static const std::string body(60000, 'm');
    answer(conn, body);
    return 1;
}

// Answers after 300 ms: its client may be gone by then.
int slow(hs_connection *conn, void *) {
    handlers_started++;
    usleep(300 * 1000);
    answer(conn, "slow");
    return 1;
}

int accept_websocket(hs_connection *) { return 0; }

int echo_frame(hs_connection *conn, int bits, char *data, size_t len) {
    if ((bits & 0x0f) == HS_WEBSOCKET_OPCODE_TEXT)
        hs_websocket_write(conn, HS_WEBSOCKET_OPCODE_TEXT, data, len);
    return 1;
}

// A server with a document root (small.txt, and large.bin of 8 MiB when asked for; not
// big.bin, which the handler for /big would take: handler URIs match as prefixes) and the URI
// handlers above, on a plain and a TLS port; stopped by its TestServer.
struct EngineServer {
    TempDir dir{"tavrin_loops"};
    TestServer server;
    bool start(std::vector<std::string> options, bool big_file = false) {
        handlers_started = 0;
        dir.write("small.txt", "static body");
        if (big_file)
            dir.write("large.bin", std::string(8 << 20, 'f'));
        options.insert(options.end(),
                       {"document_root", dir.path, "listening_ports", "127.0.0.1:0,127.0.0.1:0s",
                        "ssl_certificate", cert_path(), "enable_keep_alive", "yes"});
        hs_callbacks cb{};
        cb.log_message = TestServer::collect_log;
        cb.websocket_connect = accept_websocket;
        cb.websocket_data = echo_frame;
        if (!server.start(options, &cb))
            return false;
        hs_set_request_handler(server.ctx, "/hello", hello, nullptr);
        hs_set_request_handler(server.ctx, "/echo", echo, nullptr);
        hs_set_request_handler(server.ctx, "/big", big, nullptr);
        hs_set_request_handler(server.ctx, "/mid", mid, nullptr);
        hs_set_request_handler(server.ctx, "/slow", slow, nullptr);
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

// A server that reads TLS ahead may take several records in one read; those it has not
// decrypted yet never make the socket readable again, yet each must be answered: by the loop
// (static answers), by a worker (the handler), after the handshake, and on a WebSocket.
TEST(EngineLoops, TlsRecordsThatCameInOneWriteAreAllAnswered) {
    EngineServer s;
    ASSERT_TRUE(s.start({"num_threads", "2"})) << (logged().empty() ? "" : logged().back());
    const std::string peer = "timeout 20 python3 " + std::string(TAVRIN_SOURCE_DIR) +
                             "/test/integration/tls_burst_peer.py ";
    const char *http_modes[] = {"kept", "handshake"};
    const char *bodies[] = {"static body", "Hello, world!", "static body", "static body"};
    for (const char *mode : http_modes) {
        SCOPED_TRACE(mode);
        std::string out = run(peer + std::to_string(s.tls()) + " " + mode);
        std::vector<std::string> answers = split_answers(out);
        ASSERT_EQ(answers.size(), 4u) << out;
        for (size_t i = 0; i < answers.size(); i++) {
            EXPECT_EQ(status_of(answers[i]), 200) << i << ": " << answers[i];
            EXPECT_EQ(body_of(answers[i]), bodies[i]) << i;
        }
    }
    int status = -1;
    std::string echoed = run(peer + std::to_string(s.tls()) + " websocket", &status);
    EXPECT_EQ(echoed, "one\ntwo\nthree\n");
    EXPECT_EQ(status, 0);
}

// A static file the loop answers: a per-directory password file created between two requests
// guards the second one already (what the loop remembers of a missing one is forgotten).
TEST(EngineLoops, PasswordFileCreatedBetweenRequestsTakesEffectAtOnce) {
    EngineServer s;
    ASSERT_TRUE(s.start({"num_threads", "2"})) << (logged().empty() ? "" : logged().back());
    const std::string get = "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(status_of(raw_request(s.plain(), get, 5000)), 200);
        ASSERT_EQ(
            hs_modify_passwords_file(s.dir.file(".htpasswd").c_str(), "example.com", "u", "p"), 1);
        EXPECT_EQ(status_of(raw_request(s.plain(), get, 5000)), 401);
        ASSERT_EQ(unlink(s.dir.file(".htpasswd").c_str()), 0);
    }
}

// The loop remembers directories without a password file; every way a password file can come
// to guard a request must still guard the very next one, on the same kept-alive connection:
// a file written in place or renamed into place, a directory on the way replaced by one that
// holds a password file (the served directory, or one above it), and a symbolic link (whose
// directory is never remembered) turned to such a directory.
TEST(EngineLoops, PasswordFileAppearingOnTheWayGuardsTheNextRequest) {
    struct Case {
        const char *name;
        const char *uri;
        // Run between the two requests, in the document root; the second must be refused.
        std::string change;
    } cases[] = {
        {"written in place", "/a/b/f.txt", "cp {P} a/b/.htpasswd"},
        {"renamed into place", "/a/b/f.txt", "cp {P} a/.pw && mv a/.pw a/b/.htpasswd"},
        {"served directory replaced", "/a/b/f.txt",
         "mkdir n && cp a/b/f.txt {P} n/ && mv a/b a/old && mv n a/b"},
        {"directory above replaced", "/a/b/f.txt",
         "mkdir -p n/b && cp a/b/f.txt n/b/ && cp {P} n/b/.htpasswd && mv a old && mv n a"},
        {"through a symbolic link", "/l/f.txt",
         "cp {P} t2/.htpasswd && ln -sfn t2 l.new && "
         "mv -T l.new l"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineServer s;
        ASSERT_TRUE(s.start({"num_threads", "2"}));
        s.dir.mkdir("a");
        s.dir.mkdir("a/b");
        s.dir.write("a/b/f.txt", "guarded");
        s.dir.mkdir("t1");
        s.dir.mkdir("t2");
        s.dir.write("t1/f.txt", "guarded");
        s.dir.write("t2/f.txt", "guarded");
        ASSERT_EQ(symlink("t1", s.dir.file("l").c_str()), 0);
        TempDir pw{"tavrin_pw"};
        std::string file = pw.file(".htpasswd");
        ASSERT_EQ(hs_modify_passwords_file(file.c_str(), "example.com", "u", "p"), 1);
        int sock = connect_to(s.plain(), 5000);
        ASSERT_GE(sock, 0);
        const std::string get = std::string("GET ") + c.uri + " HTTP/1.1\r\nHost: x\r\n\r\n";
        auto ask = [&]() {
            std::string got;
            char buf[8192];
            if (!send_all(sock, get))
                return std::string();
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(sock, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                got.append(buf, (size_t)n);
            }
            // The rest of the body, by its length.
            size_t head_end = got.find("\r\n\r\n");
            std::string length = header_of(got, "Content-Length");
            size_t want = head_end == std::string::npos || length == "<none>"
                              ? 0
                              : head_end + 4 + (size_t)atol(length.c_str());
            while (got.size() < want) {
                ssize_t n = recv(sock, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                got.append(buf, (size_t)n);
            }
            return got;
        };
        // Twice: the second answer comes from what the loop remembers.
        EXPECT_EQ(status_of(ask()), 200);
        EXPECT_EQ(status_of(ask()), 200);
        std::string change = c.change;
        for (size_t at; (at = change.find("{P}")) != std::string::npos;)
            change.replace(at, 3, file);
        ASSERT_EQ(system(("cd '" + s.dir.path + "' && " + change).c_str()), 0) << change;
        EXPECT_EQ(status_of(ask()), 401);
        close(sock);
    }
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
    // Starts a TLS peer that stops inside a record (tls_stall_peer.py MODE).
    bool tls_peer(int port, const std::string &mode) {
        peers.emplace_back(new ChildProcess);
        return peers.back()->start(
            {"/usr/bin/python3",
             std::string(TAVRIN_SOURCE_DIR) + "/test/integration/tls_stall_peer.py",
             std::to_string(port), mode});
    }
    // How many peers got as far as their cut record within 10 s (a peer that needs a worker
    // for its first request waits in vain while the others hold every worker).
    size_t stalled_peers() {
        size_t n = 0;
        for (auto &p : peers)
            n += p->wait_for("stalled", 10) == "stalled";
        return n;
    }
    void release() {
        for (int s : sockets)
            close(s);
        sockets.clear();
        peers.clear();
    }
    ~Hostiles() { release(); }
};

// A request that needs a worker (a URI handler), on a new connection, answered within seconds.
bool worker_answers(int port, int seconds) {
    std::string got = raw_request(
        port, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", seconds * 1000);
    return status_of(got) == 200 && body_of(got) == "Hello, world!";
}

// Clients that vanish (a reset, a close after half a request) while a worker holds their
// connection, on a server whose loop answers the static requests of the same connections: the
// loop must hear nothing of a connection it gave away (ASan and TSan would see it touched),
// and the server serves on.
TEST(EngineLoops, ClientsVanishingWhileAWorkerHoldsTheirConnection) {
    EngineServer s;
    ASSERT_TRUE(s.start({"num_threads", "2"})) << (logged().empty() ? "" : logged().back());
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        std::vector<int> socks;
        for (int i = 0; i < 6; i++) {
            int c = connect_to(s.plain(), 5000);
            ASSERT_GE(c, 0);
            // A static answer first: the connection then lives on its loop's registration.
            ASSERT_TRUE(send_all(c, "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
            char buf[4096];
            ASSERT_GT(recv(c, buf, sizeof(buf), 0), 0);
            ASSERT_TRUE(send_all(c, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
            socks.push_back(c);
        }
        usleep(100 * 1000); // the workers hold them now
        for (size_t i = 0; i < socks.size(); i++) {
            if (i % 2 == 0) {
                struct linger reset = {1, 0};
                setsockopt(socks[i], SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            }
            close(socks[i]);
        }
        std::string got = raw_request(
            s.plain(), "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5000);
        EXPECT_EQ(body_of(got), "static body");
        EXPECT_TRUE(worker_answers(s.plain(), 5));
    }
}

TEST(EngineLoops, HostileClientsHoldNoWorker) {
    struct {
        const char *name;
        const char *tls_mode; // the TLS peer's mode, or nullptr for a plain client
        int kind; // plain clients: 0 slow body, 1 slow read of a file, 2 of a handler's answer
    } cases[] = {
        {"a body that stops after 10 of 1000 bytes", nullptr, 0},
        {"a reader that stops reading an 8 MiB file", nullptr, 1},
        {"a reader that stops reading a handler's 60,000-byte answer", nullptr, 2},
        {"a TLS record cut in half right after the handshake", "fresh", 0},
        {"a TLS record cut in half on a kept-alive connection", "kept", 0},
        {"a TLS WebSocket frame's record cut in half", "websocket", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineServer s;
        // Long enough that a worker held by a client stays held for the whole test.
        ASSERT_TRUE(s.start({"num_threads", "2", "request_timeout_ms", "20000"}, true));
        Hostiles h;
        // One more than the workers: with every worker held, one still waits in the queue.
        for (int i = 0; i < 3; i++) {
            if (c.tls_mode != nullptr) {
                ASSERT_TRUE(h.tls_peer(s.tls(), c.tls_mode));
            } else {
                int fd = c.kind == 0   ? stalled_body(s.plain(), 1000, 10)
                         : c.kind == 1 ? stalled_reader(s.plain(), "/large.bin")
                                       : stalled_reader(s.plain(), "/mid");
                ASSERT_GE(fd, 0);
                h.sockets.push_back(fd);
            }
        }
        if (c.tls_mode != nullptr) {
            EXPECT_EQ(h.stalled_peers(), 3u);
        }
        usleep(500 * 1000); // the server takes them in
        EXPECT_TRUE(worker_answers(s.plain(), 3));
        EXPECT_TRUE(worker_answers(s.plain(), 3)) << "a second time";
        h.release();
    }
}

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
                h.sockets.push_back(stalled_reader(s.plain(), c.kind == 0 ? "/big" : "/large.bin"));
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

// Reads one answer (its head and Content-Length bytes) within seconds; "" when none came.
std::string read_answer(int s, int seconds) {
    std::string got;
    char buf[8192];
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (split_answers(got).empty() && Clock::now() < until) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    auto answers = split_answers(got);
    return answers.empty() ? got : answers[0];
}

TEST(EngineLoops, BodiesAreReadAheadUpToTheBound) {
    struct {
        const char *name;
        const char *bound; // body_read_ahead_bytes, or nullptr for the default
        size_t length;     // the body announced
        size_t first;      // bytes sent before the pause
        bool handler_runs_in_the_pause;
    } cases[] = {
        {"within the default bound the body is gathered first", nullptr, 60000, 50000, false},
        {"within a bound of 4096 the body is gathered first", "4096", 3000, 2000, false},
        {"past a bound of 4096 the worker reads on", "4096", 100000, 8192, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineServer s;
        std::vector<std::string> options = {"num_threads", "2", "request_timeout_ms", "20000"};
        if (c.bound != nullptr)
            options.insert(options.end(), {"body_read_ahead_bytes", c.bound});
        ASSERT_TRUE(s.start(options)) << (logged().empty() ? "" : logged().back());
        int fd = stalled_body(s.plain(), c.length, c.first);
        ASSERT_GE(fd, 0);
        auto until =
            Clock::now() + std::chrono::milliseconds(c.handler_runs_in_the_pause ? 3000 : 500);
        while (handlers_started == 0 && Clock::now() < until)
            usleep(10 * 1000);
        EXPECT_EQ(handlers_started.load(), c.handler_runs_in_the_pause ? 1 : 0);
        ASSERT_TRUE(send_all(fd, std::string(c.length - c.first, 'x')));
        std::string got = read_answer(fd, 10);
        EXPECT_EQ(status_of(got), 200) << got;
        EXPECT_EQ(body_of(got), "got " + std::to_string(c.length));
        EXPECT_EQ(handlers_started.load(), 1);
        close(fd);
    }
}

TEST(EngineLoops, SlowBodiesPastTheBoundAreCut) {
    const size_t length = 100000;
    struct {
        const char *name;
        const char *min_rate;   // body_min_rate_bytes_per_s
        const char *timeout_ms; // body_timeout_ms
        size_t piece;           // bytes sent...
        int every_ms;           // ...every so often (0: the whole body at once)
        bool cut;
        double within_s; // the cut comes within this many seconds
    } cases[] = {
        {"200 bytes/s against a minimum of 1000 bytes/s", "1000", "60000", 100, 500, true, 10},
        {"10 kB/s past a time limit of 1.5 s", "100", "1500", 2000, 200, true, 6},
        {"the whole body at once", "500", "2000", length, 0, false, 5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineServer s;
        ASSERT_TRUE(s.start({"num_threads", "2", "request_timeout_ms", "60000",
                             "body_read_ahead_bytes", "1024", "body_min_rate_bytes_per_s",
                             c.min_rate, "body_timeout_ms", c.timeout_ms}))
            << (logged().empty() ? "" : logged().back());
        // Past the read-ahead bound at once, so that the worker is the one reading.
        const size_t burst = 2048;
        int fd = stalled_body(s.plain(), length, burst);
        ASSERT_GE(fd, 0);
        auto t0 = Clock::now();
        size_t sent = burst;
        bool ended = false; // the server answered or closed before the body was all sent
        while (sent < length && seconds_since(t0) < c.within_s + 1) {
            size_t n = std::min(c.piece, length - sent);
            if (!send_all(fd, std::string(n, 'x'))) {
                ended = true;
                break;
            }
            sent += n;
            pollfd p{fd, POLLIN, 0};
            if (c.every_ms > 0 && poll(&p, 1, c.every_ms) > 0) {
                ended = true;
                break;
            }
        }
        double took = seconds_since(t0);
        std::string got = read_answer(fd, 5);
        if (c.cut) {
            EXPECT_TRUE(ended) << sent << " bytes sent in " << took << " s";
            EXPECT_LT(took, c.within_s);
            EXPECT_NE(body_of(got), "got " + std::to_string(length));
        } else {
            EXPECT_EQ(status_of(got), 200) << got;
            EXPECT_EQ(body_of(got), "got " + std::to_string(length));
        }
        close(fd);
    }
}

TEST(EngineLoops, BodiesOverTheCapAre413) {
    auto post = [](const std::string &framing, const std::string &body) {
        return "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + framing + "\r\n" + body;
    };
    const std::string chunk = "1f4\r\n" + std::string(500, 'c') + "\r\n";
    struct {
        const char *name;
        std::string request;
        int status;
        const char *body; // expected body of a 200
        int handler;      // 1 called, 0 not, -1 either
    } cases[] = {
        {"Content-Length at the cap", post("Content-Length: 1000\r\n", std::string(1000, 'x')), 200,
         "got 1000", 1},
        {"Content-Length one past the cap",
         post("Content-Length: 1001\r\n", std::string(1001, 'x')), 413, nullptr, 0},
        {"Content-Length far past the cap", post("Content-Length: 1000000000\r\n", ""), 413,
         nullptr, 0},
        {"chunked at the cap", post("Transfer-Encoding: chunked\r\n", chunk + chunk + "0\r\n\r\n"),
         200, "got 1000", 1},
        {"chunked past the cap",
         post("Transfer-Encoding: chunked\r\n", chunk + chunk + chunk + "0\r\n\r\n"), 413, nullptr,
         -1},
    };
    EngineServer s;
    ASSERT_TRUE(s.start({"num_threads", "2", "max_body_bytes", "1000"}))
        << (logged().empty() ? "" : logged().back());
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        handlers_started = 0;
        std::string got = raw_request(s.plain(), c.request, 5000);
        EXPECT_EQ(status_of(got), c.status) << got;
        if (c.body != nullptr) {
            EXPECT_EQ(body_of(got), c.body);
        }
        if (c.handler >= 0) {
            EXPECT_EQ(handlers_started.load(), c.handler);
        }
    }
}

} // namespace

} // namespace engine_loops_test
