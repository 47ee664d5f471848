// HTTP/2 end to end: the same handlers over h2 (TLS with ALPN) and h2c (prior knowledge) with
// curl and nghttp as clients, applications that write their own HTTP/1.1 heads, streams of one
// connection running at once, and python3-h2 (with hyperframe and hpack) as a hostile peer.
#include "test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http2_test {

using test_util::Clock;
using test_util::run;
using test_util::seconds_since;
using test_util::TestServer;

namespace {

const char kRealm[] = "h2test";

bool have(const std::string &program) {
    return run("command -v " + program + " >/dev/null 2>&1 && echo y") == "y\n";
}

bool have_h2_peer() {
    return run("/usr/bin/python3 -c 'import h2, hpack, hyperframe' >/dev/null 2>&1 && echo y") ==
           "y\n";
}

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// A body of n bytes that no shift of itself repeats.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)('a' + x % 26);
    }
    return s;
}

// ---- the application: handlers that use the public API as they would over HTTP/1.1 ----

std::mutex meet_mutex;
std::condition_variable meet_cond;
int meet_waiting = 0;
std::atomic<int> blocked_reads{0};

// Waits (bounded) until three requests are inside at once: answers "met" or "alone".
void rendezvous(hs_connection *conn) {
    std::unique_lock<std::mutex> lock(meet_mutex);
    meet_waiting++;
    meet_cond.notify_all();
    bool met = meet_cond.wait_for(lock, std::chrono::seconds(5), [] { return meet_waiting >= 3; });
    lock.unlock();
    const char *text = met ? "met" : "alone";
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s", strlen(text), text);
}

int begin_request(hs_connection *conn) {
    const hs_request_info *ri = hs_get_request_info(conn);
    std::string uri = ri->uri;
    if (uri == "/app/own") {
        // An answer head with fields that belong to one HTTP/1.1 connection, and a chunked body.
        hs_printf(conn, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
                        "Transfer-Encoding: chunked\r\nUpgrade: h2c\r\nX-App: yes\r\n\r\n");
        hs_send_chunk(conn, "hello ", 6);
        hs_printf(conn, "5\r\nworld\r\n"); // framing written by hand decodes alike
        hs_send_chunk(conn, "", 0);
        return 1;
    }
    if (uri == "/app/chunks") {
        // Chunks larger than what a stream holds unsent, their bytes looking like framing, and a
        // chunk framed by hand between them.
        hs_printf(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string big(200000, 'x');
        hs_send_chunk(conn, "0\r\n\r\n", 5);
        hs_send_chunk(conn, big.data(), big.size());
        hs_printf(conn, "3\r\nend\r\n");
        hs_send_chunk(conn, "", 0);
        return 1;
    }
    if (uri == "/app/bighead") {
        // A head of many long fields, written in pieces.
        hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n");
        for (int i = 0; i < 100; i++)
            hs_printf(conn, "X-F%d: %s%d\r\n", i, std::string(90, 'v').c_str(), i);
        hs_printf(conn, "\r\nbig");
        return 1;
    }
    if (uri == "/app/trailers") {
        // A chunked answer whose trailer section carries a field (and one HTTP/2 must drop).
        hs_printf(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                        "3\r\nabc\r\n0\r\nX-Sum: 42\r\nConnection: close\r\n\r\n");
        return 1;
    }
    if (uri == "/app/info") {
        const char *host = hs_get_header(conn, "Host");
        const char *test = hs_get_header(conn, "x-test");
        const char *cookie = hs_get_header(conn, "Cookie");
        std::string body = std::string("version=") + ri->http_version +
                           " method=" + ri->request_method + " host=" + (host ? host : "-") +
                           " x-test=" + (test ? test : "-") + " cookie=" + (cookie ? cookie : "-") +
                           " query=" + (ri->query_string ? ri->query_string : "-") +
                           " peer=" + ri->remote_addr + (ri->remote_port > 0 ? "" : " no port");
        hs_printf(conn,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n%s",
                  body.size(), body.c_str());
        return 1;
    }
    if (uri == "/app/echo") {
        std::string body;
        char buf[8192];
        int n;
        while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
            body.append(buf, (size_t)n);
        std::string answer = std::to_string(body.size()) + ":" +
                             (body.size() <= 64 ? body : std::string("...")) +
                             " cl=" + std::to_string(ri->content_length) + (n < 0 ? " error" : "");
        hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s", answer.size(),
                  answer.c_str());
        return 1;
    }
    if (uri == "/app/fields") {
        // The request as the handler sees it, for a comparison with HTTP/1.1.
        std::string body = std::string(ri->request_method) + " " + ri->uri +
                           " query=" + (ri->query_string ? ri->query_string : "-") +
                           " cl=" + std::to_string(ri->content_length) + "\n";
        for (int i = 0; i < ri->num_headers; i++)
            body += std::string(ri->http_headers[i].name) + ": " + ri->http_headers[i].value + "\n";
        char buf[256];
        int n;
        std::string in;
        while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
            in.append(buf, (size_t)n);
        body += "body=" + in + (n < 0 ? " error" : "") + "\n";
        hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s", body.size(),
                  body.c_str());
        return 1;
    }
    if (uri == "/app/meet") {
        rendezvous(conn);
        return 1;
    }
    if (uri == "/app/block") {
        // Waits for a body that never comes: only the stop may end it.
        blocked_reads++;
        char buf[16];
        int n = hs_read(conn, buf, sizeof(buf));
        blocked_reads--;
        hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        return n >= 0 ? 1 : 1;
    }
    return 0;
}

