// Request dispatch: cleans the URI, maps it to a path and hands the request to exactly one
// answerer (application, URI handler, WebSocket, WebDAV, files, listings, errors). Also the
// registry of URI handlers and the URI clean-up.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"
#include "../websocket/websocket.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

namespace tavrin {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// After clean-up no segment may be "..": the path then cannot leave the root. The clean-up
// guarantees this already; this is the last line of defence before the file system.
bool uri_is_confined(const char *uri) {
    if (strcmp(uri, "*") == 0)
        return true;
    if (uri[0] != '/')
        return false;
    for (const char *p = uri; *p != '\0'; p++) {
        if (is_separator(p[0]) && p[1] == '.' && p[2] == '.' &&
            (p[3] == '\0' || is_separator(p[3])))
            return false;
    }
    return true;
}

// Bytes that may stand as they are in a Location value (RFC 3986 pchar and "/"); in text that
// is still in its raw, encoded form (the query), '?' and '%' too.
bool keep_in_location(unsigned char c, bool in_query) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    if (c != '\0' && strchr("-._~!$&'()*+,;=:@/", c) != nullptr)
        return true;
    return in_query && (c == '?' || c == '%');
}

// Writes text percent-encoded for a Location header, so that no byte of the (decoded) URI can
// end the header line or break the URL. A URI that was not decoded (decode_url off) is still in
// its encoded form: its '%' escapes stand as they are.
void write_location_text(hs_connection *conn, const char *text, bool in_query) {
    if (!option_is_yes(conn->ctx->config[DECODE_URL]))
        in_query = true;
    static const char hex[] = "0123456789ABCDEF";
    char buf[512];
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        if (n + 3 > sizeof(buf)) {
            hs_write(conn, buf, n);
            n = 0;
        }
        if (keep_in_location(*p, in_query)) {
            buf[n++] = (char)*p;
        } else {
            buf[n++] = '%';
            buf[n++] = hex[*p >> 4];
            buf[n++] = hex[*p & 15];
        }
    }
    if (n > 0)
        hs_write(conn, buf, n);
}

