// Hostile requests, one table: each row gets the status it must get (or a close without an
// answer), the connection is closed or kept as the row says, nothing outside the document root
// or inside a password file leaks, and a normal request is still answered after every row.
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace robust_hostile_test {

using namespace test_util;

namespace {

const char kSecret[] = "TOP-SECRET-OUTSIDE";
const char kPage[] = "PAGE-BODY";

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct Answer {
    int status = 0; // 0: the connection ended without an answer
    std::string raw;
};

// Reads one answer (its head and Content-Length body); what came after it stays unread.
Answer read_answer(int s) {
    Answer a;
    char c;
    while (a.raw.find("\r\n\r\n") == std::string::npos) {
        if (recv(s, &c, 1, 0) != 1)
            return a.raw.empty() ? Answer{} : a;
        a.raw += c;
    }
    a.status = status_of(a.raw);
    size_t cl = a.raw.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : (size_t)atol(a.raw.c_str() + cl + 16);
    std::string body(len, '\0');
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(s, &body[got], len - got, 0);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    a.raw += body.substr(0, got);
    return a;
}

std::string tiny_headers(int n) {
    std::string h;
    for (int i = 0; i < n; i++)
        h += "a" + std::to_string(i) + ":b\r\n";
    return h;
}

// n elements, each inside the one before.
std::string nested(int n) {
    std::string open, close;
    for (int i = 0; i < n; i++) {
        open += "<a>";
        close += "</a>";
    }
    return open + close;
}

std::string digest_of_params(int n) {
    std::string h = "Authorization: Digest username=\"alice\"";
    for (int i = 0; i < n; i++)
        h += ", p" + std::to_string(i) + "=\"" + std::string(8, 'v') + "\"";
    return h + "\r\n";
}

// The second request hidden in a body: if the server ever frames by the wrong header, it
// answers this one too.
const std::string kSmuggled = "GET /smuggled.txt HTTP/1.1\r\n\r\n";
std::string smuggle(const std::string &framing) {
    return "POST /page.txt HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n" + kSmuggled;
}

std::string upload_dir;

// /upload stores a multipart body (400 when nothing could be stored); the library answers the
// rest.
int upload_only(hs_connection *conn) {
    if (strcmp(hs_get_request_info(conn)->uri, "/upload") != 0)
        return 0;
    int stored = hs_upload(conn, upload_dir.c_str());
    hs_printf(conn, "HTTP/1.1 %s\r\nContent-Length: 0\r\n\r\n",
              stored > 0 ? "200 OK" : "400 Bad Request");
    return 1;
}

std::string multipart(const std::string &body) {
    return "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ws_upgrade(const std::string &frames) {
    return "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
           frames;
}

// The head of a masked binary frame that announces len bytes in the 64-bit length form.
std::string ws_frame_head(uint64_t len) {
    std::string h = "\x82\xff";
    for (int i = 7; i >= 0; i--)
        h += (char)(uint8_t)(len >> (8 * i));
    return h + "\x01\x02\x03\x04";
}

struct Row {
    const char *name;
    std::string bytes;
    int status;                     // 0: closed without an answer
    bool closes;                    // the connection ends after the answer
    const char *body_has = nullptr; // a body that ends with the close holds this
};

// What only /etc/passwd holds.
const char kPasswd[] = "root:x:0:0";

class Hostile : public ::testing::Test {
protected:
    std::string base, root;
    TestServer server;
    void SetUp() override {
        char tmpl[] = "/tmp/tavrin-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base + "/root";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/dir").c_str(), 0755);
        mkdir((root + "/locked").c_str(), 0755);
        upload_dir = base + "/uploads";
        mkdir(upload_dir.c_str(), 0755);
        write_file(base + "/secret.txt", kSecret);
        write_file(root + "/page.txt", kPage);
        write_file(root + "/smuggled.txt", "SMUGGLED");
        // Only ".htpasswd" guards its directory; any name ending so is still never served.
        write_file(root + "/dir/x.htpasswd", "alice:tavrin:0123456789abcdefPWHASH\n");
        write_file(root + "/locked/.htpasswd", "alice:tavrin:0123456789abcdefPWHASH\n");
        write_file(root + "/locked/page.txt", kPage);
        // The page's author may include any file of the machine; a client never may.
        write_file(root + "/passwd.shtml", "<!--#include abspath=\"/etc/passwd\"-->");
        write_file(root + "/inc.shtml", "[<!--#include virtual=\"page.txt\"-->]");
    }
    void TearDown() override {
        server.stop();
        run("rm -rf '" + base + "'");
    }
};

