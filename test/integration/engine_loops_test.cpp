// The engine with clients that do not keep pace: static answers and application answers share
// a kept-alive connection, over plain TCP and TLS.
#include "fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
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

// A server with a document root (small.txt) and the URI handlers above, on a plain and a TLS
// port; stopped by its TestServer.
struct EngineServer {
    TempDir dir{"tavrin_loops"};
    TestServer server;
    bool start(std::vector<std::string> options) {
        handlers_started = 0;
        dir.write("small.txt", "static body");
        options.insert(options.end(),
                       {"document_root", dir.path, "listening_ports", "127.0.0.1:0,127.0.0.1:0s",
                        "ssl_certificate", cert_path(), "enable_keep_alive", "yes"});
        hs_callbacks cb{};
        cb.log_message = TestServer::collect_log;
        if (!server.start(options, &cb))
            return false;
        hs_set_request_handler(server.ctx, "/hello", hello, nullptr);
        hs_set_request_handler(server.ctx, "/echo", echo, nullptr);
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

} // namespace
