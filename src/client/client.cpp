// The HTTP client: connects to a server (plain or TLS), sends the caller's request and reads
// the response head into the connection's request record with the server's own reader.
#include "client.h"

#include "../engine/engine.h"
#include "../text/text.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin {

// Shared by every plain client connection: no options, no callbacks, never written.
hs_context fake_ctx;

namespace {

// Resolves host to its first IPv4 address. getaddrinfo is safe to call from several threads
// at once. 0 with a message on failure.
int resolve_ipv4(const char *host, struct in_addr *addr, char *ebuf, size_t ebuf_len) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr || res->ai_addr == nullptr ||
        res->ai_addrlen < (socklen_t)sizeof(struct sockaddr_in)) {
        const char *why = rc == EAI_SYSTEM ? strerror(errno)
                          : rc != 0        ? gai_strerror(rc)
                                           : strerror(ENOENT);
        put_message(ebuf, ebuf_len, "gethostbyname(%s): %s", host, why);
        if (res != nullptr)
            freeaddrinfo(res);
        return 0;
    }
    *addr = ((const struct sockaddr_in *)res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 1;
}

hs_connection *connect_client(const char *host, int port, int use_ssl, int verify,
                              const char *ca_file, char *ebuf, size_t ebuf_len) {
    if (ebuf != nullptr && ebuf_len > 0)
        ebuf[0] = '\0';
    if (host == nullptr) {
        put_message(ebuf, ebuf_len, "%s", "NULL host");
        return nullptr;
    }
    if (use_ssl && !tls_loaded()) {
        // The client never loads the TLS libraries; the first TLS server context does.
        put_message(ebuf, ebuf_len, "%s", "SSL is not initialized");
        return nullptr;
    }
    struct in_addr addr;
    if (!resolve_ipv4(host, &addr, ebuf, ebuf_len))
        return nullptr;

    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        put_message(ebuf, ebuf_len, "socket(): %s", strerror(errno));
        return nullptr;
    }
    set_close_on_exec(sock, fc(&fake_ctx));

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    // A port outside 0..65535 would be cut to another port by the 16-bit field: refuse it.
    int connected = 0;
    if (port >= 0 && port <= 65535) {
        sin.sin_port = htons((uint16_t)port);
        connected = connect(sock, (struct sockaddr *)&sin, sizeof(sin)) == 0;
    } else {
        errno = EINVAL;
    }
    if (!connected) {
        put_message(ebuf, ebuf_len, "connect(%s:%d): %s", host, port, strerror(errno));
        close(sock);
        return nullptr;
    }

    // Requests are often written in several pieces (head lines, then a body).
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

    hs_connection *conn = (hs_connection *)calloc(1, sizeof(*conn) + MAX_REQUEST_SIZE);
    if (conn == nullptr) {
        put_message(ebuf, ebuf_len, "calloc(): %s", strerror(errno));
        close(sock);
        return nullptr;
    }
    int rc = pthread_mutex_init(&conn->mutex, nullptr);
    if (rc != 0) {
        put_message(ebuf, ebuf_len, "pthread_mutex_init(): %s", strerror(rc));
        free(conn);
        close(sock);
        return nullptr;
    }
    conn->ctx = &fake_ctx;
    conn->conn_socket.sock = sock;
    conn->conn_socket.is_tls = use_ssl ? 1 : 0;
    conn->buf = (char *)(conn + 1);
    conn->buf_size = MAX_REQUEST_SIZE;
    conn->req_start_time = time(nullptr);
    socklen_t len = (socklen_t)sizeof(conn->conn_socket.remote_sa.sin);
    if (getsockname(sock, &conn->conn_socket.remote_sa.sa, &len) != 0)
        hs_cry(conn, "%s: getsockname() failed: %s", "hs_connect_client", strerror(errno));

    // A TLS connection that cannot get its TLS handle fails here rather than falling back to
    // plain text on the wire.
    if (use_ssl && !tls_connect(conn, host, verify, ca_file, ebuf, ebuf_len)) {
        if (ebuf != nullptr && ebuf_len > 0 && ebuf[0] == '\0')
            put_message(ebuf, ebuf_len, "%s", "SSL error");
        close(sock);
        pthread_mutex_destroy(&conn->mutex);
        free(conn);
        return nullptr;
    }
    return conn;
}

