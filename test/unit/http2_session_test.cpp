// The protocol choice of ALPN and the client preface check of src/http2/session.cpp.
#include "http2/http2.h"

#include <gtest/gtest.h>

#include <string>

namespace http2_session_test {

namespace {

// A protocol list in the wire form of RFC 7301 3.1.
std::string wire(std::initializer_list<std::string> names) {
    std::string out;
    for (const auto &n : names)
        out += std::string(1, (char)n.size()) + n;
    return out;
}

TEST(Http2Alpn, picks_h2_then_http1_and_nothing_else) {
    hs_context ctx{};
    ctx.settings.enable_http2 = true;
    ctx.settings.num_threads = 4;
    bool loaded = tavrin::http2_load(nullptr) == 1;
    const tavrin::http2_hooks *offer = tavrin::http2_offer(&ctx);
    EXPECT_EQ(offer != nullptr, loaded);
    struct {
        std::string offer;
        bool http2_on;
        const char *chosen; // nullptr: no protocol
    } cases[] = {
        {wire({"h2", "http/1.1"}), true, "h2"},
        {wire({"http/1.1", "h2"}), true, "h2"},
        {wire({"http/1.1"}), true, "http/1.1"},
        {wire({"h2", "http/1.1"}), false, "http/1.1"},
        {wire({"h2"}), false, nullptr},
        {wire({"spdy/3", "h2c"}), true, nullptr},
        {std::string("\x05h2", 3), true, nullptr},     // a length past the end
        {std::string("\x00\x02h2", 4), true, nullptr}, // an empty name ends the list
        {wire({"h2x", "http/1.10", "http/1.1"}), true, "http/1.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offer);
        ctx.http2 = c.http2_on ? offer : nullptr;
        const unsigned char *out = nullptr;
        unsigned char outlen = 0;
        int ok = tavrin::http2_select_alpn(&ctx, (const unsigned char *)c.offer.data(),
                                           (unsigned)c.offer.size(), &out, &outlen);
        std::string want = c.chosen ? c.chosen : "";
        if (want == "h2" && !loaded)
            want = "http/1.1"; // without the library HTTP/2 is never offered
        if (want.empty() || (want == "http/1.1" && c.offer.find("http/1.1") == std::string::npos)) {
            EXPECT_EQ(ok, 0);
        } else {
            ASSERT_EQ(ok, 1);
            EXPECT_EQ(std::string((const char *)out, outlen), want);
        }
    }
}

// Sessions run on the event loops: a server of one worker offers HTTP/2 as well.
TEST(Http2Alpn, a_server_of_one_worker_offers_http2_too) {
    hs_context ctx{};
    ctx.settings.num_threads = 1;
    bool loaded = tavrin::http2_load(nullptr) == 1;
    EXPECT_EQ(tavrin::http2_offer(&ctx) != nullptr, loaded);
}

TEST(Http2Preface, only_the_client_preface_counts) {
    struct {
        std::string bytes;
        int expected;
    } cases[] = {
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 1},
        {std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\x12\x04", 28), 1}, // a frame follows
        {"PRI * HTTP/2.0\r\n\r\n", 1}, // where a head reader stops: the rest is read later
        {"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", 0},
        {"PRI * HTTP/2.0\r\n", 0},
        {"GET / HTTP/1.1\r\n\r\n", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tavrin::http2_preface(c.bytes.data(), (int)c.bytes.size()), c.expected)
            << c.bytes;
}

} // namespace

} // namespace http2_session_test
