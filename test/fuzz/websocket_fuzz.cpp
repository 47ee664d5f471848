// The WebSocket frame reader: the input arrives as the bytes a client sends after its upgrade,
// over a socket pair whose far end has said all it will, and is read and delivered by the
// server's own loop (frames in the buffer, frames larger than it in a heap block, the close
// and error answers). The data callback reads every payload byte it is given.
#include "../../src/engine/engine.h"
#include "../../src/websocket/websocket.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tavrin;

namespace {

volatile uint8_t sink;

int take_frame(hs_connection *, int flags, char *data, size_t len) {
    uint8_t x = (uint8_t)flags;
    for (size_t i = 0; i < len; i++)
        x ^= (uint8_t)data[i];
    sink = x;
    // A text frame "stop" ends the exchange from the application's side.
    return !(len == 4 && memcmp(data, "stop", 4) == 0);
}

int quiet(hs_connection *, const char *) { return 1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    static hs_context ctx = [] {
        hs_context c;
        memset(&c, 0, sizeof(c));
        c.callbacks.websocket_data = take_frame;
        c.callbacks.log_message = quiet;
        return c;
    }();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    int room = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0)
            abort();
        off += (size_t)n;
    }
    shutdown(sv[1], SHUT_WR);

    hs_connection *conn =
        static_cast<hs_connection *>(calloc(1, sizeof(hs_connection) + MAX_REQUEST_SIZE));
    conn->ctx = &ctx;
    conn->buf = reinterpret_cast<char *>(conn + 1);
    conn->buf_size = MAX_REQUEST_SIZE;
    conn->conn_socket.sock = sv[0];
    pthread_mutex_init(&conn->mutex, nullptr);
    read_websocket(conn);
    pthread_mutex_destroy(&conn->mutex);
    free(conn);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