int upload_handler(hs_connection *conn, void *data) {
    const std::string *dir = static_cast<const std::string *>(data);
    int n = hs_upload(conn, dir->c_str());
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", n >= 0 ? 8 : 6,
              n >= 0 ? "uploaded" : "failed");
    return 1;
}

int uri_handler(hs_connection *conn, void *) {
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfrom the URI handler");
    return 1;
}

// Holds its worker until the test lets go (bounded).
std::mutex hold_mutex;
std::condition_variable hold_cond;
bool holding = false, let_go = false;

int hold_handler(hs_connection *conn, void *) {
    std::unique_lock<std::mutex> lock(hold_mutex);
    holding = true;
    hold_cond.notify_all();
    bool released = hold_cond.wait_for(lock, std::chrono::seconds(10), [] { return let_go; });
    lock.unlock();
    const char *text = released ? "let go" : "timed out";
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s", strlen(text), text);
    return 1;
}

// ---- curl as the client ----

struct answer {
    std::string version; // "2", "1.1"
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

answer parse_curl_i(const std::string &out) {
    answer a;
    size_t pos = 0;
    // Interim heads (100 Continue) come first: the last head is the answer's.
    for (;;) {
        size_t end = out.find("\r\n\r\n", pos);
        if (end == std::string::npos)
            return a;
        std::string head = out.substr(pos, end - pos);
        pos = end + 4;
        char version[16] = "";
        int status = 0;
        if (sscanf(head.c_str(), "HTTP/%15s %d", version, &status) != 2)
            return a;
        a.version = version;
        a.status = status;
        a.headers.clear();
        size_t p = head.find("\r\n");
        while (p != std::string::npos) {
            size_t q = head.find("\r\n", p + 2);
            std::string line = head.substr(p + 2, q == std::string::npos ? q : q - p - 2);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto &c : name)
                    c = (char)tolower((unsigned char)c);
                size_t v = line.find_first_not_of(' ', colon + 1);
                a.headers[name] = v == std::string::npos ? "" : line.substr(v);
            }
            p = q;
        }
        if (status >= 200)
            break;
    }
    a.body = out.substr(pos);
    return a;
}

struct Http2 : ::testing::Test {
    static std::string root;
    static std::string users;
    static std::string uploads;
    static TestServer *server;
    static std::string big;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/h2testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        uploads = root + "/uploads";
        users = root + "/users.htdigest";
        mkdir((root + "/dir").c_str(), 0755);
        mkdir((root + "/cgi").c_str(), 0755);
        mkdir((root + "/dav").c_str(), 0755);
        mkdir((root + "/secret").c_str(), 0755);
        mkdir(uploads.c_str(), 0755);
        write_file(root + "/hello.txt", "hello h2\n");
        write_file(root + "/dir/file-in-dir.txt", "x");
        write_file(root + "/secret/s.txt", "secret text");
        write_file(root + "/page.shtml", "<p><!--#include virtual=\"hello.txt\" --></p>");
        write_file(root + "/gz.html.gz", run("printf '<b>zipped</b>' | gzip -c"));
        write_file(root + "/cgi/env.cgi",
                   "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                   "echo \"QUERY=$QUERY_STRING METHOD=$REQUEST_METHOD HOST=$HTTP_HOST "
                   "HTTPS=$HTTPS PROTOCOL=$SERVER_PROTOCOL\"\n"
                   "if [ -n \"$CONTENT_LENGTH\" ]; then printf 'BODY='; head -c "
                   "\"$CONTENT_LENGTH\"; echo; fi\n",
                   0755);
        big = pattern(1 << 20);
        write_file(root + "/big.bin", big);
        ASSERT_EQ(hs_modify_passwords_file(users.c_str(), kRealm, "alice", "wonder"), 1);

