// WebSocket load for the benchmark (loopback only, bounded in time and count).
//   ws_load echo PORT CONNECTIONS SECONDS SIZE
//       one thread per connection sends a masked text frame of SIZE bytes and waits for its
//       echo, again and again; prints "echoes/s N".
//   ws_load idle PORT COUNT
//       opens COUNT WebSockets and leaves them idle, then times a plain HTTP request on a new
//       connection, then has every idle WebSocket echo one frame; prints what it saw.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_port(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(s);
        return -1;
    }
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    timeval tv{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return s;
}

bool send_all(int s, const char *p, size_t n) {
    while (n > 0) {
        ssize_t r = send(s, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool recv_exact(int s, char *p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(s, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// Opens a WebSocket on port; -1 when the server did not answer 101.
int open_ws(int port) {
    int s = connect_port(port);
    if (s < 0)
        return -1;
    static const char req[] =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(s, req, sizeof(req) - 1)) {
        close(s);
        return -1;
    }
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1)
        head += c;
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A masked text frame (a fixed key is fine for a load generator).
std::string make_frame(size_t n) {
    std::string f;
    f += (char)0x81;
    if (n < 126) {
        f += (char)(0x80 | n);
    } else if (n <= 0xffff) {
        f += (char)(0x80 | 126);
        f += (char)(n >> 8);
        f += (char)n;
    } else {
        f += (char)(0x80 | 127);
        for (int i = 7; i >= 0; i--)
            f += (char)((uint64_t)n >> (8 * i));
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(key, 4);
    for (size_t i = 0; i < n; i++)
        f += (char)(('a' + i % 26) ^ key[i % 4]);
    return f;
}

// Reads one unmasked server frame of the expected payload size.
bool read_echo(int s, size_t n, std::vector<char> &buf) {
    char h[10];
    if (!recv_exact(s, h, 2))
        return false;
    size_t len = (unsigned char)h[1] & 0x7f;
    if (len == 126) {
        if (!recv_exact(s, h + 2, 2))
            return false;
        len = ((unsigned char)h[2] << 8) | (unsigned char)h[3];
    } else if (len == 127) {
        if (!recv_exact(s, h + 2, 8))
            return false;
        len = 0;
        for (int i = 2; i < 10; i++)
            len = (len << 8) | (unsigned char)h[i];
    }
    buf.resize(len);
    return len == n && recv_exact(s, buf.data(), len);
}

int echo_mode(int port, int conns, double seconds, size_t size) {
    std::atomic<long> total{0};
    std::atomic<int> failed{0};
    std::string frame = make_frame(size);
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; i++) {
        threads.emplace_back([&] {
            int s = open_ws(port);
            if (s < 0) {
                failed++;
                return;
            }
            std::vector<char> buf;
            long n = 0;
            while (Clock::now() < end) {
                if (!send_all(s, frame.data(), frame.size()) || !read_echo(s, size, buf)) {
                    failed++;
                    break;
                }
                n++;
            }
            total += n;
            close(s);
        });
    }
    for (auto &t : threads)
        t.join();
    printf("echoes/s %.0f\n", total.load() / seconds);
    if (failed.load())
        printf("failed connections %d\n", failed.load());
    return failed.load() ? 1 : 0;
}

int idle_mode(int port, int count) {
    std::vector<int> socks;
    auto t0 = Clock::now();
    for (int i = 0; i < count; i++) {
        int s = open_ws(port);
        if (s < 0) {
            printf("opened %d of %d WebSockets (errno %d)\n", i, count, errno);
            break;
        }
        socks.push_back(s);
    }
    double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
    printf("open idle WebSockets %zu (in %.1f s)\n", socks.size(), open_s);
    // Let the server settle with all of them idle, then ask for the memory figure.
    sleep(1);
    printf("ready\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof(line), stdin) == nullptr) {
        // No one asks: go on.
    }

    // A new plain HTTP client while all of them are open.
    auto t1 = Clock::now();
    int h = connect_port(port);
    static const char get[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char buf[512];
    ssize_t got = h >= 0 && send_all(h, get, sizeof(get) - 1) ? recv(h, buf, sizeof(buf), 0) : -1;
    double http_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
    printf("new HTTP client answered in %.2f ms (%s)\n", http_ms,
           got > 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0 ? "200" : "no answer");
    if (h >= 0)
        close(h);

    // Every idle one still echoes.
    std::string frame = make_frame(16);
    std::vector<char> rbuf;
    size_t echoed = 0;
    auto t2 = Clock::now();
    for (int s : socks)
        send_all(s, frame.data(), frame.size());
    for (int s : socks)
        echoed += read_echo(s, 16, rbuf) ? 1 : 0;
    printf("still echoing %zu of %zu (in %.2f s)\n", echoed, socks.size(),
           std::chrono::duration<double>(Clock::now() - t2).count());
    for (int s : socks)
        close(s);
    return echoed == socks.size() && (int)socks.size() == count ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 6 && strcmp(argv[1], "echo") == 0)
        return echo_mode(atoi(argv[2]), atoi(argv[3]), atof(argv[4]), (size_t)atol(argv[5]));
    if (argc >= 4 && strcmp(argv[1], "idle") == 0)
        return idle_mode(atoi(argv[2]), atoi(argv[3]));
    fprintf(stderr, "usage: ws_load echo PORT CONNECTIONS SECONDS SIZE | idle PORT COUNT\n");
    return 2;
}
