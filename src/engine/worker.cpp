// Worker threads and the connection lifecycle: take a socket, run the TLS handshake, read and
// check each request head, dispatch it, keep the connection alive or close it gracefully.
#include "../handlers/handlers.h"
#include "../http/http.h"
#include "../text/text.h"
#include "engine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace tavrin {

namespace {

// A request body the handler left unread is read and thrown away up to this size so that the
// connection can carry the next request; a larger one ends the connection instead.
constexpr int64_t kMaxDrainedBody = MAX_UNREAD_BODY;

// Pending input read and thrown away after our FIN, at most: closing a socket with unread
// input makes the kernel send a reset, and the peer could lose the answer it has not read yet.
constexpr size_t kMaxDiscardedOnClose = 256 * 1024;

// Per-request reset, done before each head is read.
void reset_per_request(hs_connection *conn) {
    conn->path_info = nullptr;
    conn->body_bytes_read = 0;
    conn->body_bytes_sent = 0;
    conn->status_code = -1;
    conn->throttle_rate = 0;
    conn->head_len = 0;
    conn->force_close = 0;
    conn->request_info.content_length = -1;
    // The previous head's texts point into the buffer that the next head overwrites; a failed
    // read must not leave them pointing at bytes that are no longer NUL-terminated.
    conn->request_info.request_method = nullptr;
    conn->request_info.uri = nullptr;
    conn->request_info.http_version = nullptr;
    conn->request_info.query_string = nullptr;
    conn->request_info.num_headers = 0;
    reset_body_framing(conn);
}

// Bytes in the buffer that follow the previous exchange (a pipelined request, or the start of
// one), moved to the front for the next head. Only when the previous head was good and its
// body of known length was consumed in full: otherwise the position of the next message in the
// buffer is unknown and the next head starts in an empty buffer.
int keep_following_bytes(hs_connection *conn) {
    int chunked_end = chunked_body_end(conn);
    if (conn->head_len > 0 && chunked_end >= 0 && chunked_end <= conn->buffered_len) {
        int keep = conn->buffered_len - chunked_end;
        memmove(conn->buf, conn->buf + chunked_end, (size_t)keep);
        return keep;
    }
    if (conn->chunked || conn->head_len <= 0 || conn->body_length < 0 ||
        conn->body_bytes_read < conn->body_length || conn->buffered_len <= conn->head_len ||
        conn->buffered_len > conn->buf_size) {
        return 0;
    }
    int64_t buffered_body = conn->buffered_len - conn->head_len;
    int64_t consumed =
        conn->head_len + (conn->body_length < buffered_body ? conn->body_length : buffered_body);
    int keep = (int)(conn->buffered_len - consumed);
    if (keep > 0)
        memmove(conn->buf, conn->buf + consumed, (size_t)keep);
    return keep > 0 ? keep : 0;
}

// Reads and throws away what is left of a request body the handler did not read; 0 when the
// connection cannot be reused.
int drain_unread_body(hs_connection *conn) { return discard_unread_body(conn, kMaxDrainedBody); }

void serve_connection(hs_connection *conn) {
    hs_context *ctx = conn->ctx;
    // Read as the answers' Connection header reads it (should_keep_alive): what an answer
    // promises is what the connection does.
    int keep_alive_enabled = option_is_yes(ctx->config[ENABLE_KEEP_ALIVE]);
    int keep_alive;
    int served = 0;

    conn->buffered_len = 0;
    conn->head_len = 0;

    do {
        char ebuf[100];
        int err = 0;
        ebuf[0] = '\0';
        int ok = getreq(conn, ebuf, sizeof(ebuf), &err);
        // After a bad head the connection is closed; the error answer's "Connection" header
        // must say so, so the flag is set before the answer goes out.
        if (!ok) {
            conn->force_close = 1;
            // A kept-alive connection that ends (time-out, close) before any byte of a new
            // request is closed quietly: a client reusing it at that moment would take an
            // unsolicited 400 for the answer to its own request. A partial head is answered;
            // empty lines before a request line do not count (RFC 9112 2.2).
            bool idle = served > 0;
            for (int i = 0; idle && i < conn->buffered_len && i < conn->buf_size; i++)
                idle = conn->buf[i] == '\r' || conn->buf[i] == '\n';
            // A stop turns every read into a failure: the head it cut short was no fault of
            // the client's, so it gets no 400 either.
            if (err > 0 && !idle && stop_requested(ctx) == 0)
                send_http_error(conn, err, "%s", ebuf);
        } else {
            const char *uri = conn->request_info.uri;
            const char *version = conn->request_info.http_version;
            if (uri == nullptr || (uri[0] != '/' && strcmp(uri, "*") != 0)) {
                snprintf(ebuf, sizeof(ebuf), "Invalid URI: [%s]", uri != nullptr ? uri : "");
                conn->force_close = 1;
                send_http_error(conn, 400, "%s", ebuf);
                ok = 0;
            } else if (version == nullptr ||
                       (strcmp(version, "1.0") != 0 && strcmp(version, "1.1") != 0)) {
                snprintf(ebuf, sizeof(ebuf), "Bad HTTP version: [%s]",
                         version != nullptr ? version : "");
                conn->force_close = 1;
                send_http_error(conn, 505, "%s", ebuf);
                ok = 0;
            }
        }

        if (ok) {
            // A body of unknown length runs to the end of the connection: say so in the answer.
            if (conn->body_length < 0)
                conn->force_close = 1;
            served++;
            handle_request(conn);
            if (ctx->callbacks.end_request != nullptr)
                ctx->callbacks.end_request(conn, conn->status_code);
            log_access(conn);
        } else {
            conn->force_close = 1;
        }

        free(conn->request_info.remote_user);
        conn->request_info.remote_user = nullptr;

        keep_alive = stop_requested(ctx) == 0 && keep_alive_enabled && conn->body_length >= 0 &&
                     should_keep_alive(conn);
        // An unread body must not be taken for the next request.
        if (keep_alive && !drain_unread_body(conn)) {
            conn->force_close = 1;
            keep_alive = 0;
        }
    } while (keep_alive);
}

} // namespace

