// Message bodies: how long a body is (RFC 9112 6.3), chunked bodies decoded as they are read,
// the interim "100 Continue", throwing away what a handler left unread, and chunked answers.
#include "../http/http.h"
#include "../text/text.h"
#include "engine.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace tavrin {

namespace {

int stopping(const hs_connection *conn) {
    return conn->ctx != nullptr && stop_requested(conn->ctx) != 0;
}

bool is_server(const hs_connection *conn) {
    return conn->ctx != nullptr && conn->ctx->ctx_kind == CTX_SERVER;
}

// The header's value equals want, ignoring case and trailing white space.
bool value_is(const char *value, const char *want) {
    size_t n = strlen(value);
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t'))
        n--;
    return n == strlen(want) && hs_strncasecmp(value, want, n) == 0;
}

int fail(char *ebuf, size_t ebuf_len, int *err, int status, const char *text) {
    snprintf(ebuf, ebuf_len, "%s", text);
    *err = status;
    return 0;
}

// A chunked body could not be read to its end: the connection cannot carry another message.
// A server answers 400 when its answer has not begun; writes after that are dropped, so that no
// second answer can follow on the wire.
int chunked_body_failed(hs_connection *conn, int decoded, int status = 400) {
    conn->req.force_close = 1;
    if (is_server(conn) && conn->req.bytes_written == 0 && !conn->req.body_error)
        send_http_error(conn, status, "%s",
                        status == 413 ? "Request body too large" : "Malformed chunked body");
    conn->req.body_error = 1;
    conn->req.body_bytes_read += decoded;
    return decoded > 0 ? decoded : -1;
}

} // namespace

int set_body_framing(hs_connection *conn, const struct head_framing *f, int scan_status,
                     const char *why, char *ebuf, size_t ebuf_len, int *err) {
    hs_request_info *ri = &conn->request_info;

    if (conn->req.method == METHOD_RESPONSE) {
        // A response read by the client: chunked when that is its last coding, otherwise any
        // transfer coding runs until the close; else Content-Length, or until the close.
        if (scan_status != 0)
            return fail(ebuf, ebuf_len, err, scan_status, why);
        if (f->has_coding && f->chunked_last) {
            conn->req.chunked = 1;
            conn->req.chunk_raw = conn->head_len;
            conn->req.body_length = INT64_MAX; // until the last chunk; then the decoded length
        } else if (f->has_coding || !f->has_length) {
            conn->req.body_length = -1;
        } else {
            conn->req.body_length = f->length;
            ri->content_length = f->length;
        }
        return 1;
    }

    if (scan_status != 0)
        return fail(ebuf, ebuf_len, err, scan_status, why);
    if (accept_absolute_form(ri) < 0) {
        snprintf(ebuf, ebuf_len, "Invalid URI: [%s]", ri->uri != nullptr ? ri->uri : "");
        *err = 400;
        return 0;
    }
    const char *version = ri->http_version != nullptr ? ri->http_version : "";
    if (f->has_coding) {
        // RFC 9112 6.1 and 6.3: anything but a final chunked coding leaves the length unknown.
        if (f->has_length)
            return fail(ebuf, ebuf_len, err, 400, "Content-Length with Transfer-Encoding");
        if (strcmp(version, "1.0") == 0)
            return fail(ebuf, ebuf_len, err, 400, "Transfer-Encoding in an HTTP/1.0 request");
        if (!f->chunked_last || f->chunked_twice)
            return fail(ebuf, ebuf_len, err, 400, "chunked is not the final transfer coding");
        if (f->other_coding)
            return fail(ebuf, ebuf_len, err, 501, "Transfer-Encoding not supported");
        conn->req.chunked = 1;
        conn->req.chunk_raw = conn->head_len;
        conn->req.body_length = INT64_MAX; // until the last chunk; then the decoded length
    } else if (f->has_length) {
        conn->req.body_length = f->length;
        ri->content_length = f->length;
        // A body over the cap is refused before any of it is read.
        int64_t cap = conn->ctx->settings.max_body_bytes;
        if (cap > 0 && f->length > cap)
            return fail(ebuf, ebuf_len, err, 413, "Request body too large");
    } else if (conn->req.method == METHOD_POST || conn->req.method == METHOD_PUT) {
        // RFC 9112 6.3: without either field a request has no body. Bytes that came in the
        // same read as the head are still handed out as its body, for senders that rely on
        // the close; they cannot also be a next request, so the connection ends afterwards.
        int buffered = conn->buffered_len - conn->head_len;
        conn->req.body_length = buffered > 0 ? buffered : 0;
        if (buffered > 0)
            conn->req.force_close = 1;
    } else {
        conn->req.body_length = 0;
    }

    const char *expect = get_header(conn, "Expect");
    // RFC 9110 10.1.1: an expectation in an HTTP/1.0 request is ignored.
    if (expect != nullptr && strcmp(version, "1.0") != 0) {
        if (!value_is(expect, "100-continue"))
            return fail(ebuf, ebuf_len, err, 417, "Unsupported expectation");
        conn->req.continue_owed = conn->req.chunked || conn->req.body_length > 0;
    }
    return 1;
}

int body_is_chunked(const hs_connection *conn) { return conn->req.chunked; }

int send_continue(hs_connection *conn) {
    // Never after the answer has begun: a 1xx may only come before the final answer.
    if (!conn->req.continue_owed || conn->req.bytes_written > 0)
        return 0;
    // An interim answer: it leaves status_code, keep-alive and the answer's own head alone.
    struct response_head h;
    init_response_head(&h, 100);
    h.layout = LAYOUT_STATUS_ONLY;
    char head[64];
    size_t len = encode_response_head(&h, head, sizeof(head));
    conn->req.continue_owed = 0;
    int64_t n = push(nullptr, conn->conn_socket.sock, conn->ssl, head, (int64_t)len);
    return n == (int64_t)len;
}

