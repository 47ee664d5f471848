// The stop sequence of a server: the loops close what they hold, connections waiting for a
// worker are closed unserved, workers blocked on a peer are released, and everything is joined,
// so that a stop ends within about a second whatever the clients do.
#include "event_loop.h"

#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// How long workers may finish writing to their peers after a stop; then a worker whose peer
// still has not taken what was sent has its socket shut down in both directions. A reader is
// released at once.
constexpr int64_t kWriteGraceMs = 500;
// How long a worker's unsent bytes must stay without going down before its peer counts as one
// that does not read: bytes just written are unacknowledged for a moment even on loopback.
constexpr int64_t kStalledWriteMs = 100;

// Bytes sent on sock that the peer has not acknowledged yet: while they stay, a write on the
// socket waits for the peer.
int unsent_bytes(int sock) {
    int n = 0;
    return ioctl(sock, SIOCOUTQ, &n) == 0 ? n : 0;
}

void wait_for_workers(hs_context *ctx, int ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += (long)ms * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    pthread_cond_timedwait(&ctx->worker_exit_cond, &ctx->pool_mutex, &until);
}

// Whether the worker of slot writes to a peer that has stopped taking bytes: its unsent bytes
// have not gone down for kStalledWriteMs. Called under the slot's lock.
int writer_stalled(struct worker_slot *slot, int64_t now) {
    int unsent = unsent_bytes(slot->fd);
    if (unsent == 0 || slot->watched_fd != slot->fd || unsent < slot->watched_unsent) {
        slot->watched_fd = slot->fd;
        slot->watched_unsent = unsent;
        slot->watched_since_ms = now;
        return 0;
    }
    slot->watched_unsent = unsent;
    return now - slot->watched_since_ms >= kStalledWriteMs;
}

// Shuts down the sockets the workers serve: the receiving side at once, so that a read blocked
// in it returns and the answer being written still goes out; with cut_writes also the sending
// side of a socket whose peer has not taken what was sent for a while, so that a write blocked
// on a peer that does not read fails. A worker busy in its handler (nothing unsent) is left to
// finish, and so is one whose last bytes are on their way.
void release_workers(event_stage *st, int cut_writes) {
    int64_t now = now_ms();
    for (int i = 0; i < st->num_slots; i++) {
        struct worker_slot *slot = &st->slots[i];
        pthread_mutex_lock(&slot->lock);
        if (!slot->stopping && slot->fd != -1)
            shutdown(slot->fd, SHUT_RD);
        slot->stopping = 1;
        if (cut_writes && slot->fd != -1 && writer_stalled(slot, now))
            shutdown(slot->fd, SHUT_RDWR);
        pthread_mutex_unlock(&slot->lock);
    }
}

void close_handoffs(event_stage *st) {
    for (int i = 0; i < st->num_loops; i++) {
        // Tasks posted after the loop ended: their sessions are over, and only let go.
        for (loop_task *task = take_loop_tasks(&st->loops[i]), *next; task != nullptr;
             task = next) {
            next = task->next;
            task->run(task);
        }
        hs_connection *conn = take_handoff_list(&st->loops[i]);
        while (conn != nullptr) {
            hs_connection *next = conn->park.next;
            loop_discard(nullptr, conn);
            conn = next;
        }
    }
}

void close_chain(hs_connection *conn) {
    while (conn != nullptr) {
        hs_connection *next = conn->park.next;
        if (conn->park.wake_fn != nullptr)
            conn->park.wake_fn(conn, WAKE_CLOSING);
        close_unserved(conn);
        conn = next;
    }
}

} // namespace

void close_unserved(hs_connection *conn) {
    close_connection_now(conn);
    free_connection(conn);
}

void close_loop_connections(event_loop *loop) {
    hs_connection *conn;
    while ((conn = deadline_heap_first(&loop->heap)) != nullptr)
        loop_discard(loop, conn);
    close_chain(loop->ready_first);
    loop->ready_first = loop->ready_last = nullptr;
    loop->ready_n = 0;
}

void stop_event_stage(hs_context *ctx) {
    event_stage *st = ctx->stage;
    int64_t started = now_ms();
    // Nothing new comes in: every loop sees the stop flag and closes what it holds. A loop whose
    // thread runs a request's application code ends after it: its reads end now, its writes
    // after the grace. The listener records stay until the workers are gone: the TLS redirect
    // reads them.
    wake_event_stage(ctx);
    pthread_mutex_lock(&ctx->pool_mutex);
    while (st->live_loops > 0) {
        pthread_mutex_unlock(&ctx->pool_mutex);
        release_workers(st, now_ms() - started >= kWriteGraceMs);
        pthread_mutex_lock(&ctx->pool_mutex);
        if (st->live_loops > 0)
            wait_for_workers(ctx, 50);
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
    for (int i = 0; i < st->num_loops; i++) {
        if (st->loops[i].started)
            pthread_join(st->loops[i].tid, nullptr);
        else
            close_loop_connections(&st->loops[i]); // run by the master thread, or never run
        st->loops[i].started = 0;
    }
    for (int i = 0; i < ctx->num_listeners; i++) {
        if (ctx->listeners[i].sock != -1)
            close(ctx->listeners[i].sock);
        ctx->listeners[i].sock = -1;
    }

    // Connections that wait for a worker are never served now.
    close_chain(take_queued_connections(ctx));

    // Workers finish what they run; reads they are blocked in end now, writes after a grace.
    pthread_mutex_lock(&ctx->pool_mutex);
    while (ctx->live_workers > 0) {
        pthread_mutex_unlock(&ctx->pool_mutex);
        release_workers(st, now_ms() - started >= kWriteGraceMs);
        close_handoffs(st);
        pthread_mutex_lock(&ctx->pool_mutex);
        if (ctx->live_workers > 0)
            wait_for_workers(ctx, 50);
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
    for (int i = 0; i < ctx->num_workers; i++)
        pthread_join(ctx->worker_tids[i], nullptr);
    close_handoffs(st);
}

} // namespace tavrin
