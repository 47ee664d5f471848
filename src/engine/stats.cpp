// The server's counters: what the engine counts per answer, hs_get_stats, and the counters in
// the Prometheus text format for a monitor to scrape.
#include "engine.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>

namespace tavrin {

namespace {

// A relaxed load reads one counter whole but sets no order between counters, so figures read one
// after another may belong to slightly different moments.
uint64_t load(const uint64_t *counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

// One metric: its name, help text, type and the field of hs_stats it shows.
struct metric {
    const char *name;
    const char *help;
    const char *type;
    // A pointer to member lets one loop read any row's value from a snapshot. The field has to be
    // a uint64_t, which the PRIu64 in format_stats relies on.
    uint64_t hs_stats::*field;
};

// Rows are printed in this order. The connections_parked row also triggers the output of the
// per-class request counters, so without it those would vanish from the text.
const metric kMetrics[] = {
    {"tavrin_connections_accepted_total", "Connections accepted.", "counter",
     &hs_stats::connections_accepted},
    {"tavrin_connections_open", "Server connections open, parked ones included.", "gauge",
     &hs_stats::connections_open},
    {"tavrin_connections_parked", "Open connections waiting for bytes without a worker.", "gauge",
     &hs_stats::connections_parked},
    {"tavrin_received_bytes_total", "Request bytes read.", "counter", &hs_stats::bytes_in},
    {"tavrin_sent_bytes_total", "Answer bytes written.", "counter", &hs_stats::bytes_out},
    {"tavrin_workers_busy", "Worker threads serving a connection.", "gauge",
     &hs_stats::workers_busy},
    {"tavrin_tls_handshakes_total", "TLS handshakes completed.", "counter",
     &hs_stats::tls_handshakes},
    {"tavrin_tls_handshake_failures_total", "TLS handshakes that failed or timed out.", "counter",
     &hs_stats::tls_handshake_failures},
    {"tavrin_http2_streams_total", "HTTP/2 streams opened.", "counter", &hs_stats::http2_streams},
};

// Appends to buf as snprintf would, keeping count of the whole length.
void append(char *buf, size_t len, size_t *used, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void append(char *buf, size_t len, size_t *used, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Once the text has reached len, vsnprintf gets a null buffer of size 0 and only measures.
    // With len 10 and used 8, a 5-byte piece stores one character and the terminator, and used
    // becomes 13.
    char *at = *used < len ? buf + *used : nullptr;
    int n = vsnprintf(at, at != nullptr ? len - *used : 0, fmt, ap);
    va_end(ap);
    // A negative result is a formatting error and must not be added, as the cast to size_t would
    // make it huge.
    if (n > 0)
        *used += (size_t)n;
}

} // namespace

void count_answer(hs_connection *conn) {
    server_stats *s = &conn->ctx->stats;
    int status = conn->req.status_code;
    // The range check keeps the index within the five classes: 404 gives 404 / 100 - 1 = 3. An
    // answer with another status is in no class, but its bytes still count below.
    if (status >= 100 && status <= 599)
        stat_add(&s->requests_by_class[status / 100 - 1], 1);
    // A head_len of zero or less counts as no head, so it cannot reduce the body bytes.
    int64_t in = (conn->head_len > 0 ? conn->head_len : 0) + conn->req.body_bytes_read;
    if (in > 0)
        stat_add(&s->bytes_in, in);
    if (conn->req.bytes_written > 0)
        stat_add(&s->bytes_out, conn->req.bytes_written);
}

size_t format_stats(const struct hs_stats *stats, char *buf, size_t len) {
    size_t used = 0;
    // With len 0 buf is never touched, so a call with a null buf and len 0 just measures the text.
    if (len > 0)
        buf[0] = '\0';
    for (const metric &m : kMetrics) {
        append(buf, len, &used, "# HELP %s %s\n# TYPE %s %s\n%s %" PRIu64 "\n", m.name, m.help,
               m.name, m.type, m.name, stats->*m.field);
        if (m.field == &hs_stats::connections_parked) {
            // Answers by status class come right after the connection figures.
            const char *name = "tavrin_requests_total";
            append(buf, len, &used, "# HELP %s Answers sent, by status class.\n# TYPE %s counter\n",
                   name, name);
            // Index i holds class i + 1, the reverse of the mapping in count_answer: index 3
            // prints as 4xx.
            for (int i = 0; i < 5; i++)
                append(buf, len, &used, "%s{class=\"%dxx\"} %" PRIu64 "\n", name, i + 1,
                       stats->requests_by_class[i]);
        }
    }
    // The length leaves out the terminator. A result of len or more means the text in buf was cut
    // short.
    return used;
}

// Takes no lock. Returns 0 on a null argument, before anything is written to stats.
extern "C" int hs_get_stats(const struct hs_context *ctx, struct hs_stats *stats) {
    if (ctx == nullptr || stats == nullptr)
        return 0;
    const server_stats *s = &ctx->stats;
    stats->connections_accepted = load(&s->connections_accepted);
    stats->connections_open = load(&s->connections_open);
    stats->connections_parked = load(&s->connections_parked);
    for (int i = 0; i < 5; i++)
        stats->requests_by_class[i] = load(&s->requests_by_class[i]);
    stats->bytes_in = load(&s->bytes_in);
    stats->bytes_out = load(&s->bytes_out);
    stats->workers_busy = load(&s->workers_busy);
    stats->tls_handshakes = load(&s->tls_handshakes);
    stats->tls_handshake_failures = load(&s->tls_handshake_failures);
    stats->http2_streams = load(&s->http2_streams);
    return 1;
}

} // namespace tavrin
