// Tests of connections against a running server: bad heads, time-outs, keep-alive, pipelining,
// unread bodies, throttling, the access list, many clients, stopping under load, and how deep
// the server threads' stacks go.
#include "engine/engine.h"
#include "test_util.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace engine_connections_test {

using namespace tavrin;

using namespace test_util;

namespace {

std::atomic<int> slow_running{0}, slow_finished{0};

void reply(hs_connection *conn, const std::string &body) {
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", (int)body.size());
    hs_write(conn, body.data(), body.size());
}

// Answers every request itself: the tests do not depend on static files.
int handler(hs_connection *conn) {
    const hs_request_info *ri = hs_get_request_info(conn);
    std::string uri = ri->uri;
    std::string query = ri->query_string != nullptr ? ri->query_string : "";
    if (uri == "/echo") {
        std::string body;
        char buf[1024];
        int n;
        while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
            body.append(buf, (size_t)n);
        reply(conn, body);
    } else if (uri == "/big") {
        std::string body((size_t)atol(query.c_str()), 'b');
        reply(conn, body);
    } else if (uri == "/slow") {
        slow_running++;
        usleep(800 * 1000);
        reply(conn, "slow");
        slow_finished++;
    } else if (uri == "/cry") {
        // The longest error-log message there is, through the callback.
        hs_cry(conn, "%s", std::string(10000, 'c').c_str());
        reply(conn, "cried");
    } else if (uri == "/ptr") {
        // Reports what the connection's application pointer held, then claims it.
        hs_request_info *info = hs_get_request_info(conn);
        std::string was = info->conn_user_ptr == nullptr ? "empty" : "set";
        info->conn_user_ptr = conn;
        reply(conn, was);
    } else if (uri == "/lib") {
        return 0; // the library answers (404: no document root)
    } else if (uri == "/peer") {
        reply(conn, std::string(ri->remote_addr) + " " + std::to_string(ri->remote_ipv4));
    } else {
        reply(conn, "q=" + query);
    }
    return 1;
}

hs_callbacks server_callbacks() { return answering_with(handler); }

struct Answer {
    int status = 0;
    std::string body;
};

// Splits a stream of answers that carry a Content-Length (error answers included).
std::vector<Answer> split_answers(const std::string &data) {
    std::vector<Answer> out;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find("\r\n\r\n", pos);
        if (end == std::string::npos)
            break;
        std::string head = data.substr(pos, end - pos);
        Answer a;
        a.status = status_of(head);
        size_t cl = head.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : (size_t)atol(head.c_str() + cl + 16);
        a.body = data.substr(end + 4, len);
        out.push_back(a);
        pos = end + 4 + len;
    }
    return out;
}

