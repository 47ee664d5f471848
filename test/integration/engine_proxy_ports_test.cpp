// PROXY protocol ports against raw sockets and curl: the client a header names is the peer
// everywhere (callbacks, access list, access log, CGI), a port without the mark never reads a
// header, and a connection without a valid one is closed without an answer.
#include "fixture.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace engine_proxy_ports_test {

using namespace test_util;

namespace {

std::mutex seen_mutex;
std::vector<std::string> access_lines;

// Answers every request with the peer the library sees: "addr port".
int echo_peer(hs_connection *conn) {
    const hs_request_info *ri = hs_get_request_info(conn);
    if (strcmp(ri->uri, "/peer") != 0)
        return 0;
    std::string body = std::string(ri->remote_addr) + " " + std::to_string(ri->remote_port);
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
              body.size(), body.c_str());
    return 1;
}

int keep_access_line(hs_connection *, const char *line) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    access_lines.push_back(line);
    return 0;
}

hs_callbacks callbacks() {
    hs_callbacks cb = answering_with(echo_peer);
    cb.access_line = keep_access_line;
    return cb;
}

const std::string kGet = "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kV1 = "PROXY TCP4 192.0.2.7 198.51.100.1 51000 443\r\n";

std::string v2_tcp4(const char *src, int sport, int command = 0x21) {
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += (char)command;
    h += (char)0x11;
    std::string block(12, '\0');
    inet_pton(AF_INET, src, &block[0]);
    inet_pton(AF_INET, "198.51.100.1", &block[4]);
    block[8] = (char)(sport >> 8);
    block[9] = (char)(sport & 0xff);
    block[10] = 0x01;
    block[11] = (char)0xbb;
    // A TLV the receiver skips (PP2_TYPE_NOOP, 3 bytes).
    std::string tlv = std::string(1, 0x04) + std::string(1, 0) + std::string(1, 3) + "abc";
    h += (char)0;
    h += (char)(block.size() + tlv.size());
    return h + block + tlv;
}

TEST(ProxyProtocolPort, HeaderAddressIsThePeer) {
    access_lines.clear();
    hs_callbacks cb = callbacks();
    TestServer s;
    ASSERT_TRUE(s.start({"listening_ports", "127.0.0.1:0p,127.0.0.1:0"}, &cb));
    struct {
        const char *name;
        std::string header;
        const char *peer;
    } cases[] = {
        {"v1", kV1, "192.0.2.7 51000"},
        {"v2 with a TLV", v2_tcp4("203.0.113.9", 40000), "203.0.113.9 40000"},
        {"v1 tcp6", "PROXY TCP6 2001:db8::7 2001:db8::1 1234 80\r\n", "2001:db8::7 1234"},
        // LOCAL (a health check) and UNKNOWN keep the socket's own peer.
        {"v2 LOCAL", v2_tcp4("203.0.113.9", 40000, 0x20), "127.0.0.1 "},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "127.0.0.1 "},
    };
    for (auto &c : cases) {
        std::string answer = raw_request(s.port(0), c.header + kGet);
        EXPECT_EQ(status_of(answer), 200) << c.name;
        EXPECT_EQ(body_of(answer).rfind(c.peer, 0), 0u) << c.name << ": " << body_of(answer);
    }
    std::lock_guard<std::mutex> lock(seen_mutex);
    ASSERT_GE(access_lines.size(), 3u);
    EXPECT_EQ(access_lines[0].rfind("192.0.2.7 - ", 0), 0u) << access_lines[0];
    EXPECT_EQ(access_lines[1].rfind("203.0.113.9 - ", 0), 0u) << access_lines[1];
}

// Bytes of the header arriving one by one are waited for; the request after it is served.
TEST(ProxyProtocolPort, SlowHeaderIsWaitedFor) {
    hs_callbacks cb = callbacks();
    TestServer s;
    ASSERT_TRUE(s.start({"listening_ports", "127.0.0.1:0p"}, &cb));
    for (const std::string &header : {kV1, v2_tcp4("192.0.2.7", 51000)}) {
        int fd = connect_to(s.port());
        ASSERT_GE(fd, 0);
        for (char c : header) {
            ASSERT_TRUE(send_all(fd, std::string(1, c)));
            usleep(2000);
        }
        send_all(fd, kGet);
        std::string answer = recv_all(fd);
        close(fd);
        EXPECT_EQ(body_of(answer), "192.0.2.7 51000");
    }
}

// Connections that come in a burst, each with its header and request at once: the loop that
// accepts them passes some on to the other loops, which read header and head together and must
// answer them (a file, answered on the loop) without waiting for another event.
TEST(ProxyProtocolPort, BurstOfConnectionsWithTheirRequestsIsAnswered) {
    TempDir root("tavrin-proxy");
    root.write("f.txt", "file");
    TestServer s;
    ASSERT_TRUE(s.start(
        {"listening_ports", "127.0.0.1:0p", "event_loops", "4", "document_root", root.path}));
    std::vector<int> fds;
    for (int i = 0; i < 16; i++) {
        int fd = connect_to(s.port());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(send_all(fd, kV1 + "GET /f.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
    }
    auto deadline = Clock::now() + std::chrono::seconds(3);
    for (size_t i = 0; i < fds.size(); i++) {
        EXPECT_EQ(body_of(rest_until_close(fds[i], deadline)), "file") << i;
        close(fds[i]);
    }
}

TEST(ProxyProtocolPort, ConnectionWithoutValidHeaderIsClosedWithoutAnswer) {
    hs_callbacks cb = callbacks();
    TestServer s;
    ASSERT_TRUE(s.start({"listening_ports", "127.0.0.1:0p", "request_timeout_ms", "500"}, &cb));
    struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"plain request", kGet},
        {"unknown family", "PROXY TCP5 192.0.2.7 198.51.100.1 1 2\r\n" + kGet},
        {"too long", "PROXY UNKNOWN " + std::string(200, 'f') + "\r\n" + kGet},
        {"truncated, then silence", "PROXY TCP4 192.0.2.7 198.51"},
        {"nothing at all", ""},
    };
    for (auto &c : cases) {
        auto t0 = Clock::now();
        std::string answer = raw_request(s.port(), c.bytes, 5000);
        EXPECT_EQ(answer, "") << c.name;
        EXPECT_LT(seconds_since(t0), 4.0) << c.name; // closed, not left to the client's time-out
    }
}

