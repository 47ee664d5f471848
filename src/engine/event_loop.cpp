// One event loop: its epoll set holds the listening sockets (shared by every loop, each accept
// woken in one loop only) and the connections of this loop that wait for bytes, so that idle and
// slow clients hold no worker. The loop reads heads, runs TLS handshakes and drains closed
// connections without blocking; what needs a worker goes to the worker queue.
#include "event_loop.h"

#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Events handled per epoll_wait.
constexpr int kMaxEvents = 256;

// epoll data of the sources that are not connections. Connection records are aligned pointers
// (even); the wake-up descriptor and the listeners carry odd tags.
constexpr uint64_t kWakeTag = 1;
uint64_t listener_tag(int i) { return ((uint64_t)(i + 1) << 1) | 1; }
int tag_listener(uint64_t tag) { return (int)(tag >> 1) - 1; }

// Ready connections go to the queue in small batches: one lock per batch, and the first of a
// long run of events does not wait for the last.
constexpr int kReadyBatch = 8;

void flush_ready(event_loop *loop) {
    if (loop->ready_n == 0)
        return;
    enqueue_connections(loop->ctx, loop->ready_first, loop->ready_last, loop->ready_n);
    loop->ready_first = loop->ready_last = nullptr;
    loop->ready_n = 0;
}

// Whether the connection waits on an edge-triggered registration: a socket in a phase whose
// every read and write the loop does itself, on a loop that answers requests, and for the side
// the phase waits for. A plain socket does so also on a loop whose own thread runs its
// requests' application code (the registration stays meanwhile: leave_for_app); a worker's
// request deletes it. A TLS connection does so when its reads tell when they emptied the
// socket (tls_edges), also during its handshake; a TLS step that waits for the other side (a
// read that must write first) waits one shot. The others wait one shot at a time: TLS
// connections whose reads stop at a record, not at an empty socket, the PROXY header (peeked),
// upgraded connections and sessions, TLS connections on a loop that does not answer, and a
// connection whose last request went to a worker.
bool waits_on_edges(const event_loop *loop, const hs_connection *conn, uint32_t events) {
    bool tls = conn->ssl != nullptr || conn->conn_socket.is_tls;
    if (!(loop->may_serve || (loop->app_inline && !tls)) || conn->park.app_recent)
        return false;
    if (conn->ssl != nullptr ? !conn->park.tls_edges : conn->conn_socket.is_tls)
        return false;
    int phase = conn->park.phase;
    if (phase == PHASE_WRITING)
        return events == EPOLLOUT;
    return events == EPOLLIN && (phase == PHASE_HEAD || phase == PHASE_BODY ||
                                 phase == PHASE_CLOSING || phase == PHASE_HANDSHAKE);
}

// Registers the socket with events (one shot), or edge-triggered: for input, and while the
// connection waits to write also for room (a socket registered for room reports it at once,
// and again after its peer's acknowledgements: a wake-up each time for nothing, else); 0 when
// epoll refused.
int register_socket(event_loop *loop, hs_connection *conn, uint32_t events, bool edge) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    bool out = edge && events == EPOLLOUT;
    ev.events = edge ? (out ? EPOLLIN | EPOLLOUT : EPOLLIN) | EPOLLET : events | EPOLLONESHOT;
    ev.data.ptr = conn;
    int fd = conn->conn_socket.sock;
    int rc = conn->park.registered ? epoll_ctl(loop->epfd, EPOLL_CTL_MOD, fd, &ev) : -1;
    if (rc != 0)
        rc = epoll_ctl(loop->epfd, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0) {
        conn->park.edge = 0;
        return 0;
    }
    conn->park.registered = 1;
    conn->park.edge = edge ? 1 : 0;
    conn->park.edge_out = out ? 1 : 0;
    // Armed afresh: epoll reports what is pending now, the flags start from there.
    conn->park.ready_in = conn->park.ready_out = 0;
    return 1;
}

// Waits for events on the connection's socket; 0 when epoll refused. An edge-triggered
// registration for the same side stays as it is: the next edge comes by itself.
int arm(event_loop *loop, hs_connection *conn, uint32_t events) {
    bool edge = waits_on_edges(loop, conn, events);
    bool same = edge && conn->park.edge && conn->park.edge_out == (events == EPOLLOUT);
    if (!same && !register_socket(loop, conn, events, edge))
        return 0;
    int fd = conn->conn_socket.sock;
    if (conn->park.heap_index < 0 && !deadline_heap_insert(&loop->heap, conn)) {
        epoll_ctl(loop->epfd, EPOLL_CTL_DEL, fd, nullptr);
        conn->park.registered = 0;
        conn->park.edge = 0;
        return 0;
    }
    return 1;
}

// Takes an armed registration out of the epoll set before the loop closes the socket: closing
// does not remove it while another process shares the socket (a child between fork and exec),
// and it would report events of a freed record. A one-shot registration that fired is
// disarmed already.
void forget_registration(event_loop *loop, hs_connection *conn) {
    if (conn->park.registered && conn->park.edge && conn->conn_socket.sock != -1)
        epoll_ctl(loop->epfd, EPOLL_CTL_DEL, conn->conn_socket.sock, nullptr);
    if (conn->park.edge) {
        conn->park.registered = 0;
        conn->park.edge = 0;
    }
}

