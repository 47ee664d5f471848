// The worker queue: connections whose next step needs a worker (a complete head, an upgraded
// connection's message, a close), first in first out, and the workers that wait for them.
#include "engine.h"

namespace tavrin {

void enqueue_connections(hs_context *ctx, hs_connection *first, hs_connection *last, int n) {
    pthread_mutex_lock(&ctx->pool_mutex);
    if (ctx->queue_last != nullptr)
        ctx->queue_last->park.next = first;
    else
        ctx->queue_first = first;
    ctx->queue_last = last;
    ctx->queue_len += n;
    int waiting = ctx->idle_workers;
    pthread_mutex_unlock(&ctx->pool_mutex);
    // One waiter per connection, and no more than wait: a broadcast would wake them all to find
    // one each. Signalled after the unlock, so that a woken worker does not block on the mutex
    // still held here; a worker that starts waiting meanwhile sees the queue first.
    for (int i = 0; i < n && i < waiting; i++)
        pthread_cond_signal(&ctx->queue_not_empty);
}

int spare_workers(hs_context *ctx) { return __atomic_load_n(&ctx->idle_workers, __ATOMIC_RELAXED); }

hs_connection *dequeue_connection(hs_context *ctx) {
    hs_connection *conn = nullptr;
    pthread_mutex_lock(&ctx->pool_mutex);
    while (ctx->queue_first == nullptr && stop_requested(ctx) == 0) {
        __atomic_store_n(&ctx->idle_workers, ctx->idle_workers + 1, __ATOMIC_RELAXED);
        pthread_cond_wait(&ctx->queue_not_empty, &ctx->pool_mutex);
        __atomic_store_n(&ctx->idle_workers, ctx->idle_workers - 1, __ATOMIC_RELAXED);
    }
    // Once stopping, connections stay in the queue: the stop sequence closes what is left.
    if (ctx->queue_first != nullptr && stop_requested(ctx) == 0) {
        conn = ctx->queue_first;
        ctx->queue_first = conn->park.next;
        if (ctx->queue_first == nullptr)
            ctx->queue_last = nullptr;
        ctx->queue_len--;
        conn->park.next = nullptr;
    }
    pthread_mutex_unlock(&ctx->pool_mutex);
    return conn;
}

hs_connection *take_queued_connections(hs_context *ctx) {
    pthread_mutex_lock(&ctx->pool_mutex);
    hs_connection *queued = ctx->queue_first;
    ctx->queue_first = ctx->queue_last = nullptr;
    ctx->queue_len = 0;
    pthread_cond_broadcast(&ctx->queue_not_empty);
    pthread_mutex_unlock(&ctx->pool_mutex);
    return queued;
}

} // namespace tavrin