// The host part of a redirect: from the Host header (port dropped, an IPv6 literal kept in its
// brackets) or else the connection's own address. False when the Host header is unusable.
bool redirect_host(hs_connection *conn, char *host, size_t host_size) {
    const char *value = get_header(conn, "Host");
    if (value != nullptr) {
        while (*value == ' ' || *value == '\t')
            value++;
        size_t n = strnlen(value, 1024);
        while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t'))
            n--;
        if (n >= host_size)
            n = host_size - 1;
        // Only what a host name, an IPv4 address, a bracketed IPv6 address and a port are made
        // of: anything else would inject into the header or redirect to another URL.
        for (size_t i = 0; i < n; i++) {
            unsigned char c = (unsigned char)value[i];
            bool host_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || strchr("-._:[]%", c) != nullptr;
            if (c == '\0' || !host_char)
                return false;
        }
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

// Step 5: a plain request on a redirect port is sent to the first TLS port.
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
    int port = ctx->listener_ports != nullptr           ? ctx->listener_ports[tls_index]
               : tls->local_sa.sa.sa_family == AF_INET6 ? ntohs(tls->local_sa.sin6.sin6_port)
                                                        : ntohs(tls->local_sa.sin.sin_port);
    // No Content-Length: the reply ends with the connection.
    conn->status_code = 302;
    conn->force_close = 1;
    hs_printf(conn, "HTTP/1.1 302 Found\r\nLocation: https://%s:%d", host, port);
    write_location_text(conn, conn->request_info.uri, false);
    if (conn->request_info.query_string != nullptr) {
        hs_write(conn, "?", 1);
        write_location_text(conn, conn->request_info.query_string, true);
    }
    hs_write(conn, "\r\n\r\n", 4);
}

bool is_websocket_request(const hs_connection *conn) {
    const char *upgrade = get_header(conn, "Upgrade");
    const char *connection = get_header(conn, "Connection");
    return upgrade != nullptr && connection != nullptr &&
           hs_strcasestr(upgrade, "websocket") != nullptr &&
           hs_strcasestr(connection, "upgrade") != nullptr && get_header(conn, "Host") != nullptr &&
           get_header(conn, "Sec-WebSocket-Key") != nullptr &&
           get_header(conn, "Sec-WebSocket-Version") != nullptr;
}

bool handler_matches(const handler_entry *entry, const char *uri, size_t uri_len) {
    size_t n = entry->pattern_len;
    if (n == uri_len && memcmp(entry->pattern, uri, n) == 0)
        return true;
    if (n < uri_len && uri[n] == '/' && memcmp(entry->pattern, uri, n) == 0)
        return true;
    return match_prefix(entry->pattern, (int)n, uri) > 0;
}

// Step 13: the first registered handler matching the URI. The entry is looked up under the
// context lock; the handler runs without it. True when the handler answered.
// Not inlined: its 8 KiB drain buffer would otherwise sit in handle_request's frame for every
// request, on top of the answer paths below it.
__attribute__((noinline)) bool call_uri_handler(hs_connection *conn) {
    hs_context *ctx = conn->ctx;
    const char *uri = conn->request_info.uri;
    size_t uri_len = strlen(uri);
    hs_uri_handler handler = nullptr;
    void *handler_data = nullptr;
    pthread_mutex_lock(&ctx->context_mutex);
    for (const handler_entry *e = ctx->uri_handlers; e != nullptr; e = e->next) {
        if (handler_matches(e, uri, uri_len)) {
            handler = e->handler;
            handler_data = e->handler_data;
            break;
        }
    }
    pthread_mutex_unlock(&ctx->context_mutex);
    if (handler == nullptr || handler(conn, handler_data) == 0)
        return false;

    // Drain what the handler left of the body (none when the length is unknown).
    char scratch[IO_BUF_SIZE];
    while (conn->body_bytes_read < conn->body_length) {
        int64_t remaining = conn->body_length - conn->body_bytes_read;
        size_t n = remaining < (int64_t)sizeof(scratch) ? (size_t)remaining : sizeof(scratch);
        if (hs_read(conn, scratch, n) <= 0)
            break;
    }
    return true;
}

// Step 18: a directory named without its trailing slash.
void redirect_to_directory(hs_connection *conn, time_t start) {
    char date[64];
    gmt_time_string(date, sizeof(date), &start);
    conn->status_code = 301;
    hs_printf(conn, "HTTP/1.1 301 Moved Permanently\r\nLocation: ");
    write_location_text(conn, conn->request_info.uri, false);
    hs_printf(conn, "/\r\nDate: %s\r\nContent-Length: 0\r\nConnection: %s\r\n\r\n", date,
              suggest_connection_header(conn));
}

// Composes prefix (len bytes) and rest into path when the result fits in size - 1 bytes, which
// keeps one byte spare for the path-info shift of map_uri_to_path.
bool compose_path(hs_connection *conn, char *path, size_t size, const char *prefix, size_t len,
                  const char *rest) {
    if (len + strlen(rest) + 2 > size)
        return false;
    hs_snprintf(conn, path, size - 1, "%.*s%s", (int)len, prefix, rest);
    return true;
}

} // namespace

int map_uri_to_path(hs_connection *conn, char *path, size_t path_size, struct file_info *filep,
                    int *is_script, int is_websocket, int is_write_method) {
    hs_context *ctx = conn->ctx;
    const char *uri = conn->request_info.uri;
    *is_script = 0;
    path[0] = '\0';

    const char *root = is_websocket && ctx->config[WEBSOCKET_ROOT] != nullptr
                           ? ctx->config[WEBSOCKET_ROOT]
                           : ctx->config[DOCUMENT_ROOT];
    // "*" (OPTIONS *) names a file of that name inside the root, never root + "*" beside it.
    const char *under_root = strcmp(uri, "*") == 0 ? "/*" : uri;
    if (root != nullptr && !compose_path(conn, path, path_size, root, strlen(root), under_root))
        return 0;

    struct vec pattern, replacement;
    const char *list = ctx->config[URL_REWRITE_PATTERNS];
    while ((list = next_option(list, &pattern, &replacement)) != nullptr) {
        if (replacement.ptr == nullptr)
            continue; // not a "pattern=replacement" pair
        int n = match_prefix(pattern.ptr, (int)pattern.len, uri);
        if (n > 0) {
            if (!compose_path(conn, path, path_size, replacement.ptr, replacement.len, uri + n))
                return 0;
            break;
        }
    }

    const char *cgi = ctx->config[CGI_PATTERN];
    if (hs_stat(conn, path, filep)) {
        *is_script = pattern_matches(cgi, path) && !is_write_method;
        return 1;
    }

    // The pre-compressed variant; delivery opens path + ".gz" itself.
    const char *accept = get_header(conn, "Accept-Encoding");
    if (accept != nullptr && strstr(accept, "gzip") != nullptr) {
        char gz[PATH_MAX_LEN + 4];
        struct file_info gz_file = {};
        hs_snprintf(conn, gz, sizeof(gz), "%s.gz", path);
        if (hs_stat(conn, gz, &gz_file) && !gz_file.is_dir) {
            *filep = gz_file;
            filep->is_gzip = 1;
            return 1;
        }
    }

    // A script followed by extra path: x.cgi/a/b is the script x.cgi with path info /a/b.
    size_t len = strlen(path);
    for (size_t i = len; i-- > 2;) {
        if (path[i] != '/')
            continue;
        path[i] = '\0';
        if (pattern_matches(cgi, path) && hs_stat(conn, path, filep)) {
            memmove(path + i + 2, path + i + 1, len - i); // the rest and its terminator
            path[i + 1] = '/';
            conn->path_info = path + i + 1;
            *is_script = 1;
            return 1;
        }
        path[i] = '/';
    }
    filep->mtime = 0;
    filep->mem_data = nullptr;
    return 1;
}

