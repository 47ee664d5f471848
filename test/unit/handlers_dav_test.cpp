// PUT, DELETE and MKCOL called directly on a connection whose socket is one end of a socket
// pair (authorization is dispatch's business): what lands on disk, what is kept, and the
// answers, including bodies that end early and paths that try to leave the root.
#include "engine/engine.h"
#include "handlers/handlers.h"
#include "http/http.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace handlers_dav_test {

using namespace tavrin;

namespace {

struct Dav : ::testing::Test {
    hs_context ctx{};
    hs_connection *conn = nullptr;
    int peer = -1;
    std::string base, root;

    void SetUp() override {
        pthread_mutex_init(&ctx.context_mutex, nullptr);
        ctx.ctx_kind = CTX_SERVER;
        set(DECODE_URL, "yes");
        char tmpl[] = "/tmp/hdavXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base + "/root";
        mkdir(root.c_str(), 0755);
        set(DOCUMENT_ROOT, root.c_str());
        conn = (hs_connection *)calloc(1, sizeof(hs_connection) + MAX_REQUEST_SIZE);
        ASSERT_NE(conn, nullptr);
        conn->ctx = &ctx;
        conn->buf = (char *)(conn + 1);
        conn->buf_size = MAX_REQUEST_SIZE;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        conn->conn_socket.sock = sv[0];
        peer = sv[1];
    }
    void TearDown() override {
        close(conn->conn_socket.sock);
        if (peer >= 0)
            close(peer);
        free(conn);
        for (int i = 0; i < NUM_OPTIONS; i++)
            free(ctx.config[i]);
        pthread_mutex_destroy(&ctx.context_mutex);
        std::string cmd = "chmod -R u+rwx '" + base + "' 2>/dev/null; rm -rf '" + base + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void set(int index, const char *value) {
        free(ctx.config[index]);
        ctx.config[index] = value != nullptr ? strdup(value) : nullptr;
        load_settings(&ctx);
    }
    static void write_file(const std::string &p, const std::string &content) {
        FILE *f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr) << p;
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    static std::string read_file(const std::string &p) {
        std::string out;
        FILE *f = fopen(p.c_str(), "rb");
        if (f == nullptr)
            return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }
    static bool exists(const std::string &p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    // The names in dir, one a line, sorted.
    static std::string names_in(const std::string &dir) {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        std::string out;
        for (auto &n : names)
            out += n + "\n";
        return out;
    }
    // Parses the head into the connection as the worker does, sends the body from the peer (closing
    // the peer's side when close_body is set) and calls the handler with root + URI. Returns
    // everything written.
    std::string call(void (*handler)(hs_connection *, const char *), const std::string &method,
                     const std::string &uri, const std::string &headers = "",
                     const std::string &body = "", bool close_body = false) {
        std::string head = method + " " + uri + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n";
        memset(&conn->request_info, 0, sizeof(conn->request_info));
        conn->req.status_code = -1;
        conn->req.force_close = 0;
        conn->req.body_bytes_read = 0;
        conn->req.body_bytes_sent = 0;
        memcpy(conn->buf, head.c_str(), head.size() + 1);
        int n = parse_http_message(conn->buf, (int)head.size() + 1, &conn->request_info);
        EXPECT_GT(n, 0) << head;
        conn->req.method = method_of(conn->request_info.request_method);
        conn->head_len = conn->buffered_len = n;
        // The framing the engine derives from the head: a length, chunked, or none.
        const char *cl = get_header(conn, "Content-Length");
        const char *expect = get_header(conn, "Expect");
        conn->req.chunked = get_header(conn, "Transfer-Encoding") != nullptr;
        conn->req.body_length = conn->req.chunked ? INT64_MAX : cl != nullptr ? atoll(cl) : 0;
        conn->request_info.content_length = cl != nullptr ? atoll(cl) : -1;
        conn->req.continue_owed = expect != nullptr && strcmp(expect, "100-continue") == 0;
        conn->req.bytes_written = 0;
        if (!body.empty()) {
            EXPECT_EQ(write(peer, body.data(), body.size()), (ssize_t)body.size());
        }
        if (close_body)
            shutdown(peer, SHUT_WR);
        std::string path = root + conn->request_info.uri;
        handler(conn, path.c_str());
        std::string out;
        char buf[4096];
        ssize_t got;
        while ((got = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            out.append(buf, (size_t)got);
        return out;
    }
    static int status(const std::string &answer) {
        int code = 0;
        return sscanf(answer.c_str(), "HTTP/1.1 %d", &code) == 1 ? code : 0;
    }
    static std::string length(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }
};

TEST_F(Dav, PutCreatesParentsThenReplaces) {
    std::string answer = call(put_file, "PUT", "/a/b/c.txt", length(5), "first");
    EXPECT_EQ(status(answer), 201) << answer;
    EXPECT_NE(answer.find("201 Created"), std::string::npos);
    EXPECT_EQ(read_file(root + "/a/b/c.txt"), "first");
    answer = call(put_file, "PUT", "/a/b/c.txt", length(3), "new");
    EXPECT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(read_file(root + "/a/b/c.txt"), "new");
    EXPECT_EQ(conn->req.status_code, 200);

    // A path ending in "/" makes directories only; an existing directory is left alone.
    EXPECT_EQ(status(call(put_file, "PUT", "/x/y/", length(0))), 201);
    struct stat st;
    EXPECT_TRUE(stat((root + "/x/y").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_EQ(status(call(put_file, "PUT", "/x/y", length(4), "data")), 200);
    EXPECT_TRUE(stat((root + "/x/y").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    // No file of the temporary kind is left behind.
    std::string listing;
    DIR *d = opendir((root + "/a/b").c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            listing += std::string(e->d_name) + "\n";
    closedir(d);
    EXPECT_EQ(listing, "c.txt\n");
}

TEST_F(Dav, RangedPutWritesInPlaceAndKeepsTheRest) {
    write_file(root + "/r.txt", "0123456789ABCDEFGHIJ");
    struct Case {
        const char *range;
        const char *after;
    };
    const Case cases[] = {
        {"bytes=10-12/20", "0123456789xyzDEFGHIJ"}, // the form this server has always taken
        {"bytes 2-4/20", "01xyz56789xyzDEFGHIJ"},   // RFC 9110 14.4
        {"bytes=18-", "01xyz56789xyzDEFGHxyz"},     // past the end: the file grows
    };
    for (const Case &c : cases) {
        std::string answer = call(put_file, "PUT", "/r.txt",
                                  length(3) + "Content-Range: " + c.range + "\r\n", "xyz");
        EXPECT_EQ(status(answer), 206) << c.range << answer;
        EXPECT_EQ(read_file(root + "/r.txt"), c.after) << c.range;
    }
}

TEST_F(Dav, ExpectContinueGetsTheInterimAnswerFirst) {
    std::string answer =
        call(put_file, "PUT", "/e.txt", length(4) + "Expect: 100-continue\r\n", "body");
    EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n", 0), 0u)
        << answer;
    EXPECT_EQ(read_file(root + "/e.txt"), "body");
}

TEST_F(Dav, FailedPutKeepsTheEarlierContent) {
    write_file(root + "/keep.txt", "earlier content");
    // The body ends (the client goes away) 10 bytes short of its length.
    std::string answer = call(put_file, "PUT", "/keep.txt", length(20), "0123456789", true);
    EXPECT_EQ(status(answer), 500) << answer;
    EXPECT_EQ(read_file(root + "/keep.txt"), "earlier content");
    // A new file is not created half-written either.
    close(peer);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(conn->conn_socket.sock);
    conn->conn_socket.sock = sv[0];
    peer = sv[1];
    answer = call(put_file, "PUT", "/new.txt", length(20), "0123456789", true);
    EXPECT_EQ(status(answer), 500) << answer;
    EXPECT_FALSE(exists(root + "/new.txt"));
    EXPECT_EQ(status(call(put_file, "PUT", "/nolen.txt")), 411);
    // Neither failed body left its temporary file beside the target.
    EXPECT_EQ(names_in(root), "keep.txt\n");
}

// A large body goes from the socket to the file without passing through the server's buffers:
// all of it arrives, and one cut short still leaves the earlier content.
TEST_F(Dav, LargePutArrivesWholeOrNotAtAll) {
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + i / 4096);
    struct Case {
        size_t sent;
        int status;
    };
    const Case cases[] = {{big.size(), 201}, {big.size() - 1000, 500}};
    for (const Case &c : cases) {
        std::thread writer([&] {
            size_t off = 0;
            while (off < c.sent) {
                ssize_t n = write(peer, big.data() + off, c.sent - off);
                if (n <= 0)
                    break;
                off += (size_t)n;
            }
            shutdown(peer, SHUT_WR);
        });
        std::string answer = call(put_file, "PUT", "/big.bin", length(big.size()));
        writer.join();
        EXPECT_EQ(status(answer), c.status) << answer;
        // A fresh socket pair for the next case: this one's peer side is shut.
        close(peer);
        close(conn->conn_socket.sock);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        conn->conn_socket.sock = sv[0];
        peer = sv[1];
    }
    EXPECT_TRUE(read_file(root + "/big.bin") == big); // the cut second body changed nothing
}

TEST_F(Dav, WriteMethodsRefuseBadPaths) {
    std::string long_name(300, 'n');
    mkdir((base + "/outside").c_str(), 0755);
    ASSERT_EQ(symlink((base + "/outside").c_str(), (root + "/out").c_str()), 0);
    write_file(root + "/plain.txt", "plain");
    struct Case {
        void (*handler)(hs_connection *, const char *);
        const char *method;
        std::string uri;
        int status;
    };
    const Case cases[] = {
        {put_file, "PUT", "/" + long_name, 414},
        {put_file, "PUT", "/d/" + long_name + "/f", 414},
        {mkcol, "MKCOL", "/" + long_name, 414},
        {put_file, "PUT", "/out/escaped.txt", 403}, // through a link to outside the root
        {mkcol, "MKCOL", "/out/newdir", 403},
        {put_file, "PUT", "/plain.txt/below", 409}, // a parent is a file
    };
    for (const Case &c : cases) {
        bool put = c.handler == put_file;
        std::string answer = call(c.handler, c.method, c.uri, put ? length(1) : "", put ? "x" : "");
        EXPECT_EQ(status(answer), c.status) << c.method << " " << c.uri << answer;
    }
    EXPECT_FALSE(exists(base + "/outside/escaped.txt"));
    EXPECT_FALSE(exists(base + "/outside/newdir"));
}

TEST_F(Dav, MkcolStatuses) {
    write_file(root + "/file", "f");
    struct Case {
        const char *uri;
        std::string headers;
        int status;
    };
    const Case cases[] = {
        {"/col", "", 201},
        {"/col", "", 405},         // exists now
        {"/col/", "", 405},        // the same, named as a collection
        {"/file", "", 405},        // a plain file is there
        {"/missing/col", "", 409}, // the parent does not exist
        {"/body", length(5), 415}, // a body this server does not understand
        {"/chunked", "Transfer-Encoding: chunked\r\n", 415},
    };
    for (const Case &c : cases) {
        std::string answer = call(mkcol, "MKCOL", c.uri, c.headers);
        EXPECT_EQ(status(answer), c.status) << c.uri << answer;
        EXPECT_EQ(conn->req.status_code, c.status) << c.uri;
    }
    struct stat st;
    EXPECT_TRUE(stat((root + "/col").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_FALSE(exists(root + "/body"));

    chmod(root.c_str(), 0555);
    if (access(root.c_str(), W_OK) != 0) { // root ignores permissions
        EXPECT_EQ(status(call(mkcol, "MKCOL", "/denied")), 403);
    }
    chmod(root.c_str(), 0755);
}

TEST_F(Dav, DeleteRemovesTreesButNeverFollowsLinks) {
    mkdir((base + "/outside").c_str(), 0755);
    write_file(base + "/outside/precious.txt", "precious");
    mkdir((root + "/t").c_str(), 0755);
    mkdir((root + "/t/sub").c_str(), 0755);
    mkdir((root + "/t/sub/deeper").c_str(), 0755);
    write_file(root + "/t/a.txt", "a");
    write_file(root + "/t/sub/.htpasswd", "u:r:h");
    write_file(root + "/t/sub/deeper/b.txt", "b");
    ASSERT_EQ(symlink((base + "/outside").c_str(), (root + "/t/sub/link").c_str()), 0);
    ASSERT_EQ(symlink("..", (root + "/t/sub/deeper/cycle").c_str()), 0);
    ASSERT_EQ(symlink((base + "/outside/precious.txt").c_str(), (root + "/flink").c_str()), 0);

    EXPECT_EQ(status(call(delete_file, "DELETE", "/t/")), 204);
    EXPECT_FALSE(exists(root + "/t"));
    EXPECT_EQ(read_file(base + "/outside/precious.txt"), "precious");

    // A link is removed itself, never what it points to.
    EXPECT_EQ(status(call(delete_file, "DELETE", "/flink")), 204);
    EXPECT_FALSE(exists(root + "/flink"));
    EXPECT_EQ(read_file(base + "/outside/precious.txt"), "precious");

    // Nothing through a link that leads out of the root.
    ASSERT_EQ(symlink((base + "/outside").c_str(), (root + "/out").c_str()), 0);
    EXPECT_EQ(status(call(delete_file, "DELETE", "/out/precious.txt")), 403);
    EXPECT_EQ(read_file(base + "/outside/precious.txt"), "precious");

    struct Case {
        const char *uri;
        int status;
    };
    const Case cases[] = {{"/", 403}, {"/.", 403}, {"/missing", 404}};
    for (const Case &c : cases)
        EXPECT_EQ(status(call(delete_file, "DELETE", c.uri)), c.status) << c.uri;
    EXPECT_TRUE(exists(root));
    EXPECT_TRUE(exists(root + "/out"));
}

} // namespace

} // namespace handlers_dav_test
