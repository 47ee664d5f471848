// Faults that must lose nothing: running out of descriptors is logged, the server pauses and it
// serves again once clients leave (in a tavrin process of its own, so that the limit is its
// own); a PUT or an upload that meets a full disk (RLIMIT_FSIZE) answers 500 and leaves the earlier
// file as it was; a CGI program killed in the middle of its answer ends that answer short with a
// close and frees its worker.
#include "fixture.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace robust_faults_test {

using namespace test_util;

namespace {

const std::string kTavrin = std::string(TAVRIN_BINARY_DIR) + "/tavrin";

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The tavrin program as a child with one resource limit of its own; its standard output and
// error come through one pipe.
struct Server : ChildProcess {
    int port = 0;
    struct limit_arg {
        int resource;
        rlim_t limit;
    } lim{};

    static void apply_limit(void *p) {
        const limit_arg *l = static_cast<const limit_arg *>(p);
        // Past RLIMIT_FSIZE a write fails with EFBIG instead of killing the process.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {l->limit, l->limit};
        if (setrlimit(l->resource, &rl) != 0)
            _exit(126);
    }
    bool start(const std::vector<std::string> &options, int resource, rlim_t limit) {
        std::vector<std::string> args = {kTavrin, "-listening_ports", "127.0.0.1:0"};
        args.insert(args.end(), options.begin(), options.end());
        lim = {resource, limit};
        if (!ChildProcess::start(args, apply_limit, &lim))
            return false;
        port = atoi(wait_for("http://localhost:([0-9]+)/").c_str());
        return port > 0;
    }
    // SIGTERM, then the exit status (-1 when it had to be killed after 20 s).
    int finish() { return ChildProcess::finish(SIGTERM); }
};

// A normal request, retried for up to 20 s while the server recovers; its status.
int status_when_served(int port, const std::string &uri) {
    int status = 0;
    for (int i = 0; i < 200 && status == 0; i++) {
        status = status_of(
            raw_request(port, "GET " + uri + " HTTP/1.1\r\nConnection: close\r\n\r\n", 3000));
        if (status == 0)
            usleep(100 * 1000);
    }
    return status;
}

TEST(Faults, OutOfDescriptorsIsLoggedPausesAndRecovers) {
    TempDir dir("tavrin-faults");
    std::string root = dir.path;
    write_file(root + "/page.txt", "PAGE");
    Server server;
    ASSERT_TRUE(server.start({"-document_root", root, "-num_threads", "50", "-enable_keep_alive",
                              "yes", "-request_timeout_ms", "60000"},
                             RLIMIT_NOFILE, 64))
        << server.seen;
    // 200 clients that connect and say nothing: far more than 64 descriptors' worth.
    // 200 clients that connect and say nothing: far more than 64 descriptors' worth. The
    // connects do not wait: past the listen backlog the handshakes stay pending.
    constexpr int kClients = 200;
    std::vector<int> clients;
    for (int i = 0; i < kClients; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)server.port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(s, (sockaddr *)&sa, sizeof(sa));
        clients.push_back(s);
    }
    EXPECT_NE(server.wait_for("accept\\(\\) failed: Too many open files"), "") << server.seen;
    for (int s : clients)
        if (s >= 0)
            close(s);
    // Once the clients are gone the server accepts again and answers.
    EXPECT_EQ(status_when_served(server.port, "/page.txt"), 200);
    std::vector<std::thread> after;
    std::atomic<int> good{0};
    for (int i = 0; i < 20; i++)
        after.emplace_back([&] {
            if (status_when_served(server.port, "/page.txt") == 200)
                good++;
        });
    for (auto &t : after)
        t.join();
    EXPECT_EQ(good.load(), 20);
    EXPECT_EQ(server.finish(), 0) << server.seen;
}

std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

std::string upload_dir;

