// The master thread: polls the listening sockets, accepts and screens connections, and hands
// them to the workers through the context's bounded socket queue.
#include "engine.h"

#include <errno.h>
#include <limits.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// How long a wait on the queue may last before the stop flag is looked at again: hs_stop sets
// the flag without signalling, and with no worker running nobody else would wake the master.
constexpr long kQueueWaitMs = 100;

void wait_with_timeout(pthread_cond_t *cond, pthread_mutex_t *mutex, long ms) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec until;
    long long ns = (long long)now.tv_usec * 1000 + (ms % 1000) * 1000000LL;
    until.tv_sec = now.tv_sec + ms / 1000 + (time_t)(ns / 1000000000LL);
    until.tv_nsec = (long)(ns % 1000000000LL);
    pthread_cond_timedwait(cond, mutex, &until);
}

int queued(const hs_context *ctx) { return ctx->queue_head - ctx->queue_tail; }

// Closes every socket still waiting in the queue; they will never be served.
void drain_queue(hs_context *ctx) {
    pthread_mutex_lock(&ctx->pool_mutex);
    while (queued(ctx) > 0) {
        int fd = ctx->queue[ctx->queue_tail % QUEUE_SIZE].sock;
        if (fd != -1)
            close(fd);
        ctx->queue_tail++;
    }
    ctx->queue_head = ctx->queue_tail = 0;
    pthread_mutex_unlock(&ctx->pool_mutex);
}

int request_timeout_ms(const hs_context *ctx) {
    const char *value = ctx->config[REQUEST_TIMEOUT_MS];
    if (value == nullptr)
        return 0;
    long long ms = strtoll(value, nullptr, 10);
    if (ms > INT_MAX)
        ms = INT_MAX;
    return ms > 0 ? (int)ms : 0;
}

} // namespace

int set_sock_timeout(int sock, int milliseconds) {
    struct timeval tv;
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    int r1 = setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int r2 = setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return r1 != 0 || r2 != 0;
}

void enqueue_socket(hs_context *ctx, const struct socket_entry *sp) {
    int stored = 0;
    pthread_mutex_lock(&ctx->pool_mutex);
    while (stop_requested(ctx) == 0 && queued(ctx) >= QUEUE_SIZE)
        wait_with_timeout(&ctx->queue_not_full, &ctx->pool_mutex, kQueueWaitMs);
    if (stop_requested(ctx) == 0 && queued(ctx) < QUEUE_SIZE) {
        ctx->queue[ctx->queue_head % QUEUE_SIZE] = *sp;
        ctx->queue_head++;
        stored = 1;
    }
    pthread_cond_signal(&ctx->queue_not_empty);
    pthread_mutex_unlock(&ctx->pool_mutex);
    // Not queued because the server is stopping: nobody would ever serve or close it.
    if (!stored)
        close(sp->sock);
}

int dequeue_socket(hs_context *ctx, struct socket_entry *sp) {
    int taken = 0;
    pthread_mutex_lock(&ctx->pool_mutex);
    while (queued(ctx) == 0 && stop_requested(ctx) == 0)
        pthread_cond_wait(&ctx->queue_not_empty, &ctx->pool_mutex);
    // Once stopping, sockets stay in the queue: the master thread closes what is left.
    if (queued(ctx) > 0 && stop_requested(ctx) == 0) {
        *sp = ctx->queue[ctx->queue_tail % QUEUE_SIZE];
        ctx->queue_tail++;
        while (ctx->queue_tail > QUEUE_SIZE) {
            ctx->queue_tail -= QUEUE_SIZE;
            ctx->queue_head -= QUEUE_SIZE;
        }
        taken = 1;
    }
    pthread_cond_signal(&ctx->queue_not_full);
    pthread_mutex_unlock(&ctx->pool_mutex);
    return taken;
}

