// Request dispatch without server threads: a connection record whose socket is one end of a
// socket pair, so that every answer handle_request writes can be read back from the other end.
#include "engine/engine.h"
#include "handlers/handlers.h"
#include "http/http.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace handlers_dispatch_test {

using namespace tavrin;
using test_util::body_of;
using test_util::header_of;
using test_util::status_of;

namespace {

// Each row shows the same rule: after a separator, further separators and whole pairs of dots are
// dropped, and nothing is resolved. So "/a/../b" becomes "/a/b" and not "/b", and "/....." loses
// two pairs and keeps its fifth dot. Dots that follow an ordinary character stay, as in "a..b".
TEST(RemoveDoubleDots, CleansSeparatorsAndDotPairs) {
    struct Case {
        const char *before, *after;
    };
    const Case cases[] = {
        {"////a", "/a"},
        {"/.....", "/."},
        {"/......", "/"},
        {"...", "..."},
        {"/...///", "/./"},
        {"/a...///", "/a.../"},
        {"/.x", "/.x"},
        {"/\\", "/"},
        {"/a\\", "/a\\"},
        {"/a\\\\...", "/a\\."},
        {"/a//b", "/a/b"},
        {"/a/../b", "/a/b"},
        {"/../../x", "/x"},
        {"/a/..b", "/a/b"},
        {"/a/./b", "/a/./b"},
        {"a..b", "a..b"},
        {"/x/../../etc/passwd", "/x/etc/passwd"},
        {"/..\\..\\x", "/x"},
        {"\\..", "\\"},
        {"", ""},
        {"/..", "/"},
        {"/.", "/."},
    };
    for (const Case &c : cases) {
        // The function edits its argument in place, so each literal is first copied into a
        // writable buffer. A row longer than 63 characters would be cut by snprintf before it was
        // tested.
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.before);
        remove_double_dots_and_double_slashes(buf);
        EXPECT_STREQ(buf, c.after) << c.before;
    }
}

// Here a dot counts only when it is a whole segment between slashes or at the end. "/a/." keeps
// its last slash and becomes "/a/", while "/a./b" and "/.x" are ordinary names and stay as they
// are.
TEST(RemoveSingleDotSegments, DropsDotSegmentsOnly) {
    struct Case {
        const char *before, *after;
    };
    const Case cases[] = {
        {"/./secret/plan.txt", "/secret/plan.txt"},
        {"/a/./b", "/a/b"},
        {"/././x", "/x"},
        {"/a/.", "/a/"},
        {"/.", "/"},
        {"/./", "/"},
        {"/dir/./", "/dir/"},
        {"/.x/a.b/.", "/.x/a.b/"},
        {"/a./b", "/a./b"},
        {"/a\\.\\b", "/a\\.\\b"}, // a backslash is a file-name byte here
        {"*", "*"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.before);
        remove_single_dot_segments(buf);
        EXPECT_STREQ(buf, c.after) << c.before;
    }
}

// The length is fixed at 2, so data must point to a two-character string wherever a request really
// reaches this handler. The registry test registers one-character strings, but it sends no
// request. Returning 1 tells dispatch that the request has been answered.
int answer_ok(hs_connection *conn, void *data) {
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n%s", (const char *)data);
    return 1;
}
// Returning 0 without writing anything leaves the request to the later rules, so a file of the
// same name can still answer.
int decline(hs_connection *, void *) { return 0; }

// A server context with the option defaults that matter here, a document root in a fresh
// directory, and one connection on a socket pair.
struct Dispatch : ::testing::Test {
    // Zeroed, so that every config pointer starts as null and set() can free the old value without
    // asking whether there was one.
    hs_context ctx{};
    hs_connection *conn = nullptr;
    // The test's end of the socket pair: request bodies are written here and answers are read from
    // here.
    int peer = -1;
    // root lies inside base, which leaves room for files that exist next to the document root but
    // must not be served from it.
    std::string base, root;
    // listeners and ports run in parallel: index 0 is the plain port 8088 that redirects, index 1
    // the TLS port 8443. They take effect only once redirect_port() has hung them on the context,
    // which then points into this fixture.
    struct socket_entry listeners[2] = {};
    uint16_t ports[2] = {8088, 8443};
    // While this is not empty, request() points the parsed Host header at these bytes, so the
    // string must stay unchanged until the request has been handled.
    std::string host_override;