int try_index_files(hs_connection *conn, char *path, size_t path_size, struct file_info *filep) {
    size_t n = strlen(path);
    while (n > 0 && path[n - 1] == '/')
        n--;
    if (n + 2 > path_size)
        return 0;
    path[n] = '/';
    struct vec name;
    const char *list = conn->ctx->config[INDEX_FILES];
    while ((list = next_option(list, &name, nullptr)) != nullptr) {
        if (n + 1 + name.len + 1 > path_size)
            continue;
        memcpy(path + n + 1, name.ptr, name.len);
        path[n + 1 + name.len] = '\0';
        struct file_info candidate = {};
        // A hidden file or a directory is never taken as the index page.
        if (hs_stat(conn, path, &candidate) && !candidate.is_dir &&
            !must_hide_file(conn->ctx, path)) {
            *filep = candidate;
            return 1;
        }
    }
    path[n] = '\0';
    return 0;
}

void handle_request(hs_connection *conn) {
    hs_request_info *ri = &conn->request_info;
    hs_context *ctx = conn->ctx;
    char path[PATH_MAX_LEN];
    struct file_info file = {};
    time_t start = time(nullptr);
    path[0] = '\0';
    if (ri->uri == nullptr) {
        send_http_error(conn, 400, "%s", "Error: no URI");
        return;
    }

    char *query = strchr(ri->uri, '?');
    if (query != nullptr)
        *query++ = '\0';
    ri->query_string = query;

    if (option_is_yes(ctx->config[DECODE_URL])) {
        int len = (int)strlen(ri->uri);
        int n = hs_url_decode(ri->uri, len, ri->uri, len + 1, 0);
        // A decoded NUL would cut the path short of what was checked.
        if (n < 0 || memchr(ri->uri, '\0', (size_t)n) != nullptr) {
            send_http_error(conn, 400, "%s", "Error: invalid URI encoding");
            return;
        }
    }
    remove_double_dots_and_double_slashes(ri->uri);
    if (!uri_is_confined(ri->uri)) {
        send_http_error(conn, 400, "Invalid URI: [%s]", ri->uri);
        return;
    }

    if (conn->conn_socket.tls_redirect && !conn->conn_socket.is_tls) {
        redirect_to_tls(conn);
        return;
    }

    conn->throttle_rate =
        throttle_for_peer(ctx->config[THROTTLE], &conn->conn_socket.remote_sa, ri->uri);

    if (ctx->callbacks.begin_request != nullptr && ctx->callbacks.begin_request(conn) != 0)
        return;

    const char *method = ri->request_method != nullptr ? ri->request_method : "";
    bool is_write =
        strcmp(method, "PUT") == 0 || strcmp(method, "DELETE") == 0 || strcmp(method, "MKCOL") == 0;
    bool is_ws = is_websocket_request(conn);

    int is_script = 0;
    if (!map_uri_to_path(conn, path, sizeof(path), &file, &is_script, is_ws, is_write)) {
        send_http_error(conn, 414, "%s", "Error: the path is too long");
        return;
    }

    if (is_write && !is_script) {
        if (ctx->config[DOCUMENT_ROOT] == nullptr) {
            send_http_error(conn, 405, "%s method not allowed", method);
            return;
        }
        if (!is_authorized_for_put(conn)) {
            send_authorization_request(conn);
            return;
        }
    } else if (!check_authorization(conn, path)) {
        send_authorization_request(conn);
        return;
    }

    if (is_ws) {
        const char *version = get_header(conn, "Sec-WebSocket-Version");
        if (version == nullptr || strcmp(version, "13") != 0)
            send_http_error(conn, 426, "%s", "Protocol upgrade required");
        else
            handle_websocket_request(conn, path, is_script);
        return;
    }

    if (call_uri_handler(conn))
        return;

    if (ctx->config[DOCUMENT_ROOT] == nullptr) {
        send_http_error(conn, 404, "%s", "Not Found");
        return;
    }
    if (is_script) {
        handle_file_based_request(conn, path, &file);
        return;
    }
    if (is_write) {
        if (strcmp(method, "PUT") == 0)
            put_file(conn, path);
        else if (strcmp(method, "DELETE") == 0)
            delete_file(conn, path);
        else
            mkcol(conn, path);
        return;
    }
    if ((file.mem_data == nullptr && file.mtime == 0) || must_hide_file(ctx, path)) {
        send_http_error(conn, 404, "%s", "Not found");
        return;
    }
    size_t uri_len = strlen(ri->uri);
    if (file.is_dir && (uri_len == 0 || ri->uri[uri_len - 1] != '/')) {
        redirect_to_directory(conn, start);
        return;
    }
    if (strcmp(method, "PROPFIND") == 0) {
        handle_propfind(conn, path, &file);
        return;
    }
    if (strcmp(method, "OPTIONS") == 0) {
        send_options(conn);
        return;
    }
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
        send_http_error(conn, 405, "%s method not allowed", method);
        return;
    }
    if (file.is_dir) {
        if (try_index_files(conn, path, sizeof(path), &file))
            handle_file_based_request(conn, path, &file);
        else if (option_is_yes(ctx->config[ENABLE_DIRECTORY_LISTING]))
            handle_directory_request(conn, path);
        else
            send_http_error(conn, 403, "%s", "Error: Directory listing denied");
        return;
    }
    handle_file_based_request(conn, path, &file);
}

