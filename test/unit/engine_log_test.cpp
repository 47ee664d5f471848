// Tests of the error log (hs_cry), the access log (log_access) and the per-thread placeholder
// connection.
// tavrin-test-labels: tsan
#include "engine/engine.h"
#include "fixture.h"
#include "http/http.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace engine_log_test {

using namespace tavrin;

namespace {

using test_util::read_file;
using test_util::TempDir;

// A zeroed context and connection; values set through set() are owned here.
struct Logger {
    std::unique_ptr<hs_context> ctx{new hs_context()};
    std::unique_ptr<hs_connection> conn{new hs_connection()};
    // Sized once for the specified options and never grown, so the text pointers that set() puts
    // in the context's config stay valid as long as the Logger lives.
    std::vector<std::string> values = std::vector<std::string>(NUM_OPTIONS);
    // Backs the parsed head: request_info holds plain char pointers, so the text has to outlast
    // parse(). A second parse() on the same Logger replaces it.
    std::vector<char> buf;
    Logger() {
        conn->ctx = ctx.get();
        // A zeroed record would say 0. The value -1 is what a request starts with before any
        // status is set, and the access log prints it as it stands.
        conn->req.status_code = -1;
    }
    void set(int index, const std::string &value) {
        values[index] = value;
        // Taken after the assignment, which may have moved the string's storage. The text is
        // writable and NUL-terminated, even when the value is empty.
        ctx->config[index] = &values[index][0];
    }
    void peer_v4(const char *ip) {
        // The family has to be set along with the address: a connection whose family is still 0 is
        // logged with an empty client field.
        conn->conn_socket.remote_sa.sin.sin_family = AF_INET;
        // ASSERT_EQ returns from this helper only, so after a failure here the calling test goes
        // on.
        ASSERT_EQ(1, inet_pton(AF_INET, ip, &conn->conn_socket.remote_sa.sin.sin_addr));
    }
    void parse(const std::string &head) {
        buf.assign(head.begin(), head.end());
        // The terminator is part of the size handed to the parser: a head of 19 bytes, such as
        // "GET /a HTTP/1.1" with its two line ends, is passed as 20.
        buf.push_back('\0');
        ASSERT_GT(parse_http_message(buf.data(), static_cast<int>(buf.size()), &conn->request_info),
                  0);
    }
};

// Regex text for the start of an error line, left open inside the client field. A test adds the
// closing bracket at once for a report without a peer, or puts the escaped address before it.
const char *kStamp = "\\[[0-9]{10,}\\] \\[error\\] \\[client ";

TEST(FakeConnection, ZeroedPerCallAndPerThread) {
    hs_context a{}, b{};
    hs_connection *c = fc(&a);
    EXPECT_EQ(&a, c->ctx);
    char method[] = "GET";
    // Dirty one field in each part of the record (request info, request state, socket address), so
    // that the second call has something to clear in all three.
    c->request_info.request_method = method;
    c->req.status_code = 500;
    c->conn_socket.remote_sa.sa.sa_family = AF_INET;
    hs_connection *again = fc(&b);
    EXPECT_EQ(c, again); // the calling thread's own record, cleared for every use
    EXPECT_EQ(&b, again->ctx);
    EXPECT_EQ(nullptr, again->request_info.request_method);
    // The cleared status is 0 here, not the -1 that a real request starts with.
    EXPECT_EQ(0, again->req.status_code);
    EXPECT_EQ(0, again->conn_socket.remote_sa.sa.sa_family);

    hs_connection *other = nullptr;
    // The pointer is only compared after the join, never followed, as the other thread's record
    // need not outlive its thread. The main thread's record exists all the while, so the two
    // addresses must differ.
    std::thread([&] { other = fc(&a); }).join();
    EXPECT_NE(c, other);
}

// What log_message returns to hs_cry. It keeps its value from test to test, so each test that
// installs the callback sets it and clears cried first. Nothing locks the two: the threaded test
// below leaves the callback unset.
int cry_result;
std::vector<std::string> cried;
// Copies the text, so a test can look at it after hs_cry has returned. The return value decides
// about the file: 0 lets hs_cry write the line, anything else tried here keeps it out.
int log_message(hs_connection *, const char *msg) {
    cried.push_back(msg);
    return cry_result;
}

TEST(HsCry, LineFormatForContextAndRequestReports) {
    TempDir dir;
    Logger l;
    l.set(ERROR_LOG_FILE, dir.file("error.log"));
    // The placeholder connection has no peer and no request method, so its line has an empty
    // client field and no "GET /some/path: " part.
    hs_cry(fc(l.ctx.get()), "context says %d", 42);

    l.peer_v4("127.0.0.1");
    l.parse("GET /some/path HTTP/1.1\r\nHost: x\r\n\r\n");
    hs_cry(l.conn.get(), "%s", "request says hi");

    std::string got = read_file(dir.file("error.log"));
    std::regex shape(std::string(kStamp) + "\\] context says 42\n" + kStamp +
                     "127\\.0\\.0\\.1\\] GET /some/path: request says hi\n");
    // regex_match has to cover the whole file, so it also proves that the second report was
    // appended to the first and that nothing else was written.
    EXPECT_TRUE(std::regex_match(got, shape)) << got;
}

TEST(HsCry, ControlBytesOfTheTargetAreEscaped) {
    TempDir dir;
    Logger l;
    l.set(ERROR_LOG_FILE, dir.file("error.log"));
    l.parse("GET /a HTTP/1.1\r\n\r\n");
    // Put in after parsing, because a raw CR LF inside the head would end the request line. It
    // stands for a target whose escapes were decoded later. The string must live until hs_cry
    // returns, as uri points into it.
    std::string uri = "/a\r\n[0000000001] [error] [client 6.6.6.6] forged";
    l.conn->request_info.uri = &uri[0];
    hs_cry(l.conn.get(), "%s", "real");
    std::string got = read_file(dir.file("error.log"));
    // The one newline is the line's own end. Each control byte of the target became four visible
    // characters, such as \x0d.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
    EXPECT_NE(got.find("GET /a\\x0d\\x0a[0000000001] [error] [client 6.6.6.6] forged: real\n"),
              std::string::npos)
        << got;
}

// Messages carry request data too (a decoded path, a header): in the file a CR or LF of theirs
// must not start a line of its own. The log_message callback gets the message as it was made.
TEST(HsCry, ControlBytesOfTheMessageAreEscapedInTheFile) {
    TempDir dir;
    Logger l;
    l.set(ERROR_LOG_FILE, dir.file("error.log"));
    l.ctx->callbacks.log_message = log_message;
    // With 0 the message goes both to the callback and to the file, so one report can be compared
    // in its two forms.
    cry_result = 0;
    cried.clear();
    const char *path = "/r/a\r\n[0000000001] [error] [client 6.6.6.6] forged\x7f";
    hs_cry(fc(l.ctx.get()), "mkcol: hs_stat(%s) failed", path);
    std::string got = read_file(dir.file("error.log"));
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
    EXPECT_NE(got.find("] mkcol: hs_stat(/r/a\\x0d\\x0a[0000000001] [error] [client 6.6.6.6] "
                       "forged\\x7f) failed\n"),
              std::string::npos)
        << got;
    ASSERT_EQ(cried.size(), 1u);
    EXPECT_EQ(cried[0], std::string("mkcol: hs_stat(") + path + ") failed");
    // Escapes count against the 8191 characters and are never cut in two.
    TempDir dir2;
    // A new file, so that the checks on its last bytes and its newline count see this one line
    // only.
    l.set(ERROR_LOG_FILE, dir2.file("error.log"));
    // Raw, this is 8190 characters and would fit. Escaped, the first newline takes four, and 8188
    // + 4 = 8192 is one over the limit, so the whole escape is dropped and the line ends after the
    // last q.
    std::string big = std::string(8188, 'q') + "\n\n";
    hs_cry(fc(l.ctx.get()), "%s", big.c_str());
    got = read_file(dir2.file("error.log"));
    EXPECT_EQ(got.substr(got.size() - 6), "qqqqq\n") << got.substr(got.size() - 20);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
}

TEST(HsCry, LongMessagesAreCutTo8191Characters) {
    TempDir dir;
    Logger l;
    l.set(ERROR_LOG_FILE, dir.file("error.log"));
    std::string big(20000, 'q');
    hs_cry(fc(l.ctx.get()), "%s", big.c_str());
    std::string got = read_file(dir.file("error.log"));
    std::smatch m;
    // A search that ends with the head of the line, so the regex need not run over the thousands
    // of characters behind it. The next check makes sure the match began at the first byte.
    ASSERT_TRUE(std::regex_search(got, m, std::regex(std::string(kStamp) + "\\] ")));
    EXPECT_EQ(0, m.position(0));
    // The limit counts the message alone: the stamp and client fields before it and the newline
    // after it come on top of the 8191.
    EXPECT_EQ(std::string(8191, 'q') + "\n", got.substr(static_cast<size_t>(m.length(0))));
}

TEST(HsCry, LogMessageCallbackDecidesWhetherTheFileIsWritten) {
    struct Case {
        int result;
        bool file_written;
    } cases[] = {{1, false}, {-1, false}, {0, true}};
    for (const Case &c : cases) {
        // A new directory for each case, since the check is whether the file exists at all. A
        // suppressed message must not even create an empty one.
        TempDir dir;
        Logger l;
        l.set(ERROR_LOG_FILE, dir.file("error.log"));
        l.ctx->callbacks.log_message = log_message;
        cry_result = c.result;
        cried.clear();
        hs_cry(fc(l.ctx.get()), "msg %s", "one");
        ASSERT_EQ(1u, cried.size());
        EXPECT_EQ("msg one", cried[0]);
        EXPECT_EQ(c.file_written, access(dir.file("error.log").c_str(), F_OK) == 0) << c.result;
    }
}

// Reporting an error must not become an error of its own: hs_cry returns normally with no file
// set, with no connection, with a missing directory and with a path that cannot be opened for
// writing. Getting to the end is the whole check.
TEST(HsCry, UnwritableOrMissingFileIsHarmless) {
    Logger l;
    hs_cry(fc(l.ctx.get()), "no file configured");
    hs_cry(nullptr, "no connection at all");
    l.set(ERROR_LOG_FILE, "/nonexistent-dir/sub/error.log");
    hs_cry(fc(l.ctx.get()), "nowhere to go");
    l.set(ERROR_LOG_FILE, "/");
    hs_cry(fc(l.ctx.get()), "a directory");
    SUCCEED();
}

TEST(HsCry, ConcurrentLinesNeverInterleave) {
    TempDir dir;
    Logger l;
    l.set(ERROR_LOG_FILE, dir.file("error.log"));
    const int kThreads = 8, kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it. l is shared, so all threads
        // write through one context to one file.
        threads.emplace_back([&l, t] {
            for (int i = 0; i < kLines; i++) {
                // Lengths up to several stream buffers, so that one line takes many writes.
                std::string payload(static_cast<size_t>((i * 397 + t * 131) % 7000 + 1),
                                    static_cast<char>('a' + t));
                // Each thread gets its own placeholder connection from fc, so only the context and
                // the file are shared. At most 7000 payload characters plus the short prefix stay
                // below the 8191 limit, so no line is cut and its length can be checked exactly.
                hs_cry(fc(l.ctx.get()), "t%d i%d %s", t, i, payload.c_str());
            }
        });
    }
    for (auto &th : threads)
        th.join();

