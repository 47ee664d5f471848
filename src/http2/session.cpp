// The HTTP/2 session of one connection, on the event loop that found the client preface: bytes
// between the socket and libnghttp2, complete request heads handed to the workers as streams,
// answers taken from the streams into DATA frames, and the limits on what a peer may make the
// server do (RFC 9113 10.5 and the floods that section names).
#include "session.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kPrefaceLen = 24;
constexpr int kHeadPrefaceLen = 18; // "PRI * HTTP/2.0\r\n\r\n": where a head reader stops

// Frames a peer may send per second beyond a burst before the connection is closed with
// GOAWAY(ENHANCE_YOUR_CALM). RST_STREAM bounds rapid reset (CVE-2023-44487); the others the
// SETTINGS, PING, PRIORITY and empty-DATA floods (CVE-2019-9512, -9515, -9513, -9518).
struct bucket_limit {
    double burst, rate;
};
constexpr bucket_limit kRstLimit = {200, 50};
constexpr bucket_limit kSettingsLimit = {100, 10};
constexpr bucket_limit kPingLimit = {100, 10};
constexpr bucket_limit kEmptyDataLimit = {100, 10};
constexpr bucket_limit kPriorityLimit = {1000, 100};
constexpr bucket_limit kRefusedLimit = {100, 10}; // streams refused or answered 431
// CONTINUATION frames one header block may take (CVE-2024-27316 class): 16 frames of the
// default 16 KiB already pass the header list limit.
constexpr int kMaxContinuations = 16;
// What the session reads per call and per drive (one loop serves many connections), and the
// output it holds before it stops taking more from the library (the peer is not reading).
constexpr int kReadChunk = 16384;
constexpr int kReadRounds = 16;
constexpr size_t kWriteHigh = 65536;
constexpr size_t kRecordPayload = 16384; // the most a TLS record carries (RFC 8446 5.1)
constexpr int kWriteRounds = 16;
// How often a session with streams looks at their time limits.
constexpr int kPollSliceMs = 100;
// A stopping server sends GOAWAY and gives the peer this long to take it.
constexpr int kStopFlushMs = 200;

double refilled(double tokens, bucket_limit lim, double seconds) {
    double t = tokens + seconds * lim.rate;
    return t > lim.burst ? lim.burst : t;
}

// Takes one token from a bucket; false when the peer is over its limit.
bool spend(h2_session *s, double *bucket) {
    int64_t now = now_ms();
    double dt = (double)(now - s->tokens_ms) / 1000.0;
    if (dt > 0) {
        s->tokens_ms = now;
        s->rst_tokens = refilled(s->rst_tokens, kRstLimit, dt);
        s->settings_tokens = refilled(s->settings_tokens, kSettingsLimit, dt);
        s->ping_tokens = refilled(s->ping_tokens, kPingLimit, dt);
        s->empty_data_tokens = refilled(s->empty_data_tokens, kEmptyDataLimit, dt);
        s->priority_tokens = refilled(s->priority_tokens, kPriorityLimit, dt);
        s->refused_tokens = refilled(s->refused_tokens, kRefusedLimit, dt);
    }
    if (*bucket < 1)
        return false;
    *bucket -= 1;
    return true;
}

void calm_down(h2_session *s) {
    if (s->calm)
        return;
    s->calm = 1;
    ng_terminate_session()(s->ng, NG_ENHANCE_YOUR_CALM);
}

h2_stream *stream_of(h2_session *s, int32_t id) {
    return static_cast<h2_stream *>(ng_get_stream_user_data()(s->ng, id));
}

// The field name (len bytes) is want, a literal: the lengths are compared first.
template <size_t N> bool name_is(const uint8_t *name, size_t len, const char (&want)[N]) {
    return len == N - 1 && memcmp(name, want, N - 1) == 0;
}

// ---- requests ----

// Answers a request whose header list is too large with 431 (RFC 6585 5; RFC 9113 10.5.1),
// without a worker.
void refuse_too_large(h2_session *s, h2_stream *st) {
    static const char status[] = "431";
    ng_nv nva[2] = {
        {(uint8_t *)":status", (uint8_t *)status, 7, 3, 0},
        {(uint8_t *)"content-length", (uint8_t *)"0", 14, 1, 0},
    };
    ng_submit_response()(s->ng, st->id, nva, 2, nullptr);
    st->head_submitted = 1;
    st->eof_sent = 1;
    st->released = 1;
    st->released_ms = now_ms();
    if (!st->end_stream)
        st->rst_code = NG_NO_ERROR + 1;
    if (!spend(s, &s->refused_tokens))
        calm_down(s);
}

void dispatch_pending(h2_session *s) {
    while (s->pending_first != nullptr && s->running < s->max_running &&
           stop_requested(s->ctx) == 0) {
        h2_stream *st = s->pending_first;
        s->pending_first = st->next_pending;
        if (s->pending_first == nullptr)
            s->pending_last = nullptr;
        st->next_pending = nullptr;
        st->queued = 1;
        s->running++;
        enqueue_connections(s->ctx, st->conn, st->conn, 1);
    }
}

// A stream's record waits for a worker (lock held).
void queue_for_worker(h2_session *s, h2_stream *st) {
    if (s->pending_last != nullptr)
        s->pending_last->next_pending = st;
    else
        s->pending_first = st;
    s->pending_last = st;
    st->pending = 1;
    dispatch_pending(s);
}

// The gathered value at offset at (see h2_stream::gather), or NULL when absent.
const char *gathered(const h2_stream *st, size_t at) {
    return at > 0 ? st->gather + at - 1 : nullptr;
}

// Calls fn(name, value) for each gathered field that is a header line of the request as
// HTTP/1.1 carries it (not the pseudo-fields, not host: those make the request line and the
// Host field).
template <typename Fn> void each_field(const h2_stream *st, Fn fn) {
    const char *p = st->gather, *end = st->gather + st->gather_len;
    while (p < end) {
        const char *name = p;
        size_t nlen = strlen(name);
        const char *value = name + nlen + 1;
        p = value + strlen(value) + 1;
        if (name[0] == ':' || (nlen == 4 && memcmp(name, "host", 4) == 0))
            continue;
        fn(name, value);
    }
}

