// Tests of the event stage against a running server: idle keep-alive connections, slow heads
// and slow TLS handshakes hold no worker; parked connections are reused, timed out, reset and
// closed at stop; upgraded connections park between messages; running out of descriptors; a
// burst of connections spreads over the loops.
#include "engine/engine.h"
#include "test_util.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace engine_event_stage_test {

using namespace tavrin;

using namespace test_util;

namespace {

std::atomic<int> closes{0};       // connection_close calls
std::atomic<int> slow_started{0}; // /slow handlers running or done

void reply(hs_connection *conn, const std::string &body) {
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", (int)body.size());
    hs_write(conn, body.data(), body.size());
}

// An upgraded connection's wake function: echoes what has arrived, upper-cased; "bye" ends it.
std::atomic<int> echo_live{0}, echo_timeouts{0}, echo_closing{0};
int echo_wake(hs_connection *conn, int reason) {
    if (reason == WAKE_CLOSING) {
        echo_closing++;
        echo_live--;
        return 0;
    }
    if (reason == WAKE_TIMED_OUT) {
        echo_timeouts++;
        echo_live--;
        return 0;
    }
    char buf[256];
    int n = pull(nullptr, conn, buf, sizeof(buf));
    if (n <= 0 || (n >= 3 && memcmp(buf, "bye", 3) == 0)) {
        echo_live--;
        return 0;
    }
    for (int i = 0; i < n; i++)
        buf[i] = (char)toupper((unsigned char)buf[i]);
    hs_write(conn, buf, (size_t)n);
    return 1;
}

int handler(hs_connection *conn) {
    const hs_request_info *ri = hs_get_request_info(conn);
    std::string uri = ri->uri;
    if (uri == "/slow") {
        slow_started++;
        usleep(600 * 1000);
        reply(conn, "slow");
    } else if (uri == "/body") {
        // Reads the whole body: a client that sends half of it keeps this worker in hs_read.
        std::string body;
        char buf[1024];
        int n;
        while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
            body.append(buf, (size_t)n);
        reply(conn, body);
    } else if (uri == "/upgrade") {
        hs_printf(conn, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n"
                        "Connection: Upgrade\r\n\r\n");
        echo_live++;
        int idle_ms = ri->query_string != nullptr ? atoi(ri->query_string) : 0;
        park_after_request(conn, echo_wake, nullptr, idle_ms);
    } else {
        reply(conn, "q=" + std::string(ri->query_string != nullptr ? ri->query_string : ""));
    }
    return 1;
}

void count_close(hs_connection *) { closes++; }

// Reads one answer with a Content-Length (or up to a close when it has none).
std::string read_answer(int s) {
    std::string data;
    char c;
    while (data.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1)
        data += c;
    size_t cl = data.find("Content-Length: ");
    if (cl == std::string::npos)
        return data;
    size_t len = (size_t)atol(data.c_str() + cl + 16);
    std::string body(len, '\0');
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(s, &body[got], len - got, 0);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    return data + body.substr(0, got);
}

// One keep-alive request on an open socket; returns the body ("" on failure).
std::string ask(int s, const std::string &query) {
    if (!send_all(s, "GET /?" + query + " HTTP/1.1\r\n\r\n"))
        return "";
    return body_of(read_answer(s));
}

// The sockets registered in each epoll set of this process (the server's event loops), read
// from /proc/self/fdinfo.
std::vector<std::set<int>> epoll_registrations() {
    std::vector<std::set<int>> sets;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return sets;
    while (struct dirent *e = readdir(d)) {
        char target[64] = "";
        std::string fd = e->d_name;
        ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target) - 1);
        if (n <= 0 || std::string(target, (size_t)n) != "anon_inode:[eventpoll]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + fd);
        std::set<int> fds;
        std::string word;
        while (info >> word) {
            int tfd = -1;
            if (word == "tfd:" && info >> tfd) {
                n = readlink(("/proc/self/fd/" + std::to_string(tfd)).c_str(), target,
                             sizeof(target) - 1);
                if (n > 0 && std::string(target, (size_t)n).rfind("socket:", 0) == 0)
                    fds.insert(tfd);
            }
        }
        sets.push_back(fds);
    }
    closedir(d);
    return sets;
}