void park_or_give_up(event_loop *loop, hs_connection *conn, uint32_t events, int fired) {
    if (!arm(loop, conn, events))
        loop_give_up(loop, conn, fired);
}

// One non-blocking read into the connection's buffer: bytes, 0 when the peer closed,
// TLS_WANT_READ / TLS_WANT_WRITE when nothing is there yet, -1 on an error.
int read_some(hs_connection *conn, int room) {
    if (conn->ssl != nullptr) {
        note_socket_read();
        return tls_read_step(conn->ssl, conn->buf + conn->buffered_len, room);
    }
    ssize_t r;
    note_socket_read();
    do {
        r = recv(conn->conn_socket.sock, conn->buf + conn->buffered_len, (size_t)room,
                 MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r > 0 && r < room)
        conn->park.ready_in = 0; // a short read took everything there was
    if (r >= 0)
        return (int)r;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        conn->park.ready_in = 0;
        return TLS_WANT_READ;
    }
    return -1;
}

// Receive buffers kept for reuse per loop: enough for the heads of a busy round.
constexpr int kMaxPooledBuffers = 64;

// A receive buffer for a connection that got bytes: a pooled one, else a new one.
char *take_buffer(event_loop *loop) {
    char *buf = loop->pool;
    if (buf == nullptr)
        return static_cast<char *>(malloc(MAX_REQUEST_SIZE));
    memcpy(&loop->pool, buf, sizeof(loop->pool));
    loop->pool_n--;
    return buf;
}

// An idle connection's receive buffer goes back to the loop's pool (one of the usual size).
void give_back_buffer(event_loop *loop, hs_connection *conn) {
    if (conn->buf == nullptr || conn->buf_size != MAX_REQUEST_SIZE ||
        loop->pool_n >= kMaxPooledBuffers) {
        release_conn_buffer(conn);
        return;
    }
    memcpy(conn->buf, &loop->pool, sizeof(loop->pool));
    loop->pool = conn->buf;
    loop->pool_n++;
    conn->buf = nullptr;
    conn->buffered_len = 0;
    conn->head_len = 0;
}

void head_ready(event_loop *loop, hs_connection *conn, int fired);

// Reads what has arrived of a head, without blocking. Queues the connection once the head is
// complete or cannot become one (head_len as getreq would leave it: positive, 0 for a full
// buffer, -1 for a closed peer or malformed bytes); else waits for more.
void read_head(event_loop *loop, hs_connection *conn, int fired) {
    for (;;) {
        if (conn->buf == nullptr) {
            if (loop->spare == nullptr)
                loop->spare = take_buffer(loop);
            if (loop->spare == nullptr) {
                loop_give_up(loop, conn, fired);
                return;
            }
            conn->buf = loop->spare;
        }
        int room = conn->buf_size - conn->buffered_len;
        int n = read_some(conn, room);
        if (n == TLS_WANT_READ || n == TLS_WANT_WRITE) {
            // Nothing came: a buffer lent for the read goes back.
            if (conn->buffered_len == 0 && conn->buf == loop->spare)
                conn->buf = nullptr;
            park_or_give_up(loop, conn, n == TLS_WANT_WRITE ? EPOLLOUT : EPOLLIN, fired);
            return;
        }
        if (conn->buf == loop->spare)
            loop->spare = nullptr; // the connection keeps it
        if (n <= 0) {
            conn->head_len = -1;
            head_ready(loop, conn, fired);
            return;
        }
        conn->buffered_len += n;
        int len = get_request_len(conn->buf, conn->buffered_len);
        if (len != 0 || conn->buffered_len >= conn->buf_size) {
            conn->head_len = len;
            head_ready(loop, conn, fired);
            return;
        }
        // A short plain read took everything there was: wait rather than read EAGAIN. So does
        // a TLS read that emptied the socket, unless a record is left inside the TLS layer.
        if (conn->ssl == nullptr
                ? n < room
                : conn->park.edge && !conn->park.ready_in && tls_pending(conn->ssl) == 0) {
            park_or_give_up(loop, conn, EPOLLIN, fired);
            return;
        }
    }
}

// A kept-alive connection waits for its next head; an empty buffer goes back to the loop.
void park_for_head(event_loop *loop, hs_connection *conn, int fired) {
    conn->park.phase = PHASE_HEAD;
    if (conn->buffered_len == 0 && conn->buf != nullptr) {
        if (loop->spare == nullptr && conn->buf_size == MAX_REQUEST_SIZE) {
            loop->spare = conn->buf;
            conn->buf = nullptr;
            conn->head_len = 0;
        } else {
            give_back_buffer(loop, conn);
        }
    }
    conn->park.deadline_ms = deadline_after(now_ms(), loop->ctx->stage->timeout_ms);
    // Input came while the loop did something else (an answer the socket took slowly, a full
    // buffer of pipelined heads): its edge is spent. Armed afresh, epoll reports it again, in
    // the next round rather than in a call from here.
    if (conn->park.edge && conn->park.ready_in)
        conn->park.edge = 0;
    // Records the TLS layer read ahead never make the socket readable: they are read now.
    if (conn->ssl != nullptr && tls_pending(conn->ssl) > 0) {
        read_head(loop, conn, fired);
        return;
    }
    park_or_give_up(loop, conn, EPOLLIN, fired);
}