// The request as HTTP/1.1 text in a head buffer of its own, for the head parser to judge as it
// judges any head. The length of the text; MAX_REQUEST_SIZE or more when it does not fit.
int write_text_head(const h2_stream *st, char *buf) {
    const char *host =
        st->authority_at > 0 ? gathered(st, st->authority_at) : gathered(st, st->host_at);
    const char *method = gathered(st, st->method_at), *path = gathered(st, st->path_at);
    int n =
        snprintf(buf, MAX_REQUEST_SIZE, "%s %s HTTP/2\r\n", method ? method : "", path ? path : "");
    if (host != nullptr && n < MAX_REQUEST_SIZE)
        n += snprintf(buf + n, (size_t)(MAX_REQUEST_SIZE - n), "Host: %s\r\n", host);
    each_field(st, [&](const char *name, const char *value) {
        if (n < MAX_REQUEST_SIZE)
            n += snprintf(buf + n, (size_t)(MAX_REQUEST_SIZE - n), "%s: %s\r\n", name, value);
    });
    if (st->cookie != nullptr && n < MAX_REQUEST_SIZE)
        n += snprintf(buf + n, (size_t)(MAX_REQUEST_SIZE - n), "Cookie: %s\r\n", st->cookie);
    if (n < MAX_REQUEST_SIZE - 2) {
        memcpy(buf + n, "\r\n", 2);
        n += 2;
    } else {
        n = MAX_REQUEST_SIZE;
    }
    return n;
}

// The length of the request's HTTP/1.1 text (write_text_head) without writing it.
size_t text_head_length(const h2_stream *st) {
    const char *host =
        st->authority_at > 0 ? gathered(st, st->authority_at) : gathered(st, st->host_at);
    size_t n = strlen(gathered(st, st->method_at)) + 1 + strlen(gathered(st, st->path_at)) + 9;
    if (host != nullptr)
        n += 6 + strlen(host) + 2;
    n += st->fields_text;
    if (st->cookie != nullptr)
        n += 8 + st->cookie_len + 2;
    return n + 2;
}

// Room for n more bytes in the gathered head; false when out of memory.
bool gather_room(h2_stream *st, size_t n) {
    if (st->gather_len + n <= st->gather_cap)
        return true;
    // Most requests' fields take a few hundred bytes: the buffer grows as they come.
    size_t cap = st->gather_cap > 0 ? st->gather_cap : 1024;
    while (cap < st->gather_len + n)
        cap *= 2;
    char *grown = static_cast<char *>(realloc(st->gather, cap));
    if (grown == nullptr)
        return false;
    st->gather = grown;
    st->gather_cap = cap;
    return true;
}

// Appends bytes to the gathered head; false when out of memory.
bool gather_bytes(h2_stream *st, const void *p, size_t n) {
    if (!gather_room(st, n))
        return false;
    memcpy(st->gather + st->gather_len, p, n);
    st->gather_len += n;
    return true;
}

// The request record straight from the gathered fields, without HTTP/1.1 text and a parse:
// the texts stay where they were gathered and the record points at them, as the head parser
// points at its buffer. Only for a head the parser would take as it stands (h2_stream::
// needs_parse; a known method, an origin-form path, no more field lines than a head may hold);
// false, with conn untouched, for any other, which goes as text.
bool make_direct_head(h2_stream *st, hs_connection *conn) {
    const char *method = gathered(st, st->method_at), *path = gathered(st, st->path_at);
    int lines =
        st->num_fields + (st->authority_at > 0 || st->host_at > 0) + (st->cookie != nullptr);
    if (st->needs_parse || method == nullptr || path == nullptr || path[0] != '/' ||
        lines > HS_MAX_HEADERS)
        return false;
    int code = method_of(method);
    if (code == METHOD_NONE || code == METHOD_RESPONSE)
        return false;
    size_t text_len = text_head_length(st);
    if (text_len >= (size_t)MAX_REQUEST_SIZE)
        return false;
    // The version, and the names of the fields the request line's neighbours become.
    size_t base = st->gather_len;
    size_t version_at = base, host_name_at = base + 2, cookie_at = base + 7;
    if (!gather_bytes(st, "2\0Host\0Cookie", 14))
        return false;
    if (st->cookie != nullptr && !gather_bytes(st, st->cookie, st->cookie_len + 1))
        return false;
    // The record's buffer is never smaller than the head it stands for (head_len).
    if (st->gather_cap < text_len) {
        char *grown = static_cast<char *>(realloc(st->gather, text_len));
        if (grown == nullptr)
            return false;
        st->gather = grown;
        st->gather_cap = text_len;
    }
    st->gather_len = base; // the fields alone, should the text be needed after all
    char *g = st->gather;
    hs_request_info *ri = &conn->request_info;
    conn->req = fresh_request();
    ri->request_method = g + st->method_at - 1;
    ri->uri = g + st->path_at - 1;
    ri->http_version = g + version_at;
    ri->query_string = nullptr;
    int n = 0;
    size_t host_at = st->authority_at > 0 ? st->authority_at : st->host_at;
    if (host_at > 0)
        ri->http_headers[n++] = {g + host_name_at, g + host_at - 1};
    for (int i = 0; i < st->num_fields; i++)
        ri->http_headers[n++] = {g + st->field_at[i].name, g + st->field_at[i].value};
    if (st->cookie != nullptr)
        ri->http_headers[n++] = {g + cookie_at, g + cookie_at + 7};
    ri->num_headers = n;
    conn->req.method = code;
    head_framing framing;
    memset(&framing, 0, sizeof(framing));
    framing.has_length = st->has_length;
    framing.length = st->length;
    char ebuf[100];
    int err = 0;
    if (!set_body_framing(conn, &framing, 0, "", ebuf, sizeof(ebuf), &err)) {
        // Refused (a body over the cap, an expectation): the parser's path says so.
        conn->req = fresh_request();
        ri->request_method = ri->uri = ri->http_version = nullptr;
        ri->num_headers = 0;
        ri->content_length = -1;
        return false;
    }
    conn->buf = st->gather;
    conn->buf_size = (int)st->gather_cap;
    conn->head_len = conn->buffered_len = (int)text_len;
    conn->park.head_parsed = 1;
    st->gather = nullptr;
    st->gather_len = st->gather_cap = 0;
    return true;
}

// The request head is complete: it becomes the head of a connection record of its own, which
// the loop answers when the library answers it alone, else a worker like any other request.
void start_request(h2_session *s, h2_stream *st) {
    if (st->too_large) {
        drop_gathered(st);
        refuse_too_large(s, st);
        return;
    }
    hs_connection *conn = new_connection(s->ctx, &s->conn->conn_socket);
    if (conn == nullptr) {
        drop_gathered(st);
        st->rst_code = NG_INTERNAL_ERROR + 1;
        return;
    }
    conn->conn_socket.sock = -1;
    memcpy(conn->request_info.remote_addr, s->peer_addr, sizeof(s->peer_addr));
    conn->request_info.remote_ipv4 = s->peer_ipv4;
    conn->request_info.remote_port = s->peer_port;
    conn->request_info.is_tls = conn->conn_socket.is_tls;
    conn->park.peer_known = 1;
    if (!make_direct_head(st, conn)) {
        char *buf = static_cast<char *>(malloc(MAX_REQUEST_SIZE));
        int n = buf != nullptr ? write_text_head(st, buf) : 0;
        if (buf == nullptr || n >= MAX_REQUEST_SIZE) {
            free(buf);
            free_connection(conn);
            drop_gathered(st);
            if (buf == nullptr)
                st->rst_code = NG_INTERNAL_ERROR + 1;
            else
                refuse_too_large(s, st);
            return;
        }
        conn->buf = buf;
        conn->head_len = n;
        conn->buffered_len = n;
    }
    drop_gathered(st);
    conn->h2 = st;
    conn->park.wake_fn = h2_queued_closing;
    st->conn = conn;
    st->bodiless = st->end_stream;
    if (s->serve_local && st->bodiless) {
        // Answered by the loop once the input is taken (the lock is not held then), unless it
        // needs application code after all.
        st->on_loop = 1;
        st->queued = 1;
        s->running++;
        if (s->local_last != nullptr)
            s->local_last->next_local = st;
        else
            s->local_first = st;
        s->local_last = st;
        return;
    }
    queue_for_worker(s, st);
}

