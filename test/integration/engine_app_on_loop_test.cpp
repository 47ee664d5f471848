// Application code on the event loops' own threads: a handler that blocks lends its loop to a
// standing-by worker, so the loop's other connections are still served, and takes it back when
// it is done; num_threads still bounds how many handlers run at once; hs_stop returns within
// about a second while handlers block on their clients; handlers that sometimes run past the
// bound share kept-alive connections with quick ones.
#include "fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine_app_on_loop_test {

using namespace test_util;

namespace {

void answer(hs_connection *conn, const std::string &body) {
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", (int)body.size());
    hs_write(conn, body.data(), body.size());
}

int hello(hs_connection *conn, void *) {
    answer(conn, "Hello, world!");
    return 1;
}

// A gate that the test opens: handlers wait at it (at most 10 s, so a failing test ends).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        waiting++;
        cv.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};
Gate gate;

// Waits at the gate before it answers: application code that blocks on something other than
// its client (a lock, a back end).
int gated(hs_connection *conn, void *) {
    gate.wait();
    answer(conn, "gated");
    return 1;
}

std::atomic<int> readers_started{0};

// Reads the whole body (which a blocked client sends late, or never) and answers its length.
int reader(hs_connection *conn, void *) {
    readers_started++;
    long long total = 0;
    char buf[8192];
    int n;
    while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
        total += n;
    answer(conn, "got " + std::to_string(total));
    return 1;
}

// Counts the handlers that run at once and keeps the highest count.
std::atomic<int> running{0}, most_running{0};
int slow(hs_connection *conn, void *) {
    int now = ++running;
    int seen = most_running.load();
    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
    }
    usleep(150 * 1000);
    running--;
    answer(conn, "slow");
    return 1;
}

// Runs 0, 3 or 6 ms (by the query's number), past the loop's bound now and then.
int jitter(hs_connection *conn, void *) {
    const hs_request_info *ri = hs_get_request_info(conn);
    int n = ri->query_string != nullptr ? atoi(ri->query_string) : 0;
    usleep((useconds_t)(n % 3) * 3000);
    answer(conn, "jitter " + std::to_string(n));
    return 1;
}

// begin_request that waits at the gate for /gated.txt and lets every request go on.
int begin_gated(hs_connection *conn) {
    const hs_request_info *ri = hs_get_request_info(conn);
    if (ri->uri != nullptr && strcmp(ri->uri, "/gated.txt") == 0)
        gate.wait();
    return 0;
}

// begin_request that writes the query ("v=N") into the file it names, then lets the library
// serve that file; the document root comes as the user data.
int begin_rewriting(hs_connection *conn) {
    const hs_request_info *ri = hs_get_request_info(conn);
    const char *root = static_cast<const char *>(ri->user_data);
    if (ri->query_string != nullptr && root != nullptr) {
        std::string path = std::string(root) + ri->uri;
        FILE *f = fopen(path.c_str(), "wb");
        if (f != nullptr) {
            fputs(ri->query_string, f);
            fclose(f);
        }
    }
    return 0;
}

struct AppServer {
    TestServer server;
    bool start(std::vector<std::string> options, const hs_callbacks *callbacks = nullptr,
               void *user_data = nullptr) {
        gate.open = false;
        gate.waiting = 0;
        readers_started = 0;
        running = most_running = 0;
        options.insert(options.end(), {"enable_keep_alive", "yes"});
        if (!server.start(options, callbacks, user_data))
            return false;
        hs_set_request_handler(server.ctx, "/hello", hello, nullptr);
        hs_set_request_handler(server.ctx, "/gated", gated, nullptr);
        hs_set_request_handler(server.ctx, "/reader", reader, nullptr);
        hs_set_request_handler(server.ctx, "/slow", slow, nullptr);
        hs_set_request_handler(server.ctx, "/jitter", jitter, nullptr);
        return true;
    }
    int port() const { return server.port(0); }
};

// Reads whole answers (a head and its Content-Length bytes) from one connection, keeping what
// came after the one returned (pipelined answers).
struct Answers {
    int fd;
    std::string got;
    // The next answer within seconds; "" when none came.
    std::string next(int seconds) {
        char buf[4096];
        auto until = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            size_t head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::string length = header_of(got.substr(0, head_end + 4), "Content-Length");
                size_t want =
                    head_end + 4 + (length == "<none>" ? 0 : (size_t)atol(length.c_str()));
                if (got.size() >= want) {
                    std::string one = got.substr(0, want);
                    got.erase(0, want);
                    return one;
                }
            }
            if (Clock::now() >= until)
                return "";
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return "";
            got.append(buf, (size_t)n);
        }
    }
};

bool wait_until(const std::function<bool()> &done, int seconds) {
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (!done() && Clock::now() < until)
        usleep(5 * 1000);
    return done();
}

