/* A small embedding program in plain C: serves a directory until it gets
 * SIGTERM or SIGINT. Usage: static_server DOCUMENT_ROOT [PORTS [THREADS [CERTIFICATE]]]
 * Prints "listening on port N" for each bound port (PORTS may ask for port 0; a port with the
 * "s" suffix needs CERTIFICATE, a PEM file with certificate and key). */
#include "tavrin.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

static int log_to_stderr(struct hs_connection *conn, const char *message) {
    (void)conn;
    fprintf(stderr, "%s\n", message);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DOCUMENT_ROOT [PORTS [THREADS [CERTIFICATE]]]\n", argv[0]);
        return 2;
    }
    const char *options[] = {"document_root",
                             argv[1],
                             "listening_ports",
                             argc > 2 ? argv[2] : "127.0.0.1:0",
                             "num_threads",
                             argc > 3 ? argv[3] : "16",
                             "enable_keep_alive",
                             "yes",
                             argc > 4 ? "ssl_certificate" : NULL,
                             argc > 4 ? argv[4] : NULL,
                             NULL};
    struct hs_callbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.log_message = log_to_stderr;

    /* The server's threads inherit this mask, so the stop signal waits for sigwait below
     * instead of landing on any thread of the process. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

    struct hs_context *ctx = hs_start(&callbacks, NULL, options);
    if (ctx == NULL)
        return 1;

    int ports[8], tls[8];
    size_t n = hs_get_ports(ctx, 8, ports, tls);
    for (size_t i = 0; i < n; i++)
        printf("listening on port %d\n", ports[i]);
    fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    hs_stop(ctx);
    return 0;
}