    std::istringstream in(read_file(dir.file("error.log")));
    // Only the short head of a line goes through the regex: std::regex recurses per character
    // and would exhaust the stack on the long payloads.
    std::regex line_shape(std::string(kStamp) + "\\] t([0-9]) i([0-9]+) ");
    std::vector<int> per_thread(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        // A named string, because the match results point into it and are read further down.
        std::string head = line.substr(0, 80);
        ASSERT_TRUE(std::regex_search(head, m, line_shape, std::regex_constants::match_continuous))
            << head;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        std::string payload = line.substr(static_cast<size_t>(m.length(0)));
        // Thread and line number give back the length: t2 i1 must carry (397 + 262) % 7000 + 1 =
        // 660 characters. A line mixed with another thread's would fail here or in the check of
        // its letter.
        ASSERT_EQ(static_cast<size_t>((i * 397 + t * 131) % 7000 + 1), payload.size());
        ASSERT_EQ(std::string(payload.size(), static_cast<char>('a' + t)), payload);
        per_thread[t]++;
        count++;
    }
    // Totals show that no line was lost, 8 * 150 = 1200. The order of lines between threads is
    // left open.
    EXPECT_EQ(kThreads * kLines, count);
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(kLines, per_thread[t]);
}

std::vector<std::string> access_lines;
// Gets the line without its newline: LineFormat expects the file to hold the same text plus "\n".
int on_access_line(hs_connection *, const char *line) {
    access_lines.push_back(line);
    return 0;
}