        hs_callbacks cb{};
        cb.begin_request = begin_request;
        cb.log_message = TestServer::collect_log;
        server = new TestServer();
        ASSERT_TRUE(server->start({"document_root", root, "listening_ports",
                                   "127.0.0.1:0,127.0.0.1:0s", "ssl_certificate",
                                   test_util::cert_path(), "protect_uri", "/secret/=" + users,
                                   "put_delete_auth_file", users, "authentication_domain", kRealm,
                                   "request_timeout_ms", "3000", "num_threads", "16"},
                                  &cb));
        hs_set_request_handler(server->ctx, "/handler", uri_handler, nullptr);
        hs_set_request_handler(server->ctx, "/upload", upload_handler, &uploads);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        run("rm -rf '" + root + "'");
    }

    // The base URL of a transport: "h2c" (plain port, prior knowledge) or "h2" (TLS, ALPN).
    static std::string base(const std::string &transport) {
        if (transport == "h2")
            return "https://127.0.0.1:" + std::to_string(server->port(1));
        return "http://127.0.0.1:" + std::to_string(server->port(0));
    }
    static std::string curl_flags(const std::string &transport) {
        if (transport == "h2")
            return "--http2 -k";
        if (transport == "http/1.1")
            return "--http1.1";
        return "--http2-prior-knowledge";
    }
    static answer curl(const std::string &transport, const std::string &path,
                       const std::string &args = "") {
        std::string b = transport == "http/1.1" ? base("h2c") : base(transport);
        return parse_curl_i(run("curl -s -i --max-time 10 " + curl_flags(transport) + " " + args +
                                " '" + b + path + "' 2>/dev/null"));
    }
    // curl arguments carrying a digest answer (RFC 7616, qop auth) to a fresh challenge of the
    // server for method and path, computed here so that every step is on the wire to see.
    static std::string digest_for(const std::string &transport, const std::string &method,
                                  const std::string &path) {
        std::string www = curl(transport, path, "-X " + method).headers["www-authenticate"];
        size_t p = www.find("nonce=\"");
        if (p == std::string::npos)
            return "";
        p += 7;
        std::string nonce = www.substr(p, www.find('"', p) - p);
        char ha1[33], ha2[33], response[33];
        hs_md5(ha1, "alice", ":", kRealm, ":", "wonder", nullptr);
        hs_md5(ha2, method.c_str(), ":", path.c_str(), nullptr);
        hs_md5(response, ha1, ":", nonce.c_str(), ":00000001:0a4f113b:auth:", ha2, nullptr);
        return "-H 'Authorization: Digest username=\"alice\", realm=\"" + std::string(kRealm) +
               "\", nonce=\"" + nonce + "\", uri=\"" + path +
               "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" + response + "\"'";
    }
};
std::string Http2::root;
std::string Http2::users;
std::string Http2::uploads;
std::string Http2::big;
TestServer *Http2::server;

// The handler features, each over both transports: what HTTP/1.1 gives, HTTP/2 gives.
TEST_F(Http2, handler_features_over_h2_and_h2c) {
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    struct {
        const char *name, *path, *args;
        int status;
        const char *body_has; // "" for no check
        const char *header, *header_value;
    } cases[] = {
        {"static file", "/hello.txt", "", 200, "hello h2\n", "content-length", "9"},
        {"range", "/hello.txt", "-r 0-4", 206, "hello", "content-range", "bytes 0-4/9"},
        {"conditional", "/hello.txt", "-H 'If-Modified-Since: Tue, 01 Jan 2036 00:00:00 GMT'", 304,
         "", nullptr, nullptr},
        {"gzip variant", "/gz.html", "-H 'Accept-Encoding: gzip'", 200, "", "content-encoding",
         "gzip"},
        {"listing", "/dir/", "", 200, "file-in-dir.txt", nullptr, nullptr},
        {"directory redirect", "/dir", "", 301, "", "location", "/dir/"},
        {"missing", "/nothing-here", "", 404, "", nullptr, nullptr},
        {"method on a file", "/hello.txt", "-X POST -d x", 405, "", nullptr, nullptr},
        {"cgi", "/cgi/env.cgi?x=1", "", 200, "QUERY=x=1 METHOD=GET HOST=127.0.0.1", nullptr,
         nullptr},
        {"cgi body", "/cgi/env.cgi", "--data-binary abc", 200, "BODY=abc", nullptr, nullptr},
        {"includes", "/page.shtml", "", 200, "<p>hello h2\n</p>", nullptr, nullptr},
        {"digest challenge", "/secret/s.txt", "", 401, "", "www-authenticate", nullptr},
        {"uri handler", "/handler", "", 200, "from the URI handler", nullptr, nullptr},
        {"own head, chunked body", "/app/own", "", 200, "hello world", "x-app", "yes"},
        {"own head of ten kilobytes", "/app/bighead", "", 200, "big", "x-f99",
         "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"
         "v99"},
        {"echo with length", "/app/echo", "--data-binary hello", 200, "5:hello cl=5", nullptr,
         nullptr},
        {"expect 100-continue", "/app/echo", "-H 'Expect: 100-continue' --data-binary hello", 200,
         "5:hello cl=5", nullptr, nullptr},
        {"echo without length", "/app/echo", "-H 'Content-Length:' --data-binary abc", 200,
         "3:abc cl=-1", nullptr, nullptr},
        {"head", "/hello.txt", "-I", 200, "", "content-length", "9"},
        {"options", "/", "-X OPTIONS", 200, "", "dav", "1"},
        {"propfind", "/dir/", "-X PROPFIND -H 'Depth: 1'", 207, "file-in-dir.txt", nullptr,
         nullptr},
    };
    for (const char *transport : {"h2c", "h2"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(transport) + ": " + c.name);
            answer a = curl(transport, c.path, c.args);
            EXPECT_EQ(a.version, "2");
            EXPECT_EQ(a.status, c.status);
            if (c.body_has[0] != '\0') {
                EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
            }
            if (c.header != nullptr && c.header_value != nullptr) {
                EXPECT_EQ(a.headers[c.header], c.header_value);
            } else if (c.header != nullptr) {
                EXPECT_EQ(a.headers.count(c.header), 1u) << c.header;
            }
            // RFC 9113 8.2.2: connection-specific fields never reach an HTTP/2 peer (curl would
            // refuse the answer, but say it here too).
            for (const char *f : {"connection", "keep-alive", "transfer-encoding", "upgrade"})
                EXPECT_EQ(a.headers.count(f), 0u) << f;
        }
    }
}

