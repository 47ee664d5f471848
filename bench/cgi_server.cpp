// A server for the CGI benchmark: serves a directory (its *.cgi files run as programs) with 16
// workers, after filling BALLAST megabytes of its own memory, so that the cost of starting a
// program can be compared between a small and a large server process.
// Usage: build/cgi_server DOCUMENT_ROOT [BALLAST_MB]; prints "listening on port N", runs until
// SIGTERM or SIGINT.
#include "tavrin.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_now;

void on_signal(int) { stop_now = 1; }

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DOCUMENT_ROOT [BALLAST_MB]\n", argv[0]);
        return 2;
    }
    size_t ballast_mb = argc > 2 ? strtoul(argv[2], nullptr, 10) : 0;
    // Touched page by page, so that it is resident and in the page tables.
    char *ballast = ballast_mb > 0 ? static_cast<char *>(malloc(ballast_mb << 20)) : nullptr;
    if (ballast_mb > 0 && ballast == nullptr)
        return 1;
    for (size_t i = 0; i < (ballast_mb << 20); i += 4096)
        ballast[i] = (char)i;

    const char *options[] = {"document_root",     argv[1],       "listening_ports",
                             "127.0.0.1:0",       "num_threads", "16",
                             "enable_keep_alive", "yes",         nullptr};
    hs_callbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    hs_context *ctx = hs_start(&callbacks, nullptr, options);
    if (ctx == nullptr)
        return 1;
    int ports[1], tls[1];
    if (hs_get_ports(ctx, 1, ports, tls) == 1)
        printf("listening on port %d\n", ports[0]);
    fflush(stdout);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    while (!stop_now)
        pause();
    hs_stop(ctx);
    free(ballast);
    return 0;
}
