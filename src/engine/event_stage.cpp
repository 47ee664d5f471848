// The event stage: the context's event loops (one per core up to a bound, each on its own
// thread), the connection records, the hand-offs between the loops and the workers, and the
// application code that runs on a loop's thread: its tokens, and the watchdog (the master
// thread) that lends a loop to a worker when that code runs too long.
#include "event_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Most event loops a context runs when it picks the number itself.
constexpr int kMaxAutoLoops = 16;
// Most event loops a context runs at all.
constexpr int kMaxLoops = 256;
// Descriptors of the process limit per loop a context picks for itself, at least.
constexpr rlim_t kDescriptorsPerLoop = 64;
// While application code runs on the loops, the watchdog looks at them when the earliest run
// going on reaches app_on_loop_ms (a run that begins later reaches it a bound after the look
// at the soonest), and again after kWatchMs at a run past the bound that keeps its loop; this
// often once none has run any for kQuietLooks looks (a loop that begins some wakes it). No
// sooner than kMinWatchUs after a look.
constexpr int kWatchMs = 1;
constexpr int kQuietWatchMs = 200;
constexpr int kQuietLooks = 50;
constexpr int64_t kMinWatchUs = 100;
// Past app_on_loop_ms, a loop is lent when its thread waits (for a peer, a lock, a timer); one
// that is running, or ready to run, keeps its loop until this many times the bound: lending
// it then would only move the loop's connections onto a worker that has no core either.
constexpr int kBusyBoundFactor = 10;

// The connection whose application code this thread runs on its loop, and whether the loop was
// still this thread's when that code gave the connection back (hand_off).
thread_local hs_connection *tl_app_conn;
thread_local int tl_app_kept;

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
    pthread_mutex_init(&loop->lend_lock, nullptr);
    pthread_cond_init(&loop->lend_back, nullptr);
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
    pthread_mutex_destroy(&loop->lend_lock);
    pthread_cond_destroy(&loop->lend_back);
    deadline_heap_free(&loop->heap);
    free_loop_buffers(loop);
    close_loop_listeners(loop);
    free(loop->scratch);
}

// Whether the kernel has the thread tid waiting: sleeping (S: a peer, a lock, a timer) or in
// the disk (D). Running or ready (R), or stopped by a debugger or a tracer, it keeps its loop.
int thread_waits(int tid) {
    char path[64], text[256];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return 1;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return 1;
    text[n] = '\0';
    // "tid (name) S ...": the name may hold spaces and parentheses; the state follows the last.
    const char *end = strrchr(text, ')');
    return end == nullptr || end[1] != ' ' || end[2] == 'S' || end[2] == 'D';
}

void *loop_thread(void *arg) {
    event_loop *loop = static_cast<event_loop *>(arg);
    hs_context *ctx = loop->ctx;
    __atomic_store_n(&loop->os_tid, (int)syscall(SYS_gettid), __ATOMIC_RELAXED);
    hs_set_thread_name("loop");
    struct server_thread_marker marker = {0};
    mark_server_thread(&marker);
    run_loop(loop);
    // What this loop holds is closed by this loop.
    close_loop_connections(loop);
    mark_server_thread(nullptr);
    pthread_mutex_lock(&ctx->pool_mutex);
    ctx->stage->live_loops--;
    pthread_cond_broadcast(&ctx->worker_exit_cond);
    pthread_mutex_unlock(&ctx->pool_mutex);
    return nullptr;
}

