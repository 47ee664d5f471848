// The HTTP/2 session of one connection, on the worker that found the client preface: bytes
// between the socket and libnghttp2, complete request heads handed to the workers as streams,
// answers taken from the streams into DATA frames, and the limits on what a peer may make the
// server do (RFC 9113 10.5 and the floods that section names).
#include "session.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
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
// What the session reads and writes per round, and the output it holds before it stops
// taking more from the library (the peer is not reading).
constexpr int kReadChunk = 16384;
constexpr size_t kWriteHigh = 65536;
// How often the session looks at the stop flag and its deadlines while nothing happens.
constexpr int kPollSliceMs = 100;
// A stopping server sends GOAWAY and gives the peer this long to take it.
constexpr int kStopFlushMs = 200;
// A session holds its worker while the connection is open. When no worker is spare, one that
// has had no stream for this long says GOAWAY, so that idle HTTP/2 connections cannot keep
// every worker from other peers; the client opens a new connection when it needs one.
constexpr int kIdleWhenBusyMs = 1000;

double refilled(double tokens, bucket_limit lim, double seconds) {
    double t = tokens + seconds * lim.rate;
    return t > lim.burst ? lim.burst : t;
}

// Takes one token from a bucket; false when the peer is over its limit.
bool spend(h2_session *s, double *bucket) {
    int64_t now = h2_now_ms();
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

char *dup_bytes(const uint8_t *p, size_t n) {
    char *d = static_cast<char *>(malloc(n + 1));
    if (d != nullptr) {
        memcpy(d, p, n);
        d[n] = '\0';
    }
    return d;
}

bool name_is(const uint8_t *name, size_t len, const char *want) {
    return len == strlen(want) && memcmp(name, want, len) == 0;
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
    st->released_ms = h2_now_ms();
    if (!st->end_stream)
        st->rst_code = NG_NO_ERROR + 1;
    if (!spend(s, &s->refused_tokens))
        calm_down(s);
}

void drop_gathered(h2_stream *st) {
    free(st->method);
    free(st->path);
    free(st->authority);
    free(st->host);
    free(st->fields);
    free(st->cookie);
    st->method = st->path = st->authority = st->host = st->fields = st->cookie = nullptr;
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

// The request head is complete: it becomes the head of a connection record of its own, which
// a worker serves like any other request.
void start_request(h2_session *s, h2_stream *st) {
    if (st->too_large) {
        drop_gathered(st);
        refuse_too_large(s, st);
        return;
    }
    hs_connection *conn = new_connection(s->ctx, &s->conn->conn_socket);
    char *buf = static_cast<char *>(malloc(MAX_REQUEST_SIZE));
    if (conn == nullptr || buf == nullptr) {
        free(buf);
        if (conn != nullptr)
            free_connection(conn);
        drop_gathered(st);
        st->rst_code = NG_INTERNAL_ERROR + 1;
        return;
    }
    conn->conn_socket.sock = -1;
    conn->buf = buf;
    const char *host = st->authority != nullptr ? st->authority : st->host;
    int n = snprintf(buf, MAX_REQUEST_SIZE, "%s %s HTTP/2\r\n", st->method ? st->method : "",
                     st->path ? st->path : "");
    if (host != nullptr && n < MAX_REQUEST_SIZE)
        n += snprintf(buf + n, (size_t)(MAX_REQUEST_SIZE - n), "Host: %s\r\n", host);
    if (st->fields_len > 0 && n + (int)st->fields_len < MAX_REQUEST_SIZE) {
        memcpy(buf + n, st->fields, st->fields_len);
        n += (int)st->fields_len;
    } else if (st->fields_len > 0) {
        n = MAX_REQUEST_SIZE;
    }
    if (st->cookie != nullptr && n < MAX_REQUEST_SIZE)
        n += snprintf(buf + n, (size_t)(MAX_REQUEST_SIZE - n), "Cookie: %s\r\n", st->cookie);
    if (n < MAX_REQUEST_SIZE - 2) {
        memcpy(buf + n, "\r\n", 2);
        n += 2;
    } else {
        n = MAX_REQUEST_SIZE;
    }
    drop_gathered(st);
    if (n >= MAX_REQUEST_SIZE) {
        free_connection(conn);
        refuse_too_large(s, st);
        return;
    }
    conn->head_len = n;
    conn->buffered_len = n;
    conn->h2 = st;
    conn->park.wake_fn = h2_queued_closing;
    st->conn = conn;
    st->bodiless = st->end_stream;
    if (s->pending_last != nullptr)
        s->pending_last->next_pending = st;
    else
        s->pending_first = st;
    s->pending_last = st;
    st->pending = 1;
    dispatch_pending(s);
}

// ---- library callbacks (the session worker holds the lock throughout) ----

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
    if (s->num_streams < H2_MAX_STREAM_RECORDS && !s->calm && stop_requested(s->ctx) == 0)
        st = static_cast<h2_stream *>(calloc(1, sizeof(h2_stream)));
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
    return 0;
}

// Appends "name: value\r\n" to the gathered fields; false when they would not fit a head.
bool add_field(h2_stream *st, const uint8_t *name, size_t nlen, const uint8_t *value, size_t vlen) {
    if (st->fields == nullptr) {
        st->fields = static_cast<char *>(malloc(MAX_REQUEST_SIZE));
        if (st->fields == nullptr)
            return false;
    }
    size_t need = nlen + vlen + 4;
    if (st->fields_len + need >= MAX_REQUEST_SIZE)
        return false;
    char *p = st->fields + st->fields_len;
    memcpy(p, name, nlen);
    p += nlen;
    memcpy(p, ": ", 2);
    p += 2;
    memcpy(p, value, vlen);
    p += vlen;
    memcpy(p, "\r\n", 2);
    st->fields_len += need;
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
    h2_stream *st = stream_of(s, frame->hd.stream_id);
    if (st == nullptr || st->head_done)
        return 0; // trailer fields are not passed on
    // RFC 9113 6.5.2: the size of a field is its name and value plus 32. Counted on what the
    // decoder produced, so a small block that expands (an HPACK bomb) is caught as it grows.
    st->header_bytes += nlen + vlen + 32;
    if (st->header_bytes > H2_MAX_HEADER_LIST)
        st->too_large = 1;
    if (st->too_large)
        return 0;
    bool ok = true;
    if (nlen > 0 && name[0] == ':') {
        char **slot = nullptr;
        if (name_is(name, nlen, ":method"))
            slot = &st->method;
        else if (name_is(name, nlen, ":path"))
            slot = &st->path;
        else if (name_is(name, nlen, ":authority"))
            slot = &st->authority;
        if (slot != nullptr && *slot == nullptr)
            ok = (*slot = dup_bytes(value, vlen)) != nullptr;
    } else if (name_is(name, nlen, "host")) {
        if (st->host == nullptr)
            ok = (st->host = dup_bytes(value, vlen)) != nullptr;
    } else if (name_is(name, nlen, "cookie")) {
        ok = add_cookie(st, value, vlen);
    } else {
        ok = add_field(st, name, nlen, value, vlen);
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

// The data provider: answer bytes of a stream for DATA frames.
ssize_t read_body(ng_session *, int32_t, uint8_t *buf, size_t length, uint32_t *data_flags,
                  ng_data_source *source, void *user_data) {
    h2_session *s = static_cast<h2_session *>(user_data);
    h2_stream *st = static_cast<h2_stream *>(source->ptr);
    size_t avail = st->out_len - st->out_off;
    size_t n = avail < length ? avail : length;
    if (n > 0) {
        memcpy(buf, st->out + st->out_off, n);
        st->out_off += n;
        if (st->out_off == st->out_len)
            st->out_off = st->out_len = 0;
        pthread_cond_broadcast(&s->cond); // room for the handler
    }
    if (st->out_len == 0 && st->released) {
        *data_flags |= NG_DATA_FLAG_EOF;
        st->eof_sent = 1;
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

void submit_head(h2_session *s, h2_stream *st) {
    ng_nv nva[H2_MAX_RESPONSE_FIELDS + 1];
    char status[8];
    snprintf(status, sizeof(status), "%03d", st->status % 1000);
    nva[0] = {(uint8_t *)":status", (uint8_t *)status, 7, 3, 0};
    size_t n = 1;
    for (int i = 0; i < st->num_rfields; i++) {
        const h2_field &f = st->rfields[i];
        nva[n++] = {(uint8_t *)st->rhead + f.name, (uint8_t *)st->rhead + f.value,
                    (size_t)f.name_len, (size_t)f.value_len, 0};
    }
    st->head_ready = 0;
    st->head_submitted = 1;
    bool no_body = st->out_state == OUT_DISCARD || (st->released && st->out_len == st->out_off);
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
                   (st->out_len > st->out_off || st->released)) {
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

struct out_buffer {
    char *data;
    size_t off, len, cap;
};

bool out_append(out_buffer *b, const uint8_t *p, size_t n) {
    if (b->off > 0 && b->off == b->len)
        b->off = b->len = 0;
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
    memcpy(b->data + b->len, p, n);
    b->len += n;
    return true;
}

// Sessions a server runs at once: each holds a worker, and at least one worker must stay for
// the streams.
int max_sessions(const hs_context *ctx) { return ctx->settings.num_threads - 1; }

int session_room(const hs_context *ctx) {
    return __atomic_load_n(&ctx->http2_sessions, __ATOMIC_RELAXED) < max_sessions(ctx);
}

h2_session *new_session(hs_connection *conn) {
    h2_session *s = static_cast<h2_session *>(calloc(1, sizeof(h2_session)));
    if (s == nullptr)
        return nullptr;
    s->ctx = conn->ctx;
    s->conn = conn;
    s->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int ok = s->efd != -1 && pthread_mutex_init(&s->lock, nullptr) == 0;
    if (ok && pthread_cond_init(&s->cond, &attr) != 0) {
        pthread_mutex_destroy(&s->lock);
        ok = 0;
    }
    pthread_condattr_destroy(&attr);
    if (!ok) {
        if (s->efd != -1)
            close(s->efd);
        free(s);
        return nullptr;
    }
    int workers = s->ctx->settings.num_threads;
    // The session holds one worker itself; its streams may take the others, never more than
    // the streams the peer may open.
    s->max_running = workers - 1 < 1 ? 1 : workers - 1;
    if (s->max_running > H2_MAX_CONCURRENT_STREAMS)
        s->max_running = H2_MAX_CONCURRENT_STREAMS;
    s->timeout_ms = s->ctx->settings.request_timeout_ms;
    s->tokens_ms = h2_now_ms();
    s->rst_tokens = kRstLimit.burst;
    s->settings_tokens = kSettingsLimit.burst;
    s->ping_tokens = kPingLimit.burst;
    s->empty_data_tokens = kEmptyDataLimit.burst;
    s->priority_tokens = kPriorityLimit.burst;
    s->refused_tokens = kRefusedLimit.burst;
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
    ng_settings_entry iv[3] = {
        {NG_SETTINGS_MAX_CONCURRENT_STREAMS, H2_MAX_CONCURRENT_STREAMS},
        {NG_SETTINGS_INITIAL_WINDOW_SIZE, H2_STREAM_WINDOW},
        {NG_SETTINGS_MAX_HEADER_LIST_SIZE, H2_MAX_HEADER_LIST},
    };
    if (ng_submit_settings()(s->ng, NG_FLAG_NONE, iv, 3) != 0 ||
        ng_set_local_window_size()(s->ng, NG_FLAG_NONE, 0, H2_CONNECTION_WINDOW) != 0) {
        ng_session_del()(s->ng);
        s->ng = nullptr;
        return 0;
    }
    return 1;
}

void set_nonblocking(int fd, int on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags != -1)
        fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Ends the session: the library's session goes, streams without a worker go, and the last
// stream a worker still holds frees the record.
void end_session(h2_session *s) {
    pthread_mutex_lock(&s->lock);
    if (s->ng != nullptr)
        ng_session_del()(s->ng);
    s->ng = nullptr;
    s->dead = 1;
    s->pending_first = s->pending_last = nullptr;
    for (h2_stream *st = s->streams, *next; st != nullptr; st = next) {
        next = st->next;
        st->ng_open = 0;
        st->reset = 1;
        st->pending = 0;
        if (!st->queued)
            free_stream(s, st);
    }
    pthread_cond_broadcast(&s->cond);
    int last = s->num_streams == 0;
    pthread_mutex_unlock(&s->lock);
    if (last)
        free_session(s);
}

} // namespace

const struct http2_hooks *http2_offer(const hs_context *ctx) {
    static const http2_hooks hooks = {http2_preface,      serve_http2,      http2_select_alpn,
                                      http2_stream_begin, http2_stream_end, http2_read,
                                      http2_write};
    return ctx->settings.num_threads >= 2 && http2_loaded() ? &hooks : nullptr;
}

int http2_select_alpn(const hs_context *ctx, const unsigned char *in, unsigned int inlen,
                      const unsigned char **out, unsigned char *outlen) {
    const unsigned char *h1 = nullptr;
    for (unsigned int i = 0; i < inlen;) {
        unsigned int n = in[i];
        if (n == 0 || i + 1 + n > inlen)
            break;
        const unsigned char *p = in + i + 1;
        if (n == 2 && memcmp(p, "h2", 2) == 0 && ctx->http2 != nullptr && session_room(ctx)) {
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

namespace {

// The session worker's loop state.
struct session_loop {
    h2_session *s;
    hs_connection *conn;
    out_buffer wbuf;
    char *rbuf;
    int64_t now, last_read, last_write, end_by; // end_by: a GOAWAY goes out until then; 0 none
    int want_read, want_write, streams;
    int more;     // the output buffer filled up: the library may have more right away
    int wait_out; // the socket (or TLS) must become writable
    int wait_in;  // TLS must read before it can write
    int fatal, peer_closed, closing;
};

// Queues GOAWAY (RFC 9113 6.8) and gives the peer a short time to take it.
void say_goaway(session_loop *l, uint32_t code) {
    l->closing = 1;
    l->end_by = l->now + kStopFlushMs;
    pthread_mutex_lock(&l->s->lock);
    ng_terminate_session()(l->s->ng, code);
    pthread_mutex_unlock(&l->s->lock);
}

// What the streams left goes to the library, and the library's frames into the output buffer.
void gather_output(session_loop *l) {
    h2_session *s = l->s;
    pthread_mutex_lock(&s->lock);
    process_streams(s, l->now);
    l->more = 0;
    while (!(l->more = l->wbuf.len - l->wbuf.off >= kWriteHigh)) {
        const uint8_t *data = nullptr;
        ssize_t n = ng_mem_send()(s->ng, &data);
        if (n < 0)
            l->fatal = 1;
        if (n <= 0)
            break;
        if (!out_append(&l->wbuf, data, (size_t)n)) {
            l->fatal = 1;
            break;
        }
    }
    l->want_read = ng_want_read()(s->ng);
    l->want_write = ng_want_write()(s->ng);
    l->streams = s->num_streams;
    pthread_mutex_unlock(&s->lock);
}

// Writes what the socket takes without blocking.
void flush_output(session_loop *l) {
    out_buffer *b = &l->wbuf;
    l->wait_out = l->wait_in = 0;
    while (b->off < b->len) {
        size_t left = b->len - b->off;
        int k = left > (size_t)(1 << 20) ? (1 << 20) : (int)left;
        int n = sock_write(l->conn, b->data + b->off, k);
        if (n > 0) {
            b->off += (size_t)n;
            l->last_write = l->now;
            continue;
        }
        if (n == IO_AGAIN_WRITE)
            l->wait_out = 1;
        else if (n == IO_AGAIN_READ)
            l->wait_in = 1;
        else
            l->fatal = 1;
        break;
    }
    if (b->off == b->len)
        b->off = b->len = 0;
}

// 1 when the session is over; may queue a GOAWAY first (stop, idle).
int session_over(session_loop *l) {
    h2_session *s = l->s;
    hs_context *ctx = s->ctx;
    bool flushed = l->wbuf.len == 0;
    if (l->fatal || (flushed && !l->want_read && !l->want_write) || (l->peer_closed && flushed))
        return 1;
    if (l->closing)
        return l->now > l->end_by || (s->calm && flushed);
    if (stop_requested(ctx) != 0) {
        say_goaway(l, NG_NO_ERROR);
        return 0;
    }
    // An idle connection is closed as a kept-alive HTTP/1.1 one would be, and sooner while
    // other peers wait for a worker.
    int64_t idle = l->now - l->last_read;
    if (l->streams == 0 && ((s->timeout_ms > 0 && idle > s->timeout_ms) ||
                            (idle > kIdleWhenBusyMs && spare_workers(ctx) == 0))) {
        say_goaway(l, NG_NO_ERROR);
        return 0;
    }
    // A peer that takes nothing for the time limit is gone.
    if (!flushed && s->timeout_ms > 0 && l->now - l->last_write > s->timeout_ms)
        return 1;
    return s->calm && flushed;
}

// Waits for the socket or a stream; 1 when there is input to read.
int wait_for_events(session_loop *l) {
    hs_connection *conn = l->conn;
    struct pollfd fds[2];
    fds[0].fd = conn->conn_socket.sock;
    fds[0].events = 0;
    fds[0].revents = 0;
    if ((l->want_read && !l->peer_closed && l->wbuf.len < kWriteHigh) || l->wait_in)
        fds[0].events |= POLLIN;
    if (l->wait_out)
        fds[0].events |= POLLOUT;
    fds[1].fd = l->s->efd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    // Bytes inside the TLS layer never make the socket readable.
    if (conn->ssl != nullptr && (fds[0].events & POLLIN) && tls_pending(conn->ssl) > 0)
        return 1;
    if (poll(fds, 2, kPollSliceMs) < 0 && errno != EINTR)
        l->fatal = 1;
    if (fds[1].revents & POLLIN) {
        uint64_t v;
        if (read(l->s->efd, &v, sizeof(v)) < 0) {
            // it was read already: nothing is lost
        }
        pthread_mutex_lock(&l->s->lock);
        l->s->wake_sent = 0;
        pthread_mutex_unlock(&l->s->lock);
    }
    return (fds[0].events & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
}

// Hands bytes to the library; after a protocol error (its GOAWAY is queued by the library or
// by calm_down) nothing more is read.
void take_input(session_loop *l, const char *buf, size_t n) {
    pthread_mutex_lock(&l->s->lock);
    ssize_t used = ng_mem_recv()(l->s->ng, (const uint8_t *)buf, n);
    pthread_mutex_unlock(&l->s->lock);
    if (used < 0)
        l->peer_closed = 1;
}

// Reads what is there, a bounded amount per round.
void read_input(session_loop *l) {
    for (int round = 0; round < 4 && !l->peer_closed; round++) {
        int n = sock_read(l->conn, l->rbuf, kReadChunk);
        if (n == IO_AGAIN_READ || n == IO_AGAIN_WRITE)
            break;
        if (n <= 0) {
            l->peer_closed = 1;
            break;
        }
        l->last_read = h2_now_ms();
        take_input(l, l->rbuf, (size_t)n);
    }
}

void run_session(session_loop *l) {
    // The bytes the head reader took: the preface and whatever followed it.
    if (l->conn->buffered_len > 0)
        take_input(l, l->conn->buf, (size_t)l->conn->buffered_len);
    l->conn->buffered_len = 0;
    for (;;) {
        l->now = h2_now_ms();
        gather_output(l);
        flush_output(l);
        if (session_over(l))
            return;
        if (l->wbuf.len == 0 && l->more)
            continue; // the library has more to send right away
        if (wait_for_events(l))
            read_input(l);
        else if (l->fatal)
            return;
    }
}

} // namespace

void serve_http2(hs_connection *conn) {
    hs_context *ctx = conn->ctx;
    int sessions = __atomic_add_fetch(&ctx->http2_sessions, 1, __ATOMIC_RELAXED);
    h2_session *s = new_session(conn);
    if (s != nullptr && !make_library_session(s)) {
        end_session(s);
        s = nullptr;
    }
    char *rbuf = s != nullptr ? static_cast<char *>(malloc(kReadChunk)) : nullptr;
    if (rbuf != nullptr) {
        session_loop l = {};
        l.s = s;
        l.conn = conn;
        l.rbuf = rbuf;
        l.now = l.last_read = l.last_write = h2_now_ms();
        // Over the bound (ALPN stops offering "h2" there; a client with prior knowledge may
        // still come): GOAWAY before any stream, which the client may retry.
        if (sessions > max_sessions(ctx))
            say_goaway(&l, NG_NO_ERROR);
        set_nonblocking(conn->conn_socket.sock, 1);
        run_session(&l);
        set_nonblocking(conn->conn_socket.sock, 0);
        free(l.wbuf.data);
    }
    free(rbuf);
    if (s != nullptr)
        end_session(s);
    __atomic_sub_fetch(&ctx->http2_sessions, 1, __ATOMIC_RELAXED);
}

} // namespace tavrin
