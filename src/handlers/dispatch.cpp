// Request dispatch: cleans the URI, maps it to a path (paths.cpp) and hands the request to
// exactly one answerer (redirect, application, URI handler, WebSocket, WebDAV, CGI, includes,
// files, listings, errors). Also the registry of URI handlers.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"
#include "../websocket/websocket.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tavrin {

namespace {

// RFC 6455 4.1: the opening handshake is a GET of HTTP/1.1 or later. Any other request that
// asks for an upgrade is an ordinary request (RFC 9110 7.8 lets a server ignore Upgrade).
bool is_websocket_request(const hs_connection *conn) {
    // Most requests ask for no upgrade: that is looked at first.
    const char *upgrade = get_header(conn, "Upgrade");
    const char *version = conn->request_info.http_version;
    int major = 0, minor = 0;
    if (upgrade == nullptr || conn->req.method != METHOD_GET || version == nullptr ||
        sscanf(version, "%d.%d", &major, &minor) != 2 || major < 1 || (major == 1 && minor < 1))
        return false;
    const char *connection = get_header(conn, "Connection");
    return connection != nullptr && hs_strcasestr(upgrade, "websocket") != nullptr &&
           hs_strcasestr(connection, "upgrade") != nullptr && get_header(conn, "Host") != nullptr &&
           get_header(conn, "Sec-WebSocket-Key") != nullptr &&
           get_header(conn, "Sec-WebSocket-Version") != nullptr;
}

// The URI handlers as last published by hs_set_request_handler.
const handler_entry *published_handlers(const hs_context *ctx) {
    return __atomic_load_n(&ctx->uri_handlers, __ATOMIC_ACQUIRE);
}

bool handler_matches(const handler_entry *entry, const char *uri, size_t uri_len) {
    size_t n = entry->pattern_len;
    if (n == uri_len && memcmp(entry->pattern, uri, n) == 0)
        return true;
    if (n < uri_len && uri[n] == '/' && memcmp(entry->pattern, uri, n) == 0)
        return true;
    return match_prefix(entry->pattern, (int)n, uri) > 0;
}

// Whether the clean-up of a request target (clean_request_target) leaves uri as it is: no query,
// no escape, and no separator followed by another one or by a dot.
bool is_clean_target(const char *uri) {
    for (const char *p = uri; *p != '\0'; p++) {
        char c = *p;
        if (c == '%' || c == '?')
            return false;
        if ((c == '/' || c == '\\') && (p[1] == '/' || p[1] == '\\' || p[1] == '.'))
            return false;
    }
    return true;
}

// The first registered handler matching the URI (looked up without a lock in the published
// list, which nobody changes); the handler runs without any lock. True when it answered.
// Not inlined: its drain buffer would otherwise sit in handle_request's frame for every
// request, on top of the answer paths below it.
__attribute__((noinline)) bool call_uri_handler(hs_connection *conn) {
    hs_context *ctx = conn->ctx;
    const char *uri = conn->request_info.uri;
    size_t uri_len = strlen(uri);
    hs_uri_handler handler = nullptr;
    void *handler_data = nullptr;
    for (const handler_entry *e = published_handlers(ctx); e != nullptr; e = e->next) {
        if (handler_matches(e, uri, uri_len)) {
            handler = e->handler;
            handler_data = e->handler_data;
            break;
        }
    }
    if (handler != nullptr && leave_for_worker(conn))
        return true;
    if (handler == nullptr || handler(conn, handler_data) == 0)
        return false;

    // What the handler left of the body is thrown away, within a bound: beyond it the
    // connection closes instead of reading on.
    if (!discard_unread_body(conn, MAX_UNREAD_BODY))
        conn->req.force_close = 1;
    return true;
}

// The query split off and the URI decoded and cleaned in place. False when the target is
// refused (the 400 answer has been sent).
bool clean_target_text(hs_connection *conn) {
    hs_request_info *ri = &conn->request_info;
    char *query = strchr(ri->uri, '?');
    if (query != nullptr)
        *query++ = '\0';
    ri->query_string = query;

    if (conn->ctx->settings.decode_url) {
        int len = (int)strlen(ri->uri);
        int n = hs_url_decode(ri->uri, len, ri->uri, len + 1, 0);
        // A decoded NUL would cut the path short of what was checked.
        if (n < 0 || memchr(ri->uri, '\0', (size_t)n) != nullptr) {
            // As every malformed target: what else the connection carries is not trusted.
            conn->req.force_close = 1;
            send_http_error(conn, 400, "%s", "Error: invalid URI encoding");
            return false;
        }
    }
    remove_double_dots_and_double_slashes(ri->uri);
    // Every guard below (protect_uri, hide_files_patterns, password files) compares the
    // cleaned URI or its path: "/./x" must already be "/x" when they look at it.
    remove_single_dot_segments(ri->uri);
    return true;
}

// The request target made ready for the checks that compare it: the query split off, the URI
// decoded and cleaned in place (most targets need none of it), the Host value checked. False
// when the target is refused (the 400 answer has been sent).
bool clean_request_target(hs_connection *conn) {
    hs_request_info *ri = &conn->request_info;
    if (is_clean_target(ri->uri))
        ri->query_string = nullptr;
    else if (!clean_target_text(conn))
        return false;
    if (!uri_is_confined(ri->uri)) {
        conn->req.force_close = 1;
        send_http_error(conn, 400, "Invalid URI: [%s]", ri->uri);
        return false;
    }
    // RFC 9112 3.2: a Host value that is no host (and port) is answered 400. A missing or empty
    // Host stays accepted, as HTTP/1.0 clients send none.
    if (!host_header_is_valid(get_header(conn, "Host"))) {
        send_http_error(conn, 400, "%s", "Error: invalid Host header");
        return false;
    }
    return true;
}

// The document root's part of dispatch, for a request no one else took: scripts, the write
// methods, then the resource the path names (missing, a directory named without its slash,
// PROPFIND, OPTIONS, a method it does not take, a directory, a file).
void serve_from_document_root(hs_connection *conn, char *path, size_t path_size,
                              struct file_info *file, bool is_script, bool is_write, time_t start) {
    hs_request_info *ri = &conn->request_info;
    hs_context *ctx = conn->ctx;
    const int m = conn->req.method;
    const char *method = ri->request_method != nullptr ? ri->request_method : "";
    if (ctx->config[DOCUMENT_ROOT] == nullptr) {
        send_http_error(conn, 404, "%s", "Not Found");
        return;
    }
    if (is_script) {
        if (leave_for_worker(conn))
            return;
        handle_file_based_request(conn, path, file);
        return;
    }
    if (is_write) {
        if (m == METHOD_PUT)
            put_file(conn, path);
        else if (m == METHOD_DELETE)
            delete_file(conn, path);
        else
            mkcol(conn, path);
        return;
    }
    if ((file->mem_data == nullptr && file->mtime == 0) || must_hide_file(ctx, path)) {
        send_http_error(conn, 404, "%s", "Not found");
        return;
    }
    size_t uri_len = strlen(ri->uri);
    if (file->is_dir && (uri_len == 0 || ri->uri[uri_len - 1] != '/')) {
        redirect_to_directory(conn, start);
        return;
    }
    if (m == METHOD_PROPFIND) {
        handle_propfind(conn, path, file);
        return;
    }
    if (m == METHOD_OPTIONS) {
        send_options(conn);
        return;
    }
    if (m != METHOD_GET && m != METHOD_HEAD) {
        const head_field allow = {"Allow", ctx->config[PUT_DELETE_AUTH_FILE] != nullptr
                                               ? "GET, HEAD, OPTIONS, PROPFIND, PUT, DELETE, MKCOL"
                                               : "GET, HEAD, OPTIONS, PROPFIND"};
        send_http_error_with_fields(conn, 405, &allow, 1, "%s method not allowed", method);
        return;
    }
    if (file->is_dir) {
        if (try_index_files(conn, path, path_size, file))
            handle_file_based_request(conn, path, file);
        else if (ctx->settings.directory_listing)
            handle_directory_request(conn, path);
        else
            send_http_error(conn, 403, "%s", "Error: Directory listing denied");
        return;
    }
    handle_file_based_request(conn, path, file);
}

} // namespace

