// WebSocket server side: the upgrade answer (RFC 6455 4.2.2) and the frame loop that runs on
// the thread that owns the connection until the exchange ends.
#include "websocket.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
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

// Reads per wake-up at most: a busy WebSocket gives its worker back now and then.
constexpr int kReadsPerWake = 256;
// How long a worker waits for a WebSocket's next message before it parks it. A conversation
// (a request and its answer, a game tick) usually goes on within this time, and handing the
// connection to the event stage and back costs more than the wait.
constexpr int kLingerMs = 2;

// A WebSocket between its messages belongs to the event stage, and its receive buffer may be
// released meanwhile: the upgrade head, which the request record points into, is kept here.
struct ws_session {
    struct ws_reader rd;
    char *head;
    int head_len;
};

void move_pointer(char **p, const char *from, size_t len, char *to) {
    if (*p != nullptr && *p >= from && *p < from + len)
        *p = to + (*p - from);
}

// Points the request record's texts from one copy of the head to another.
void move_request_texts(hs_connection *conn, const char *from, size_t len, char *to) {
    hs_request_info *ri = &conn->request_info;
    move_pointer(&ri->request_method, from, len, to);
    move_pointer(&ri->uri, from, len, to);
    move_pointer(&ri->http_version, from, len, to);
    move_pointer(&ri->query_string, from, len, to);
    for (int i = 0; i < ri->num_headers; i++) {
        move_pointer(&ri->http_headers[i].name, from, len, to);
        move_pointer(&ri->http_headers[i].value, from, len, to);
    }
}

// Takes the head out of the buffer (frame bytes behind it move to the front); 0 when out of
// memory.
int keep_head(hs_connection *conn, ws_session *ws) {
    ws->head_len = conn->head_len;
    ws->head = static_cast<char *>(malloc((size_t)ws->head_len + 1));
    if (ws->head == nullptr)
        return 0;
    memcpy(ws->head, conn->buf, (size_t)ws->head_len);
    ws->head[ws->head_len] = '\0';
    move_request_texts(conn, conn->buf, (size_t)ws->head_len, ws->head);
    int frames = conn->buffered_len - conn->head_len;
    memmove(conn->buf, conn->buf + conn->head_len, (size_t)frames);
    conn->buffered_len = frames;
    conn->head_len = 0;
    return 1;
}

// The session ends: the head goes back into the connection's buffer, which lives as long as
// the record, so that the close callbacks still read the request.
void end_session(hs_connection *conn, ws_session *ws) {
    if (ws->head != nullptr) {
        if (ensure_conn_buffer(conn) && ws->head_len <= conn->buf_size) {
            memcpy(conn->buf, ws->head, (size_t)ws->head_len);
            move_request_texts(conn, ws->head, (size_t)ws->head_len, conn->buf);
            conn->head_len = conn->buffered_len = ws->head_len;
        } else {
            memset(&conn->request_info.http_headers, 0, sizeof(conn->request_info.http_headers));
            conn->request_info.num_headers = 0;
            conn->request_info.request_method = conn->request_info.uri = nullptr;
            conn->request_info.http_version = conn->request_info.query_string = nullptr;
        }
    }
    ws_reader_release(&ws->rd);
    free(ws->head);
    free(ws);
    conn->park.wake_data = nullptr;
}

// Reads what has arrived and delivers the complete frames, then waits a little for more on
// this worker; 1 to wait parked for more.
int serve_frames(hs_connection *conn, ws_session *ws) {
    for (int i = 0;; i++) {
        // Over TLS the loop has decrypted what woke the connection already: those bytes come
        // first, and a read now would wait for the next record.
        bool held = i == 0 && conn->buffered_len > conn->head_len;
        if (!held && ws_fill(conn, &ws->rd, WS_READ_WAIT) <= 0) {
            if (ws_partial(conn, &ws->rd))
                hs_cry(conn, "%s", "Websocket pull failed; closing connection");
            return 0;
        }
        if (ws_consume(conn, &ws->rd) == WS_DONE)
            return 0;
        if (i + 1 >= kReadsPerWake || stop_requested(conn->ctx))
            return 1;
        if (conn->ssl != nullptr) {
            pthread_mutex_lock(&conn->mutex);
            int pending = tls_pending(conn->ssl);
            pthread_mutex_unlock(&conn->mutex);
            if (pending > 0)
                continue;
        }
        struct pollfd pfd;
        pfd.fd = conn->conn_socket.sock;
        pfd.events = POLLIN;
        pfd.revents = 0;
        if (poll(&pfd, 1, kLingerMs) <= 0)
            return 1;
    }
}

// Called on a worker when bytes arrived on the parked WebSocket, or when it is being closed.
int websocket_wake(hs_connection *conn, int reason) {
    ws_session *ws = static_cast<ws_session *>(conn->park.wake_data);
    if (ws == nullptr)
        return 0;
    int again = 0;
    if (reason == WAKE_READABLE) {
        hs_set_thread_name("wsock");
        again = serve_frames(conn, ws);
        hs_set_thread_name("worker");
    } else if (reason == WAKE_TIMED_OUT) {
        again = 1; // no idle limit is asked for; nothing to end
    }
    if (!again)
        end_session(conn, ws);
    return again;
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
    // RFC 6455 4.2.2: the Connection field here names the upgrade, not the keep-alive rule.
    const struct head_field fields[] = {
        {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept}};
    struct response_head h;
    init_response_head(&h, 101);
    h.layout = LAYOUT_STATUS_ONLY;
    h.fields = fields;
    h.num_fields = 3;
    send_response_head(conn, &h);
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
        if (ws_fill(conn, &rd, WS_READ_WAIT) <= 0) {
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
    conn->req.force_close = 1;
    if (ctx->callbacks.websocket_connect != nullptr && ctx->callbacks.websocket_connect(conn) != 0)
        return;
    send_websocket_handshake(conn);
    if (ctx->callbacks.websocket_ready != nullptr)
        ctx->callbacks.websocket_ready(conn);

    // With an event stage the WebSocket waits parked between messages and holds no worker;
    // without one (or without memory for its session) it is read here until it ends.
    ws_session *ws = nullptr;
    if (ctx->stage != nullptr)
        ws = static_cast<ws_session *>(calloc(1, sizeof(ws_session)));
    if (ws == nullptr || !keep_head(conn, ws)) {
        free(ws);
        read_websocket(conn);
        return;
    }
    hs_set_thread_name("wsock");
    int more = ws_consume(conn, &ws->rd); // frames that came with the head
    hs_set_thread_name("worker");
    if (more == WS_DONE) {
        end_session(conn, ws);
        return;
    }
    park_after_request(conn, websocket_wake, ws, 0);
}

} // namespace tavrin