int getreq(hs_connection *conn, char *ebuf, size_t ebuf_len, int *err) {
    if (ebuf_len > 0)
        ebuf[0] = '\0';
    *err = 0;

    int keep = keep_following_bytes(conn);
    reset_per_request(conn);
    conn->buffered_len = keep;

    conn->head_len = read_request(nullptr, conn, conn->buf, conn->buf_size, &conn->buffered_len);
    if (conn->head_len == 0) {
        if (conn->buffered_len >= conn->buf_size) {
            snprintf(ebuf, ebuf_len, "%s", "Request Too Large");
            *err = 413;
        } else {
            snprintf(ebuf, ebuf_len, "%s", "Client sent malformed request");
            *err = 400;
        }
        return 0;
    }
    if (conn->head_len < 0) {
        snprintf(ebuf, ebuf_len, "%s", "Client sent malformed request");
        *err = 400;
        return 0;
    }
    // Framing is read from the raw head, before the parser changes it.
    struct head_framing framing;
    const char *why = "";
    int scan = scan_head_framing(conn->buf, conn->head_len, conn->ctx->ctx_kind == CTX_SERVER,
                                 &framing, &why);
    if (parse_http_message(conn->buf, conn->buffered_len, &conn->request_info) <= 0) {
        snprintf(ebuf, ebuf_len, "Bad request: [%.*s]", conn->buffered_len, conn->buf);
        *err = 400;
        // The head is unusable: nothing after it may be taken for the next message.
        conn->head_len = -1;
        return 0;
    }
    if (!set_body_framing(conn, &framing, scan, why, ebuf, ebuf_len, err)) {
        conn->head_len = -1;
        return 0;
    }
    conn->req_start_time = time(nullptr);
    return 1;
}