int uri_handler_would_match(const hs_connection *conn) {
    hs_context *ctx = conn->ctx;
    if (published_handlers(ctx) == nullptr)
        return 0; // none registered: the URI need not be cleaned to know
    const char *uri = conn->request_info.uri;
    if (uri != nullptr && is_clean_target(uri)) {
        size_t uri_len = strlen(uri);
        for (const handler_entry *e = published_handlers(ctx); e != nullptr; e = e->next)
            if (handler_matches(e, uri, uri_len))
                return 1;
        return 0;
    }
    char copy[PATH_MAX_LEN];
    size_t len = uri != nullptr ? strlen(uri) : 0;
    if (len >= sizeof(copy))
        return 1; // a worker decides
    memcpy(copy, uri, len + 1);
    char *query = strchr(copy, '?');
    if (query != nullptr)
        *query = '\0';
    if (ctx->settings.decode_url) {
        int n = (int)strlen(copy);
        if (hs_url_decode(copy, n, copy, n + 1, 0) < 0)
            return 0; // answered 400 by the dispatcher
    }
    remove_double_dots_and_double_slashes(copy);
    remove_single_dot_segments(copy);
    size_t copy_len = strlen(copy);
    int found = 0;
    for (const handler_entry *e = published_handlers(ctx); e != nullptr && !found; e = e->next)
        found = handler_matches(e, copy, copy_len);
    return found;
}

