// The stream adapter: a stream's connection record as its worker and handler see it. Reads take
// the request's DATA; the HTTP/1.1 answer a handler writes is cut into its head (a HEADERS
// frame without the connection-specific fields, RFC 9113 8.2.2) and its body (DATA, a chunked
// body decoded, its trailer fields a last HEADERS frame); waits for window are bounded by
// request_timeout_ms.
#include "session.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// One field line of an HTTP/1.1 head, from p to stop (its end before CR LF): the name is
// lowered in place and *v..*ve is the value without the blanks around it. False for an obsolete
// folded line or a line without a name.
bool split_field_line(char *p, char *stop, int *name_len, char **v, char **ve) {
    if (*p == ' ' || *p == '\t')
        return false;
    char *colon = static_cast<char *>(memchr(p, ':', (size_t)(stop - p)));
    if (colon == nullptr || colon == p)
        return false;
    *name_len = (int)(colon - p);
    for (int i = 0; i < *name_len; i++)
        p[i] = (char)lowercase(p + i);
    char *b = colon + 1;
    while (b < stop && (*b == ' ' || *b == '\t'))
        b++;
    char *e = stop;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t'))
        e--;
    *v = b;
    *ve = e;
    return true;
}

// Waits are cut into slices so that a stop is seen within one.
constexpr int kWaitSliceMs = 100;

int stopping(const h2_session *s) { return stop_requested(s->ctx) != 0; }

// Waits on the session's condition (lock held) for at most ms.
void wait_a_while(h2_session *s, int ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&s->cond, &s->lock, &ts);
}

// Waits one slice; false once the deadline (0: none) has passed.
bool wait_until(h2_session *s, int64_t deadline) {
    int64_t now = now_ms();
    if (deadline > 0 && now >= deadline)
        return false;
    int ms = kWaitSliceMs;
    if (deadline > 0 && deadline - now < ms)
        ms = (int)(deadline - now);
    wait_a_while(s, ms > 0 ? ms : 1);
    return true;
}

int64_t deadline_from_now(const h2_session *s) {
    return s->timeout_ms > 0 ? now_ms() + s->timeout_ms : 0;
}

// The field name (n bytes) is want, in any case.
bool lower_is(const char *p, int n, const char *want) {
    return n == (int)strlen(want) && hs_strncasecmp(p, want, (size_t)n) == 0;
}

// Fields that belong to one HTTP/1.1 connection and are not carried over (RFC 9113 8.2.2).
bool connection_specific(const char *name, int n) {
    switch (n) { // by length first: every field of every answer is looked at
    case 2:
        return lower_is(name, n, "te");
    case 7:
        return lower_is(name, n, "upgrade");
    case 10:
        return lower_is(name, n, "connection") || lower_is(name, n, "keep-alive");
    case 16:
        return lower_is(name, n, "proxy-connection");
    case 17:
        return lower_is(name, n, "transfer-encoding");
    default:
        return false;
    }
}

// The value (n bytes) names the chunked coding, in any case.
bool mentions_chunked(const char *v, int n) {
    for (int i = 0; i + 7 <= n; i++)
        if (hs_strncasecmp(v + i, "chunked", 7) == 0)
            return true;
    return false;
}

void fail_stream(h2_stream *st, int code) {
    if (st->rst_code == 0)
        st->rst_code = code + 1;
    st->reset = 1;
}

// Room for n more bytes of the answer head, which never grows past MAX_REQUEST_SIZE (a head
// larger than a request may be); false when there is none.
bool rhead_room(h2_stream *st, int n) {
    int need = st->rhead_len + n;
    if (need > MAX_REQUEST_SIZE)
        return false;
    if (need <= st->rhead_cap)
        return true;
    // Most answer heads take a few hundred bytes.
    int cap = st->rhead_cap > 0 ? st->rhead_cap : 512;
    while (cap < need)
        cap *= 2;
    if (cap > MAX_REQUEST_SIZE)
        cap = MAX_REQUEST_SIZE;
    char *grown = static_cast<char *>(realloc(st->rhead, (size_t)cap));
    if (grown == nullptr)
        return false;
    st->rhead = grown;
    st->rhead_cap = cap;
    return true;
}

