// The event stage: one epoll set, run by the master thread, holds the listening sockets and every
// server connection that waits for bytes, so that idle and slow clients hold no worker.
#include "../http/http.h"
#include "engine.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// What a parked connection waits for.
enum {
    PHASE_NONE,      // owned by the queue or a worker
    PHASE_HANDSHAKE, // TLS handshake in progress
    PHASE_HEAD,      // the bytes of a request head
    PHASE_UPGRADED,  // the next message of an upgraded connection
    PHASE_CLOSING,   // our side is shut down; waiting for the peer's close
};

// Events handled per epoll_wait.
constexpr int kMaxEvents = 256;
// Backlog of the listening sockets while the stage runs.
constexpr int kListenBacklog = 4096;
// How long a closed connection waits for the peer's close before it is closed anyway.
constexpr int64_t kLingerMs = 2000;
// Input thrown away while lingering, at most; a peer that keeps sending is then closed on.
constexpr size_t kMaxDiscardedOnClose = 256 * 1024;

// epoll data of the sources that are not connections. Connection records are aligned pointers
// (even); the wake-up descriptor and the listeners carry odd tags.
constexpr uint64_t kWakeTag = 1;
uint64_t listener_tag(int i) { return ((uint64_t)(i + 1) << 1) | 1; }
int tag_listener(uint64_t tag) { return (int)(tag >> 1) - 1; }

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void set_blocking(int fd, int blocking) { fcntl(fd, F_SETFL, blocking ? 0 : O_NONBLOCK); }

} // namespace

// A worker's current connection, so that a stop can shut down its receiving side.
struct worker_slot {
    pthread_mutex_t lock;
    int fd;       // the socket the worker serves; -1 none
    int stopping; // set by the stop: later registrations shut their socket themselves
};

struct event_stage {
    int epfd;
    int wakefd; // eventfd: hand-offs from workers and hs_stop

    // Hand-offs from workers, first in first out; guarded by handoff_lock.
    pthread_mutex_t handoff_lock;
    hs_connection *handoff_first;
    hs_connection *handoff_last;
    int handoff_told; // the wake-up descriptor was written since the last take

    // Everything below belongs to the master thread.
    hs_connection **heap; // every parked connection, nearest deadline first
    int heap_len;
    int heap_cap;
    char *spare; // receive buffer for the next connection that gets bytes
    hs_connection *ready_first, *ready_last; // batch for the worker queue
    int ready_n;
    int timeout_ms;        // request_timeout_ms; 0 none
    int64_t accept_resume; // accepting paused until then; 0 accepting
    int listeners_armed;

    struct worker_slot *slots;
    int num_slots;
    int slots_claimed; // atomic
};

