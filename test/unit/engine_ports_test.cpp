// Tests of the listening ports: port-spec parsing, binding (IPv4, IPv6, dual stack), failures
// of the port step and what hs_get_ports reports.
// tavrin-test-labels: tsan
#include "engine/engine.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

namespace engine_ports_test {

using namespace tavrin;

using namespace test_util;

namespace {

// Follows listening_ports text from its spelling to open sockets. The parser tests pass slices
// (pointer and length) to parse_port_string and parse_listening_port, then read the address, port
// and flags out of the filled socket_entry. The ListeningPorts tests start a TestServer with
// option name and value pairs and compare its ports, hs_get_ports and the log with what the spec
// asked for. Servers that must start ask for port 0, so the kernel picks free ports and parallel
// runs do not collide. The failure tests also count open descriptors before and after the failed
// start.
int parse(const char *text, socket_entry *so) {
    vec v = {text, strlen(text)};
    return parse_port_string(&v, so);
}

TEST(ParsePortString, AcceptsEverySpecForm) {
    // 65534 is the highest port accepted; 65535 stands in the refused list of the next test.
    const char *valid[] = {"0",          "1",         "1s",
                           "1r",         "1.2.3.4:1", "1.2.3.4:1s",
                           "1.2.3.4:1r", "[::1]:123", "[3ffe:2a00:100:7031::1]:900",
                           "65534"};
    for (const char *text : valid) {
        socket_entry so;
        EXPECT_NE(parse(text, &so), 0) << text;
    }
}

TEST(ParsePortString, RejectsMalformedSpecs) {
    // Each text breaks one rule: a port above 65534 (99999, 65535), an unknown suffix (k, p, x),
    // an address with no port after it, text in brackets that is no IPv6 address, or no digits at
    // all.
    const char *invalid[] = {"99999", "1k",    "1.2.3",      "1.2.3.4:", "1.2.3.4:2p",
                             "65535", "[::1]", "[1.2.3]:80", "x",        "80x"};
    for (const char *text : invalid) {
        socket_entry so;
        EXPECT_EQ(parse(text, &so), 0) << text;
    }
}

TEST(ParsePortString, FillsAddressPortAndFlags) {
    struct {
        const char *text;
        int family;
        const char *addr;
        int port;
        int is_tls, redirect;
    } cases[] = {
        {"8080", AF_INET, "0.0.0.0", 8080, 0, 0},
        {"443s", AF_INET, "0.0.0.0", 443, 1, 0},
        {"80r", AF_INET, "0.0.0.0", 80, 0, 1},
        {"127.0.0.1:81", AF_INET, "127.0.0.1", 81, 0, 0},
        {"10.1.2.3:9s", AF_INET, "10.1.2.3", 9, 1, 0},
        {"[::1]:123r", AF_INET6, "::1", 123, 0, 1},
        {"[3ffe:2a00:100:7031::1]:900", AF_INET6, "3ffe:2a00:100:7031::1", 900, 0, 0},
        // Address parts are not range-checked: 256 is ORed into the byte before it.
        {"1.2.4.256:5", AF_INET, "1.2.5.0", 5, 0, 0},
    };
    for (auto &c : cases) {
        socket_entry so;
        // Fatal on refusal, because the checks below read fields that only a successful parse
        // fills.
        ASSERT_NE(parse(c.text, &so), 0) << c.text;
        EXPECT_EQ(so.local_sa.sa.sa_family, c.family) << c.text;
        char text[64] = "";
        // The family decides which member of the address union may be read; both hold the port in
        // network byte order.
        if (c.family == AF_INET) {
            inet_ntop(AF_INET, &so.local_sa.sin.sin_addr, text, sizeof(text));
            EXPECT_EQ(ntohs(so.local_sa.sin.sin_port), c.port) << c.text;
        } else {
            inet_ntop(AF_INET6, &so.local_sa.sin6.sin6_addr, text, sizeof(text));
            EXPECT_EQ(ntohs(so.local_sa.sin6.sin6_port), c.port) << c.text;
        }
        EXPECT_STREQ(text, c.addr) << c.text;
        EXPECT_EQ((int)so.is_tls, c.is_tls) << c.text;
        EXPECT_EQ((int)so.tls_redirect, c.redirect) << c.text;
    }
}

TEST(ParsePortString, EntryInsideAListEndsAtItsComma) {
    const char *list = "8080,8443s";
    socket_entry so;
    // The length alone ends an entry: 4 covers "8080" while the text runs on with ",8443s". The
    // empty slice below points at the comma itself with length 0, so a parser that looked at the
    // byte there would fail.
    vec first = {list, 4};
    EXPECT_EQ(parse_port_string(&first, &so), 1);
    EXPECT_EQ(ntohs(so.local_sa.sin.sin_port), 8080);
    EXPECT_EQ((int)so.is_tls, 0);
    // An empty entry (a leading comma) is port 0.
    vec empty = {list + 4, 0};
    EXPECT_EQ(parse_port_string(&empty, &so), 1);
    EXPECT_EQ(ntohs(so.local_sa.sin.sin_port), 0);
}

// listening_ports entries with the PROXY mark: a "p" after the port or after its "s"/"r"
// suffix. parse_port_string itself keeps refusing it (see RejectsMalformedSpecs).
TEST(ParseListeningPort, ProxyMarkAfterThePortOrItsSuffix) {
    // The defaults let a refused row give just its text and 0. The refused rows fix the grammar:
    // one mark at most, in last place ("8080ps" fails, "8443sp" passes), with a port before it,
    // and the same upper port limit as without the mark.
    struct {
        const char *text;
        int valid;
        int port = 0, is_tls = 0, redirect = 0, proxy = 0;
    } cases[] = {
        {"8080p", 1, 8080, 0, 0, 1},
        {"8443sp", 1, 8443, 1, 0, 1},
        {"80rp", 1, 80, 0, 1, 1},
        {"[::]:8080p", 1, 8080, 0, 0, 1},
        {"1.2.3.4:2p", 1, 2, 0, 0, 1},
        {"0p", 1, 0, 0, 0, 1},
        // Every form without the mark reads as parse_port_string reads it.
        {"8080", 1, 8080, 0, 0, 0},
        {"8443s", 1, 8443, 1, 0, 0},
        {"[::1]:123r", 1, 123, 0, 1, 0},
        {"p", 0},
        {"8080pp", 0},
        {"8080ps", 0},
        {"8080sxp", 0},
        {"sp", 0},
        {"65535p", 0},
        {"1kp", 0},
    };
    for (auto &c : cases) {
        vec v = {c.text, strlen(c.text)};
        socket_entry so;
        ASSERT_EQ(parse_listening_port(&v, &so), c.valid) << c.text;
        // Refused rows carry no expected fields, so the entry is not read for them.
        if (!c.valid)
            continue;
        EXPECT_EQ(sockaddr_port(&so.local_sa), c.port) << c.text;
        EXPECT_EQ((int)so.is_tls, c.is_tls) << c.text;
        EXPECT_EQ((int)so.tls_redirect, c.redirect) << c.text;
        EXPECT_EQ((int)so.proxy_protocol, c.proxy) << c.text;
    }
    // Inside a list the mark belongs to its own entry only.
    const char *list = "8080p,8443s";
    // "8080p" takes offsets 0 to 4, the comma is at 5, and "8443s" starts at 6; both entries are 5
    // bytes long.
    vec first = {list, 5}, second = {list + 6, 5};
    // One entry serves both parses on purpose: the second must clear the proxy_protocol flag that
    // the first one set.
    socket_entry so;
    ASSERT_EQ(parse_listening_port(&first, &so), 1);
    EXPECT_EQ((int)so.proxy_protocol, 1);
    ASSERT_EQ(parse_listening_port(&second, &so), 1);
    EXPECT_EQ((int)so.proxy_protocol, 0);
    EXPECT_EQ((int)so.is_tls, 1);
}

TEST(ParsePortString, HostileBytesStayInBounds) {
    // Long bracket texts, NUL right after a bracket, bytes above 0x7F.
    std::string long_v6 = "[" + std::string(200, ':') + "]:80";
    // These point at shapes where a scan could run over: more colons than an IPv6 address can
    // have, a bracket as the last byte, and a port too large for 32 bits. The verdict is left
    // open; it just has to be 0 or 1.
    const char *texts[] = {long_v6.c_str(), "[", "[]:", "\xff\xfe", "1.2.3.4:99999999999", ""};
    for (const char *t : texts) {
        socket_entry so;
        int r = parse(t, &so);
        EXPECT_TRUE(r == 0 || r == 1);
    }
}

// ---- binding ----

TEST(ListeningPorts, PortZeroBindsAnEphemeralPort) {
    TestServer s;
    ASSERT_TRUE(s.start({"num_threads", "1"}));
    ASSERT_EQ(s.ports.size(), 1u);
    // The reported port is the one the kernel chose, not the 0 that was asked for.
    EXPECT_GT(s.port(), 0);
    EXPECT_EQ(s.tls[0], 0);
    int fd = connect_to(s.port());
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
}

TEST(ListeningPorts, GetPortsHonoursCapacity) {
    TestServer s;
    ASSERT_TRUE(s.start({"num_threads", "1", "listening_ports", "127.0.0.1:0,127.0.0.1:0r"}));
    ASSERT_EQ(s.ports.size(), 2u);
    EXPECT_NE(s.port(0), s.port(1));
    // The -1 values make an untouched slot visible: with a capacity of 1, p[1] must still be -1
    // after the call.
    int p[2] = {-1, -1}, t[2] = {-1, -1};
    EXPECT_EQ(hs_get_ports(s.ctx, 1, p, t), 1u);
    EXPECT_EQ(p[0], s.port(0));
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(p[1], -1);
    EXPECT_EQ(hs_get_ports(s.ctx, 0, p, t), 0u);
    EXPECT_EQ(hs_get_ports(nullptr, 2, p, t), 0u);
}

TEST(ListeningPorts, TlsPortIsReportedWithItsFlag) {
    TestServer s;
    ASSERT_TRUE(s.start({"num_threads", "1", "listening_ports", "127.0.0.1:0,127.0.0.1:0s",
                         "ssl_certificate", cert_path()}))
        << (logged().empty() ? "" : logged().back());
    int p[2], t[2];
    // The arrays start uninitialised, so the returned count is asserted before any slot is read.
    ASSERT_EQ(hs_get_ports(s.ctx, 1, p, t), 1u);
    EXPECT_EQ(t[0], 0);
    ASSERT_EQ(hs_get_ports(s.ctx, 2, p, t), 2u);
    EXPECT_EQ(t[1], 1);
}

TEST(ListeningPorts, LeadingCommaGivesAnExtraEphemeralPort) {
    TestServer s;
    // The empty entry before the comma parses as port 0 and gets a socket of its own, which makes
    // two.
    ASSERT_TRUE(s.start({"num_threads", "1", "listening_ports", ",127.0.0.1:0"}));
    EXPECT_EQ(s.ports.size(), 2u);
}

TEST(ListeningPorts, EmptyValueStartsWithoutSockets) {
    TestServer s;
    // An empty value holds no entries at all, unlike an empty entry in front of a comma, and is
    // not an error.
    ASSERT_TRUE(s.start({"num_threads", "1", "listening_ports", ""}));
    EXPECT_EQ(s.ports.size(), 0u);
}

TEST(ListeningPorts, Ipv6LoopbackIsServed) {
    TestServer s;
    ASSERT_TRUE(s.start({"num_threads", "1", "listening_ports", "[::1]:0"}));
    ASSERT_EQ(s.ports.size(), 1u);
    // The socket is made by hand because the peer here must be IPv6.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons((uint16_t)s.port());
    sa.sin6_addr = in6addr_loopback;
    EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    close(fd);
}

TEST(ListeningPorts, DualStackSocketAcceptsIpv4Peers) {
    TestServer s;
    ASSERT_TRUE(s.start({"num_threads", "1", "listening_ports", "[::]:0"}));
    ASSERT_EQ(s.ports.size(), 1u);
    // This peer comes over IPv4, which an IPv6 wildcard socket accepts only while IPV6_V6ONLY is
    // off.
    int fd = connect_to(s.port());
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
}

// A configuration that must not start, and the text the log must then hold. The text may stop
// early, as in "99 (", to leave out the system's own wording.
struct StartFailure {
    const char *name;
    std::vector<std::string> options;
    const char *message;
};

TEST(ListeningPorts, PortStepFailuresAreReported) {
    StartFailure cases[] = {
        {"bad spec",
         {"listening_ports", "127.0.0.1:0,1k"},
         "set_ports_option: 1k: invalid port spec. Expecting list of: [IP_ADDRESS:]PORT[s|r]"},
        {"65535", {"listening_ports", "65535"}, "set_ports_option: 65535: invalid port spec"},
        {"tls without certificate",
         {"listening_ports", "127.0.0.1:0s"},
         "Cannot add SSL socket, is -ssl_certificate option set?"},
        {"unassigned address",
         {"listening_ports", "192.0.2.1:0"},
         "set_ports_option: cannot bind to 192.0.2.1:0: 99 ("},
    };
    for (auto &c : cases) {
        // Counted before the server object exists and compared while it is still alive, so the
        // failed start itself has to close what it opened; the destructor would come too late.
        int before = open_fd_count();
        TestServer s;
        EXPECT_FALSE(s.start(c.options)) << c.name;
        EXPECT_TRUE(log_contains(c.message)) << c.name;
        EXPECT_EQ(open_fd_count(), before) << c.name;
    }
}

TEST(ListeningPorts, PortInUseFailsAndLeavesNoSocketOpen) {
    TestServer first;
    ASSERT_TRUE(first.start({"num_threads", "1"}));
    // The free port comes first, so that a socket may already be bound when the second entry fails
    // and has to be closed again.
    std::string spec = "127.0.0.1:0,127.0.0.1:" + std::to_string(first.port());
    // Taken after the first server is up, so its descriptors are part of the baseline.
    int before = open_fd_count();
    TestServer second;
    EXPECT_FALSE(second.start({"num_threads", "1", "listening_ports", spec}));
    EXPECT_TRUE(log_contains("set_ports_option: cannot bind to 127.0.0.1:" +
                             std::to_string(first.port()) + ": 98 (Address already in use)"));
    EXPECT_EQ(open_fd_count(), before);
    // The first server still answers connections.
    int fd = connect_to(first.port());
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
}

} // namespace

} // namespace engine_ports_test
