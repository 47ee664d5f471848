// The one writer of answer heads: the response_head record, the decisions the connection makes
// for it (keep-alive, HEAD, cross-origin), its HTTP/1.1 encoding and its sending.
#include "http.h"

#include "head_layouts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace tavrin {

namespace {

// Room on the stack for a head; a longer one (long configured values, many extra fields) is
// encoded on the heap.
constexpr size_t kHeadStack = 1024;

// Appends to a bounded buffer and counts what did not fit, so that one pass gives the length.
struct appender {
    char *buf;
    size_t size;
    size_t len;
};

void append(struct appender *a, const char *s, size_t n) {
    if (a->len < a->size) {
        size_t room = a->size - a->len;
        memcpy(a->buf + a->len, s, n < room ? n : room);
    }
    a->len += n;
}

void append_text(struct appender *a, const char *s) { append(a, s, strlen(s)); }

// A literal field name and its length, for the emitters below.
#define FIELD_NAME(s) s, sizeof(s) - 1

// Emits the field of a layout slot when the record holds a value for it:
// emit(name, name_len, value, value_len).
template <typename Emit>
inline void each_layout_field(const struct response_head *h, head_layouts::field f,
                              int with_connection, Emit &&emit) {
    char text[64];
    switch (f) {
    case head_layouts::CROSS_ORIGIN:
        if (h->allow_origin != nullptr)
            emit(FIELD_NAME("Access-Control-Allow-Origin"), h->allow_origin,
                 strlen(h->allow_origin));
        break;
    case head_layouts::LOCATION:
        if (h->location != nullptr)
            emit(FIELD_NAME("Location"), h->location, strlen(h->location));
        break;
    case head_layouts::DATE: {
        time_t t = h->date;
        gmt_time_string(text, sizeof(text), &t);
        emit(FIELD_NAME("Date"), text, strlen(text));
        break;
    }
    case head_layouts::LAST_MODIFIED:
        if (h->has_last_modified) {
            time_t t = h->last_modified;
            gmt_time_string(text, sizeof(text), &t);
            emit(FIELD_NAME("Last-Modified"), text, strlen(text));
        }
        break;
    case head_layouts::ETAG:
        if (h->etag != nullptr)
            emit(FIELD_NAME("Etag"), h->etag, strlen(h->etag));
        break;
    case head_layouts::CONTENT_TYPE:
        if (h->content_type.ptr != nullptr)
            emit(FIELD_NAME("Content-Type"), h->content_type.ptr, h->content_type.len);
        break;
    case head_layouts::CONTENT_LENGTH:
        // RFC 9110 8.6: never on 1xx and 204; a 304's could only repeat the 200's.
        if (h->content_length >= 0 && status_has_content(h->status)) {
            // Digits by hand: a formatter call costs more than the rest of the field.
            char *end = text + sizeof(text), *p = end;
            unsigned long long u = (unsigned long long)h->content_length;
            do {
                *--p = (char)('0' + u % 10);
                u /= 10;
            } while (u != 0);
            emit(FIELD_NAME("Content-Length"), p, (size_t)(end - p));
        }
        break;
    case head_layouts::CONNECTION:
        if (with_connection) {
            if (h->keep_alive)
                emit(FIELD_NAME("Connection"), "keep-alive", sizeof("keep-alive") - 1);
            else
                emit(FIELD_NAME("Connection"), "close", sizeof("close") - 1);
        }
        break;
    case head_layouts::FIELDS:
        for (int i = 0; i < h->num_fields; i++)
            emit(h->fields[i].name, strlen(h->fields[i].name), h->fields[i].value,
                 strlen(h->fields[i].value));
        break;
    case head_layouts::VARY:
        if (h->vary != nullptr)
            emit(FIELD_NAME("Vary"), h->vary, strlen(h->vary));
        break;
    case head_layouts::END:
        break;
    }
}

#undef FIELD_NAME

// The layout of a record, an unknown one read as the standard one.
const head_layouts::field *layout_of(const struct response_head *h) {
    int layout = h->layout >= LAYOUT_STANDARD && h->layout <= LAYOUT_STATUS_ONLY ? h->layout
                                                                                 : LAYOUT_STANDARD;
    return head_layouts::kLayouts[layout];
}

// "name: value\r\n", in one step when it fits (the usual case), else counted as append does.
inline void append_field(struct appender *a, const char *name, size_t name_len, const char *value,
                         size_t value_len) {
    size_t need = name_len + value_len + 4;
    if (a->len + need <= a->size) {
        char *p = a->buf + a->len;
        memcpy(p, name, name_len);
        p += name_len;
        p[0] = ':';
        p[1] = ' ';
        memcpy(p + 2, value, value_len);
        p += 2 + value_len;
        p[0] = '\r';
        p[1] = '\n';
        a->len += need;
        return;
    }
    append(a, name, name_len);
    append(a, ": ", 2);
    append(a, value, value_len);
    append(a, "\r\n", 2);
}

void append_number(struct appender *a, long long n) {
    char digits[24];
    char *end = digits + sizeof(digits), *p = end;
    unsigned long long u = n < 0 ? 0 - (unsigned long long)n : (unsigned long long)n;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (n < 0)
        *--p = '-';
    append(a, p, (size_t)(end - p));
}

// An HTTP/2 stream takes the record itself (http2_hooks::answer_head): the bytes it stands
// for, 0 when the stream is gone, -1 when it must be written as HTTP/1.1 bytes after all.
int64_t answer_head_on_stream(hs_connection *conn, const struct response_head *h) {
    if (conn->h2 == nullptr || conn->ctx == nullptr || conn->ctx->http2 == nullptr)
        return -1;
    int64_t n = conn->ctx->http2->answer_head(conn, h);
    if (n > 0)
        conn->req.bytes_written += n;
    return n;
}

// Writes n bytes, reporting whether all of them went out.
bool write_all_bytes(hs_connection *conn, const char *buf, size_t n) {
    return n == 0 || hs_write(conn, buf, n) == (int)n;
}

} // namespace

