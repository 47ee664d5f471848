// WebSocket (RFC 6455, version 13): the server side of upgrades, the frame reader shared by
// server and client connections, and the WebSocket client. hs_websocket_write and
// hs_connect_websocket_client are public (tavrin.h).
#pragma once

#include "../internal.h"

#include <stdint.h>

namespace tavrin {

// The largest payload one frame may carry into this library: a frame announcing more ends the
// exchange with close code 1009 ("message too big") instead of an allocation of its size.
constexpr uint64_t kMaxWebSocketPayload = 16u * 1024 * 1024;

// Close codes this library sends (RFC 6455 7.4.1).
enum { WS_CLOSE_PROTOCOL_ERROR = 1002, WS_CLOSE_MESSAGE_TOO_BIG = 1009 };

// Frame-reading state of one WebSocket connection. Frame bytes wait in the connection's buffer
// behind the upgrade head (from head_len to buffered_len); a frame too large for that space
// is gathered in a heap block of exactly its payload length. All zero is the start state.
struct ws_reader {
    char *payload;        // heap payload of the frame being gathered, or NULL
    uint64_t payload_len; // its announced length
    uint64_t payload_got; // bytes of it received so far
    uint8_t flags;        // its first header byte
    uint8_t masked;       // its mask bit
    uint8_t mask[4];      // its masking key
};

// What the frame reader tells its caller.
enum { WS_DONE = 0, WS_MORE = 1 };

// frame.cpp
// Delivers every complete frame held in the connection's buffer (and in the reader's heap
// block) to the websocket_data callback, in order, and keeps the bytes of an incomplete frame
// for later. WS_MORE when the exchange goes on and needs more bytes; WS_DONE when it is over
// (close frame, the callback returned 0, a protocol error or an oversized frame).
int ws_consume(hs_connection *conn, struct ws_reader *rd);
// How ws_fill reads: waiting for bytes (a read that blocks), or only what is held already
// (the socket's queue or the TLS layer), failing with EAGAIN when nothing is.
enum { WS_READ_WAIT = 0, WS_READ_IF_HELD = 1 };
// Reads once from the connection into the place the next bytes belong (the heap block of a
// frame being gathered, else the connection buffer); the result of the read (pull).
int ws_fill(hs_connection *conn, struct ws_reader *rd, int mode);
// 1 when bytes of an unfinished frame are held.
int ws_partial(const hs_connection *conn, const struct ws_reader *rd);
// Frees what the reader holds and makes it a start state again.
void ws_reader_release(struct ws_reader *rd);
// Sends a close frame with a status code and a short reason.
void ws_send_close(hs_connection *conn, int code, const char *reason);

// server.cpp
// The upgrade branch: websocket_connect, the handshake, websocket_ready, then the frames until
// the exchange ends.
void handle_websocket_request(hs_connection *conn, const char *path, int is_script_resource);
// Writes the 101 answer with the Sec-WebSocket-Accept of the request's key.
void send_websocket_handshake(hs_connection *conn);
// Reads and delivers frames on the calling thread until the exchange ends.
void read_websocket(hs_connection *conn);

// client.cpp: the reader thread of a WebSocket client connection.
void *websocket_client_thread(void *conn);

} // namespace tavrin
