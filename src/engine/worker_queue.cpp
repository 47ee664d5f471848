// The worker queue: connections whose next step needs a worker (a complete head, an upgraded
// connection's message, a close), first in first out, and the workers that wait for them (and
// for a loop lent to them).
#include "event_loop.h"

namespace tavrin {

void enqueue_connections(hs_context *ctx, hs_connection *first, hs_connection *last, int n) {
    pthread_mutex_lock(&ctx->pool_mutex);
    if (ctx->queue_last != nullptr)
        ctx->queue_last->park.next = first;
    else
        ctx->queue_first = first;
    ctx->queue_last = last;
    // Read without the lock by a thread that gives a token back.
    __atomic_store_n(&ctx->queue_len, ctx->queue_len + n, __ATOMIC_SEQ_CST);
    int waiting = ctx->idle_workers;
    pthread_mutex_unlock(&ctx->pool_mutex);
    // One waiter per connection, and no more than wait: a broadcast would wake them all to find
    // one each. Signalled after the unlock, so that a woken worker does not block on the mutex
    // still held here; a worker that starts waiting meanwhile sees the queue first.
    for (int i = 0; i < n && i < waiting; i++)
        pthread_cond_signal(&ctx->queue_not_empty);
}

int spare_workers(hs_context *ctx) { return __atomic_load_n(&ctx->idle_workers, __ATOMIC_RELAXED); }

int dequeue_work(hs_context *ctx, hs_connection **conn_out, event_loop **lent_out) {
    event_stage *st = ctx->stage;
    hs_connection *conn = nullptr;
    event_loop *lent = nullptr;
    pthread_mutex_lock(&ctx->pool_mutex);
    for (;;) {
        // A lent loop first, also when stopping: the loop's thread waits for it to be run (it
        // ends at once then) or taken back.
        if (st->lend_first != nullptr) {
            lent = st->lend_first;
            st->lend_first = lent->lend_next;
            if (st->lend_first == nullptr)
                st->lend_last = nullptr;
            lent->lend_next = nullptr;
            lent->lend_pending = 0;
            break;
        }
        // Once stopping, connections stay in the queue: the stop sequence closes what is left.
        if (stop_requested(ctx) != 0)
            break;
        if (ctx->queue_first != nullptr && take_app_token(ctx)) {
            conn = ctx->queue_first;
            ctx->queue_first = conn->park.next;
            if (ctx->queue_first == nullptr)
                ctx->queue_last = nullptr;
            __atomic_store_n(&ctx->queue_len, ctx->queue_len - 1, __ATOMIC_SEQ_CST);
            conn->park.next = nullptr;
            break;
        }
        __atomic_store_n(&ctx->idle_workers, ctx->idle_workers + 1, __ATOMIC_RELAXED);
        pthread_cond_wait(&ctx->queue_not_empty, &ctx->pool_mutex);
        __atomic_store_n(&ctx->idle_workers, ctx->idle_workers - 1, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
    *conn_out = conn;
    *lent_out = lent;
    return conn != nullptr || lent != nullptr;
}

hs_connection *take_queued_connections(hs_context *ctx) {
    pthread_mutex_lock(&ctx->pool_mutex);
    hs_connection *queued = ctx->queue_first;
    ctx->queue_first = ctx->queue_last = nullptr;
    __atomic_store_n(&ctx->queue_len, 0, __ATOMIC_SEQ_CST);
    pthread_cond_broadcast(&ctx->queue_not_empty);
    pthread_mutex_unlock(&ctx->pool_mutex);
    return queued;
}

} // namespace tavrin