int read_chunked_body(hs_connection *conn, char *out, size_t len) {
    if (conn->req.body_error)
        return -1;
    size_t want = len > (size_t)INT_MAX ? (size_t)INT_MAX : len;
    int64_t got = 0;
    while (conn->req.chunk.state != CHUNK_DONE && (size_t)got < want) {
        if (conn->req.chunk_raw < conn->buffered_len) {
            size_t used = 0;
            got += (int64_t)chunk_decode(&conn->req.chunk, conn->buf + conn->req.chunk_raw,
                                         (size_t)(conn->buffered_len - conn->req.chunk_raw), &used,
                                         out + got, want - (size_t)got);
            conn->req.chunk_raw += (int)used;
            if (conn->req.chunk.state == CHUNK_ERROR)
                return chunked_body_failed(conn, (int)got);
            continue;
        }
        // Hand out what is decoded rather than wait for more.
        if (got > 0)
            break;
        if (stopping(conn))
            return -1;
        start_body_clock(conn);
        int n;
        if (conn->req.chunk.state == CHUNK_DATA) {
            // Chunk data goes straight to the reader: these bytes are known to be body bytes.
            int64_t k = conn->req.chunk.size;
            if (k > (int64_t)want)
                k = (int64_t)want;
            n = pull(nullptr, conn, out, (int)k);
            if (n > 0) {
                chunk_data_taken(&conn->req.chunk, (size_t)n);
                got = n;
                break;
            }
        } else {
            // Framing is read into the buffer behind the head; what follows the body stays
            // there for the next message.
            if (conn->req.chunk_raw >= conn->buffered_len)
                conn->req.chunk_raw = conn->buffered_len = conn->head_len;
            int room = conn->buf_size - conn->buffered_len;
            n = room > 0 ? pull(nullptr, conn, conn->buf + conn->buffered_len, room) : -1;
            if (n > 0) {
                conn->buffered_len += n;
                continue;
            }
        }
        if (stopping(conn))
            return -1;
        return chunked_body_failed(conn, 0); // the peer closed or timed out mid-body
    }
    int64_t cap = is_server(conn) ? conn->ctx->settings.max_body_bytes : 0;
    if (cap > 0 && conn->req.body_bytes_read + got > cap)
        return chunked_body_failed(conn, 0, 413);
    conn->req.body_bytes_read += got;
    if (conn->req.chunk.state == CHUNK_DONE)
        conn->req.body_length = conn->req.body_bytes_read;
    return (int)got;
}

int chunked_body_end(const hs_connection *conn) {
    return conn->req.chunked && conn->req.chunk.state == CHUNK_DONE ? conn->req.chunk_raw : -1;
}

int discard_unread_body(hs_connection *conn, int64_t limit) {
    if (conn->req.body_error)
        return 0;
    if (conn->req.chunked) {
        if (conn->req.chunk.state == CHUNK_DONE)
            return 1;
    } else {
        if (conn->req.body_length < 0)
            return 0; // runs until the close
        int64_t left = conn->req.body_length - conn->req.body_bytes_read;
        if (left <= 0)
            return 1;
        if (left > limit)
            return 0;
    }
    // A peer still waiting for "100 Continue" may never send the body: reading it would wait
    // for the time-out.
    if (conn->req.continue_owed)
        return 0;
    char scratch[4096];
    int64_t discarded = 0;
    while (discarded <= limit) {
        int n = hs_read(conn, scratch, sizeof(scratch));
        if (n == 0)
            return 1;
        if (n < 0)
            return 0;
        discarded += n;
    }
    return 0;
}

extern "C" int hs_send_chunk(struct hs_connection *conn, const void *data, size_t len) {
    if (conn == nullptr || (data == nullptr && len > 0))
        return 0;
    if (conn->h2 != nullptr) {
        // HTTP/2 frames the body itself (RFC 9113 8.1): the chunk is DATA as it stands.
        int taken = conn->ctx->http2->send_chunk(conn, static_cast<const char *>(data), len);
        if (taken == 1) {
            conn->req.bytes_written += (int64_t)len;
            conn->req.body_bytes_sent += (int64_t)len;
        }
        if (taken >= 0)
            return taken;
    }
    if (len == 0)
        return hs_write(conn, "0\r\n\r\n", 5) == 5;
    // A small chunk goes out in one write with its framing.
    char small[1024 + 32];
    int head = snprintf(small, sizeof(small), "%zx\r\n", len);
    int ok;
    if (len <= 1024) {
        memcpy(small + head, data, len);
        memcpy(small + head + len, "\r\n", 2);
        size_t total = (size_t)head + len + 2;
        ok = hs_write(conn, small, total) == (int)total;
    } else {
        const char *p = static_cast<const char *>(data);
        ok = hs_write(conn, small, (size_t)head) == head;
        // hs_write counts in int: a chunk above 2 GiB is written in pieces.
        for (size_t off = 0; ok && off < len;) {
            size_t k = len - off > (size_t)INT_MAX ? (size_t)INT_MAX : len - off;
            ok = hs_write(conn, p + off, k) == (int)k;
            off += k;
        }
        ok = ok && hs_write(conn, "\r\n", 2) == 2;
    }
    if (ok)
        conn->req.body_bytes_sent += (int64_t)len;
    return ok;
}

} // namespace tavrin
