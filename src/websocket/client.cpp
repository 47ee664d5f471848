// The WebSocket client: the upgrade request over a client connection, then a reader thread of
// its own that runs the frame loop and hands every frame to the application.
#include "websocket.h"

#include "../client/client.h"
#include "../engine/engine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

namespace tavrin {

namespace {

// The key of every upgrade request: the Base64 text of 16 bytes ("tavrin-ws-client").
const char kClientKey[] = "dGF2cmluLXdzLWNsaWVudA==";

} // namespace

void *websocket_client_thread(void *arg) {
    hs_connection *conn = static_cast<hs_connection *>(arg);
    read_websocket(conn);
    if (conn->ctx->callbacks.connection_close != nullptr)
        conn->ctx->callbacks.connection_close(conn);
    return nullptr;
}

extern "C" struct hs_connection *
hs_connect_websocket_client(const char *host, int port, int use_ssl, char *ebuf, size_t ebuf_len,
                            const char *path, const char *origin,
                            hs_websocket_data_handler data_func,
                            hs_websocket_close_handler close_func, void *user_data) {
    static const char with_origin[] = "GET %s HTTP/1.1\r\n"
                                      "Host: %s\r\n"
                                      "Upgrade: websocket\r\n"
                                      "Connection: Upgrade\r\n"
                                      "Sec-WebSocket-Key: %s\r\n"
                                      "Sec-WebSocket-Version: 13\r\n"
                                      "Origin: %s\r\n"
                                      "\r\n";
    static const char without_origin[] = "GET %s HTTP/1.1\r\n"
                                         "Host: %s\r\n"
                                         "Upgrade: websocket\r\n"
                                         "Connection: Upgrade\r\n"
                                         "Sec-WebSocket-Key: %s\r\n"
                                         "Sec-WebSocket-Version: 13\r\n"
                                         "\r\n";
    if (path == nullptr)
        path = "/";
    hs_connection *conn;
    if (origin != nullptr) {
        conn = hs_download(host, port, use_ssl, ebuf, ebuf_len, with_origin, path, host, kClientKey,
                           origin);
    } else {
        conn = hs_download(host, port, use_ssl, ebuf, ebuf_len, without_origin, path, host,
                           kClientKey);
    }
    if (conn == nullptr)
        return nullptr;
    // Only a switch of protocols makes a WebSocket; any other answer is a refusal.
    const char *status = conn->request_info.uri;
    if (status == nullptr || strcmp(status, "101") != 0) {
        hs_close_connection(conn);
        return nullptr;
    }

    // hs_close_connection releases these with free().
    hs_context *ctx = static_cast<hs_context *>(malloc(sizeof(hs_context)));
    pthread_t *tids = static_cast<pthread_t *>(calloc(1, sizeof(pthread_t)));
    if (ctx == nullptr || tids == nullptr) {
        free(ctx);
        free(tids);
        hs_close_connection(conn);
        return nullptr;
    }
    memcpy(ctx, conn->ctx, sizeof(hs_context));
    ctx->ctx_kind = CTX_WEBSOCKET_CLIENT;
    ctx->num_workers = 1;
    ctx->worker_tids = tids;
    ctx->callbacks.websocket_data = data_func;
    ctx->callbacks.connection_close = close_func;
    ctx->user_data = user_data;
    conn->ctx = ctx;
    conn->request_info.user_data = user_data;

    // A TLS reader must not wait for a record with the connection's lock held, which writers on
    // other threads take: on a non-blocking socket it waits for the rest with the lock released.
    if (conn->ssl != nullptr) {
        int flags = fcntl(conn->conn_socket.sock, F_GETFL, 0);
        if (flags != -1)
            fcntl(conn->conn_socket.sock, F_SETFL, flags | O_NONBLOCK);
    }
    if (hs_start_thread_with_id(websocket_client_thread, conn, &tids[0]) != 0) {
        conn->ctx = &fake_ctx;
        free(tids);
        free(ctx);
        hs_close_connection(conn);
        return nullptr;
    }
    return conn;
}

} // namespace tavrin