void close_socket_gracefully(hs_connection *conn) {
    int sock = conn->conn_socket.sock;
    if (sock == -1)
        return;
    // No lingering: the kernel delivers what is still queued after close() anyway and then
    // sends the FIN. A linger time would only make close() wait (Linux waits even on a
    // non-blocking socket), holding the worker for that second whenever a client stops
    // reading.
    struct linger linger;
    linger.l_onoff = 0;
    linger.l_linger = 0;
    if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger)) != 0) {
        hs_cry(conn, "%s: setsockopt(SOL_SOCKET SO_LINGER) failed: %s", "close_socket_gracefully",
               strerror(errno));
    }
    shutdown(sock, SHUT_WR);
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags != -1)
        fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    // Input that is still pending would turn the close into a reset (see kMaxDiscardedOnClose).
    char scratch[1024];
    size_t discarded = 0;
    while (discarded < kMaxDiscardedOnClose) {
        ssize_t n = recv(sock, scratch, sizeof(scratch), 0);
        if (n <= 0)
            break;
        discarded += (size_t)n;
    }
    close(sock);
    conn->conn_socket.sock = -1;
}

void close_connection(hs_connection *conn) {
    if (conn == nullptr)
        return;
    hs_context *ctx = conn->ctx;
    if (ctx != nullptr && ctx->ctx_kind == CTX_SERVER && ctx->callbacks.connection_close != nullptr)
        ctx->callbacks.connection_close(conn);

    pthread_mutex_lock(&conn->mutex);
    conn->force_close = 1;
    if (conn->ssl != nullptr) {
        tls_close(conn->ssl);
        conn->ssl = nullptr;
    }
    close_socket_gracefully(conn);
    pthread_mutex_unlock(&conn->mutex);
}

extern "C" void hs_lock_connection(struct hs_connection *conn) {
    if (conn != nullptr)
        pthread_mutex_lock(&conn->mutex);
}

extern "C" void hs_unlock_connection(struct hs_connection *conn) {
    if (conn != nullptr)
        pthread_mutex_unlock(&conn->mutex);
}

void *worker_thread(void *arg) {
    hs_context *ctx = static_cast<hs_context *>(arg);
    hs_set_thread_name("worker");

    // One block for the worker's whole life: the record and its receive buffer behind it.
    hs_connection *conn =
        static_cast<hs_connection *>(calloc(1, sizeof(hs_connection) + MAX_REQUEST_SIZE));
    int ready = conn != nullptr && pthread_mutex_init(&conn->mutex, nullptr) == 0;
    if (!ready) {
        hs_cry(fc(ctx), "%s", "Cannot create new connection struct, OOM");
    } else {
        struct server_thread_marker marker = {0};
        mark_server_thread(&marker);
        conn->buf_size = MAX_REQUEST_SIZE;
        conn->ctx = ctx;
        conn->buf = reinterpret_cast<char *>(conn + 1);
        conn->request_info.user_data = ctx->user_data;
        conn->conn_socket.sock = -1;

        while (dequeue_socket(ctx, &conn->conn_socket)) {
            conn->req_start_time = time(nullptr);
            // The record serves connection after connection: the application's pointer belongs
            // to one connection only.
            conn->request_info.conn_user_ptr = nullptr;
            conn->request_info.remote_port = sockaddr_port(&conn->conn_socket.remote_sa);
            peer_addr_to_string(conn->request_info.remote_addr,
                                sizeof(conn->request_info.remote_addr),
                                &conn->conn_socket.remote_sa);
            conn->request_info.remote_ipv4 = peer_ipv4(&conn->conn_socket.remote_sa, nullptr);
            conn->request_info.is_tls = conn->conn_socket.is_tls;
            conn->buffered_len = 0;
            conn->head_len = 0;
            conn->body_length = 0;
            conn->throttle_second = 0;
            conn->throttle_second_bytes = 0;

            if (conn->conn_socket.is_tls && tls_accept(conn) != 1) {
                close_connection(conn);
                continue;
            }
            serve_connection(conn);
            close_connection(conn);
        }
        mark_server_thread(nullptr);
    }

    pthread_mutex_lock(&ctx->pool_mutex);
    ctx->live_workers--;
    pthread_cond_signal(&ctx->worker_exit_cond);
    pthread_mutex_unlock(&ctx->pool_mutex);

    if (conn != nullptr) {
        if (ready)
            pthread_mutex_destroy(&conn->mutex);
        free(conn);
    }
    return nullptr;
}

} // namespace tavrin
