// The event stage: the context's event loops (one per core up to a bound, loop 0 on the master
// thread), the connection records, and the hand-offs between the loops and the workers.
#include "event_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Backlog of the listening sockets while the loops run.
constexpr int kListenBacklog = 4096;
// Most event loops a context runs when it picks the number itself.
constexpr int kMaxAutoLoops = 16;
// Most event loops a context runs at all.
constexpr int kMaxLoops = 256;
// Descriptors of the process limit per loop a context picks for itself, at least.
constexpr rlim_t kDescriptorsPerLoop = 64;

// Cores this process may run on (taskset and cgroups included).
int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

int init_loop(hs_context *ctx, event_loop *loop, int index) {
    loop->ctx = ctx;
    loop->index = index;
    loop->epfd = epoll_create1(EPOLL_CLOEXEC);
    loop->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    loop->may_serve = loop_may_serve(ctx);
    loop->scratch = static_cast<char *>(malloc(MAX_REQUEST_SIZE));
    if (loop->epfd == -1 || loop->wakefd == -1 || loop->scratch == nullptr ||
        pthread_mutex_init(&loop->handoff_lock, nullptr) != 0) {
        if (loop->epfd != -1)
            close(loop->epfd);
        if (loop->wakefd != -1)
            close(loop->wakefd);
        loop->epfd = loop->wakefd = -1;
        free(loop->scratch);
        loop->scratch = nullptr;
        return 0;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.u64 = 1; // the wake-up tag of event_loop.cpp
    epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wakefd, &ev);
    return 1;
}

void free_loop(event_loop *loop) {
    if (loop->epfd == -1)
        return;
    close(loop->epfd);
    close(loop->wakefd);
    pthread_mutex_destroy(&loop->handoff_lock);
    deadline_heap_free(&loop->heap);
    free(loop->spare);
    free(loop->scratch);
}

void *loop_thread(void *arg) {
    event_loop *loop = static_cast<event_loop *>(arg);
    hs_set_thread_name("loop");
    struct server_thread_marker marker = {0};
    mark_server_thread(&marker);
    run_loop(loop);
    // What this loop holds is closed by this loop.
    close_loop_connections(loop);
    mark_server_thread(nullptr);
    return nullptr;
}

void hand_off(hs_connection *conn, int phase) {
    // The loop outlives every connection on it: after the record is published below, only the
    // loop is used, never the record (the loop may have freed it already).
    event_loop *loop = conn->park.loop;
    conn->park.phase = phase;
    conn->park.next = nullptr;
    if (conn->ssl != nullptr && phase != PHASE_CLOSING)
        set_non_blocking(conn->conn_socket.sock, 1);
    pthread_mutex_lock(&loop->handoff_lock);
    if (loop->handoff_last != nullptr)
        loop->handoff_last->park.next = conn;
    else
        loop->handoff_first = conn;
    loop->handoff_last = conn;
    int tell = !loop->handoff_told;
    loop->handoff_told = 1;
    pthread_mutex_unlock(&loop->handoff_lock);
    // From here on the record is the loop's.
    if (tell)
        wake_loop(loop);
}

} // namespace

int configured_event_loops(const hs_context *ctx) {
    int n = ctx->settings.event_loops;
    if (n <= 0) {
        n = usable_cores();
        if (n > kMaxAutoLoops)
            n = kMaxAutoLoops;
        // Each loop holds two descriptors (its epoll set and its wake-up): a process with few
        // descriptors keeps them for connections and files.
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            rlim_t by_descriptors = limit.rlim_cur / kDescriptorsPerLoop;
            if (by_descriptors < (rlim_t)n)
                n = by_descriptors > 0 ? (int)by_descriptors : 1;
        }
    }
    return n > kMaxLoops ? kMaxLoops : n;
}

int create_event_stage(hs_context *ctx, int num_workers) {
    event_stage *st = static_cast<event_stage *>(calloc(1, sizeof(event_stage)));
    if (st == nullptr)
        return 0;
    int num_loops = configured_event_loops(ctx);
    int n = num_workers > 0 ? num_workers : 0;
    st->loops = static_cast<event_loop *>(calloc((size_t)num_loops, sizeof(event_loop)));
    st->slots =
        n > 0 ? static_cast<worker_slot *>(calloc((size_t)n, sizeof(worker_slot))) : nullptr;
    int ok = st->loops != nullptr && (n == 0 || st->slots != nullptr);
    for (int i = 0; ok && i < num_loops; i++) {
        ok = init_loop(ctx, &st->loops[i], i);
        if (ok)
            st->num_loops = i + 1;
    }
    if (!ok) {
        for (int i = 0; i < st->num_loops; i++)
            free_loop(&st->loops[i]);
        free(st->loops);
        free(st->slots);
        free(st);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        pthread_mutex_init(&st->slots[i].lock, nullptr);
        st->slots[i].fd = -1;
        st->slots[i].watched_fd = -1;
    }
    st->num_slots = n;
    st->timeout_ms = ctx->settings.request_timeout_ms;
    ctx->stage = st;
    return 1;
}