// ---- library callbacks (the loop holds the lock throughout) ----

int on_begin_frame(ng_session *, const ng_frame_hd *hd, void *user_data) {
    h2_session *s = static_cast<h2_session *>(user_data);
    if (hd->type == NG_HEADERS) {
        s->continuations = 0;
    } else if (hd->type == NG_CONTINUATION && ++s->continuations > kMaxContinuations) {
        calm_down(s);
        return NG_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int on_begin_headers(ng_session *ng, const ng_frame *frame, void *user_data) {
    h2_session *s = static_cast<h2_session *>(user_data);
    if (frame->hd.type != NG_HEADERS || frame->headers.cat != NG_HCAT_REQUEST)
        return 0;
    int32_t id = frame->hd.stream_id;
    h2_stream *st = nullptr;
    if (s->num_streams < H2_MAX_STREAM_RECORDS && !s->calm && stop_requested(s->ctx) == 0) {
        // malloc, then zeroed: the allocator's per-thread cache serves malloc, not calloc.
        st = static_cast<h2_stream *>(malloc(sizeof(h2_stream)));
        if (st != nullptr)
            memset(st, 0, sizeof(*st));
    }
    if (st == nullptr) {
        // Reset streams whose handlers still run count here too: the peer cannot make the
        // server hold more than this by resetting and reopening.
        ng_submit_rst_stream()(ng, NG_FLAG_NONE, id, NG_REFUSED_STREAM);
        if (!spend(s, &s->refused_tokens))
            calm_down(s);
        return NG_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    stat_add(&s->ctx->stats.http2_streams, 1);
    st->sess = s;
    st->id = id;
    st->ng_open = 1;
    st->next = s->streams;
    s->streams = st;
    s->num_streams++;
    ng_set_stream_user_data()(ng, id, st);
    s->block_id = id;
    s->block_stream = st;
    return 0;
}

// Appends a field, name and value NUL-terminated, to the gathered head; false when it would
// not fit a head.
bool add_field(h2_stream *st, const uint8_t *name, size_t nlen, const uint8_t *value, size_t vlen) {
    if (st->gather_len + nlen + vlen + 4 >= MAX_REQUEST_SIZE || !gather_room(st, nlen + vlen + 2))
        return false;
    char *p = st->gather + st->gather_len;
    memcpy(p, name, nlen);
    p[nlen] = '\0';
    memcpy(p + nlen + 1, value, vlen);
    p[nlen + 1 + vlen] = '\0';
    st->gather_len += nlen + vlen + 2;
    return true;
}

// Whether the head parser alone may judge a field's value as HTTP/1.1 would: a control byte
// (the library passes a TAB), a NUL, or blanks it would trim at the start.
bool value_needs_parse(const uint8_t *value, size_t vlen) {
    if (vlen > 0 && (value[0] == ' ' || value[0] == '\t'))
        return true;
    size_t i = 0;
    // Eight bytes at a time: a byte below 0x20, or one equal to 0x7f, anywhere among them
    // sets a high bit (the borrow only ever adds to a byte that is found anyway).
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    for (; i + 8 <= vlen; i += 8) {
        uint64_t x;
        memcpy(&x, value + i, 8);
        uint64_t del = x ^ (0x7f * ones);
        if ((((x - 0x20 * ones) & ~x) | ((del - ones) & ~del)) & highs)
            return true;
    }
    for (; i < vlen; i++)
        if (value[i] < 0x20 || value[i] == 0x7f)
            return true;
    return false;
}

// A content-length value of digits alone, which the direct record takes as the parser would;
// anything else (a list, a sign, too many digits) goes to the parser.
bool take_length(h2_stream *st, const uint8_t *value, size_t vlen) {
    if (vlen == 0 || vlen > 18 || st->has_length)
        return false;
    int64_t n = 0;
    for (size_t i = 0; i < vlen; i++) {
        if (value[i] < '0' || value[i] > '9')
            return false;
        n = n * 10 + (value[i] - '0');
    }
    st->has_length = 1;
    st->length = n;
    return true;
}

bool add_cookie(h2_stream *st, const uint8_t *value, size_t vlen) {
    size_t need = st->cookie_len + (st->cookie_len > 0 ? 2 : 0) + vlen + 1;
    if (need >= MAX_REQUEST_SIZE)
        return false;
    char *c = static_cast<char *>(realloc(st->cookie, need));
    if (c == nullptr)
        return false;
    st->cookie = c;
    if (st->cookie_len > 0) {
        memcpy(c + st->cookie_len, "; ", 2);
        st->cookie_len += 2;
    }
    memcpy(c + st->cookie_len, value, vlen);
    st->cookie_len += vlen;
    c[st->cookie_len] = '\0';
    return true;
}

int on_header(ng_session *, const ng_frame *frame, const uint8_t *name, size_t nlen,
              const uint8_t *value, size_t vlen, uint8_t, void *user_data) {
    h2_session *s = static_cast<h2_session *>(user_data);
    int32_t id = frame->hd.stream_id;
    if (s->block_id != id) {
        s->block_id = id;
        s->block_stream = stream_of(s, id);
    }
    h2_stream *st = s->block_stream;
    if (st == nullptr || st->head_done)
        return 0; // trailer fields are not passed on
    // RFC 9113 6.5.2: the size of a field is its name and value plus 32. Counted on what the
    // decoder produced, so a small block that expands (an HPACK bomb) is caught as it grows.
    st->header_bytes += nlen + vlen + 32;
    if (st->header_bytes > H2_MAX_HEADER_LIST)
        st->too_large = 1;
    if (st->too_large)
        return 0;
    if (value_needs_parse(value, vlen))
        st->needs_parse = 1;
    bool ok = true;
    if (nlen > 0 && name[0] == ':') {
        size_t *slot = nullptr;
        if (name_is(name, nlen, ":method"))
            slot = &st->method_at;
        else if (name_is(name, nlen, ":path"))
            slot = &st->path_at;
        else if (name_is(name, nlen, ":authority"))
            slot = &st->authority_at;
        if (slot != nullptr && *slot == 0) {
            *slot = st->gather_len + nlen + 2;
            ok = add_field(st, name, nlen, value, vlen);
            // A space would end the request line's token early there.
            if (memchr(value, ' ', vlen) != nullptr && slot != &st->authority_at)
                st->needs_parse = 1;
        }
    } else if (name_is(name, nlen, "host")) {
        if (st->host_at == 0) {
            st->host_at = st->gather_len + nlen + 2;
            ok = add_field(st, name, nlen, value, vlen);
        }
    } else if (name_is(name, nlen, "cookie")) {
        ok = add_cookie(st, value, vlen);
    } else {
        size_t at = st->gather_len;
        ok = add_field(st, name, nlen, value, vlen);
        if (ok && st->num_fields < HS_MAX_HEADERS)
            st->field_at[st->num_fields] = {(uint16_t)at, (uint16_t)(at + nlen + 1)};
        st->num_fields++;
        st->fields_text += nlen + 2 + vlen + 2;
        if (name_is(name, nlen, "content-length") ? !take_length(st, value, vlen)
                                                  : name_is(name, nlen, "transfer-encoding"))
            st->needs_parse = 1;
    }
    if (!ok)
        st->too_large = 1;
    return 0;
}

int on_frame_recv(ng_session *, const ng_frame *frame, void *user_data) {
    h2_session *s = static_cast<h2_session *>(user_data);
    int32_t id = frame->hd.stream_id;
    uint8_t flags = frame->hd.flags;
    switch (frame->hd.type) {
    case NG_HEADERS: {
        h2_stream *st = stream_of(s, id);
        if (st == nullptr)
            break;
        if (flags & NG_FLAG_END_STREAM)
            st->end_stream = 1;
        if (!st->head_done) {
            st->head_done = 1;
            start_request(s, st);
        }
        pthread_cond_broadcast(&s->cond);
        break;
    }
    case NG_DATA: {
        if (frame->hd.length == 0 && !(flags & NG_FLAG_END_STREAM) &&
            !spend(s, &s->empty_data_tokens))
            calm_down(s);
        h2_stream *st = stream_of(s, id);
        if (st != nullptr && (flags & NG_FLAG_END_STREAM)) {
            st->end_stream = 1;
            pthread_cond_broadcast(&s->cond);
        }
        break;
    }
    case NG_SETTINGS:
        if (!(flags & NG_FLAG_ACK) && !spend(s, &s->settings_tokens))
            calm_down(s);
        break;
    case NG_PING:
        if (!(flags & NG_FLAG_ACK) && !spend(s, &s->ping_tokens))
            calm_down(s);
        break;
    case NG_PRIORITY:
        if (!spend(s, &s->priority_tokens))
            calm_down(s);
        break;
    case NG_RST_STREAM:
        if (!spend(s, &s->rst_tokens))
            calm_down(s);
        break;
    default:
        break;
    }
    return 0;
}

int on_data_chunk(ng_session *ng, uint8_t, int32_t id, const uint8_t *data, size_t len,
                  void *user_data) {
    h2_session *s = static_cast<h2_session *>(user_data);
    h2_stream *st = stream_of(s, id);
    if (st == nullptr || st->released || st->reset) {
        // Nobody reads it: the window goes back at once.
        if (ng_consume()(ng, id, len) != 0)
            ng_consume_connection()(ng, len);
        return 0;
    }
    if (st->in_off == st->in_len)
        st->in_off = st->in_len = 0;
    if (st->in_len + len > st->in_cap) {
        if (st->in_off > 0) {
            memmove(st->in, st->in + st->in_off, st->in_len - st->in_off);
            st->in_len -= st->in_off;
            st->in_off = 0;
        }
        if (st->in_len + len > st->in_cap) {
            size_t cap = st->in_len + len < 16384 ? 16384 : st->in_len + len;
            // The stream window bounds what may be unread; more breaks flow control.
            if (cap > 2 * H2_STREAM_WINDOW)
                return NG_ERR_TEMPORAL_CALLBACK_FAILURE;
            char *in = static_cast<char *>(realloc(st->in, cap));
            if (in == nullptr)
                return NG_ERR_TEMPORAL_CALLBACK_FAILURE;
            st->in = in;
            st->in_cap = cap;
        }
    }
    memcpy(st->in + st->in_len, data, len);
    st->in_len += len;
    pthread_cond_broadcast(&s->cond);
    return 0;
}

int on_stream_close(ng_session *ng, int32_t id, uint32_t, void *user_data) {
    h2_session *s = static_cast<h2_session *>(user_data);
    h2_stream *st = stream_of(s, id);
    if (st == nullptr)
        return 0;
    ng_set_stream_user_data()(ng, id, nullptr);
    st->ng_open = 0;
    if (!st->released)
        st->reset = 1; // closed before the handler finished: the peer reset it
    size_t unread = st->in_len - st->in_off + st->to_consume;
    if (unread > 0)
        ng_consume_connection()(ng, unread);
    st->in_off = st->in_len = st->to_consume = 0;
    pthread_cond_broadcast(&s->cond);
    if (!st->queued)
        free_stream(s, st);
    return 0;
}

bool out_reserve(out_buffer *b, size_t n); // room for n more bytes behind the unsent ones

// The frame head of a DATA frame: what the library writes in front of its bytes.
constexpr size_t kFrameHead = 9;

// Takes n bytes from the front of the stream's buffer (lock held).
void take_out(h2_session *s, h2_stream *st, uint8_t *dst, size_t n) {
    memcpy(dst, st->out + st->out_off, n);
    st->out_off += n;
    s->held -= n;
    if (st->out_off == st->out_len)
        st->out_off = st->out_len = 0;
    pthread_cond_broadcast(&s->cond); // room for the handler
}

// The data provider: answer bytes of a stream for DATA frames. When the session writes DATA
// frames itself (send_data), the bytes are not copied here: a file's go straight into the
// output buffer, the stream buffer's follow in send_data.
ssize_t read_body(ng_session *ng, int32_t id, uint8_t *buf, size_t length, uint32_t *data_flags,
                  ng_data_source *source, void *user_data) {
    h2_session *s = static_cast<h2_session *>(user_data);
    h2_stream *st = static_cast<h2_stream *>(source->ptr);
    bool direct = s->direct_data;
    if (direct && s->wbuf.len - s->wbuf.off >= kWriteHigh) {
        // One call of the library writes frame after frame: it waits for the next gathering.
        s->data_held = 1;
        st->deferred = 1;
        return NG_ERR_DEFERRED;
    }
    size_t avail = st->out_len - st->out_off;
    size_t n = avail < length ? avail : length;
    size_t out_left = avail - n;
    if (n > 0) {
        if (direct) {
            s->staged = st;
            s->staged_len = n;
            s->staged_from_out = 1;
        } else {
            take_out(s, st, buf, n);
        }
    } else if (st->has_file && st->file_left > 0) {
        size_t k = (int64_t)length < st->file_left ? length : (size_t)st->file_left;
        uint8_t *dst = buf;
        if (direct) {
            if (!out_reserve(&s->wbuf, kFrameHead + k))
                return NG_ERR_TEMPORAL_CALLBACK_FAILURE;
            dst = reinterpret_cast<uint8_t *>(s->wbuf.data + s->wbuf.len + kFrameHead);
        }
        ssize_t got;
        do {
            got = pread(st->file_fd, dst, k, (off_t)st->file_off);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            // The file shrank under its Content-Length: the answer cannot be completed.
            st->file_left = 0;
            return NG_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        st->file_off += got;
        st->file_left -= got;
        n = (size_t)got;
        if (direct) {
            s->staged = st;
            s->staged_len = n;
            s->staged_from_out = 0;
        }
    }
    if (direct && n > 0)
        *data_flags |= NG_DATA_FLAG_NO_COPY;
    if (out_left == 0 && st->released && (!st->has_file || st->file_left == 0)) {
        *data_flags |= NG_DATA_FLAG_EOF;
        st->eof_sent = 1;
        // A chunked answer's trailer fields end the stream in a HEADERS frame of their own.
        ng_nv nva[H2_MAX_RESPONSE_FIELDS];
        size_t fields = st->trailer_len > 0 && ng_submit_trailer() != nullptr
                            ? trailer_fields(st, nva, H2_MAX_RESPONSE_FIELDS)
                            : 0;
        if (fields > 0 && ng_submit_trailer()(ng, id, nva, fields) == 0)
            *data_flags |= NG_DATA_FLAG_NO_END_STREAM;
        // RFC 9113 8.1: the answer is complete; the rest of the request is not wanted.
        if (!st->end_stream)
            st->rst_code = NG_NO_ERROR + 1;
        return (ssize_t)n;
    }
    if (n == 0) {
        st->deferred = 1;
        return NG_ERR_DEFERRED;
    }
    return (ssize_t)n;
}

// Writes the DATA frame the data provider has just prepared (NO_COPY): its head, then its bytes
// from the stream's buffer, or those read into place already, and any padding (RFC 9113 6.1).
int send_data(ng_session *, ng_frame *frame, const uint8_t *framehd, size_t length,
              ng_data_source *source, void *user_data) {
    h2_session *s = static_cast<h2_session *>(user_data);
    h2_stream *st = static_cast<h2_stream *>(source->ptr);
    if (s->staged != st || s->staged_len != length)
        return NG_ERR_CALLBACK_FAILURE; // not the frame read_body prepared: a fault
    s->staged = nullptr;
    size_t pad = frame->data.padlen; // the Pad Length byte and the padding
    size_t total = kFrameHead + length + pad;
    if (!out_reserve(&s->wbuf, total))
        return NG_ERR_CALLBACK_FAILURE;
    uint8_t *p = reinterpret_cast<uint8_t *>(s->wbuf.data + s->wbuf.len);
    size_t at = kFrameHead + (pad > 0 ? 1 : 0);
    if (s->staged_from_out)
        take_out(s, st, p + at, length);
    else if (pad > 0)
        memmove(p + at, p + kFrameHead, length);
    memcpy(p, framehd, kFrameHead);
    if (pad > 0) {
        p[kFrameHead] = (uint8_t)(pad - 1);
        memset(p + at + length, 0, pad - 1);
    }
    s->wbuf.len += total;
    return 0;
}

void submit_head(h2_session *s, h2_stream *st) {
    ng_nv nva[H2_MAX_RESPONSE_FIELDS + 1];
    char status[8];
    snprintf(status, sizeof(status), "%03d", st->status % 1000);
    nva[0] = {(uint8_t *)":status", (uint8_t *)status, 7, 3, 0};
    size_t n = 1;
    for (int i = 0; i < st->num_rfields; i++) {
        const h2_field &f = st->rfields[i];
        // The head stays as it is until the stream is gone: the library need not copy it.
        nva[n++] = {(uint8_t *)st->rhead + f.name, (uint8_t *)st->rhead + f.value,
                    (size_t)f.name_len, (size_t)f.value_len,
                    NG_NV_FLAG_NO_COPY_NAME | NG_NV_FLAG_NO_COPY_VALUE};
    }
    st->head_ready = 0;
    st->head_submitted = 1;
    bool no_body = st->out_state == OUT_DISCARD ||
                   (st->released && st->out_len == st->out_off && !st->has_file);
    int rc;
    if (no_body) {
        rc = ng_submit_response()(s->ng, st->id, nva, n, nullptr);
        st->eof_sent = 1;
        if (!st->end_stream)
            st->rst_code = NG_NO_ERROR + 1;
    } else {
        ng_data_provider prd;
        prd.source.ptr = st;
        prd.read_callback = read_body;
        rc = ng_submit_response()(s->ng, st->id, nva, n, &prd);
    }
    if (rc != 0)
        st->rst_code = NG_INTERNAL_ERROR + 1;
}

// What the streams' workers left for the session: heads, bytes, window, resets. Lock held.
void process_streams(h2_session *s, int64_t now) {
    for (h2_stream *st = s->streams, *next; st != nullptr; st = next) {
        next = st->next;
        if (!st->ng_open)
            continue;
        if (st->rst_code != 0 && !st->rst_sent) {
            ng_submit_rst_stream()(s->ng, NG_FLAG_NONE, st->id, (uint32_t)(st->rst_code - 1));
            st->rst_sent = 1;
        }
        if (st->rst_sent)
            continue;
        if (st->to_consume > 0) {
            ng_consume()(s->ng, st->id, st->to_consume);
            st->to_consume = 0;
        }
        if (st->info_status != 0 && !st->head_submitted) {
            char status[8];
            snprintf(status, sizeof(status), "%03d", st->info_status % 1000);
            ng_nv nv = {(uint8_t *)":status", (uint8_t *)status, 7, 3, 0};
            ng_submit_headers()(s->ng, NG_FLAG_NONE, st->id, nullptr, &nv, 1, nullptr);
        }
        st->info_status = 0;
        if (st->head_ready && !st->head_submitted) {
            submit_head(s, st);
        } else if (st->head_submitted && st->deferred &&
                   (st->out_len > st->out_off || st->released || st->file_left > 0)) {
            st->deferred = 0;
            ng_resume_data()(s->ng, st->id);
        }
        if (st->released && !st->head_submitted && !st->head_ready) {
            // The handler ended without a complete head: there is no answer to give.
            ng_submit_rst_stream()(s->ng, NG_FLAG_NONE, st->id, NG_INTERNAL_ERROR);
            st->rst_sent = 1;
        } else if (st->released && s->timeout_ms > 0 && now - st->released_ms > s->timeout_ms) {
            // The peer does not take the rest of the answer (its window stays shut).
            ng_submit_rst_stream()(s->ng, NG_FLAG_NONE, st->id, NG_CANCEL);
            st->rst_sent = 1;
        }
    }
    dispatch_pending(s);
}

// ---- socket I/O, non-blocking ----

enum { IO_AGAIN_READ = -2, IO_AGAIN_WRITE = -3 };

int sock_read(hs_connection *conn, char *buf, int len) {
    note_socket_read(); // what the loop remembers of password files is checked again
    if (conn->ssl != nullptr) {
        int n = tls_read_step(conn->ssl, buf, len);
        return n == TLS_WANT_READ ? IO_AGAIN_READ : n == TLS_WANT_WRITE ? IO_AGAIN_WRITE : n;
    }
    ssize_t r;
    do {
        r = recv(conn->conn_socket.sock, buf, (size_t)len, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? IO_AGAIN_READ : -1;
    return (int)r;
}

int sock_write(hs_connection *conn, const char *buf, int len) {
    if (conn->ssl != nullptr) {
        int n = tls_write_step(conn->ssl, buf, len);
        return n == TLS_WANT_READ ? IO_AGAIN_READ : n == TLS_WANT_WRITE ? IO_AGAIN_WRITE : n;
    }
    ssize_t r;
    do {
        r = send(conn->conn_socket.sock, buf, (size_t)len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? IO_AGAIN_WRITE : -1;
    return (int)r;
}

bool out_reserve(out_buffer *b, size_t n) {
    if (b->len + n <= b->cap)
        return true;
    if (b->off > 0) {
        // What went out already makes room: the unsent rest moves to the front, so that the
        // buffer holds at most what gather_output lets pile up.
        memmove(b->data, b->data + b->off, b->len - b->off);
        b->len -= b->off;
        b->off = 0;
    }
    if (b->len + n > b->cap) {
        size_t cap = b->cap ? b->cap : 32768;
        while (cap < b->len + n)
            cap *= 2;
        char *d = static_cast<char *>(realloc(b->data, cap));
        if (d == nullptr)
            return false;
        b->data = d;
        b->cap = cap;
    }
    return true;
}

bool out_append(out_buffer *b, const uint8_t *p, size_t n) {
    if (!out_reserve(b, n))
        return false;
    memcpy(b->data + b->len, p, n);
    b->len += n;
    return true;
}

hs_connection *run_task(loop_task *task);

h2_session *new_session(hs_connection *conn) {
    h2_session *s = static_cast<h2_session *>(calloc(1, sizeof(h2_session)));
    if (s == nullptr)
        return nullptr;
    s->ctx = conn->ctx;
    s->conn = conn;
    s->loop = conn->park.loop;
    s->task.run = run_task;
    s->serve_local = loop_may_serve(s->ctx);
    peer_addr_to_string(s->peer_addr, sizeof(s->peer_addr), &conn->conn_socket.remote_sa);
    s->peer_ipv4 = peer_ipv4(&conn->conn_socket.remote_sa, nullptr);
    s->peer_port = sockaddr_port(&conn->conn_socket.remote_sa);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int ok = pthread_mutex_init(&s->lock, nullptr) == 0;
    if (ok && pthread_cond_init(&s->cond, &attr) != 0) {
        pthread_mutex_destroy(&s->lock);
        ok = 0;
    }
    pthread_condattr_destroy(&attr);
    s->rbuf = ok ? static_cast<char *>(malloc(kReadChunk)) : nullptr;
    if (s->rbuf == nullptr) {
        if (ok) {
            pthread_cond_destroy(&s->cond);
            pthread_mutex_destroy(&s->lock);
        }
        free(s);
        return nullptr;
    }
    // Streams of one connection run on workers side by side, never more than the streams the
    // peer may open.
    s->max_running = s->ctx->settings.num_threads < 1 ? 1 : s->ctx->settings.num_threads;
    if (s->max_running > H2_MAX_CONCURRENT_STREAMS)
        s->max_running = H2_MAX_CONCURRENT_STREAMS;
    s->timeout_ms = s->ctx->settings.request_timeout_ms;
    s->tokens_ms = now_ms();
    s->rst_tokens = kRstLimit.burst;
    s->settings_tokens = kSettingsLimit.burst;
    s->ping_tokens = kPingLimit.burst;
    s->empty_data_tokens = kEmptyDataLimit.burst;
    s->priority_tokens = kPriorityLimit.burst;
    s->refused_tokens = kRefusedLimit.burst;
    s->now = s->last_read = s->last_write = now_ms();
    return s;
}

int make_library_session(h2_session *s) {
    ng_callbacks *cbs = nullptr;
    ng_option *opt = nullptr;
    if (ng_callbacks_new()(&cbs) != 0)
        return 0;
    if (ng_option_new()(&opt) != 0) {
        ng_callbacks_del()(cbs);
        return 0;
    }
    ng_set_on_begin_frame()(cbs, on_begin_frame);
    ng_set_on_begin_headers()(cbs, on_begin_headers);
    ng_set_on_header()(cbs, on_header);
    ng_set_on_frame_recv()(cbs, on_frame_recv);
    ng_set_on_data_chunk_recv()(cbs, on_data_chunk);
    ng_set_on_stream_close()(cbs, on_stream_close);
    if (ng_set_send_data() != nullptr) {
        ng_set_send_data()(cbs, send_data);
        s->direct_data = 1;
    }
    // Window goes back to the peer only as handlers read: a body nobody reads stays bounded.
    ng_option_set_no_auto_window_update()(opt, 1);
    if (ng_option_set_max_settings() != nullptr)
        ng_option_set_max_settings()(opt, 32);
    if (ng_option_set_max_outbound_ack() != nullptr)
        ng_option_set_max_outbound_ack()(opt, 1000);
    if (ng_option_set_stream_reset_rate_limit() != nullptr)
        ng_option_set_stream_reset_rate_limit()(opt, 2 * (uint64_t)kRstLimit.burst,
                                                2 * (uint64_t)kRstLimit.rate);
    if (ng_option_set_max_continuations() != nullptr)
        ng_option_set_max_continuations()(opt, kMaxContinuations);
    int rc = ng_server_new2()(&s->ng, cbs, s, opt);
    ng_option_del()(opt);
    ng_callbacks_del()(cbs);
    if (rc != 0) {
        s->ng = nullptr;
        return 0;
    }
    // RFC 9218 2.1: the peer is told that RFC 7540 priorities are not used; the library then
    // keeps no dependency tree of the streams. A build of the library that does not know the
    // setting gets the other three.
    ng_settings_entry iv[4] = {
        {NG_SETTINGS_MAX_CONCURRENT_STREAMS, H2_MAX_CONCURRENT_STREAMS},
        {NG_SETTINGS_INITIAL_WINDOW_SIZE, H2_STREAM_WINDOW},
        {NG_SETTINGS_MAX_HEADER_LIST_SIZE, H2_MAX_HEADER_LIST},
        {NG_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    if ((ng_submit_settings()(s->ng, NG_FLAG_NONE, iv, 4) != 0 &&
         ng_submit_settings()(s->ng, NG_FLAG_NONE, iv, 3) != 0) ||
        ng_set_local_window_size()(s->ng, NG_FLAG_NONE, 0, H2_CONNECTION_WINDOW) != 0) {
        ng_session_del()(s->ng);
        s->ng = nullptr;
        return 0;
    }
    return 1;
}

// Ends the session on its loop: the library's session goes, streams without a worker go, the
// connection is the loop's alone again, and the last holder of the record frees it.
void end_session(h2_session *s) {
    free(s->wbuf.data);
    free(s->rbuf);
    s->wbuf = out_buffer{};
    s->rbuf = nullptr;
    if (s->conn != nullptr) {
        s->conn->park.wake_fn = nullptr;
        s->conn->park.wake_data = nullptr;
    }
    pthread_mutex_lock(&s->lock);
    if (s->ng != nullptr)
        ng_session_del()(s->ng);
    s->ng = nullptr;
    s->dead = 1;
    s->conn = nullptr;
    s->pending_first = s->pending_last = nullptr;
    // Streams the loop had still to answer go with the session.
    for (h2_stream *st = s->local_first; st != nullptr; st = st->next_local) {
        st->queued = 0;
        s->running--;
    }
    s->local_first = s->local_last = nullptr;
    for (h2_stream *st = s->streams, *next; st != nullptr; st = next) {
        next = st->next;
        st->ng_open = 0;
        st->reset = 1;
        st->pending = 0;
        if (!st->queued)
            free_stream(s, st);
    }
    pthread_cond_broadcast(&s->cond);
    int last = session_finished(s);
    pthread_mutex_unlock(&s->lock);
    if (last)
        free_session(s);
}

// The loop task a stream's worker posts: the session is driven, unless it is over already.
hs_connection *run_task(loop_task *task) {
    h2_session *s =
        reinterpret_cast<h2_session *>(reinterpret_cast<char *>(task) - offsetof(h2_session, task));
    pthread_mutex_lock(&s->lock);
    s->wake_sent = 0;
    hs_connection *conn = s->dead ? nullptr : s->conn;
    int last = session_finished(s);
    pthread_mutex_unlock(&s->lock);
    if (last)
        free_session(s);
    return conn;
}

// Queues GOAWAY (RFC 9113 6.8) and gives the peer a short time to take it.
void say_goaway(h2_session *s, uint32_t code) {
    s->closing = 1;
    s->end_by = s->now + kStopFlushMs;
    pthread_mutex_lock(&s->lock);
    ng_terminate_session()(s->ng, code);
    pthread_mutex_unlock(&s->lock);
}

// What the streams left goes to the library, and the library's frames into the output buffer.
void gather_output(h2_session *s) {
    pthread_mutex_lock(&s->lock);
    process_streams(s, s->now);
    s->more = 0;
    s->data_held = 0;
    while (!(s->more = s->wbuf.len - s->wbuf.off >= kWriteHigh)) {
        const uint8_t *data = nullptr;
        ssize_t n = ng_mem_send()(s->ng, &data);
        if (n < 0)
            s->fatal = 1;
        if (n <= 0)
            break;
        if (!out_append(&s->wbuf, data, (size_t)n)) {
            s->fatal = 1;
            break;
        }
    }
    s->more = s->more || s->data_held;
    s->want_read = ng_want_read()(s->ng);
    s->want_write = ng_want_write()(s->ng);
    pthread_mutex_unlock(&s->lock);
}

// Writes what the socket takes without blocking.
void flush_output(h2_session *s) {
    out_buffer *b = &s->wbuf;
    s->wait_out = s->wait_in = 0;
    // Over TLS every record is a write of its own. More than one goes out corked: the kernel
    // then sends them in full segments, not a segment (and a wake-up of the peer) per record.
    int sock = s->conn->conn_socket.sock;
    int cork = s->conn->ssl != nullptr && b->len - b->off > kRecordPayload;
    if (cork)
        setsockopt(sock, IPPROTO_TCP, TCP_CORK, &cork, sizeof(cork));
    while (b->off < b->len) {
        size_t left = b->len - b->off;
        int k = left > (size_t)(1 << 20) ? (1 << 20) : (int)left;
        int n = sock_write(s->conn, b->data + b->off, k);
        if (n > 0) {
            b->off += (size_t)n;
            s->last_write = s->now;
            continue;
        }
        if (n == IO_AGAIN_WRITE)
            s->wait_out = 1;
        else if (n == IO_AGAIN_READ)
            s->wait_in = 1;
        else
            s->fatal = 1;
        break;
    }
    if (cork) {
        int off = 0;
        setsockopt(sock, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
    }
    if (b->off == b->len)
        b->off = b->len = 0;
}

// 1 when the session is over; may queue a GOAWAY first (stop, idle).
int session_over(h2_session *s) {
    bool flushed = s->wbuf.len == 0;
    if (s->fatal || (flushed && !s->want_read && !s->want_write) || (s->peer_closed && flushed))
        return 1;
    if (s->closing)
        return s->now > s->end_by || (s->calm && flushed);
    if (stop_requested(s->ctx) != 0) {
        say_goaway(s, NG_NO_ERROR);
        return 0;
    }
    // An idle connection is closed as a kept-alive HTTP/1.1 one would be.
    pthread_mutex_lock(&s->lock);
    int streams = s->num_streams;
    pthread_mutex_unlock(&s->lock);
    if (streams == 0 && s->timeout_ms > 0 && s->now - s->last_read > s->timeout_ms) {
        say_goaway(s, NG_NO_ERROR);
        return 0;
    }
    // A peer that takes nothing for the time limit is gone.
    if (!flushed && s->timeout_ms > 0 && s->now - s->last_write > s->timeout_ms)
        return 1;
    return s->calm && flushed;
}

// Hands bytes to the library; after a protocol error (its GOAWAY is queued by the library or
// by calm_down) nothing more is read.
void take_input(h2_session *s, const char *buf, size_t n) {
    pthread_mutex_lock(&s->lock);
    ssize_t used = ng_mem_recv()(s->ng, (const uint8_t *)buf, n);
    pthread_mutex_unlock(&s->lock);
    if (used < 0)
        s->peer_closed = 1;
}

// Reads what is there, a bounded amount per drive, and none while the answers pile up
// unsent (the peer does not read them).
void read_input(h2_session *s) {
    s->again = 0;
    for (int round = 0; round < kReadRounds; round++) {
        if (s->peer_closed || !s->want_read || s->wbuf.len - s->wbuf.off >= kWriteHigh)
            return;
        hs_connection *conn = s->conn;
        conn->park.ready_in = 1; // a TLS read that empties the socket clears it (tls_edges)
        int n = sock_read(conn, s->rbuf, kReadChunk);
        if (n == IO_AGAIN_READ || n == IO_AGAIN_WRITE)
            return;
        if (n <= 0) {
            s->peer_closed = 1;
            return;
        }
        s->last_read = s->now;
        take_input(s, s->rbuf, (size_t)n);
        // A short plain read took all there was; so did a TLS read that emptied the socket,
        // unless whole records are left inside the TLS layer. Either way no read finds nothing.
        if (conn->ssl == nullptr
                ? n < kReadChunk
                : conn->park.tls_edges && !conn->park.ready_in && tls_pending(conn->ssl) == 0)
            return;
    }
    s->again = 1;
}

// The requests the loop answers itself, one after the other; one that needs application code
// after all goes to the workers.
void serve_local_streams(h2_session *s, char *scratch) {
    while (s->local_first != nullptr) {
        pthread_mutex_lock(&s->lock);
        bool full = s->held >= H2_MAX_HELD;
        pthread_mutex_unlock(&s->lock);
        if (full)
            return; // the rest waits until the peer has taken some (a later drive)
        h2_stream *st = s->local_first;
        s->local_first = st->next_local;
        if (s->local_first == nullptr)
            s->local_last = nullptr;
        st->next_local = nullptr;
        hs_connection *conn = st->conn;
        if (serve_stream_on_loop(conn, scratch) != LOOP_TO_WORKER) {
            http2_stream_end(conn); // frees the record
            continue;
        }
        pthread_mutex_lock(&s->lock);
        st->on_loop = 0;
        st->queued = 0;
        s->running--;
        queue_for_worker(s, st);
        pthread_mutex_unlock(&s->lock);
    }
}

// One round of the session on its loop: input, answers, output; what it waits for next.
int drive(h2_session *s, char *scratch) {
    s->now = now_ms();
    read_input(s);
    serve_local_streams(s, scratch);
    for (int round = 0; round < kWriteRounds; round++) {
        gather_output(s);
        flush_output(s);
        if (!(s->wbuf.len == 0 && s->more))
            break; // the library has more right away only when the buffer filled and went out
    }
    if (session_over(s)) {
        end_session(s);
        return SESSION_OVER;
    }
    if (s->closing) {
        // A GOAWAY queued just now goes out at once.
        gather_output(s);
        flush_output(s);
    }
    int want = 0;
    size_t unsent = s->wbuf.len - s->wbuf.off;
    if ((s->want_read && !s->peer_closed && unsent < kWriteHigh) || s->wait_in)
        want |= SESSION_READ;
    if (s->wait_out || s->again || (s->more && unsent == 0))
        want |= SESSION_WRITE; // again: an almost always writable socket drives it once more
    // The next look at the clocks: the GOAWAY's end, the streams' and the writer's time limits
    // (a slice while there are any), else the idle time limit.
    pthread_mutex_lock(&s->lock);
    int streams = s->num_streams;
    pthread_mutex_unlock(&s->lock);
    int64_t next = INT64_MAX;
    if (s->closing)
        next = s->end_by + 1;
    else if (streams > 0 || unsent > 0)
        next = s->now + kPollSliceMs;
    else if (s->timeout_ms > 0)
        next = s->last_read + s->timeout_ms + 1;
    s->conn->park.deadline_ms = next;
    return want == 0 ? SESSION_READ : want;
}

// The engine closes the connection (the server stops, the loop cannot keep it): a GOAWAY is
// offered to the socket once, without waiting, and the session ends.
int session_closing(hs_connection *conn, int reason) {
    (void)reason;
    h2_session *s = static_cast<h2_session *>(conn->park.wake_data);
    if (s == nullptr)
        return 0;
    s->now = now_ms();
    pthread_mutex_lock(&s->lock);
    ng_terminate_session()(s->ng, NG_NO_ERROR);
    pthread_mutex_unlock(&s->lock);
    gather_output(s);
    flush_output(s);
    end_session(s);
    return 0;
}

int start_session(hs_connection *conn, char *scratch) {
    h2_session *s = new_session(conn);
    if (s == nullptr)
        return SESSION_OVER;
    if (!make_library_session(s)) {
        end_session(s);
        return SESSION_OVER;
    }
    conn->park.wake_fn = session_closing;
    conn->park.wake_data = s;
    // The bytes the head reader took: the preface and whatever followed it.
    if (conn->buffered_len > 0)
        take_input(s, conn->buf, (size_t)conn->buffered_len);
    release_conn_buffer(conn);
    return drive(s, scratch);
}

int drive_session(hs_connection *conn, char *scratch) {
    h2_session *s = static_cast<h2_session *>(conn->park.wake_data);
    return s != nullptr ? drive(s, scratch) : SESSION_OVER;
}

} // namespace

const struct http2_hooks *http2_offer(const hs_context *ctx) {
    static const http2_hooks hooks = {http2_preface,     start_session,      drive_session,
                                      http2_select_alpn, http2_stream_begin, http2_stream_end,
                                      http2_read,        http2_write,        http2_send_file,
                                      http2_answer_head, http2_send_chunk};
    (void)ctx; // every server of the process may: sessions hold no worker
    return http2_loaded() ? &hooks : nullptr;
}

int http2_select_alpn(const hs_context *ctx, const unsigned char *in, unsigned int inlen,
                      const unsigned char **out, unsigned char *outlen) {
    const unsigned char *h1 = nullptr;
    for (unsigned int i = 0; i < inlen;) {
        unsigned int n = in[i];
        if (n == 0 || i + 1 + n > inlen)
            break;
        const unsigned char *p = in + i + 1;
        if (n == 2 && memcmp(p, "h2", 2) == 0 && ctx->http2 != nullptr) {
            *out = p;
            *outlen = 2;
            return 1;
        }
        if (n == 8 && memcmp(p, "http/1.1", 8) == 0 && h1 == nullptr)
            h1 = p;
        i += 1 + n;
    }
    if (h1 == nullptr)
        return 0;
    *out = h1;
    *outlen = 8;
    return 1;
}

int http2_preface(const char *buf, int len) {
    if (buf == nullptr || len < kHeadPrefaceLen)
        return 0;
    int n = len < kPrefaceLen ? len : kPrefaceLen;
    return memcmp(buf, kPreface, (size_t)n) == 0;
}

} // namespace tavrin