// Builds the expected date in the machine's own time zone, as the log does, so the tests pass
// wherever they run.
std::string local_date(time_t t) {
    struct tm tm;
    char buf[64];
    localtime_r(&t, &tm);
    strftime(buf, sizeof(buf), "%d/%b/%Y:%H:%M:%S %z", &tm);
    return buf;
}

TEST(LogAccess, LineFormat) {
    // The rows cover a uri without its query after dispatch, a user name with Referer and
    // User-Agent, a header name in lower case, and "-" for whatever is missing. A null
    // uri_after_dispatch keeps the uri as parsed.
    struct Case {
        const char *head;
        const char *uri_after_dispatch; // what the dispatcher left in uri
        const char *user;
        int status;
        int64_t bytes;
        const char *tail; // the line after the date
    } cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/a", nullptr, 200, 5,
         "] \"GET /a HTTP/1.1\" 200 5 - -"},
        {"POST /f HTTP/1.0\r\nReferer: http://r/\r\nUser-Agent: curl/8\r\n\r\n", nullptr, "bob",
         404, 0, "] \"POST /f HTTP/1.0\" 404 0 http://r/ curl/8"},
        {"GET / HTTP/1.1\r\nuser-agent: ua only\r\n\r\n", nullptr, nullptr, -1, 0,
         "] \"GET / HTTP/1.1\" -1 0 - ua only"},
        // A decoded CR LF in the target must not start a forged line.
        {"GET /x HTTP/1.1\r\n\r\n", "/x\r\n1.2.3.4 - - [x] \"GET /y\x7f\t", nullptr, 200, 1,
         "] \"GET /x\\x0d\\x0a1.2.3.4 - - [x] \"GET /y\\x7f\\x09 HTTP/1.1\" 200 1 - -"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        Logger l;
        l.set(ACCESS_LOG_FILE, dir.file("access.log"));
        l.ctx->callbacks.access_line = on_access_line;
        access_lines.clear();
        l.peer_v4("10.1.2.3");
        l.parse(c.head);
        // These copies give the request writable text and have to stay alive until log_access has
        // read them.
        std::string uri = c.uri_after_dispatch ? c.uri_after_dispatch : "";
        if (c.uri_after_dispatch)
            l.conn->request_info.uri = &uri[0];
        std::string user = c.user ? c.user : "";
        if (c.user)
            l.conn->request_info.remote_user = &user[0];
        l.conn->req.status_code = c.status;
        l.conn->req.body_bytes_sent = c.bytes;
        // A fixed start time makes the date predictable: the line shows when the request began,
        // not when it was logged.
        l.conn->req_start_time = 1700000000;
        log_access(l.conn.get());

        std::string expected = std::string("10.1.2.3 - ") + (c.user ? c.user : "-") + " [" +
                               local_date(1700000000) + c.tail;
        EXPECT_EQ(expected + "\n", read_file(dir.file("access.log")));
        ASSERT_EQ(1u, access_lines.size());
        EXPECT_EQ(expected, access_lines[0]);
    }
}