void init_response_head(struct response_head *h, int status) {
    memset(h, 0, sizeof(*h));
    h->status = status;
    h->layout = LAYOUT_STANDARD;
    h->content_length = NO_CONTENT_LENGTH;
}

int status_has_content(int status) { return status >= 200 && status != 204 && status != 304; }

void settle_response_head(hs_connection *conn, struct response_head *h) {
    conn->req.status_code = h->status;
    if (h->date == 0)
        h->date = time(nullptr);
    h->keep_alive = should_keep_alive(conn);
    h->head_only = conn->req.method == METHOD_HEAD;
    h->allow_origin = nullptr;
    if (h->cross_origin && get_header(conn, "Origin") != nullptr) {
        const char *allowed =
            conn->ctx != nullptr ? conn->ctx->config[ACCESS_CONTROL_ALLOW_ORIGIN] : nullptr;
        h->allow_origin = allowed != nullptr ? allowed : "";
    }
}

size_t encode_response_head(const struct response_head *h, char *buf, size_t size) {
    struct appender a = {buf, size, 0};
    const char *reason =
        h->reason != nullptr ? h->reason : hs_get_response_code_text(h->status, nullptr);
    append_text(&a, "HTTP/1.1 ");
    append_number(&a, h->status);
    append(&a, " ", 1);
    append_text(&a, reason);
    append(&a, "\r\n", 2);
    for (const head_layouts::field *f = layout_of(h); *f != head_layouts::END; f++)
        each_layout_field(
            h, *f, 1, [&a](const char *name, size_t name_len, const char *value, size_t value_len) {
                append_field(&a, name, name_len, value, value_len);
            });
    append(&a, "\r\n", 2);
    return a.len;
}

void visit_response_fields(const struct response_head *h, int with_connection, head_field_fn fn,
                           void *arg) {
    for (const head_layouts::field *f = layout_of(h); *f != head_layouts::END; f++)
        each_layout_field(h, *f, with_connection,
                          [fn, arg](const char *name, size_t, const char *value, size_t value_len) {
                              fn(arg, name, value, value_len);
                          });
}

int send_response_head(hs_connection *conn, struct response_head *h) {
    settle_response_head(conn, h);
    int64_t taken = answer_head_on_stream(conn, h);
    if (taken >= 0)
        return taken == 0 ? -1 : h->head_only ? 0 : 1;
    char mem[kHeadStack];
    char *buf = mem;
    size_t n = encode_response_head(h, mem, sizeof(mem));
    if (n > sizeof(mem)) {
        buf = static_cast<char *>(malloc(n));
        if (buf == nullptr)
            return -1;
        encode_response_head(h, buf, n);
    }
    bool sent = write_all_bytes(conn, buf, n);
    if (buf != mem)
        free(buf);
    if (!sent)
        return -1;
    return h->head_only ? 0 : 1;
}

void send_response(hs_connection *conn, struct response_head *h, char *buf, size_t room,
                   size_t len) {
    settle_response_head(conn, h);
    if (h->head_only)
        len = 0;
    int64_t taken = answer_head_on_stream(conn, h);
    if (taken >= 0) {
        int sent = taken > 0 && len > 0 ? hs_write(conn, buf + room, len) : 0;
        if (sent > 0)
            conn->req.body_bytes_sent += sent;
        return;
    }
    // The head is encoded at the start of buf and moved up against the body, so that the
    // answer goes out in one write: one send, or one TLS record.
    size_t n = encode_response_head(h, buf, room);
    int written;
    if (n <= room) {
        char *start = buf + room - n;
        memmove(start, buf, n);
        written = hs_write(conn, start, n + len) - (int)n;
    } else {
        char *head = static_cast<char *>(malloc(n));
        if (head == nullptr)
            return;
        encode_response_head(h, head, n);
        bool sent = write_all_bytes(conn, head, n);
        free(head);
        if (!sent)
            return;
        written = len > 0 ? hs_write(conn, buf + room, len) : 0;
    }
    if (written > (int)len)
        written = (int)len;
    if (written > 0)
        conn->req.body_bytes_sent += written;
}

} // namespace tavrin