// The connections each loop holds: registered sockets that only one epoll set watches (every
// loop watches the listeners).
std::vector<int> connections_per_loop(const std::vector<std::set<int>> &sets) {
    std::map<int, int> seen;
    for (const auto &s : sets)
        for (int fd : s)
            seen[fd]++;
    std::vector<int> counts;
    for (const auto &s : sets)
        counts.push_back(
            (int)std::count_if(s.begin(), s.end(), [&](int fd) { return seen[fd] == 1; }));
    return counts;
}

class EventStage : public ::testing::Test {
protected:
    TestServer server;
    std::vector<int> sockets;
    void start(std::vector<std::string> options) {
        closes = 0;
        slow_started = 0;
        hs_callbacks cb = answering_with(handler);
        cb.connection_close = count_close;
        ASSERT_TRUE(server.start(options, &cb)) << (logged().empty() ? "" : logged().back());
    }
    int open_client(int timeout_ms = 10000) {
        int s = connect_to(server.port(), timeout_ms);
        if (s >= 0)
            sockets.push_back(s);
        return s;
    }
    // Idle keep-alive clients: each has finished one request and stays connected.
    void idle_clients(int n) {
        for (int i = 0; i < n; i++) {
            int s = open_client();
            ASSERT_GE(s, 0);
            ASSERT_EQ(ask(s, "idle" + std::to_string(i)), "q=idle" + std::to_string(i));
        }
    }
    // Clients that sent the first half of a head and stopped.
    void slow_head_clients(int n) {
        for (int i = 0; i < n; i++) {
            int s = open_client();
            ASSERT_GE(s, 0);
            ASSERT_TRUE(send_all(s, "GET /?slow HTTP/1.1\r\nHost: x"));
        }
    }
    void TearDown() override {
        server.stop();
        for (int s : sockets)
            close(s);
    }
};

TEST_F(EventStage, IdleAndSlowClientsHoldNoWorker) {
    // The time limit is far away: a held worker would not come free during the test.
    start({"num_threads", "4", "enable_keep_alive", "yes", "request_timeout_ms", "60000"});
    idle_clients(40);
    slow_head_clients(40);
    // Stalled TLS handshakes on a second port would hold workers the same way; see below.
    int fresh = connect_to(server.port(), 5000);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(ask(fresh, "new"), "q=new");
    close(fresh);
    // The idle ones are still served, each on its own kept connection.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(ask(sockets[i], "again" + std::to_string(i)), "q=again" + std::to_string(i));
    // A slow head finishes and is answered.
    ASSERT_TRUE(send_all(sockets[40], "\r\n\r\n"));
    EXPECT_EQ(body_of(read_answer(sockets[40])), "q=slow");
}

TEST_F(EventStage, StalledTlsHandshakesHoldNoWorker) {
    start({"num_threads", "2", "listening_ports", "127.0.0.1:0s", "ssl_certificate", cert_path(),
           "request_timeout_ms", "60000"});
    // Connected, but no ClientHello (or half of one): the handshake cannot go on.
    for (int i = 0; i < 10; i++) {
        int s = open_client();
        ASSERT_GE(s, 0);
        if (i % 2) {
            ASSERT_TRUE(send_all(s, std::string("\x16\x03\x01\x02\x00\x01", 6)));
        }
    }
    char ebuf[100] = "";
    hs_connection *c = hs_download("127.0.0.1", server.port(), 1, ebuf, sizeof(ebuf), "%s",
                                   "GET /?tls HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_NE(c, nullptr) << ebuf;
    char body[64] = "";
    int n = hs_read(c, body, sizeof(body) - 1);
    EXPECT_EQ(std::string(body, n > 0 ? (size_t)n : 0), "q=tls");
    hs_close_connection(c);
}

TEST_F(EventStage, ParkedConnectionsAreReusedAcrossMoreClientsThanWorkers) {
    start({"num_threads", "2", "enable_keep_alive", "yes"});
    // Eight clients take turns: with a worker per connection the third would wait for ever.
    for (int i = 0; i < 8; i++)
        ASSERT_GE(open_client(), 0);
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 8; i++) {
            std::string q = std::to_string(round) + "-" + std::to_string(i);
            ASSERT_EQ(ask(sockets[i], q), "q=" + q);
        }
    }
    // A head that comes in pieces while parked.
    ASSERT_TRUE(send_all(sockets[0], "GET /?pie"));
    usleep(50 * 1000);
    ASSERT_TRUE(send_all(sockets[0], "ces HTTP/1.1\r\n"));
    usleep(50 * 1000);
    ASSERT_TRUE(send_all(sockets[0], "\r\n"));
    EXPECT_EQ(body_of(read_answer(sockets[0])), "q=pieces");
}

