// The embedding program that bench/engine.sh measures: one process per way of using the library.
// Usage: engine_server MODE DOCUMENT_ROOT PORTS THREADS [CERTIFICATE]
//   static   serves DOCUMENT_ROOT, no per-request callbacks
//   begin0   the same through a begin_request callback that returns 0
//   handler  no document root; a URI handler on /hello answers 13 bytes
//   attack   serves DOCUMENT_ROOT, a URI handler on /echo that reads the whole body and the
//            /hello handler (the attacks' probe, which needs a worker)
// More options come from the environment: TAVRIN_OPTS="name=value name=value" (event_loops,
// body bounds...). Prints "listening on port N" for each bound port and serves until SIGTERM.
#include "tavrin.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

int log_to_stderr(struct hs_connection *, const char *message) {
    fprintf(stderr, "%s\n", message);
    return 1;
}

int begin_nothing(struct hs_connection *) { return 0; }

int hello(struct hs_connection *conn, void *) {
    static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                 "Content-Length: 13\r\n\r\nHello, world!";
    hs_write(conn, answer, sizeof(answer) - 1);
    return 1;
}

int echo(struct hs_connection *conn, void *) {
    char buf[8192];
    while (hs_read(conn, buf, sizeof(buf)) > 0) {
    }
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr,
                "usage: %s static|begin0|handler|attack DOCUMENT_ROOT PORTS THREADS "
                "[CERTIFICATE]\n",
                argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    std::vector<std::string> opts = {"listening_ports",   argv[3], "num_threads", argv[4],
                                     "enable_keep_alive", "yes"};
    if (mode != "handler") {
        opts.push_back("document_root");
        opts.push_back(argv[2]);
    }
    if (argc > 5) {
        opts.push_back("ssl_certificate");
        opts.push_back(argv[5]);
    }
    if (const char *extra = getenv("TAVRIN_OPTS")) {
        std::string all = extra;
        size_t p = 0;
        while (p < all.size()) {
            size_t end = all.find(' ', p);
            if (end == std::string::npos)
                end = all.size();
            std::string item = all.substr(p, end - p);
            size_t eq = item.find('=');
            if (eq != std::string::npos) {
                opts.push_back(item.substr(0, eq));
                opts.push_back(item.substr(eq + 1));
            } else if (!item.empty()) {
                fprintf(stderr, "TAVRIN_OPTS: %s is not name=value\n", item.c_str());
                return 2;
            }
            p = end + 1;
        }
    }
    std::vector<const char *> list;
    for (auto &o : opts)
        list.push_back(o.c_str());
    list.push_back(nullptr);

    struct hs_callbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.log_message = log_to_stderr;
    if (mode == "begin0")
        callbacks.begin_request = begin_nothing;

    // The server's threads inherit this mask, so the stop signal waits for sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    struct hs_context *ctx = hs_start(&callbacks, nullptr, list.data());
    if (ctx == nullptr)
        return 1;
    if (mode == "handler")
        hs_set_request_handler(ctx, "/hello", hello, nullptr);
    if (mode == "attack") {
        hs_set_request_handler(ctx, "/echo", echo, nullptr);
        hs_set_request_handler(ctx, "/hello", hello, nullptr);
    }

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