// A slot for one more field of the answer head; NULL when it has as many as it may carry (or
// no memory is left).
h2_field *next_rfield(h2_stream *st) {
    if (st->num_rfields >= H2_MAX_RESPONSE_FIELDS)
        return nullptr;
    if (st->num_rfields == st->rfields_cap) {
        int cap = st->rfields_cap > 0 ? 2 * st->rfields_cap : 16;
        if (cap > H2_MAX_RESPONSE_FIELDS)
            cap = H2_MAX_RESPONSE_FIELDS;
        h2_field *grown =
            static_cast<h2_field *>(realloc(st->rfields, (size_t)cap * sizeof(h2_field)));
        if (grown == nullptr)
            return nullptr;
        st->rfields = grown;
        st->rfields_cap = cap;
    }
    return &st->rfields[st->num_rfields++];
}

// Parses the complete head in st->rhead (head_end bytes): status and fields. False when it is
// not an HTTP/1.x answer head.
bool parse_answer_head(h2_stream *st, int *chunked) {
    char *h = st->rhead;
    int end = st->head_end;
    *chunked = 0;
    if (end < 12 || memcmp(h, "HTTP/", 5) != 0)
        return false;
    char *sp = static_cast<char *>(memchr(h, ' ', (size_t)end));
    if (sp == nullptr || sp + 4 > h + end)
        return false;
    int status = 0;
    for (int i = 1; i <= 3; i++) {
        if (sp[i] < '0' || sp[i] > '9')
            return false;
        status = status * 10 + (sp[i] - '0');
    }
    if (status < 100)
        return false;
    st->status = status;
    st->num_rfields = 0;
    char *line = static_cast<char *>(memchr(h, '\n', (size_t)end));
    while (line != nullptr && line + 1 < h + end) {
        char *p = line + 1;
        char *eol = static_cast<char *>(memchr(p, '\n', (size_t)(h + end - p)));
        if (eol == nullptr)
            break;
        line = eol;
        char *stop = eol > p && eol[-1] == '\r' ? eol - 1 : eol;
        if (stop == p)
            break; // the empty line
        int name_len;
        char *v, *ve;
        if (!split_field_line(p, stop, &name_len, &v, &ve))
            continue;
        if (lower_is(p, name_len, "transfer-encoding") && mentions_chunked(v, (int)(ve - v)))
            *chunked = 1;
        h2_field *f = connection_specific(p, name_len) ? nullptr : next_rfield(st);
        if (f == nullptr)
            continue;
        f->name = (int)(p - h);
        f->name_len = name_len;
        f->value = (int)(v - h);
        f->value_len = (int)(ve - v);
    }
    return true;
}

// Appends bytes of the answer's trailer section (at most MAX_CHUNK_TRAILER, as the decoder
// bounds it); false when out of memory.
bool keep_trailer(h2_stream *st, const char *p, size_t n) {
    if (st->trailer == nullptr) {
        st->trailer = static_cast<char *>(malloc(MAX_CHUNK_TRAILER));
        if (st->trailer == nullptr)
            return false;
    }
    if (st->trailer_len + n > (size_t)MAX_CHUNK_TRAILER)
        return false;
    memcpy(st->trailer + st->trailer_len, p, n);
    st->trailer_len += n;
    return true;
}

// Takes answer bytes while the head is incomplete; returns how many belonged to the head.
int64_t take_head_bytes(h2_stream *st, const char *buf, int64_t len) {
    int room = MAX_REQUEST_SIZE - st->rhead_len;
    int k = len < room ? (int)len : room;
    if (k <= 0 || !rhead_room(st, k)) {
        fail_stream(st, NG_INTERNAL_ERROR); // a head larger than a request may be
        return len;
    }
    int old = st->rhead_len;
    memcpy(st->rhead + old, buf, (size_t)k);
    st->rhead_len += k;
    int from = old > 3 ? old - 3 : 0;
    int end = 0;
    for (int i = from; i + 3 < st->rhead_len; i++) {
        if (st->rhead[i] == '\r' && st->rhead[i + 1] == '\n' && st->rhead[i + 2] == '\r' &&
            st->rhead[i + 3] == '\n') {
            end = i + 4;
            break;
        }
    }
    if (end == 0)
        return k;
    int64_t used = end - old;
    st->rhead_len = end;
    st->head_end = end;
    int chunked = 0;
    if (!parse_answer_head(st, &chunked)) {
        fail_stream(st, NG_INTERNAL_ERROR);
        return len;
    }
    if (st->status < 200) {
        // An interim answer (100 Continue, 103 Early Hints): its own HEADERS frame, then the
        // next head. 101 has no meaning in HTTP/2 (RFC 9113 8.6) and is dropped.
        if (st->status != 101)
            st->info_status = st->status;
        st->rhead_len = st->head_end = 0;
        st->num_rfields = 0;
        return used;
    }
    const char *method = st->conn != nullptr ? st->conn->request_info.request_method : nullptr;
    if ((method != nullptr && strcmp(method, "HEAD") == 0) || st->status == 204 ||
        st->status == 304) {
        st->out_state = OUT_DISCARD;
    } else if (chunked) {
        chunk_decoder_init(&st->dec);
        st->out_state = OUT_CHUNKED;
    } else {
        st->out_state = OUT_BODY;
    }
    st->head_ready = 1;
    return used;
}

} // namespace