// Without callbacks that run per request, the session's loop answers what the library answers
// alone and hands scripts, include pages and URI handlers on to a worker (those the loop begins
// start afresh there). Files keep flowing while the one worker is held by a handler.
TEST_F(Http2, the_loop_answers_files_and_hands_on_the_rest) {
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    TestServer one;
    ASSERT_TRUE(one.start({"document_root", root, "listening_ports", "127.0.0.1:0,127.0.0.1:0s",
                           "ssl_certificate", test_util::cert_path(), "num_threads", "1",
                           "request_timeout_ms", "5000"}));
    hs_set_request_handler(one.ctx, "/handler", uri_handler, nullptr);
    hs_set_request_handler(one.ctx, "/hold", hold_handler, nullptr);
    auto get = [&](const std::string &transport, const std::string &path,
                   const std::string &args = "") {
        std::string b = transport == "h2" ? "https://127.0.0.1:" + std::to_string(one.port(1))
                                          : "http://127.0.0.1:" + std::to_string(one.port(0));
        return parse_curl_i(run("curl -s -i --max-time 10 " + curl_flags(transport) + " " + args +
                                " '" + b + path + "' 2>/dev/null"));
    };
    struct {
        const char *name, *path, *args;
        int status;
        const char *body_has;
    } cases[] = {
        {"static file", "/hello.txt", "", 200, "hello h2\n"},
        {"range", "/hello.txt", "-r 1-3", 206, "ell"},
        {"conditional", "/hello.txt", "-H 'If-Modified-Since: Tue, 01 Jan 2036 00:00:00 GMT'", 304,
         ""},
        {"head", "/hello.txt", "-I", 200, ""},
        {"gzip variant", "/gz.html", "-H 'Accept-Encoding: gzip'", 200, ""},
        {"listing", "/dir/", "", 200, "file-in-dir.txt"},
        {"directory redirect", "/dir", "", 301, ""},
        {"missing", "/nothing-here", "", 404, ""},
        {"cgi, begun on the loop", "/cgi/env.cgi?x=1", "", 200, "QUERY=x=1 METHOD=GET"},
        {"includes, begun on the loop", "/page.shtml", "", 200, "<p>hello h2\n</p>"},
        {"uri handler", "/handler", "", 200, "from the URI handler"},
        {"cgi with a body", "/cgi/env.cgi", "--data-binary abc", 200, "BODY=abc"},
    };
    for (const char *transport : {"h2c", "h2"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(transport) + ": " + c.name);
            answer a = get(transport, c.path, c.args);
            EXPECT_EQ(a.version, "2");
            EXPECT_EQ(a.status, c.status);
            EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
        }
        SCOPED_TRACE(transport);
        // The library's answers carry over HTTP/2 the fields they carry over HTTP/1.1, less the
        // connection's own, with the same values (the clock aside).
        for (const auto &c : cases) {
            if (strncmp(c.path, "/cgi", 4) == 0 || strcmp(c.path, "/handler") == 0 ||
                strcmp(c.path, "/page.shtml") == 0)
                continue;
            SCOPED_TRACE(std::string("fields of ") + c.name);
            answer h2 = get(transport, c.path, c.args);
            answer h1 = get("http/1.1", c.path, c.args);
            h1.headers.erase("connection");
            h1.headers.erase("keep-alive");
            h1.headers.erase("date");
            EXPECT_EQ(h2.headers.count("date"), 1u);
            h2.headers.erase("date");
            EXPECT_EQ(h2.headers, h1.headers);
        }
        answer down = get(transport, "/big.bin");
        EXPECT_TRUE(down.body == big) << "got " << down.body.size() << " bytes";
        EXPECT_EQ(down.headers["content-length"], "1048576");
    }

    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        holding = let_go = false;
    }
    answer held;
    std::thread holder([&] { held = get("h2c", "/hold"); });
    {
        std::unique_lock<std::mutex> lock(hold_mutex);
        EXPECT_TRUE(hold_cond.wait_for(lock, std::chrono::seconds(5), [] { return holding; }));
    }
    for (const char *transport : {"h2c", "h2"}) {
        SCOPED_TRACE(std::string("while the worker is held: ") + transport);
        EXPECT_EQ(get(transport, "/hello.txt").body, "hello h2\n");
        EXPECT_TRUE(get(transport, "/big.bin").body == big);
    }
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        let_go = true;
    }
    hold_cond.notify_all();
    holder.join();
    EXPECT_EQ(held.body, "let go");
}

