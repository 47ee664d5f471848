// In-place parsing of HTTP request and response heads, header lookup and the keep-alive rule.
// The parser never copies: it writes NUL bytes into the receive buffer and points the record at it.
#include "http.h"

#include "../text/text.h"

#include <string.h>

namespace tavrin {

namespace {

// Methods accepted in a request line (case-sensitive, whole token), with their codes.
const struct {
    const char *name;
    int method;
} kMethods[] = {
    {"GET", METHOD_GET},         {"POST", METHOD_POST},         {"HEAD", METHOD_HEAD},
    {"CONNECT", METHOD_CONNECT}, {"PUT", METHOD_PUT},           {"DELETE", METHOD_DELETE},
    {"OPTIONS", METHOD_OPTIONS}, {"PROPFIND", METHOD_PROPFIND}, {"MKCOL", METHOD_MKCOL},
};

// Space, TAB, CR, LF, VT and FF: the white space allowed before the first line.
bool is_leading_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What a byte is to the head's length: a byte of a line, a line's LF, or a control byte (TAB,
// NUL, DEL, ...) that no head holds. CR is a byte of its line; bytes from 0x80 up are taken.
enum : unsigned char { HEAD_TEXT, HEAD_LF, HEAD_BAD };
struct head_bytes {
    unsigned char kind[256];
    constexpr head_bytes() : kind() {
        for (int c = 0; c < 256; c++)
            kind[c] = (c >= 0x20 && c <= 0x7E) || c == '\r' || c >= 0x80 ? HEAD_TEXT
                      : c == '\n'                                        ? HEAD_LF
                                                                         : HEAD_BAD;
    }
};
constexpr head_bytes kHeadBytes;

} // namespace

int get_request_len(const char *buf, int buflen) {
    if (buf == nullptr || buflen <= 1)
        return 0;
    const unsigned char *start = reinterpret_cast<const unsigned char *>(buf);
    const unsigned char *end = start + buflen - 1; // last valid byte; never a starting point

    for (const unsigned char *p = start; p < end; p++) {
        unsigned char kind = kHeadBytes.kind[*p];
        if (kind == HEAD_TEXT)
            continue;
        if (kind == HEAD_BAD)
            return -1;
        // p + 1 <= end here, so p[1] is a valid byte; p[2] is valid only when p + 1 < end.
        if (p[1] == '\n')
            return static_cast<int>(p - start) + 2;
        if (p + 1 >= end)
            break; // an LF right before the last byte: wait for more
        if (p[1] == '\r' && p[2] == '\n')
            return static_cast<int>(p - start) + 3;
    }
    return 0;
}

void parse_http_headers(char **buf, hs_request_info *ri) {
    for (int i = 0; i < HS_MAX_HEADERS; i++) {
        char *name = skip_quoted(buf, ":", " ", 0);
        char *value = skip_quoted(buf, "\r\n", "\r\n", 0);
        if (name[0] == '\0')
            break;
        ri->http_headers[i].name = name;
        ri->http_headers[i].value = value;
        ri->num_headers = i + 1;
    }
}

int method_of(const char *token) {
    if (token == nullptr)
        return METHOD_NONE;
    for (const auto &m : kMethods)
        if (strcmp(token, m.name) == 0)
            return m.method;
    return strncmp(token, "HTTP/", 5) == 0 ? METHOD_RESPONSE : METHOD_NONE;
}

namespace {

// parse_http_message for a head known to be request_length bytes (its last byte the LF of the
// empty line); *method_out is the method_of its first token.
int parse_measured(char *buf, int request_length, hs_request_info *ri, int *method_out) {
    ri->request_method = ri->uri = ri->http_version = nullptr;
    ri->remote_user = nullptr;
    ri->num_headers = 0;

    // The head's final LF becomes the terminator: the whole head is one text from here on.
    buf[request_length - 1] = '\0';

    while (*buf != '\0' && is_leading_space(static_cast<unsigned char>(*buf)))
        buf++;

    ri->request_method = skip_quoted(&buf, " ", " ", 0);
    // The second token also ends at the line end: a status line may leave out the reason phrase
    // ("HTTP/1.1 204\r\n"), and the headers that follow must not become part of the status code.
    ri->uri = skip_quoted(&buf, " \r\n", " ", 0);
    ri->http_version = skip_quoted(&buf, "\r\n", "\r\n", 0);

    int method = method_of(ri->request_method);
    *method_out = method;
    if (method == METHOD_NONE)
        return -1;
    if (method != METHOD_RESPONSE) {
        if (strncmp(ri->http_version, "HTTP/", 5) != 0)
            return -1;
        ri->http_version += 5;
    }

    parse_http_headers(&buf, ri);
    return request_length;
}

} // namespace

int parse_http_message(char *buf, int len, hs_request_info *ri) {
    int request_length = get_request_len(buf, len);
    if (request_length <= 0)
        return request_length;
    int method;
    return parse_measured(buf, request_length, ri, &method);
}

int parse_head(hs_connection *conn) {
    // An HTTP/1 head was measured by get_request_len on these same bytes when it was read
    // (head_len): it is not scanned again. An HTTP/2 stream's head is made from its fields and
    // goes through the whole check.
    int len = conn->head_len;
    if (conn->h2 != nullptr || len <= 0 || len > conn->buffered_len || conn->buf[len - 1] != '\n')
        len = get_request_len(conn->buf, conn->buffered_len);
    int method = METHOD_NONE;
    int n = len > 0 ? parse_measured(conn->buf, len, &conn->request_info, &method) : len;
    conn->req.method = n > 0 ? method : METHOD_NONE;
    return n;
}

const char *get_header(const hs_connection *conn, const char *name) {
    if (conn == nullptr || name == nullptr)
        return nullptr;
    const hs_request_info *ri = &conn->request_info;
    int n = ri->num_headers;
    if (n > HS_MAX_HEADERS)
        n = HS_MAX_HEADERS;
    // A first byte that differs even with case set aside (bit 0x20) rules a field out without
    // the full comparison: a handler asks for several fields per request, each looked for
    // among all of them.
    unsigned first = (unsigned char)name[0] | 0x20u;
    for (int i = 0; i < n; i++) {
        const hs_header *h = &ri->http_headers[i];
        if (h->name != nullptr && ((unsigned char)h->name[0] | 0x20u) == first &&
            hs_strcasecmp(name, h->name) == 0)
            return h->value;
    }
    return nullptr;
}

extern "C" const char *hs_get_header(const hs_connection *conn, const char *name) {
    return get_header(conn, name);
}

extern "C" hs_request_info *hs_get_request_info(hs_connection *conn) {
    return conn == nullptr ? nullptr : &conn->request_info;
}

int should_keep_alive(const hs_connection *conn) {
    if (conn == nullptr || conn->req.force_close)
        return 0;
    if (conn->req.status_code == 401)
        return 0;

    if (conn->ctx == nullptr || !conn->ctx->settings.keep_alive)
        return 0;

    // Only a header whose whole value is keep-alive keeps the connection; a list does not.
    const char *header = get_header(conn, "Connection");
    if (header != nullptr)
        return hs_strcasecmp(header, "keep-alive") == 0 ? 1 : 0;

    const char *version = conn->request_info.http_version;
    return (version == nullptr || strcmp(version, "1.1") == 0) ? 1 : 0;
}

const char *suggest_connection_header(const hs_connection *conn) {
    return should_keep_alive(conn) ? "keep-alive" : "close";
}

} // namespace tavrin
