// Tests of the PROXY protocol header parser: versions 1 and 2, every prefix of a header, TLVs,
// LOCAL and UNKNOWN, and the headers that must be refused (too long, truncated, unknown family).
#include "engine/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace engine_proxy_protocol_test {

using namespace tavrin;

namespace {

// Feeds byte strings to parse_proxy_header and checks its three verdicts: done, invalid and need
// more. The helpers build version 2 headers from a signature, two code bytes, a length and a body,
// while version 1 headers are written out as text. One table covers whole, refused and cut
// headers; two further tests grow a valid header byte by byte and try foreign first bytes. The
// signature holds a NUL, so its length of 12 is given; without it the string would end after 4
// bytes.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: signature, version/command, family/protocol, length, then body.
std::string v2(int ver_cmd, int fam, const std::string &body) {
    std::string h = kSig;
    h += (char)ver_cmd;
    h += (char)fam;
    // The body length goes in as two bytes, high byte first: a 216-byte body gives 0x00 0xd8. The
    // whole header is therefore 16 bytes plus the body.
    h += (char)(body.size() >> 8);
    h += (char)(body.size() & 0xff);
    return h + body;
}

// Taking int values lets callers write bytes above 0x7f and zeros without casts; each is cut to
// one char.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s += (char)b;
    return s;
}

// 192.0.2.7:51000 -> 198.51.100.1:443
const std::string kV4Block =
    bytes({192, 0, 2, 7, 198, 51, 100, 1, 51000 >> 8, 51000 & 0xff, 443 >> 8, 443 & 0xff});

std::string v6_block() {
    // 16 bytes of source address, 16 of destination, then two ports of 2 bytes each, high byte
    // first: 51000 is 0xc738 and 443 is 0x01bb.
    std::string b(36, '\0');
    inet_pton(AF_INET6, "2001:db8::7", &b[0]);
    inet_pton(AF_INET6, "2001:db8::1", &b[16]);
    b[32] = (char)0xc7; // 51000
    b[33] = (char)0x38;
    b[34] = 0x01; // 443
    b[35] = (char)0xbb;
    return b;
}

std::string address_of(const union usa &u) {
    // A family other than IPv4 or IPv6 leaves this empty, so the comparison with the expected
    // address fails with a readable message.
    char text[64] = "";
    if (u.sa.sa_family == AF_INET)
        inet_ntop(AF_INET, &u.sin.sin_addr, text, sizeof(text));
    else if (u.sa.sa_family == AF_INET6)
        inet_ntop(AF_INET6, &u.sin6.sin6_addr, text, sizeof(text));
    return text;
}

// One input and its verdict. The fields after result count only for PROXY_DONE, and a null src
// says that the header is valid but has_addresses must be 0.
struct Case {
    const char *name;
    std::string bytes; // the header, possibly followed by the client's first bytes
    int result;
    int len = 0;               // header length when done
    const char *src = nullptr; // NULL: no addresses taken
    int src_port = 0;
    const char *dst = nullptr;
    int dst_port = 0;
};