// Reads exactly one answer with a Content-Length from s.
Answer read_answer(int s) {
    std::string data;
    char c;
    while (data.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1)
        data += c;
    Answer a;
    a.status = status_of(data);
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

class Connections : public ::testing::Test {
protected:
    TestServer server;
    void start(std::vector<std::string> options) {
        hs_callbacks cb = server_callbacks();
        ASSERT_TRUE(server.start(options, &cb)) << (logged().empty() ? "" : logged().back());
    }
    std::string request(const std::string &bytes) { return raw_request(server.port(), bytes); }
};

TEST_F(Connections, BadHeadsAreAnsweredAndTheServerStaysUp) {
    start({"num_threads", "2", "enable_keep_alive", "yes"});
    // A keep-alive connection that stays open while the bad heads come in on others.
    int bystander = connect_to(server.port());
    ASSERT_GE(bystander, 0);
    ASSERT_TRUE(send_all(bystander, "GET /?before HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(read_answer(bystander).body, "q=before");
    struct {
        const char *name;
        std::string bytes;
        int status;
        const char *text;
    } cases[] = {
        {"head too large", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n\r\n", 413,
         "Request Too Large"},
        {"control byte",
         "GET / HTTP/1.1\r\nX: a\x01"
         "b\r\n\r\n",
         400, "Client sent malformed request"},
        {"NUL byte", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), 400,
         "Client sent malformed request"},
        {"unknown method", "BREW / HTTP/1.1\r\n\r\n", 400, "Bad request: [BREW"},
        {"target without slash", "GET index.html HTTP/1.1\r\n\r\n", 400,
         "Invalid URI: [index.html]"},
        {"version 0.9", "GET / HTTP/0.9\r\n\r\n", 505, "Bad HTTP version: [0.9]"},
        {"version 1.2", "GET / HTTP/1.2\r\n\r\n", 505, "Bad HTTP version: [1.2]"},
        {"version 2.0", "GET / HTTP/2.0\r\n\r\n", 505, "Bad HTTP version: [2.0]"},
        {"length without digits", "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 411,
         "Bad Request"},
        {"high bytes in an invalid target", "GET \xff\xfe HTTP/1.1\r\n\r\n", 400, "Invalid URI"},
        {"negative length", "POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400,
         "Bad Request"},
    };
    for (auto &c : cases) {
        std::string answer = request(c.bytes);
        EXPECT_EQ(status_of(answer), c.status) << c.name;
        EXPECT_NE(answer.find(c.text), std::string::npos) << c.name << ": " << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
    }
    // "*" is a valid target and is dispatched.
    EXPECT_EQ(status_of(request("OPTIONS * HTTP/1.1\r\nConnection: close\r\n\r\n")), 200);
    EXPECT_EQ(body_of(request("GET /?ok HTTP/1.1\r\nConnection: close\r\n\r\n")), "q=ok");
    ASSERT_TRUE(send_all(bystander, "GET /?after HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(read_answer(bystander).body, "q=after");
    close(bystander);
}

TEST_F(Connections, SilentClientIsAnsweredAfterTheRequestTimeout) {
    start({"num_threads", "1", "request_timeout_ms", "500"});
    int s = connect_to(server.port());
    ASSERT_GE(s, 0);
    auto t0 = Clock::now();
    std::string answer = recv_all(s);
    double elapsed = seconds_since(t0);
    close(s);
    EXPECT_EQ(status_of(answer), 400);
    EXPECT_NE(answer.find("Client sent malformed request"), std::string::npos);
    EXPECT_GE(elapsed, 0.4);
    EXPECT_LT(elapsed, 10.0);
}

TEST_F(Connections, KeepAliveServesSeveralRequestsOnOneConnection) {
    start({"num_threads", "1", "enable_keep_alive", "yes"});
    int s = connect_to(server.port());
    ASSERT_GE(s, 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(send_all(s, "GET /?" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
        Answer a = read_answer(s);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "q=" + std::to_string(i));
    }
    ASSERT_TRUE(send_all(s, "GET /?last HTTP/1.1\r\nConnection: close\r\n\r\n"));
    std::vector<Answer> rest = split_answers(recv_all(s));
    close(s);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].body, "q=last");
}

// The Connection header of an answer is a promise: the server must keep the connection exactly
// when it said keep-alive.
TEST_F(Connections, KeepAliveAnswersKeepTheirPromise) {
    struct Case {
        const char *option;
        const char *request;
        bool kept;
    };
    const Case cases[] = {
        {"yes", "GET /lib HTTP/1.1\r\n\r\n", true},
        {"YES", "GET /lib HTTP/1.1\r\n\r\n", true},
        {"Yes", "GET /lib HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"no", "GET /lib HTTP/1.1\r\n\r\n", false},
        {"YES", "GET /lib HTTP/1.0\r\n\r\n", false},
        {"YES", "GET /lib HTTP/1.1\r\nConnection: close\r\n\r\n", false},
        // RFC 9112 6.3: without Content-Length or Transfer-Encoding a request has no body.
        {"YES", "POST /lib HTTP/1.1\r\n\r\n", true},
        // Bytes that came with such a head are still handed out as its body, so they cannot
        // also be a next request: the connection ends.
        {"YES", "POST /lib HTTP/1.1\r\n\r\nxyz", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.request);
        server.stop();
        start({"num_threads", "1", "enable_keep_alive", c.option, "request_timeout_ms", "3000"});
        int s = connect_to(server.port());
        ASSERT_GE(s, 0);
        ASSERT_TRUE(send_all(s, c.request));
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && recv(s, &ch, 1, 0) == 1)
            head += ch;
        EXPECT_EQ(status_of(head), 404);
        EXPECT_NE(
            head.find(c.kept ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n"),
            std::string::npos)
            << head;
        size_t cl = head.find("Content-Length: ");
        ASSERT_NE(cl, std::string::npos);
        std::string body((size_t)atol(head.c_str() + cl + 16), '\0');
        ASSERT_EQ(recv(s, &body[0], body.size(), MSG_WAITALL), (ssize_t)body.size());
        // A kept connection answers the next request; a closed one ends.
        send_all(s, "GET /?next HTTP/1.1\r\nConnection: close\r\n\r\n");
        std::string rest = recv_all(s);
        close(s);
        EXPECT_EQ(rest.find("q=next") != std::string::npos, c.kept) << rest;
    }
}

// A kept-alive connection that times out before any byte of a new request ends without a
// word (a client reusing it would read an unsolicited 400 as its answer); a partial head that
// times out is still answered.
TEST_F(Connections, IdleKeptAliveConnectionEndsQuietly) {
    start({"num_threads", "1", "enable_keep_alive", "yes", "request_timeout_ms", "300"});
    struct Case {
        const char *after_first; // sent after the first answer, then the client waits
        int status;              // of what the server sends next; 0: nothing
    };
    // Empty lines before a request line are no part of it (RFC 9112 2.2).
    const Case cases[] = {{"", 0}, {"\r\n", 0}, {"GET /?2 HT", 400}, {"\r\nGET", 400}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.after_first);
        int s = connect_to(server.port());
        ASSERT_GE(s, 0);
        ASSERT_TRUE(send_all(s, "GET /?1 HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(read_answer(s).body, "q=1");
        send_all(s, c.after_first);
        std::string rest = recv_all(s); // until the server closes
        close(s);
        EXPECT_EQ(status_of(rest), c.status) << rest;
        if (c.status == 0) {
            EXPECT_EQ(rest, "");
        }
    }
}

// The worker's record serves one connection after another: the application's pointer lives
// as long as one connection, over all its requests, and never reaches the next one.
TEST_F(Connections, ConnUserPtrBelongsToOneConnection) {
    start({"num_threads", "1", "enable_keep_alive", "yes"});
    for (int connection = 0; connection < 3; connection++) {
        int s = connect_to(server.port());
        ASSERT_GE(s, 0);
        for (const char *expected : {"empty", "set"}) {
            ASSERT_TRUE(send_all(s, "GET /ptr HTTP/1.1\r\n\r\n"));
            EXPECT_EQ(read_answer(s).body, expected) << "connection " << connection;
        }
        close(s);
    }
}

TEST_F(Connections, WithoutKeepAliveEachConnectionServesOneRequest) {
    start({"num_threads", "1"});
    std::vector<Answer> answers =
        split_answers(request("GET /?1 HTTP/1.1\r\n\r\nGET /?2 HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "q=1");
}

TEST_F(Connections, PipelinedRequestsAreAnsweredInOrder) {
    start({"num_threads", "1", "enable_keep_alive", "yes"});
    std::vector<Answer> answers =
        split_answers(request("GET /?1 HTTP/1.1\r\n\r\nGET /?2 HTTP/1.1\r\n\r\n"
                              "POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"
                              "GET /?4 HTTP/1.1\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].body, "q=1");
    EXPECT_EQ(answers[1].body, "q=2");
    EXPECT_EQ(answers[2].body, "body");
    EXPECT_EQ(answers[3].body, "q=4");
}

TEST_F(Connections, UnreadBodyIsNotParsedAsTheNextRequest) {
    start({"num_threads", "1", "enable_keep_alive", "yes"});
    // The handler of "/" ignores the body, which looks like a request of its own.
    const std::string post = "POST /?1 HTTP/1.1\r\nContent-Length: 20\r\n\r\n";
    const std::string body = "GET /?evil HTTP/1.1\r\n";
    ASSERT_EQ(body.size(), 21u);
    const std::string body20 = body.substr(0, 20);
    const std::string next = "GET /?2 HTTP/1.1\r\nConnection: close\r\n\r\n";
    struct {
        const char *name;
        std::vector<std::string> writes;
    } cases[] = {
        {"body with the head", {post + body20 + next}},
        {"body in its own packet", {post, body20, next}},
        {"body split", {post + body20.substr(0, 7), body20.substr(7) + next}},
    };
    for (auto &c : cases) {
        int s = connect_to(server.port());
        ASSERT_GE(s, 0);
        for (auto &w : c.writes) {
            ASSERT_TRUE(send_all(s, w));
            usleep(20000);
        }
        std::vector<Answer> answers = split_answers(recv_all(s));
        close(s);
        ASSERT_EQ(answers.size(), 2u) << c.name;
        EXPECT_EQ(answers[0].body, "q=1") << c.name;
        EXPECT_EQ(answers[1].status, 200) << c.name;
        EXPECT_EQ(answers[1].body, "q=2") << c.name;
    }
}

TEST_F(Connections, ChunkedBodyIsNeverTakenForTheNextRequest) {
    start({"num_threads", "1", "enable_keep_alive", "yes"});
    // The chunk holds a request of its own, and its framing is broken behind it (an empty line
    // where the next chunk size belongs): the body is decoded, never parsed as a request, and
    // the connection ends with the first answer.
    std::vector<Answer> answers =
        split_answers(request("GET /?1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "17\r\nGET /?smuggled HTTP/1.1\r\n\r\n0\r\n\r\n"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "q=1");
}

TEST_F(Connections, SlowHandlerDoesNotShortenTheNextHeadsTimeLimit) {
    start({"num_threads", "1", "enable_keep_alive", "yes", "request_timeout_ms", "1500"});
    int s = connect_to(server.port());
    ASSERT_GE(s, 0);
    // /slow takes 0.8 s; the pause before the second head and its two halves take 1 s more.
    ASSERT_TRUE(send_all(s, "GET /slow HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(read_answer(s).body, "slow");
    usleep(700 * 1000);
    ASSERT_TRUE(send_all(s, "GET /?second HTTP/1.1\r\n"));
    usleep(300 * 1000);
    ASSERT_TRUE(send_all(s, "Connection: close\r\n\r\n"));
    Answer a = read_answer(s);
    close(s);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "q=second");
}

TEST_F(Connections, HugeUnreadBodyClosesTheConnection) {
    start({"num_threads", "1", "enable_keep_alive", "yes"});
    int s = connect_to(server.port());
    ASSERT_GE(s, 0);
    ASSERT_TRUE(send_all(s, "POST /?1 HTTP/1.1\r\nContent-Length: 100000000\r\n\r\nxyz"));
    Answer a = read_answer(s);
    EXPECT_EQ(a.body, "q=1");
    // The server does not wait for 100 MB: it closes the connection.
    EXPECT_EQ(recv_all(s), "");
    close(s);
}

TEST_F(Connections, ThrottledWriteTakesAboutTwoSeconds) {
    start({"num_threads", "1", "throttle", "*=1k"});
    auto t0 = Clock::now();
    std::string answer = request("GET /big?3072 HTTP/1.1\r\n\r\n");
    double elapsed = seconds_since(t0);
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer), std::string(3072, 'b'));
    EXPECT_GE(elapsed, 1.5);
    EXPECT_LT(elapsed, 15.0);
}

TEST_F(Connections, AccessListRefusesOtherPeers) {
    start({"num_threads", "1", "access_control_list", "-0.0.0.0/0,+127.0.0.2"});
    int s = connect_to(server.port());
    ASSERT_GE(s, 0);
    send_all(s, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_all(s), "");
    close(s);
    EXPECT_TRUE(log_contains("accept_new_connection: 127.0.0.1 is not allowed to connect"));

    int allowed = connect_to(server.port(), 10000, "127.0.0.2");
    ASSERT_GE(allowed, 0);
    send_all(allowed, "GET /?ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(recv_all(allowed)), "q=ok");
    close(allowed);
}

TEST_F(Connections, DualStackPeersAreMatchedByTheirIpv4Address) {
    start({"num_threads", "1", "listening_ports", "[::]:0", "access_control_list",
           "-0.0.0.0/0,+127.0.0.1"});
    // An IPv4 peer arrives as ::ffff:127.0.0.1 and is allowed as 127.0.0.1.
    std::string answer = request("GET /peer HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(answer), "127.0.0.1 2130706433");
    // A pure IPv6 peer matches no IPv4 rule: with a list set it is refused.
    int s = connect6_to(server.port());
    ASSERT_GE(s, 0);
    send_all(s, "GET /peer HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_all(s), "");
    close(s);
    EXPECT_TRUE(log_contains("accept_new_connection: ::1 is not allowed to connect"));
}

TEST_F(Connections, StalledReaderIsGivenUpAndOthersAreServed) {
    start({"num_threads", "1", "request_timeout_ms", "500"});
    // This client asks for 64 MB and never reads: the only worker is stuck in send until the
    // socket time-out.
    int stalled = connect_to(server.port());
    ASSERT_GE(stalled, 0);
    int small = 4096;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(send_all(stalled, "GET /big?67108864 HTTP/1.1\r\n\r\n"));
    usleep(100 * 1000);
    std::string answer = request("GET /?next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(answer), "q=next");
    close(stalled);
}

TEST_F(Connections, HundredClientsAgainstTwoWorkers) {
    start({"num_threads", "2"});
    constexpr int kClients = 100;
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++) {
        threads.emplace_back(
            [&, i] { answers[i] = request("GET /?" + std::to_string(i) + " HTTP/1.1\r\n\r\n"); });
    }
    for (auto &t : threads)
        t.join();
    int served = 0;
    for (int i = 0; i < kClients; i++)
        if (body_of(answers[i]) == "q=" + std::to_string(i))
            served++;
    EXPECT_EQ(served, kClients);
}

TEST_F(Connections, StopWaitsForRunningRequests) {
    int before = open_fd_count();
    start({"num_threads", "3"});
    slow_running = slow_finished = 0;
    std::vector<std::string> answers(3);
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; i++)
        clients.emplace_back([&, i] { answers[i] = request("GET /slow HTTP/1.1\r\n\r\n"); });
    for (int i = 0; i < 500 && slow_running.load() < 3; i++)
        usleep(10000);
    ASSERT_EQ(slow_running.load(), 3);
    server.stop();
    // hs_stop returned: every request that was running has finished.
    EXPECT_EQ(slow_finished.load(), 3);
    for (auto &t : clients)
        t.join();
    for (auto &a : answers)
        EXPECT_EQ(body_of(a), "slow");
    EXPECT_EQ(open_fd_count(), before);
}

// Workers stuck writing to clients that never read, with no socket time-out to free them
// (request_timeout_ms 0), and idle kept-alive clients: hs_stop still returns. Bounded by a
// watchdog far above the second it takes, so that a stop that hangs fails instead of hanging.
TEST_F(Connections, StopReturnsWithWritersBlockedOnClientsThatDoNotRead) {
    start({"num_threads", "2", "request_timeout_ms", "0", "enable_keep_alive", "yes"});
    std::vector<int> stuck;
    for (int i = 0; i < 2; i++) {
        int s = connect_to(server.port());
        ASSERT_GE(s, 0);
        int small = 4096;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        ASSERT_TRUE(send_all(s, "GET /big?67108864 HTTP/1.1\r\n\r\n"));
        stuck.push_back(s);
    }
    std::vector<int> idle;
    for (int i = 0; i < 20; i++) {
        int s = connect_to(server.port());
        ASSERT_GE(s, 0);
        idle.push_back(s);
    }
    usleep(300 * 1000); // the writers fill the socket buffers and block
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server.stop();
        stopped = true;
    });
    for (int i = 0; i < 1000 && !stopped; i++)
        usleep(10000);
    EXPECT_TRUE(stopped.load()) << "hs_stop did not return within 10 s";
    // Let a hung stop end so that the test can finish: the clients go away.
    for (int s : stuck)
        close(s);
    for (int s : idle)
        close(s);
    stopper.join();
}

TEST_F(Connections, PostBodyIsEchoed) {
    start({"num_threads", "1"});
    std::string body(100000, 'x');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (char)('a' + i % 26);
    std::string answer =
        request("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    EXPECT_EQ(body_of(answer), body);
}

// Drives the deepest paths the engine has (error answers, long log messages, throttled writes,
// keep-alive, TLS handshakes) and checks that no server thread came near the end of its stack.
TEST(StackDepth, ServerThreadsStayWellInsideTheirStacks) {
    hs_callbacks cb = server_callbacks();
    TestServer s;
    ASSERT_TRUE(s.start({"num_threads", "2", "enable_keep_alive", "yes", "throttle", "/big=64k",
                         "listening_ports", "127.0.0.1:0,127.0.0.1:0s", "ssl_certificate",
                         cert_path(), "request_timeout_ms", "2000"},
                        &cb));
    ASSERT_EQ(s.ports.size(), 2u);
    const char *requests[] = {
        "GET nothing HTTP/1.1\r\n\r\n",
        "GET / HTTP/3.0\r\n\r\n",
        "BREW / HTTP/1.1\r\n\r\n",
        "GET /cry HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /big?100000 HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /?1 HTTP/1.1\r\n\r\nGET /?2 HTTP/1.1\r\nConnection: close\r\n\r\n",
    };
    for (const char *r : requests)
        EXPECT_NE(raw_request(s.port(0), r), "") << r;
    EXPECT_NE(raw_request(s.port(0), "GET / HTTP/1.1\r\n" + std::string(16000, 'h') + "\r\n\r\n"),
              "");
    int status = 0;
    std::string out = run("curl -sk --max-time 20 https://127.0.0.1:" + std::to_string(s.port(1)) +
                              "/?tls 2>/dev/null",
                          &status);
    EXPECT_EQ(out, "q=tls");
    s.stop();

    size_t mark = thread_stack_high_water();
#if !TAVRIN_STACK_MEASURED
    EXPECT_EQ(mark, 0u);
#else
    std::printf("deepest server thread stack use: %zu of %d bytes\n", mark, TAVRIN_STACK_SIZE);
    EXPECT_GT(mark, 0u);
    EXPECT_LT(mark, (size_t)TAVRIN_STACK_SIZE - 16384);
#endif
}

} // namespace

} // namespace engine_connections_test