TEST_F(Http2, request_info_sees_version_2_and_authority_as_host) {
    for (const char *transport : {"h2c", "h2"}) {
        SCOPED_TRACE(transport);
        answer a = curl(transport, "/app/info?q=1", "-H 'X-Test: abc' -b 'a=1; b=2'");
        std::string port = std::to_string(server->port(std::string(transport) == "h2" ? 1 : 0));
        EXPECT_EQ(a.body, "version=2 method=GET host=127.0.0.1:" + port +
                              " x-test=abc cookie=a=1; b=2 query=q=1 peer=127.0.0.1");
        // A CGI program learns whether the stream came over TLS, and the request's protocol
        // (RFC 3875 4.1.16).
        std::string https = std::string(transport) == "h2" ? "HTTPS=on" : "HTTPS=off";
        std::string env = curl(transport, "/cgi/env.cgi").body;
        EXPECT_NE(env.find(https + " PROTOCOL=HTTP/2\n"), std::string::npos) << env;
    }
    hs_stats stats{};
    hs_get_stats(server->ctx, &stats);
    EXPECT_GE(stats.http2_streams, 4u);
    // The same ports still speak HTTP/1.1.
    answer a = curl("http/1.1", "/app/info");
    EXPECT_EQ(a.version, "1.1");
    EXPECT_NE(a.body.find("version=1.1"), std::string::npos) << a.body;
    std::string env = curl("http/1.1", "/cgi/env.cgi").body;
    EXPECT_NE(env.find("PROTOCOL=HTTP/1.1\n"), std::string::npos) << env;
}

TEST_F(Http2, large_bodies_both_ways_pass_flow_control) {
    std::string in = root + "/upload-source.bin";
    write_file(in, big);
    for (const char *transport : {"h2c", "h2"}) {
        SCOPED_TRACE(transport);
        answer down = curl(transport, "/big.bin");
        EXPECT_EQ(down.status, 200);
        EXPECT_TRUE(down.body == big) << "got " << down.body.size() << " bytes";
        // A megabyte up: far past the stream and connection windows, so they must be given back.
        answer up = curl(transport, "/app/echo", "--data-binary @" + in);
        EXPECT_EQ(up.body, "1048576:... cl=1048576");
        answer chunked = curl(transport, "/app/echo", "-T " + in + " -X POST -H 'Content-Length:'");
        EXPECT_EQ(chunked.body, "1048576:... cl=-1");
        // hs_send_chunk's bytes are DATA as they stand, past the stream's own buffer.
        answer chunks = curl(transport, "/app/chunks");
        EXPECT_TRUE(chunks.body == "0\r\n\r\n" + std::string(200000, 'x') + "end")
            << chunks.body.size() << " bytes";
    }
}