void handle_file_based_request(hs_connection *conn, const char *path, struct file_info *filep) {
    const char *const *config = conn->ctx->config;
    if (refuse_irregular_file(conn, path, filep)) {
        return;
    } else if (pattern_matches(config[CGI_PATTERN], path)) {
        if (!leave_for_worker(conn)) // a program runs on a worker, never on the loop
            handle_cgi_request(conn, path);
    } else if (pattern_matches(config[SSI_PATTERN], path)) {
        if (!leave_for_worker(conn))
            handle_ssi_file_request(conn, path, filep);
    } else if (!conn->req.serving_error_page && answer_preconditions(conn, filep)) {
        return;
    } else {
        handle_static_file_request(conn, path, filep);
    }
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
    if (!clean_request_target(conn))
        return;

    if (conn->conn_socket.tls_redirect && !conn->conn_socket.is_tls) {
        redirect_to_tls(conn);
        return;
    }

    conn->req.throttle_rate =
        throttle_for_peer(ctx->config[THROTTLE], &conn->conn_socket.remote_sa, ri->uri);

    if (ctx->callbacks.begin_request != nullptr && ctx->callbacks.begin_request(conn) != 0)
        return;

    const char *method = ri->request_method != nullptr ? ri->request_method : "";
    const int m = conn->req.method;
    // RFC 9110 9.3.7: "OPTIONS *" asks about the server as a whole; it is answered as "OPTIONS /"
    // is. The target reads "*" again once the answer is out (end_request, the access log).
    struct restore_target {
        char *star;
        ~restore_target() {
            if (star != nullptr)
                *star = '*';
        }
    } restore{nullptr};
    if (m == METHOD_OPTIONS && strcmp(ri->uri, "*") == 0) {
        restore.star = ri->uri;
        ri->uri[0] = '/';
    }
    bool is_write = m == METHOD_PUT || m == METHOD_DELETE || m == METHOD_MKCOL;
    bool is_ws = is_websocket_request(conn);

    int is_script = 0;
    if (!map_uri_to_path(conn, path, sizeof(path), &file, &is_script, is_ws, is_write)) {
        send_http_error(conn, 414, "%s", "Error: the path is too long");
        return;
    }

    if (is_write && !is_script) {
        if (ctx->config[DOCUMENT_ROOT] == nullptr) {
            // RFC 9110 15.5.6: a 405 lists what the resource does take.
            static const head_field allow = {"Allow", "GET, HEAD"};
            send_http_error_with_fields(conn, 405, &allow, 1, "%s method not allowed", method);
            return;
        }
        if (!is_authorized_for_put(conn)) {
            send_authorization_request(conn);
            return;
        }
    } else if (!check_authorization(conn, path, &file)) {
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

    if (is_stats_request(conn)) {
        send_stats_page(conn);
        return;
    }

    serve_from_document_root(conn, path, sizeof(path), &file, is_script != 0, is_write, start);
}

namespace {

void free_handler_list(handler_entry *e) {
    while (e != nullptr) {
        handler_entry *next = e->next;
        free(e->pattern);
        free(e);
        e = next;
    }
}

// A copy of entry (its own pattern) in front of next; NULL when out of memory.
handler_entry *copy_entry(const char *pattern, size_t len, hs_uri_handler handler, void *data,
                          handler_entry *next) {
    handler_entry *entry = (handler_entry *)calloc(1, sizeof(*entry));
    char *copy = hs_strdup(pattern);
    if (entry == nullptr || copy == nullptr) {
        free(entry);
        free(copy);
        return nullptr;
    }
    entry->pattern = copy;
    entry->pattern_len = len;
    entry->handler = handler;
    entry->handler_data = data;
    entry->next = next;
    return entry;
}

} // namespace

extern "C" void hs_set_request_handler(hs_context *ctx, const char *uri, hs_uri_handler handler,
                                       void *handler_data) {
    if (ctx == nullptr || uri == nullptr)
        return;
    size_t len = strlen(uri);
    pthread_mutex_lock(&ctx->context_mutex);
    handler_entry *old = ctx->uri_handlers;
    // The new list, in order: the old entries with uri's replaced (or left out when handler is
    // NULL), or uri's new entry in front of the first entry whose URI is a prefix of it (so that
    // the longer one is tried first), else at the end.
    size_t n = 0, insert_at = 0;
    bool replaced = false, placed = false;
    for (const handler_entry *e = old; e != nullptr; e = e->next, n++) {
        if (strcmp(e->pattern, uri) == 0)
            replaced = true;
        if (!replaced && !placed && e->pattern_len < len && uri[e->pattern_len] == '/' &&
            memcmp(uri, e->pattern, e->pattern_len) == 0) {
            insert_at = n;
            placed = true;
        }
    }
    if (!placed)
        insert_at = n;
    if (handler == nullptr && !replaced) {
        pthread_mutex_unlock(&ctx->context_mutex);
        return;
    }
    handler_entry *list = nullptr, **tail = &list;
    bool ok = true;
    size_t k = 0;
    for (const handler_entry *e = old;; e = e->next, k++) {
        if (ok && !replaced && k == insert_at) {
            *tail = copy_entry(uri, len, handler, handler_data, nullptr);
            ok = *tail != nullptr;
            tail = ok ? &(*tail)->next : tail;
        }
        if (e == nullptr)
            break;
        bool mine = strcmp(e->pattern, uri) == 0;
        if (!ok || (mine && handler == nullptr))
            continue; // removed
        *tail = copy_entry(e->pattern, e->pattern_len, mine ? handler : e->handler,
                           mine ? handler_data : e->handler_data, nullptr);
        ok = *tail != nullptr;
        tail = ok ? &(*tail)->next : tail;
    }
    // Requests may still walk the old list: it is kept, whole and unchanged, until the
    // context is freed (a holder entry without a pattern points at it).
    handler_entry *holder =
        ok && old != nullptr ? (handler_entry *)calloc(1, sizeof(handler_entry)) : nullptr;
    if (!ok || (old != nullptr && holder == nullptr)) {
        pthread_mutex_unlock(&ctx->context_mutex);
        free_handler_list(list);
        hs_cry(fc(ctx), "%s", "Cannot create new request handler struct, OOM");
        return;
    }
    __atomic_store_n(&ctx->uri_handlers, list, __ATOMIC_RELEASE);
    if (holder != nullptr) {
        holder->handler_data = old;
        holder->next = ctx->retired_handlers;
        ctx->retired_handlers = holder;
    }
    pthread_mutex_unlock(&ctx->context_mutex);
}

void free_uri_handlers(hs_context *ctx) {
    free_handler_list(ctx->uri_handlers);
    ctx->uri_handlers = nullptr;
    handler_entry *holder = ctx->retired_handlers;
    while (holder != nullptr) {
        handler_entry *next = holder->next;
        free_handler_list(static_cast<handler_entry *>(holder->handler_data));
        free(holder);
        holder = next;
    }
    ctx->retired_handlers = nullptr;
}

} // namespace tavrin