void destroy_event_stage(hs_context *ctx) {
    event_stage *st = ctx != nullptr ? ctx->stage : nullptr;
    if (st == nullptr)
        return;
    ctx->stage = nullptr;
    for (int i = 0; i < st->num_loops; i++)
        free_loop(&st->loops[i]);
    for (int i = 0; i < st->num_slots; i++)
        pthread_mutex_destroy(&st->slots[i].lock);
    free(st->loops);
    free(st->slots);
    free(st);
}

void wake_loop(event_loop *loop) {
    uint64_t one = 1;
    ssize_t n = write(loop->wakefd, &one, sizeof(one));
    (void)n; // a full counter wakes the loop just as well
}

void wake_event_stage(hs_context *ctx) {
    if (ctx == nullptr || ctx->stage == nullptr)
        return;
    for (int i = 0; i < ctx->stage->num_loops; i++)
        wake_loop(&ctx->stage->loops[i]);
}

void run_event_stage(hs_context *ctx) {
    event_stage *st = ctx->stage;
    for (int i = 0; i < ctx->num_listeners; i++) {
        int fd = ctx->listeners[i].sock;
        if (fd == -1)
            continue;
        // Accepting goes on until EAGAIN; the accepted sockets stay blocking.
        set_non_blocking(fd, 1);
        // A burst of connects larger than the backlog the port was opened with overflows it, and
        // the kernel drops the handshakes that do not fit: each costs its client a SYN
        // retransmission, a second or more. Listening again only raises the backlog (to the
        // system's somaxconn at most).
        listen(fd, kListenBacklog);
    }
    // A loop that cannot start leaves its share to the others: its listeners are never armed.
    for (int i = 1; i < st->num_loops; i++) {
        event_loop *loop = &st->loops[i];
        loop->started = hs_start_thread_with_id(loop_thread, loop, &loop->tid) == 0;
    }
    run_loop(&st->loops[0]);
}

hs_connection *take_handoff_list(event_loop *loop) {
    pthread_mutex_lock(&loop->handoff_lock);
    hs_connection *conn = loop->handoff_first;
    loop->handoff_first = loop->handoff_last = nullptr;
    loop->handoff_told = 0;
    pthread_mutex_unlock(&loop->handoff_lock);
    return conn;
}

struct loop_task *take_loop_tasks(event_loop *loop) {
    pthread_mutex_lock(&loop->handoff_lock);
    loop_task *task = loop->tasks_first;
    loop->tasks_first = loop->tasks_last = nullptr;
    pthread_mutex_unlock(&loop->handoff_lock);
    return task;
}

void loop_post(event_loop *loop, loop_task *task) {
    task->next = nullptr;
    pthread_mutex_lock(&loop->handoff_lock);
    if (loop->tasks_last != nullptr)
        loop->tasks_last->next = task;
    else
        loop->tasks_first = task;
    loop->tasks_last = task;
    int tell = !loop->handoff_told;
    loop->handoff_told = 1;
    pthread_mutex_unlock(&loop->handoff_lock);
    if (tell)
        wake_loop(loop);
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
    stat_add(&ctx->stats.connections_open, 1);
    return conn;
}

void free_connection(hs_connection *conn) {
    if (conn == nullptr)
        return;
    stat_add(&conn->ctx->stats.connections_open, -1);
    pthread_mutex_destroy(&conn->mutex);
    free_write_behind(conn);
    free(conn->buf);
    free(conn->request_info.remote_user);
    free(conn);
}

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

void park_session_connection(hs_connection *conn) { hand_off(conn, PHASE_SESSION); }

void linger_close_connection(hs_connection *conn) {
    release_conn_buffer(conn);
    conn->park.discarded = 0;
    hand_off(conn, PHASE_CLOSING);
}

void finish_writing_on_loop(hs_connection *conn, int after) {
    conn->park.after_write = after;
    hand_off(conn, PHASE_WRITING);
}

void park_after_request(hs_connection *conn, conn_wake_fn fn, void *data, int idle_ms) {
    conn->park.wake_fn = fn;
    conn->park.wake_data = data;
    conn->park.idle_ms = idle_ms;
}

int ensure_conn_buffer(hs_connection *conn) {
    if (conn->buf == nullptr) {
        conn->buf = static_cast<char *>(malloc(MAX_REQUEST_SIZE));
        conn->buf_size = MAX_REQUEST_SIZE;
        conn->buffered_len = 0;
    }
    return conn->buf != nullptr;
}

void release_conn_buffer(hs_connection *conn) {
    free(conn->buf);
    conn->buf = nullptr;
    conn->buf_size = MAX_REQUEST_SIZE;
    conn->buffered_len = 0;
    conn->head_len = 0;
}

int grow_conn_buffer(hs_connection *conn, int size) {
    if (size <= conn->buf_size)
        return 1;
    void *grown = realloc(conn->buf, (size_t)size);
    if (grown == nullptr)
        return 0;
    conn->buf = static_cast<char *>(grown);
    conn->buf_size = size;
    return 1;
}

void shrink_conn_buffer(hs_connection *conn) {
    // The head of the next request has the usual limit again.
    if (conn->buf_size <= MAX_REQUEST_SIZE || conn->buffered_len > MAX_REQUEST_SIZE)
        return;
    void *smaller = realloc(conn->buf, MAX_REQUEST_SIZE);
    if (smaller != nullptr) {
        conn->buf = static_cast<char *>(smaller);
        conn->buf_size = MAX_REQUEST_SIZE;
    }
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