// A JSON string of s.
std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        char esc[16];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if ((unsigned char)c < 0x20) {
            snprintf(esc, sizeof(esc), "\\u%04x", (unsigned char)c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A stream's request reaches the handler as the same fields over HTTP/1.1 do: the fields in
// their order (the authority as Host, cookies joined), the length, and what the head parser
// refuses, refused alike.
TEST_F(Http2, request_fields_reach_handlers_as_over_http1) {
    if (!have_h2_peer())
        GTEST_SKIP() << "python3-h2 is not installed";
    TestServer capped;
    hs_callbacks cb{};
    cb.begin_request = begin_request;
    ASSERT_TRUE(capped.start({"document_root", root, "max_body_bytes", "8"}, &cb));
    std::string port = std::to_string(capped.port());
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < HS_MAX_HEADERS - 1; i++) // and Host
        many.push_back({"x-f" + std::to_string(i), std::to_string(i)});
    auto too_many = many;
    too_many.push_back({"x-last", "1"});
    struct {
        const char *name, *method, *path;
        std::vector<std::pair<std::string, std::string>> fields; // cookies last, as HTTP/2 has them
        const char *body;
        int status;
    } cases[] = {
        {"fields in order, a name twice",
         "GET",
         "/app/fields?a=b",
         {{"x-one", "1"}, {"accept", "*/*"}, {"x-one", "again"}, {"x-empty", ""}},
         "",
         200},
        {"cookies joined", "GET", "/app/fields", {{"cookie", "a=1"}, {"cookie", "b=2"}}, "", 200},
        {"a body with its length", "POST", "/app/fields", {{"content-length", "5"}}, "hello", 200},
        {"a body without a length", "POST", "/app/fields", {}, "abc", 200},
        {"a TAB inside a value", "GET", "/app/fields", {{"x-tab", "a\tb"}}, "", 400},
        {"a TAB far into a long value",
         "GET",
         "/app/fields",
         {{"x-tab", "0123456789abcdef\tghijklmnop"}},
         "",
         400},
        {"a long value without one",
         "GET",
         "/app/fields",
         {{"x-long", "0123456789abcdef ghijklmnop~!"}},
         "",
         200},
        {"an unknown expectation", "GET", "/app/fields", {{"expect", "x-other"}}, "", 417},
        {"a body over the cap", "POST", "/app/fields", {{"content-length", "9"}}, "123456789", 413},
        {"as many fields as a head holds", "GET", "/app/fields", many, "", 200},
        {"one field more", "GET", "/app/fields", too_many, "", 431},
        {"an unknown method", "BREW", "/app/fields", {}, "", 400},
        {"an asterisk target", "OPTIONS", "*", {}, "", 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string json = std::string("{\"method\": ") + json_string(c.method) +
                           ", \"path\": " + json_string(c.path) +
                           ", \"body\": " + json_string(c.body) + ", \"fields\": [";
        std::string h1 =
            std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
        std::string cookie;
        for (size_t i = 0; i < c.fields.size(); i++) {
            const auto &f = c.fields[i];
            json +=
                (i > 0 ? ", [" : "[") + json_string(f.first) + ", " + json_string(f.second) + "]";
            if (f.first == "cookie")
                cookie += (cookie.empty() ? "" : "; ") + f.second;
            else
                h1 += f.first + ": " + f.second + "\r\n";
        }
        json += "]}";
        if (!cookie.empty())
            h1 += "Cookie: " + cookie + "\r\n";
        // HTTP/1.1 frames a body by a field: the one without a length is chunked there.
        std::string h1_body = c.body;
        if (c.body[0] != '\0' && strcmp(c.name, "a body without a length") == 0) {
            h1 += "Transfer-Encoding: chunked\r\n";
            char size[32];
            snprintf(size, sizeof(size), "%zx", strlen(c.body));
            h1_body = std::string(size) + "\r\n" + c.body + "\r\n0\r\n\r\n";
        }
        // A second request ends the connection, so that the first carries no field more.
        h1 += "\r\n" + h1_body + "GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        std::string over_h2 =
            run("H2_PEER_REQUEST='" + json + "' timeout 30 /usr/bin/python3 " + TAVRIN_SOURCE_DIR +
                "/test/integration/h2_peer.py " + port + " request 5");
        std::string over_h1 = test_util::raw_request(capped.port(), h1);
        EXPECT_EQ(test_util::status_of(over_h1), c.status) << over_h1;
        std::string status_line = "STATUS " + std::to_string(c.status) + "\n";
        ASSERT_EQ(over_h2.compare(0, status_line.size(), status_line), 0) << over_h2;
        if (c.status != 200)
            continue;
        std::string seen = over_h2.substr(over_h2.find('\n') + 1);
        std::string expected = test_util::body_of(over_h1).substr(
            0, (size_t)atoi(test_util::header_of(over_h1, "Content-Length").c_str()));
        // HTTP/1.1 needed a field to frame the body that had no length.
        const char own[] = "Transfer-Encoding: chunked\n";
        size_t at = expected.find(own);
        if (at != std::string::npos)
            expected.erase(at, strlen(own));
        EXPECT_EQ(seen, expected);
    }
}

// The trailer section of a chunked answer becomes a HEADERS frame after the DATA, which ends
// the stream (RFC 9113 8.1).
TEST_F(Http2, chunked_trailers_follow_the_body) {
    if (!have("nghttp"))
        GTEST_SKIP() << "nghttp (nghttp2-client) is not installed";
    for (const char *transport : {"h2c", "h2"}) {
        SCOPED_TRACE(transport);
        std::string out = run("timeout 10 nghttp -v " + base(transport) + "/app/trailers 2>&1");
        size_t data = out.find("recv DATA frame");
        size_t sum = out.find("x-sum: 42");
        ASSERT_NE(data, std::string::npos) << out;
        ASSERT_NE(sum, std::string::npos) << out;
        EXPECT_LT(data, sum) << out;
        EXPECT_EQ(out.find("connection: close"), std::string::npos) << out;
        // The stream ends with the trailers' frame.
        size_t end = out.find("END_STREAM", sum);
        EXPECT_NE(end, std::string::npos) << out;
        EXPECT_NE(out.find("abc"), std::string::npos) << out;
    }
}

TEST_F(Http2, digest_auth_protects_over_h2) {
    for (const char *transport : {"h2c", "h2"}) {
        SCOPED_TRACE(transport);
        answer a = curl(transport, "/secret/s.txt", digest_for(transport, "GET", "/secret/s.txt"));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "secret text");
        // An answer for another URI does not open this one.
        a = curl(transport, "/secret/s.txt", digest_for(transport, "GET", "/secret/other.txt"));
        EXPECT_EQ(a.status, 401);
    }
}

TEST_F(Http2, webdav_methods_and_uploads) {
    for (const char *transport : {"h2c", "h2"}) {
        SCOPED_TRACE(transport);
        std::string t = transport;
        std::string file = "/dav/new-" + t + ".txt";
        EXPECT_EQ(curl(t, file, "-X PUT --data-binary 'put body'").status, 401);
        EXPECT_EQ(
            curl(t, file, digest_for(t, "PUT", file) + " -X PUT --data-binary 'put body'").status,
            201);
        EXPECT_EQ(read_file(root + file), "put body");
        std::string coll = "/dav/coll-" + t;
        EXPECT_EQ(curl(t, coll, digest_for(t, "MKCOL", coll) + " -X MKCOL").status, 201);
        EXPECT_EQ(curl(t, file, digest_for(t, "DELETE", file) + " -X DELETE").status, 204);
        EXPECT_EQ(read_file(root + file), "");

        std::string src = root + "/form-" + t + ".txt";
        write_file(src, "uploaded " + t);
        answer a = curl(t, "/upload", "-F 'file=@" + src + "'");
        EXPECT_EQ(a.body, "uploaded");
        EXPECT_EQ(read_file(uploads + "/form-" + t + ".txt"), "uploaded " + t);
    }
}

TEST_F(Http2, nghttp_runs_streams_of_one_connection_concurrently) {
    if (!have("nghttp"))
        GTEST_SKIP() << "nghttp (nghttp2-client) is not installed";
    for (const char *transport : {"h2c", "h2"}) {
        SCOPED_TRACE(transport);
        {
            std::lock_guard<std::mutex> lock(meet_mutex);
            meet_waiting = 0;
        }
        // Three requests meet inside the handler only if their streams run at once.
        EXPECT_EQ(run("timeout 20 nghttp -m 3 " + base(transport) + "/app/meet 2>/dev/null"),
                  "metmetmet");
        // Many streams, mixed sizes, on one connection; nghttp checks every length.
        std::string many = run("timeout 30 nghttp -n -s " + base(transport) + "/big.bin " +
                               base(transport) + "/hello.txt " + base(transport) + "/dir/ " +
                               base(transport) + "/cgi/env.cgi -m 20 2>&1");
        int ok = 0;
        for (size_t p = 0; (p = many.find(" 200 ", p)) != std::string::npos; p++)
            ok++;
        EXPECT_EQ(ok, 80) << many;
    }
}

TEST_F(Http2, alpn_offers_h2_then_http1) {
    if (!have("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    std::string port = std::to_string(server->port(1));
    struct {
        const char *offer, *chosen;
    } cases[] = {{"h2,http/1.1", "h2"}, {"http/1.1,h2", "h2"}, {"http/1.1", "http/1.1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offer);
        std::string out = run("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + port +
                              " -alpn " + c.offer + " 2>/dev/null | grep -i '^ALPN protocol'");
        EXPECT_EQ(out, std::string("ALPN protocol: ") + c.chosen + "\n");
    }
    std::string none = run("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + port +
                           " -alpn spdy/3 2>/dev/null | grep -i 'ALPN'");
    EXPECT_NE(none.find("No ALPN"), std::string::npos) << none;
}

// enable_http2 "no": HTTP/1.1 only, on both kinds of port.
TEST_F(Http2, the_switch_turns_it_off) {
    TestServer plain;
    ASSERT_TRUE(plain.start({"document_root", root, "listening_ports", "127.0.0.1:0,127.0.0.1:0s",
                             "ssl_certificate", test_util::cert_path(), "enable_http2", "no"}));
    EXPECT_STREQ(hs_get_option(plain.ctx, "enable_http2"), "no");
    std::string tls = "https://127.0.0.1:" + std::to_string(plain.port(1));
    answer a = parse_curl_i(run("curl -s -i -k --max-time 10 --http2 " + tls + "/hello.txt"));
    EXPECT_EQ(a.version, "1.1");
    EXPECT_EQ(a.body, "hello h2\n");
    if (have("openssl")) {
        std::string alpn =
            run("echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                std::to_string(plain.port(1)) + " -alpn h2,http/1.1 2>/dev/null | grep -i 'ALPN'");
        EXPECT_NE(alpn.find("No ALPN"), std::string::npos) << alpn;
    }
    // The preface is then a bad HTTP/1.1 request, answered as it always was.
    std::string raw = test_util::raw_request(plain.port(0), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_EQ(raw.compare(0, 9, "HTTP/1.1 "), 0) << raw;
    EXPECT_EQ(test_util::status_of(raw), 400) << raw;
}

// Sessions run on the event loops and hold no worker: with one worker, an idle session, a
// second session, an HTTP/1.1 client and an h2 client over TLS are all served side by side.
TEST_F(Http2, sessions_hold_no_worker) {
    if (!have_h2_peer())
        GTEST_SKIP() << "python3-h2 is not installed";
    TestServer one;
    ASSERT_TRUE(one.start({"document_root", root, "listening_ports", "127.0.0.1:0,127.0.0.1:0s",
                           "ssl_certificate", test_util::cert_path(), "num_threads", "1",
                           "request_timeout_ms", "10000"}));
    std::string peer = std::string("timeout 30 /usr/bin/python3 ") + TAVRIN_SOURCE_DIR +
                       "/test/integration/h2_peer.py " + std::to_string(one.port(0)) + " ";
    std::string first;
    std::thread idle([&] { first = run(peer + "idle 4"); });
    usleep(500 * 1000);
    EXPECT_EQ(run(peer + "sane 3"), "STATUS 200\n");
    answer h1 = parse_curl_i(run(
        "curl -s -i --max-time 5 http://127.0.0.1:" + std::to_string(one.port(0)) + "/hello.txt"));
    EXPECT_EQ(h1.body, "hello h2\n");
    // Over TLS, ALPN picks h2 while the other sessions are open.
    answer tls = parse_curl_i(run("curl -s -i -k --http2 --max-time 5 https://127.0.0.1:" +
                                  std::to_string(one.port(1)) + "/hello.txt"));
    EXPECT_EQ(tls.version, "2");
    EXPECT_EQ(tls.body, "hello h2\n");
    idle.join();
    EXPECT_EQ(first, "TIMEOUT\n"); // the idle session stayed open, unbothered
}

// Answers the loop makes itself are held whole until the peer takes them: a peer that opens many
// streams for a large listing and reads nothing gets only about a megabyte of them made.
TEST_F(Http2, the_loop_holds_a_bounded_amount_of_unread_answers) {
    if (!have_h2_peer())
        GTEST_SKIP() << "python3-h2 is not installed";
    std::string many = root + "/many";
    mkdir(many.c_str(), 0755);
    for (int i = 0; i < 400; i++)
        write_file(many + "/" + std::string(200, 'n') + std::to_string(i), "");
    TestServer loop_server;
    ASSERT_TRUE(loop_server.start({"document_root", root, "request_timeout_ms", "10000"}));
    std::string listing = test_util::raw_request(loop_server.port(), "GET /many/ HTTP/1.0\r\n\r\n");
    ASSERT_GT(listing.size(), 100000u); // each of the sixty would take more than 100 KB
    hs_stats before{};
    hs_get_stats(loop_server.ctx, &before);
    std::string peer = std::string("timeout 30 /usr/bin/python3 ") + TAVRIN_SOURCE_DIR +
                       "/test/integration/h2_peer.py " + std::to_string(loop_server.port()) + " ";
    std::string seen = run(peer + "unread_listings 2");
    hs_stats after{};
    hs_get_stats(loop_server.ctx, &after);
    uint64_t made = after.requests_by_class[1] - before.requests_by_class[1]; // 2xx
    EXPECT_GE(made, 1u);
    EXPECT_LE(made, 20u) << "answers made for a peer that reads none: " << made;
    EXPECT_EQ(run(peer + "sane 5"), "STATUS 200\n");
}

// The loop remembers directories without a password file (after the first stream, checked at the
// second); one that appears before the third stream of the connection guards it.
TEST_F(Http2, password_file_appearing_guards_the_next_stream) {
    if (!have_h2_peer())
        GTEST_SKIP() << "python3-h2 is not installed";
    std::string dir = root + "/pw";
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/f.txt", "open");
    unlink((dir + "/.htpasswd").c_str());
    TestServer loop_server;
    ASSERT_TRUE(loop_server.start({"document_root", root, "authentication_domain", kRealm}));
    std::string seen = run("H2_PEER_FILE='" + dir + "/.htpasswd' timeout 30 /usr/bin/python3 " +
                           TAVRIN_SOURCE_DIR + "/test/integration/h2_peer.py " +
                           std::to_string(loop_server.port()) + " password_appears 5");
    EXPECT_EQ(seen, "STATUS 200 THEN STATUS 200 THEN STATUS 401\n");
    unlink((dir + "/.htpasswd").c_str());
}

// What a hostile peer gets (RFC 9113 10.5 and current practice), and that the server goes on
// serving everyone else afterwards.
TEST_F(Http2, hostile_peers_are_bounded) {
    if (!have_h2_peer())
        GTEST_SKIP() << "python3-h2 is not installed";
    TestServer hostile;
    hs_callbacks cb{};
    cb.begin_request = begin_request;
    cb.log_message = TestServer::collect_log;
    ASSERT_TRUE(hostile.start({"document_root", root, "request_timeout_ms", "1000"}, &cb));
    std::string peer = std::string("timeout 30 /usr/bin/python3 ") + TAVRIN_SOURCE_DIR +
                       "/test/integration/h2_peer.py " + std::to_string(hostile.port()) + " ";
    struct {
        const char *attack;
        std::vector<std::string> outcomes; // any one of them, as the first word(s) seen
    } cases[] = {
        {"rapid_reset", {"GOAWAY 11", "CLOSED"}}, // CLOSED: the GOAWAY was lost to the reset
        {"continuation_flood", {"GOAWAY 11", "CLOSED"}},
        {"hpack_bomb", {"STATUS 431"}},
        {"oversized_headers", {"STATUS 431"}},
        {"settings_flood", {"GOAWAY 11", "CLOSED"}},
        {"ping_flood", {"GOAWAY 11", "CLOSED"}},
        {"empty_data_flood", {"GOAWAY 11"}},
        {"never_read_window", {"STATUS 200 RST 8", "RST 8"}},
        {"no_preface", {"CLOSED"}},
        {"partial_preface", {"CLOSED", "GOAWAY 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attack);
        auto t0 = Clock::now();
        std::string seen = run(peer + c.attack + " 8");
        bool matched = false;
        for (const auto &o : c.outcomes)
            matched = matched || seen.compare(0, o.size(), o) == 0;
        EXPECT_TRUE(matched) << "saw: " << seen;
        // Every attack ends within the time limit and a little: nothing hangs.
        EXPECT_LT(seconds_since(t0), 6.0);
        std::string sane = run(peer + "sane 5");
        EXPECT_EQ(sane, "STATUS 200\n") << "after " << c.attack;
    }
    // Stopping with a stream whose handler waits for a body that never comes.
    auto t0 = Clock::now();
    std::thread waiting([&] { run(peer + "stalled_body 8"); });
    for (int i = 0; i < 100 && blocked_reads.load() == 0; i++)
        usleep(50 * 1000);
    EXPECT_EQ(blocked_reads.load(), 1);
    auto t1 = Clock::now();
    hostile.stop();
    EXPECT_LT(seconds_since(t1), 1.0);
    waiting.join();
    EXPECT_LT(seconds_since(t0), 9.0);
}

} // namespace

} // namespace http2_test
