// Authorization seam. Digest authentication is not built yet: a request that no password
// source guards passes, every guarded one fails closed, and the challenge is an error answer.
#include "handlers.h"

#include "../http/http.h"
#include "../text/text.h"

#include <string.h>

namespace tavrin {

namespace {

// True when the directory of path (or path itself, for a directory) holds a ".htpasswd".
bool directory_has_password_file(hs_connection *conn, const char *path) {
    struct file_info dir = {};
    char name[PATH_MAX_LEN];
    if (hs_stat(conn, path, &dir) && dir.is_dir) {
        hs_snprintf(conn, name, sizeof(name), "%s%c%s", path, '/', ".htpasswd");
    } else {
        const char *slash = nullptr;
        size_t len = strlen(path);
        for (size_t i = len; i-- > 1;)
            if (path[i] == '/') {
                slash = path + i;
                break;
            }
        int dir_len = slash != nullptr ? (int)(slash - path) : 0;
        hs_snprintf(conn, name, sizeof(name), "%.*s%c%s", dir_len, path, '/', ".htpasswd");
    }
    struct file_info file = {};
    if (!hs_fopen(conn, name, "r", &file))
        return false;
    hs_fclose(&file);
    return true;
}

} // namespace

int check_authorization(hs_connection *conn, const char *path) {
    const char *const *config = conn->ctx->config;
    const char *uri = conn->request_info.uri != nullptr ? conn->request_info.uri : "";
    struct vec prefix, file_name;
    const char *list = config[PROTECT_URI];
    while ((list = next_option(list, &prefix, &file_name)) != nullptr)
        if (strncmp(uri, prefix.ptr, prefix.len) == 0)
            return 0;
    if (config[GLOBAL_AUTH_FILE] != nullptr)
        return 0;
    return directory_has_password_file(conn, path) ? 0 : 1;
}

int authorize(hs_connection *, struct file_info *) {
    // No password can be checked yet, so nobody is proven.
    return 0;
}

int is_authorized_for_put(hs_connection *conn) {
    struct file_info file = {};
    const char *name = conn->ctx->config[PUT_DELETE_AUTH_FILE];
    if (name == nullptr || !hs_fopen(conn, name, "r", &file))
        return 0;
    int authorized = authorize(conn, &file);
    hs_fclose(&file);
    return authorized;
}

void send_authorization_request(hs_connection *conn) {
    send_http_error(conn, 500, "%s", "Error: digest authentication is not available");
}

} // namespace tavrin
