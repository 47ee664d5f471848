// Tests of the access list, the throttle rules, the IPv4 network parser and how peers on IPv6
// sockets are matched by them.
#include "engine/engine.h"
#include "fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace engine_access_test {

using namespace tavrin;

namespace {

// Packs four octets into one host-order number, the first octet highest: ip(10, 0, 0, 1) is
// 0x0a000001. The expected networks and the peer addresses below are written this way, so they
// compare directly with masks such as 0xff000000.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

using test_util::LogCapture;

// A bare context holding only an access list and a log sink.
struct AclContext {
    // Held by value and filled by hand: no server is started, so check_acl runs directly on this
    // structure.
    hs_context ctx;
    explicit AclContext(const char *list) {
        // Zeroing comes first, because the two assignments after it would be lost otherwise. It
        // leaves the other options and callbacks null.
        memset(&ctx, 0, sizeof(ctx));
        ctx.callbacks.log_message = LogCapture::collect;
        // The context owns a heap copy of the list, which the destructor frees. A null list stays
        // null, standing for an option that was not set, and free accepts that too.
        ctx.config[ACCESS_CONTROL_LIST] = list != nullptr ? strdup(list) : nullptr;
    }
    ~AclContext() { free(ctx.config[ACCESS_CONTROL_LIST]); }
};

// Takes the address in host order, as ip() builds it, and stores it in network order as a real
// socket address would hold it.
union usa v4(uint32_t addr) {
    union usa u;
    memset(&u, 0, sizeof(u));
    u.sin.sin_family = AF_INET;
    u.sin.sin_addr.s_addr = htonl(addr);
    return u;
}

// The text has to be a valid IPv6 literal. The mapped form ::ffff:a.b.c.d gives what a dual-stack
// socket reports for an IPv4 peer.
union usa v6(const char *text) {
    union usa u;
    memset(&u, 0, sizeof(u));
    u.sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &u.sin6.sin6_addr);
    return u;
}

TEST(ParseNet, ValueMaskAndLength) {
    struct {
        const char *text;
        int len;
        uint32_t net, mask;
    } cases[] = {
        {"10.0.0.1", 8, ip(10, 0, 0, 1), 0xffffffffu},
        {"192.168.1.0/24", 14, ip(192, 168, 1, 0), 0xffffff00u},
        {"0.0.0.0/0", 9, 0, 0},
        {"255.255.255.255/32", 18, 0xffffffffu, 0xffffffffu},
        {"10.1.2.3/8", 10, ip(10, 1, 2, 3), 0xff000000u}, // value kept unmasked
        {"1.2.3.4,5.6.7.8", 7, ip(1, 2, 3, 4), 0xffffffffu},
    };
    for (auto &c : cases) {
        uint32_t net = 1, mask = 1;
        EXPECT_EQ(parse_net(c.text, &net, &mask), c.len) << c.text;
        EXPECT_EQ(net, c.net) << c.text;
        EXPECT_EQ(mask, c.mask) << c.text;
    }
    // Each of these must give 0: octet or prefix out of range, too few octets, a sign, no text, a
    // letter. The outputs are not examined after a failure.
    const char *invalid[] = {"192.168.1.256", "1.2.3.4/33", "1.2.3",  "-1.2.3.4",
                             "1.2.3.4/-1",    "",           "x.1.2.3"};
    for (const char *t : invalid) {
        uint32_t net, mask;
        EXPECT_EQ(parse_net(t, &net, &mask), 0) << t;
    }
}

TEST(CheckAcl, LastMatchingEntryWins) {
    struct {
        const char *list;
        uint32_t addr;
        int expected;
    } cases[] = {
        {nullptr, ip(1, 2, 3, 4), 1},
        {"-0.0.0.0/0,+127.0.0.1", ip(127, 0, 0, 1), 1},
        {"-0.0.0.0/0,+127.0.0.1", ip(127, 0, 0, 2), 0},
        {"+127.0.0.1", ip(10, 0, 0, 1), 0},
        {"+192.168.1.0/24,-192.168.1.5", ip(192, 168, 1, 5), 0},
        {"+192.168.1.0/24,-192.168.1.5", ip(192, 168, 1, 6), 1},
        {"-192.168.1.5,+192.168.1.0/24", ip(192, 168, 1, 5), 1},
        {"-192.168.1.5,+192.168.1.0/24", ip(192, 168, 1, 6), 1},
        {"+10.1.2.3/8", ip(10, 1, 2, 3), 0}, // bits beyond the prefix: never matches
        {"", ip(127, 0, 0, 1), 0},           // a list without entries denies everyone
    };
    for (auto &c : cases) {
        AclContext a(c.list);
        EXPECT_EQ(check_acl(&a.ctx, c.addr), c.expected) << (c.list ? c.list : "(none)");
    }
}