namespace {

// ---- deadline heap (master thread) ----

void heap_swap(event_stage *st, int a, int b) {
    hs_connection *t = st->heap[a];
    st->heap[a] = st->heap[b];
    st->heap[b] = t;
    st->heap[a]->park.heap_index = a;
    st->heap[b]->park.heap_index = b;
}

void heap_up(event_stage *st, int i) {
    while (i > 0) {
        int parent = (i - 1) / 2;
        if (st->heap[parent]->park.deadline_ms <= st->heap[i]->park.deadline_ms)
            break;
        heap_swap(st, i, parent);
        i = parent;
    }
}

void heap_down(event_stage *st, int i) {
    for (;;) {
        int l = 2 * i + 1, r = l + 1, m = i;
        if (l < st->heap_len && st->heap[l]->park.deadline_ms < st->heap[m]->park.deadline_ms)
            m = l;
        if (r < st->heap_len && st->heap[r]->park.deadline_ms < st->heap[m]->park.deadline_ms)
            m = r;
        if (m == i)
            return;
        heap_swap(st, i, m);
        i = m;
    }
}

int heap_insert(event_stage *st, hs_connection *conn) {
    if (st->heap_len == st->heap_cap) {
        int cap = st->heap_cap > 0 ? st->heap_cap * 2 : 1024;
        void *grown = realloc(st->heap, (size_t)cap * sizeof(hs_connection *));
        if (grown == nullptr)
            return 0;
        st->heap = static_cast<hs_connection **>(grown);
        st->heap_cap = cap;
    }
    int i = st->heap_len++;
    st->heap[i] = conn;
    conn->park.heap_index = i;
    heap_up(st, i);
    return 1;
}

void heap_remove(event_stage *st, hs_connection *conn) {
    int i = conn->park.heap_index;
    if (i < 0)
        return;
    conn->park.heap_index = -1;
    int last = --st->heap_len;
    if (i != last) {
        st->heap[i] = st->heap[last];
        st->heap[i]->park.heap_index = i;
        heap_down(st, i);
        heap_up(st, i);
    }
}

// ---- hand-over to the workers (master thread) ----

// The connection leaves the stage: out of the heap and out of the epoll set's armed state.
// A connection whose one-shot event fired is disarmed already; any other is removed.
void leave_stage(event_stage *st, hs_connection *conn, int fired) {
    heap_remove(st, conn);
    if (!fired && conn->park.registered) {
        epoll_ctl(st->epfd, EPOLL_CTL_DEL, conn->conn_socket.sock, nullptr);
        conn->park.registered = 0;
    }
    conn->park.phase = PHASE_NONE;
    if (conn->ssl != nullptr)
        set_blocking(conn->conn_socket.sock, 1);
    conn->park.next = nullptr;
    if (st->ready_last != nullptr)
        st->ready_last->park.next = conn;
    else
        st->ready_first = conn;
    st->ready_last = conn;
    st->ready_n++;
}

// Ready connections go to the queue in small batches: one lock per batch, and the first of a
// long run of events does not wait for the last.
constexpr int kReadyBatch = 8;

void flush_ready(hs_context *ctx, event_stage *st) {
    if (st->ready_n == 0)
        return;
    enqueue_connections(ctx, st->ready_first, st->ready_last, st->ready_n);
    st->ready_first = st->ready_last = nullptr;
    st->ready_n = 0;
}

// Closes a connection that no worker holds: the callback and TLS as close_connection does,
// without lingering (the stop must not wait for every peer's acknowledgement).
void close_unserved(hs_connection *conn) {
    hs_context *ctx = conn->ctx;
    if (ctx->callbacks.connection_close != nullptr)
        ctx->callbacks.connection_close(conn);
    if (conn->ssl != nullptr) {
        tls_close(conn->ssl);
        conn->ssl = nullptr;
    }
    if (conn->conn_socket.sock != -1)
        close(conn->conn_socket.sock);
    conn->conn_socket.sock = -1;
    free_connection(conn);
}

// A connection closed by the stage itself: only when stopping, or one that has been closed
// already (lingering).
void discard(event_stage *st, hs_connection *conn) {
    heap_remove(st, conn);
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

// Waits for events on the connection's socket (one shot); 0 when epoll refused.
int arm(event_stage *st, hs_connection *conn, uint32_t events) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = conn;
    int fd = conn->conn_socket.sock;
    int rc = conn->park.registered ? epoll_ctl(st->epfd, EPOLL_CTL_MOD, fd, &ev) : -1;
    if (rc != 0)
        rc = epoll_ctl(st->epfd, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0)
        return 0;
    conn->park.registered = 1;
    if (conn->park.heap_index < 0 && !heap_insert(st, conn)) {
        epoll_ctl(st->epfd, EPOLL_CTL_DEL, fd, nullptr);
        conn->park.registered = 0;
        return 0;
    }
    return 1;
}

// A connection the stage cannot keep: a worker closes it (connection_close runs there).
void give_up(event_stage *st, hs_connection *conn, int fired) {
    conn->park.wake_reason = WAKE_CLOSE;
    leave_stage(st, conn, fired);
}

void park_or_give_up(event_stage *st, hs_connection *conn, uint32_t events, int fired) {
    if (!arm(st, conn, events))
        give_up(st, conn, fired);
}

// Reads what has arrived of a head, without blocking. Queues the connection once the head is
// complete or cannot become one (head_len as getreq would leave it: positive, 0 for a full
// buffer, -1 for a closed peer or malformed bytes); else waits for more.
void read_head(event_stage *st, hs_connection *conn, int fired) {
    for (;;) {
        if (conn->buf == nullptr) {
            if (st->spare == nullptr)
                st->spare = static_cast<char *>(malloc(MAX_REQUEST_SIZE));
            if (st->spare == nullptr) {
                give_up(st, conn, fired);
                return;
            }
            conn->buf = st->spare;
        }
        int room = conn->buf_size - conn->buffered_len;
        int n;
        if (conn->ssl != nullptr) {
            n = tls_read_step(conn->ssl, conn->buf + conn->buffered_len, room);
        } else {
            ssize_t r;
            do {
                r = recv(conn->conn_socket.sock, conn->buf + conn->buffered_len, (size_t)room,
                         MSG_DONTWAIT);
            } while (r < 0 && errno == EINTR);
            n = r >= 0 ? (int)r : (errno == EAGAIN || errno == EWOULDBLOCK) ? TLS_WANT_READ : -1;
        }
        if (n == TLS_WANT_READ || n == TLS_WANT_WRITE) {
            // Nothing came: a buffer lent for the read goes back.
            if (conn->buffered_len == 0 && conn->buf == st->spare)
                conn->buf = nullptr;
            park_or_give_up(st, conn, n == TLS_WANT_WRITE ? EPOLLOUT : EPOLLIN, fired);
            return;
        }
        if (conn->buf == st->spare)
            st->spare = nullptr; // the connection keeps it
        if (n <= 0) {
            conn->head_len = -1;
            leave_stage(st, conn, fired);
            return;
        }
        conn->buffered_len += n;
        int len = get_request_len(conn->buf, conn->buffered_len);
        if (len != 0 || conn->buffered_len >= conn->buf_size) {
            conn->head_len = len;
            leave_stage(st, conn, fired);
            return;
        }
        // A short plain read took everything there was: wait rather than read EAGAIN.
        if (conn->ssl == nullptr && n < room) {
            park_or_give_up(st, conn, EPOLLIN, fired);
            return;
        }
    }
}

void drive_handshake(event_stage *st, hs_connection *conn, int fired) {
    int r = tls_handshake_step(conn->ssl);
    if (r == TLS_DONE) {
        conn->park.phase = PHASE_HEAD;
        read_head(st, conn, fired);
    } else if (r == TLS_WANT_READ || r == TLS_WANT_WRITE) {
        park_or_give_up(st, conn, r == TLS_WANT_WRITE ? EPOLLOUT : EPOLLIN, fired);
    } else {
        give_up(st, conn, fired);
    }
}

// Throws away input after our close until the peer closes too.
void drain_closing(event_stage *st, hs_connection *conn) {
    char scratch[4096];
    for (;;) {
        ssize_t n = recv(conn->conn_socket.sock, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!arm(st, conn, EPOLLIN))
                discard(st, conn);
            return;
        }
        if (n <= 0 || (conn->park.discarded += (size_t)n) >= kMaxDiscardedOnClose) {
            discard(st, conn);
            return;
        }
    }
}

