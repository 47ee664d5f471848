// Listening ports: parsing "[IP_ADDRESS:]PORT[s|r][p]" entries, opening, binding and closing the
// listening sockets, and reading the bound ports back.
#include "../text/text.h"
#include "engine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace tavrin {

namespace {

const char kPortUsage[] = "[IP_ADDRESS:]PORT[s|r]";

// Lets the event loops' own listening sockets join this one on its port (SO_REUSEPORT), so that
// the kernel spreads new connections over per-loop accept queues. Set after the bind: the bind
// still fails on a port another socket holds, a second server started on the same port
// included. Always 1: without it, the loops share this socket.
int open_port_group(int sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    return 1;
}

// Opens one listening socket for a parsed entry; 0 (with errno set) on failure, the socket
// closed again.
int open_listener(hs_context *ctx, struct socket_entry *so) {
    int family = so->local_sa.sa.sa_family;
    socklen_t len = family == AF_INET6 ? sizeof(so->local_sa.sin6) : sizeof(so->local_sa.sin);
    int on = 1, off = 0;
    so->sock = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (so->sock == -1)
        return 0;
    // Before listen(): a connection takes its options from the listener when it arrives.
    prepare_listener(ctx, so);
    if (setsockopt(so->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        // A dual-stack socket: IPv4 peers reach it as IPv4-mapped addresses.
        (family == AF_INET6 &&
         setsockopt(so->sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) ||
        bind(so->sock, &so->local_sa.sa, len) != 0 || !open_port_group(so->sock) ||
        listen(so->sock, 128) != 0 || getsockname(so->sock, &so->local_sa.sa, &len) != 0) {
        int err = errno;
        close(so->sock);
        so->sock = -1;
        errno = err;
        return 0;
    }
    // poll() may report a connection that is gone again by the time accept() runs; a blocking
    // accept() would then hold the master thread until the next client arrives.
    set_non_blocking(so->sock, 1);
    return 1;
}

} // namespace

int parse_port_string(const struct vec *vec, struct socket_entry *so) {
    unsigned int a, b, c, d, port = 0;
    int len = 0;
    char addr6[50];

    memset(so, 0, sizeof(*so));
    so->sock = -1;
    so->local_sa.sin.sin_family = AF_INET;
    if (vec == nullptr || vec->ptr == nullptr)
        return 0;

    // The scans run over the rest of the option text (NUL-terminated), as each entry ends at
    // the comma before the next one; no pattern can cross that comma and still match.
    if (sscanf(vec->ptr, "%u.%u.%u.%u:%u%n", &a, &b, &c, &d, &port, &len) == 5) {
        // The four numbers are not range-checked: larger values spill into the next byte.
        so->local_sa.sin.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
        so->local_sa.sin.sin_port = htons((uint16_t)port);
    } else if (sscanf(vec->ptr, "[%49[^]]]:%u%n", addr6, &port, &len) == 2 &&
               inet_pton(AF_INET6, addr6, &so->local_sa.sin6.sin6_addr) == 1) {
        so->local_sa.sin6.sin6_family = AF_INET6;
        so->local_sa.sin6.sin6_port = htons((uint16_t)port);
    } else if (sscanf(vec->ptr, "%u%n", &port, &len) == 1) {
        memset(&so->local_sa, 0, sizeof(so->local_sa));
        so->local_sa.sin.sin_family = AF_INET;
        so->local_sa.sin.sin_port = htons((uint16_t)port);
    } else {
        memset(&so->local_sa, 0, sizeof(so->local_sa));
        so->local_sa.sin.sin_family = AF_INET;
        port = 0;
        len = 0;
    }

    char ch = vec->ptr[len];
    so->is_tls = ch == 's';
    so->tls_redirect = ch == 'r';

    // 65535 is refused as well.
    if (port > 65534)
        return 0;
    return ch == '\0' || ch == 's' || ch == 'r' || ch == ',';
}

int parse_listening_port(const struct vec *vec, struct socket_entry *so) {
    // The mark ends the entry, right after the port (a digit) or after its "s"/"r" suffix,
    // which itself follows a digit.
    size_t n = vec != nullptr && vec->ptr != nullptr ? vec->len : 0;
    if (n < 2 || vec->ptr[n - 1] != 'p')
        return parse_port_string(vec, so);
    char entry[128];
    char last = vec->ptr[n - 2];
    bool after_port = last >= '0' && last <= '9';
    bool after_suffix =
        (last == 's' || last == 'r') && n >= 3 && vec->ptr[n - 3] >= '0' && vec->ptr[n - 3] <= '9';
    if ((!after_port && !after_suffix) || n - 1 >= sizeof(entry)) {
        memset(so, 0, sizeof(*so));
        so->sock = -1;
        return 0;
    }
    memcpy(entry, vec->ptr, n - 1);
    entry[n - 1] = '\0';
    struct vec unmarked = {entry, n - 1};
    if (!parse_port_string(&unmarked, so))
        return 0;
    so->proxy_protocol = 1;
    return 1;
}

int set_ports_option(hs_context *ctx) {
    const char *list = ctx->config[LISTENING_PORTS];
    struct vec vec;

    while (list != nullptr && (list = next_option(list, &vec, nullptr)) != nullptr) {
        struct socket_entry so;
        if (!parse_listening_port(&vec, &so)) {
            hs_cry(fc(ctx), "%s: %.*s: invalid port spec. Expecting list of: %s",
                   "set_ports_option", (int)vec.len, vec.ptr, kPortUsage);
            goto fail;
        }
        if (so.is_tls && ctx->tls_ctx == nullptr) {
            hs_cry(fc(ctx), "%s", "Cannot add SSL socket, is -ssl_certificate option set?");
            goto fail;
        }
        if (!open_listener(ctx, &so)) {
            int err = errno;
            hs_cry(fc(ctx), "%s: cannot bind to %.*s: %d (%s)", "set_ports_option", (int)vec.len,
                   vec.ptr, err, strerror(err));
            goto fail;
        }

        size_t n = (size_t)ctx->num_listeners + 1;
        struct socket_entry *listeners = static_cast<struct socket_entry *>(
            realloc(ctx->listeners, n * sizeof(struct socket_entry)));
        if (listeners == nullptr) {
            close(so.sock);
            goto fail;
        }
        ctx->listeners = listeners;
        uint16_t *ports =
            static_cast<uint16_t *>(realloc(ctx->listener_ports, n * sizeof(uint16_t)));
        if (ports == nullptr) {
            close(so.sock);
            goto fail;
        }
        ctx->listener_ports = ports;

        set_close_on_exec(so.sock, fc(ctx));
        ctx->listeners[ctx->num_listeners] = so;
        ctx->listener_ports[ctx->num_listeners] = (uint16_t)sockaddr_port(&so.local_sa);
        ctx->num_listeners++;
    }
    return 1;

fail:
    close_all_listening_sockets(ctx);
    return 0;
}

void close_all_listening_sockets(hs_context *ctx) {
    if (ctx == nullptr)
        return;
    for (int i = 0; i < ctx->num_listeners; i++) {
        if (ctx->listeners[i].sock != -1)
            close(ctx->listeners[i].sock);
        ctx->listeners[i].sock = -1;
    }
    ctx->num_listeners = 0;
    free(ctx->listeners);
    ctx->listeners = nullptr;
    free(ctx->listener_ports);
    ctx->listener_ports = nullptr;
}

extern "C" size_t hs_get_ports(const struct hs_context *ctx, size_t size, int *ports, int *ssl) {
    if (ctx == nullptr || ctx->listeners == nullptr || ctx->listener_ports == nullptr)
        return 0;
    size_t n = (size_t)(ctx->num_listeners > 0 ? ctx->num_listeners : 0);
    if (size < n)
        n = size;
    for (size_t i = 0; i < n; i++) {
        if (ports != nullptr)
            ports[i] = ctx->listener_ports[i];
        if (ssl != nullptr)
            ssl[i] = ctx->listeners[i].is_tls ? 1 : 0;
    }
    return n;
}

} // namespace tavrin