TEST(LogAccess, CallbackOnlyAndUnwritableFile) {
    // The two ways of having no file: none configured, and one that cannot be opened. Neither may
    // keep the line from the callback.
    for (const char *path : {static_cast<const char *>(nullptr), "/nonexistent-dir/a.log"}) {
        Logger l;
        if (path)
            l.set(ACCESS_LOG_FILE, path);
        l.ctx->callbacks.access_line = on_access_line;
        access_lines.clear();
        l.parse("GET /x HTTP/1.1\r\n\r\n");
        log_access(l.conn.get());
        ASSERT_EQ(1u, access_lines.size());
        // No peer address: the first field is empty.
        EXPECT_EQ(0u, access_lines[0].find(" - - ["));
        EXPECT_NE(std::string::npos, access_lines[0].find("] \"GET /x HTTP/1.1\" -1 0 - -"));
    }
}

TEST(LogAccess, LongLinesAreCut) {
    TempDir dir;
    Logger l;
    l.set(ACCESS_LOG_FILE, dir.file("access.log"));
    l.parse("GET /" + std::string(10000, 'u') + " HTTP/1.1\r\n\r\n");
    log_access(l.conn.get());
    std::string got = read_file(dir.file("access.log"));
    // The newline is inside the limit here: 4095 characters of the line and then the "\n", unlike
    // the error log, where it comes on top.
    EXPECT_EQ(4096u, got.size());
    EXPECT_EQ('\n', got.back());
}