// The loop ends a connection it answered: our FIN, then it waits for the peer's close.
void end_on_loop(event_loop *loop, hs_connection *conn, int fired) {
    deadline_heap_remove(&loop->heap, conn);
    int drained = conn->park.edge && !conn->park.ready_in;
    forget_registration(loop, conn);
    if (!close_on_loop(conn, drained)) {
        give_back_buffer(loop, conn); // for the next connection's head
        free_connection(conn);
        return;
    }
    (void)fired;
    give_back_buffer(loop, conn);
    conn->park.discarded = 0;
    conn->park.phase = PHASE_CLOSING;
    conn->park.deadline_ms = now_ms() + kLingerMs;
    if (!arm(loop, conn, EPOLLIN))
        loop_discard(loop, conn);
}

// Answers on the loop what the library answers alone, as long as the connection's next head is
// already here; a request that needs application code goes to a worker with its head parsed.
void serve_here(event_loop *loop, hs_connection *conn, int fired) {
    for (;;) {
        int r = serve_on_loop(conn, loop->scratch);
        if (r == LOOP_TO_WORKER) {
            leave_for_app(loop, conn, fired);
            return;
        }
        conn->park.app_recent = 0;
        if (write_behind_pending(conn)) {
            // The socket is full: the loop sends the rest when it can take more.
            conn->park.after_write = r;
            conn->park.phase = PHASE_WRITING;
            conn->park.ready_out = 0; // the socket refused bytes just now
            conn->park.deadline_ms = deadline_after(now_ms(), loop->ctx->stage->timeout_ms);
            park_or_give_up(loop, conn, conn->park.wb.want_read ? EPOLLIN : EPOLLOUT, fired);
            return;
        }
        if (r == LOOP_CLOSE) {
            end_on_loop(loop, conn, fired);
            return;
        }
        if (conn->head_len == 0 && conn->buffered_len < conn->buf_size) {
            park_for_head(loop, conn, fired);
            return;
        }
    }
}

// Whether the head asks for "100 Continue": its body then comes only once a worker asks.
bool expects_continue(const char *head, int len) {
    static const char name[] = "\nexpect:";
    const int n = (int)sizeof(name) - 1;
    for (int i = 0; i + n <= len; i++) {
        if (hs_strncasecmp(head + i, name, (size_t)n) == 0)
            return true;
    }
    return false;
}

// The length of the body to read ahead on the loop for this head; 0 for none (no body, one
// of unknown or too large a size, or one the peer sends only after "100 Continue").
int64_t body_to_read_ahead(const hs_context *ctx, hs_connection *conn) {
    int bound = ctx->settings.body_read_ahead_bytes;
    if (conn->head_len <= 0 || bound <= 0)
        return 0;
    // Kept for the head's check (check_head), which would scan the same bytes again.
    struct head_framing &f = conn->park.framing;
    conn->park.framing_why = "";
    conn->park.framing_status =
        scan_head_framing(conn->buf, conn->head_len, 1, &f, &conn->park.framing_why);
    conn->park.framing_len = conn->head_len;
    if (conn->park.framing_status != 0 || !f.has_length || f.has_coding || f.length <= 0 ||
        f.length > bound)
        return 0;
    int64_t cap = ctx->settings.max_body_bytes;
    if ((cap > 0 && f.length > cap) || expects_continue(conn->buf, conn->head_len))
        return 0;
    return f.length;
}

void head_complete(event_loop *loop, hs_connection *conn, int fired);

// A session its protocol drives on the loop waits for what it said (want: SESSION_*), until
// the deadline it set; when it is over, a worker closes the connection.
void session_next(event_loop *loop, hs_connection *conn, int want, int fired) {
    deadline_heap_remove(&loop->heap, conn); // the session moved its deadline
    // Records the TLS layer read ahead never make the socket readable: a session that waits
    // for input waits for the (almost always writable) socket too, which drives it once more.
    if (want != SESSION_OVER && (want & SESSION_READ) && conn->ssl != nullptr &&
        tls_pending(conn->ssl) > 0)
        want |= SESSION_WRITE;
    if (want == SESSION_OVER) {
        conn->head_len = -1;
        loop_give_up(loop, conn, fired);
        return;
    }
    int64_t now = now_ms();
    if (conn->park.deadline_ms <= now)
        conn->park.deadline_ms = now + 1;
    uint32_t events = (want & SESSION_READ ? (uint32_t)EPOLLIN : 0u) |
                      (want & SESSION_WRITE ? (uint32_t)EPOLLOUT : 0u);
    if (!arm(loop, conn, events)) {
        // The session ends here, on its own loop, before a worker closes the connection.
        if (conn->park.wake_fn != nullptr)
            conn->park.wake_fn(conn, WAKE_CLOSING);
        conn->head_len = -1;
        loop_give_up(loop, conn, fired);
    }
}