// The end of a request's application code on its loop's thread: 1 when the loop is still this
// thread's, 0 when the watchdog lent it meanwhile.
int end_app_run(event_loop *loop) {
    int expected = APP_RUNNING;
    return __atomic_compare_exchange_n(&loop->app_state, &expected, APP_NONE, false,
                                       __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Takes out of its loop's epoll set the edge-triggered registration a connection kept while
// its request ran on the loop's thread (leave_for_app), by the thread that holds the record.
void drop_kept_edge(hs_connection *conn) {
    if (!conn->park.edge || !conn->park.registered || conn->park.loop == nullptr ||
        conn->conn_socket.sock == -1)
        return;
    event_loop *loop = conn->park.loop;
    epoll_ctl(loop->epfd, EPOLL_CTL_DEL, conn->conn_socket.sock, nullptr);
    conn->park.registered = 0;
    conn->park.edge = 0;
    // No event of it can come from the epoll set any more: a worker running the loop meanwhile
    // may stop passing over its pointer (the record may go, and its memory serve another).
    hs_connection *mine = conn;
    __atomic_compare_exchange_n(&loop->app_edge_conn, &mine, nullptr, false, __ATOMIC_RELEASE,
                                __ATOMIC_RELAXED);
}

void hand_off(hs_connection *conn, int phase) {
    // The loop outlives every connection on it: after the record is published below, only the
    // loop is used, never the record (the loop may have freed it already).
    event_loop *loop = conn->park.loop;
    conn->park.phase = phase;
    conn->park.next = nullptr;
    // A TLS socket is non-blocking from its accept on (no switching: loop_leave), as the loop
    // needs it.
    if (tl_app_conn == conn) {
        // Given back by its own loop's thread: when the loop is still this thread's, the
        // connection is parked by it right after, without a lock or a wake-up.
        tl_app_conn = nullptr;
        tl_app_kept = end_app_run(loop);
        if (tl_app_kept) {
            if (loop->back_last != nullptr)
                loop->back_last->park.next = conn;
            else
                loop->back_first = conn;
            loop->back_last = conn;
            return;
        }
    }
    // The loop was lent meanwhile: a registration kept for the loop's thread goes before the
    // record does (its borrower took it out of the epoll set too).
    drop_kept_edge(conn);
    push_handoff(loop, conn);
}

// The watchdog lends a loop whose thread has run one request's application code too long to a
// worker, which runs the loop meanwhile (the lend is one step under the pool lock: a thread
// done with its request takes back a lend no worker has taken yet).
void lend_loop(hs_context *ctx, event_loop *loop) {
    event_stage *st = ctx->stage;
    pthread_mutex_lock(&ctx->pool_mutex);
    int expected = APP_RUNNING;
    if (__atomic_compare_exchange_n(&loop->app_state, &expected, APP_LENT, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        loop->lend_next = nullptr;
        if (st->lend_last != nullptr)
            st->lend_last->lend_next = loop;
        else
            st->lend_first = loop;
        st->lend_last = loop;
        loop->lend_pending = 1;
        // Every waiting worker looks at the lends first; one is enough.
        pthread_cond_signal(&ctx->queue_not_empty);
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
}

// The request's thread, done with its application code, takes its lent loop back: at once when
// no worker has taken the lend yet, else once the worker has finished its round.
void reclaim_loop(event_loop *loop) {
    hs_context *ctx = loop->ctx;
    event_stage *st = ctx->stage;
    pthread_mutex_lock(&ctx->pool_mutex);
    if (loop->lend_pending) {
        event_loop **link = &st->lend_first;
        event_loop *prev = nullptr;
        while (*link != loop) {
            prev = *link;
            link = &prev->lend_next;
        }
        *link = loop->lend_next;
        if (st->lend_last == loop)
            st->lend_last = prev;
        loop->lend_next = nullptr;
        loop->lend_pending = 0;
        __atomic_store_n(&loop->app_state, APP_NONE, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&ctx->pool_mutex);
        return;
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
    pthread_mutex_lock(&loop->lend_lock);
    __atomic_store_n(&loop->want_back, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&loop->lend_lock);
    wake_loop(loop);
    pthread_mutex_lock(&loop->lend_lock);
    while (__atomic_load_n(&loop->app_state, __ATOMIC_ACQUIRE) != APP_NONE)
        pthread_cond_wait(&loop->lend_back, &loop->lend_lock);
    __atomic_store_n(&loop->want_back, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&loop->lend_lock);
}

// Whether a connection the loop made ready may have its request served on the loop's thread:
// an HTTP/1 request (not an upgraded connection's message, which its handler's wake function
// takes on a worker, nor an HTTP/2 stream).
int may_run_here(const hs_connection *conn) {
    return conn->park.wake_fn == nullptr && conn->h2 == nullptr;
}

void wake_watchdog(event_stage *st) {
    pthread_mutex_lock(&st->watch_lock);
    __atomic_store_n(&st->watch_idle, 0, __ATOMIC_SEQ_CST);
    pthread_cond_signal(&st->watch_cond);
    pthread_mutex_unlock(&st->watch_lock);
}

// Serves one ready connection on the loop's thread, which holds a token (serve_ready).
void run_here(event_loop *loop, hs_connection *conn) {
    hs_context *ctx = loop->ctx;
    event_stage *st = ctx->stage;
    __atomic_store_n(&loop->app_runs, loop->app_runs + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&loop->app_since_us, now_us(), __ATOMIC_RELAXED);
    // Its registration stays (leave_for_app), and so do its next waits.
    __atomic_store_n(&loop->app_edge_conn, conn->park.edge ? conn : nullptr, __ATOMIC_RELEASE);
    conn->park.app_recent = 0;
    __atomic_store_n(&loop->app_state, APP_RUNNING, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&st->watch_idle, __ATOMIC_SEQ_CST))
        wake_watchdog(st);
    tl_app_conn = conn;
    tl_app_kept = 0;
    serve_connection(conn, loop->slot);
    // A connection closed without being given back ends the run here.
    int kept = tl_app_conn == nullptr ? tl_app_kept : end_app_run(loop);
    tl_app_conn = nullptr;
    if (!kept)
        reclaim_loop(loop); // the connection went back through the hand-off list
    __atomic_store_n(&loop->app_edge_conn, nullptr, __ATOMIC_RELEASE);
    hs_connection *back = loop->back_first;
    loop->back_first = loop->back_last = nullptr;
    loop_take_back(loop, back);
}

// The watchdog, on the master thread until the server stops.
void watch_loops(hs_context *ctx) {
    event_stage *st = ctx->stage;
    unsigned last_runs = 0;
    int quiet = 0;
    while (stop_requested(ctx) == 0) {
        int64_t now = now_us();
        int64_t bound_us = (int64_t)st->app_bound_ms * 1000;
        int running = 0;
        unsigned runs = 0;
        int64_t next_us = now + bound_us;
        for (int i = 0; i < st->num_loops; i++) {
            event_loop *loop = &st->loops[i];
            runs += __atomic_load_n(&loop->app_runs, __ATOMIC_RELAXED);
            if (__atomic_load_n(&loop->app_state, __ATOMIC_SEQ_CST) != APP_RUNNING)
                continue;
            running = 1;
            int64_t since = __atomic_load_n(&loop->app_since_us, __ATOMIC_RELAXED);
            int64_t ran = now - since;
            if (ran < bound_us) {
                if (since + bound_us < next_us)
                    next_us = since + bound_us;
            } else if (ran >= bound_us * kBusyBoundFactor ||
                       thread_waits(__atomic_load_n(&loop->os_tid, __ATOMIC_RELAXED))) {
                lend_loop(ctx, loop);
            } else if (now + kWatchMs * 1000 < next_us) {
                next_us = now + kWatchMs * 1000;
            }
        }
        quiet = running || runs != last_runs ? 0 : quiet + 1;
        last_runs = runs;
        int idle = quiet >= kQuietLooks || st->app_bound_ms == 0;
        int64_t wait_us = idle ? (int64_t)kQuietWatchMs * 1000 : next_us - now;
        if (wait_us < kMinWatchUs)
            wait_us = kMinWatchUs;
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += wait_us / 1000000;
        until.tv_nsec += (long)(wait_us % 1000000) * 1000L;
        until.tv_sec += until.tv_nsec / 1000000000L;
        until.tv_nsec %= 1000000000L;
        pthread_mutex_lock(&st->watch_lock);
        if (idle) {
            // A loop that begins application code from now on wakes the watchdog; one that
            // began it just before is seen here (its state is stored before it reads the flag).
            __atomic_store_n(&st->watch_idle, 1, __ATOMIC_SEQ_CST);
            for (int i = 0; i < st->num_loops && idle; i++)
                idle = __atomic_load_n(&st->loops[i].app_state, __ATOMIC_SEQ_CST) == APP_NONE;
        }
        int rc = 0;
        while (rc == 0 && stop_requested(ctx) == 0 &&
               (!idle || __atomic_load_n(&st->watch_idle, __ATOMIC_SEQ_CST)))
            rc = pthread_cond_timedwait(&st->watch_cond, &st->watch_lock, &until);
        __atomic_store_n(&st->watch_idle, 0, __ATOMIC_SEQ_CST);
        pthread_mutex_unlock(&st->watch_lock);
        if (idle && rc == 0)
            quiet = 0; // woken by a loop that began application code
    }
}

} // namespace

void push_handoff(event_loop *loop, hs_connection *conn) {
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
    // A slot per worker, then one per loop (the request whose application code runs there).
    st->slots = static_cast<worker_slot *>(calloc((size_t)(n + num_loops), sizeof(worker_slot)));
    int ok = st->loops != nullptr && st->slots != nullptr;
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
    for (int i = 0; i < n + st->num_loops; i++) {
        pthread_mutex_init(&st->slots[i].lock, nullptr);
        st->slots[i].fd = -1;
        st->slots[i].watched_fd = -1;
    }
    st->num_slots = n + st->num_loops;
    st->num_worker_slots = n;
    st->timeout_ms = ctx->settings.request_timeout_ms;
    st->app_bound_ms = n > 0 ? ctx->settings.app_on_loop_ms : 0;
    for (int i = 0; i < st->num_loops; i++) {
        st->loops[i].slot = &st->slots[n + i];
        st->loops[i].app_inline = st->app_bound_ms > 0;
        open_loop_listeners(&st->loops[i]);
    }
    pthread_mutex_init(&st->watch_lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&st->watch_cond, &attr);
    pthread_condattr_destroy(&attr);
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
    pthread_mutex_destroy(&st->watch_lock);
    pthread_cond_destroy(&st->watch_cond);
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
    wake_watchdog(ctx->stage);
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
    // Each loop has a thread of its own, so that the master thread can watch them.
    int started = 0;
    for (int i = 0; i < st->num_loops; i++) {
        event_loop *loop = &st->loops[i];
        pthread_mutex_lock(&ctx->pool_mutex);
        st->live_loops++;
        pthread_mutex_unlock(&ctx->pool_mutex);
        loop->started = hs_start_thread_with_id(loop_thread, loop, &loop->tid) == 0;
        started += loop->started;
        if (!loop->started) {
            // Nobody would accept what the kernel queues on its own listening sockets.
            close_loop_listeners(loop);
            pthread_mutex_lock(&ctx->pool_mutex);
            st->live_loops--;
            pthread_mutex_unlock(&ctx->pool_mutex);
        }
    }
    if (started == 0) {
        // No thread for any loop: the master thread runs loop 0, with no application code on
        // it (nothing would watch it).
        st->loops[0].app_inline = 0;
        run_loop(&st->loops[0]);
        return;
    }
    watch_loops(ctx);
}

void serve_ready(event_loop *loop) {
    hs_context *ctx = loop->ctx;
    hs_connection *first = nullptr, *last = nullptr;
    int n = 0;
    // One token serves the round's requests one after the other: the thread runs one at a time.
    int token = 0;
    while (loop->ready_first != nullptr) {
        hs_connection *conn = loop->ready_first;
        loop->ready_first = conn->park.next;
        if (loop->ready_first == nullptr)
            loop->ready_last = nullptr;
        loop->ready_n--;
        conn->park.next = nullptr;
        // Only the loop's own thread runs application code on it, never a worker it is lent to.
        int here = loop->app_inline && stop_requested(ctx) == 0 &&
                   __atomic_load_n(&loop->app_state, __ATOMIC_RELAXED) == APP_NONE &&
                   may_run_here(conn) && (token || (token = take_app_token(ctx)));
        if (!here) {
            // A worker serves it: out of the epoll set, and one shot at a time from now on.
            loop_drop_edge(loop, conn);
            conn->park.app_recent = 1;
            if (last != nullptr)
                last->park.next = conn;
            else
                first = conn;
            last = conn;
            n++;
            continue;
        }
        // What waits for a worker does not wait behind this request.
        if (n > 0)
            enqueue_connections(ctx, first, last, n);
        first = last = nullptr;
        n = 0;
        run_here(loop, conn);
    }
    if (token)
        release_app_token(ctx);
    if (n > 0)
        enqueue_connections(ctx, first, last, n);
}

int loop_wanted_back(event_loop *loop) {
    return __atomic_load_n(&loop->want_back, __ATOMIC_ACQUIRE);
}

void run_lent_loop(event_loop *loop) {
    run_loop(loop);
    pthread_mutex_lock(&loop->lend_lock);
    __atomic_store_n(&loop->app_state, APP_NONE, __ATOMIC_RELEASE);
    pthread_cond_signal(&loop->lend_back);
    pthread_mutex_unlock(&loop->lend_lock);
}

int take_app_token(hs_context *ctx) {
    event_stage *st = ctx->stage;
    int n = __atomic_load_n(&st->app_tokens, __ATOMIC_RELAXED);
    while (n > 0) {
        if (__atomic_compare_exchange_n(&st->app_tokens, &n, n - 1, true, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
            return 1;
    }
    return 0;
}

void release_app_token(hs_context *ctx) {
    __atomic_add_fetch(&ctx->stage->app_tokens, 1, __ATOMIC_SEQ_CST);
    // A worker may wait for a token with connections queued (the count is stored under the pool
    // lock before a worker looks at the tokens).
    if (__atomic_load_n(&ctx->queue_len, __ATOMIC_SEQ_CST) > 0) {
        pthread_mutex_lock(&ctx->pool_mutex);
        pthread_cond_signal(&ctx->queue_not_empty);
        pthread_mutex_unlock(&ctx->pool_mutex);
    }
}

void add_app_token(hs_context *ctx) {
    __atomic_add_fetch(&ctx->stage->app_tokens, 1, __ATOMIC_SEQ_CST);
}

int answered_by_loop_thread(const hs_connection *conn) {
    return conn->park.on_loop || tl_app_conn == conn;
}

int next_head_on_loop(const hs_connection *conn) {
    if (tl_app_conn == conn)
        return 1;
    const event_loop *loop = conn->park.loop;
    return loop != nullptr && loop->app_inline;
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

void forget_loop_edge(hs_connection *conn) { drop_kept_edge(conn); }

void free_connection(hs_connection *conn) {
    if (conn == nullptr)
        return;
    stat_add(&conn->ctx->stats.connections_open, -1);
    if (conn->park.counted_on != nullptr)
        __atomic_sub_fetch(&conn->park.counted_on->live, 1, __ATOMIC_RELAXED);
    pthread_mutex_destroy(&conn->mutex);
    free_write_behind(conn);
    free(conn->buf);
    free(conn->request_info.remote_user);
    free(conn);
}

void park_http_connection(hs_connection *conn) {
    // An empty receive buffer goes with it: the loop keeps it for its next reads rather than
    // have malloc trim it now and fault it in again.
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
    return i < st->num_worker_slots ? &st->slots[i] : nullptr;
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
