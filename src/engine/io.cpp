// Connection I/O: one read (pull) and a whole-buffer write (push) over a socket, a TLS
// connection or a stream; the head reader with its time limit; body reads; throttled writes.
#include "../http/http.h"
#include "engine.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

int stopping(const hs_connection *conn) {
    return conn->ctx != nullptr && stop_requested(conn->ctx) != 0;
}

// Writes at most len bytes through push to the connection's peer. After a malformed body was
// answered nothing more goes out: a handler's own answer would read as a second one.
int64_t push_to_peer(hs_connection *conn, const char *buf, int64_t len) {
    if (conn->req.body_error)
        return 0;
    int64_t n;
    if (conn->h2 != nullptr)
        n = conn->ctx->http2->write(conn, buf, len);
    else if (conn->park.on_loop)
        n = push_on_loop(conn, buf, len);
    else if (conn->park.behind_ok && pthread_equal(conn->park.behind_owner, pthread_self()))
        n = push_behind(conn, buf, len);
    else
        n = push(nullptr, conn->conn_socket.sock, conn->ssl, buf, len);
    conn->req.bytes_written += n;
    return n;
}

int clamp_int(int64_t n) { return n > INT_MAX ? INT_MAX : (int)n; }

// A body slower than the minimum rate is given this long before the rate counts.
constexpr int64_t kBodyGraceMs = 2000;

int is_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

// The socket's own time-out for a direction (SO_RCVTIMEO / SO_SNDTIMEO) in ms; 0 none.
int socket_timeout_ms(int fd, int option) {
    struct timeval tv = {0, 0};
    socklen_t len = sizeof(tv);
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0)
        return 0;
    return (int)(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// Until when a read for conn may wait: the socket's time-out, and for a request body its
// total time limit and minimum rate (the body's clock runs from its first wait).
int64_t read_deadline(const hs_connection *conn, int64_t now) {
    int ms = socket_timeout_ms(conn->conn_socket.sock, SO_RCVTIMEO);
    int64_t until = ms > 0 ? now + ms : INT64_MAX;
    int64_t start = conn->req.body_clock_ms;
    if (start == 0 || conn->ctx == nullptr)
        return until;
    const struct settings *cfg = &conn->ctx->settings;
    if (cfg->body_timeout_ms > 0 && start + cfg->body_timeout_ms < until)
        until = start + cfg->body_timeout_ms;
    if (cfg->body_min_rate > 0) {
        int64_t by_rate =
            start + kBodyGraceMs + conn->req.body_bytes_read * 1000 / cfg->body_min_rate;
        if (by_rate < until)
            until = by_rate;
    }
    return until;
}

// Waits until fd is ready for events before until (monotonic ms; INT64_MAX none), in slices
// so that a stop is seen: 1 ready, 0 time-out, stop or error.
int wait_ready(const hs_connection *conn, int fd, short events, int64_t until) {
    for (;;) {
        int64_t now = now_ms();
        if (now >= until)
            return 0;
        int64_t left = until - now;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, left > 200 ? 200 : (int)left);
        if (r > 0)
            return 1;
        if ((r < 0 && errno != EINTR) || (conn != nullptr && stopping(conn)))
            return 0;
    }
}

// One TLS read that waits, without holding anything, while the socket is non-blocking (server
// connections and WebSocket clients): bytes, 0 at the peer's close, -1 on an error or time-out.
int tls_read_waiting(hs_connection *conn, char *buf, int len) {
    for (;;) {
        int n = tls_read_step(conn->ssl, buf, len);
        if (n != TLS_WANT_READ && n != TLS_WANT_WRITE)
            return n;
        int fd = conn->conn_socket.sock;
        if (!is_non_blocking(fd) || !wait_ready(conn, fd, n == TLS_WANT_READ ? POLLIN : POLLOUT,
                                                read_deadline(conn, now_ms())))
            return -1;
    }
}

