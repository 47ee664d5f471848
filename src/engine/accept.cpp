// The master thread, and accepting: every event loop accepts from the listeners, screens the
// peer and keeps the new connection; the master thread runs the event stage and the stop
// sequence.
#include "event_loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Connections accepted per readiness report of a listener: the other sources of the loop get
// their turn in between, and a burst of connects is shared with the other loops (each new
// connection wakes one idle loop).
constexpr int kAcceptBatch = 16;
// Unsent bytes a connection's socket takes before it counts as full (prepare_listener).
constexpr int kNotSentLowat = 32768;
// How many more connections than the least loaded loop a loop keeps before it passes a new one
// on: the kernel wakes whichever loop is idle, and that loop takes a whole burst of connects at
// once, which would leave the others idle for the connections' whole life.
constexpr int kSpreadSlack = 1;
// Out of descriptors or memory: how long accepting pauses, and how often that is reported.
constexpr int kAcceptPauseMs = 10;
constexpr time_t kAcceptReportEvery = 1;

// One master thread per context: its own report clock.
thread_local time_t last_accept_report;

// Whether a listener is bound to one address: its connections then all reach that address and
// need not ask for it.
int bound_to_one_address(const struct socket_entry *listener) {
    const union usa *a = &listener->local_sa;
    if (a->sa.sa_family == AF_INET)
        return a->sin.sin_addr.s_addr != htonl(INADDR_ANY);
    if (a->sa.sa_family == AF_INET6)
        return !IN6_IS_ADDR_UNSPECIFIED(&a->sin6.sin6_addr);
    return 0;
}

} // namespace

