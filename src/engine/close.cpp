// The one close sequence of a connection, server and client alike: the connection_close
// callback, the TLS shutdown, then the socket, closed at once, gracefully, or handed to its
// event loop to wait for the peer's close.
#include "engine.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Reads away input that is already here (bounded); 1 when the peer has closed or reset.
int discard_pending_input(int sock, size_t *discarded) {
    char scratch[16384];
    ssize_t n = 0;
    while (*discarded < kMaxDiscardedOnClose) {
        n = recv(sock, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n <= 0)
            break;
        *discarded += (size_t)n;
    }
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The socket step; 1 when the socket is left open for the loop (CLOSE_LINGER).
int close_socket(hs_connection *conn, int how, int peer_done) {
    int sock = conn->conn_socket.sock;
    if (sock == -1)
        return 0;
    if (how == CLOSE_NOW) {
        close(sock);
        conn->conn_socket.sock = -1;
        return 0;
    }
    if (how == CLOSE_GRACEFUL) {
        close_socket_gracefully(conn);
        return 0;
    }
    shutdown(sock, SHUT_WR);
    size_t discarded = 0;
    int peer_closed = discard_pending_input(sock, &discarded);
    hs_context *ctx = conn->ctx;
    int linger = !peer_closed && !peer_done && discarded < kMaxDiscardedOnClose &&
                 (ctx == nullptr || stop_requested(ctx) == 0);
    if (!linger) {
        close(sock);
        conn->conn_socket.sock = -1;
    }
    return linger;
}

} // namespace

int close_sequence(hs_connection *conn, int how, int peer_done) {
    hs_context *ctx = conn->ctx;
    // An HTTP/2 stream's record is no connection of the peer's: no callback for it.
    if (ctx != nullptr && ctx->ctx_kind == CTX_SERVER &&
        ctx->callbacks.connection_close != nullptr && conn->h2 == nullptr &&
        !conn->park.close_notified) {
        conn->park.close_notified = 1;
        ctx->callbacks.connection_close(conn);
    }
    // What the socket has not taken of the answer goes first (not when the close must not
    // wait: the stop, connections no worker holds).
    if (how != CLOSE_NOW && conn->conn_socket.sock != -1 && write_behind_pending(conn))
        wait_write_behind(conn);
    pthread_mutex_lock(&conn->mutex);
    conn->req.force_close = 1;
    if (conn->ssl != nullptr) {
        // A close that must not wait: the TLS close notice goes out only if there is room.
        if (how == CLOSE_NOW && conn->conn_socket.sock != -1)
            set_non_blocking(conn->conn_socket.sock, 1);
        tls_close(conn->ssl);
        conn->ssl = nullptr;
    }
    // Out of its loop's epoll set before the socket may close: a copy of it in a child process
    // would keep a registration that names a freed record.
    forget_loop_edge(conn);
    int linger = close_socket(conn, how, peer_done);
    pthread_mutex_unlock(&conn->mutex);
    return linger;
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
    set_non_blocking(sock, 1);
    // Input that is still pending would turn the close into a reset (see kMaxDiscardedOnClose).
    size_t discarded = 0;
    discard_pending_input(sock, &discarded);
    close(sock);
    conn->conn_socket.sock = -1;
}

void close_connection(hs_connection *conn) {
    if (conn != nullptr)
        close_sequence(conn, CLOSE_GRACEFUL, 0);
}

void close_connection_now(hs_connection *conn) {
    if (conn != nullptr)
        close_sequence(conn, CLOSE_NOW, 0);
}

extern "C" void hs_lock_connection(struct hs_connection *conn) {
    if (conn != nullptr)
        pthread_mutex_lock(&conn->mutex);
}

extern "C" void hs_unlock_connection(struct hs_connection *conn) {
    if (conn != nullptr)
        pthread_mutex_unlock(&conn->mutex);
}

} // namespace tavrin