size_t trailer_fields(h2_stream *st, ng_nv *nva, size_t max) {
    size_t n = 0;
    char *p = st->trailer, *end = st->trailer + st->trailer_len;
    while (p != nullptr && p < end && n < max) {
        char *eol = static_cast<char *>(memchr(p, '\n', (size_t)(end - p)));
        if (eol == nullptr)
            break;
        char *stop = eol > p && eol[-1] == '\r' ? eol - 1 : eol;
        int name_len;
        char *v, *ve;
        if (split_field_line(p, stop, &name_len, &v, &ve) && !connection_specific(p, name_len))
            nva[n++] = {(uint8_t *)p, (uint8_t *)v, (size_t)name_len, (size_t)(ve - v), 0};
        p = eol + 1;
    }
    return n;
}

void wake_session(h2_session *s) {
    if (s->wake_sent || s->dead)
        return;
    s->wake_sent = 1;
    loop_post(s->loop, &s->task);
}

int session_finished(const h2_session *s) {
    return s->dead && s->num_streams == 0 && !s->wake_sent;
}

void drop_gathered(h2_stream *st) {
    free(st->gather);
    free(st->cookie);
    st->gather = st->cookie = nullptr;
    st->gather_len = st->gather_cap = st->cookie_len = 0;
    st->method_at = st->path_at = st->authority_at = st->host_at = 0;
}

void free_stream(h2_session *s, h2_stream *st) {
    if (s->block_stream == st) {
        s->block_stream = nullptr;
        s->block_id = 0;
    }
    for (h2_stream **pp = &s->streams; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == st) {
            *pp = st->next;
            s->num_streams--;
            break;
        }
    }
    if (st->pending) {
        h2_stream *prev = nullptr;
        for (h2_stream *p = s->pending_first; p != nullptr; prev = p, p = p->next_pending) {
            if (p != st)
                continue;
            if (prev != nullptr)
                prev->next_pending = st->next_pending;
            else
                s->pending_first = st->next_pending;
            if (s->pending_last == st)
                s->pending_last = prev;
            break;
        }
    }
    if (st->conn != nullptr && !st->queued)
        free_connection(st->conn);
    s->held -= st->out_len - st->out_off;
    if (st->has_file)
        close(st->file_fd);
    drop_gathered(st);
    free(st->in);
    free(st->rhead);
    free(st->rfields);
    free(st->out);
    free(st->trailer);
    free(st);
}

void free_session(h2_session *s) {
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->lock);
    free(s);
}

int h2_queued_closing(hs_connection *conn, int reason) {
    (void)reason;
    h2_stream *st = conn->h2;
    h2_session *s = st->sess;
    pthread_mutex_lock(&s->lock);
    // The engine closes and frees the record itself.
    st->conn = nullptr;
    st->queued = 0;
    st->released = 1;
    st->released_ms = now_ms();
    s->running--;
    if (!st->ng_open)
        free_stream(s, st);
    int last = session_finished(s);
    wake_session(s);
    pthread_mutex_unlock(&s->lock);
    if (last)
        free_session(s);
    return 0;
}