TEST_F(EventStage, PipelinedRequestsAreServedAcrossParking) {
    start({"num_threads", "1", "enable_keep_alive", "yes"});
    int s = open_client();
    ASSERT_GE(s, 0);
    struct {
        const char *name;
        std::vector<std::string> writes;
        std::vector<std::string> bodies;
    } cases[] = {
        {"two whole heads", {"GET /?a HTTP/1.1\r\n\r\nGET /?b HTTP/1.1\r\n\r\n"}, {"q=a", "q=b"}},
        // The second head is cut: the rest comes after the first answer, to a parked
        // connection that kept the first part.
        {"second head cut",
         {"GET /?c HTTP/1.1\r\n\r\nGET /?d HT", "TP/1.1\r\n\r\n"},
         {"q=c", "q=d"}},
        {"body then head",
         {"POST /body HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /?e HTTP/1.1\r\n\r\n"},
         {"xyz", "q=e"}},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(send_all(s, c.writes[0]));
        for (size_t i = 0; i < c.bodies.size(); i++) {
            if (i == 1 && c.writes.size() > 1) {
                usleep(50 * 1000);
                ASSERT_TRUE(send_all(s, c.writes[1]));
            }
            EXPECT_EQ(body_of(read_answer(s)), c.bodies[i]) << c.name;
        }
    }
}

TEST_F(EventStage, WaitingConnectionsAreAnsweredAtTheTimeLimit) {
    start({"num_threads", "1", "enable_keep_alive", "yes", "request_timeout_ms", "500"});
    int idle = open_client();
    ASSERT_GE(idle, 0);
    ASSERT_EQ(ask(idle, "1"), "q=1");
    int silent = open_client();
    int trickle = open_client();
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickle, 0);
    // The head keeps coming, byte by byte, for longer than the limit.
    std::thread dribble([trickle] {
        const std::string head = "GET /?never-complete HTTP/1.1\r\nX-Pad: abcdefghijklmnop";
        for (char c : head) {
            if (send(trickle, &c, 1, MSG_NOSIGNAL) != 1)
                break;
            usleep(40 * 1000);
        }
    });
    struct {
        const char *name;
        int s;
        int status; // of the answer before the close; 0: closed without one
    } cases[] = {
        {"idle keep-alive", idle, 0}, {"silent", silent, 400}, {"trickling head", trickle, 400}};
    for (auto &c : cases) {
        std::string answer = recv_all(c.s); // ends with the server's close
        EXPECT_EQ(status_of(answer), c.status) << c.name << ": " << answer;
        if (c.status != 0) {
            EXPECT_NE(answer.find("Client sent malformed request"), std::string::npos) << c.name;
        }
    }
    dribble.join();
    // A head too large for the buffer is answered 413 as before.
    std::string big = raw_request(server.port(), "GET /" + std::string(17000, 'a'));
    EXPECT_EQ(status_of(big), 413);
}