void on_connection_event(event_stage *st, hs_connection *conn) {
    switch (conn->park.phase) {
    case PHASE_HANDSHAKE:
        drive_handshake(st, conn, 1);
        break;
    case PHASE_HEAD:
        read_head(st, conn, 1);
        break;
    case PHASE_UPGRADED:
        conn->park.wake_reason = WAKE_READABLE;
        leave_stage(st, conn, 1);
        break;
    case PHASE_CLOSING:
        drain_closing(st, conn);
        break;
    default:
        break;
    }
}

int64_t deadline_after(int64_t now, int ms) { return ms > 0 ? now + ms : INT64_MAX; }

// Connections the workers gave back.
void take_handoffs(event_stage *st) {
    pthread_mutex_lock(&st->handoff_lock);
    hs_connection *conn = st->handoff_first;
    st->handoff_first = st->handoff_last = nullptr;
    st->handoff_told = 0;
    pthread_mutex_unlock(&st->handoff_lock);
    if (conn == nullptr)
        return;
    int64_t now = now_ms();
    while (conn != nullptr) {
        hs_connection *next = conn->park.next;
        conn->park.next = nullptr;
        switch (conn->park.phase) {
        case PHASE_HEAD:
            conn->park.deadline_ms = deadline_after(now, st->timeout_ms);
            park_or_give_up(st, conn, EPOLLIN, 0);
            break;
        case PHASE_UPGRADED: {
            int ms = conn->park.idle_ms < 0 ? st->timeout_ms : conn->park.idle_ms;
            conn->park.deadline_ms = deadline_after(now, ms);
            park_or_give_up(st, conn, EPOLLIN, 0);
            break;
        }
        default: // PHASE_CLOSING
            conn->park.deadline_ms = now + kLingerMs;
            if (!arm(st, conn, EPOLLIN))
                discard(st, conn);
            break;
        }
        conn = next;
    }
}