// A plain body read waits under the body's limits before it reads.
int body_bytes_arrive(hs_connection *conn) {
    if (conn->req.body_clock_ms == 0 || conn->ssl != nullptr)
        return 1;
    int fd = conn->conn_socket.sock;
    return wait_ready(conn, fd, POLLIN, read_deadline(conn, now_ms()));
}

} // namespace

int wait_for_peer(hs_connection *conn, int want_write) {
    int fd = conn->conn_socket.sock;
    return wait_ready(conn, fd, want_write ? POLLOUT : POLLIN, read_deadline(conn, now_ms()));
}

void start_body_clock(hs_connection *conn) {
    if (conn->req.body_clock_ms == 0 && conn->ctx != nullptr && conn->ctx->ctx_kind == CTX_SERVER)
        conn->req.body_clock_ms = now_ms();
}

int pull(FILE *fp, hs_connection *conn, char *buf, int len) {
    if (len < 0)
        len = 0;
    int nread;
    if (fp != nullptr) {
        ssize_t n;
        do {
            n = read(fileno(fp), buf, (size_t)len);
        } while (n < 0 && errno == EINTR);
        nread = (int)n;
    } else if (conn->ssl != nullptr) {
        note_socket_read();
        nread = tls_read_waiting(conn, buf, len);
    } else if (!body_bytes_arrive(conn)) {
        nread = -1; // the body came too slowly: ends as a time-out
    } else {
        ssize_t n;
        note_socket_read();
        do {
            n = recv(conn->conn_socket.sock, buf, (size_t)len, 0);
        } while (n < 0 && errno == EINTR);
        nread = (int)n;
    }
    // A stop request turns every read into a failure, so blocked readers give up.
    return stopping(conn) ? -1 : nread;
}

int64_t push(FILE *fp, int sock, SSL *ssl, const char *buf, int64_t len) {
    int64_t sent = 0;
    while (sent < len) {
        int64_t left = len - sent;
        int k = left > INT_MAX ? INT_MAX : (int)left;
        int64_t n;
        if (ssl != nullptr) {
            n = tls_write_step(ssl, buf + sent, k);
            if (n == TLS_WANT_READ || n == TLS_WANT_WRITE) {
                // A non-blocking socket (server connections): wait for it, as long as its own
                // send time-out allows, and write the same bytes again.
                int ms = socket_timeout_ms(sock, SO_SNDTIMEO);
                int64_t until = ms > 0 ? now_ms() + ms : INT64_MAX;
                if (is_non_blocking(sock) &&
                    wait_ready(nullptr, sock, n == TLS_WANT_READ ? POLLIN : POLLOUT, until))
                    continue;
                break;
            }
        } else if (fp != nullptr) {
            n = (int64_t)fwrite(buf + sent, 1, (size_t)k, fp);
            if (ferror(fp))
                break; // the chunk does not count
        } else {
            ssize_t r;
            do {
                // MSG_NOSIGNAL: a closed peer gives EPIPE, never a signal.
                r = send(sock, buf + sent, (size_t)k, MSG_NOSIGNAL);
            } while (r < 0 && errno == EINTR);
            n = r;
        }
        if (n <= 0)
            break;
        sent += n;
    }
    return sent;
}

int read_request(hs_connection *conn, char *buf, int bufsiz, int *nread, int timeout_ms) {
    double limit = timeout_ms > 0 ? timeout_ms / 1000.0 : -1.0;
    // The window opens at req_start_time, or when this call began if that is later: a handler
    // that ran longer than the limit must not count against the next head on the connection.
    time_t window_start = conn->req_start_time;
    time_t now = time(nullptr);
    if (now > window_start)
        window_start = now;
    time_t last_read = window_start;
    int got_bytes = 0;

    if (*nread < 0)
        *nread = 0;
    if (*nread > bufsiz)
        *nread = bufsiz;
    int request_len = get_request_len(buf, *nread);

    while (!stopping(conn) && request_len == 0 && *nread < bufsiz) {
        // The limit is tested after each read, so a head trickling in is given up after the
        // read that crosses it.
        if (got_bytes && limit > 0 && difftime(last_read, window_start) > limit)
            break;
        int n = pull(nullptr, conn, buf + *nread, bufsiz - *nread);
        if (n <= 0)
            return -1;
        *nread += n;
        got_bytes = 1;
        last_read = time(nullptr);
        request_len = get_request_len(buf, *nread);
    }
    if (request_len > 0)
        return request_len;
    return got_bytes ? request_len : -1;
}