TEST_F(EventStage, ResetAndVanishingClientsLeaveTheServerServing) {
    int fds_before = open_fd_count();
    start({"num_threads", "1", "enable_keep_alive", "yes"});
    // A parked connection reset by its peer.
    int s = open_client();
    ASSERT_GE(s, 0);
    ASSERT_EQ(ask(s, "x"), "q=x");
    struct linger hard = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(s);
    sockets.clear();
    // Clients that leave while their request waits in the queue behind a slow one.
    int busy = open_client();
    ASSERT_GE(busy, 0);
    ASSERT_TRUE(send_all(busy, "GET /slow HTTP/1.1\r\n\r\n"));
    while (slow_started.load() == 0)
        usleep(5000);
    for (int i = 0; i < 5; i++) {
        int gone = connect_to(server.port());
        ASSERT_GE(gone, 0);
        send_all(gone, "GET /?gone HTTP/1.1\r\n\r\n");
        if (i % 2)
            setsockopt(gone, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close(gone);
    }
    EXPECT_EQ(body_of(read_answer(busy)), "slow");
    EXPECT_EQ(
        body_of(raw_request(server.port(), "GET /?after HTTP/1.1\r\nConnection: close\r\n\r\n")),
        "q=after");
    server.stop();
    // Every connection was closed once: 1 reset + 1 busy + 5 gone + 1 after.
    EXPECT_EQ(closes.load(), 8);
    for (int fd : sockets)
        close(fd);
    sockets.clear();
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_F(EventStage, StopIsPromptWithIdleHalfSentAndActiveClients) {
    int fds_before = open_fd_count();
    start({"num_threads", "4", "enable_keep_alive", "yes", "request_timeout_ms", "60000",
           "listening_ports", "127.0.0.1:0,127.0.0.1:0s", "ssl_certificate", cert_path()});
    idle_clients(20);
    slow_head_clients(20);
    // A body half sent: a worker waits in hs_read for the rest.
    int half = open_client();
    ASSERT_GE(half, 0);
    ASSERT_TRUE(send_all(half, "POST /body HTTP/1.1\r\nContent-Length: 100\r\n\r\nhalf"));
    // A running request.
    int active = open_client();
    ASSERT_GE(active, 0);
    ASSERT_TRUE(send_all(active, "GET /slow HTTP/1.1\r\n\r\n"));
    // Stalled handshakes and an upgraded connection without a time limit.
    for (int i = 0; i < 5; i++) {
        int t = connect_to(server.port(1));
        ASSERT_GE(t, 0);
        sockets.push_back(t);
    }
    int up = open_client();
    ASSERT_GE(up, 0);
    ASSERT_TRUE(send_all(up, "GET /upgrade HTTP/1.1\r\n\r\n"));
    EXPECT_NE(read_answer(up).find("101 Switching"), std::string::npos);
    for (int i = 0; i < 1000 && slow_started.load() == 0; i++)
        usleep(5000);
    ASSERT_NE(slow_started.load(), 0);
    usleep(100 * 1000);

    int closing_before = echo_closing.load();
    auto t0 = Clock::now();
    server.stop();
    double took = seconds_since(t0);
    // The time limit is a minute: nothing may wait for it.
    EXPECT_LT(took, 5.0);
    // The running request finished and was answered.
    EXPECT_EQ(body_of(read_answer(active)), "slow");
    EXPECT_EQ(echo_closing.load(), closing_before + 1);
    // Every parked client sees its connection end, at once (one deadline for all of them).
    auto deadline = Clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(rest_until_close(sockets[i], deadline), "") << i;
    for (int fd : sockets)
        close(fd);
    sockets.clear();
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_F(EventStage, UpgradedConnectionsParkBetweenMessages) {
    start({"num_threads", "2", "request_timeout_ms", "60000"});
    echo_live = 0;
    echo_timeouts = 0;
    // More upgraded connections than workers, talking in turns.
    for (int i = 0; i < 6; i++) {
        int s = open_client();
        ASSERT_GE(s, 0);
        ASSERT_TRUE(send_all(s, "GET /upgrade HTTP/1.1\r\n\r\n"));
        ASSERT_NE(read_answer(s).find("101 Switching"), std::string::npos);
    }
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 6; i++) {
            std::string msg = "m" + std::to_string(round) + std::to_string(i);
            ASSERT_TRUE(send_all(sockets[i], msg));
            char buf[16] = "";
            ASSERT_EQ(recv(sockets[i], buf, sizeof(buf), 0), (ssize_t)msg.size());
            EXPECT_EQ(std::string(buf, msg.size()), "M" + msg.substr(1));
        }
    }
    // Ended by the wake function, and by the peer.
    ASSERT_TRUE(send_all(sockets[0], "bye"));
    EXPECT_EQ(recv_all(sockets[0]), "");
    shutdown(sockets[1], SHUT_WR);
    EXPECT_EQ(recv_all(sockets[1]), "");
    // An idle limit of its own: the wake function hears of it and ends the connection.
    int timed = open_client();
    ASSERT_GE(timed, 0);
    ASSERT_TRUE(send_all(timed, "GET /upgrade?300 HTTP/1.1\r\n\r\n"));
    ASSERT_NE(read_answer(timed).find("101 Switching"), std::string::npos);
    EXPECT_EQ(recv_all(timed), "");
    EXPECT_EQ(echo_timeouts.load(), 1);
    server.stop();
    EXPECT_EQ(echo_live.load(), 0);
}

TEST_F(EventStage, RunningOutOfDescriptorsPausesAcceptingUntilClientsLeave) {
    start({"num_threads", "2", "enable_keep_alive", "yes"});
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The client sockets exist before the limit drops; the server's accepts then run out.
    std::vector<int> clients;
    for (int i = 0; i < 60; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        clients.push_back(s);
    }
    struct rlimit low = saved;
    low.rlim_cur = (rlim_t)open_fd_count() + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)server.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval tv = {10, 0};
    for (int s : clients) {
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ASSERT_EQ(connect(s, (sockaddr *)&sa, sizeof(sa)), 0); // the backlog takes them
        send_all(s, "GET /?fd HTTP/1.1\r\n\r\n");
    }
    for (int i = 0; i < 200 && !log_contains("accept() failed: Too many open files"); i++)
        usleep(10 * 1000);
    EXPECT_TRUE(log_contains("accept_new_connection: accept() failed: Too many open files"));
    // The ones accepted before the limit was reached were served; the rest wait in the
    // backlogs. Each loop accepts from a queue of its own, so which ones were accepted first
    // depends on the queue each connection came to: the test goes on with one that was.
    std::vector<pollfd> waits;
    for (int s : clients)
        waits.push_back({s, POLLIN, 0});
    ASSERT_GT(poll(waits.data(), waits.size(), 10000), 0) << "no client was answered";
    for (size_t i = 0; i < waits.size(); i++) {
        if (waits[i].revents & POLLIN) {
            std::swap(clients[0], clients[i]);
            break;
        }
    }
    EXPECT_EQ(body_of(read_answer(clients[0])), "q=fd");
    EXPECT_EQ(ask(clients[0], "first"), "q=first");
    // Clients leave; the limit goes back: every waiting client is served.
    for (int i = 0; i < 30; i++)
        close(clients[i]);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    int served = 0;
    for (int i = 30; i < 60; i++) {
        if (body_of(read_answer(clients[i])) == "q=fd")
            served++;
        close(clients[i]);
    }
    EXPECT_EQ(served, 30);
}