TEST(ProxyProtocol, HeadersAndTheirVerdicts) {
    // Each TLV is a type byte, a two-byte length and the value: 5 bytes for the first and 6 for
    // the second. The header that carries them is 28 + 11 = 39 bytes long.
    std::string tlvs = bytes({0x01, 0, 2, 'h', '2', 0x04, 0, 3, 0, 0, 0}); // ALPN, NOOP
    // The expected length stops where the header does, so a following "GET" is not counted.
    // Version 1 counts its CRLF; version 2 is 16 + 12 = 28 for IPv4, 16 + 36 = 52 for IPv6 and 16
    // + 216 = 232 for the unix block. A declared length of 65535 is refused with no body present,
    // so the parser must not wait for one. The control byte row gives its length, 33, because the
    // text contains a NUL.
    Case cases[] = {
        {"v1 tcp4", "PROXY TCP4 192.0.2.7 198.51.100.1 51000 443\r\nGET / HTTP/1.1\r\n", PROXY_DONE,
         45, "192.0.2.7", 51000, "198.51.100.1", 443},
        {"v1 tcp6", "PROXY TCP6 2001:db8::7 2001:db8::1 51000 443\r\n", PROXY_DONE, 46,
         "2001:db8::7", 51000, "2001:db8::1", 443},
        {"v1 longest tcp4 ports", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", PROXY_DONE, 44,
         "0.0.0.0", 0, "255.255.255.255", 65535},
        {"v1 unknown short", "PROXY UNKNOWN\r\nGET", PROXY_DONE, 15, nullptr, 0, nullptr, 0},
        {"v1 unknown with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", PROXY_DONE, 35,
         nullptr, 0, nullptr, 0},
        {"v2 tcp4", v2(0x21, 0x11, kV4Block) + "GET", PROXY_DONE, 28, "192.0.2.7", 51000,
         "198.51.100.1", 443},
        {"v2 tcp6", v2(0x21, 0x21, v6_block()), PROXY_DONE, 52, "2001:db8::7", 51000, "2001:db8::1",
         443},
        {"v2 tcp4 with TLVs skipped", v2(0x21, 0x11, kV4Block + tlvs) + "\x16\x03", PROXY_DONE,
         28 + (int)tlvs.size(), "192.0.2.7", 51000, "198.51.100.1", 443},
        {"v2 LOCAL keeps the socket's addresses", v2(0x20, 0x11, kV4Block), PROXY_DONE, 28, nullptr,
         0, nullptr, 0},
        {"v2 LOCAL unspec, no addresses", v2(0x20, 0x00, ""), PROXY_DONE, 16, nullptr, 0, nullptr,
         0},
        {"v2 unspec family", v2(0x21, 0x00, "xyz"), PROXY_DONE, 19, nullptr, 0, nullptr, 0},
        {"v2 unix family: socket's addresses", v2(0x21, 0x31, std::string(216, 'u')), PROXY_DONE,
         232, nullptr, 0, nullptr, 0},
        {"v2 udp: socket's addresses", v2(0x21, 0x12, kV4Block), PROXY_DONE, 28, nullptr, 0,
         nullptr, 0},

        // Refused.
        {"http request", "GET / HTTP/1.1\r\n\r\n", PROXY_INVALID},
        {"tls hello", bytes({0x16, 0x03, 0x01, 0x02, 0x00}), PROXY_INVALID},
        {"lower case", "proxy TCP4 1.2.3.4 1.2.3.5 1 2\r\n", PROXY_INVALID},
        {"v1 unknown family", "PROXY TCP5 1.2.3.4 1.2.3.5 1 2\r\n", PROXY_INVALID},
        {"v1 udp", "PROXY UDP4 1.2.3.4 1.2.3.5 1 2\r\n", PROXY_INVALID},
        {"v1 family mismatch", "PROXY TCP4 2001:db8::7 1.2.3.5 1 2\r\n", PROXY_INVALID},
        {"v1 leading zero in address", "PROXY TCP4 1.2.3.04 1.2.3.5 1 2\r\n", PROXY_INVALID},
        {"v1 leading zero in port", "PROXY TCP4 1.2.3.4 1.2.3.5 01 2\r\n", PROXY_INVALID},
        {"v1 port too large", "PROXY TCP4 1.2.3.4 1.2.3.5 65536 2\r\n", PROXY_INVALID},
        {"v1 double space", "PROXY TCP4  1.2.3.4 1.2.3.5 1 2\r\n", PROXY_INVALID},
        {"v1 trailing space", "PROXY TCP4 1.2.3.4 1.2.3.5 1 2 \r\n", PROXY_INVALID},
        {"v1 missing port", "PROXY TCP4 1.2.3.4 1.2.3.5 1\r\n", PROXY_INVALID},
        {"v1 extra field", "PROXY TCP4 1.2.3.4 1.2.3.5 1 2 3\r\n", PROXY_INVALID},
        {"v1 lone LF", "PROXY TCP4 1.2.3.4 1.2.3.5 1 2\n", PROXY_INVALID},
        {"v1 lone CR", "PROXY TCP4 1.2.3.4 1.2.3.5 1 2\rX", PROXY_INVALID},
        {"v1 control byte", std::string("PROXY TCP4 1.2.3.4\0 1.2.3.5 1 2\r\n", 33), PROXY_INVALID},
        {"v1 too long", "PROXY UNKNOWN " + std::string(100, 'f') + "\r\n", PROXY_INVALID},
        {"v2 version 1", v2(0x11, 0x11, kV4Block), PROXY_INVALID},
        {"v2 unknown command", v2(0x22, 0x11, kV4Block), PROXY_INVALID},
        {"v2 unknown family", v2(0x21, 0x41, kV4Block), PROXY_INVALID},
        {"v2 unknown protocol", v2(0x21, 0x13, kV4Block), PROXY_INVALID},
        {"v2 tcp4 block too short", v2(0x21, 0x11, kV4Block.substr(0, 11)), PROXY_INVALID},
        {"v2 tcp6 block too short", v2(0x21, 0x21, kV4Block), PROXY_INVALID},
        {"v2 too long", v2(0x21, 0x11, kV4Block + std::string(MAX_PROXY_HEADER, '\0')),
         PROXY_INVALID},
        {"v2 length 65535", kSig + bytes({0x21, 0x11, 0xff, 0xff}), PROXY_INVALID},
        {"bad signature", "\r\n\r\n" + std::string(1, '\1') + "\r\nQUIT\n" + std::string(8, 'x'),
         PROXY_INVALID},

        // Truncated: more must come.
        {"v1 prefix only", "PROXY ", PROXY_NEED_MORE},
        {"v1 without CRLF", "PROXY TCP4 1.2.3.4 1.2.3.5 1 2", PROXY_NEED_MORE},
        {"v1 ends in CR", "PROXY TCP4 1.2.3.4 1.2.3.5 1 2\r", PROXY_NEED_MORE},
        {"v2 signature only", kSig, PROXY_NEED_MORE},
        {"v2 block cut short", v2(0x21, 0x11, kV4Block).substr(0, 27), PROXY_NEED_MORE},
        {"empty", "", PROXY_NEED_MORE},
    };
    for (const Case &c : cases) {
        proxy_header h;
        // The size is passed along because many of these headers contain NUL bytes.
        int r = parse_proxy_header(c.bytes.data(), c.bytes.size(), &h);
        ASSERT_EQ(r, c.result) << c.name;
        // Just a finished header has fields to compare; after the other verdicts h is not read.
        if (r != PROXY_DONE)
            continue;
        EXPECT_EQ(h.len, c.len) << c.name;
        EXPECT_EQ(h.has_addresses, c.src != nullptr ? 1 : 0) << c.name;
        // Without addresses, source and destination have no expected value.
        if (c.src == nullptr)
            continue;
        EXPECT_EQ(address_of(h.source), c.src) << c.name;
        EXPECT_EQ(sockaddr_port(&h.source), c.src_port) << c.name;
        EXPECT_EQ(address_of(h.destination), c.dst) << c.name;
        EXPECT_EQ(sockaddr_port(&h.destination), c.dst_port) << c.name;
    }
}