int http2_stream_begin(hs_connection *conn, int head_ok) {
    h2_stream *st = conn->h2;
    h2_session *s = st->sess;
    pthread_mutex_lock(&s->lock);
    int gone = st->reset || s->dead;
    pthread_mutex_unlock(&s->lock);
    if (gone)
        return 0;
    // A request without Content-Length has a body exactly when its HEADERS did not end the
    // stream; it runs to END_STREAM, as a chunked body runs to its last chunk.
    if (head_ok && conn->request_info.content_length < 0) {
        if (st->bodiless) {
            conn->req.body_length = 0;
        } else {
            conn->req.chunked = 1;
            conn->req.body_length = INT64_MAX;
        }
    }
    return 1;
}

void http2_stream_end(hs_connection *conn) {
    h2_stream *st = conn->h2;
    h2_session *s = st->sess;
    pthread_mutex_lock(&s->lock);
    st->released = 1;
    st->released_ms = now_ms();
    st->conn = nullptr;
    st->queued = 0;
    s->running--;
    // What the handler left unread goes back to the peer's window.
    st->to_consume += st->in_len - st->in_off;
    st->in_off = st->in_len = 0;
    // The loop that answered a stream itself gathers the answer next.
    int on_loop = st->on_loop;
    if (!st->ng_open)
        free_stream(s, st);
    int last = session_finished(s);
    if (!on_loop)
        wake_session(s);
    pthread_mutex_unlock(&s->lock);
    conn->h2 = nullptr;
    free_connection(conn);
    if (last)
        free_session(s);
}

int http2_read(hs_connection *conn, char *dst, size_t len) {
    h2_stream *st = conn->h2;
    h2_session *s = st->sess;
    if (!conn->req.chunked && conn->req.body_bytes_read >= conn->req.body_length)
        return 0;
    if (len == 0)
        return 0;
    if (len > (size_t)INT32_MAX)
        len = (size_t)INT32_MAX;
    if (!conn->req.chunked && (int64_t)len > conn->req.body_length - conn->req.body_bytes_read)
        len = (size_t)(conn->req.body_length - conn->req.body_bytes_read);
    pthread_mutex_lock(&s->lock);
    if (conn->req.continue_owed && conn->req.bytes_written == 0 && !st->head_ready &&
        !st->head_submitted) {
        // RFC 9110 10.1.1: the peer may wait for the interim answer before it sends the body.
        st->info_status = 100;
        wake_session(s);
    }
    conn->req.continue_owed = 0;
    int64_t deadline = deadline_from_now(s);
    int result = -1;
    for (;;) {
        if (st->in_len > st->in_off) {
            size_t n = st->in_len - st->in_off;
            if (n > len)
                n = len;
            memcpy(dst, st->in + st->in_off, n);
            st->in_off += n;
            st->to_consume += n;
            wake_session(s);
            conn->req.body_bytes_read += (int64_t)n;
            result = (int)n;
            break;
        }
        if (st->end_stream) {
            if (conn->req.chunked)
                conn->req.body_length =
                    conn->req.body_bytes_read; // now known, as after a last chunk
            result = 0;
            break;
        }
        if (st->reset || s->dead || stopping(s) || !wait_until(s, deadline))
            break;
    }
    pthread_mutex_unlock(&s->lock);
    return result;
}

namespace {

// A stream's worker has left something for the session (lock held). The loop that answers a
// stream itself gathers the answer right after, without being told.
void news_for_loop(h2_stream *st) {
    if (!st->on_loop)
        wake_session(st->sess);
}

} // namespace