// A client that opens its connections all at once (as load generators and browsers do) wakes
// one loop, which accepts the whole burst: it passes the connections on so that every loop
// holds its share, for the connections' whole life.
TEST_F(EventStage, ABurstOfConnectionsSpreadsOverTheLoops) {
    constexpr int kLoops = 4, kClients = 16;
    start({"num_threads", "2", "enable_keep_alive", "yes", "event_loops", std::to_string(kLoops)});
    // Every loop watches the listener once it runs.
    auto started = Clock::now();
    for (;;) {
        auto sets = epoll_registrations();
        if (sets.size() >= (size_t)kLoops &&
            std::none_of(sets.begin(), sets.end(),
                         [](const std::set<int> &s) { return s.empty(); }))
            break;
        ASSERT_LT(seconds_since(started), 5.0) << "the loops did not start";
        usleep(10 * 1000);
    }
    for (int i = 0; i < kClients; i++)
        ASSERT_GE(open_client(), 0);
    for (int i = 0; i < kClients; i++)
        ASSERT_EQ(ask(sockets[i], std::to_string(i)), "q=" + std::to_string(i));
    // Answered and parked: each kept connection waits on its own loop.
    std::vector<int> counts;
    for (int tries = 0; tries < 100; tries++) {
        counts = connections_per_loop(epoll_registrations());
        int total = 0;
        for (int c : counts)
            total += c;
        if (total == kClients)
            break;
        usleep(10 * 1000);
    }
    std::string shown;
    for (int c : counts)
        shown += std::to_string(c) + " ";
    ASSERT_EQ(counts.size(), (size_t)kLoops) << shown;
    for (int c : counts) {
        EXPECT_GE(c, kClients / kLoops - 2) << shown;
        EXPECT_LE(c, kClients / kLoops + 2) << shown;
    }
}

} // namespace

} // namespace engine_event_stage_test