TEST_F(Hostile, EveryRowGetsItsAnswerAndTheServerGoesOn) {
    hs_callbacks cb = answering_with(upload_only);
    ASSERT_TRUE(server.start({"document_root", root, "enable_keep_alive", "yes", "num_threads", "4",
                              "request_timeout_ms", "5000", "authentication_domain", "tavrin"},
                             &cb));
    const std::vector<Row> rows = {
        // Traversal in every encoding: never a byte of ../secret.txt.
        {"plain dot-dot", "GET /../secret.txt HTTP/1.1\r\n\r\n", 404, false},
        {"%2e%2e", "GET /%2e%2e/secret.txt HTTP/1.1\r\n\r\n", 404, false},
        {"%2E%2E deeper", "GET /dir/%2E%2E/%2E%2E/secret.txt HTTP/1.1\r\n\r\n", 404, false},
        {"encoded slash", "GET /..%2fsecret.txt HTTP/1.1\r\n\r\n", 404, false},
        {"%252e (decoded once only)", "GET /%252e%252e/secret.txt HTTP/1.1\r\n\r\n", 404, false},
        {"backslash", "GET /..\\secret.txt HTTP/1.1\r\n\r\n", 404, false},
        {"encoded backslash", "GET /..%5csecret.txt HTTP/1.1\r\n\r\n", 404, false},
        {"overlong UTF-8 dot", "GET /%c0%ae%c0%ae/secret.txt HTTP/1.1\r\n\r\n", 404, false},
        {"overlong UTF-8 slash", "GET /..%c0%afsecret.txt HTTP/1.1\r\n\r\n", 404, false},
        {"encoded NUL", "GET /page.txt%00.html HTTP/1.1\r\n\r\n", 400, true},
        {"raw NUL", std::string("GET /page.txt\0.html HTTP/1.1\r\n\r\n", 32), 400, true},
        {"absolute-form dot-dot", "GET http://x/../secret.txt HTTP/1.1\r\n\r\n", 404, false},
        // Password files, plain and encoded.
        {"password file", "GET /dir/x.htpasswd HTTP/1.1\r\n\r\n", 404, false},
        {"password file %2e", "GET /dir/x%2ehtpasswd HTTP/1.1\r\n\r\n", 404, false},
        {"password file %68", "GET /dir/x.%68tpasswd HTTP/1.1\r\n\r\n", 404, false},
        {"password file after ./", "GET /dir/./x.htpasswd HTTP/1.1\r\n\r\n", 404, false},
        {"password file after //", "GET /dir//x.htpasswd HTTP/1.1\r\n\r\n", 404, false},
        {"password file via ..", "GET /locked/../dir/x.htpasswd HTTP/1.1\r\n\r\n", 404, false},
        {"password file with a slash", "GET /dir/x.htpasswd/ HTTP/1.1\r\n\r\n", 404, false},
        // The password file of a guarded directory asks for a proof like any of its pages.
        {"guarding .htpasswd", "GET /locked/.htpasswd HTTP/1.1\r\n\r\n", 401, true},
        {"guarding %2ehtpasswd", "GET /locked/%2ehtpasswd HTTP/1.1\r\n\r\n", 401, true},
        // Heads too large for the buffer, or with more fields than the header table holds.
        {"16 KB header line",
         "GET /page.txt HTTP/1.1\r\nX-Long: " + std::string(16384, 'l') + "\r\n\r\n", 413, true},
        {"10,000 tiny headers", "GET /page.txt HTTP/1.1\r\n" + tiny_headers(10000) + "\r\n", 413,
         true},
        {"100 tiny headers", "GET /page.txt HTTP/1.1\r\n" + tiny_headers(100) + "\r\n", 431, true},
        // Smuggling pairs: 400 and a close, never a second answer from the body.
        {"length as the 65th field", smuggle(tiny_headers(63) + "Content-Length: 0\r\n"), 431,
         true},
        {"length after a line without colon", smuggle("Junk\r\nContent-Length: 0\r\n"), 400, true},
        {"length after an obs-fold", smuggle("X: a\r\n b\r\nContent-Length: 0\r\n"), 400, true},
        {"two different lengths", smuggle("Content-Length: 0\r\nContent-Length: 30\r\n"), 400,
         true},
        {"a length list that differs", smuggle("Content-Length: 0, 30\r\n"), 400, true},
        {"space before the colon", smuggle("Content-Length : 0\r\n"), 400, true},
        {"length and chunked", smuggle("Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"), 400,
         true},
        {"chunked and length", smuggle("Transfer-Encoding: chunked\r\nContent-Length: 0\r\n"), 400,
         true},
        {"chunked not last", smuggle("Transfer-Encoding: chunked, identity\r\n"), 400, true},
        {"unknown coding", smuggle("Transfer-Encoding: gzip, chunked\r\n"), 501, true},
        {"length 5abc", smuggle("Content-Length: 5abc\r\n"), 400, true},
        {"length +5", smuggle("Content-Length: +5\r\n"), 400, true},
        {"20-digit length", smuggle("Content-Length: 99999999999999999999\r\n"), 400, true},
        // Includes: the page author's abspath is honoured, nothing the client sends is one.
        {"page author's abspath include", "GET /passwd.shtml HTTP/1.1\r\n\r\n", 200, true, kPasswd},
        {"client's absolute path", "GET /etc/passwd HTTP/1.1\r\n\r\n", 404, false},
        {"client's encoded absolute path", "GET /%2fetc%2fpasswd HTTP/1.1\r\n\r\n", 404, false},
        {"client's path in a page's query", "GET /inc.shtml?abspath=/etc/passwd HTTP/1.1\r\n\r\n",
         200, true, kPage},
        {"client's directive as a page name",
         "GET /%3c!--%23include%20abspath=%22/etc/passwd%22--%3e.shtml HTTP/1.1\r\n\r\n", 404,
         false},
        {"client's directive in a header",
         "GET /inc.shtml HTTP/1.1\r\nX: <!--#include abspath=\"/etc/passwd\"-->\r\n\r\n", 200, true,
         kPage},
        // Multipart bodies whose boundary never comes: nothing is stored, nothing grows.
        {"no boundary at all", multipart(std::string(1 << 20, 'x')), 400, false},
        {"a file part that never ends",
         multipart(
             "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"u.txt\"\r\n\r\n" +
             std::string(1 << 20, 'x')),
         400, false},
        {"a part head that never ends",
         multipart("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"u.txt\"" +
                   std::string(1 << 20, 'x')),
         400, false},
        // PROPFIND reads no XML: a body of a million nested elements is never parsed.
        {"PROPFIND body of a million nested elements",
         "PROPFIND /dir/ HTTP/1.1\r\nDepth: 0\r\nContent-Type: application/xml\r\n"
         "Content-Length: " +
             std::to_string(nested(1000000).size()) + "\r\n\r\n" + nested(1000000),
         207, true, "multistatus"},
        // WebSocket frames too large to be real: a close with its code, then the end.
        {"WebSocket frame of 2^63 bytes", ws_upgrade(ws_frame_head(1ull << 63)), 101, true,
         "\x03\xea"}, // 1002: the top bit of a 64-bit length must be 0
        {"WebSocket frame of 2^63-1 bytes", ws_upgrade(ws_frame_head((1ull << 63) - 1)), 101, true,
         "\x03\xf1"}, // 1009: message too big
        // A digest header of 200 parameters is parsed within its bounds and refused.
        {"digest of 200 parameters",
         "GET /locked/page.txt HTTP/1.1\r\n" + digest_of_params(200) + "\r\n", 401, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int s = connect_to(server.port(), 8000);
        ASSERT_GE(s, 0);
        send_all(s, row.bytes);
        Answer a = read_answer(s);
        EXPECT_EQ(a.status, row.status) << a.raw.substr(0, 300);
        EXPECT_EQ(a.raw.find(kSecret), std::string::npos);
        EXPECT_EQ(a.raw.find("PWHASH"), std::string::npos);
        if (row.body_has != kPasswd) {
            EXPECT_EQ(a.raw.find(kPasswd), std::string::npos);
        }
        if (row.closes) {
            // Closed, and nothing more: the body was never taken for a request.
            std::string rest = recv_all(s);
            if (row.body_has != nullptr) {
                EXPECT_NE((a.raw + rest).find(row.body_has), std::string::npos) << rest;
            } else {
                EXPECT_EQ(rest, "");
            }
            if (row.body_has != kPasswd) {
                EXPECT_EQ(rest.find(kPasswd), std::string::npos);
            }
        } else {
            ASSERT_TRUE(send_all(s, "GET /page.txt HTTP/1.1\r\n\r\n"));
            Answer next = read_answer(s);
            EXPECT_EQ(next.status, 200);
            EXPECT_EQ(body_of(next.raw), kPage);
        }
        close(s);
        std::string normal =
            raw_request(server.port(), "GET /page.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(body_of(normal), kPage) << "the server stopped answering";
    }
    EXPECT_EQ(run("ls -A '" + upload_dir + "'"), "") << "an upload left a file behind";
}

} // namespace

} // namespace robust_hostile_test
