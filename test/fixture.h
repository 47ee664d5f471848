// Fixtures of the unit suites, which drive the library's internal tier without server threads:
// a temporary directory, a log capture, and a connection on one end of a socket pair. The
// answer parsers (status_of, body_of, header_of) and the server helpers are in test_util.h.
#pragma once

#include "engine/engine.h"
#include "http/http.h"
#include "internal.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace test_util {

// A fresh directory under /tmp, removed with everything in it when the fixture goes.
struct TempDir {
    std::string path;
    explicit TempDir(const char *prefix = "tavrin") {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(&tmpl[0]));
        path = tmpl;
    }
    ~TempDir() { EXPECT_EQ(0, system(("rm -rf '" + path + "'").c_str())); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // The path of name inside the directory.
    std::string file(const std::string &name) const { return path + "/" + name; }
    // Writes content to name (relative to the directory) and returns its path.
    std::string write(const std::string &name, const std::string &content) const {
        std::string p = file(name);
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr) << p;
        if (f != nullptr) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        return p;
    }
    // Makes the subdirectory name and returns its path.
    std::string mkdir(const std::string &name) const {
        std::string p = file(name);
        EXPECT_EQ(0, ::mkdir(p.c_str(), 0755)) << p;
        return p;
    }
};

// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Messages given to the log_message callback of the contexts that use LogCapture::collect.
// One list for the process: take() empties it, so a test starts with take() to see only its own.
struct LogCapture {
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> l;
        return l;
    }
    // A log_message callback: keeps the message and stops the file write.
    static int collect(hs_connection *, const char *msg) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(msg);
        return 1;
    }
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> out;
        out.swap(lines());
        return out;
    }
    static bool contains(const std::string &needle) {
        std::lock_guard<std::mutex> lock(mutex());
        for (const std::string &l : lines())
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

// A zeroed server context and a connection record with its receive buffer, whose socket is one
// end of a socket pair: what the library writes is read back from peer. Option values given to
// set() are owned here (a value assigned to ctx.config directly stays the caller's); the context
// logs into LogCapture, which starts empty.
struct ConnPair {
    hs_context ctx;
    hs_connection *conn = nullptr;
    int peer = -1;
    std::vector<std::string> values = std::vector<std::string>(tavrin::NUM_OPTIONS);

    ConnPair() {
        memset(&ctx, 0, sizeof(ctx));
        ctx.ctx_kind = tavrin::CTX_SERVER;
        ctx.callbacks.log_message = LogCapture::collect;
        pthread_mutex_init(&ctx.context_mutex, nullptr);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            abort();
        // A read that should not happen fails after a while instead of hanging the test.
        struct timeval tv = {5, 0};
        setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        conn = static_cast<hs_connection *>(
            calloc(1, sizeof(hs_connection) + tavrin::MAX_REQUEST_SIZE));
        if (conn == nullptr)
            abort();
        conn->ctx = &ctx;
        conn->buf = reinterpret_cast<char *>(conn + 1);
        conn->buf_size = tavrin::MAX_REQUEST_SIZE;
        conn->req.status_code = -1;
        conn->request_info.content_length = -1;
        conn->conn_socket.sock = sv[0];
        pthread_mutex_init(&conn->mutex, nullptr);
        peer = sv[1];
        LogCapture::take();
    }
    ~ConnPair() {
        if (conn->conn_socket.sock != -1)
            close(conn->conn_socket.sock);
        if (peer != -1)
            close(peer);
        pthread_mutex_destroy(&conn->mutex);
        free(conn);
        pthread_mutex_destroy(&ctx.context_mutex);
    }
    ConnPair(const ConnPair &) = delete;
    ConnPair &operator=(const ConnPair &) = delete;

    void set(int index, const char *value) {
        values[index] = value != nullptr ? value : "";
        ctx.config[index] = value != nullptr ? &values[index][0] : nullptr;
        tavrin::load_settings(&ctx);
    }
    // Sends bytes to the library's end, as a client would.
    void send(const std::string &s) {
        ASSERT_EQ(::send(peer, s.data(), s.size(), 0), (ssize_t)s.size());
    }
    void close_peer() {
        close(peer);
        peer = -1;
    }
    // Parses head into the connection's buffer and request record, as the worker does.
    void parse(const std::string &head) {
        ASSERT_LT(head.size(), (size_t)tavrin::MAX_REQUEST_SIZE);
        memcpy(conn->buf, head.c_str(), head.size() + 1);
        ASSERT_GT(tavrin::parse_http_message(conn->buf, (int)head.size() + 1, &conn->request_info),
                  0);
        conn->req.method = tavrin::method_of(conn->request_info.request_method);
    }
    // What the library has written so far, without waiting.
    std::string drain() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
    // Closes the library's end and returns everything that was written to it.
    std::string answer() {
        close(conn->conn_socket.sock);
        conn->conn_socket.sock = -1;
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(peer, buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
};

} // namespace test_util
