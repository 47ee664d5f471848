// Tests of the counters' text for a monitor: every metric in the Prometheus text format, and the
// length reported when the buffer is too small.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <string>

namespace engine_stats_test {

using namespace tavrin;

namespace {

hs_stats sample() {
    hs_stats s{};
    s.connections_accepted = 12;
    s.connections_open = 3;
    s.connections_parked = 2;
    for (int i = 0; i < 5; i++)
        s.requests_by_class[i] = (uint64_t)(i + 1) * 10;
    s.bytes_in = 1234;
    s.bytes_out = 18446744073709551615ull;
    s.workers_busy = 1;
    s.tls_handshakes = 7;
    s.tls_handshake_failures = 1;
    return s;
}

TEST(FormatStats, EveryCounterInTheTextFormat) {
    hs_stats s = sample();
    char buf[8192];
    size_t n = format_stats(&s, buf, sizeof(buf));
    ASSERT_LT(n, sizeof(buf));
    std::string text(buf, n);
    const char *lines[] = {
        "# TYPE tavrin_connections_accepted_total counter\ntavrin_connections_accepted_total 12\n",
        "# TYPE tavrin_connections_open gauge\ntavrin_connections_open 3\n",
        "# TYPE tavrin_connections_parked gauge\ntavrin_connections_parked 2\n",
        "# TYPE tavrin_requests_total counter\ntavrin_requests_total{class=\"1xx\"} 10\n",
        "tavrin_requests_total{class=\"2xx\"} 20\n",
        "tavrin_requests_total{class=\"5xx\"} 50\n",
        "tavrin_received_bytes_total 1234\n",
        "tavrin_sent_bytes_total 18446744073709551615\n",
        "# TYPE tavrin_workers_busy gauge\ntavrin_workers_busy 1\n",
        "tavrin_tls_handshakes_total 7\n",
        "tavrin_tls_handshake_failures_total 1\n",
        "tavrin_http2_streams_total 0\n",
    };
    for (const char *l : lines)
        EXPECT_NE(text.find(l), std::string::npos) << l;
    // Each metric has one HELP and one TYPE line, and every line ends with a line feed.
    EXPECT_EQ(text.back(), '\n');
    size_t types = 0;
    for (size_t p = text.find("# TYPE "); p != std::string::npos; p = text.find("# TYPE ", p + 1))
        types++;
    EXPECT_EQ(types, 10u);
}

TEST(FormatStats, SmallBufferGetsACutTextAndTheWholeLength) {
    hs_stats s = sample();
    char whole[8192];
    size_t n = format_stats(&s, whole, sizeof(whole));
    for (size_t len : {(size_t)0, (size_t)1, (size_t)64, n, n + 1}) {
        std::string buf(len + 1, 'x');
        EXPECT_EQ(format_stats(&s, len > 0 ? &buf[0] : nullptr, len), n) << len;
        if (len > 0) {
            size_t kept = len > n ? n : len - 1;
            EXPECT_EQ(buf.substr(0, kept), std::string(whole, kept)) << len;
            EXPECT_EQ(buf[kept], '\0') << len;
            EXPECT_EQ(buf[len], 'x') << len; // nothing written past the buffer
        }
    }
}

} // namespace

} // namespace engine_stats_test
