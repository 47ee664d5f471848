/* The smallest useful embedding: a begin_request callback that answers "/hello" and a URI
 * handler for the "/api/" tree that echoes the query string; everything else is served from the
 * directory given. Usage: hello [DOCUMENT_ROOT [PORTS]] (PORTS defaults to 127.0.0.1:0).
 * Prints "listening on port N" for each bound port and serves until SIGTERM or SIGINT. */
#include "tavrin.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

static int on_request(struct hs_connection *conn) {
    const struct hs_request_info *ri = hs_get_request_info(conn);
    if (strcmp(ri->uri, "/hello") != 0)
        return 0; /* not ours: handlers and files get their turn */
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
                    "Hello, world\n");
    return 1;
}

static int on_api(struct hs_connection *conn, void *data) {
    const struct hs_request_info *ri = hs_get_request_info(conn);
    const char *query = ri->query_string != NULL ? ri->query_string : "";
    hs_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
              "%s %s?%s\n",
              (int)(strlen((const char *)data) + strlen(ri->uri) + strlen(query) + 3),
              (const char *)data, ri->uri, query);
    return 1;
}

int main(int argc, char **argv) {
    const char *options[] = {"document_root",
                             argc > 1 ? argv[1] : ".",
                             "listening_ports",
                             argc > 2 ? argv[2] : "127.0.0.1:0",
                             "enable_keep_alive",
                             "yes",
                             NULL};
    struct hs_callbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.begin_request = on_request;

    /* Signals are blocked before the server threads start, so only sigwait sees them. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    struct hs_context *ctx = hs_start(&callbacks, NULL, options);
    if (ctx == NULL)
        return 1;
    hs_set_request_handler(ctx, "/api/**", on_api, (void *)"api");

    int ports[8], tls[8];
    size_t n = hs_get_ports(ctx, 8, ports, tls);
    for (size_t i = 0; i < n; i++)
        printf("listening on port %d\n", ports[i]);
    fflush(stdout);

    int sig;
    sigwait(&stop, &sig);
    hs_stop(ctx);
    return 0;
}