void accept_new_connection(const struct socket_entry *listener, hs_context *ctx) {
    struct socket_entry so;
    memset(&so, 0, sizeof(so));
    socklen_t len = sizeof(so.remote_sa);
    so.sock = accept4(listener->sock, &so.remote_sa.sa, &len, SOCK_CLOEXEC);
    if (so.sock == -1) {
        // Out of descriptors or memory: the pending connection stays readable, so poll would
        // report it again at once; pause instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            usleep(10 * 1000);
        return;
    }

    // The access list holds IPv4 rules: an IPv4 peer (also one on a dual-stack socket) is
    // checked by its IPv4 address; a pure IPv6 peer matches no entry and gets the list's
    // default verdict (allowed only when no list is set).
    int is_v4 = 0;
    uint32_t ip = peer_ipv4(&so.remote_sa, &is_v4);
    int allowed = is_v4 ? check_acl(ctx, ip) : ctx->config[ACCESS_CONTROL_LIST] == nullptr;
    if (allowed != 1) {
        char addr[64];
        peer_addr_to_string(addr, sizeof(addr), &so.remote_sa);
        hs_cry(fc(ctx), "%s: %s is not allowed to connect", "accept_new_connection", addr);
        close(so.sock);
        return;
    }

    set_close_on_exec(so.sock, fc(ctx));
    so.is_tls = listener->is_tls;
    so.tls_redirect = listener->tls_redirect;

    len = sizeof(so.local_sa);
    if (getsockname(so.sock, &so.local_sa.sa, &len) != 0) {
        hs_cry(fc(ctx), "%s: getsockname() failed: %s", "accept_new_connection", strerror(errno));
    }
    int on = 1;
    if (setsockopt(so.sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        hs_cry(fc(ctx), "%s: setsockopt(SOL_SOCKET SO_KEEPALIVE) failed: %s",
               "accept_new_connection", strerror(errno));
    }
    // Answers go out as a head and a body in separate writes; without this the body of a small
    // answer waits for the peer's delayed acknowledgement of the head (about 40 ms).
    setsockopt(so.sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    int ms = request_timeout_ms(ctx);
    if (ms > 0)
        set_sock_timeout(so.sock, ms);

    enqueue_socket(ctx, &so);
}

void *master_thread(void *arg) {
    hs_context *ctx = static_cast<hs_context *>(arg);
    hs_set_thread_name("master");
    struct server_thread_marker marker = {1};
    mark_server_thread(&marker);

    ctx->started_at = time(nullptr);

    int n = ctx->num_listeners;
    struct pollfd *pfd =
        n > 0 ? static_cast<struct pollfd *>(calloc((size_t)n, sizeof(*pfd))) : nullptr;
    if (n > 0 && pfd == nullptr) {
        // Nothing can be accepted. Shutting down at once would race with hs_stop (which sets
        // the stop flag after this thread reported its end): wait for the stop instead.
        while (stop_requested(ctx) == 0)
            usleep(10 * 1000);
    }
    if (n == 0 || pfd != nullptr) {
        while (stop_requested(ctx) == 0) {
            for (int i = 0; i < n; i++) {
                pfd[i].fd = ctx->listeners[i].sock;
                pfd[i].events = POLLIN;
                pfd[i].revents = 0;
            }
            // Without listeners poll() just sleeps the 200 ms, which is what the loop needs.
            if (poll(pfd, (nfds_t)n, 200) > 0) {
                for (int i = 0; i < n; i++) {
                    if (stop_requested(ctx) == 0 && (pfd[i].revents & POLLIN))
                        accept_new_connection(&ctx->listeners[i], ctx);
                }
            }
        }
    }

    // Shut down: nothing new is accepted while the workers finish.
    free(pfd);

    // The broadcast happens under the mutex: a worker that saw the flag still clear is then
    // already waiting, so the wake-up cannot be lost.
    pthread_mutex_lock(&ctx->pool_mutex);
    pthread_cond_broadcast(&ctx->queue_not_empty);
    while (ctx->live_workers > 0)
        pthread_cond_wait(&ctx->worker_exit_cond, &ctx->pool_mutex);
    pthread_mutex_unlock(&ctx->pool_mutex);

    for (int i = 0; i < ctx->num_workers; i++)
        pthread_join(ctx->worker_tids[i], nullptr);

    // Only now: a worker still answering on a redirect port reads the listener table.
    close_all_listening_sockets(ctx);

    drain_queue(ctx);

    if (ctx->tls_ctx != nullptr)
        uninitialize_ssl(ctx);

    mark_server_thread(nullptr);
    // Last action: hs_stop frees the context as soon as it sees 2.
    set_stop_state(ctx, 2);
    return nullptr;
}

} // namespace tavrin