TEST(CheckAcl, MalformedEntriesAreReported) {
    const char *lists[] = {"+192.168.1.256", "+1.2.3.4/33",          "127.0.0.1",
                           "+127.0.0.1,x",   "+127.0.0.1,,+1.2.3.4", "*"};
    for (const char *list : lists) {
        // Discards messages collected earlier, so that the count below belongs to this list alone.
        LogCapture::take();
        AclContext a(list);
        EXPECT_EQ(check_acl(&a.ctx, ip(127, 0, 0, 1)), -1) << list;
        std::vector<std::string> messages = LogCapture::take();
        // Has to be an ASSERT, since messages[0] is read next.
        ASSERT_EQ(messages.size(), 1u) << list;
        EXPECT_EQ(messages[0], "check_acl: subnet must be [+|-]x.x.x.x[/x]");
    }
}

TEST(SetThrottle, RulesFromTheSelfTest) {
    struct {
        const char *rules;
        uint32_t addr;
        const char *uri;
        int expected;
    } cases[] = {
        {nullptr, ip(10, 0, 0, 1), "/", 0},
        {"10.0.0.0/8=20", ip(10, 0, 0, 1), "/", 20},
        {"10.0.0.0/8=0.5k", ip(10, 0, 0, 1), "/", 512},
        {"10.0.0.0/8=17m", ip(10, 0, 0, 1), "/", 17825792},
        {"10.0.0.0/8=1x", ip(10, 0, 0, 1), "/", 0},
        {"10.0.0.0/8=5,0.0.0.0/0=10", ip(10, 0, 0, 1), "/", 10},
        {"10.0.0.0/8=5,/foo/**=7", ip(10, 0, 0, 1), "/index", 5},
        {"10.0.0.0/8=5,/foo/**=7", ip(10, 0, 0, 1), "/foo/x", 7},
        {"10.0.0.0/8=5,/foo/**=7", ip(11, 0, 0, 1), "/foxo/x", 0},
        {"10.0.0.0/8=5,*=1", ip(11, 0, 0, 1), "/foxo/x", 1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(set_throttle(c.rules, c.addr, c.uri), c.expected)
            << (c.rules ? c.rules : "(null)") << " " << c.uri;
    }
}

// Address and URI are fixed so that the rate text alone varies. A rejected rate and an explicit 0
// look alike when they stand alone. The lists with two entries tell them apart: "=0" replaces the
// earlier 1024, whereas "=x" leaves the earlier 7 in place.
TEST(SetThrottle, UnitsAndMalformedRates) {
    struct {
        const char *rules;
        int expected;
    } cases[] = {
        {"*=1k", 1024},
        {"*=1K", 1024},
        {"*=1M", 1048576},
        {"*=1k,10.0.0.0/8=0", 0}, // peer 10.0.0.1: unlimited
        {"/downloads/**=2.5m", 2621440},
        {"*=10 k", 0},           // blank before the unit
        {"*=-5", 0},             // negative
        {"*=abc", 0},            // no number
        {"*", 0},                // no '='
        {"*=", 0},               // empty rate
        {"*=nan", 0},            // not a number after all
        {"*=inf", 0},            // nor is this
        {"*=1e300", 2147483647}, // capped at the largest int
        {"*=7,*=x", 7},          // a skipped entry keeps the previous result
    };
    for (auto &c : cases) {
        EXPECT_EQ(set_throttle(c.rules, ip(10, 0, 0, 1), "/downloads/a"), c.expected) << c.rules;
    }
}

TEST(ThrottleForPeer, NetworkRulesMatchOnlyIpv4Peers) {
    union usa plain = v4(ip(10, 0, 0, 1));
    union usa mapped = v6("::ffff:10.0.0.1");
    union usa pure = v6("2001:db8::1");
    struct {
        const char *rules;
        const union usa *peer;
        int expected;
    } cases[] = {
        {"10.0.0.0/8=20", &plain, 20}, {"10.0.0.0/8=20", &mapped, 20}, {"10.0.0.0/8=20", &pure, 0},
        {"0.0.0.0/0=30", &pure, 0}, // a pure IPv6 peer is not 0.0.0.0
        {"*=40", &pure, 40},           {"/files/**=50", &pure, 50},
    };
    for (auto &c : cases) {
        EXPECT_EQ(throttle_for_peer(c.rules, c.peer, "/files/x"), c.expected) << c.rules;
    }
}

} // namespace

} // namespace engine_access_test