int64_t http2_write(hs_connection *conn, const char *buf, int64_t len) {
    h2_stream *st = conn->h2;
    h2_session *s = st->sess;
    if (len <= 0)
        return 0;
    pthread_mutex_lock(&s->lock);
    int64_t taken = 0;
    int64_t deadline = deadline_from_now(s);
    while (taken < len && !st->reset && !s->dead && !stopping(s)) {
        if (st->out_state == OUT_HEAD) {
            taken += take_head_bytes(st, buf + taken, len - taken);
            news_for_loop(st);
            continue;
        }
        if (st->out_state == OUT_DISCARD || st->out_state == OUT_DONE) {
            taken = len; // a body where none may be sent (HEAD, 204, 304), or after the last chunk
            break;
        }
        if (st->out == nullptr) {
            // The loop's answers are mostly small; it grows the buffer as it needs.
            size_t cap = H2_OUT_CAP;
            if (st->on_loop)
                cap = (size_t)(len - taken) > 1024 ? (size_t)(len - taken) : 1024;
            st->out = static_cast<char *>(malloc(cap));
            if (st->out == nullptr) {
                fail_stream(st, NG_INTERNAL_ERROR);
                break;
            }
            st->out_cap = cap;
        }
        if (st->out_off > 0) {
            memmove(st->out, st->out + st->out_off, st->out_len - st->out_off);
            st->out_len -= st->out_off;
            st->out_off = 0;
        }
        size_t room = st->out_cap - st->out_len;
        if (room == 0 && st->on_loop) {
            // The loop never waits: the answer is held whole (what the loop answers is small
            // or a file, which goes by http2_send_file).
            char *grown = static_cast<char *>(realloc(st->out, 2 * st->out_cap));
            if (grown == nullptr) {
                fail_stream(st, NG_INTERNAL_ERROR);
                break;
            }
            st->out = grown;
            st->out_cap *= 2;
            continue;
        }
        if (room == 0) {
            // The peer's window is shut or the connection is slow: the handler waits, at most
            // the request time limit from its last progress.
            wake_session(s);
            if (!wait_until(s, deadline)) {
                fail_stream(st, NG_CANCEL);
                break;
            }
            continue;
        }
        deadline = deadline_from_now(s);
        if (st->out_state == OUT_BODY || st->raw_chunk) {
            size_t n = (size_t)(len - taken) < room ? (size_t)(len - taken) : room;
            memcpy(st->out + st->out_len, buf + taken, n);
            st->out_len += n;
            s->held += n;
            taken += (int64_t)n;
        } else {
            size_t used = 0;
            int trailer_before = st->dec.trailer_len;
            size_t got = chunk_decode(&st->dec, buf + taken, (size_t)(len - taken), &used,
                                      st->out + st->out_len, room);
            st->out_len += got;
            s->held += got;
            // The trailer section is the last bytes the decoder took (its count says how many):
            // kept for a HEADERS frame after the DATA (RFC 9113 8.1).
            size_t trailer = (size_t)(st->dec.trailer_len - trailer_before);
            if (trailer > 0 && st->dec.state != CHUNK_ERROR &&
                !keep_trailer(st, buf + taken + used - trailer, trailer)) {
                fail_stream(st, NG_INTERNAL_ERROR);
                break;
            }
            taken += (int64_t)used;
            if (st->dec.state == CHUNK_ERROR) {
                fail_stream(st, NG_INTERNAL_ERROR);
                break;
            }
            if (st->dec.state == CHUNK_DONE)
                st->out_state = OUT_DONE; // the last chunk and its trailer are in
            else if (used == 0 && got == 0)
                break;
        }
        news_for_loop(st);
    }
    pthread_mutex_unlock(&s->lock);
    return taken;
}

namespace {

struct answer_fields {
    h2_stream *st;
    bool ok;
    bool chunked;
    int64_t bytes; // as the HTTP/1.1 head would have taken
};

// Copies n bytes of a field name in lower case (RFC 9113 8.2.1), eight at a time: a byte from
// 'A' to 'Z' (and only such a byte, below 0x80) gains 0x20.
void copy_lowered(char *dst, const char *src, int n) {
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        memcpy(&x, src + i, 8);
        uint64_t low = x & (0x7f * ones);
        uint64_t from_a = low + (0x80 - 'A') * ones;     // high bit: 'A' or above
        uint64_t past_z = low + (0x80 - 'Z' - 1) * ones; // high bit: above 'Z'
        x |= ((from_a ^ past_z) & ~x & highs) >> 2;
        memcpy(dst + i, &x, 8);
    }
    for (; i < n; i++) {
        char c = src[i];
        dst[i] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    }
}

// One field of a library answer into the stream's head buffer, its name in lower case (RFC
// 9113 8.2.1).
void add_answer_field(void *arg, const char *name, const char *value, size_t value_len) {
    answer_fields *a = static_cast<answer_fields *>(arg);
    h2_stream *st = a->st;
    int name_len = (int)strlen(name);
    a->bytes += name_len + 2 + (int64_t)value_len + 2;
    if (lower_is(name, name_len, "transfer-encoding") && mentions_chunked(value, (int)value_len))
        a->chunked = true;
    if (connection_specific(name, name_len))
        return;
    h2_field *f = rhead_room(st, name_len + (int)value_len) ? next_rfield(st) : nullptr;
    if (f == nullptr) {
        a->ok = false;
        return;
    }
    int at = st->rhead_len;
    char *dst = st->rhead + at;
    copy_lowered(dst, name, name_len);
    memcpy(dst + name_len, value, value_len);
    f->name = at;
    f->name_len = name_len;
    f->value = at + name_len;
    f->value_len = (int)value_len;
    st->rhead_len = at + name_len + (int)value_len;
}

} // namespace

