// The CGI/1.1 environment of a program (RFC 3875 section 4.1): the server's meta-variables, one
// HTTP_* variable per request header, then the cgi_environment option's items, in one fixed
// buffer on the handler's stack.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

namespace tavrin {

namespace {

// At most this many variables, so that the closing NULL always has its slot.
constexpr int kMaxVariables = CGI_ENV_SLOTS - 2;
// Room kept at the end of buf for the list's extra terminating NUL.
constexpr int kBufLimit = CGI_ENV_BUF_SIZE - 2;

const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

// "Proxy" would become HTTP_PROXY, which HTTP libraries in the program take as their proxy
// (the "httpoxy" attack): a client could steer the program's outgoing requests.
bool header_is_passed(const char *name) { return hs_strcasecmp(name, "Proxy") != 0; }

void add_from_server_env(struct cgi_env_buffer *env, const char *name) {
    const char *value = getenv(name);
    if (value != nullptr)
        addenv(env, "%s=%s", name, value);
}

} // namespace

char *addenv(struct cgi_env_buffer *env, const char *fmt, ...) {
    int space = kBufLimit - env->len;
    char *added = env->buf + env->len;
    if (space > 0) {
        va_list ap;
        va_start(ap, fmt);
        int n = hs_vsnprintf(env->conn, added, (size_t)space, fmt, ap);
        va_end(ap);
        if (n > 0 && n + 1 < space && env->var_count < kMaxVariables) {
            env->var_list[env->var_count++] = added;
            env->len += n + 1;
            return added;
        }
    }
    hs_cry(env->conn, "%s: CGI env buffer truncated for [%s]", "addenv", fmt);
    return nullptr;
}

void build_cgi_environment(hs_connection *conn, const char *prog, struct cgi_env_buffer *env) {
    const hs_request_info *ri = &conn->request_info;
    const char *const *config = conn->ctx->config;
    const char *root = or_empty(config[DOCUMENT_ROOT]);
    env->conn = conn;
    env->len = 0;
    env->var_count = 0;

    addenv(env, "SERVER_NAME=%s", or_empty(config[AUTHENTICATION_DOMAIN]));
    addenv(env, "SERVER_ROOT=%s", root);
    addenv(env, "DOCUMENT_ROOT=%s", root);
    addenv(env, "SERVER_SOFTWARE=%s/%s", "Tavrin", hs_version());
    addenv(env, "%s", "GATEWAY_INTERFACE=CGI/1.1");
    // RFC 3875 4.1.16: the protocol of the request, which an HTTP/2 stream names as "HTTP/2".
    addenv(env, "%s", conn->h2 != nullptr ? "SERVER_PROTOCOL=HTTP/2" : "SERVER_PROTOCOL=HTTP/1.1");
    // php-cgi refuses to run without it (its force-redirect guard).
    addenv(env, "%s", "REDIRECT_STATUS=200");
    addenv(env, "SERVER_PORT=%d", sockaddr_port(&conn->conn_socket.local_sa));
    addenv(env, "REQUEST_METHOD=%s", or_empty(ri->request_method));
    char addr[50];
    peer_addr_to_string(addr, sizeof(addr), &conn->conn_socket.remote_sa);
    addenv(env, "REMOTE_ADDR=%s", addr);
    addenv(env, "REMOTE_PORT=%d", ri->remote_port);
    const char *uri = or_empty(ri->uri);
    addenv(env, "REQUEST_URI=%s", uri);

    size_t uri_len = strlen(uri);
    size_t info_len = conn->req.path_info != nullptr ? strlen(conn->req.path_info) : 0;
    size_t script_len = info_len < uri_len ? uri_len - info_len : 0;
    if (conn->req.path_info == nullptr)
        script_len = uri_len;
    addenv(env, "SCRIPT_NAME=%.*s", (int)script_len, uri);
    addenv(env, "SCRIPT_FILENAME=%s", prog);
    if (conn->req.path_info != nullptr)
        addenv(env, "PATH_TRANSLATED=%s%s", root, conn->req.path_info);
    else
        addenv(env, "PATH_TRANSLATED=%s", root);
    // An HTTP/2 stream has no TLS handle of its own: the request says whether it came over TLS.
    addenv(env, "HTTPS=%s", conn->request_info.is_tls ? "on" : "off");

    const char *s;
    if ((s = get_header(conn, "Content-Type")) != nullptr)
        addenv(env, "CONTENT_TYPE=%s", s);
    if (ri->query_string != nullptr)
        addenv(env, "QUERY_STRING=%s", ri->query_string);
    if ((s = get_header(conn, "Content-Length")) != nullptr)
        addenv(env, "CONTENT_LENGTH=%s", s);
    add_from_server_env(env, "PATH");
    if (conn->req.path_info != nullptr)
        addenv(env, "PATH_INFO=%s", conn->req.path_info);
    if (conn->req.status_code > 0)
        addenv(env, "STATUS=%d", conn->req.status_code); // an error page run as a program
    add_from_server_env(env, "LD_LIBRARY_PATH");
    add_from_server_env(env, "PERLLIB");
    if (ri->remote_user != nullptr) {
        addenv(env, "REMOTE_USER=%s", ri->remote_user);
        addenv(env, "%s", "AUTH_TYPE=Digest");
    }

    int n = ri->num_headers < HS_MAX_HEADERS ? ri->num_headers : HS_MAX_HEADERS;
    for (int i = 0; i < n; i++) {
        const hs_header *h = &ri->http_headers[i];
        if (h->name == nullptr || !header_is_passed(h->name))
            continue;
        char *var = addenv(env, "HTTP_%s=%s", h->name, or_empty(h->value));
        if (var == nullptr)
            continue;
        for (char *p = var; *p != '\0' && *p != '='; p++) {
            if (*p == '-')
                *p = '_';
            else if (*p >= 'a' && *p <= 'z')
                *p = (char)(*p - 'a' + 'A');
        }
    }

    struct vec item;
    const char *list = config[CGI_ENVIRONMENT];
    while ((list = next_option(list, &item, nullptr)) != nullptr)
        addenv(env, "%.*s", (int)item.len, item.ptr);

    env->var_list[env->var_count] = nullptr;
    env->buf[env->len] = '\0';
}

} // namespace tavrin