// The HTTP/2 client preface: the connection's session runs on this loop from now on.
void start_session(event_loop *loop, hs_connection *conn, int fired) {
    deadline_heap_remove(&loop->heap, conn);
    conn->park.phase = PHASE_SESSION;
    if (conn->ssl == nullptr && !conn->park.nonblocking) {
        set_non_blocking(conn->conn_socket.sock, 1);
        conn->park.nonblocking = 1;
    }
    session_next(loop, conn, loop->ctx->http2->session_start(conn, loop->scratch), fired);
}

bool opens_session(const event_loop *loop, const hs_connection *conn) {
    const hs_context *ctx = loop->ctx;
    return conn->park.served == 0 && ctx->http2 != nullptr && conn->head_len > 0 &&
           ctx->http2->preface(conn->buf, conn->buffered_len);
}

// Reads the body of a request ahead, without blocking, up to park.body_need bytes in the
// buffer; then the request goes on as a complete head does.
void read_body(event_loop *loop, hs_connection *conn, int fired) {
    while (conn->buffered_len < conn->park.body_need) {
        int n = read_some(conn, conn->buf_size - conn->buffered_len);
        if (n == TLS_WANT_READ || n == TLS_WANT_WRITE) {
            park_or_give_up(loop, conn, n == TLS_WANT_WRITE ? EPOLLOUT : EPOLLIN, fired);
            return;
        }
        if (n <= 0)
            break; // the body ends short: whoever serves the request sees its end
        conn->buffered_len += n;
    }
    conn->park.body_need = 0;
    head_complete(loop, conn, fired);
}

// A complete head (or one that cannot become one). A small body is read ahead first.
void head_ready(event_loop *loop, hs_connection *conn, int fired) {
    int64_t body = stop_requested(loop->ctx) == 0 ? body_to_read_ahead(loop->ctx, conn) : 0;
    int64_t need = conn->head_len + body;
    if (body > 0 && need > conn->buffered_len && grow_conn_buffer(conn, (int)need)) {
        conn->park.body_need = (int)need;
        conn->park.phase = PHASE_BODY;
        int64_t now = now_ms();
        int ms = loop->ctx->settings.body_timeout_ms;
        int64_t until = deadline_after(now, loop->ctx->stage->timeout_ms);
        if (ms > 0 && now + ms < until)
            until = now + ms;
        conn->park.deadline_ms = until;
        deadline_heap_remove(&loop->heap, conn);
        read_body(loop, conn, fired);
        return;
    }
    head_complete(loop, conn, fired);
}

// Answered here when the library answers it alone, else queued for a worker.
void head_complete(event_loop *loop, hs_connection *conn, int fired) {
    if (stop_requested(loop->ctx) == 0 && opens_session(loop, conn)) {
        start_session(loop, conn, fired);
        return;
    }
    if (stop_requested(loop->ctx) != 0) {
        loop_leave(loop, conn, fired);
        return;
    }
    if (!loop->may_serve) {
        leave_for_app(loop, conn, fired);
        return;
    }
    deadline_heap_remove(&loop->heap, conn);
    conn->park.phase = PHASE_NONE;
    // Answered once this round's reads are done (serve_round): what they brought is then
    // answered after one look at the watched directories, not one per request.
    conn->park.serve_fired = fired;
    conn->park.next = nullptr;
    if (loop->serve_last != nullptr)
        loop->serve_last->park.next = conn;
    else
        loop->serve_first = conn;
    loop->serve_last = conn;
}

// The heads this round's reads completed, answered in the order they came.
void serve_round(event_loop *loop) {
    while (loop->serve_first != nullptr) {
        hs_connection *conn = loop->serve_first;
        loop->serve_first = conn->park.next;
        if (loop->serve_first == nullptr)
            loop->serve_last = nullptr;
        conn->park.next = nullptr;
        serve_here(loop, conn, conn->park.serve_fired);
    }
}

// The socket of a connection with an unfinished answer can take more.
void drive_write(event_loop *loop, hs_connection *conn) {
    int r = flush_write_behind(conn);
    if (r == 0) {
        conn->park.ready_out = 0;
        park_or_give_up(loop, conn, conn->park.wb.want_read ? EPOLLIN : EPOLLOUT, 1);
        return;
    }
    deadline_heap_remove(&loop->heap, conn);
    conn->park.phase = PHASE_NONE;
    if (r < 0) {
        loop_discard(loop, conn); // the peer is gone
    } else if (conn->park.after_write == LOOP_CLOSE) {
        end_on_loop(loop, conn, 1);
    } else if (conn->head_len != 0 || conn->buffered_len >= conn->buf_size) {
        head_ready(loop, conn, 1);
    } else {
        park_for_head(loop, conn, 1);
    }
}

