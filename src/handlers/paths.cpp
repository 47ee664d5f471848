// Path mapping: the URI clean-up, the confinement check, and the mapping of a URI to a
// file-system path (document or WebSocket root, rewrite patterns, ".gz" variants, script path
// info, index files).
#include "handlers.h"

#include "../http/http.h"
#include "../text/text.h"

#include <string.h>

namespace tavrin {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Composes prefix (len bytes) and rest into path when the result fits in size - 1 bytes, which
// keeps one byte spare for the path-info shift of map_uri_to_path.
bool compose_path(char *path, size_t size, const char *prefix, size_t len, const char *rest) {
    size_t rest_len = strlen(rest);
    if (len + rest_len + 2 > size)
        return false;
    len = strnlen(prefix, len); // as "%.*s" would take it
    memcpy(path, prefix, len);
    memcpy(path + len, rest, rest_len + 1);
    return true;
}

} // namespace

// After clean-up no segment may be "..": the path then cannot leave the root. The clean-up
// guarantees this already; this is the last line of defence before the file system.
int uri_is_confined(const char *uri) {
    if (strcmp(uri, "*") == 0)
        return 1;
    if (uri[0] != '/')
        return 0;
    for (const char *p = uri; *p != '\0'; p++) {
        if (is_separator(p[0]) && p[1] == '.' && p[2] == '.' &&
            (p[3] == '\0' || is_separator(p[3])))
            return 0;
    }
    return 1;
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
    if (root != nullptr && !compose_path(path, path_size, root, strlen(root), under_root))
        return 0;

    struct vec pattern, replacement;
    const char *list = ctx->config[URL_REWRITE_PATTERNS];
    while ((list = next_option(list, &pattern, &replacement)) != nullptr) {
        if (replacement.ptr == nullptr)
            continue; // not a "pattern=replacement" pair
        int n = match_prefix(pattern.ptr, (int)pattern.len, uri);
        if (n > 0) {
            if (!compose_path(path, path_size, replacement.ptr, replacement.len, uri + n))
                return 0;
            break;
        }
    }

    const char *cgi = ctx->config[CGI_PATTERN];
    if (stat_for_answer(conn, path, filep)) {
        *is_script = pattern_matches(cgi, path) && !is_write_method;
        return 1;
    }

    // The pre-compressed variant; delivery opens path + ".gz" itself.
    const char *accept = get_header(conn, "Accept-Encoding");
    if (accepts_gzip(accept)) {
        char gz[PATH_MAX_LEN + 4];
        struct file_info gz_file = {};
        hs_snprintf(conn, gz, sizeof(gz), "%s.gz", path);
        if (stat_for_answer(conn, gz, &gz_file) && !gz_file.is_dir) {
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
            conn->req.path_info = path + i + 1;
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
        if (stat_for_answer(conn, path, &candidate) && !candidate.is_dir &&
            !must_hide_file(conn->ctx, path)) {
            *filep = candidate;
            return 1;
        }
    }
    path[n] = '\0';
    return 0;
}

void remove_single_dot_segments(char *s) {
    if (s == nullptr)
        return;
    // RFC 3986 5.2.4 (B): "/./" becomes "/", and a final "/." becomes "/". Only '/' separates
    // segments here: a backslash is an ordinary file-name byte on this platform.
    const char *in = s;
    char *out = s;
    while (*in != '\0') {
        if (in[0] == '/' && in[1] == '.' && (in[2] == '/' || in[2] == '\0')) {
            in += 2; // the next '/' (or the end) stands for the removed segment
            if (*in == '\0')
                *out++ = '/';
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

} // namespace tavrin