extern "C" void hs_set_request_handler(hs_context *ctx, const char *uri, hs_uri_handler handler,
                                       void *handler_data) {
    if (ctx == nullptr || uri == nullptr)
        return;
    size_t len = strlen(uri);
    pthread_mutex_lock(&ctx->context_mutex);
    handler_entry *prev = nullptr;
    for (handler_entry *e = ctx->uri_handlers; e != nullptr; prev = e, e = e->next) {
        if (strcmp(e->pattern, uri) == 0) {
            if (handler != nullptr) {
                e->handler = handler;
                e->handler_data = handler_data;
            } else {
                (prev != nullptr ? prev->next : ctx->uri_handlers) = e->next;
                free(e->pattern);
                free(e);
            }
            pthread_mutex_unlock(&ctx->context_mutex);
            return;
        }
        // A longer URI under this entry's goes in front of it, so that it is tried first.
        if (e->pattern_len < len && uri[e->pattern_len] == '/' &&
            memcmp(uri, e->pattern, e->pattern_len) == 0)
            break;
    }
    if (handler == nullptr) {
        pthread_mutex_unlock(&ctx->context_mutex);
        return;
    }
    handler_entry *entry = (handler_entry *)calloc(1, sizeof(*entry));
    char *pattern = hs_strdup(uri);
    if (entry == nullptr || pattern == nullptr) {
        pthread_mutex_unlock(&ctx->context_mutex);
        free(entry);
        free(pattern);
        hs_cry(fc(ctx), "%s", "Cannot create new request handler struct, OOM");
        return;
    }
    entry->pattern = pattern;
    entry->pattern_len = len;
    entry->handler = handler;
    entry->handler_data = handler_data;
    handler_entry **link = prev != nullptr ? &prev->next : &ctx->uri_handlers;
    entry->next = *link;
    *link = entry;
    pthread_mutex_unlock(&ctx->context_mutex);
}

void remove_double_dots_and_double_slashes(char *s) {
    if (s == nullptr)
        return;
    const char *in = s;
    char *out = s;
    while (*in != '\0') {
        char c = *in++;
        *out++ = c;
        if (!is_separator(c))
            continue;
        // Drop repeated separators and ".." pairs right after a separator.
        for (;;) {
            if (is_separator(*in))
                in++;
            else if (in[0] == '.' && in[1] == '.')
                in += 2;
            else
                break;
        }
    }
    *out = '\0';
}

} // namespace tavrin