int64_t http2_answer_head(hs_connection *conn, const struct response_head *h) {
    h2_stream *st = conn->h2;
    h2_session *s = st->sess;
    pthread_mutex_lock(&s->lock);
    int64_t result = -1;
    if (st->reset || s->dead) {
        result = 0;
    } else if (st->out_state == OUT_HEAD && st->rhead_len == 0) {
        if (h->status < 200) {
            // An interim answer; 101 has no meaning in HTTP/2 (RFC 9113 8.6).
            if (h->status != 101)
                st->info_status = h->status;
            result = 17;
        } else {
            answer_fields a = {st, true, false, 17};
            st->num_rfields = 0;
            visit_response_fields(h, 0, add_answer_field, &a);
            st->status = h->status;
            st->head_end = st->rhead_len;
            if (!a.ok) {
                fail_stream(st, NG_INTERNAL_ERROR); // a head larger than a request may be
                result = 0;
            } else {
                if (h->head_only || h->status == 204 || h->status == 304) {
                    st->out_state = OUT_DISCARD;
                } else if (a.chunked) {
                    chunk_decoder_init(&st->dec);
                    st->out_state = OUT_CHUNKED;
                } else {
                    st->out_state = OUT_BODY;
                }
                st->head_ready = 1;
                result = a.bytes;
            }
        }
        if (!st->on_loop)
            wake_session(s);
    }
    pthread_mutex_unlock(&s->lock);
    return result;
}

int http2_send_chunk(hs_connection *conn, const char *data, size_t len) {
    h2_stream *st = conn->h2;
    h2_session *s = st->sess;
    pthread_mutex_lock(&s->lock);
    int state = st->out_state;
    int gone = st->reset || s->dead;
    if (state == OUT_CHUNKED && len == 0)
        st->out_state = OUT_DONE; // the last chunk: the body ends with the handler
    pthread_mutex_unlock(&s->lock);
    if (gone)
        return 0;
    if (state == OUT_HEAD)
        return -1;
    if (len == 0 || state == OUT_DISCARD || state == OUT_DONE)
        return 1;
    pthread_mutex_lock(&s->lock);
    st->raw_chunk = state == OUT_CHUNKED;
    pthread_mutex_unlock(&s->lock);
    int64_t taken = 0;
    // hs_write counts in int: a chunk above 2 GiB is written in pieces.
    while ((size_t)taken < len) {
        size_t k =
            len - (size_t)taken > (size_t)INT32_MAX ? (size_t)INT32_MAX : len - (size_t)taken;
        int64_t n = http2_write(conn, data + taken, (int64_t)k);
        taken += n;
        if (n < (int64_t)k)
            break;
    }
    pthread_mutex_lock(&s->lock);
    st->raw_chunk = 0;
    pthread_mutex_unlock(&s->lock);
    return (size_t)taken == len;
}

int64_t http2_send_file(hs_connection *conn, const char *head, size_t head_len, int fd,
                        int64_t offset, int64_t len) {
    h2_stream *st = conn->h2;
    h2_session *s = st->sess;
    if (head_len > 0 && http2_write(conn, head, (int64_t)head_len) != (int64_t)head_len)
        return 0;
    pthread_mutex_lock(&s->lock);
    int64_t taken = 0;
    if (st->reset || s->dead || st->out_state == OUT_HEAD) {
        taken = 0;
    } else if (st->out_state != OUT_BODY || len <= 0) {
        taken = len; // no body goes out (HEAD): as if sent
    } else if (st->has_file) {
        taken = 0; // one file per answer
    } else {
        int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup_fd != -1) {
            st->has_file = 1;
            st->file_fd = dup_fd;
            st->file_off = offset;
            st->file_left = len;
            taken = len;
            if (!st->on_loop)
                wake_session(s);
        }
    }
    pthread_mutex_unlock(&s->lock);
    return taken;
}

} // namespace tavrin
