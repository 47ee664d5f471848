// Upload throughput: a 100 MB request body sent with a Content-Length and the same body sent
// chunked (64 KiB, 1 KiB and 1-byte chunks), read by a handler through hs_read over loopback.
// Usage: build/chunked_upload [MEGABYTES] (default 100; the 1-byte run takes a tenth of it).
#include "tavrin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

// Runs as the begin_request callback, so the path in the request is not looked at. A read error
// ends the loop just as the end of the body does; the total is sent back as text so that upload()
// can tell a short read from a complete one.
int sink(struct hs_connection *conn) {
    // One buffer per worker thread: uploads handled in parallel do not overwrite each other, and
    // 64 KiB stay off the stack.
    static thread_local char buf[65536];
    long long total = 0;
    int n;
    while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
        total += n;
    char body[32];
    int len = snprintf(body, sizeof(body), "%lld", total);
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", len, body);
    return 1;
}

int connect_loopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (sockaddr *)&sa, sizeof(sa)) != 0) {
        perror("connect");
        exit(1);
    }
    // Head and body go out in separate sends; without this a small segment could wait for the
    // acknowledgement of the one before and distort the timing.
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return s;
}

// send may take less than it is given, so the loop moves on by what was accepted. MSG_NOSIGNAL
// turns a closed connection into an error that perror can report, instead of a SIGPIPE that ends
// the program silently.
void send_all(int s, const char *p, size_t n) {
    while (n > 0) {
        ssize_t k = send(s, p, n > (1 << 20) ? (1 << 20) : n, MSG_NOSIGNAL);
        if (k <= 0) {
            perror("send");
            exit(1);
        }
        p += k;
        n -= (size_t)k;
    }
}

// The body on the wire: as it is (Content-Length) or in chunks of the given size.
std::string wire_body(const std::string &body, size_t chunk) {
    if (chunk == 0)
        return body;
    std::string out;
    // Twelve bytes per chunk cover two CRLFs and up to eight hex digits; the extra chunk covers a
    // partial last one and the terminator.
    out.reserve(body.size() + (body.size() / chunk + 1) * 12);
    char line[32];
    for (size_t i = 0; i < body.size(); i += chunk) {
        // The last chunk holds what is left: 100000000 bytes in 65536-byte chunks give 1525 full
        // ones ("10000") and one of 57600 ("e100").
        size_t n = std::min(chunk, body.size() - i);
        int k = snprintf(line, sizeof(line), "%zx\r\n", n);
        out.append(line, (size_t)k);
        out.append(body, i, n);
        out += "\r\n";
    }
    // The zero-size chunk marks the end of the body; without it the server would keep waiting for
    // more.
    out += "0\r\n\r\n";
    return out;
}

// Best of three uploads, in seconds.
double upload(int port, const std::string &body, size_t chunk) {
    std::string head =
        chunk == 0
            ? "POST /sink HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
            : "POST /sink HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Built once, before the clock starts, so the cost of framing is not measured.
    std::string wire = wire_body(body, chunk);
    double best = 1e9;
    for (int round = 0; round < 3; round++) {
        int s = connect_loopback(port);
        auto t0 = std::chrono::steady_clock::now();
        send_all(s, head.data(), head.size());
        send_all(s, wire.data(), wire.size());
        std::string answer;
        char buf[256];
        // The connection may stay open after the answer, so the end is found by length: the blank
        // line plus as many characters as the expected count has digits, 9 for 100000000.
        while (answer.find("\r\n\r\n") == std::string::npos ||
               answer.size() < answer.find("\r\n\r\n") + 4 + std::to_string(body.size()).size()) {
            ssize_t n = recv(s, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            answer.append(buf, (size_t)n);
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        close(s);
        std::string got = answer.substr(answer.find("\r\n\r\n") + 4);
        if (got != std::to_string(body.size())) {
            fprintf(stderr, "the handler read %s bytes of %zu\n", got.c_str(), body.size());
            exit(1);
        }
        best = std::min(best, secs);
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    size_t mb = argc > 1 ? (size_t)atol(argv[1]) : 100;
    const char *options[] = {"listening_ports",   "127.0.0.1:0", "num_threads", "2",
                             "enable_keep_alive", "yes",         NULL};
    struct hs_callbacks cb;
    memset(&cb, 0, sizeof(cb));
    cb.begin_request = sink;
    struct hs_context *ctx = hs_start(&cb, NULL, options);
    if (ctx == NULL)
        return 1;
    int port = 0, tls = 0;
    // Port 0 in the options lets the system choose a free port, which is read back here.
    hs_get_ports(ctx, 1, &port, &tls);

    std::string body(mb * 1000 * 1000, '\0');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (char)('a' + i % 26);
    std::string small = body.substr(0, body.size() / 10);

    // Runs first because each chunked result below is divided by its rate.
    double with_length = upload(port, body, 0);
    printf("%-28s %8.1f MB/s  (%zu MB in %.3f s)\n", "Content-Length", mb / with_length, mb,
           with_length);
    const struct {
        const char *name;
        size_t chunk;
        const std::string *body;
    } runs[] = {{"chunked, 64 KiB chunks", 65536, &body},
                {"chunked, 1 KiB chunks", 1024, &body},
                {"chunked, 1-byte chunks", 1, &small}};
    for (auto &r : runs) {
        double secs = upload(port, *r.body, r.chunk);
        // Counts body bytes, not framing, so bodies of different size compare: 10 MB in 0.05 s is
        // 200 MB/s, or 0.50 x a baseline of 100 MB in 0.25 s.
        double rate = r.body->size() / 1e6 / secs;
        printf("%-28s %8.1f MB/s  (%zu MB in %.3f s), %.2f x Content-Length\n", r.name, rate,
               r.body->size() / 1000000, secs, rate / (mb / with_length));
    }
    hs_stop(ctx);
    return 0;
}
