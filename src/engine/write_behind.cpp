// Write completion: an answer the event loop writes never waits for its peer. What the socket
// does not take at once (the rest of a head, of a listing, of a static file) waits in the
// connection's write-behind record, and the loop sends it when the socket is writable again.
#include "engine.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Bytes of a static file read per batch of TLS records while the loop finishes it.
constexpr size_t kFileChunk = 16384;
// A peer slower than the minimum rate gets this long before the rate counts.
constexpr int64_t kWriteGraceMs = 2000;

int wb_reserve(struct write_behind *wb, size_t more) {
    if (wb->len + more <= wb->cap)
        return 1;
    if (wb->off > 0) {
        memmove(wb->buf, wb->buf + wb->off, wb->len - wb->off);
        wb->len -= wb->off;
        wb->off = 0;
        if (wb->len + more <= wb->cap)
            return 1;
    }
    size_t cap = wb->cap > 0 ? wb->cap : 4096;
    while (cap < wb->len + more)
        cap *= 2;
    void *grown = realloc(wb->buf, cap);
    if (grown == nullptr)
        return 0;
    wb->buf = static_cast<char *>(grown);
    wb->cap = cap;
    return 1;
}

int wb_append(struct write_behind *wb, const char *data, size_t len) {
    if (!wb_reserve(wb, len))
        return 0;
    memcpy(wb->buf + wb->len, data, len);
    wb->len += len;
    return 1;
}

int would_block(int n) { return n == TLS_WANT_READ || n == TLS_WANT_WRITE; }

// One non-blocking write to conn's peer: bytes written, TLS_WANT_READ / TLS_WANT_WRITE when it
// would block, -1 on an error.
int write_some(hs_connection *conn, const char *buf, size_t len) {
    int k = len > (size_t)INT_MAX ? INT_MAX : (int)len;
    if (conn->ssl != nullptr)
        return tls_write_step(conn->ssl, buf, k);
    ssize_t r;
    do {
        r = send(conn->conn_socket.sock, buf, (size_t)k, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r >= 0)
        return (int)r;
    return errno == EAGAIN || errno == EWOULDBLOCK ? TLS_WANT_WRITE : -1;
}

// sendfile needs the socket itself non-blocking; the loop gives it back blocking to a worker.
void make_non_blocking(hs_connection *conn) {
    if (conn->ssl != nullptr || conn->park.nonblocking)
        return;
    int fd = conn->conn_socket.sock;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
        conn->park.nonblocking = 1;
}

// The file part of the write-behind record, sent from the loop: 1 when it is out, 0 when the
// socket is full, -1 on an error (or a file that shrank under its announced length).
int flush_file_part(hs_connection *conn) {
    struct write_behind *wb = &conn->park.wb;
    if (conn->ssl != nullptr) {
        // TLS: the next piece of the file is read into the buffer and goes out as records.
        size_t want = wb->file_left < (int64_t)kFileChunk ? (size_t)wb->file_left : kFileChunk;
        if (!wb_reserve(wb, want))
            return -1;
        ssize_t got = pread(wb->file_fd, wb->buf + wb->len, want, (off_t)wb->file_off);
        if (got <= 0)
            return -1;
        wb->len += (size_t)got;
        wb->file_off += got;
        wb->file_left -= got;
        return 1;
    }
    off_t pos = (off_t)wb->file_off;
    size_t k = wb->file_left > (1 << 30) ? (size_t)(1 << 30) : (size_t)wb->file_left;
    ssize_t n;
    do {
        n = sendfile(conn->conn_socket.sock, wb->file_fd, &pos, k);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n <= 0)
        return -1;
    wb->file_off = (int64_t)pos;
    wb->file_left -= n;
    return 1;
}

} // namespace

int64_t push_on_loop(hs_connection *conn, const char *buf, int64_t len) {
    struct write_behind *wb = &conn->park.wb;
    // Bytes after a file part: nothing the library answers on the loop writes after its file;
    // if it did, they would wait behind the file (kept as bytes: the answer is short).
    int64_t sent = 0;
    while (wb->off == wb->len && !wb->has_file && sent < len) {
        int n = write_some(conn, buf + sent, (size_t)(len - sent));
        if (would_block(n)) {
            wb->want_read = n == TLS_WANT_READ;
            break;
        }
        if (n <= 0)
            return sent;
        sent += n;
    }
    if (sent < len) {
        if (wb->has_file) {
            // Rare: read the file part into the buffer first, so that the order holds.
            while (wb->file_left > 0) {
                size_t want = wb->file_left < 65536 ? (size_t)wb->file_left : 65536;
                if (!wb_reserve(wb, want))
                    return sent;
                ssize_t got = pread(wb->file_fd, wb->buf + wb->len, want, (off_t)wb->file_off);
                if (got <= 0)
                    return sent;
                wb->len += (size_t)got;
                wb->file_off += got;
                wb->file_left -= got;
            }
            close(wb->file_fd);
            wb->has_file = 0;
        }
        // TLS: a record the library began is written again from these same bytes (the TLS
        // context accepts a moved buffer).
        if (!wb_append(wb, buf + sent, (size_t)(len - sent)))
            return sent;
    }
    return len;
}