void drive_handshake(event_loop *loop, hs_connection *conn, int fired) {
    int r = tls_handshake_step(conn->ssl);
    if (r == TLS_DONE) {
        stat_add(&conn->ctx->stats.tls_handshakes, 1);
        conn->park.phase = PHASE_HEAD;
        read_head(loop, conn, fired);
    } else if (r == TLS_WANT_READ || r == TLS_WANT_WRITE) {
        park_or_give_up(loop, conn, r == TLS_WANT_WRITE ? EPOLLOUT : EPOLLIN, fired);
    } else {
        stat_add(&conn->ctx->stats.tls_handshake_failures, 1);
        loop_give_up(loop, conn, fired);
    }
}

// A connection starts: the TLS handshake on a TLS port, else its first head.
void start_connection(event_loop *loop, hs_connection *conn, int fired) {
    if (conn->conn_socket.is_tls) {
        // Accepted non-blocking already (accept_new_connection), as it stays for its life.
        if (!tls_accept_begin(conn)) {
            stat_add(&conn->ctx->stats.tls_handshake_failures, 1);
            loop_give_up(loop, conn, fired);
            return;
        }
        conn->park.phase = PHASE_HANDSHAKE;
        drive_handshake(loop, conn, fired);
    } else {
        conn->park.phase = PHASE_HEAD;
        // The first bytes rarely come with the connection: its edge says when they do, which
        // saves the read that would find nothing.
        if (waits_on_edges(loop, conn, EPOLLIN) && !conn->conn_socket.proxy_protocol)
            park_or_give_up(loop, conn, EPOLLIN, fired);
        else
            read_head(loop, conn, fired);
    }
}