TEST(EngineAppOnLoop, BlockedHandlerLeavesItsLoopServing) {
    struct {
        const char *name;
        const char *uri; // the blocking request's target
        bool body;       // it announces a body larger than the read-ahead and sends 10 bytes
    } cases[] = {
        {"a handler waiting on a lock of its own", "/gated", false},
        {"a handler blocked reading a body that has not come", "/reader", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        AppServer s;
        // One loop: every connection shares the thread the blocked handler runs on.
        ASSERT_TRUE(s.start({"num_threads", "2", "event_loops", "1", "request_timeout_ms", "20000",
                             "body_read_ahead_bytes", "1000"}));
        int blocked = connect_to(s.port(), 5000);
        ASSERT_GE(blocked, 0);
        std::string head = std::string("POST ") + c.uri + " HTTP/1.1\r\nHost: x\r\n";
        ASSERT_TRUE(send_all(blocked,
                             c.body ? head + "Content-Length: 100000\r\n\r\n" + std::string(10, 'x')
                                    : head + "Content-Length: 0\r\n\r\n"));
        ASSERT_TRUE(wait_until([] { return gate.waiting > 0 || readers_started > 0; }, 5));

        // Another client of the same loop, on a kept-alive connection, twice.
        int other = connect_to(s.port(), 5000);
        ASSERT_GE(other, 0);
        Answers from_other{other, ""}, from_blocked{blocked, ""};
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(send_all(other, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
            std::string got = from_other.next(3);
            EXPECT_EQ(status_of(got), 200) << "request " << i << ": " << got;
            EXPECT_EQ(body_of(got), "Hello, world!");
        }

        // The blocked request ends, and its connection carries the next request.
        if (c.body)
            ASSERT_TRUE(send_all(blocked, std::string(100000 - 10, 'y')));
        else
            gate.release();
        std::string got = from_blocked.next(5);
        EXPECT_EQ(status_of(got), 200) << got;
        EXPECT_EQ(body_of(got), c.body ? "got 100000" : "gated");
        ASSERT_TRUE(send_all(blocked, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        got = from_blocked.next(3);
        EXPECT_EQ(body_of(got), "Hello, world!") << got;
        // And the loop, back on its own thread, still serves new connections.
        got = raw_request(s.port(), "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          3000);
        EXPECT_EQ(body_of(got), "Hello, world!") << got;
        close(blocked);
        close(other);
    }
}

TEST(EngineAppOnLoop, RequestThatComesWhileTheCodeRunsIsAnswered) {
    // The next request comes on the same connection while the code of the one before still
    // runs: it waits in the socket until the loop has the connection back, then is answered,
    // as are the requests after it, and the connection's close leaves the loop serving.
    struct {
        const char *name;
        const char *bound; // app_on_loop_ms: the loop stays with its thread, or is lent
        bool begin;        // begin_request before a file, else a URI handler
    } cases[] = {
        {"a URI handler, the loop kept by its thread", "60000", false},
        {"a URI handler, the loop lent meanwhile", "2", false},
        {"begin_request before a file, the loop kept by its thread", "60000", true},
        {"begin_request before a file, the loop lent meanwhile", "2", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("gated.txt", "gated");
        dir.write("hello.txt", "Hello, world!");
        hs_callbacks callbacks{};
        callbacks.log_message = TestServer::collect_log;
        callbacks.begin_request = begin_gated;
        AppServer s;
        std::vector<std::string> options = {"num_threads",    "2",    "event_loops", "1",
                                            "app_on_loop_ms", c.bound};
        if (c.begin)
            options.insert(options.end(), {"document_root", dir.path});
        ASSERT_TRUE(s.start(options, c.begin ? &callbacks : nullptr));
        std::string gated = c.begin ? "/gated.txt" : "/gated";
        std::string hello = c.begin ? "/hello.txt" : "/hello";
        int fd = connect_to(s.port(), 5000);
        ASSERT_GE(fd, 0);
        Answers answers{fd, ""};
        ASSERT_TRUE(send_all(fd, "GET " + gated + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(wait_until([] { return gate.waiting > 0; }, 5));
        usleep(20 * 1000); // past the bound: a loop that is lent has been by now
        ASSERT_TRUE(send_all(fd, "GET " + hello + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        usleep(20 * 1000);
        gate.release();
        EXPECT_EQ(body_of(answers.next(3)), "gated");
        EXPECT_EQ(body_of(answers.next(3)), "Hello, world!");
        ASSERT_TRUE(
            send_all(fd, "GET " + hello + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(body_of(answers.next(3)), "Hello, world!");
        close(fd);
        std::string got = raw_request(
            s.port(), "GET " + hello + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3000);
        EXPECT_EQ(body_of(got), "Hello, world!") << got;
    }
}

TEST(EngineAppOnLoop, FileChangedByTheRequestsOwnCodeIsServedChanged) {
    // Requests whose code runs on their loop's thread are answered from that thread's file
    // cache; what the code itself wrote to the file just before is what goes out, also for
    // heads that came together (read at once, answered one after the other).
    TempDir dir;
    dir.write("f.txt", "v=0");
    hs_callbacks callbacks{};
    callbacks.log_message = TestServer::collect_log;
    callbacks.begin_request = begin_rewriting;
    AppServer s;
    ASSERT_TRUE(s.start({"num_threads", "2", "event_loops", "1", "document_root", dir.path},
                        &callbacks, const_cast<char *>(dir.path.c_str())));
    int fd = connect_to(s.port(), 5000);
    ASSERT_GE(fd, 0);
    Answers answers{fd, ""};
    std::string heads;
    for (int i = 1; i <= 3; i++)
        heads += "GET /f.txt?v=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int round = 0; round < 2; round++) { // the second round finds the file cached
        ASSERT_TRUE(send_all(fd, heads));
        for (int i = 1; i <= 3; i++)
            EXPECT_EQ(body_of(answers.next(3)), "v=" + std::to_string(i)) << "round " << round;
    }
    close(fd);
}

TEST(EngineAppOnLoop, NumThreadsBoundsHandlersRunningAtOnce) {
    // On the loops' threads (the default) and on the workers alone.
    for (const char *on_loop : {"2", "0"}) {
        SCOPED_TRACE(std::string("app_on_loop_ms ") + on_loop);
        AppServer s;
        ASSERT_TRUE(s.start({"num_threads", "2", "event_loops", "4", "app_on_loop_ms", on_loop}));
        std::vector<std::thread> clients;
        std::atomic<int> answered{0};
        for (int i = 0; i < 8; i++) {
            clients.emplace_back([&] {
                std::string got = raw_request(
                    s.port(), "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10000);
                answered += body_of(got) == "slow";
            });
        }
        for (auto &t : clients)
            t.join();
        EXPECT_EQ(answered.load(), 8);
        EXPECT_LE(most_running.load(), 2);
        EXPECT_GE(most_running.load(), 1);
    }
}

TEST(EngineAppOnLoop, StopReturnsWithinASecondWhileHandlersBlock) {
    AppServer s;
    // No time-out: only the stop ends the handlers' reads.
    ASSERT_TRUE(s.start({"num_threads", "2", "event_loops", "1", "request_timeout_ms", "0",
                         "body_read_ahead_bytes", "1000"}));
    std::vector<int> clients;
    for (int i = 0; i < 3; i++) {
        int fd = connect_to(s.port(), 5000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "POST /reader HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
                                 "\r\n0123456789"));
        clients.push_back(fd);
    }
    // Both tokens taken: one handler on the loop's thread, one on a worker; the third waits.
    ASSERT_TRUE(wait_until([] { return readers_started >= 2; }, 5));
    usleep(100 * 1000);
    hs_context *ctx = s.server.ctx;
    s.server.ctx = nullptr;
    std::atomic<bool> stopped{false};
    double took = 0;
    auto t0 = Clock::now();
    std::thread stopper([&] {
        hs_stop(ctx);
        took = seconds_since(t0);
        stopped = true;
    });
    wait_until([&] { return stopped.load(); }, 5);
    EXPECT_TRUE(stopped.load()) << "hs_stop still waits after 5 s";
    for (int fd : clients)
        close(fd); // lets a stop that waits on the clients end
    stopper.join();
    EXPECT_LT(took, 2.0);
}

TEST(EngineAppOnLoop, HandlersPastTheBoundShareKeptAliveConnections) {
    AppServer s;
    ASSERT_TRUE(s.start({"num_threads", "3", "event_loops", "2"}));
    std::vector<std::thread> clients;
    std::atomic<int> right{0};
    const int kClients = 6, kRequests = 30;
    for (int c = 0; c < kClients; c++) {
        clients.emplace_back([&, c] {
            int fd = connect_to(s.port(), 5000);
            Answers answers{fd, ""};
            for (int i = 0; fd >= 0 && i < kRequests; i++) {
                int n = c * kRequests + i;
                // Pipelined pairs now and then: the second waits in the buffer meanwhile.
                std::string one =
                    "GET /jitter?" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n";
                bool pair = i % 5 == 0;
                if (!send_all(fd, pair ? one + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n" : one))
                    break;
                right += body_of(answers.next(5)) == "jitter " + std::to_string(n);
                if (pair)
                    right += body_of(answers.next(5)) == "Hello, world!";
            }
            if (fd >= 0)
                close(fd);
        });
    }
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(right.load(), kClients * (kRequests + kRequests / 5));
}

} // namespace

} // namespace engine_app_on_loop_test
