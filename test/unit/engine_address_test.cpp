// Tests of the socket address helpers: address text, ports, and IPv4 peers seen through
// dual-stack sockets.
#include "engine/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

namespace engine_address_test {

using namespace tavrin;

namespace {

// Host-order value with the first octet highest; ip(127, 0, 0, 1) is 0x7f000001.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Address and port are given in host order and stored in network order, which is what lets the
// port test below detect a missing conversion.
union usa v4(uint32_t addr, uint16_t port = 0) {
    union usa u;
    memset(&u, 0, sizeof(u));
    u.sin.sin_family = AF_INET;
    u.sin.sin_addr.s_addr = htonl(addr);
    u.sin.sin_port = htons(port);
    return u;
}

union usa v6(const char *text, uint16_t port = 0) {
    union usa u;
    memset(&u, 0, sizeof(u));
    u.sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &u.sin6.sin6_addr);
    u.sin6.sin6_port = htons(port);
    return u;
}

TEST(SockaddrToString, AddressFamilies) {
    struct Case {
        int family;
        const char *ip; // parsed into the address for INET and INET6
        size_t buf_len;
        const char *expected;
    } cases[] = {
        {AF_INET, "127.0.0.1", 50, "127.0.0.1"},
        {AF_INET, "255.255.255.255", 50, "255.255.255.255"},
        {AF_INET6, "::1", 50, "::1"},
        {AF_INET6, "2001:db8::ff00:42:8329", 50, "2001:db8::ff00:42:8329"},
        {AF_INET6, "::ffff:10.0.0.1", 50, "::ffff:10.0.0.1"},
        {AF_INET, "127.0.0.1", 9, ""}, // does not fit: empty, never a cut address
        {AF_UNSPEC, nullptr, 50, ""},
        {AF_UNIX, nullptr, 50, ""},
    };
    for (const Case &c : cases) {
        union usa sa;
        memset(&sa, 0, sizeof(sa));
        // Set for every case, including those without an address, so that the unsupported families
        // reach the function as such.
        sa.sa.sa_family = static_cast<sa_family_t>(c.family);
        if (c.family == AF_INET) {
            ASSERT_EQ(1, inet_pton(AF_INET, c.ip, &sa.sin.sin_addr));
        }
        if (c.family == AF_INET6) {
            ASSERT_EQ(1, inet_pton(AF_INET6, c.ip, &sa.sin6.sin6_addr));
        }
        char buf[64];
        // With the buffer full of 'x', an empty result passes if the function itself wrote the
        // terminator.
        memset(buf, 'x', sizeof(buf));
        // Compares pointers: the function returns the buffer it was given. The text is checked
        // afterwards, once the call has filled it.
        EXPECT_EQ(buf, sockaddr_to_string(buf, c.buf_len, &sa));
        EXPECT_STREQ(c.expected, buf) << (c.ip ? c.ip : "(none)");
    }
}

// The ports are chosen to change when their bytes are swapped: 8080 is 0x1f90 and would read as
// 36895, and 65534 would read as 65279. Port 0 covers an unset one.
TEST(SockaddrPort, BothFamiliesInHostOrder) {
    const struct {
        union usa addr;
        int port;
    } cases[] = {
        {v4(ip(127, 0, 0, 1), 8080), 8080},
        {v6("::1", 443), 443},
        {v6("::ffff:10.0.0.1", 65534), 65534},
        {v4(0, 0), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sockaddr_port(&c.addr), c.port);
}

TEST(PeerAddress, Ipv4MappedPeersAreSeenAsIpv4) {
    struct {
        union usa addr;
        uint32_t ip;
        int is_v4;
        const char *text;
    } cases[] = {
        {v4(ip(127, 0, 0, 1)), ip(127, 0, 0, 1), 1, "127.0.0.1"},
        {v6("::ffff:192.168.1.5"), ip(192, 168, 1, 5), 1, "192.168.1.5"},
        {v6("::1"), 0, 0, "::1"},
        {v6("2001:db8::7"), 0, 0, "2001:db8::7"},
    };
    for (auto &c : cases) {
        // Neither 0 nor 1, so the check fails if the flag is left unwritten.
        int is_v4 = -1;
        EXPECT_EQ(peer_ipv4(&c.addr, &is_v4), c.ip) << c.text;
        EXPECT_EQ(is_v4, c.is_v4) << c.text;
        char text[48];
        peer_addr_to_string(text, sizeof(text), &c.addr);
        EXPECT_STREQ(text, c.text);
    }
    // All zero means family AF_UNSPEC: it must be reported as not IPv4, with address 0 and empty
    // text.
    union usa unknown;
    memset(&unknown, 0, sizeof(unknown));
    int is_v4 = -1;
    EXPECT_EQ(peer_ipv4(&unknown, &is_v4), 0u);
    EXPECT_EQ(is_v4, 0);
    // Prefilled so that the empty string has to come from the call.
    char text[4] = "xyz";
    peer_addr_to_string(text, sizeof(text), &unknown);
    EXPECT_STREQ(text, "");
}

} // namespace

} // namespace engine_address_test