// Bytes arrive one at a time: every proper prefix of a valid header asks for more (so a slow
// sender is waited for, within the time limit) and the whole header completes it.
TEST(ProxyProtocol, EveryPrefixOfAValidHeaderNeedsMore) {
    // The third header is 16 + 12 + 4 = 32 bytes with a TLV at its end. Its prefixes of 28 to 31
    // bytes already hold both addresses, yet must ask for more, because the declared length is not
    // reached. The last one is the shortest version 2 header, 16 bytes with no body.
    std::string headers[] = {
        "PROXY TCP4 192.0.2.7 198.51.100.1 51000 443\r\n",
        "PROXY UNKNOWN\r\n",
        v2(0x21, 0x11, kV4Block + bytes({0x04, 0, 1, 0})),
        v2(0x20, 0x00, ""),
    };
    for (const std::string &h : headers) {
        proxy_header out;
        // Starts at 0, so an empty buffer also counts as a prefix, and stops one byte short of the
        // whole header.
        for (size_t n = 0; n < h.size(); n++)
            ASSERT_EQ(parse_proxy_header(h.data(), n, &out), PROXY_NEED_MORE) << h << " at " << n;
        ASSERT_EQ(parse_proxy_header(h.data(), h.size(), &out), PROXY_DONE) << h;
        // The length must equal the full size, since nothing follows the header here.
        EXPECT_EQ(out.len, (int)h.size());
    }
}

// A request on a PROXY port is refused by its first byte, not after a wait.
TEST(ProxyProtocol, ForeignBytesAreRefusedAtOnce) {
    // "P" and "PR" can still grow into "PROXY", while "PROXX" goes wrong at its fifth byte. 0x16
    // is the first byte of a TLS handshake record. The last text matches four bytes of the version
    // 2 signature and then has 1 where the signature has NUL.
    const char *starts[] = {"G", "P", "PR", "PROXX", "\x16", "\r\n\r\n\x01"};
    for (const char *s : starts) {
        proxy_header out;
        int expected =
            strcmp(s, "P") == 0 || strcmp(s, "PR") == 0 ? PROXY_NEED_MORE : PROXY_INVALID;
        // strlen is enough here, as none of these texts contains a NUL.
        EXPECT_EQ(parse_proxy_header(s, strlen(s), &out), expected) << s;
    }
}

} // namespace

} // namespace engine_proxy_protocol_test