int64_t send_file_on_loop(hs_connection *conn, const char *head, size_t head_len, int fd,
                          int64_t offset, int64_t len) {
    struct write_behind *wb = &conn->park.wb;
    if (push_on_loop(conn, head, (int64_t)head_len) < (int64_t)head_len)
        return 0;
    conn->req.bytes_written += (int64_t)head_len;
    make_non_blocking(conn);
    int64_t sent = 0;
    if (conn->ssl == nullptr && wb->off == wb->len && conn->park.nonblocking) {
        off_t pos = (off_t)offset;
        while (sent < len) {
            int64_t left = len - sent;
            size_t k = left > (1 << 30) ? (size_t)(1 << 30) : (size_t)left;
            ssize_t n;
            do {
                n = sendfile(conn->conn_socket.sock, fd, &pos, k);
            } while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0) {
                conn->req.bytes_written += sent;
                return sent; // an error, or the file ended early
            }
            sent += n;
        }
    }
    if (sent < len) {
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return sent;
        wb->has_file = 1;
        wb->file_fd = copy;
        wb->file_off = offset + sent;
        wb->file_left = len - sent;
        // TLS: the first records go out now rather than after a round of the loop.
        if (conn->ssl != nullptr && flush_write_behind(conn) < 0)
            return 0;
    }
    conn->req.bytes_written += len;
    return len;
}

int flush_write_behind(hs_connection *conn) {
    struct write_behind *wb = &conn->park.wb;
    for (;;) {
        while (wb->off < wb->len) {
            int n = write_some(conn, wb->buf + wb->off, wb->len - wb->off);
            if (would_block(n)) {
                wb->want_read = n == TLS_WANT_READ;
                return 0;
            }
            if (n <= 0)
                return -1;
            wb->off += (size_t)n;
        }
        wb->off = wb->len = 0;
        if (!wb->has_file)
            return 1;
        if (wb->file_left <= 0) {
            close(wb->file_fd);
            wb->has_file = 0;
            return 1;
        }
        int r = flush_file_part(conn);
        if (r <= 0) {
            wb->want_read = 0;
            return r;
        }
    }
}

namespace {

// Bytes waiting in the write-behind record (the file part counted in full).
int64_t pending_bytes(const struct write_behind *wb) {
    return (int64_t)(wb->len - wb->off) + (wb->has_file ? wb->file_left : 0);
}

// Waits until the peer can take more: within the socket's send time-out and, for the bytes
// still to go, at the minimum rate (after the same grace as a body). 1 ready, 0 not.
int wait_writable(hs_connection *conn, int want_read, int64_t bytes) {
    int64_t now = now_ms();
    int fd = conn->conn_socket.sock;
    struct timeval tv = {0, 0};
    socklen_t tv_len = sizeof(tv);
    int64_t until = NO_DEADLINE;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &tv_len) == 0 && (tv.tv_sec || tv.tv_usec))
        until = now + tv.tv_sec * 1000 + tv.tv_usec / 1000;
    int rate = conn->ctx->settings.body_min_rate;
    if (rate > 0 && now + kWriteGraceMs + bytes * 1000 / rate < until)
        until = now + kWriteGraceMs + bytes * 1000 / rate;
    for (;;) {
        now = now_ms();
        if (now >= until || stop_requested(conn->ctx) != 0)
            return 0;
        int64_t left = until - now;
        struct pollfd p = {fd, (short)(want_read ? POLLIN : POLLOUT), 0};
        int r = poll(&p, 1, left > 200 ? 200 : (int)left);
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return 0;
    }
}

} // namespace

int wait_write_behind(hs_connection *conn) {
    for (;;) {
        int r = flush_write_behind(conn);
        if (r != 0)
            return r;
        if (!wait_writable(conn, conn->park.wb.want_read, pending_bytes(&conn->park.wb)))
            return -1;
    }
}

int64_t push_behind(hs_connection *conn, const char *buf, int64_t len) {
    struct write_behind *wb = &conn->park.wb;
    int64_t bound = conn->ctx->settings.write_behind_bytes;
    if (write_behind_pending(conn)) {
        // Nothing passes bytes that wait; what does not fit behind them waits for the peer.
        if (!wb->has_file && pending_bytes(wb) + len <= bound)
            return wb_append(wb, buf, (size_t)len) ? len : 0;
        if (wait_write_behind(conn) != 1)
            return 0;
    }
    int64_t sent = 0;
    while (sent < len) {
        int n = write_some(conn, buf + sent, (size_t)(len - sent));
        if (would_block(n)) {
            // The loop sends the rest once the worker is done with the request (TLS: a
            // record begun is written again from these same bytes).
            if (len - sent <= bound && wb_append(wb, buf + sent, (size_t)(len - sent))) {
                wb->want_read = n == TLS_WANT_READ;
                return len;
            }
            if (!wait_writable(conn, n == TLS_WANT_READ, len - sent))
                return sent;
            continue;
        }
        if (n <= 0)
            return sent;
        sent += n;
    }
    return len;
}

int write_behind_pending(const hs_connection *conn) {
    const struct write_behind *wb = &conn->park.wb;
    return wb->off < wb->len || wb->has_file;
}

void free_write_behind(hs_connection *conn) {
    struct write_behind *wb = &conn->park.wb;
    free(wb->buf);
    if (wb->has_file)
        close(wb->file_fd);
    memset(wb, 0, sizeof(*wb));
}

} // namespace tavrin