void expire(event_stage *st, int64_t now) {
    while (st->heap_len > 0 && st->heap[0]->park.deadline_ms <= now) {
        hs_connection *conn = st->heap[0];
        switch (conn->park.phase) {
        case PHASE_HEAD:
            // The time limit passed: answered as an incomplete head (400, or 413 when full).
            conn->head_len = 0;
            leave_stage(st, conn, 0);
            break;
        case PHASE_UPGRADED:
            conn->park.wake_reason = WAKE_TIMED_OUT;
            leave_stage(st, conn, 0);
            break;
        case PHASE_CLOSING:
            discard(st, conn);
            break;
        default: // PHASE_HANDSHAKE
            give_up(st, conn, 0);
            break;
        }
    }
}

void arm_listeners(hs_context *ctx, event_stage *st, int on) {
    for (int i = 0; i < ctx->num_listeners; i++) {
        if (ctx->listeners[i].sock == -1)
            continue;
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = on ? (uint32_t)EPOLLIN : 0u;
        ev.data.u64 = listener_tag(i);
        epoll_ctl(st->epfd, EPOLL_CTL_MOD, ctx->listeners[i].sock, &ev);
    }
    st->listeners_armed = on;
}

int next_wait_ms(event_stage *st, int64_t now) {
    int64_t until = INT64_MAX;
    if (st->heap_len > 0)
        until = st->heap[0]->park.deadline_ms;
    if (st->accept_resume != 0 && st->accept_resume < until)
        until = st->accept_resume;
    if (until == INT64_MAX)
        return -1;
    if (until <= now)
        return 0;
    return until - now > INT_MAX ? INT_MAX : (int)(until - now);
}

void wait_for_workers(hs_context *ctx, int ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += (long)ms * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    pthread_cond_timedwait(&ctx->worker_exit_cond, &ctx->pool_mutex, &until);
}

// Shuts the receiving side of every worker's socket: a read blocked in it returns at once, and
// the answer being written still goes out.
void wake_blocked_readers(event_stage *st) {
    for (int i = 0; i < st->num_slots; i++) {
        struct worker_slot *slot = &st->slots[i];
        pthread_mutex_lock(&slot->lock);
        slot->stopping = 1;
        if (slot->fd != -1)
            shutdown(slot->fd, SHUT_RD);
        pthread_mutex_unlock(&slot->lock);
    }
}

void close_handoffs(event_stage *st) {
    pthread_mutex_lock(&st->handoff_lock);
    hs_connection *conn = st->handoff_first;
    st->handoff_first = st->handoff_last = nullptr;
    pthread_mutex_unlock(&st->handoff_lock);
    while (conn != nullptr) {
        hs_connection *next = conn->park.next;
        discard(st, conn);
        conn = next;
    }
}

} // namespace

int create_event_stage(hs_context *ctx, int num_workers) {
    event_stage *st = static_cast<event_stage *>(calloc(1, sizeof(event_stage)));
    if (st == nullptr)
        return 0;
    st->epfd = epoll_create1(EPOLL_CLOEXEC);
    st->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int n = num_workers > 0 ? num_workers : 0;
    st->slots =
        n > 0 ? static_cast<worker_slot *>(calloc((size_t)n, sizeof(worker_slot))) : nullptr;
    if (st->epfd == -1 || st->wakefd == -1 || (n > 0 && st->slots == nullptr) ||
        pthread_mutex_init(&st->handoff_lock, nullptr) != 0) {
        if (st->epfd != -1)
            close(st->epfd);
        if (st->wakefd != -1)
            close(st->wakefd);
        free(st->slots);
        free(st);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        pthread_mutex_init(&st->slots[i].lock, nullptr);
        st->slots[i].fd = -1;
    }
    st->num_slots = n;
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    epoll_ctl(st->epfd, EPOLL_CTL_ADD, st->wakefd, &ev);
    st->timeout_ms = ctx->settings.request_timeout_ms;
    ctx->stage = st;
    return 1;
}

void destroy_event_stage(hs_context *ctx) {
    event_stage *st = ctx != nullptr ? ctx->stage : nullptr;
    if (st == nullptr)
        return;
    ctx->stage = nullptr;
    close(st->epfd);
    close(st->wakefd);
    for (int i = 0; i < st->num_slots; i++)
        pthread_mutex_destroy(&st->slots[i].lock);
    pthread_mutex_destroy(&st->handoff_lock);
    free(st->slots);
    free(st->heap);
    free(st->spare);
    free(st);
}

