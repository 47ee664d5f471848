// Buffered answer bodies for generated pages (directory listings, PROPFIND documents): rows are
// gathered in a fixed buffer and go out in large writes, with HTML/XML escaping and URI-path
// encoding on the way.
#include "handlers.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tavrin {

namespace {

void send_out(struct body_writer *w, const char *data, size_t len) {
    if (w->failed || len == 0)
        return;
    int n = hs_write(w->conn, data, len);
    if (n > 0)
        w->conn->req.body_bytes_sent += n;
    if (n < 0 || (size_t)n != len)
        w->failed = 1;
}

// RFC 3986 unreserved characters, "/" and the sub-delimiters that are not special in HTML or
// XML ("&" and "'" are left out, so that an encoded path never needs escaping).
bool keep_in_path(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && strchr("-._~!$()*+,;=:@/", c) != nullptr;
}

} // namespace

void body_writer_init(struct body_writer *w, hs_connection *conn, char *buf, size_t size) {
    w->conn = conn;
    w->buf = buf;
    w->size = size;
    w->len = 0;
    w->failed = 0;
}

void body_flush(struct body_writer *w) {
    send_out(w, w->buf, w->len);
    w->len = 0;
}

void body_write(struct body_writer *w, const char *data, size_t len) {
    if (w->len + len > w->size) {
        body_flush(w);
        if (len > w->size) {
            send_out(w, data, len);
            return;
        }
    }
    memcpy(w->buf + w->len, data, len);
    w->len += len;
}

void body_printf(struct body_writer *w, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t room = w->size - w->len;
    int n = vsnprintf(w->buf + w->len, room, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n < room) {
        w->len += (size_t)n;
        return;
    }
    // Did not fit behind what is buffered: send that, then format again.
    body_flush(w);
    va_start(ap, fmt);
    if ((size_t)n < w->size) {
        vsnprintf(w->buf, w->size, fmt, ap);
        w->len = (size_t)n;
    } else {
        char *big = (char *)malloc((size_t)n + 1);
        if (big != nullptr && vsnprintf(big, (size_t)n + 1, fmt, ap) == n)
            send_out(w, big, (size_t)n);
        free(big);
    }
    va_end(ap);
}

void body_write_escaped(struct body_writer *w, const char *text) {
    const char *run = text;
    for (const char *p = text;; p++) {
        const char *entity;
        switch (*p) {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&#39;";
            break;
        case '\0':
            body_write(w, run, (size_t)(p - run));
            return;
        default:
            continue;
        }
        body_write(w, run, (size_t)(p - run));
        body_write(w, entity, strlen(entity));
        run = p + 1;
    }
}

size_t encode_uri_path(const char *path, int raw, char *dst) {
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)path; *p != '\0'; p++) {
        if (keep_in_path(*p) || (raw && *p == '%')) {
            dst[n++] = (char)*p;
        } else {
            dst[n++] = '%';
            dst[n++] = hex[*p >> 4];
            dst[n++] = hex[*p & 15];
        }
    }
    dst[n] = '\0';
    return n;
}

char *alloc_uri_path(const char *path, int raw, size_t *len) {
    char *out = static_cast<char *>(malloc(strlen(path) * 3 + 1));
    if (out != nullptr)
        *len = encode_uri_path(path, raw, out);
    return out;
}

} // namespace tavrin
