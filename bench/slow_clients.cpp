// A normal client's latency while slowhttptest holds many slow connections against a server of
// 50 workers: a slow-header attack (heads that never end) and a slow-body attack (POST bodies
// sent a few bytes at a time to a handler that reads them). The probe opens a new connection
// for each request, every 10 ms, and reports p50, p99 and the worst; figures, not a test.
// Usage: build/slow_clients [CONNECTIONS] [ATTACK_SECONDS] [REQUEST_TIMEOUT_MS]
// (defaults 1000, 30 and the server's own default time-out)
#include "tavrin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int handler(struct hs_connection *conn) {
    const struct hs_request_info *ri = hs_get_request_info(conn);
    if (strcmp(ri->uri, "/echo") == 0) {
        char buf[8192];
        while (hs_read(conn, buf, sizeof(buf)) > 0) {
            // the body is read and dropped
        }
        hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        return 1;
    }
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nprobe");
    return 1;
}

int quiet_log(struct hs_connection *, const char *) { return 1; }

// One request on a new connection: its time in milliseconds, or -1 when it failed or took
// more than 5 s.
double probe_once(int port) {
    auto t0 = Clock::now();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    struct timeval tv = {5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double ms = -1;
    static const char req[] = "GET /probe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (connect(s, (sockaddr *)&sa, sizeof(sa)) == 0 &&
        send(s, req, sizeof(req) - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof(req) - 1)) {
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = recv(s, buf, sizeof(buf), 0)) > 0)
            got.append(buf, (size_t)n);
        if (n == 0 && got.find("\r\n\r\nprobe") != std::string::npos)
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    close(s);
    return ms;
}

struct Figures {
    size_t requests = 0, failed = 0;
    double p50 = 0, p99 = 0, max = 0;
};

Figures probe_for(int port, double seconds) {
    std::vector<double> ok;
    Figures f;
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        double ms = probe_once(port);
        f.requests++;
        if (ms < 0)
            f.failed++;
        else
            ok.push_back(ms);
        usleep(10 * 1000);
    }
    if (!ok.empty()) {
        std::sort(ok.begin(), ok.end());
        f.p50 = ok[ok.size() / 2];
        f.p99 = ok[std::min(ok.size() - 1, ok.size() * 99 / 100)];
        f.max = ok.back();
    }
    return f;
}

pid_t start_attack(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        // slowhttptest's own report is kept apart from the figures.
        freopen("/dev/null", "w", stdout);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void report(const char *what, const Figures &f) {
    printf("| %-30s | %6zu | %6zu | %8.2f | %8.2f | %8.2f |\n", what, f.requests, f.failed, f.p50,
           f.p99, f.max);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    int connections = argc > 1 ? atoi(argv[1]) : 1000;
    int attack_seconds = argc > 2 ? atoi(argv[2]) : 30;
    const char *timeout_ms = argc > 3 ? argv[3] : "30000";
    // slowhttptest needs a descriptor per connection; it inherits this limit.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    signal(SIGPIPE, SIG_IGN);

    struct hs_callbacks cb;
    memset(&cb, 0, sizeof(cb));
    cb.begin_request = handler;
    cb.log_message = quiet_log;
    const char *options[] = {"listening_ports",   "127.0.0.1:0", "num_threads", "50",
                             "enable_keep_alive", "yes",         nullptr};
    struct hs_context *ctx = hs_start(&cb, nullptr, options);
    if (ctx == nullptr) {
        fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    int port = 0, tls = 0;
    hs_get_ports(ctx, 1, &port, &tls);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string conns = std::to_string(connections), length = std::to_string(attack_seconds);

    printf("%d slow connections for %d s against 50 workers, request_timeout_ms %s; probe: a "
           "new connection per request, every 10 ms (milliseconds)\n\n",
           connections, attack_seconds, timeout_ms);
    printf("| %-30s | %6s | %6s | %8s | %8s | %8s |\n", "phase", "reqs", "failed", "p50", "p99",
           "max");
    printf("|%s|--------|--------|----------|----------|----------|\n",
           std::string(32, '-').c_str());
    report("no attack", probe_for(port, 5));

    struct {
        const char *name;
        std::vector<std::string> args;
    } attacks[] = {
        // -H: heads that never end, a header line every 10 s.
        {"slow headers (slowloris)",
         {"slowhttptest", "-H", "-c", conns, "-r", "500", "-i", "10", "-x", "24", "-p", "3", "-l",
          length, "-t", "GET", "-u", base + "/"}},
        // -B: a POST body of 8 KiB announced, sent a few bytes every 10 s, to a reader.
        {"slow body (R-U-Dead-Yet)",
         {"slowhttptest", "-B",   "-c", conns, "-r", "500",  "-i", "10",   "-x", "10",
          "-s",           "8192", "-p", "3",   "-l", length, "-t", "POST", "-u", base + "/echo"}},
    };
    for (auto &a : attacks) {
        pid_t pid = start_attack(a.args);
        // Let the attack open its connections (500 per second) before measuring.
        sleep((unsigned)(connections / 500 + 2));
        report(a.name, probe_for(port, attack_seconds - connections / 500.0 - 4));
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) == 127)
            printf("(slowhttptest did not run: is it installed?)\n");
        sleep(2);
    }
    report("after the attacks", probe_for(port, 3));
    hs_stop(ctx);
    return 0;
}