// Reads the PROXY header of a connection on a "p" port, never a byte beyond it: what follows
// (a TLS hello, a request) belongs to the next phase. Bytes are peeked first and only the
// header's are taken. A connection without a valid header is closed without an answer; with
// one, the client it names becomes the peer (access list, logs, callbacks, CGI) and the
// connection starts as on any port.
void read_proxy_header(event_loop *loop, hs_connection *conn, int fired) {
    if (!ensure_conn_buffer(conn)) {
        loop_give_up(loop, conn, fired);
        return;
    }
    int sock = conn->conn_socket.sock;
    int have = conn->buffered_len;
    ssize_t n;
    do {
        n = recv(sock, conn->buf + have, (size_t)(MAX_PROXY_HEADER - have),
                 MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        park_or_give_up(loop, conn, EPOLLIN, fired);
        return;
    }
    struct proxy_header header;
    int r =
        n > 0 ? parse_proxy_header(conn->buf, (size_t)have + (size_t)n, &header) : PROXY_INVALID;
    // Incomplete: every byte seen so far is the header's, and is taken.
    size_t take = r == PROXY_DONE ? (size_t)(header.len - have) : (size_t)n;
    if (r == PROXY_INVALID || recv(sock, conn->buf + have, take, MSG_DONTWAIT) != (ssize_t)take) {
        loop_give_up(loop, conn, fired);
        return;
    }
    if (r == PROXY_NEED_MORE) {
        conn->buffered_len = have + (int)n;
        park_or_give_up(loop, conn, EPOLLIN, fired);
        return;
    }
    // Parked connections hold no receive buffer: the head phase lends one when bytes come.
    release_conn_buffer(conn);
    if (header.has_addresses)
        conn->conn_socket.remote_sa = header.source;
    if (!admit_peer(conn->ctx, &conn->conn_socket.remote_sa)) {
        loop_give_up(loop, conn, fired);
        return;
    }
    start_connection(loop, conn, fired);
}

// Throws away input after our close until the peer closes too.
void drain_closing(event_loop *loop, hs_connection *conn) {
    char scratch[4096];
    for (;;) {
        ssize_t n = recv(conn->conn_socket.sock, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            conn->park.ready_in = 0;
            if (!arm(loop, conn, EPOLLIN))
                loop_discard(loop, conn);
            return;
        }
        if (n <= 0 || (conn->park.discarded += (size_t)n) >= kMaxDiscardedOnClose) {
            loop_discard(loop, conn);
            return;
        }
    }
}

// An upgraded TLS connection has bytes: the loop decrypts what has come, and a worker is woken
// only for whole records (a record cut short keeps the connection parked, holding no worker).
// Application threads may write to the connection meanwhile, holding its lock (as
// hs_websocket_write does, also while it waits for its peer), and one TLS handle must not be
// used by two threads at once: the loop reads only when it gets the lock at once, else the
// worker reads, under the lock.
void read_upgraded(event_loop *loop, hs_connection *conn) {
    if (conn->ssl != nullptr && ensure_conn_buffer(conn) &&
        pthread_mutex_trylock(&conn->mutex) == 0) {
        int got = 0, n = 0;
        while (conn->buffered_len < conn->buf_size) {
            n = read_some(conn, conn->buf_size - conn->buffered_len);
            if (n <= 0)
                break;
            conn->buffered_len += n;
            got = 1;
        }
        pthread_mutex_unlock(&conn->mutex);
        if (!got && (n == TLS_WANT_READ || n == TLS_WANT_WRITE)) {
            if (conn->buffered_len == 0)
                release_conn_buffer(conn);
            park_or_give_up(loop, conn, n == TLS_WANT_WRITE ? EPOLLOUT : EPOLLIN, 1);
            return;
        }
    }
    conn->park.wake_reason = WAKE_READABLE;
    loop_leave(loop, conn, 1);
}

void on_connection_event(event_loop *loop, hs_connection *conn, uint32_t events) {
    if (conn->park.edge) {
        // An edge says what changed; a phase acts only on the side it waits for.
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            conn->park.ready_in = 1;
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            conn->park.ready_out = 1;
        bool wants_out = conn->park.phase == PHASE_WRITING;
        if (!(wants_out ? conn->park.ready_out : conn->park.ready_in))
            return;
    }
    switch (conn->park.phase) {
    case PHASE_PROXY:
        read_proxy_header(loop, conn, 1);
        break;
    case PHASE_HANDSHAKE:
        drive_handshake(loop, conn, 1);
        break;
    case PHASE_HEAD:
        read_head(loop, conn, 1);
        break;
    case PHASE_UPGRADED:
        read_upgraded(loop, conn);
        break;
    case PHASE_BODY:
        read_body(loop, conn, 1);
        break;
    case PHASE_CLOSING:
        drain_closing(loop, conn);
        break;
    case PHASE_WRITING:
        drive_write(loop, conn);
        break;
    case PHASE_SESSION:
        session_next(loop, conn, loop->ctx->http2->session_drive(conn, loop->scratch), 1);
        break;
    default:
        break;
    }
}

// Tasks posted by other threads; those that name a session drive it.
void run_tasks(event_loop *loop) {
    loop_task *task = take_loop_tasks(loop);
    while (task != nullptr) {
        loop_task *next = task->next; // run may end the poster's record
        hs_connection *conn = task->run(task);
        if (conn != nullptr && conn->park.phase == PHASE_SESSION)
            session_next(loop, conn, loop->ctx->http2->session_drive(conn, loop->scratch), 0);
        task = next;
    }
}

// Connections the workers gave back (a chain through park.next).
void take_handoffs(event_loop *loop, hs_connection *conn) {
    if (conn == nullptr)
        return;
    // Their buffers may hold bytes another thread read: what the loop knows of files and
    // password files is checked again before it answers them.
    note_socket_read();
    int timeout_ms = loop->ctx->stage->timeout_ms;
    int64_t now = now_ms();
    while (conn != nullptr) {
        hs_connection *next = conn->park.next;
        conn->park.next = nullptr;
        switch (conn->park.phase) {
        case PHASE_HEAD: // an empty receive buffer goes to the loop's own for reuse
            park_for_head(loop, conn, 0);
            break;
        case PHASE_UPGRADED: {
            int ms = conn->park.idle_ms < 0 ? timeout_ms : conn->park.idle_ms;
            conn->park.deadline_ms = deadline_after(now, ms);
            park_or_give_up(loop, conn, EPOLLIN, 0);
            break;
        }
        case PHASE_WRITING: // a worker's answer the loop finishes
            conn->park.deadline_ms = deadline_after(now, timeout_ms);
            park_or_give_up(loop, conn, conn->park.wb.want_read ? EPOLLIN : EPOLLOUT, 0);
            break;
        case PHASE_SESSION:
            start_session(loop, conn, 0);
            break;
        case PHASE_ACCEPTED: // passed on by the loop that accepted it
            loop_accepted(loop, conn);
            break;
        default: // PHASE_CLOSING
            conn->park.deadline_ms = now + kLingerMs;
            if (!arm(loop, conn, EPOLLIN))
                loop_discard(loop, conn);
            break;
        }
        conn = next;
    }
}

void expire(event_loop *loop, int64_t now) {
    hs_connection *conn;
    while ((conn = deadline_heap_first(&loop->heap)) != nullptr && conn->park.deadline_ms <= now) {
        switch (conn->park.phase) {
        case PHASE_HEAD:
            // The time limit passed: answered as an incomplete head (400, or 413 when full).
            conn->head_len = 0;
            loop_leave(loop, conn, 0);
            break;
        case PHASE_UPGRADED:
            conn->park.wake_reason = WAKE_TIMED_OUT;
            loop_leave(loop, conn, 0);
            break;
        case PHASE_BODY: // a body that did not come within the time limit: no worker waits
        case PHASE_CLOSING:
        case PHASE_WRITING: // a peer that takes nothing for the whole time limit
            // Still armed, one shot or not: out of the set before the close (forget_registration).
            if (conn->park.registered) {
                epoll_ctl(loop->epfd, EPOLL_CTL_DEL, conn->conn_socket.sock, nullptr);
                conn->park.registered = 0;
                conn->park.edge = 0;
            }
            loop_discard(loop, conn);
            break;
        case PHASE_HANDSHAKE:
            stat_add(&conn->ctx->stats.tls_handshake_failures, 1);
            loop_give_up(loop, conn, 0);
            break;
        case PHASE_SESSION: // the session looks at its own clocks
            session_next(loop, conn, loop->ctx->http2->session_drive(conn, loop->scratch), 0);
            break;
        default: // PHASE_PROXY: closed without an answer
            loop_give_up(loop, conn, 0);
            break;
        }
    }
}

int listen_fd(const event_loop *loop, int i) {
    int own = loop->listen_fds != nullptr ? loop->listen_fds[i] : -1;
    return own != -1 ? own : loop->ctx->listeners[i].sock;
}

void arm_listeners(event_loop *loop, int on) {
    hs_context *ctx = loop->ctx;
    for (int i = 0; i < ctx->num_listeners; i++) {
        int fd = listen_fd(loop, i);
        if (fd == -1)
            continue;
        if (!on) {
            epoll_ctl(loop->epfd, EPOLL_CTL_DEL, fd, nullptr);
            continue;
        }
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u64 = listener_tag(i);
        epoll_ctl(loop->epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    loop->listeners_armed = on;
    __atomic_store_n(&loop->accepting, on, __ATOMIC_RELAXED);
}

int next_wait_ms(event_loop *loop, int64_t now) {
    int64_t until = INT64_MAX;
    hs_connection *first = deadline_heap_first(&loop->heap);
    if (first != nullptr)
        until = first->park.deadline_ms;
    if (loop->accept_resume != 0 && loop->accept_resume < until)
        until = loop->accept_resume;
    if (until == INT64_MAX)
        return -1;
    if (until <= now)
        return 0;
    return until - now > INT_MAX ? INT_MAX : (int)(until - now);
}

void handle_event(event_loop *loop, const struct epoll_event *ev) {
    hs_context *ctx = loop->ctx;
    uint64_t tag = ev->data.u64;
    if (tag == kWakeTag) {
        uint64_t count;
        ssize_t r = read(loop->wakefd, &count, sizeof(count));
        (void)r;
    } else if (tag & 1) {
        int li = tag_listener(tag);
        if (li >= 0 && li < ctx->num_listeners && loop->listeners_armed)
            accept_new_connection(&ctx->listeners[li], listen_fd(loop, li), ctx, loop);
    } else {
        on_connection_event(loop, static_cast<hs_connection *>(ev->data.ptr), ev->events);
    }
}

} // namespace

void loop_take_back(event_loop *loop, hs_connection *chain) { take_handoffs(loop, chain); }

void free_loop_buffers(event_loop *loop) {
    free(loop->spare);
    loop->spare = nullptr;
    while (loop->pool != nullptr)
        free(take_buffer(loop));
}

namespace {

// The connection leaves the loop: out of the heap and, unless keep_edge, out of the epoll
// set's armed state. A connection whose one-shot event fired is disarmed already; any other is
// removed.
void leave(event_loop *loop, hs_connection *conn, int fired, bool keep_edge) {
    deadline_heap_remove(&loop->heap, conn);
    if ((conn->park.edge && !keep_edge) || (!conn->park.edge && !fired && conn->park.registered)) {
        // An edge-triggered registration stays armed, and epoll cannot disarm one (a
        // modification keeps hang-ups and errors reported): it goes, as an unfired one does.
        epoll_ctl(loop->epfd, EPOLL_CTL_DEL, conn->conn_socket.sock, nullptr);
        conn->park.registered = 0;
        conn->park.edge = 0;
    }
    conn->park.phase = PHASE_NONE;
    // A TLS socket stays non-blocking for its whole life (its worker waits with poll when the
    // TLS layer asks for more); a plain one made non-blocking here goes back to blocking.
    if (conn->ssl == nullptr && conn->park.nonblocking)
        set_non_blocking(conn->conn_socket.sock, 0);
    conn->park.nonblocking = 0;
    conn->park.next = nullptr;
    if (loop->ready_last != nullptr)
        loop->ready_last->park.next = conn;
    else
        loop->ready_first = conn;
    loop->ready_last = conn;
    loop->ready_n++;
}

} // namespace

void loop_leave(event_loop *loop, hs_connection *conn, int fired) {
    leave(loop, conn, fired, false);
}

// A request whose application code runs next. On a loop whose own thread runs such code, a plain
// socket's edge-triggered registration stays armed: what comes meanwhile waits in the epoll set,
// and the connection comes back to the same registration, without a system call either way. When a
// worker serves the request instead, serve_ready takes it out (loop_drop_edge).
void leave_for_app(event_loop *loop, hs_connection *conn, int fired) {
    leave(loop, conn, fired, loop->app_inline && conn->ssl == nullptr);
}

void loop_drop_edge(event_loop *loop, hs_connection *conn) {
    if (!conn->park.edge)
        return;
    epoll_ctl(loop->epfd, EPOLL_CTL_DEL, conn->conn_socket.sock, nullptr);
    conn->park.registered = 0;
    conn->park.edge = 0;
}

void loop_give_up(event_loop *loop, hs_connection *conn, int fired) {
    conn->park.wake_reason = WAKE_CLOSE;
    loop_leave(loop, conn, fired);
}

// A connection closed by the loop itself: only when stopping, or one that has been closed
// already (lingering).
void loop_discard(event_loop *loop, hs_connection *conn) {
    if (loop != nullptr) {
        deadline_heap_remove(&loop->heap, conn);
        forget_registration(loop, conn);
    }
    int phase = conn->park.phase;
    conn->park.phase = PHASE_NONE;
    if (phase == PHASE_CLOSING) {
        if (conn->conn_socket.sock != -1)
            close(conn->conn_socket.sock);
        conn->conn_socket.sock = -1;
        free_connection(conn);
        return;
    }
    if (conn->park.wake_fn != nullptr)
        conn->park.wake_fn(conn, WAKE_CLOSING);
    close_unserved(conn);
}

void loop_accepted(event_loop *loop, hs_connection *conn) {
    conn->park.loop = loop;
    // The time limit of the first head includes the PROXY header and the handshake.
    conn->park.deadline_ms = deadline_after(now_ms(), loop->ctx->stage->timeout_ms);
    if (conn->conn_socket.proxy_protocol) {
        conn->park.phase = PHASE_PROXY;
        read_proxy_header(loop, conn, 0);
    } else {
        start_connection(loop, conn, 0);
    }
}

void pause_accepting(struct event_loop *loop, int ms) {
    if (loop->listeners_armed)
        arm_listeners(loop, 0);
    loop->accept_resume = now_ms() + ms;
}

void run_loop(event_loop *loop) {
    hs_context *ctx = loop->ctx;
    // Bytes this thread did not read may be waiting in the loop's buffers (it was lent): its
    // knowledge of files is checked again before the first answer.
    note_socket_read();
    // A lent loop is run by another thread from here too: what it armed stays armed.
    if (!loop->listeners_armed && loop->accept_resume == 0 && stop_requested(ctx) == 0)
        arm_listeners(loop, 1);

    struct epoll_event events[kMaxEvents];
    while (stop_requested(ctx) == 0 && !loop_wanted_back(loop)) {
        int wait = next_wait_ms(loop, now_ms());
        // A loop lent while its thread runs a request's code: that request's connection may
        // still be registered (leave_for_app); its events are passed over, the record is the
        // request's. Looked at before the wait: once the request's thread has taken the
        // registration out, no later wait reports the connection.
        const hs_connection *busy = static_cast<const hs_connection *>(
            __atomic_load_n(&loop->app_edge_conn, __ATOMIC_ACQUIRE));
        int n = epoll_wait(loop->epfd, events, kMaxEvents, wait);
        if (stop_requested(ctx) != 0)
            break;
        for (int i = 0; i < n; i++) {
            if (busy != nullptr && events[i].data.ptr == busy)
                continue;
            handle_event(loop, &events[i]);
            // Application code runs only between rounds, when no event is left half-handled.
            if (loop->ready_n >= kReadyBatch && !loop->app_inline)
                flush_ready(loop);
        }
        serve_round(loop);
        take_handoffs(loop, take_handoff_list(loop));
        // A connection another loop passed on may have brought its head already (behind a
        // PROXY header or a TLS handshake, read at once).
        serve_round(loop);
        run_tasks(loop);
        int64_t now = now_ms();
        expire(loop, now);
        if (loop->accept_resume != 0 && loop->accept_resume <= now) {
            loop->accept_resume = 0;
            arm_listeners(loop, 1);
        }
        serve_ready(loop); // what is left goes to the worker queue
    }
    if (stop_requested(ctx) != 0) {
        if (loop->listeners_armed)
            arm_listeners(loop, 0);
        // What waits in this loop's own accept queues is refused now, not at the end of the stop.
        close_loop_listeners(loop);
    }
}

// The sockets the loop accepts from, one per listener. Every loop but the first opens one of its
// own on the port, so that each loop has an accept queue of its own and the loops never wait
// for each other's accepts (the kernel takes the listener's lock for each one). A loop that
// cannot open one shares the port's socket, where EPOLLEXCLUSIVE wakes one idle loop per new
// connection.
void open_loop_listeners(event_loop *loop) {
    hs_context *ctx = loop->ctx;
    int n = ctx->num_listeners;
    if (loop->index == 0 || n <= 0)
        return;
    loop->listen_fds = static_cast<int *>(malloc((size_t)n * sizeof(int)));
    loop->num_listen_fds = loop->listen_fds != nullptr ? n : 0;
    for (int i = 0; i < loop->num_listen_fds; i++)
        loop->listen_fds[i] =
            ctx->listeners[i].sock != -1 ? open_loop_listener(ctx, &ctx->listeners[i]) : -1;
}

void close_loop_listeners(event_loop *loop) {
    for (int i = 0; i < loop->num_listen_fds; i++) {
        if (loop->listen_fds[i] != -1)
            close(loop->listen_fds[i]);
    }
    free(loop->listen_fds);
    loop->listen_fds = nullptr;
    loop->num_listen_fds = 0;
}

} // namespace tavrin