// Accepted sockets inherit these options from their listener (Linux copies the socket-level
// and TCP options to each connection as it arrives), which saves four system calls per
// connection. The failures are reported and the server still runs.
void prepare_listener(hs_context *ctx, const struct socket_entry *listener) {
    int on = 1;
    if (setsockopt(listener->sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        hs_cry(fc(ctx), "%s: setsockopt(SOL_SOCKET SO_KEEPALIVE) failed: %s",
               "accept_new_connection", strerror(errno));
    }
    // Answers go out as a head and a body in separate writes; without this the body of a small
    // answer waits for the peer's delayed acknowledgement of the head (about 40 ms).
    setsockopt(listener->sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // A plain socket holding more unsent bytes than this counts as full. Without a bound, one
    // non-blocking sendfile queues a whole large file in the send buffer at no cost to the loop,
    // and the kernel sends it on piecemeal as the peer's acknowledgements arrive, in their
    // softirq work, on whatever core received them (on loopback, the client's). With it, the
    // loop tops the socket up when it runs low and the bytes leave from the server's own
    // thread. Bytes in flight (sent, not yet acknowledged) do not count against it, so the
    // window is not limited. TLS answers are encrypted by the loop, which pays for every byte
    // anyway: there the bound would only add rounds of the loop.
    if (!listener->is_tls)
        setsockopt(listener->sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kNotSentLowat,
                   sizeof(kNotSentLowat));
    // The socket time-outs bound the blocking reads and writes of the workers; the event stage
    // keeps the time limit of a head itself.
    int ms = ctx->settings.request_timeout_ms;
    if (ms > 0)
        set_sock_timeout(listener->sock, ms);
}

namespace {

void set_local_address(hs_context *ctx, const struct socket_entry *listener,
                       struct socket_entry *so) {
    if (bound_to_one_address(listener)) {
        so->local_sa = listener->local_sa;
        return;
    }
    socklen_t len = sizeof(so->local_sa);
    if (getsockname(so->sock, &so->local_sa.sa, &len) != 0) {
        hs_cry(fc(ctx), "%s: getsockname() failed: %s", "accept_new_connection", strerror(errno));
    }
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

int admit_peer(hs_context *ctx, const union usa *peer) {
    if (ctx->config[ACCESS_CONTROL_LIST] == nullptr)
        return 1;
    // The access list holds IPv4 rules: an IPv4 peer (also one on a dual-stack socket) is
    // checked by its IPv4 address; a pure IPv6 peer matches no entry and gets the list's
    // default verdict (allowed only when no list is set).
    int is_v4 = 0;
    uint32_t ip = peer_ipv4(peer, &is_v4);
    if ((is_v4 ? check_acl(ctx, ip) : 0) == 1)
        return 1;
    char addr[64];
    peer_addr_to_string(addr, sizeof(addr), peer);
    hs_cry(fc(ctx), "%s: %s is not allowed to connect", "accept_new_connection", addr);
    return 0;
}

namespace {

// Whether peer may send a PROXY header (proxy_protocol_from): whoever may, can claim any client
// address, so only the balancers are trusted. A pure IPv6 sender matches no IPv4 rule and is
// trusted only when the list is empty.
int admit_proxy_sender(hs_context *ctx, const union usa *peer) {
    const char *list = ctx->settings.proxy_protocol_from;
    if (list == nullptr || *list == '\0')
        return 1;
    int is_v4 = 0;
    uint32_t ip = peer_ipv4(peer, &is_v4);
    if ((is_v4 ? check_acl_list(ctx, list, ip) : 0) == 1)
        return 1;
    char addr[64];
    peer_addr_to_string(addr, sizeof(addr), peer);
    hs_cry(fc(ctx), "%s: %s may not send a PROXY header", "accept_new_connection", addr);
    return 0;
}

} // namespace

event_loop *loop_for_new_connection(event_loop *loop) {
    const event_stage *st = loop->ctx->stage;
    event_loop *least = loop;
    int fewest = __atomic_load_n(&loop->live, __ATOMIC_RELAXED) - kSpreadSlack;
    for (int i = 0; i < st->num_loops; i++) {
        event_loop *other = &st->loops[i];
        if (other == loop || !__atomic_load_n(&other->accepting, __ATOMIC_RELAXED))
            continue;
        int n = __atomic_load_n(&other->live, __ATOMIC_RELAXED);
        if (n < fewest) {
            least = other;
            fewest = n;
        }
    }
    return least;
}

namespace {

// Passes a connection accepted by one loop on to another (through its hand-off list); from here
// on the record is that loop's.
void pass_to_loop(event_loop *to, hs_connection *conn) {
    conn->park.loop = to;
    conn->park.phase = PHASE_ACCEPTED;
    conn->park.next = nullptr;
    push_handoff(to, conn);
}

} // namespace

int open_loop_listener(hs_context *ctx, const struct socket_entry *listener) {
    int family = listener->local_sa.sa.sa_family;
    socklen_t len =
        family == AF_INET6 ? sizeof(listener->local_sa.sin6) : sizeof(listener->local_sa.sin);
    struct socket_entry own = *listener;
    own.sock = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (own.sock == -1)
        return -1;
    int on = 1, off = 0;
    prepare_listener(ctx, &own);
    if (setsockopt(own.sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        setsockopt(own.sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
        (family == AF_INET6 &&
         setsockopt(own.sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) ||
        bind(own.sock, &listener->local_sa.sa, len) != 0 || listen(own.sock, kListenBacklog) != 0) {
        close(own.sock);
        return -1;
    }
    return own.sock;
}

void accept_new_connection(const struct socket_entry *listener, int fd, hs_context *ctx,
                           struct event_loop *loop) {
    for (int i = 0; i < kAcceptBatch && stop_requested(ctx) == 0; i++) {
        struct socket_entry so;
        memset(&so, 0, sizeof(so));
        socklen_t len = sizeof(so.remote_sa);
        // A TLS connection is non-blocking for its whole life: set at once, which spares the
        // two fcntl calls of switching it.
        so.sock = accept4(fd, &so.remote_sa.sa, &len,
                          SOCK_CLOEXEC | (listener->is_tls ? SOCK_NONBLOCK : 0));
        if (so.sock == -1) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or memory: the pending connections stay in the backlog and the
            // listener stays readable; pause instead of spinning, and say why once in a while.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                time_t now = time(nullptr);
                if (now - last_accept_report >= kAcceptReportEvery) {
                    last_accept_report = now;
                    hs_cry(fc(ctx), "%s: accept() failed: %s", "accept_new_connection",
                           strerror(errno));
                }
                pause_accepting(loop, kAcceptPauseMs);
            }
            return; // EAGAIN: everything pending was taken
        }

        stat_add(&ctx->stats.connections_accepted, 1);
        // On a PROXY port the peer is the balancer: it must be one that may name clients, and
        // the client it names in the header is checked once the loop has read it.
        if (listener->proxy_protocol ? !admit_proxy_sender(ctx, &so.remote_sa)
                                     : !admit_peer(ctx, &so.remote_sa)) {
            close(so.sock);
            continue;
        }

        // accept4 made the socket close-on-exec (and a TLS one non-blocking) already.
        so.is_tls = listener->is_tls;
        so.tls_redirect = listener->tls_redirect;
        so.proxy_protocol = listener->proxy_protocol;
        set_local_address(ctx, listener, &so);

        hs_connection *conn = new_connection(ctx, &so);
        if (conn == nullptr) {
            close(so.sock);
            continue;
        }
        event_loop *to = loop_for_new_connection(loop);
        conn->park.counted_on = to;
        __atomic_add_fetch(&to->live, 1, __ATOMIC_RELAXED);
        if (to == loop)
            loop_accepted(loop, conn);
        else
            pass_to_loop(to, conn);
    }
}

void *master_thread(void *arg) {
    hs_context *ctx = static_cast<hs_context *>(arg);
    hs_set_thread_name("master");
    struct server_thread_marker marker = {1};
    mark_server_thread(&marker);

    ctx->started_at = time(nullptr);

    run_event_stage(ctx);
    // Parked and queued connections are closed, blocked workers woken and joined.
    stop_event_stage(ctx);
    close_all_listening_sockets(ctx);

    if (ctx->tls_ctx != nullptr)
        uninitialize_ssl(ctx);

    mark_server_thread(nullptr);
    // Last action: hs_stop frees the context as soon as it sees 2.
    set_stop_state(ctx, 2);
    return nullptr;
}

} // namespace tavrin
