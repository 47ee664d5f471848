// WebSocket server side: the upgrade answer (RFC 6455 4.2.2) and the frame loop that runs on
// the thread that owns the connection until the exchange ends.
#include "websocket.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

namespace tavrin {

namespace {

// The GUID that RFC 6455 (1.3) appends to the client's key.
const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// How often a reader waiting for its peer looks at the stop flag.
constexpr int kStopCheckMs = 200;

// Waits until the connection has bytes to read (or the peer closed); 0 once the context is
// stopping or the socket failed. A waiting reader holds no lock, so writers on other threads
// go on meanwhile.
int wait_readable(hs_connection *conn) {
    for (;;) {
        if (stop_requested(conn->ctx))
            return 0;
        if (conn->ssl != nullptr) {
            pthread_mutex_lock(&conn->mutex);
            int pending = tls_pending(conn->ssl);
            pthread_mutex_unlock(&conn->mutex);
            if (pending > 0)
                return 1;
        }
        struct pollfd pfd;
        pfd.fd = conn->conn_socket.sock;
        pfd.events = POLLIN;
        pfd.revents = 0;
        int r = poll(&pfd, 1, kStopCheckMs);
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return 0;
    }
}

} // namespace

void send_websocket_handshake(hs_connection *conn) {
    char joined[100];
    const char *key = get_header(conn, "Sec-WebSocket-Key");
    hs_snprintf(conn, joined, sizeof(joined), "%s%s", key != nullptr ? key : "", kWebSocketGuid);
    SHA1_CTX sha;
    uint8_t digest[20];
    SHA1Init(&sha);
    SHA1Update(&sha, reinterpret_cast<const uint8_t *>(joined), (uint32_t)strlen(joined));
    SHA1Final(digest, &sha);
    char accept[40];
    base64_encode(digest, (int)sizeof(digest), accept);
    conn->status_code = 101;
    hs_printf(conn, "%s%s%s",
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Accept: ",
              accept, "\r\n\r\n");
}

void read_websocket(hs_connection *conn) {
    hs_set_thread_name("wsock");
    struct ws_reader rd;
    memset(&rd, 0, sizeof(rd));
    // Bytes that came in behind the upgrade head are the first frames.
    while (stop_requested(conn->ctx) == 0) {
        if (ws_consume(conn, &rd) == WS_DONE)
            break;
        if (!wait_readable(conn))
            break;
        if (ws_fill(conn, &rd) <= 0) {
            if (ws_partial(conn, &rd))
                hs_cry(conn, "%s", "Websocket pull failed; closing connection");
            break;
        }
    }
    ws_reader_release(&rd);
    if (conn->ctx->ctx_kind == CTX_SERVER)
        hs_set_thread_name("worker");
}

void handle_websocket_request(hs_connection *conn, const char *, int) {
    hs_context *ctx = conn->ctx;
    // The exchange ends the connection: it never carries another HTTP request.
    conn->force_close = 1;
    if (ctx->callbacks.websocket_connect != nullptr && ctx->callbacks.websocket_connect(conn) != 0)
        return;
    send_websocket_handshake(conn);
    if (ctx->callbacks.websocket_ready != nullptr)
        ctx->callbacks.websocket_ready(conn);
    read_websocket(conn);
}

} // namespace tavrin
