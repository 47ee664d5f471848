// Request handling against a running server with real curl and raw sockets: static files,
// ranges, conditional requests, gzip variants, hidden files, traversal, error pages, URI
// handlers, in-memory files and the redirect to TLS.
#include "test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

namespace handlers_http_test {

using test_util::body_of;
using test_util::cert_path;
using test_util::connect_to;
using test_util::raw_request;
using test_util::recv_all;
using test_util::run;
using test_util::send_all;
using test_util::status_of;
using test_util::TestServer;

namespace {

// Value of a header in a raw answer (first occurrence, names compared ignoring case), or
// "<none>".
std::string header(const std::string &answer, const std::string &name) {
    // Only the part before the first blank line is searched, so text in a body that looks like a
    // header is not found. Without a blank line head_end is npos and the whole answer counts as
    // the head.
    size_t head_end = answer.find("\r\n\r\n");
    std::string head = answer.substr(0, head_end);
    size_t p = 0;
    // Each search starts at a line end, which skips the status line. After the step of 2, p stands
    // on the first character of a header line, and the next find moves on to the end of that line.
    while ((p = head.find("\r\n", p)) != std::string::npos) {
        p += 2;
        if (strncasecmp(head.c_str() + p, (name + ": ").c_str(), name.size() + 2) == 0) {
            size_t v = p + name.size() + 2;
            // The last header has no line end left, because the head was cut just before it. find
            // then gives npos, and substr limits the resulting huge count to the end of the head.
            return head.substr(v, head.find("\r\n", v) - v);
        }
    }
    return "<none>";
}

// The extra headers must be complete lines, each with its own "\r\n", because the blank line that
// ends the head follows them directly. The request asks the server to close the connection after
// its answer.
std::string get(int port, const std::string &path, const std::string &headers = "") {
    return raw_request(port, "GET " + path +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                                 "\r\n");
}

// A document root in a fresh directory, with a secret file beside it that must never leak.
struct Site {
    // Only root is handed to the server as its document root. Files placed directly in base lie
    // one level above it, so any answer that contains them has left the root.
    std::string base, root;
    Site() {
        // mkdtemp writes the final name into its argument, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/hhttpXXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            base = tmpl;
        root = base + "/root";
        mkdir(root.c_str(), 0755);
        write(base + "/secret.txt", "TOPSECRET");
        write(root + "/ten.txt", "0123456789");
        std::string page;
        for (int i = 0; i < 200; i++)
            page += "<p>line " + std::to_string(i) + "</p>\n";
        // The plain page is kept beside the root and only its compressed form goes inside. A
        // request that does not accept gzip therefore finds nothing, while tests can still compare
        // a decoded answer with the original.
        write(base + "/page.html", page);
        run("gzip -c '" + base + "/page.html' > '" + root + "/page.html.gz'");
        mkdir((root + "/dir").c_str(), 0755);
        write(root + "/dir/index.html", "dir index");
        // This directory has no index file, so a request for it ends in a listing or, with
        // listings switched off, in a 403.
        mkdir((root + "/empty").c_str(), 0755);
        // Names that differ from ".htpasswd" only in case do not guard their directory, but
        // are password files all the same; "locked" holds the real one.
        write(root + "/.HTPASSWD", "user:dom:HASHVALUE");
        write(root + "/dir/x.HtPasswd", "user:dom:HASHVALUE");
        mkdir((root + "/locked").c_str(), 0755);
        write(root + "/locked/.htpasswd", "user:dom:HASHVALUE");
        write(root + "/locked/page.txt", "LOCKEDPAGE");
        write(root + "/notes.bak", "BACKUP");
        // The upper-case extension checks that a configured MIME type for ".foo" is found without
        // regard to case.
        write(root + "/a.FOO", "foo");
        // The plan is guarded with protect_uri and the private index with a hide pattern, both set
        // only by the normalisation test. Their distinct contents tell which guard let something
        // through.
        mkdir((root + "/secret").c_str(), 0755);
        write(root + "/secret/plan.txt", "THEPLAN");
        mkdir((root + "/private").c_str(), 0755);
        write(root + "/private/index.html", "PRIVATEINDEX");
        // Opening a FIFO for reading normally waits until some process opens it for writing.
        // Nobody does here, so a server that tried to open it would hang instead of answering.
        mkfifo((root + "/fifo").c_str(), 0644);
    }
    // base is empty when mkdtemp failed, and then there is no directory to remove.
    ~Site() {
        if (!base.empty())
            run("rm -rf '" + base + "'");
    }
    // This is static so that tests can add files without going through their own Site object. An
    // existing file is replaced; when the file cannot be opened nothing is written, and the test
    // notices by its later expectations.
    static void write(const std::string &path, const std::string &content) {
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr)
            return;
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file. The loop
    // collects blocks of up to 4096 bytes and keeps zero bytes, which the compressed page needs.
    std::string read(const std::string &path) const {
        std::string out;
        FILE *f = fopen(path.c_str(), "rb");
        if (f == nullptr)
            return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }
};

// GoogleTest builds a new fixture for each test, so files and server state do not carry over.
// Members are destroyed in reverse order: the server object goes first and the directory it serves
// afterwards, which is why site is declared before server.
struct HandlersHttp : ::testing::Test {
    Site site;
    TestServer server;
    int port = 0;
    // The extra options are name and value pairs placed after document_root. A failed ASSERT in
    // here leaves only this function, not the calling test, and port then keeps its earlier value.
    void start(std::vector<std::string> extra = {}, const hs_callbacks *cb = nullptr) {
        std::vector<std::string> opts = {"document_root", site.root};
        opts.insert(opts.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(opts, cb));
        // The port is read again after every start, because a restarted server may listen on a
        // different one. url() depends on this value.
        port = server.port();
    }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // With -i the head is part of the output, so status_of and header can read it. curl folds dot
    // segments in a path before sending, so tests of such paths use raw requests or --path-as-is.
    std::string curl(const std::string &args, const std::string &path) {
        return run("curl -s -i --max-time 20 " + args + " '" + url(path) + "'");
    }
};

struct Exchange {
    std::string head, body;
};

// Reads one answer from a kept-alive connection, framed as a client must frame it (RFC 9112
// 6.3): no body after HEAD, 1xx, 204 and 304; otherwise exactly Content-Length bytes.
Exchange read_exchange(int s, bool head_request) {
    Exchange e;
    char c;
    // The head is read one byte at a time so that the loop stops exactly behind the blank line. A
    // larger read could swallow body bytes, or stray bytes that the caller wants to detect.
    while (e.head.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1)
        e.head += c;
    int status = status_of(e.head);
    std::string length = header(e.head, "Content-Length");
    if (head_request || status == 304 || status == 204 || status < 200 || length == "<none>")
        return e;
    size_t want = (size_t)atol(length.c_str());
    e.body.resize(want);
    size_t got = 0;
    while (got < want) {
        // recv may deliver less than asked for, so the loop continues at offset got until the
        // announced length is complete or the connection ends.
        ssize_t n = recv(s, &e.body[got], want - got, 0);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    // The string is cut back to what really arrived. A body that ends early thus shows up as a
    // mismatch and not as padding with zero bytes.
    e.body.resize(got);
    return e;
}

// Error answers, HEAD, 304 and ranges on one kept-alive connection: each answer must be framed
// exactly as announced, or the next one is misread; each must keep the connection it promises.
TEST_F(HandlersHttp, FramingOnOneKeptAliveConnection) {
    // "YES": the option is read ignoring case everywhere.
    start({"enable_keep_alive", "YES", "enable_directory_listing", "no"});
    // The Etag is fetched over a separate connection beforehand, so that the 304 case can be part
    // of the fixed sequence below.
    std::string etag = header(get(port, "/ten.txt"), "Etag");
    struct Case {
        std::string request;
        int status;
        std::string body;  // expected body (none after HEAD)
        std::string allow; // expected Allow header
    };
    // This ends the request line and adds a Host header but no blank line, so each case can append
    // further headers before closing the head itself.
    const std::string h = " HTTP/1.1\r\nHost: x\r\n";
    // The order matters. The HEAD for the missing file stands directly before its GET so their
    // lengths can be compared, and the request with "Connection: close" must be last. The POST
    // carries 3 body bytes; if the server left them unread, the next request would begin with
    // "abcHEAD".
    const Case cases[] = {
        {"HEAD /missing.txt" + h + "\r\n", 404, "", "<none>"},
        {"GET /missing.txt" + h + "\r\n", 404, "Error 404: Not Found\nNot found", "<none>"},
        {"HEAD /ten.txt" + h + "\r\n", 200, "", "<none>"},
        {"GET /ten.txt HTTP/1.1\r\n\r\n", 200, "0123456789", "<none>"}, // no Host: accepted
        {"POST /ten.txt" + h + "Content-Length: 3\r\n\r\nabc", 405,
         "Error 405: Method Not Allowed\nPOST method not allowed", "GET, HEAD, OPTIONS, PROPFIND"},
        {"HEAD /empty/" + h + "\r\n", 403, "", "<none>"},
        {"HEAD /dir" + h + "\r\n", 301, "", "<none>"},
        {"GET /ten.txt" + h + "If-None-Match: " + etag + "\r\n\r\n", 304, "", "<none>"},
        {"GET /ten.txt" + h + "Range: bytes=0-1,5-6\r\n\r\n", 200, "0123456789", "<none>"},
        {"GET /ten.txt" + h + "Range: bytes=3-5\r\n\r\n", 206, "345", "<none>"},
        {"HEAD /ten.txt" + h + "Range: bytes=20-\r\n\r\n", 416, "", "<none>"},
        {"GET /ten.txt" + h + "Connection: close\r\n\r\n", 200, "0123456789", "<none>"},
    };
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    // Sent one by one: a pipelined stream would hide an unsolicited byte between two answers.
    std::string previous_length;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(send_all(s, c.request));
        bool head = c.request.compare(0, 5, "HEAD ") == 0;
        Exchange e = read_exchange(s, head);
        EXPECT_EQ(status_of(e.head), c.status);
        EXPECT_EQ(e.body, c.body);
        EXPECT_EQ(header(e.head, "Allow"), c.allow);
        // The loop variable is a reference into the array, so comparing addresses identifies the
        // final case. That is the only one in which the server is to announce and perform a close.
        bool last = &c == &cases[sizeof(cases) / sizeof(cases[0]) - 1];
        EXPECT_EQ(header(e.head, "Connection"), last ? "close" : "keep-alive");
        // The error answer to HEAD announces the length a GET would get.
        if (c.request.compare(0, 9, "GET /miss") == 0) {
            // The case before this one was the HEAD for the same path, so previous_length holds
            // what that answer announced without sending a body.
            EXPECT_EQ(header(e.head, "Content-Length"), previous_length);
        }
        previous_length = header(e.head, "Content-Length");
        // Nothing may follow an answer before the next request; after the last one the
        // server's close comes (the FIN may trail the answer by a moment).
        char extra;
        if (last) {
            // The wait is needed only after the last answer: a closed connection makes the socket
            // readable, and poll returns at once or gives up after 5 seconds.
            struct pollfd p = {s, POLLIN, 0};
            poll(&p, 1, 5000);
        }
        // A non-blocking read separates three states: 0 means the server closed, -1 means nothing
        // has arrived and the connection is open, and 1 would be a stray byte behind the announced
        // body.
        EXPECT_EQ(recv(s, &extra, 1, MSG_DONTWAIT), last ? 0 : -1);
    }
    close(s);
}

// A file that shrinks while it is sent leaves its body short of the announced length: the
// connection must end there, or the answer to the next (pipelined) request would be taken for
// the rest of the file.
TEST_F(HandlersHttp, ShortFileBodyEndsTheConnection) {
    // 32 MiB is far more than the small receive buffer below can take in, so the server is still
    // in the middle of the file when the test shortens it.
    const size_t size = 32u << 20;
    {
        FILE *f = fopen((site.root + "/big.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string chunk(1 << 20, 'x');
        for (size_t i = 0; i < size; i += chunk.size())
            fwrite(chunk.data(), 1, chunk.size(), f);
        fclose(f);
    }
    start({"enable_keep_alive", "yes"});
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    // The buffer size is set before connect, because the window scaling of a TCP connection is
    // agreed in the handshake. A small buffer keeps the server from sending far ahead of what the
    // test reads.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, (sockaddr *)&sa, sizeof(sa)), 0);
    // A receive that gets nothing for 10 seconds fails instead of blocking, so a server that keeps
    // the connection open cannot hang the test.
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Both requests go out together, so the second is already waiting at the server when the first
    // body breaks off. Without it there would be no further answer that could end up inside the
    // body.
    ASSERT_TRUE(send_all(s, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /ten.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string data;
    char buf[65536];
    // Having 256 KiB in hand shows that the head with the full length was sent and the body is
    // under way. Shortening the file before this point could simply produce a correct answer for a
    // smaller file.
    while (data.size() < 256 * 1024) {
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        data.append(buf, (size_t)n);
    }
    // The file drops from 32 MiB to 1 MiB, still more than the test has read so far, while the
    // announced length can no longer be changed.
    ASSERT_EQ(truncate((site.root + "/big.bin").c_str(), 1 << 20), 0);
    data += recv_all(s);
    close(s);
    size_t body = data.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_LT(data.size() - body - 4, size);
    // The search starts at offset 1 to pass over the status line of the first answer at offset 0.
    // Any later match would be the answer to the pipelined request.
    EXPECT_EQ(data.find("HTTP/1.1", 1), std::string::npos) << "an answer inside the body";
    // The file consists of 'x' only, so any other character behind the head, such as error text
    // appended after the failure, is found here.
    EXPECT_EQ(data.find_first_not_of('x', body + 4), std::string::npos);
}

TEST_F(HandlersHttp, RangesWithCurlAndRawHeaders) {
    start();
    std::string answer = curl("-r 3-5", "/ten.txt");
    EXPECT_EQ(status_of(answer), 206);
    EXPECT_EQ(header(answer, "Content-Range"), "bytes 3-5/10");
    EXPECT_EQ(header(answer, "Content-Length"), "3");
    EXPECT_EQ(body_of(answer), "345");

    struct Case {
        const char *range;
        int status;
        const char *content_range;
        const char *body;
    };
    // Both ends of a range are inclusive and a file of 10 bytes has positions 0 to 9. An end
    // beyond the file is clipped, so 0-20 becomes 0-9, while a start at 10 or later gives 416.
    // Numbers too large for 64 bits follow the same two rules, and forms the server does not
    // support are ignored, giving the whole file.
    const Case cases[] = {
        {"bytes=3-", 206, "bytes 3-9/10", "3456789"},
        {"bytes=0-20", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=9-9", 206, "bytes 9-9/10", "9"},
        {"bytes=-5", 200, "<none>", "0123456789"}, // suffix ranges are not supported
        {"bytes=10-", 416, "bytes */10", ""},
        {"bytes=20-30", 416, "bytes */10", ""},
        {"bytes=5-3", 416, "bytes */10", ""},
        {"bytes=99999999999999999999999-", 416, "bytes */10", ""},
        {"bytes=3-99999999999999999999999", 206, "bytes 3-9/10", "3456789"},
        {"bytes=9223372036854775807-9223372036854775807", 416, "bytes */10", ""},
        {"bytes=-99999999999999999999999", 200, "<none>", "0123456789"},
        {"items=1-2", 200, "<none>", "0123456789"},
    };
    for (const Case &c : cases) {
        answer = get(port, "/ten.txt", std::string("Range: ") + c.range + "\r\n");
        EXPECT_EQ(status_of(answer), c.status) << c.range;
        EXPECT_EQ(header(answer, "Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(body_of(answer), c.body) << c.range;
        // This also covers the 416 cases, whose empty body must be announced as length 0, and the
        // clipped ranges, where the length must come from the clipped end and not the requested
        // one.
        EXPECT_EQ(header(answer, "Content-Length"), std::to_string(strlen(c.body))) << c.range;
    }
}

TEST_F(HandlersHttp, ConditionalRequests) {
    start();
    std::string first = curl("", "/ten.txt");
    ASSERT_EQ(status_of(first), 200);
    std::string last_modified = header(first, "Last-Modified");
    std::string etag = header(first, "Etag");
    ASSERT_NE(etag, "<none>");
    // The validators name the file as it is on disk: its mtime (hex) and size, and its mtime
    // as an IMF-fixdate.
    struct stat st;
    ASSERT_EQ(stat((site.root + "/ten.txt").c_str(), &st), 0);
    char expected[96];
    // The size is decimal while the time is hexadecimal. A time of 1700000000 and a size of 10
    // give "6553f100.10", including the quotes, which are part of the tag.
    snprintf(expected, sizeof(expected), "\"%lx.%lld\"", (unsigned long)st.st_mtime,
             (long long)st.st_size);
    EXPECT_EQ(etag, expected);
    struct tm tm;
    ASSERT_NE(gmtime_r(&st.st_mtime, &tm), nullptr);
    strftime(expected, sizeof(expected), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(last_modified, expected);

    // curl turns -z into an If-Modified-Since header. The file's own date counts as not modified,
    // and the 1994 date below is older than the file, so that request gets the full content.
    EXPECT_EQ(status_of(curl("-z '" + last_modified + "'", "/ten.txt")), 304);
    std::string older = curl("-z 'Sun, 06 Nov 1994 08:49:37 GMT'", "/ten.txt");
    EXPECT_EQ(status_of(older), 200);
    EXPECT_EQ(body_of(older), "0123456789");

    // Upper-casing changes only the hexadecimal letters a to f in the tag. The 304 that follows
    // shows that the server compares entity tags without regard to case.
    std::string upper = etag;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    std::string answer = get(port, "/ten.txt", "If-None-Match: " + upper + "\r\n");
    EXPECT_EQ(status_of(answer), 304);
    EXPECT_EQ(body_of(answer), "");
    EXPECT_EQ(status_of(get(port, "/ten.txt", "If-None-Match: \"other\"\r\n")), 200);
}

TEST_F(HandlersHttp, GzipVariantIsServedToClientsThatAcceptIt) {
    start();
    // --compressed makes curl ask for compressed content and decode it. The body therefore equals
    // the plain page, although the printed head still says gzip.
    std::string answer = curl("--compressed", "/page.html");
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(header(answer, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(answer, "Content-Type"), "text/html");
    EXPECT_EQ(body_of(answer), site.read(site.base + "/page.html"));
    EXPECT_EQ(status_of(curl("", "/page.html")), 404); // only the .gz is on disk
    EXPECT_EQ(header(answer, "Vary"), "Accept-Encoding");
    // RFC 9110 12.5.3: q=0 refuses a coding; "*" stands for any coding not named.
    struct Case {
        const char *accept;
        bool gzip;
    };
    // A coding named explicitly takes precedence over "*", so "gzip;q=0, *" refuses gzip while
    // "br, *;q=0.1" allows it. The name must match as a whole, which rules out "gzipped", and case
    // is ignored. "x-gzip" counts as gzip.
    const Case cases[] = {
        {"gzip", true},       {"gzip;q=0", false},     {"gzip; q=0.000", false},
        {"gzip;q=0.5", true}, {"deflate, GZIP", true}, {"*", true},
        {"*;q=0", false},     {"identity", false},     {"gzip;q=0, *", false},
        {"x-gzip", true},     {"br, *;q=0.1", true},   {"gzipped", false},
    };
    for (const Case &c : cases) {
        answer = get(port, "/page.html", std::string("Accept-Encoding: ") + c.accept + "\r\n");
        // A refusal shows up as 404 and not as plain content, because the root holds no
        // uncompressed page.html to fall back on.
        EXPECT_EQ(status_of(answer), c.gzip ? 200 : 404) << c.accept;
        if (c.gzip) {
            EXPECT_EQ(header(answer, "Vary"), "Accept-Encoding") << c.accept;
        }
    }
    // The tag is taken from an answer to a client that accepts gzip, so it belongs to the
    // compressed variant. Sending it back must give a 304 that still carries Vary, since caches
    // need it there too.
    std::string etag = header(get(port, "/page.html", "Accept-Encoding: gzip\r\n"), "Etag");
    answer = get(port, "/page.html", "Accept-Encoding: gzip\r\nIf-None-Match: " + etag + "\r\n");
    EXPECT_EQ(status_of(answer), 304);
    EXPECT_EQ(header(answer, "Vary"), "Accept-Encoding");
    answer = get(port, "/page.html", "Accept-Encoding: gzip\r\nRange: bytes=0-1\r\n");
    EXPECT_EQ(status_of(answer), 206); // a range of the compressed bytes
    EXPECT_EQ(body_of(answer), site.read(site.root + "/page.html.gz").substr(0, 2));
}

TEST_F(HandlersHttp, HeadGivesTheHeadOfGetWithoutBody) {
    start();
    // With -I curl sends a HEAD request. The five headers are compared with those of a GET for the
    // same file instead of fixed values, so the test does not depend on the file's time.
    std::string head = curl("-I", "/ten.txt");
    std::string full = curl("", "/ten.txt");
    EXPECT_EQ(status_of(head), 200);
    for (const char *name :
         {"Content-Length", "Etag", "Last-Modified", "Content-Type", "Accept-Ranges"})
        EXPECT_EQ(header(head, name), header(full, name)) << name;
    // The raw request is needed to see the bytes on the wire: a client such as curl does not
    // expect a body after HEAD and would not show one.
    std::string raw = raw_request(port, "HEAD /ten.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(header(raw, "Content-Length"), "10");
    EXPECT_EQ(body_of(raw), "");
}

TEST_F(HandlersHttp, TraversalNeverServesAByteOutsideTheRoot) {
    for (const char *decode : {"yes", "no"}) {
        // The first pass calls this before any server was started, so stop() has to accept that
        // state. Later passes need it to restart with the other option value.
        server.stop();
        start({"decode_url", decode});
        // The list mixes plain, encoded and partly encoded dots with slashes and backslashes.
        // "%252e" decodes once to "%2e" and must not be decoded a second time, and "%00" must not
        // cut the path short in front of the dot segments.
        const char *targets[] = {
            "/../secret.txt",         "/%2e%2e/secret.txt",
            "/%2E%2E%2fsecret.txt",   "/..%2fsecret.txt",
            "/..%5csecret.txt",       "/..\\secret.txt",
            "//../secret.txt",        "/dir/../../secret.txt",
            "/.%2e/secret.txt",       "/%2e%2e%5c..%5csecret.txt",
            "/%252e%252e/secret.txt", "/....//secret.txt",
            "/%00/../secret.txt",     "/dir/%2e%2e/%2e%2e/secret.txt",
            "/./.././secret.txt",
        };
        for (const char *t : targets) {
            std::string answer = get(port, t);
            EXPECT_NE(status_of(answer), 0) << t; // answered, not dropped
            EXPECT_EQ(answer.find("TOPSECRET"), std::string::npos) << t << " " << decode;
            EXPECT_NE(status_of(answer), 200) << t;
        }
        // --path-as-is stops curl from folding "/../" itself; without it the request would ask for
        // "/secret.txt" and test nothing.
        EXPECT_EQ(run("curl -s --path-as-is --max-time 20 '" + url("/../secret.txt") + "'")
                      .find("TOPSECRET"),
                  std::string::npos);
    }
}

TEST_F(HandlersHttp, PasswordFilesAndHiddenPatternsGive404) {
    // The pattern hides names that end in ".bak". The encoded targets decode to the same password
    // file: "%2e" is the dot and "%57" is "W", so "/.HTPASS%57D" becomes "/.HTPASSWD".
    start({"hide_files_patterns", "**.bak$"});
    for (const char *t : {"/.HTPASSWD", "/%2eHTPASSWD", "/.HTPASS%57D", "/dir/x.HtPasswd",
                          "/dir/x.htpasswd", "/notes.bak", "/NOTES.BAK"}) {
        std::string answer = get(port, t);
        EXPECT_EQ(status_of(answer), 404) << t;
        EXPECT_EQ(answer.find("HASHVALUE"), std::string::npos) << t;
        EXPECT_EQ(answer.find("BACKUP"), std::string::npos) << t;
    }
    // A directory guarded by a password file asks for a proof first: neither its pages nor the
    // password file itself are served without one.
    for (const char *t :
         {"/locked/page.txt", "/locked/.htpasswd", "/locked/.HTPASSWD", "/locked/"}) {
        // The exact status is left open, as a challenge and a plain 404 are both acceptable. What
        // counts is that an answer comes, that it is not 200, and that neither the hash nor the
        // page text is in it.
        std::string answer = get(port, t);
        EXPECT_NE(status_of(answer), 200) << t;
        EXPECT_NE(status_of(answer), 0) << t;
        EXPECT_EQ(answer.find("HASHVALUE"), std::string::npos) << t;
        EXPECT_EQ(answer.find("LOCKEDPAGE"), std::string::npos) << t;
    }
}

// Dot segments, plain or encoded, are gone before protect_uri, hide_files_patterns and the
// password-file rule look at the URI: no spelling of a guarded target gets past them.
TEST_F(HandlersHttp, UriNormalisationBeforeTheGuards) {
    struct Case {
        const char *target;
        const char *body; // served content, or nullptr for a guarded target
    };
    // Each guarded target appears in several spellings that lead to the same file or directory.
    // The entries with a body are the counter-check: removing dot segments must not break access
    // to ordinary files.
    const Case cases[] = {
        {"/secret/plan.txt", nullptr},
        {"/./secret/plan.txt", nullptr},
        {"/%2e/secret/plan.txt", nullptr},
        {"/%2E/secret/plan.txt", nullptr},
        {"/.//secret/plan.txt", nullptr},
        {"//./secret/./plan.txt", nullptr},
        {"/dir/.././secret/plan.txt", nullptr},
        {"/private", nullptr},
        {"/private/", nullptr},
        {"/./private/", nullptr},
        {"/private/.", nullptr},
        {"/%2e/private/./", nullptr},
        {"/./notes.bak", nullptr},
        {"/%2e/.htpasswd", nullptr},
        {"/./ten.txt", "0123456789"},
        {"/%2e/ten.txt", "0123456789"},
        {"/dir/./index.html", "dir index"},
        {"/dir/.", "dir index"},
        {"/./fifo", nullptr},
    };
    for (const char *decode : {"yes", "no"}) {
        server.stop();
        // protect_uri links the prefix "/secret" to a password file, and none of the requests
        // carries credentials, so everything below it must be refused. The "|" separates two hide
        // patterns, of which the second covers the private directory with or without a trailing
        // slash.
        start({"decode_url", decode, "protect_uri", "/secret=" + site.base + "/secret.txt",
               "hide_files_patterns", "**.bak$|**/private$"});
        for (const Case &c : cases) {
            std::string answer = get(port, c.target);
            SCOPED_TRACE(std::string(c.target) + " decode_url=" + decode);
            EXPECT_NE(status_of(answer), 0);
            if (c.body == nullptr) {
                EXPECT_NE(status_of(answer), 200);
                // All the texts are searched for in every refused answer, so a request that ends
                // up at a different guarded file than the one it names is noticed as well.
                for (const char *leak : {"THEPLAN", "PRIVATEINDEX", "BACKUP", "HASHVALUE"})
                    EXPECT_EQ(answer.find(leak), std::string::npos) << leak;
                if (strstr(c.target, "fifo") != nullptr) {
                    EXPECT_EQ(status_of(answer), 403); // never opened: it would block
                }
            } else if (strcmp(decode, "yes") == 0 || strchr(c.target, '%') == nullptr) {
                // Content is checked only where the spelling still names the file. With decode_url
                // set to "no", "%2e" is not required to mean a dot, so escaped targets are skipped
                // here, while guarded ones must be refused in both modes.
                EXPECT_EQ(status_of(answer), 200);
                EXPECT_EQ(body_of(answer), c.body);
            }
        }
    }
}

TEST_F(HandlersHttp, DirectoriesRedirectAndServeIndexFiles) {
    start({"enable_directory_listing", "no"});
    std::string answer = get(port, "/dir");
    EXPECT_EQ(status_of(answer), 301);
    // The added slash matters to clients: relative links in the index page would otherwise be
    // resolved against the parent directory.
    EXPECT_EQ(header(answer, "Location"), "/dir/");
    EXPECT_EQ(body_of(get(port, "/dir/")), "dir index");
    EXPECT_EQ(body_of(get(port, "/dir///")), "dir index");
    EXPECT_EQ(status_of(curl("-L", "/dir")), 301); // -i shows the first answer
    // Here -i is left out, so the output holds only the body of the page that curl reached after
    // following the redirect.
    EXPECT_NE(run("curl -s -L --max-time 20 '" + url("/dir") + "'").find("dir index"),
              std::string::npos);
    answer = get(port, "/empty/");
    EXPECT_EQ(status_of(answer), 403);
    EXPECT_NE(answer.find("Error: Directory listing denied"), std::string::npos);
}

TEST_F(HandlersHttp, UndecodedDirectoryRedirectIsNotEncodedTwice) {
    start({"decode_url", "no"});
    // Without decoding the directory must be named by its raw name; the redirect keeps the
    // escape the client sent.
    mkdir((site.root + "/d%20b").c_str(), 0755);
    // The directory name contains the three characters "%20" and not a space. Encoding the target
    // again for the redirect would give "/d%2520b/", which names something else.
    Site::write(site.root + "/d%20b/index.html", "raw name");
    std::string answer = get(port, "/d%20b");
    EXPECT_EQ(status_of(answer), 301);
    EXPECT_EQ(header(answer, "Location"), "/d%20b/");
    EXPECT_EQ(body_of(get(port, "/d%20b/")), "raw name");
}

TEST_F(HandlersHttp, AsteriskTargetStaysInsideTheRoot) {
    // Joining the root and the target "*" without a slash gives exactly this file name. It lies
    // outside the root, so finding its text in an answer means the target was used unchecked.
    Site::write(site.root + "*", "BESIDE THE ROOT"); // a sibling named like root + "*"
    start();
    // For OPTIONS the asterisk is a regular target that means the server as a whole, so only an
    // answer is required. For GET it names no file and has to give 404.
    std::string answer = raw_request(port, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(status_of(answer), 0);
    EXPECT_EQ(answer.find("BESIDE THE ROOT"), std::string::npos);
    answer = raw_request(port, "GET * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_of(answer), 404);
    EXPECT_EQ(answer.find("BESIDE THE ROOT"), std::string::npos);
    unlink((site.root + "*").c_str());
}

TEST_F(HandlersHttp, ContentRangeOfAHugeFileKeepsItsLineEnd) {
    // A sparse 10 TiB file: the Content-Range numbers have 14 digits.
    std::string big = site.root + "/huge.bin";
    FILE *f = fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The cast comes before the shift because 10 << 40 does not fit in an int. The size is
    // 10995116277760 bytes, and ftruncate reaches it without writing any data.
    int ok = ftruncate(fileno(f), (off_t)10 << 40);
    fclose(f);
    if (ok != 0)
        GTEST_SKIP() << "no sparse files here";
    start();
    // The range covers the last 760 bytes: 10995116277759 - 10995116277000 + 1. It is short enough
    // to read in full although each number in Content-Range is long.
    std::string answer = get(port, "/huge.bin", "Range: bytes=10995116277000-10995116277759\r\n");
    EXPECT_EQ(status_of(answer), 206);
    EXPECT_EQ(header(answer, "Content-Range"),
              "bytes 10995116277000-10995116277759/10995116277760");
    EXPECT_EQ(header(answer, "Accept-Ranges"), "bytes");
    EXPECT_EQ(body_of(answer).size(), 760u);
}

TEST_F(HandlersHttp, MimeTypesAndCrossOriginHeader) {
    start({"extra_mime_types", ".bar=x/bar,.foo=text/x-foo"});
    EXPECT_EQ(header(get(port, "/a.FOO"), "Content-Type"), "text/x-foo");
    EXPECT_EQ(header(get(port, "/ten.txt"), "Content-Type"), "text/plain");
    // The cross-origin header is sent only to requests that carry an Origin, which the next check
    // confirms by leaving it out.
    EXPECT_EQ(header(get(port, "/ten.txt", "Origin: http://x\r\n"), "Access-Control-Allow-Origin"),
              "*");
    EXPECT_EQ(header(get(port, "/ten.txt"), "Access-Control-Allow-Origin"), "<none>");
    server.stop();
    start();
    // After a restart without the option the extension is unknown again, and the server uses
    // text/plain for it.
    EXPECT_EQ(header(get(port, "/a.FOO"), "Content-Type"), "text/plain");
}

TEST_F(HandlersHttp, PostToAStaticFileIsNotAllowed) {
    start();
    std::string answer = curl("-d x=1", "/ten.txt");
    EXPECT_EQ(status_of(answer), 405);
    EXPECT_NE(answer.find("POST method not allowed"), std::string::npos);
}

TEST_F(HandlersHttp, ErrorPagesFromTheErrorPagesDirectory) {
    // The option value ends in a slash, and the page names are appended to it directly.
    std::string errors = site.base + "/errors/";
    mkdir(errors.c_str(), 0755);
    Site::write(errors + "error404.html", "custom 404 page");
    // The pages form a ladder: one for the exact status comes first, then one for the class, then
    // error.html. A 404 gets the first file here, while a 403 has no page of its own and falls
    // back to this one.
    Site::write(errors + "error4xx.htm", "any 4xx page");
    start({"error_pages", errors, "enable_directory_listing", "no"});

    std::string answer = get(port, "/missing");
    EXPECT_EQ(status_of(answer), 404); // the page keeps the status it stands for
    EXPECT_EQ(body_of(answer), "custom 404 page");
    EXPECT_EQ(header(answer, "Content-Type"), "text/html");
    answer = get(port, "/missing", "Range: bytes=0-3\r\n"); // never a part of the page
    EXPECT_EQ(status_of(answer), 404);
    EXPECT_EQ(body_of(answer), "custom 404 page");
    answer = get(port, "/empty/");
    EXPECT_EQ(status_of(answer), 403);
    EXPECT_EQ(body_of(answer), "any 4xx page");

    server.stop();
    // Both specific pages are removed so that only the catch-all can match in the second half of
    // the test.
    remove((errors + "error404.html").c_str());
    remove((errors + "error4xx.htm").c_str());
    Site::write(errors + "error.html", "catch-all page");
    start({"error_pages", errors});
    answer = curl("-d x=1", "/ten.txt");
    EXPECT_EQ(status_of(answer), 405);
    EXPECT_EQ(body_of(answer), "catch-all page");
    // RFC 9110 15.5.6: a page standing for a 405 still says what the resource takes.
    EXPECT_EQ(header(answer, "Allow"), "GET, HEAD, OPTIONS, PROPFIND");
    // Allow belongs to the 405 only. The same catch-all page sent for a 404 must not carry it.
    EXPECT_EQ(header(get(port, "/missing"), "Allow"), "<none>");
    // A 304 has no body, so no page is sent with it.
    std::string etag = header(get(port, "/ten.txt"), "Etag");
    answer = get(port, "/ten.txt", "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(status_of(answer), 304);
    EXPECT_EQ(body_of(answer), "");
}

// The callback runs in the server while the test waits in get(), so both values are shared between
// threads and have to be atomic.
std::atomic<int> g_error_status{0};
std::atomic<int> g_error_result{1};
// The result decides who answers: with 1 the server goes on and sends its own error text, with 0
// it sends nothing and leaves the answer to the callback.
int on_http_error(hs_connection *, int status) {
    g_error_status = status;
    return g_error_result;
}

TEST_F(HandlersHttp, HttpErrorCallbackCanTakeOverTheAnswer) {
    hs_callbacks cb{};
    cb.http_error = on_http_error;
    cb.log_message = TestServer::collect_log;
    start({}, &cb);
    g_error_result = 1;
    std::string answer = get(port, "/missing");
    EXPECT_EQ(g_error_status, 404);
    EXPECT_EQ(status_of(answer), 404);
    EXPECT_NE(answer.find("Error 404: Not Found"), std::string::npos);
    g_error_result = 0;
    // The status is cleared before the second request, so the check after it cannot pass on the
    // 404 left by the first one.
    g_error_status = 0;
    // The callback claims the answer but writes nothing, so the client sees the connection end
    // without a single byte.
    EXPECT_EQ(get(port, "/missing"), "");
    EXPECT_EQ(g_error_status, 404);
}

std::atomic<int> g_handler_calls{0};
// A handler writes the complete answer itself, head included, and returns 1 to say that the
// request is done. This one never reads the request body, which the draining checks below rely on.
int say_one(hs_connection *conn, void *) {
    g_handler_calls++;
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
    return 1;
}
// The last argument is the pointer given at registration; the server hands it back unchanged, and
// it has to stay valid while the handler is registered.
int say_two(hs_connection *conn, void *data) {
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n%s", (const char *)data);
    return 1;
}
// Returning 0 declines the request, which then goes on to the normal handling, here the static
// file.
int pass_on(hs_connection *, void *) { return 0; }

TEST_F(HandlersHttp, UriHandlersRegisteredWhileRunning) {
    start({"enable_keep_alive", "yes"});
    EXPECT_EQ(status_of(get(port, "/h")), 404);
    // A handler covers its own URI and the paths below it, as "/h/sub" shows. Registering the same
    // URI again replaces the handler, and a null handler removes it, so "/h" ends up as a 404 once
    // more.
    hs_set_request_handler(server.ctx, "/h", say_one, nullptr);
    EXPECT_EQ(body_of(get(port, "/h")), "one");
    EXPECT_EQ(body_of(get(port, "/h/sub")), "one");
    hs_set_request_handler(server.ctx, "/h", say_two, (void *)"two");
    EXPECT_EQ(body_of(get(port, "/h")), "two");
    hs_set_request_handler(server.ctx, "/ten.txt", pass_on, nullptr);
    EXPECT_EQ(body_of(get(port, "/ten.txt")), "0123456789");
    hs_set_request_handler(server.ctx, "/h", nullptr, nullptr);
    EXPECT_EQ(status_of(get(port, "/h")), 404);

    // The body a handler leaves unread is drained, so the next request on the connection
    // is read as a request.
    hs_set_request_handler(server.ctx, "/h", say_one, nullptr);
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    std::string body(100000, 'b');
    // The announced length matches the 100000 bytes sent, so the next request starts directly
    // behind them. If the server did not skip the body, it would try to parse the letters as a
    // request line.
    ASSERT_TRUE(
        send_all(s, "POST /h HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + body));
    ASSERT_TRUE(send_all(s, "GET /ten.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string answers = recv_all(s);
    close(s);
    // The handler's answer must come first and unbroken, at offset 0. The file content further on
    // proves that the second request was understood.
    EXPECT_EQ(answers.find("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"), 0u) << answers;
    EXPECT_NE(answers.find("0123456789"), std::string::npos) << answers;

    // An endless body is not drained: the connection ends while the client is still sending.
    s = connect_to(port);
    ASSERT_GE(s, 0);
    // A terabyte is announced but never completed. Draining it would tie up the server for as long
    // as the client keeps sending.
    ASSERT_TRUE(
        send_all(s, "POST /h HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n"));
    std::string chunk(1 << 16, 'b');
    size_t sent = 0;
    // The loop ends when sending fails because the server has closed, or at 256 MiB, which is 4096
    // chunks of 64 KiB. Reaching that limit means the server kept reading.
    while (sent < (256u << 20) && send_all(s, chunk))
        sent += chunk.size();
    close(s);
    EXPECT_LT(sent, 256u << 20) << "the server read on";
}

const char kMemoryFile[] = "hi there";
std::string g_memory_path;
// The server passes the full path below the document root, not the URI. A null result leaves the
// file to be looked up on disk, so other paths work as usual. The length is 8 because the
// terminating zero of the array is not content.
const char *open_memory(hs_connection *, const char *path, size_t *len) {
    if (path != g_memory_path)
        return nullptr;
    *len = 8;
    return kMemoryFile;
}

TEST_F(HandlersHttp, InMemoryFileThroughOpenFile) {
    // The path is set before the server starts, as its threads read this plain string without a
    // lock.
    g_memory_path = site.root + "/blah";
    hs_callbacks cb{};
    cb.open_file = open_memory;
    cb.log_message = TestServer::collect_log;
    start({}, &cb);
    std::string answer = curl("", "/blah");
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer), "hi there");
    EXPECT_EQ(header(answer, "Content-Type"), "text/plain");
    // An in-memory file has no modification time, so time 0 appears as the start of the Unix
    // epoch.
    EXPECT_EQ(header(answer, "Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
    // Bytes 3 to 7 of "hi there" are "there", so ranges work on memory content as they do on
    // files.
    answer = curl("-r 3-", "/blah");
    EXPECT_EQ(status_of(answer), 206);
    EXPECT_EQ(body_of(answer), "there");
}

// Conditional headers of RFC 9110 13 against a file on disk and an in-memory one (time 0):
// which validator wins, what a 304 carries, and when a Range is honoured.
TEST_F(HandlersHttp, ValidatorsDecideTheAnswer) {
    g_memory_path = site.root + "/blah";
    hs_callbacks cb{};
    cb.open_file = open_memory;
    cb.log_message = TestServer::collect_log;
    start({}, &cb);
    std::string first = get(port, "/ten.txt");
    const std::string etag = header(first, "Etag"), lm = header(first, "Last-Modified");
    ASSERT_NE(etag, "<none>");
    const std::string mem_etag = header(get(port, "/blah"), "Etag");
    // The two dates lie on either side of the file's modification time: the first is before the
    // test created it, the second is meant to be after it.
    const std::string old_date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string future = "Thu, 01 Jan 2037 00:00:00 GMT";
    const std::string whole = "0123456789";
    struct Case {
        std::string path, headers;
        int status;
        std::string body;
    };
    // Entity tags take precedence over dates: a failed If-None-Match gives 200 despite a future
    // date, and a matching If-Match cancels an old If-Unmodified-Since. Weak tags do not satisfy
    // If-Match or If-Range, and unreadable dates are ignored. For "/blah" with time 0 date
    // conditions have no effect, while its entity tag still works. A failed If-Range yields the
    // whole file, not an error.
    const Case cases[] = {
        {"/ten.txt", "If-None-Match: " + etag, 304, ""},
        {"/ten.txt", "If-None-Match: \"other\"\r\nIf-Modified-Since: " + future, 200, whole},
        {"/ten.txt", "If-Modified-Since: " + lm, 304, ""},
        {"/ten.txt", "If-Modified-Since: " + old_date, 200, whole},
        {"/ten.txt", "If-Modified-Since: garbage", 200, whole},
        {"/ten.txt", "If-Match: " + etag, 200, whole},
        {"/ten.txt", "If-Match: \"x\", " + etag, 200, whole},
        {"/ten.txt", "If-Match: *", 200, whole},
        {"/ten.txt", "If-Match: \"other\"", 412, ""},
        {"/ten.txt", "If-Match: W/" + etag, 412, ""},
        {"/ten.txt", "If-Unmodified-Since: " + old_date, 412, ""},
        {"/ten.txt", "If-Unmodified-Since: " + lm, 200, whole},
        {"/ten.txt", "If-Unmodified-Since: garbage", 200, whole},
        {"/ten.txt", "If-Match: " + etag + "\r\nIf-Unmodified-Since: " + old_date, 200, whole},
        {"/ten.txt", "Range: bytes=3-5\r\nIf-Range: " + etag, 206, "345"},
        {"/ten.txt", "Range: bytes=3-5\r\nIf-Range: " + lm, 206, "345"},
        {"/ten.txt", "Range: bytes=3-5\r\nIf-Range: \"old\"", 200, whole},
        {"/ten.txt", "Range: bytes=3-5\r\nIf-Range: W/" + etag, 200, whole},
        {"/ten.txt", "Range: bytes=3-5\r\nIf-Range: " + old_date, 200, whole},
        {"/ten.txt", "Range: bytes=3-5\r\nIf-Match: \"other\"", 412, ""},
        {"/ten.txt", "Range: bytes=5", 200, whole},
        {"/ten.txt", "Range: bytes=0-1,5-6", 200, whole},
        {"/ten.txt", "Range: bytes=2-3 x", 200, whole},
        {"/blah", "If-Modified-Since: garbage", 200, "hi there"},
        {"/blah", "If-Modified-Since: " + future, 200, "hi there"},
        {"/blah", "If-Unmodified-Since: " + old_date, 200, "hi there"},
        {"/blah", "Range: bytes=3-\r\nIf-Range: Thu, 01 Jan 1970 00:00:00 GMT", 200, "hi there"},
        {"/blah", "If-None-Match: " + mem_etag, 304, ""},
    };
    for (const Case &c : cases) {
        // The last header of a case has no line end in the table; it is added here, as get() needs
        // complete lines.
        std::string answer = get(port, c.path, c.headers + "\r\n");
        SCOPED_TRACE(c.path + " " + c.headers);
        EXPECT_EQ(status_of(answer), c.status);
        // The body of a 412 is not compared, so the empty string in those rows is only a filler
        // and says nothing about what is sent.
        if (c.status != 412) {
            EXPECT_EQ(body_of(answer), c.body);
        }
        if (c.status == 304) {
            // RFC 9110 15.4.5 and 8.6: the validators and Date, no Content-Length.
            EXPECT_EQ(header(answer, "Content-Length"), "<none>");
            EXPECT_EQ(header(answer, "Etag"), c.path == "/blah" ? mem_etag : etag);
            EXPECT_EQ(header(answer, "Last-Modified"),
                      c.path == "/blah" ? "Thu, 01 Jan 1970 00:00:00 GMT" : lm);
            EXPECT_NE(header(answer, "Date"), "<none>");
        } else if (c.status == 200) {
            // A 200 must not claim to be a part, which matters for the cases where a Range was
            // sent but ignored.
            EXPECT_EQ(header(answer, "Content-Range"), "<none>");
        }
    }
}

TEST_F(HandlersHttp, RedirectPortSendsClientsToTheTlsPort) {
    // The suffix "r" marks the port that redirects and "s" the one that speaks TLS. Port 0 lets
    // the system choose free numbers, so both are read back from the server in the order they were
    // listed.
    start({"listening_ports", "127.0.0.1:0r,127.0.0.1:0s", "ssl_certificate", cert_path()});
    ASSERT_EQ(server.ports.size(), 2u);
    int redirect = server.port(0), tls = server.port(1);
    ASSERT_EQ(server.tls[1], 1);
    std::string tls_port = std::to_string(tls);

    // There is no Host header, so the server has to use the address of the connection itself. Path
    // and query must arrive in the Location unchanged.
    std::string answer = raw_request(redirect, "GET /data/4711?q HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(answer), 302);
    EXPECT_EQ(header(answer, "Location"), "https://127.0.0.1:" + tls_port + "/data/4711?q");

    // curl sends the redirecting port in its Host header. The Location has to carry the TLS port
    // in its place, not both.
    answer =
        run("curl -s -i --max-time 20 'http://127.0.0.1:" + std::to_string(redirect) + "/ten.txt'");
    EXPECT_EQ(header(answer, "Location"), "https://127.0.0.1:" + tls_port + "/ten.txt");
    // -k accepts the test certificate, and without -i only the body of the final answer is
    // printed.
    answer = run("curl -sk -L --max-time 20 'http://127.0.0.1:" + std::to_string(redirect) +
                 "/ten.txt'");
    EXPECT_EQ(answer, "0123456789"); // followed to the TLS port

    answer = get(redirect, "/x", "");
    EXPECT_EQ(header(answer, "Location"), "https://127.0.0.1:" + tls_port + "/x");
    // The colons inside the brackets belong to the address. Only the one behind the closing
    // bracket starts a port, and that port, 8088, is replaced by the TLS port.
    answer = raw_request(redirect, "GET /x HTTP/1.1\r\nHost: [::1]:8088\r\n\r\n");
    EXPECT_EQ(header(answer, "Location"), "https://[::1]:" + tls_port + "/x");

    // A host of 2000 characters is cut to its first 1024, and the port and path must still follow
    // complete behind it.
    std::string long_host(2000, 'h');
    answer = raw_request(redirect, "GET /x HTTP/1.1\r\nHost: " + long_host + "\r\n\r\n");
    EXPECT_EQ(status_of(answer), 302);
    EXPECT_EQ(header(answer, "Location"),
              "https://" + long_host.substr(0, 1024) + ":" + tls_port + "/x");

    // Only host characters may come from the Host header into the Location.
    for (const char *bad : {"evil.example/x", "user@evil.example", "a?b", "a#b", "a\\b"}) {
        answer = raw_request(redirect, std::string("GET /x HTTP/1.1\r\nHost: ") + bad + "\r\n\r\n");
        EXPECT_EQ(status_of(answer), 400) << bad;
    }

    // The escapes stand for carriage return and line feed. Written out decoded, they would end the
    // Location line and start a new header. The server keeps them escaped, with upper-case digits.
    answer = raw_request(redirect, "GET /a%0d%0aSet-Cookie:%20x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(header(answer, "Set-Cookie"), "<none>");
    EXPECT_EQ(header(answer, "Location"),
              "https://127.0.0.1:" + tls_port + "/a%0D%0ASet-Cookie:%20x");
}

// Sends a request over IPv6 loopback and returns the whole answer ("" when ::1 is unusable).
std::string raw_request_v6(int port, const std::string &request) {
    int s = test_util::connect6_to(port);
    if (s < 0)
        return "";
    std::string out;
    // When sending fails there is nothing to wait for, and the result stays empty.
    if (send_all(s, request))
        out = recv_all(s);
    close(s);
    return out;
}

TEST_F(HandlersHttp, RedirectFromAnIpv6PortBracketsTheAddress) {
    hs_callbacks cb{};
    cb.log_message = TestServer::collect_log;
    // The server is started directly and not through start(), because a failure there would fail
    // the test, while a machine without IPv6 should only skip it. The fixture's port stays 0, so
    // the ports are taken from the server.
    if (!server.start({"document_root", site.root, "listening_ports", "[::1]:0r,[::1]:0s",
                       "ssl_certificate", cert_path()},
                      &cb))
        GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_EQ(server.ports.size(), 2u);
    // Again no Host is sent, so the address comes from the connection. Without brackets its colons
    // could not be told apart from the one in front of the port.
    std::string answer = raw_request_v6(server.port(0), "GET /v6?x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(answer), 302);
    EXPECT_EQ(header(answer, "Location"),
              "https://[::1]:" + std::to_string(server.port(1)) + "/v6?x");
}

} // namespace

} // namespace handlers_http_test
