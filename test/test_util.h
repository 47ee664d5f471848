// Helpers shared by the GoogleTest suites: servers on free loopback ports, raw sockets and
// running real clients (curl, openssl) as child processes.
#pragma once

#include "tavrin.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace test_util {

using Clock = std::chrono::steady_clock;

// True when the ECMAScript regular expression matches somewhere in text; *found is then its
// first group, or the whole match when it has none. Compiled once in test_util.cpp: <regex> is
// slow to compile and stays out of this header.
bool search_pattern(const std::string &text, const std::string &pattern, std::string *found);

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Descriptors open in this process (to prove that nothing leaks).
inline int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// Directory of the certificate fixture, as seen from test/ (the suites' working directory).
inline const char *cert_path() { return "../resources/ssl_cert.pem"; }

// A server started on port 0 (or the given ports) with extra options; stopped on destruction.
// Collects every message given to log_message unless the caller supplies callbacks.
struct TestServer {
    hs_context *ctx = nullptr;
    std::vector<int> ports;
    std::vector<int> tls;
    static std::mutex log_mutex;
    static std::vector<std::string> &log_lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static int collect_log(hs_connection *, const char *msg) {
        std::lock_guard<std::mutex> lock(log_mutex);
        log_lines().push_back(msg);
        return 1;
    }

    // opts: name/value pairs without the final NULL. listening_ports defaults to 127.0.0.1:0.
    bool start(std::vector<std::string> opts, const hs_callbacks *cb = nullptr,
               void *user_data = nullptr) {
        bool has_ports = false;
        for (size_t i = 0; i < opts.size(); i += 2)
            if (opts[i] == "listening_ports")
                has_ports = true;
        if (!has_ports) {
            opts.push_back("listening_ports");
            opts.push_back("127.0.0.1:0");
        }
        std::vector<const char *> list;
        for (auto &s : opts)
            list.push_back(s.c_str());
        list.push_back(nullptr);
        hs_callbacks local{};
        if (!cb) {
            local.log_message = collect_log;
            cb = &local;
        }
        ctx = hs_start(cb, user_data, list.data());
        if (!ctx)
            return false;
        int p[16], t[16];
        size_t n = hs_get_ports(ctx, 16, p, t);
        ports.assign(p, p + n);
        tls.assign(t, t + n);
        return true;
    }
    int port(size_t i = 0) const { return i < ports.size() ? ports[i] : 0; }
    void stop() {
        if (ctx)
            hs_stop(ctx);
        ctx = nullptr;
    }
    ~TestServer() { stop(); }
};
inline std::mutex TestServer::log_mutex;

inline std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lock(TestServer::log_mutex);
    return TestServer::log_lines();
}
inline bool log_contains(const std::string &needle) {
    for (auto &l : logged())
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

// Callbacks of a test server that answers from begin_request and collects its log messages.
inline hs_callbacks answering_with(int (*begin_request)(hs_connection *)) {
    hs_callbacks cb{};
    cb.begin_request = begin_request;
    cb.log_message = TestServer::collect_log;
    return cb;
}

namespace detail {
inline int connect_socket(int family, const sockaddr *to, socklen_t to_len, const sockaddr *from,
                          socklen_t from_len, int timeout_ms) {
    int s = socket(family, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if ((from != nullptr && bind(s, from, from_len) != 0) || connect(s, to, to_len) != 0) {
        close(s);
        return -1;
    }
    return s;
}
} // namespace detail

// Connects a plain TCP socket to 127.0.0.1:port, from the given source address when there is
// one (127.0.0.2, say); -1 on failure.
inline int connect_to(int port, int timeout_ms = 10000, const char *source = nullptr) {
    sockaddr_in sa{}, src{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (source != nullptr) {
        src.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &src.sin_addr) != 1)
            return -1;
    }
    return detail::connect_socket(AF_INET, (sockaddr *)&sa, sizeof(sa),
                                  source != nullptr ? (sockaddr *)&src : nullptr, sizeof(src),
                                  timeout_ms);
}

// Connects to [::1]:port; -1 on failure (also where IPv6 loopback is unusable).
inline int connect6_to(int port, int timeout_ms = 10000) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons((uint16_t)port);
    sa.sin6_addr = in6addr_loopback;
    return detail::connect_socket(AF_INET6, (sockaddr *)&sa, sizeof(sa), nullptr, 0, timeout_ms);
}

