// WebSocket frames (RFC 6455 section 5): the reader that takes complete frames out of the
// bytes a connection holds and keeps an incomplete one for later, and the frame writer that
// any thread may call.
#include "websocket.h"

#include "../engine/engine.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

namespace tavrin {

namespace {

enum { OPCODE_CLOSE = 8 };

// Longest wait for room in the send buffer before a frame write gives up.
constexpr int kWriteWaitMs = 10000;

uint64_t read_be(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// XORs the payload with the masking key (RFC 6455 5.3), eight bytes at a time; the payload
// starts at a key offset of 0.
void unmask(char *p, size_t len, const uint8_t key[4]) {
    uint8_t key8[8];
    for (int i = 0; i < 8; i++)
        key8[i] = key[i & 3];
    uint64_t k;
    memcpy(&k, key8, sizeof(k));
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, sizeof(w));
        w ^= k;
        memcpy(p + i, &w, sizeof(w));
    }
    for (; i < len; i++)
        p[i] = static_cast<char>(static_cast<uint8_t>(p[i]) ^ key[i & 3]);
}

// A masking key nobody can predict (RFC 6455 5.3 and 10.3): from the kernel's generator.
void random_key(uint8_t key[4]) {
    ssize_t n;
    do {
        n = getrandom(key, 4, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 4)
        return;
    // Only a kernel without getrandom gets here: a key that at least changes per frame.
    static thread_local uint64_t state;
    if (state == 0)
        state = (uint64_t)time(nullptr) ^ (uint64_t)(uintptr_t)&state ^ 0x9e3779b97f4a7c15ull;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    memcpy(key, &state, 4);
}

// Hands one frame to the application; WS_DONE ends the exchange.
int deliver(hs_connection *conn, uint8_t flags, char *data, size_t len) {
    hs_context *ctx = conn->ctx;
    if (ctx->callbacks.websocket_data != nullptr &&
        ctx->callbacks.websocket_data(conn, flags, data, len) == 0)
        return WS_DONE;
    // The exchange is over once the application has seen the peer's close frame.
    return (flags & 0x0f) == OPCODE_CLOSE ? WS_DONE : WS_MORE;
}

int fail(hs_connection *conn, int code, const char *reason) {
    ws_send_close(conn, code, reason);
    return WS_DONE;
}

// Writes all of buf. A parked connection's socket is non-blocking and an application thread
// may write to it meanwhile: a full send buffer is waited out rather than taken for an error.
int64_t send_whole(hs_connection *conn, const char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        errno = 0;
        int n = hs_write(conn, buf + done, len - done);
        if (n > 0)
            done += (size_t)n;
        if (done >= len || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        struct pollfd pfd;
        pfd.fd = conn->conn_socket.sock;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        if (poll(&pfd, 1, kWriteWaitMs) <= 0 || stop_requested(conn->ctx))
            break;
    }
    return (int64_t)done;
}

} // namespace

int ws_consume(hs_connection *conn, struct ws_reader *rd) {
    char *base = conn->buf + conn->head_len;
    const size_t held = (size_t)(conn->buffered_len - conn->head_len);
    const size_t space = (size_t)(conn->buf_size - conn->head_len);
    size_t pos = 0;
    int result = WS_MORE;

    while (result == WS_MORE) {
        if (rd->payload != nullptr) {
            // The frame being gathered takes the bytes that follow it.
            uint64_t due = rd->payload_len - rd->payload_got;
            size_t take = held - pos < due ? held - pos : (size_t)due;
            memcpy(rd->payload + rd->payload_got, base + pos, take);
            pos += take;
            rd->payload_got += take;
            if (rd->payload_got < rd->payload_len)
                break;
            if (rd->masked)
                unmask(rd->payload, (size_t)rd->payload_len, rd->mask);
            result = deliver(conn, rd->flags, rd->payload, (size_t)rd->payload_len);
            ws_reader_release(rd);
            continue;
        }

        size_t avail = held - pos;
        if (avail < 2)
            break;
        const uint8_t *h = reinterpret_cast<const uint8_t *>(base + pos);
        // No extension is ever negotiated, so a reserved bit has no meaning (RFC 6455 5.2).
        if (h[0] & 0x70) {
            result = fail(conn, WS_CLOSE_PROTOCOL_ERROR, "reserved bits set");
            break;
        }
        const int masked = (h[1] & 0x80) != 0;
        const int len7 = h[1] & 0x7f;
        const int len_bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        const size_t header_len = 2 + (size_t)len_bytes + (masked ? 4 : 0);
        if (avail < header_len)
            break;
        uint64_t len = len_bytes == 0 ? (uint64_t)len7 : read_be(h + 2, len_bytes);
        if (len_bytes == 8 && (len >> 63) != 0) {
            // The most significant bit of a 64-bit length must be 0 (RFC 6455 5.2).
            result = fail(conn, WS_CLOSE_PROTOCOL_ERROR, "invalid length");
            break;
        }
        if (len > kMaxWebSocketPayload) {
            hs_cry(conn,
                   "websocket frame of %llu bytes exceeds the %llu-byte limit; closing connection",
                   (unsigned long long)len, (unsigned long long)kMaxWebSocketPayload);
            result = fail(conn, WS_CLOSE_MESSAGE_TOO_BIG, "message too big");
            break;
        }
        const uint8_t *key = h + 2 + len_bytes;

        if (avail - header_len >= len) {
            // The whole frame is held: unmasked in place and handed out from the buffer.
            char *payload = base + pos + header_len;
            if (masked)
                unmask(payload, (size_t)len, key);
            pos += header_len + (size_t)len;
            result = deliver(conn, h[0], payload, (size_t)len);
            continue;
        }
        if (header_len + len <= space)
            break; // the rest will fit behind it in the buffer

        // Larger than the buffer: gathered in a block of its own.
        rd->payload = static_cast<char *>(malloc((size_t)len));
        if (rd->payload == nullptr) {
            hs_cry(conn, "%s", "websocket out of memory; closing connection");
            result = fail(conn, WS_CLOSE_MESSAGE_TOO_BIG, "message too big");
            break;
        }
        rd->payload_len = len;
        rd->payload_got = 0;
        rd->flags = h[0];
        rd->masked = (uint8_t)masked;
        if (masked)
            memcpy(rd->mask, key, 4);
        pos += header_len;
    }

    // What is left (the start of the next frame) moves to the front, once per call.
    if (pos > 0) {
        if (pos < held)
            memmove(base, base + pos, held - pos);
        conn->buffered_len -= (int)pos;
    }
    return result;
}

int ws_fill(hs_connection *conn, struct ws_reader *rd, int mode) {
    char *dst;
    int len;
    if (rd->payload != nullptr) {
        uint64_t due = rd->payload_len - rd->payload_got;
        dst = rd->payload + rd->payload_got;
        len = due > (uint64_t)INT_MAX ? INT_MAX : (int)due;
    } else {
        dst = conn->buf + conn->buffered_len;
        len = conn->buf_size - conn->buffered_len;
    }
    if (len <= 0)
        return -1;
    int n;
    if (conn->ssl != nullptr) {
        // A TLS handle must not be read and written by two threads at once, and writers may be
        // on other threads: the read holds the connection's lock, but never across a wait for
        // the peer. The socket is non-blocking: a record that is not complete yet (bytes came,
        // but only part of it) is waited for with the lock released.
        for (;;) {
            pthread_mutex_lock(&conn->mutex);
            if (mode == WS_READ_IF_HELD && tls_pending(conn->ssl) <= 0)
                n = TLS_WANT_READ;
            else
                n = tls_read_step(conn->ssl, dst, len);
            pthread_mutex_unlock(&conn->mutex);
            if (n != TLS_WANT_READ && n != TLS_WANT_WRITE)
                break;
            if (mode == WS_READ_IF_HELD || !wait_for_peer(conn, n == TLS_WANT_WRITE)) {
                n = -1;
                errno = EAGAIN;
                break;
            }
        }
        if (stop_requested(conn->ctx))
            n = -1;
    } else if (mode == WS_READ_IF_HELD) {
        ssize_t r;
        do {
            r = recv(conn->conn_socket.sock, dst, (size_t)len, MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        n = stop_requested(conn->ctx) ? -1 : (int)r;
    } else {
        n = pull(nullptr, conn, dst, len);
    }
    if (n > 0) {
        if (rd->payload != nullptr)
            rd->payload_got += (uint64_t)n;
        else
            conn->buffered_len += n;
    }
    return n;
}

int ws_partial(const hs_connection *conn, const struct ws_reader *rd) {
    return rd->payload != nullptr || conn->buffered_len > conn->head_len;
}

void ws_reader_release(struct ws_reader *rd) {
    free(rd->payload);
    memset(rd, 0, sizeof(*rd));
}

void ws_send_close(hs_connection *conn, int code, const char *reason) {
    char payload[125];
    size_t reason_len = reason != nullptr ? strlen(reason) : 0;
    if (reason_len > sizeof(payload) - 2)
        reason_len = sizeof(payload) - 2;
    payload[0] = (char)((code >> 8) & 0xff);
    payload[1] = (char)(code & 0xff);
    if (reason_len > 0)
        memcpy(payload + 2, reason, reason_len);
    hs_websocket_write(conn, OPCODE_CLOSE, payload, 2 + reason_len);
}

extern "C" int hs_websocket_write(struct hs_connection *conn, int opcode, const char *data,
                                  size_t data_len) {
    if (conn == nullptr || (data == nullptr && data_len > 0))
        return -1;
    uint8_t header[14];
    size_t header_len;
    header[0] = (uint8_t)(0x80 | (opcode & 0x0f));
    if (data_len < 126) {
        header[1] = (uint8_t)data_len;
        header_len = 2;
    } else if (data_len <= 0xffff) {
        header[1] = 126;
        header[2] = (uint8_t)(data_len >> 8);
        header[3] = (uint8_t)data_len;
        header_len = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; i++)
            header[2 + i] = (uint8_t)((uint64_t)data_len >> (56 - 8 * i));
        header_len = 10;
    }
    // A client masks every frame with a fresh key (RFC 6455 5.1, 5.3); servers never mask.
    const bool mask = conn->ctx != nullptr && conn->ctx->ctx_kind == CTX_WEBSOCKET_CLIENT;
    uint8_t key[4];
    if (mask) {
        header[1] |= 0x80;
        random_key(key);
        memcpy(header + header_len, key, 4);
        header_len += 4;
    }

    char chunk[IO_BUF_SIZE];
    int64_t sent = 0;
    hs_lock_connection(conn);
    if (!mask && header_len + data_len <= sizeof(chunk)) {
        // A small frame goes out in one write.
        memcpy(chunk, header, header_len);
        if (data_len > 0)
            memcpy(chunk + header_len, data, data_len);
        int64_t n = send_whole(conn, chunk, header_len + data_len);
        sent = n > (int64_t)header_len ? n - (int64_t)header_len : 0;
    } else if (!mask) {
        if (send_whole(conn, reinterpret_cast<const char *>(header), header_len) ==
            (int64_t)header_len)
            sent = send_whole(conn, data, data_len);
    } else {
        // The caller's bytes stay untouched: each piece is masked in the chunk buffer. Pieces
        // are multiples of 4 bytes long, so each one starts at key offset 0.
        memcpy(chunk, header, header_len);
        size_t used = header_len;
        size_t off = 0;
        for (;;) {
            size_t piece = (sizeof(chunk) - used) & ~(size_t)3;
            if (piece > data_len - off)
                piece = data_len - off;
            memcpy(chunk + used, data + off, piece);
            unmask(chunk + used, piece, key);
            size_t total = used + piece;
            int64_t n = send_whole(conn, chunk, total);
            if (n < (int64_t)total) {
                if (n > (int64_t)used)
                    sent += n - (int64_t)used;
                break;
            }
            sent += (int64_t)piece;
            off += piece;
            used = 0;
            if (off >= data_len)
                break;
        }
    }
    hs_unlock_connection(conn);
    return sent > INT_MAX ? INT_MAX : (int)sent;
}

} // namespace tavrin