// Stores the upload; 500 when no file could be stored.
int upload_handler(hs_connection *conn) {
    int stored = hs_upload(conn, upload_dir.c_str());
    if (stored == 0)
        hs_printf(conn, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    else
        hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    return 1;
}

std::string multipart(const std::string &name, const std::string &content) {
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
                       "\"\r\n\r\n" + content + "\r\n--XyZ--\r\n";
    return "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
           "multipart/form-data; boundary=XyZ\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Faults, UploadOnAFullDiskAnswers500AndKeepsTheEarlierFile) {
    TempDir dir("tavrin-faults");
    upload_dir = dir.path;
    write_file(upload_dir + "/f.txt", "EARLIER");
    hs_callbacks cb = answering_with(upload_handler);
    TestServer server;
    ASSERT_TRUE(server.start({"num_threads", "2"}, &cb));
    // Files of this process may not grow past 1 MB while the limit holds; a write beyond it
    // fails with EFBIG (SIGXFSZ ignored), as on a full disk.
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {1 << 20, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string answer = raw_request(server.port(), multipart("f.txt", std::string(3 << 20, 'n')));
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status_of(answer), 500) << answer;
    EXPECT_EQ(read_file(upload_dir + "/f.txt"), "EARLIER");
    EXPECT_EQ(run("ls -A '" + upload_dir + "' | grep -c '^\\.~upload' || true"), "0\n")
        << "the partial file stayed";
    EXPECT_TRUE(log_contains("hs_upload: cannot store " + upload_dir + "/f.txt: File too large"));
    // With room again the same upload replaces it.
    answer = raw_request(server.port(), multipart("f.txt", "LATER"));
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_EQ(read_file(upload_dir + "/f.txt"), "LATER");
    server.stop();
}

TEST(Faults, PutOnAFullDiskAnswers500AndKeepsTheEarlierFile) {
    if (run("command -v curl >/dev/null && echo y") != "y\n")
        GTEST_SKIP() << "curl is not installed";
    // The password file lies outside the document root.
    TempDir dir("tavrin-faults");
    std::string root = dir.mkdir("root");
    std::string passwords = dir.file("passwords");
    ASSERT_EQ(hs_modify_passwords_file(passwords.c_str(), "tavrin", "writer", "secret"), 1);
    write_file(root + "/doc.txt", "EARLIER");
    write_file(root + "/big.bin", std::string(3 << 20, 'n'));
    write_file(root + "/small.txt", "LATER");
    // The server process may not make a file larger than 1 MB, as on a full disk; the test
    // files above are written by this process, which has no such limit.
    Server server;
    ASSERT_TRUE(server.start({"-document_root", root, "-put_delete_auth_file", passwords,
                              "-authentication_domain", "tavrin", "-num_threads", "2"},
                             RLIMIT_FSIZE, 1 << 20))
        << server.seen;
    auto put = [&](const std::string &file) {
        return run("curl -s -o /dev/null -w '%{http_code}' --max-time 30 --digest -u writer:secret "
                   "-T '" +
                   root + "/" + file + "' http://127.0.0.1:" + std::to_string(server.port) +
                   "/doc.txt");
    };
    EXPECT_EQ(put("big.bin"), "500");
    EXPECT_EQ(read_file(root + "/doc.txt"), "EARLIER");
    EXPECT_EQ(run("ls -A '" + root + "' | grep -c '^\\.~put' || true"), "0\n")
        << "the partial file stayed";
    std::string status = put("small.txt");
    EXPECT_TRUE(status == "200" || status == "201" || status == "204") << status;
    EXPECT_EQ(read_file(root + "/doc.txt"), "LATER");
    EXPECT_EQ(server.finish(), 0) << server.seen;
}

// Writes its process id, then the given output, then waits to be killed.
std::string killable_cgi(const std::string &dir, const std::string &output) {
    return "#!/bin/sh\necho $$ > " + dir + "/cgi.pid\nprintf '" + output + "'\nexec sleep 600\n";
}

TEST(Faults, CgiProgramKilledMidAnswerGivesAShortAnswerAndAClose) {
    struct Row {
        const char *name;
        std::string output; // what the program sends before it is killed
        int status;
        std::string body;
    } rows[] = {
        {"inside a body with a length", "Content-Length: 100000\\r\\n\\r\\npartial", 200,
         "partial"},
        {"inside a body without length", "Content-Type: text/plain\\r\\n\\r\\npartial", 200,
         "partial"},
        {"inside the head", "Content-Type: text/pl", 500, ""},
    };
    TempDir dir("tavrin-faults");
    std::string root = dir.path;
    // One worker, kept-alive connections: a hung worker or a connection kept open would show.
    TestServer server;
    ASSERT_TRUE(server.start({"document_root", root, "num_threads", "1", "enable_keep_alive", "yes",
                              "request_timeout_ms", "20000"}));
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string script = root + "/killed.cgi";
        unlink((root + "/cgi.pid").c_str());
        write_file(script, killable_cgi(root, row.output));
        chmod(script.c_str(), 0755);
        int s = connect_to(server.port(), 10000);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(send_all(s, "GET /killed.cgi HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string pid;
        for (int i = 0; i < 500 && pid.empty(); i++) {
            usleep(10 * 1000);
            pid = run("cat " + root + "/cgi.pid 2>/dev/null");
        }
        ASSERT_FALSE(pid.empty());
        usleep(100 * 1000); // its output reaches the server first
        kill(atoi(pid.c_str()), SIGKILL);
        if (row.status == 500) {
            // Nothing of the program's answer went out: the error answer is whole, and the
            // connection serves the next request.
            char buf[4096];
            ssize_t n = recv(s, buf, sizeof(buf), 0);
            std::string answer(buf, n > 0 ? (size_t)n : 0);
            EXPECT_EQ(status_of(answer), 500) << answer;
            send_all(s, "GET /page.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(status_of(recv_all(s)), 404);
        } else {
            // A short body ends with a close, at once, however the answer was framed.
            auto t0 = Clock::now();
            std::string answer = recv_all(s);
            EXPECT_LT(seconds_since(t0), 9.0) << "the connection was not closed";
            EXPECT_EQ(status_of(answer), row.status) << answer;
            EXPECT_EQ(body_of(answer), row.body);
        }
        close(s);
        std::string next =
            raw_request(server.port(), "GET /page.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_of(next), 404) << "the worker is still held";
    }
    server.stop();
}

} // namespace

} // namespace robust_faults_test