// A port without the mark reads no header: a PROXY line there is a malformed request.
TEST(ProxyProtocolPort, UnmarkedPortAnswersAProxyLineAsABadRequest) {
    hs_callbacks cb = callbacks();
    TestServer s;
    ASSERT_TRUE(s.start({"listening_ports", "127.0.0.1:0"}, &cb));
    EXPECT_EQ(status_of(raw_request(s.port(), kV1 + kGet)), 400);
    EXPECT_EQ(body_of(raw_request(s.port(), kGet)).rfind("127.0.0.1 ", 0), 0u);
}

// The access list judges the client the header names, not the balancer that connects.
TEST(ProxyProtocolPort, AccessListJudgesTheHeaderAddress) {
    TestServer::log_lines().clear();
    hs_callbacks cb = callbacks();
    TestServer s;
    ASSERT_TRUE(s.start({"listening_ports", "127.0.0.1:0p,127.0.0.1:0", "access_control_list",
                         "-0.0.0.0/0,+192.0.2.0/24"},
                        &cb));
    EXPECT_EQ(body_of(raw_request(s.port(0), kV1 + kGet)), "192.0.2.7 51000");
    EXPECT_EQ(raw_request(s.port(0), v2_tcp4("203.0.113.9", 40000) + kGet), "");
    EXPECT_TRUE(log_contains("203.0.113.9 is not allowed to connect"));
    // The balancer itself is not in the list: it cannot reach the plain port.
    EXPECT_EQ(raw_request(s.port(1), kGet), "");
    EXPECT_TRUE(log_contains("127.0.0.1 is not allowed to connect"));
}

// Only the senders of proxy_protocol_from may name a client: anyone else could claim any address.
TEST(ProxyProtocolPort, OnlyTrustedSendersMayNameAClient) {
    struct {
        const char *trusted; // proxy_protocol_from; nullptr: the default
        bool answered;
    } cases[] = {
        {nullptr, true},         // loopback balancers by default
        {"+10.0.0.0/8", false},  // this test's 127.0.0.1 is not a balancer
        {"-0.0.0.0/0", false},   // none at all
        {"", true},              // every sender, asked for in so many words
        {"+127.0.0.1/32", true}, // one balancer
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.trusted != nullptr ? c.trusted : "(default)");
        TestServer::log_lines().clear();
        hs_callbacks cb = callbacks();
        TestServer s;
        std::vector<std::string> options = {"listening_ports", "127.0.0.1:0p"};
        if (c.trusted != nullptr)
            options.insert(options.end(), {"proxy_protocol_from", c.trusted});
        ASSERT_TRUE(s.start(options, &cb));
        std::string answer = raw_request(s.port(), kV1 + kGet);
        if (c.answered) {
            EXPECT_EQ(body_of(answer), "192.0.2.7 51000");
        } else {
            EXPECT_EQ(answer, "");
            EXPECT_TRUE(log_contains("127.0.0.1 may not send a PROXY header"));
        }
    }
}

TEST(ProxyProtocolPort, CgiSeesTheHeaderAddress) {
    TempDir dir;
    std::string script = dir.write("addr.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n"
                                               "\\r\\n%s' \"$REMOTE_ADDR\"\n");
    chmod(script.c_str(), 0755);
    TestServer s;
    ASSERT_TRUE(s.start({"listening_ports", "127.0.0.1:0p", "document_root", dir.path}));
    std::string answer = raw_request(s.port(), kV1 + "GET /addr.cgi HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_EQ(body_of(answer), "192.0.2.7");
}

// On a TLS port with the mark, the header comes before the handshake; curl sends it (v1) with
// the addresses of its own socket.
TEST(ProxyProtocolPort, TlsPortReadsTheHeaderBeforeTheHandshake) {
    hs_callbacks cb = callbacks();
    TestServer s;
    ASSERT_TRUE(s.start({"listening_ports", "127.0.0.1:0sp", "ssl_certificate", cert_path()}, &cb))
        << (logged().empty() ? "" : logged().back());
    ASSERT_EQ(s.tls[0], 1);
    std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/peer";
    int status = -1;
    std::string out =
        run("curl -sk --max-time 10 --interface 127.0.0.2 --haproxy-protocol " + url, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.rfind("127.0.0.2 ", 0), 0u) << out;
    // Without the header the handshake never starts.
    run("curl -sk --max-time 10 " + url, &status);
    EXPECT_NE(status, 0);
}

} // namespace

} // namespace engine_proxy_ports_test