// RFC 9112 6.3: the answer to HEAD, and every 1xx, 204 and 304 answer, ends with its head,
// whatever its Content-Length says; reading on would wait for bytes that never come.
void frame_response_body(hs_connection *conn, int head_request) {
    const char *code = conn->request_info.uri;
    int status = code != nullptr ? atoi(code) : 0;
    if (head_request || (status >= 100 && status < 200) || status == 204 || status == 304) {
        conn->req.body_length = 0;
        conn->req.chunked = 0; // a "Transfer-Encoding: chunked" there announces no body either
    }
}

} // namespace

extern "C" hs_connection *hs_connect_client(const char *host, int port, int use_ssl, char *ebuf,
                                            size_t ebuf_len) {
    return connect_client(host, port, use_ssl, 0, nullptr, ebuf, ebuf_len);
}

extern "C" hs_connection *hs_connect_client_verified(const char *host, int port,
                                                     const char *ca_file, char *ebuf,
                                                     size_t ebuf_len) {
    return connect_client(host, port, 1, 1, ca_file, ebuf, ebuf_len);
}

extern "C" hs_connection *hs_download(const char *host, int port, int use_ssl, char *ebuf,
                                      size_t ebuf_len, const char *fmt, ...) {
    if (ebuf != nullptr && ebuf_len > 0)
        ebuf[0] = '\0';
    hs_connection *conn = hs_connect_client(host, port, use_ssl, ebuf, ebuf_len);
    if (conn == nullptr)
        return nullptr;

    // Success is judged by the outcome of each step, so that a zero-sized error buffer cannot
    // turn a failure into a connection.
    int ok = 0;
    va_list ap;
    va_start(ap, fmt);
    // The method decides how the answer is framed: look at the start of the request.
    char method[6] = "";
    va_list peek;
    va_copy(peek, ap);
    if (fmt != nullptr)
        vsnprintf(method, sizeof(method), fmt, peek);
    va_end(peek);
    int sent = fmt != nullptr ? hs_vprintf(conn, fmt, ap) : 0;
    va_end(ap);
    if (sent <= 0) {
        put_message(ebuf, ebuf_len, "%s", "Error sending request");
    } else {
        int status = 0;
        ok = getreq(conn, ebuf, ebuf_len, &status);
        if (ok)
            frame_response_body(conn, strcmp(method, "HEAD ") == 0);
    }
    if (!ok) {
        hs_close_connection(conn);
        return nullptr;
    }
    return conn;
}

extern "C" int hs_get_response(hs_connection *conn, char *ebuf, size_t ebuf_len, int timeout) {
    if (ebuf != nullptr && ebuf_len > 0)
        ebuf[0] = '\0';
    if (conn == nullptr || conn->ctx == nullptr) {
        put_message(ebuf, ebuf_len, "%s", "NULL connection");
        return -1;
    }
    // The time-out is this call's own: the shared client context is never written, so other
    // threads' connections are not disturbed.
    if (timeout >= 0) {
        set_sock_timeout(conn->conn_socket.sock, timeout);
        // The limit bounds this call's wait, however long the connection stood idle before.
        conn->req_start_time = time(nullptr);
    }
    int status = 0;
    int ok = getreq_within(conn, ebuf, ebuf_len, &status, timeout > 0 ? timeout : 0);
    if (ok)
        frame_response_body(conn, 0);
    return ok ? 1 : -1;
}

extern "C" void hs_close_connection(hs_connection *conn) {
    if (conn == nullptr)
        return;
    hs_context *ws_ctx = nullptr;
    if (conn->ctx != nullptr && conn->ctx->ctx_kind == CTX_WEBSOCKET_CLIENT) {
        ws_ctx = conn->ctx;
        set_stop_state(ws_ctx, 1);
        // The reader thread may be waiting inside a read on this socket (and its TLS handle):
        // shutting the socket down ends that read, and the reader is joined before the TLS
        // handle and the socket are released under it.
        if (conn->conn_socket.sock >= 0)
            shutdown(conn->conn_socket.sock, SHUT_RDWR);
        for (int i = 0; i < ws_ctx->num_workers && ws_ctx->worker_tids != nullptr; i++)
            pthread_join(ws_ctx->worker_tids[i], nullptr);
    }

    close_connection(conn);
    if (conn->client_tls_ctx != nullptr) {
        tls_ctx_free(conn->client_tls_ctx);
        conn->client_tls_ctx = nullptr;
    }
    if (ws_ctx != nullptr) {
        free(ws_ctx->worker_tids);
        free(ws_ctx);
    }
    pthread_mutex_destroy(&conn->mutex);
    free(conn);
}

} // namespace tavrin