void wake_event_stage(hs_context *ctx) {
    if (ctx == nullptr || ctx->stage == nullptr)
        return;
    uint64_t one = 1;
    ssize_t n = write(ctx->stage->wakefd, &one, sizeof(one));
    (void)n; // a full counter wakes the stage just as well
}

void run_event_stage(hs_context *ctx) {
    event_stage *st = ctx->stage;
    for (int i = 0; i < ctx->num_listeners; i++) {
        int fd = ctx->listeners[i].sock;
        if (fd == -1)
            continue;
        // Accepting goes on until EAGAIN; the accepted sockets stay blocking.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        // A burst of connects larger than the backlog the port was opened with overflows it, and
        // the kernel drops the handshakes that do not fit: each costs its client a SYN
        // retransmission, a second or more. Listening again only raises the backlog (to the
        // system's somaxconn at most).
        listen(fd, kListenBacklog);
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.u64 = listener_tag(i);
        epoll_ctl(st->epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    st->listeners_armed = 1;

    struct epoll_event events[kMaxEvents];
    while (stop_requested(ctx) == 0) {
        int wait = next_wait_ms(st, now_ms());
        int n = epoll_wait(st->epfd, events, kMaxEvents, wait);
        if (stop_requested(ctx) != 0)
            break;
        for (int i = 0; i < n; i++) {
            uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) {
                uint64_t count;
                ssize_t r = read(st->wakefd, &count, sizeof(count));
                (void)r;
            } else if (tag & 1) {
                int li = tag_listener(tag);
                if (li >= 0 && li < ctx->num_listeners && st->listeners_armed)
                    accept_new_connection(&ctx->listeners[li], ctx);
            } else {
                on_connection_event(st, static_cast<hs_connection *>(events[i].data.ptr));
            }
            if (st->ready_n >= kReadyBatch)
                flush_ready(ctx, st);
        }
        take_handoffs(st);
        int64_t now = now_ms();
        expire(st, now);
        if (st->accept_resume != 0 && st->accept_resume <= now) {
            st->accept_resume = 0;
            arm_listeners(ctx, st, 1);
        }
        flush_ready(ctx, st);
    }
}

void pause_accepting(hs_context *ctx, int ms) {
    event_stage *st = ctx->stage;
    if (st->listeners_armed)
        arm_listeners(ctx, st, 0);
    st->accept_resume = now_ms() + ms;
}

void stop_event_stage(hs_context *ctx) {
    event_stage *st = ctx->stage;
    // Nothing new comes in. The listener records stay until the workers are gone: the TLS
    // redirect reads them.
    for (int i = 0; i < ctx->num_listeners; i++) {
        if (ctx->listeners[i].sock != -1)
            close(ctx->listeners[i].sock);
        ctx->listeners[i].sock = -1;
    }
    take_handoffs(st);
    while (st->heap_len > 0)
        discard(st, st->heap[0]);
    for (hs_connection *c = st->ready_first; c != nullptr;) {
        hs_connection *next = c->park.next;
        if (c->park.wake_fn != nullptr)
            c->park.wake_fn(c, WAKE_CLOSING);
        close_unserved(c);
        c = next;
    }
    st->ready_first = st->ready_last = nullptr;
    st->ready_n = 0;

    // Connections that wait for a worker are never served now.
    pthread_mutex_lock(&ctx->pool_mutex);
    hs_connection *queued = ctx->queue_first;
    ctx->queue_first = ctx->queue_last = nullptr;
    ctx->queue_len = 0;
    pthread_cond_broadcast(&ctx->queue_not_empty);
    pthread_mutex_unlock(&ctx->pool_mutex);
    while (queued != nullptr) {
        hs_connection *next = queued->park.next;
        if (queued->park.wake_fn != nullptr)
            queued->park.wake_fn(queued, WAKE_CLOSING);
        close_unserved(queued);
        queued = next;
    }

    // Workers finish what they run; reads they are blocked in end now.
    pthread_mutex_lock(&ctx->pool_mutex);
    while (ctx->live_workers > 0) {
        pthread_mutex_unlock(&ctx->pool_mutex);
        wake_blocked_readers(st);
        close_handoffs(st);
        pthread_mutex_lock(&ctx->pool_mutex);
        if (ctx->live_workers > 0)
            wait_for_workers(ctx, 100);
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
    for (int i = 0; i < ctx->num_workers; i++)
        pthread_join(ctx->worker_tids[i], nullptr);
    close_handoffs(st);
}

hs_connection *new_connection(hs_context *ctx, const struct socket_entry *so) {
    hs_connection *conn = static_cast<hs_connection *>(calloc(1, sizeof(hs_connection)));
    if (conn == nullptr)
        return nullptr;
    if (pthread_mutex_init(&conn->mutex, nullptr) != 0) {
        free(conn);
        return nullptr;
    }
    conn->ctx = ctx;
    conn->conn_socket = *so;
    conn->buf_size = MAX_REQUEST_SIZE;
    conn->request_info.user_data = ctx->user_data;
    conn->request_info.content_length = -1;
    conn->req_start_time = time(nullptr);
    conn->park.heap_index = -1;
    return conn;
}

void free_connection(hs_connection *conn) {
    if (conn == nullptr)
        return;
    pthread_mutex_destroy(&conn->mutex);
    free(conn->buf);
    free(conn->request_info.remote_user);
    free(conn);
}

void stage_accepted(hs_connection *conn) {
    event_stage *st = conn->ctx->stage;
    // The time limit of the first head includes the handshake.
    conn->park.deadline_ms = deadline_after(now_ms(), st->timeout_ms);
    if (conn->conn_socket.is_tls) {
        set_blocking(conn->conn_socket.sock, 0);
        if (!tls_accept_begin(conn)) {
            give_up(st, conn, 0);
            return;
        }
        conn->park.phase = PHASE_HANDSHAKE;
        drive_handshake(st, conn, 0);
    } else {
        conn->park.phase = PHASE_HEAD;
        read_head(st, conn, 0);
    }
}

namespace {
void hand_off(hs_connection *conn, int phase) {
    event_stage *st = conn->ctx->stage;
    conn->park.phase = phase;
    conn->park.next = nullptr;
    if (conn->ssl != nullptr && phase != PHASE_CLOSING)
        set_blocking(conn->conn_socket.sock, 0);
    pthread_mutex_lock(&st->handoff_lock);
    if (st->handoff_last != nullptr)
        st->handoff_last->park.next = conn;
    else
        st->handoff_first = conn;
    st->handoff_last = conn;
    int tell = !st->handoff_told;
    st->handoff_told = 1;
    pthread_mutex_unlock(&st->handoff_lock);
    // From here on the record is the stage's.
    if (tell)
        wake_event_stage(conn->ctx);
}
} // namespace

void park_http_connection(hs_connection *conn) {
    if (conn->buffered_len == 0)
        release_conn_buffer(conn);
    hand_off(conn, PHASE_HEAD);
}

void park_upgraded_connection(hs_connection *conn) {
    if (conn->buffered_len == 0)
        release_conn_buffer(conn);
    hand_off(conn, PHASE_UPGRADED);
}

void linger_close_connection(hs_connection *conn) {
    release_conn_buffer(conn);
    conn->park.discarded = 0;
    hand_off(conn, PHASE_CLOSING);
}

void park_after_request(hs_connection *conn, conn_wake_fn fn, void *data, int idle_ms) {
    conn->park.wake_fn = fn;
    conn->park.wake_data = data;
    conn->park.idle_ms = idle_ms;
}

int ensure_conn_buffer(hs_connection *conn) {
    if (conn->buf == nullptr) {
        conn->buf = static_cast<char *>(malloc(MAX_REQUEST_SIZE));
        conn->buffered_len = 0;
    }
    return conn->buf != nullptr;
}

void release_conn_buffer(hs_connection *conn) {
    free(conn->buf);
    conn->buf = nullptr;
    conn->buffered_len = 0;
    conn->head_len = 0;
}

struct worker_slot *claim_worker_slot(hs_context *ctx) {
    event_stage *st = ctx->stage;
    if (st == nullptr)
        return nullptr;
    int i = __atomic_fetch_add(&st->slots_claimed, 1, __ATOMIC_RELAXED);
    return i < st->num_slots ? &st->slots[i] : nullptr;
}

void set_worker_connection(struct worker_slot *slot, hs_connection *conn) {
    if (slot == nullptr)
        return;
    int fd = conn != nullptr ? conn->conn_socket.sock : -1;
    pthread_mutex_lock(&slot->lock);
    slot->fd = fd;
    if (slot->stopping && fd != -1)
        shutdown(fd, SHUT_RD);
    pthread_mutex_unlock(&slot->lock);
}

} // namespace tavrin