inline bool send_all(int s, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

// Reads until the peer closes (or the socket time-out expires).
inline std::string recv_all(int s) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue; // a signal (a CGI child's SIGCHLD, say) is not the end of the answer
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// Reads until the peer closes or deadline passes, whichever is first: what arrived, followed by
// "<still open>" when the deadline came first. Unlike recv_all, a connection that stays open
// cannot pass for one that was closed, and a shared deadline bounds a loop over many sockets.
inline std::string rest_until_close(int s, Clock::time_point deadline) {
    std::string out;
    char buf[8192];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        struct pollfd pfd = {s, POLLIN, 0};
        int r = left.count() > 0 ? poll(&pfd, 1, (int)left.count()) : 0;
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return out + "<still open>";
        ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return out; // closed (or reset)
        out.append(buf, (size_t)n);
    }
}

// Sends raw bytes to 127.0.0.1:port and returns everything the server sent until it closed.
inline std::string raw_request(int port, const std::string &request, int timeout_ms = 10000) {
    int s = connect_to(port, timeout_ms);
    if (s < 0)
        return "";
    send_all(s, request);
    std::string out = recv_all(s);
    close(s);
    return out;
}

// Runs a shell command; returns its standard output and stores the exit status.
inline std::string run(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// The status code of the first status line of a raw answer, or 0.
inline int status_of(const std::string &answer) {
    int code = 0;
    if (sscanf(answer.c_str(), "HTTP/%*d.%*d %d", &code) != 1)
        return 0;
    return code;
}

// The value of the first header called name in a raw answer's head, or "<none>".
inline std::string header_of(const std::string &answer, const std::string &name) {
    size_t head_end = answer.find("\r\n\r\n");
    size_t p = answer.find("\r\n" + name + ": ");
    if (p == std::string::npos || (head_end != std::string::npos && p > head_end))
        return "<none>";
    p += name.size() + 4;
    return answer.substr(p, answer.find("\r\n", p) - p);
}

// The body of a raw answer (after the first empty line).
inline std::string body_of(const std::string &answer) {
    size_t p = answer.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : answer.substr(p + 4);
}

// A program run as a child, its standard output and error read through one pipe. before_exec
// (when given) runs in the child just before the program replaces it: resource limits and
// signal dispositions, nothing that allocates.
struct ChildProcess {
    pid_t pid = -1;
    int out = -1;
    std::string seen; // everything read so far

    bool start(const std::vector<std::string> &args, void (*before_exec)(void *) = nullptr,
               void *arg = nullptr) {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            if (before_exec != nullptr)
                before_exec(arg);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        return pid > 0;
    }
    // Reads output until the pattern (an ECMAScript regular expression) matches, returning its
    // first group, or the whole match; "" when the time is up.
    std::string wait_for(const std::string &pattern, int seconds = 20) {
        std::string found;
        auto until = Clock::now() + std::chrono::seconds(seconds);
        while (!search_pattern(seen, pattern, &found) && Clock::now() < until) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = read(out, buf, sizeof(buf));
                if (n <= 0)
                    break;
                seen.append(buf, (size_t)n);
            }
        }
        return search_pattern(seen, pattern, &found) ? found : "";
    }
    // Reads the rest of the output, until the program closes it.
    void drain() {
        char buf[4096];
        ssize_t n;
        while ((n = read(out, buf, sizeof(buf))) > 0)
            seen.append(buf, (size_t)n);
    }
    // Sends sig (when non-zero) and waits; the exit status, or -1 when the program did not exit
    // by itself in time (it is killed then) or ended by a signal.
    int finish(int sig, int seconds = 20) {
        if (pid <= 0)
            return -1;
        if (sig != 0)
            kill(pid, sig);
        for (int i = 0; i < seconds * 100; i++) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
    }
    ~ChildProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
};

} // namespace test_util
