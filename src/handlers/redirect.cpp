// Redirects the server makes itself: a plain request on a redirect port to the first TLS port,
// and a directory named without its trailing slash to the name with it. The Location value is
// percent-encoded from the request's URI.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tavrin {

namespace {

// Writes text percent-encoded for a Location header into dst (room for three times its length),
// so that no byte of the (decoded) URI can end the header line or break the URL. A URI that was
// not decoded (decode_url off) is still in its encoded form: its '%' escapes stand as they are.
// Returns the bytes written.
size_t escape_location_text(const hs_connection *conn, const char *text, bool in_query, char *dst) {
    if (!conn->ctx->settings.decode_url)
        in_query = true;
    // Bytes that may stand as they are in a Location value (RFC 3986 pchar and "/"); in text that
    // is still in its raw, encoded form (the query), '?' and '%' too.
    const char *keep = in_query ? "-._~!$&'()*+,;=:@/?%" : "-._~!$&'()*+,;=:@/";
    return percent_escape(&text, dst, 3 * strlen(text), keep, true);
}

// The Location value: prefix, the request's URI, then "?" and the query when with_query and
// there is one, then suffix. On the heap (a URI escapes to three times its length); NULL when
// out of memory.
char *location_value(const hs_connection *conn, const char *prefix, bool with_query,
                     const char *suffix) {
    const char *uri = conn->request_info.uri;
    const char *query = with_query ? conn->request_info.query_string : nullptr;
    size_t prefix_len = strlen(prefix), suffix_len = strlen(suffix);
    size_t size = prefix_len + 3 * strlen(uri) + suffix_len + 1;
    if (query != nullptr)
        size += 1 + 3 * strlen(query);
    char *value = static_cast<char *>(malloc(size));
    if (value == nullptr)
        return nullptr;
    memcpy(value, prefix, prefix_len);
    size_t n = prefix_len + escape_location_text(conn, uri, false, value + prefix_len);
    if (query != nullptr) {
        value[n++] = '?';
        n += escape_location_text(conn, query, true, value + n);
    }
    memcpy(value + n, suffix, suffix_len + 1);
    return value;
}

// A Host value without its surrounding blanks, looking at max bytes at most: *value moves to
// its first byte, the result is its length.
size_t trim_host(const char **value, size_t max) {
    const char *v = *value;
    while (*v == ' ' || *v == '\t')
        v++;
    size_t n = strnlen(v, max);
    while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t'))
        n--;
    *value = v;
    return n;
}

// The host part of a redirect: from the Host header (port dropped, an IPv6 literal kept in its
// brackets) or else the connection's own address. False when the Host header is unusable.
bool redirect_host(hs_connection *conn, char *host, size_t host_size) {
    const char *value = get_header(conn, "Host");
    if (value != nullptr) {
        if (!host_header_is_valid(value))
            return false;
        size_t n = trim_host(&value, 1024);
        if (n >= host_size)
            n = host_size - 1;
        memcpy(host, value, n);
        host[n] = '\0';
        if (host[0] == '[') {
            char *end = strchr(host, ']');
            if (end == nullptr)
                return false;
            end[1] = '\0';
        } else {
            char *colon = strchr(host, ':');
            if (colon != nullptr)
                *colon = '\0';
        }
        if (host[0] != '\0')
            return true;
    }
    char addr[1025];
    sockaddr_to_string(addr, sizeof(addr), &conn->conn_socket.local_sa);
    if (conn->conn_socket.local_sa.sa.sa_family == AF_INET6)
        hs_snprintf(conn, host, host_size, "[%s]", addr);
    else
        hs_snprintf(conn, host, host_size, "%s", addr);
    return true;
}

} // namespace

int host_header_is_valid(const char *value) {
    if (value == nullptr)
        return 1;
    size_t n = trim_host(&value, SIZE_MAX);
    // Only what a host name, an IPv4 address, a bracketed IPv6 address and a port are made of:
    // anything else would inject into a header or name another URL.
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)value[i];
        bool host_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':' ||
                         c == '[' || c == ']' || c == '%';
        if (!host_char)
            return 0;
    }
    return n == 0 || value[0] != '[' || memchr(value, ']', n) != nullptr;
}

void redirect_to_tls(hs_connection *conn) {
    hs_context *ctx = conn->ctx;
    int tls_index = -1;
    for (int i = 0; i < ctx->num_listeners && tls_index < 0; i++)
        if (ctx->listeners[i].is_tls)
            tls_index = i;
    if (tls_index < 0) {
        send_http_error(conn, 503, "%s", "Error: SSL forward not configured properly");
        hs_cry(conn, "%s", "Can not redirect to SSL, no SSL port available");
        return;
    }
    char host[1030];
    if (!redirect_host(conn, host, sizeof(host))) {
        send_http_error(conn, 400, "%s", "Error: invalid Host header");
        return;
    }
    const struct socket_entry *tls = &ctx->listeners[tls_index];
    int port = ctx->listener_ports != nullptr ? ctx->listener_ports[tls_index]
                                              : sockaddr_port(&tls->local_sa);
    char prefix[1100];
    snprintf(prefix, sizeof(prefix), "https://%s:%d", host, port);
    char *location = location_value(conn, prefix, true, "");
    if (location == nullptr) {
        send_http_error(conn, 500, "%s", "Error: out of memory");
        return;
    }
    // No Content-Length: the reply ends with the connection. The head is the status line and
    // Location alone.
    conn->req.force_close = 1;
    struct response_head h;
    init_response_head(&h, 302);
    h.layout = LAYOUT_STATUS_ONLY;
    h.location = location;
    send_response_head(conn, &h);
    free(location);
}

void redirect_to_directory(hs_connection *conn, time_t start) {
    char *location = location_value(conn, "", false, "/");
    if (location == nullptr) {
        send_http_error(conn, 500, "%s", "Error: out of memory");
        return;
    }
    struct response_head h;
    init_response_head(&h, 301);
    h.date = start;
    h.location = location;
    h.content_length = 0;
    send_response_head(conn, &h);
    free(location);
}

} // namespace tavrin