TEST(LogAccess, NothingIsBuiltWithoutFileOrCallback) {
    // Request fields that point at an inaccessible page: building the line would fault.
    long page = sysconf(_SC_PAGESIZE);
    void *guard =
        mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, guard);
    Logger l;
    char *trap = static_cast<char *>(guard);
    l.conn->request_info.request_method = trap;
    l.conn->request_info.uri = trap;
    l.conn->request_info.http_version = trap;
    l.conn->request_info.remote_user = trap;
    // This Logger has neither a file nor a callback, so coming back from the call is the check.
    // One read of a request field would end the process.
    log_access(l.conn.get());
    munmap(guard, static_cast<size_t>(page));
}

} // namespace

namespace {

// End to end: a live server logs a served file; a refused request head is not logged.
TEST(LiveServer, AccessLineForAServedFile) {
    TempDir dir;
    test_util::TestServer server;
    hs_callbacks cb{}; // no log_message: diagnostics go to the file
    ASSERT_TRUE(
        server.start({"document_root", ".", "access_log_file", dir.file("access.log")}, &cb));
    std::string ok = test_util::raw_request(
        server.port(), "GET /hello.txt?b=1 HTTP/1.1\r\nHost: x\r\nReferer: r\r\n"
                       "User-Agent: ua\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(200, test_util::status_of(ok)) << ok;
    std::string bad = test_util::raw_request(server.port(), "BLAH / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(400, test_util::status_of(bad)) << bad;
    // Stop before reading the file: the line carries the final status and byte count, so the
    // client can have its answer before the line is written.
    server.stop();

    std::string size = std::to_string(test_util::body_of(ok).size());
    std::regex access_shape("127\\.0\\.0\\.1 - - \\[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} "
                            "[-+][0-9]{4}\\] \"GET /hello\\.txt HTTP/1\\.1\" 200 " +
                            size + " r ua\n");
    std::string access_log = read_file(dir.file("access.log"));
    // The whole file has to match this one line, so a line for the refused BLAH request would fail
    // the test as well.
    EXPECT_TRUE(std::regex_match(access_log, access_shape)) << access_log;
}

TEST(LiveServer, FailedStartIsWrittenToTheErrorLog) {
    TempDir dir;
    std::string path = dir.file("error.log");
    // The log path comes ahead of the misspelt name, so it is already loaded when the report is
    // made. Without a log_message callback, that file is where the reason for the null return can
    // be read.
    const char *options[] = {"error_log_file", path.c_str(), "Listening_ports", "0", nullptr};
    hs_callbacks cb{};
    EXPECT_EQ(nullptr, hs_start(&cb, nullptr, options));
    std::string got = read_file(path);
    EXPECT_TRUE(std::regex_match(
        got, std::regex(std::string(kStamp) + "\\] Invalid option: Listening_ports\n")))
        << got;
}

} // namespace

} // namespace engine_log_test