    void SetUp() override {
        pthread_mutex_init(&ctx.context_mutex, nullptr);
        ctx.ctx_kind = CTX_SERVER;
        set(INDEX_FILES, "index.xhtml,index.html,index.htm,index.cgi,index.shtml,index.php");
        set(CGI_PATTERN, "**.cgi$|**.pl$|**.php$");
        set(SSI_PATTERN, "**.shtml$|**.shtm$");
        set(DECODE_URL, "yes");
        set(ENABLE_DIRECTORY_LISTING, "yes");
        set(ACCESS_CONTROL_ALLOW_ORIGIN, "*");
        // mkdtemp writes the generated name over the X characters, so this has to be an array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/hdispXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base + "/root";
        mkdir(root.c_str(), 0755);
        set(DOCUMENT_ROOT, root.c_str());
        // Written to base, one level above the root. The traversal test looks for this content in
        // answers, and the rewrite test maps an alias onto this file.
        file("secret.txt", "TOPSECRET", base);
        file("hello.txt", "hello");
        // The blank in the name makes decoding visible: the directory is found as "/a%20b/" only
        // when the URI is decoded.
        mkdir((root + "/a b").c_str(), 0755);
        file("a b/index.html", "<p>space</p>");
        // Left without an index file, so that a request for "/sub/" has to come down to the
        // directory listing.
        mkdir((root + "/sub").c_str(), 0755);
        mkdir((root + "/cgi-bin").c_str(), 0755);
        // Shows the path info that dispatch hands to the program.
        file("cgi-bin/x.cgi",
             "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\ninfo=%s' \"$PATH_INFO\"\n");
        // fopen creates files without execute permission, and the script could not be run without
        // it.
        chmod((root + "/cgi-bin/x.cgi").c_str(), 0755);
        // There is deliberately no page.html beside it: only a client that accepts gzip can get an
        // answer for that name.
        file("page.html.gz", "GZ");

        // One allocation holds the record and, directly behind it, its request buffer. conn->buf
        // points into the same block, so the single free(conn) in TearDown releases both and buf
        // must not be freed by itself.
        conn = (hs_connection *)calloc(1, sizeof(hs_connection) + MAX_REQUEST_SIZE);
        ASSERT_NE(conn, nullptr);
        conn->ctx = &ctx;
        conn->buf = (char *)(conn + 1);
        conn->buf_size = MAX_REQUEST_SIZE;
        pthread_mutex_init(&conn->mutex, nullptr);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        conn->conn_socket.sock = sv[0];
        peer = sv[1];
        // A Unix socket pair has no IP address, so a loopback address is filled in by hand.
        // Redirects use it as the host when a request carries no Host header.
        conn->conn_socket.local_sa.sin.sin_family = AF_INET;
        conn->conn_socket.local_sa.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    void TearDown() override {
        close(conn->conn_socket.sock);
        close(peer);
        pthread_mutex_destroy(&conn->mutex);
        free(conn);
        free_uri_handlers(&ctx); // and the lists that registrations replaced
        // Each entry is either null or a copy made by set(), so all of them can be passed to free.
        for (int i = 0; i < NUM_OPTIONS; i++)
            free(ctx.config[i]);
        pthread_mutex_destroy(&ctx.context_mutex);
        std::string cmd = "rm -rf '" + base + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Stores a copy of value, or clears the option when value is null. load_settings runs after
    // every change, which lets a test switch options between two requests on the same context.
    void set(int index, const char *value) {
        free(ctx.config[index]);
        ctx.config[index] = value != nullptr ? strdup(value) : nullptr;
        load_settings(&ctx);
    }
    // An empty dir stands for the document root. The name may contain directories, but they must
    // exist already, since fopen creates none. An existing file is truncated, so a loop can reuse
    // one name with new content.
    void file(const std::string &name, const std::string &content, const std::string &dir = "") {
        std::string p = (dir.empty() ? root : dir) + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr) << p;
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    // Parses the request head into the connection as the worker does and dispatches it;
    // body bytes are delivered through the socket. Returns everything written.
    std::string request(const std::string &head, const std::string &body = "") {
        // One connection serves many requests in a test, so what the previous one left must be
        // cleared first. The status starts at -1, so a later check cannot pass on an old value.
        // bytes_written is not reset here: a test that compares it must zero it itself.
        memset(&conn->request_info, 0, sizeof(conn->request_info));
        conn->req.path_info = nullptr;
        conn->req.status_code = -1;
        conn->req.force_close = 0;
        conn->req.body_bytes_read = 0;
        conn->req.body_bytes_sent = 0;
        // Strictly less, because the copy below also takes the terminating NUL and must still fit
        // the buffer.
        EXPECT_LT(head.size(), (size_t)MAX_REQUEST_SIZE);
        memcpy(conn->buf, head.c_str(), head.size() + 1);
        int n = parse_http_message(conn->buf, (int)head.size() + 1, &conn->request_info);
        EXPECT_GT(n, 0) << head;
        conn->req.method = method_of(conn->request_info.request_method);
        if (n <= 0)
            return "";
        // Equal values say that no body byte was read along with the head, so the server has to
        // fetch the whole body from the socket.
        conn->head_len = conn->buffered_len = n;
        // The two length fields differ when the header is absent: body_length becomes 0, as there
        // is nothing to read, while content_length becomes -1, which keeps "no header" apart from
        // "Content-Length: 0".
        const char *cl = get_header(conn, "Content-Length");
        conn->req.body_length = cl != nullptr ? atoll(cl) : 0;
        conn->request_info.content_length = cl != nullptr ? conn->req.body_length : -1;
        // Header values the parser would refuse reach the dispatcher through this override.
        for (int i = 0; i < conn->request_info.num_headers && !host_override.empty(); i++)
            if (strcmp(conn->request_info.http_headers[i].name, "Host") == 0)
                conn->request_info.http_headers[i].value = &host_override[0];
        // The body is sent before dispatch starts, on the same thread. It must therefore fit the
        // socket's buffer whole, or this write would block with nobody reading.
        if (!body.empty()) {
            EXPECT_EQ(write(peer, body.data(), body.size()), (ssize_t)body.size());
        }
        // Nothing reads from the peer while this runs, so the whole answer must fit the socket's
        // buffer too. Much larger answers would need a reader on a second thread.
        handle_request(conn);
        return drain(peer);
    }
    // The other end stays open, so a blocking read would wait for an end that does not come.
    // MSG_DONTWAIT ends the loop as soon as nothing more is queued. It works on either end of the
    // pair.
    static std::string drain(int fd) {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
    // Both the connection and its listener are marked as redirecting. The target port is the one
    // at the index of the listener that has is_tls set, here 8443.
    void redirect_port() {
        conn->conn_socket.tls_redirect = 1;
        listeners[0].tls_redirect = 1;
        listeners[1].is_tls = 1;
        ctx.listeners = listeners;
        ctx.listener_ports = ports;
        ctx.num_listeners = 2;
    }
};

// All rows run in turn over one connection and one context, so they also show that a refused
// request leaves nothing behind that disturbs the next.
TEST_F(Dispatch, AnswersByTheFirstApplicableRule) {
    struct Case {
        const char *request;
        int status;
        // Only a part of the body has to match. A search for an empty string succeeds at once, so
        // a row with an empty part checks nothing but the status.
        const char *body_part;
    };
    // Some rows work as pairs. x.cgi exists, so the rest of its URI reaches the program as path
    // info, while the same form with the absent y.cgi is a plain 404. "/page.html" is 404 because
    // only its .gz form exists and this request does not accept gzip.
    const Case cases[] = {
        {"GET /hello.txt HTTP/1.1\r\n\r\n", 200, "hello"},
        {"HEAD /hello.txt HTTP/1.1\r\n\r\n", 200, ""},
        {"GET /missing HTTP/1.1\r\n\r\n", 404, "Not found"},
        {"POST /hello.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "POST method not allowed"},
        {"GET /a%20b/ HTTP/1.1\r\n\r\n", 200, "<p>space</p>"},
        {"GET /a%20b//// HTTP/1.1\r\n\r\n", 200, "<p>space</p>"},
        {"GET /sub/ HTTP/1.1\r\n\r\n", 200, "<title>Index of /sub/</title>"},
        {"GET /cgi-bin/x.cgi/a/b HTTP/1.1\r\n\r\n", 200, "info=/a/b"},
        {"GET /cgi-bin/y.cgi/a HTTP/1.1\r\n\r\n", 404, "Not found"},
        {"GET /page.html HTTP/1.1\r\n\r\n", 404, "Not found"},
        {"GET /x.shtml HTTP/1.1\r\n\r\n", 404, ""},
        {"OPTIONS * HTTP/1.1\r\n\r\n", 200, ""}, // RFC 9110 9.3.7: as OPTIONS / is
        {"PUT /new.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 401, ""},
        {"GET /%00/../secret.txt HTTP/1.1\r\n\r\n", 400, ""},
        {"GET /hello.txt%00.html HTTP/1.1\r\n\r\n", 400, ""},
        {"GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
         "Sec-WebSocket-Key: k\r\nSec-WebSocket-Version: 8\r\n\r\n",
         426, "Protocol upgrade required"},
    };
    for (const Case &c : cases) {
        std::string answer = request(c.request);
        EXPECT_EQ(status_of(answer), c.status) << c.request << answer;
        EXPECT_NE(body_of(answer).find(c.body_part), std::string::npos) << c.request << answer;
        // The status kept in the connection must agree with the one that was sent.
        EXPECT_EQ(conn->req.status_code, c.status) << c.request;
    }
    // The loop only searches within a body, so the absence of one for HEAD needs this exact
    // comparison.
    EXPECT_EQ(body_of(request("HEAD /hello.txt HTTP/1.1\r\n\r\n")), "");
}

// A file body goes out with its head in one write when both fit one buffer, else after it (by
// sendfile on a plain socket): whichever way, the bytes, the length and the counters agree.
TEST_F(Dispatch, FileBodiesOfEverySizeAreExactAndCounted) {
    struct Case {
        size_t size;
        const char *method;
        const char *range;   // a Range header value, or NULL
        // For HEAD the count is 0, although the answer still announces the full size of the file.
        size_t first, count; // the bytes the answer must carry
        int status;
    };
    // near leaves 300 bytes of the buffer for the head, and past is one byte more than a buffer
    // holds even without any head.
    const size_t near = IO_BUF_SIZE - 300, past = IO_BUF_SIZE + 1;
    // Both ends of a range are included: "bytes=10-19" is 10 bytes, and "bytes=5-40000" is 40000 -
    // 5 + 1 = 39996. An open range runs to the end of the file, hence past - 100.
    const Case cases[] = {
        {0, "GET", nullptr, 0, 0, 200},
        {100, "GET", nullptr, 0, 100, 200},
        {100, "HEAD", nullptr, 0, 0, 200},
        {100, "GET", "bytes=10-19", 10, 10, 206},
        {near, "GET", nullptr, 0, near, 200}, // the head and the body straddle the buffer
        {past, "GET", nullptr, 0, past, 200},
        {past, "GET", "bytes=100-", 100, past - 100, 206},
        {60000, "GET", "bytes=5-40000", 5, 39996, 206},
        {60000, "HEAD", nullptr, 0, 0, 200},
    };
    for (const Case &c : cases) {
        std::string content(c.size, '\0');
        // The letters go a, h, o, v, c and repeat only after 26 bytes, since 7 and 26 share no
        // factor. A body that starts a few bytes too early or too late therefore compares unequal.
        for (size_t i = 0; i < c.size; i++)
            content[i] = (char)('a' + (i * 7) % 26);
        file("sized.bin", content);
        std::string req = std::string(c.method) + " /sized.bin HTTP/1.1\r\n";
        if (c.range != nullptr)
            req += std::string("Range: ") + c.range + "\r\n";
        // request() leaves this counter alone, so without the reset it would still hold the bytes
        // of earlier answers and the comparison with answer.size() would fail.
        conn->req.bytes_written = 0;
        std::string answer = request(req + "\r\n");
        std::string what = std::string(c.method) + " " + std::to_string(c.size) + " " +
                           (c.range != nullptr ? c.range : "");
        EXPECT_EQ(status_of(answer), c.status) << what;
        EXPECT_EQ(body_of(answer), content.substr(c.first, c.count)) << what;
        bool head = strcmp(c.method, "HEAD") == 0;
        EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(head ? c.size : c.count))
            << what;
        // body_bytes_sent covers the body alone, while bytes_written below covers the head as
        // well.
        EXPECT_EQ(conn->req.body_bytes_sent, (int64_t)c.count) << what;
        EXPECT_EQ(conn->req.bytes_written, (int64_t)answer.size()) << what;
        // The answer states its length, so the client can tell where it ends and the connection
        // may stay open.
        EXPECT_EQ(conn->req.force_close, 0) << what;
    }
}

// The exchange runs on the test's own thread, so the frame must be queued before dispatch, or the
// server would wait for a peer that cannot write. Version 8, in the table of rules above, gets 426
// instead.
TEST_F(Dispatch, WebSocketVersion13SwitchesProtocols) {
    // The peer's close frame (masked, empty) is already waiting, so the exchange ends at once.
    std::string answer =
        request("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                std::string("\x88\x80\x01\x02\x03\x04", 6));
    EXPECT_EQ(status_of(answer), 101) << answer;
    // The accept value is computed from the client's key. This key and its answer are the example
    // pair of RFC 6455, so the check does not depend on the server's own arithmetic.
    EXPECT_EQ(header_of(answer, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(conn->req.status_code, 101);
}

TEST_F(Dispatch, DirectoryWithoutSlashIsRedirectedAndListingCanBeDenied) {
    std::string answer = request("GET /a%20b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(answer), 301);
    EXPECT_EQ(header_of(answer, "Location"), "/a%20b/"); // re-encoded: a valid URI reference
    EXPECT_EQ(header_of(answer, "Content-Length"), "0");

    set(ENABLE_DIRECTORY_LISTING, "no");
    // "/sub/" has no index file, so the listing is the only possible answer, and with listings off
    // the request is refused instead of reported as missing.
    answer = request("GET /sub/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(answer), 403);
    EXPECT_NE(answer.find("Error: Directory listing denied"), std::string::npos);
}

TEST_F(Dispatch, GzipVariantAndUndecodedUris) {
    std::string answer =
        request("GET /page.html HTTP/1.1\r\nAccept-Encoding: deflate, gzip\r\n\r\n");
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(header_of(answer, "Content-Encoding"), "gzip");
    // The type follows the name that was asked for, not the .gz file that was read.
    EXPECT_EQ(header_of(answer, "Content-Type"), "text/html");
    EXPECT_EQ(body_of(answer), "GZ");

    set(DECODE_URL, "no");
    // With decoding off the server looks for a directory whose name really contains "%20". Only "a
    // b" exists at this point, so the answer is 404 until the literal name is created below.
    EXPECT_EQ(status_of(request("GET /a%20b/ HTTP/1.1\r\n\r\n")), 404);
    mkdir((root + "/a%20b").c_str(), 0755);
    EXPECT_EQ(status_of(request("GET /a%20b/ HTTP/1.1\r\n\r\n")), 200); // the literal name
}

// The spellings mix plain, encoded and doubly encoded dots, slashes and backslashes.
TEST_F(Dispatch, TraversalNeverReachesOutsideTheRoot) {
    const char *uris[] = {
        "/../secret.txt",           "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",     "/..%2fsecret.txt",
        "/..%5csecret.txt",         "/..\\secret.txt",
        "//../secret.txt",          "/a/../../secret.txt",
        "/.%2e/.%2e/secret.txt",    "/%2e%2e%5c%2e%2e%5csecret.txt",
        "/sub/..././../secret.txt", "/....//secret.txt",
        "/%252e%252e/secret.txt",   "/%c0%ae%c0%ae/secret.txt",
        "/./../secret.txt",
    };
    for (const char *uri : uris) {
        // Each URI runs with decoding on and off, because a sequence that is harmless as literal
        // text can become a dot pair once it is decoded, and the other way round.
        for (const char *decode : {"yes", "no"}) {
            set(DECODE_URL, decode);
            std::string answer = request(std::string("GET ") + uri + " HTTP/1.1\r\n\r\n");
            EXPECT_EQ(answer.find("TOPSECRET"), std::string::npos) << uri << " " << decode;
            // The root holds no secret.txt of its own, so a URI that is merely reduced to a path
            // inside the root cannot give 200 either.
            EXPECT_NE(status_of(answer), 200) << uri << " " << decode;
        }
    }
}

TEST_F(Dispatch, PasswordFilesAndHiddenPatternsAreNotServed) {
    file(".htpasswd", "user:domain:hash");
    file(".HTPasswd", "user:domain:hash");
    file("notes.bak", "old");
    set(HIDE_FILES_PATTERNS, "**.bak$");
    // "%2e" is a dot and "%77" a "w", so "/.htpass%77d" names .htpasswd once decoded. The refusal
    // has to look at the decoded name, not at the URI as it was sent.
    for (const char *uri :
         {"/.htpasswd", "/.HTPASSWD", "/%2eHTPasswd", "/.htpass%77d", "/notes.bak", "/NOTES.BAK"}) {
        std::string answer = request(std::string("GET ") + uri + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.find("hash"), std::string::npos) << uri;
        EXPECT_EQ(answer.find("old"), std::string::npos) << uri;
        EXPECT_NE(status_of(answer), 200) << uri;
    }
}

// Without a root there is no file to look up, and PUT is answered with 405 instead of the 401 it
// gets when a root is set. A registered handler needs no root, so the URI that was 404 before is
// answered after registration.
TEST_F(Dispatch, WithoutDocumentRootOnlyHandlersAnswer) {
    set(DOCUMENT_ROOT, nullptr);
    std::string answer = request("GET /hello.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(answer), 404);
    EXPECT_NE(answer.find("Not Found"), std::string::npos);
    EXPECT_EQ(status_of(request("PUT /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n")), 405);
    hs_set_request_handler(&ctx, "/hello.txt", answer_ok, (void *)"ok");
    EXPECT_EQ(body_of(request("GET /hello.txt HTTP/1.1\r\n\r\n")), "ok");
}

TEST_F(Dispatch, HandlerRegistryKeepsLongerUrisFirstReplacesAndRemoves) {
    // Starts from ctx.uri_handlers on each call instead of keeping a pointer, because a
    // registration may put a new list in its place.
    auto patterns = [&] {
        std::vector<std::string> out;
        for (handler_entry *e = ctx.uri_handlers; e != nullptr; e = e->next)
            out.push_back(e->pattern);
        return out;
    };
    hs_set_request_handler(&ctx, "/a", answer_ok, (void *)"1");
    hs_set_request_handler(&ctx, "/b", answer_ok, (void *)"2");
    hs_set_request_handler(&ctx, "/a/b", answer_ok, (void *)"3");
    hs_set_request_handler(&ctx, "/ab", answer_ok, (void *)"4");
    // "/a/b" goes in front of "/a", since it lies below it and must be tried first. "/ab" only
    // shares its first letters with "/a" and is not below it, so it is appended at the end.
    EXPECT_EQ(patterns(), (std::vector<std::string>{"/a/b", "/a", "/b", "/ab"}));

    hs_set_request_handler(&ctx, "/a", answer_ok, (void *)"5"); // replaced in place
    EXPECT_EQ(patterns(), (std::vector<std::string>{"/a/b", "/a", "/b", "/ab"}));
    // "/a" is second in the list, so the new data must be found in the entry after the head.
    EXPECT_EQ(ctx.uri_handlers->next->handler_data, (void *)"5");

    // A null handler means removal.
    hs_set_request_handler(&ctx, "/nothing", nullptr, nullptr); // unknown: no change
    hs_set_request_handler(&ctx, "/a/b", nullptr, nullptr);     // the head
    hs_set_request_handler(&ctx, "/b", nullptr, nullptr);       // the middle
    EXPECT_EQ(patterns(), (std::vector<std::string>{"/a", "/ab"}));
    EXPECT_EQ(ctx.uri_handlers->pattern_len, 2u);
}

// The rows show that a handler's URI matches as a prefix and without regard to case: "/api" also
// answers "/API", "/api/x/y" and even "/apiary", but not the shorter "/ap".
TEST_F(Dispatch, HandlersMatchUrisAndDrainBodies) {
    hs_set_request_handler(&ctx, "/api", answer_ok, (void *)"ap");
    hs_set_request_handler(&ctx, "/hello.txt", decline, nullptr);
    struct Case {
        const char *uri;
        const char *body;
    };
    const Case cases[] = {
        {"/api", "ap"},       {"/api/x/y", "ap"},      {"/API", "ap"}, {"/apiary", "ap"},
        {"/ap", "Not found"}, {"/hello.txt", "hello"}, // a declining handler lets files answer
    };
    for (const Case &c : cases) {
        std::string answer = request(std::string("GET ") + c.uri + " HTTP/1.1\r\n\r\n");
        EXPECT_NE(body_of(answer).find(c.body), std::string::npos) << c.uri << answer;
    }

    // answer_ok does not read the body, so dispatch has to consume it after the handler returns.
    // Bytes left in the socket would otherwise be taken for the start of the next request.
    std::string payload(20000, 'p');
    std::string answer = request("POST /api HTTP/1.1\r\nContent-Length: 20000\r\n\r\n", payload);
    EXPECT_EQ(body_of(answer), "ap");
    EXPECT_EQ(conn->req.body_bytes_read, 20000);
    // This drains the server's end, not the peer: what shows up here was sent by the client and
    // read by nobody.
    EXPECT_EQ(drain(conn->conn_socket.sock), ""); // nothing of the body left unread
}

TEST_F(Dispatch, RedirectPortSendsToTheTlsPort) {
    redirect_port();
    struct Case {
        const char *request;
        const char *location;
    };
    // Without a Host header the local address is used. With one, its port is replaced by 8443 and
    // the brackets of an IPv6 address stay. The path was decoded and is encoded again, so "%0d%0a"
    // comes back as "%0D%0A", while the query is copied exactly as it came.
    const Case cases[] = {
        {"GET /data/4711 HTTP/1.1\r\n\r\n", "https://127.0.0.1:8443/data/4711"},
        {"GET /data/4711?q HTTP/1.1\r\n\r\n", "https://127.0.0.1:8443/data/4711?q"},
        {"GET /data/4711? HTTP/1.1\r\n\r\n", "https://127.0.0.1:8443/data/4711?"},
        {"GET /x HTTP/1.1\r\nHost: example.com:8088\r\n\r\n", "https://example.com:8443/x"},
        {"GET /x HTTP/1.1\r\nHost: [::1]:8088\r\n\r\n", "https://[::1]:8443/x"},
        {"GET /x HTTP/1.1\r\nHost: [::1]\r\n\r\n", "https://[::1]:8443/x"},
        {"GET /a%20b/%0d%0aSet-Cookie:%20x HTTP/1.1\r\n\r\n",
         "https://127.0.0.1:8443/a%20b/%0D%0ASet-Cookie:%20x"},
        {"GET /x?a=%0d%0a&b=1 HTTP/1.1\r\n\r\n", "https://127.0.0.1:8443/x?a=%0d%0a&b=1"},
    };
    for (const Case &c : cases) {
        std::string answer = request(c.request);
        EXPECT_EQ(status_of(answer), 302) << c.request;
        EXPECT_EQ(header_of(answer, "Location"), c.location) << c.request;
        // A decoded line break copied into Location would start a header of the client's choosing.
        EXPECT_EQ(answer.find("\r\nSet-Cookie"), std::string::npos);
        EXPECT_EQ(conn->req.force_close, 1); // no length: the answer ends with the connection
    }

    // A host this long is cut to its first 1024 characters rather than refused.
    std::string long_host(2000, 'h');
    std::string answer = request("GET /x HTTP/1.1\r\nHost: " + long_host + "\r\n\r\n");
    EXPECT_EQ(header_of(answer, "Location"), "https://" + long_host.substr(0, 1024) + ":8443/x");

    // Control characters, a blank, a line break and an unclosed bracket are each answered with
    // 400, and no redirect is built from them.
    for (const char *bad : {"a\x01z", "a\tb", "[::1", "a\x7f", "a\r\nSet-Cookie: x", "x y"}) {
        host_override = bad;
        // The override only replaces a Host header that was parsed, so the request must carry one.
        answer = request("GET /x HTTP/1.1\r\nHost: placeholder\r\n\r\n");
        EXPECT_EQ(status_of(answer), 400) << bad;
        EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
    }
    host_override.clear();

    // With no Host header the redirect falls back on the local address, and an IPv6 address has to
    // be put in brackets, or its colons would run into the port.
    conn->conn_socket.local_sa = {};
    conn->conn_socket.local_sa.sin6.sin6_family = AF_INET6;
    conn->conn_socket.local_sa.sin6.sin6_addr = in6addr_loopback;
    EXPECT_EQ(header_of(request("GET /v6 HTTP/1.1\r\n\r\n"), "Location"), "https://[::1]:8443/v6");

    // Now no listener offers TLS, so there is no port to send the client to.
    listeners[1].is_tls = 0;
    answer = request("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(answer), 503);
    EXPECT_NE(answer.find("Error: SSL forward not configured properly"), std::string::npos);
}

TEST_F(Dispatch, MapsUrisToPathsScriptsAndPathInfo) {
    struct Case {
        const char *uri;
        const char *path; // under the root
        // found says whether a file exists at the path, script whether it is to be run as a
        // program.
        int found, script;
        const char *path_info;
    };
    const Case cases[] = {
        {"/hello.txt", "/hello.txt", 1, 0, nullptr},
        {"/cgi-bin/x.cgi", "/cgi-bin/x.cgi", 1, 1, nullptr},
        {"/cgi-bin/x.cgi/a/b", "/cgi-bin/x.cgi", 1, 1, "/a/b"},
        {"/cgi-bin/x.cgi/", "/cgi-bin/x.cgi", 1, 1, "/"},
        {"/cgi-bin/y.cgi/a", "/cgi-bin/y.cgi/a", 0, 0, nullptr},
        {"/nothing/here", "/nothing/here", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        char uri[64], path[PATH_MAX_LEN];
        snprintf(uri, sizeof(uri), "%s", c.uri);
        conn->request_info = {};
        conn->request_info.uri = uri;
        // Without this reset the "/" from "/cgi-bin/x.cgi/" would still be set when the next row,
        // y.cgi, expects no path info.
        conn->req.path_info = nullptr;
        struct file_info fi = {};
        // Neither valid answer, so the comparison below fails unless the call really writes 0 or
        // 1.
        int script = -1;
        // The result is 1 even when nothing exists at the path, and a missing file shows only in
        // fi. The mapping returns 0 when the path does not fit.
        ASSERT_EQ(map_uri_to_path(conn, path, sizeof(path), &fi, &script, 0, 0), 1);
        EXPECT_EQ(std::string(path), root + c.path) << c.uri;
        // A zero mtime is the mark of a file that was not found, which is why fi is cleared for
        // each row.
        EXPECT_EQ(fi.mtime != 0, c.found != 0) << c.uri;
        EXPECT_EQ(script, c.script) << c.uri;
        if (c.path_info == nullptr)
            EXPECT_EQ(conn->req.path_info, nullptr) << c.uri;
        else
            EXPECT_STREQ(conn->req.path_info, c.path_info) << c.uri;
    }

    // Rewrites replace the root; a write method never marks a script.
    set(URL_REWRITE_PATTERNS, (std::string("/nope/=/x,/alias/=") + base + "/").c_str());
    // The first rewrite rule does not match and is passed over. The second replaces "/alias/" by
    // base + "/", which gives base + "/secret.txt", a file outside the root that the configuration
    // has opened on purpose.
    char uri[] = "/alias/secret.txt", path[PATH_MAX_LEN];
    conn->request_info.uri = uri;
    struct file_info fi = {};
    int script = -1;
    ASSERT_EQ(map_uri_to_path(conn, path, sizeof(path), &fi, &script, 0, 0), 1);
    EXPECT_EQ(std::string(path), base + "/secret.txt");
    char cgi_uri[] = "/cgi-bin/x.cgi";
    conn->request_info.uri = cgi_uri;
    // The last argument marks a write method. The same URI gave script 1 in the table with 0
    // there, so PUT or DELETE acts on the file itself instead of running it.
    ASSERT_EQ(map_uri_to_path(conn, path, sizeof(path), &fi, &script, 0, 1), 1);
    EXPECT_EQ(script, 0);

    // A path that would not fit is refused rather than cut to some other file's name.
    std::string long_uri = "/" + std::string(PATH_MAX_LEN, 'a');
    // The URI alone is already longer than the path buffer, even before the root is put in front
    // of it.
    conn->request_info.uri = &long_uri[0];
    EXPECT_EQ(map_uri_to_path(conn, path, sizeof(path), &fi, &script, 0, 0), 0);
    // Through dispatch, the refused mapping becomes a 414 for the client.
    EXPECT_EQ(status_of(request("GET " + long_uri + " HTTP/1.1\r\n\r\n")), 414);
}

TEST_F(Dispatch, IndexFilesInListOrderNeverHiddenOnes) {
    mkdir((root + "/idx").c_str(), 0755);
    file("idx/index.htm", "htm");
    file("idx/index.html", "html");
    char path[PATH_MAX_LEN];
    // The doubled slash must not show in the result: the end of the path is trimmed before the
    // index name is appended.
    snprintf(path, sizeof(path), "%s/idx//", root.c_str());
    struct file_info fi = {};
    // The list set in SetUp names index.xhtml first, which does not exist, then index.html, then
    // index.htm. Both of the latter exist, so the order of the list decides, and fi describes the
    // file chosen: "html" is 4 bytes.
    ASSERT_EQ(try_index_files(conn, path, sizeof(path), &fi), 1);
    EXPECT_EQ(std::string(path), root + "/idx/index.html");
    EXPECT_EQ(fi.size, 4);

    set(INDEX_FILES, ".htpasswd,missing.html");
    file("idx/.htpasswd", "secret");
    snprintf(path, sizeof(path), "%s/idx/", root.c_str());
    // .htpasswd exists and is listed, yet it is skipped as a password file, and missing.html is
    // not there, so no candidate is left.
    EXPECT_EQ(try_index_files(conn, path, sizeof(path), &fi), 0);
    EXPECT_EQ(std::string(path), root + "/idx"); // cut back, no trailing slash
}

} // namespace

} // namespace handlers_dispatch_test