int64_t send_file_to_peer(hs_connection *conn, const char *head, size_t head_len, int fd,
                          int64_t offset, int64_t len) {
    if (fd < 0 || offset < 0 || conn->req.throttle_rate > 0)
        return -1;
    if (conn->req.body_error)
        return 0;
    if (conn->h2 != nullptr) { // the stream's session reads the file as the window opens
        int64_t sent = conn->ctx->http2->send_file(conn, head, head_len, fd, offset, len);
        conn->req.bytes_written += sent > 0 ? (int64_t)head_len + sent : 0;
        return sent;
    }
    if (conn->park.on_loop)
        return send_file_on_loop(conn, head, head_len, fd, offset, len);
    // Bytes a handler left for the loop go before the file.
    if (write_behind_pending(conn) && wait_write_behind(conn) != 1)
        return 0;
    if (conn->ssl != nullptr)
        return -1;
    // MSG_MORE: the head is held back until sendfile fills the segment behind it.
    size_t head_sent = 0;
    while (head_sent < head_len) {
        ssize_t r;
        do {
            r = send(conn->conn_socket.sock, head + head_sent, head_len - head_sent,
                     MSG_NOSIGNAL | MSG_MORE);
        } while (r < 0 && errno == EINTR);
        if (r <= 0)
            break;
        head_sent += (size_t)r;
    }
    conn->req.bytes_written += (int64_t)head_sent;
    if (head_sent < head_len)
        return 0;
    off_t pos = (off_t)offset;
    int64_t sent = 0;
    while (sent < len) {
        int64_t left = len - sent;
        // Linux moves at most 0x7ffff000 bytes per call.
        size_t k = left > (1 << 30) ? (size_t)(1 << 30) : (size_t)left;
        ssize_t n;
        do {
            n = sendfile(conn->conn_socket.sock, fd, &pos, k);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            break; // an error, or the file ended early
        sent += n;
    }
    conn->req.bytes_written += sent;
    return sent;
}

extern "C" int hs_read(struct hs_connection *conn, void *dst, size_t len) {
    if (conn == nullptr || (dst == nullptr && len > 0))
        return -1;
    if (conn->h2 != nullptr)
        return conn->ctx->http2->read(conn, static_cast<char *>(dst), len);
    send_continue(conn);
    if (conn->req.chunked)
        return read_chunked_body(conn, static_cast<char *>(dst), len);
    if (conn->req.body_bytes_read == 0 && conn->req.body_length == -1) {
        // No length announced: the body runs until the peer closes.
        conn->req.force_close = 1;
        conn->req.body_length = INT64_MAX;
    } else if (conn->req.body_bytes_read >= conn->req.body_length) {
        return 0;
    }

    int64_t due = conn->req.body_length - conn->req.body_bytes_read;
    int64_t want = (int64_t)(len > (size_t)INT_MAX ? (size_t)INT_MAX : len);
    if (want > due)
        want = due;
    char *out = static_cast<char *>(dst);

    // Body bytes that came in together with the head.
    int64_t copied = 0;
    if (conn->head_len > 0 && conn->buffered_len <= conn->buf_size) {
        int64_t buffered = (int64_t)conn->buffered_len - conn->head_len - conn->req.body_bytes_read;
        if (buffered > 0) {
            copied = buffered < want ? buffered : want;
            memcpy(out, conn->buf + conn->head_len + conn->req.body_bytes_read, (size_t)copied);
            conn->req.body_bytes_read += copied;
        }
    }
    // A body of unknown length ends only when the peer closes: hand out what is there instead of
    // waiting for more, or a request-response exchange would stall until the time-out.
    const bool until_close = conn->req.body_length == INT64_MAX;
    if (copied >= want || (until_close && copied > 0))
        return (int)copied;
    // A stop cuts the body short: a 0 here would pass for a complete body.
    if (stopping(conn))
        return copied > 0 ? (int)copied : -1;

    int64_t got = 0;
    int error = 0;
    start_body_clock(conn);
    while (copied + got < want) {
        int n = pull(nullptr, conn, out + copied + got, (int)(want - copied - got));
        if (n < 0) {
            error = n;
            break;
        }
        if (n == 0)
            break; // peer closed
        got += n;
        conn->req.body_bytes_read += n;
        if (stopping(conn) || until_close)
            break;
    }
    // Bytes already delivered into dst are reported even when a later read failed: they have
    // been counted as consumed and would otherwise be lost.
    if (copied + got > 0)
        return (int)(copied + got);
    return error < 0 ? error : 0;
}

extern "C" int hs_write(struct hs_connection *conn, const void *data, size_t len) {
    if (conn == nullptr || (data == nullptr && len > 0))
        return 0;
    const char *buf = static_cast<const char *>(data);
    int64_t total_len = (int64_t)(len > (size_t)INT64_MAX ? (size_t)INT64_MAX : len);

    if (conn->req.throttle_rate <= 0)
        return clamp_int(push_to_peer(conn, buf, total_len));

    time_t now = time(nullptr);
    if (now != conn->throttle_second) {
        conn->throttle_second = now;
        conn->throttle_second_bytes = 0;
    }
    // What is left of this second's allowance goes out first.
    int64_t allowed = conn->req.throttle_rate - conn->throttle_second_bytes;
    if (allowed < 0)
        allowed = 0;
    if (allowed > total_len)
        allowed = total_len;
    int64_t total = push_to_peer(conn, buf, allowed);
    if (total < allowed)
        return clamp_int(total);
    conn->throttle_second_bytes += total;

    // Then one full chunk per second.
    while (total < total_len && !stopping(conn)) {
        int64_t chunk = total_len - total;
        if (chunk > conn->req.throttle_rate)
            chunk = conn->req.throttle_rate;
        int64_t n = push_to_peer(conn, buf + total, chunk);
        if (n < chunk)
            return clamp_int(total + (n > 0 ? n : 0));
        sleep(1);
        conn->throttle_second_bytes = chunk;
        conn->throttle_second = time(nullptr);
        total += chunk;
    }
    return clamp_int(total);
}

extern "C" int hs_vprintf(struct hs_connection *conn, const char *fmt, va_list ap) {
    if (conn == nullptr || fmt == nullptr)
        return 0;
    char mem[IO_BUF_SIZE];
    char *buf = mem;
    va_list ap_copy;
    va_copy(ap_copy, ap);
    int len = vsnprintf(mem, sizeof(mem), fmt, ap);
    if (len >= (int)sizeof(mem)) {
        // Too long for the stack buffer: format again into one of the exact size.
        buf = static_cast<char *>(malloc((size_t)len + 1));
        if (buf == nullptr) {
            va_end(ap_copy);
            return -1;
        }
        len = vsnprintf(buf, (size_t)len + 1, fmt, ap_copy);
    }
    va_end(ap_copy);
    int result = len;
    if (len > 0)
        result = hs_write(conn, buf, (size_t)len);
    if (buf != mem)
        free(buf);
    return result;
}

extern "C" int hs_printf(struct hs_connection *conn, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int result = hs_vprintf(conn, fmt, ap);
    va_end(ap);
    return result;
}

namespace {
int sigpipe_ignored; // set once, read with atomics
} // namespace

void ignore_sigpipe(void) {
    signal(SIGPIPE, SIG_IGN);
    __atomic_store_n(&sigpipe_ignored, 1, __ATOMIC_RELEASE);
}

int sigpipe_is_ignored(void) { return __atomic_load_n(&sigpipe_ignored, __ATOMIC_ACQUIRE); }

} // namespace tavrin
