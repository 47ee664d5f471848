// Requests that other servers answer differently, one row per fault they once showed here:
// two uploads of one file name at once, a PUT whose Content-Range does not fit its body,
// upgrade requests that are no WebSocket handshake, Host values that are no host, "OPTIONS *",
// and a percent-encoded NUL in the target. After each row the server must still answer.
#include "test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace robust_review_test {

using namespace test_util;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of this statement and a reader
// that opens path next sees the whole text. An existing file is cut to nothing first.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as "<missing>", so one comparison can expect either some
// content or no file at all. An empty file still reads as "".
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names in dir that start with prefix.
std::vector<std::string> names_starting(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    // A directory that cannot be opened gives an empty list. rfind with position 0 can match at
    // the very start of the name only, which makes it a starts-with test.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Global because the handler is a plain function that captures nothing. SetUp fills it before the
// server starts, so no handler runs while it changes.
std::string upload_dir;

// Stores the uploaded files in upload_dir and answers with their count.
int upload_handler(hs_connection *conn) {
    // Returning 0 leaves the request to the library, which is how the other rows reach its own
    // handling of files, PUT and OPTIONS.
    if (strcmp(hs_get_request_info(conn)->uri, "/upload") != 0)
        return 0;
    // The return value of hs_upload becomes the body, so an upload of a single file is expected to
    // answer "stored 1".
    std::string body = "stored " + std::to_string(hs_upload(conn, upload_dir.c_str()));
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", (int)body.size(),
              body.c_str());
    return 1;
}

// Builds a form with one file part. Content-Length counts the whole body, boundary lines included,
// so a caller may cut the request at any byte and send the rest later.
std::string upload_request(const std::string &name, const std::string &content) {
    std::string body = "--b42\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
                       "\"\r\n\r\n" + content + "\r\n--b42--\r\n";
    return "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
           "multipart/form-data; boundary=b42\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads from s until the answer's Content-Length is complete, the peer closes or the socket's
// time-out passes.
std::string read_answer(int s) {
    std::string out;
    char buf[8192];
    for (;;) {
        // Searched again on every pass, because the empty line after the headers may arrive split
        // over two reads.
        size_t head_end = out.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::string length = header_of(out, "Content-Length");
            // With a body of "stored 1" and Content-Length 8, the answer is complete once out
            // holds head_end + 4 + 8 bytes; the 4 is the empty line itself. Without that header
            // the loop reads on until the peer closes.
            if (length != "<none>" && out.size() >= head_end + 4 + (size_t)atol(length.c_str()))
                return out;
        }
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is a close and a negative value an error or a time-out. Either way the caller gets
        // what has arrived, so a cut answer shows up in its comparison.
        if (n <= 0)
            return out;
        out.append(buf, (size_t)n);
    }
}

// Every test gets its own directory, password file and server, with a plain and a TLS port.
struct Review : ::testing::Test {
    std::string root, passwords;
    TestServer server;
    int port = 0, tls_port = 0;

    void SetUp() override {
        // mkdtemp overwrites the X characters with the name it chose, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/tavrin-review-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        upload_dir = root + "/up";
        mkdir(upload_dir.c_str(), 0755);
        write_file(root + "/a.txt", "AAAA");
        // Lies beside root and not inside it, so it is no part of the served documents. TearDown
        // has to remove it separately for that reason.
        passwords = root + ".passwords";
        ASSERT_EQ(hs_modify_passwords_file(passwords.c_str(), "tavrin", "w", "secret"), 1);
        // Static, so the struct outlives SetUp and a pointer to it stays valid while the server
        // runs.
        static hs_callbacks cb = answering_with(upload_handler);
        // Port 0 lets the system pick a free port, and the "s" suffix marks the TLS one. The
        // upload row needs more than one worker, since its second upload must finish while the
        // first is still open.
        ASSERT_TRUE(server.start({"document_root", root, "put_delete_auth_file", passwords,
                                  "authentication_domain", "tavrin", "num_threads", "4",
                                  "enable_keep_alive", "yes", "listening_ports",
                                  "127.0.0.1:0,127.0.0.1:0s", "ssl_certificate", cert_path()},
                                 &cb));
        port = server.port(0);
        tls_port = server.port(1);
    }
    void TearDown() override {
        // Stopped before the directory goes, so that no request is still working on files in it.
        server.stop();
        run("rm -rf '" + root + "' '" + passwords + "'");
    }

    std::string request(const std::string &raw) { return raw_request(port, raw, 5000); }

    // A PUT with digest credentials for the user "w", on the nonce of a fresh challenge.
    std::string put(const std::string &uri, const std::string &headers, const std::string &body) {
        // The first request carries no credentials and an empty body; it is sent only to be
        // refused with a nonce. If none comes back, the returned text holds the answer, so the
        // caller's failure message shows it.
        std::string challenge = request("PUT " + uri +
                                        " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                        "Connection: close\r\n\r\n");
        std::smatch m;
        if (!std::regex_search(challenge, m, std::regex("nonce=\"([^\"]+)\"")))
            return "no challenge: " + challenge;
        std::string nonce = m[1];
        // 32 hex digits of an MD5 and the terminating NUL.
        char ha1[33], ha2[33], response[33];
        // hs_md5 hashes its strings joined together, up to the nullptr. This one is MD5 of
        // "w:tavrin:secret", so the realm must equal authentication_domain and the password the
        // one SetUp stored.
        hs_md5(ha1, "w", ":", "tavrin", ":", "secret", nullptr);
        hs_md5(ha2, "PUT", ":", uri.c_str(), nullptr);
        // The count 00000001, the cnonce c0 and the qop auth hashed here must be the same as in
        // the header below, or the server computes another response and refuses the PUT.
        hs_md5(response, ha1, ":", nonce.c_str(), ":", "00000001", ":", "c0", ":", "auth", ":", ha2,
               nullptr);
        // The extra headers are pasted in as they are, so each line in them must bring its own
        // CRLF.
        return request("PUT " + uri + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                       "Authorization: Digest username=\"w\", realm=\"tavrin\", nonce=\"" + nonce +
                       "\", uri=\"" + uri +
                       "\", qop=auth, nc=00000001, cnonce=\"c0\", response=\"" + response +
                       "\"\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
    }

    // The status of a request sent over TLS with the library's own client.
    int tls_status(const std::string &raw) {
        char ebuf[100];
        // The request goes through "%s", so a percent sign in it is sent as it is and not read as
        // a format.
        hs_connection *conn =
            hs_download("127.0.0.1", tls_port, 1, ebuf, sizeof(ebuf), "%s", raw.c_str());
        if (conn == nullptr)
            return 0;
        // On this client connection the status code of the answer is found in the uri field. A
        // failed download gives 0 above, which no row expects.
        int status = atoi(hs_get_request_info(conn)->uri);
        hs_close_connection(conn);
        return status;
    }
};

// Holds every header of a valid handshake, so only the method or the HTTP version can make a row
// fail to be one. It ends after its last header line; the caller adds the empty line.
const char kUpgrade[] = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";

// The rows run in order against one server and one directory, so files written by a row are still
// there for the next.
TEST_F(Review, EachFaultIsAnsweredAndTheServerGoesOn) {
    struct Row {
        const char *fault;
        std::function<void()> check;
    };
    const Row rows[] = {
        {"two uploads of one name each store a whole file",
         [&] {
             // Someone's file that happens to carry the name an upload once used for its parts.
             write_file(upload_dir + "/same.bin~", "SQUAT");
             // The two contents differ in letter and in length, so a mix of both or a cut file
             // cannot pass for either.
             std::string first(200000, 'a'), second(100000, 'b');
             std::string slow = upload_request("same.bin", first);
             int s = connect_to(port, 5000);
             ASSERT_GE(s, 0);
             // The first upload is inside its file when the second one comes and goes.
             ASSERT_TRUE(send_all(s, slow.substr(0, 30000)));
             // Gives the server time to read the 30000 bytes. They reach well past the part's
             // headers, so the file's content has begun by then.
             usleep(300 * 1000);
             std::string fast = request(upload_request("same.bin", second));
             EXPECT_EQ(body_of(fast), "stored 1") << fast;
             // The first upload is still open here, and nothing of it may show under the final
             // name.
             EXPECT_EQ(read_file(upload_dir + "/same.bin"), second);
             // The first upload now ends last, so its content is expected to replace the second
             // one's.
             ASSERT_TRUE(send_all(s, slow.substr(30000)));
             std::string answer = read_answer(s);
             close(s);
             EXPECT_EQ(body_of(answer), "stored 1") << answer;
             std::string stored = read_file(upload_dir + "/same.bin");
             // Compared with == inside EXPECT_TRUE, so that a failure prints the size and not
             // 200000 letters.
             EXPECT_TRUE(stored == first) << stored.size() << " bytes, not the last upload's";
             EXPECT_EQ(read_file(upload_dir + "/same.bin~"), "SQUAT");
             // "same.bin~" does not start with ".~", so the file planted above is not counted.
             EXPECT_EQ(names_starting(upload_dir, ".~").size(), 0u) << "a temporary file stayed";
         }},
        {"a PUT whose Content-Range does not fit its body writes nothing",
         [&] {
             write_file(root + "/doc.txt", "EARLIER");
             // The body is ten bytes in every case. The refused ranges name two bytes, run
             // backwards, or end beyond the total of 5. The case for /new.txt shows that a refusal
             // creates no file either. The fitting range comes last because it overwrites the
             // "EARLIER" the others look for.
             struct {
                 const char *uri, *range;
                 int status;
                 const char *after;
             } cases[] = {
                 {"/doc.txt", "bytes 0-1/100", 400, "EARLIER"},
                 {"/doc.txt", "bytes 5-4/100", 400, "EARLIER"},
                 {"/doc.txt", "bytes 0-9/5", 400, "EARLIER"},
                 {"/new.txt", "bytes 0-1/100", 400, "<missing>"},
                 {"/doc.txt", "bytes 0-9/100", 206, "0123456789"}, // a range that fits
             };
             for (auto &c : cases) {
                 std::string answer =
                     put(c.uri, std::string("Content-Range: ") + c.range + "\r\n", "0123456789");
                 EXPECT_EQ(status_of(answer), c.status) << c.range << "\n" << answer;
                 EXPECT_EQ(read_file(root + c.uri), c.after) << c.range;
             }
             EXPECT_EQ(names_starting(root, ".~put").size(), 0u) << "a temporary file stayed";
         }},
        {"an upgrade that is no GET of HTTP/1.1 is an ordinary request",
         [&] {
             // The paths tell the outcomes apart: POST to an existing file is 405, POST to nothing
             // 404, and GET over HTTP/1.0 simply serves the file.
             struct {
                 const char *head;
                 int status;
             } cases[] = {
                 {"POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n", 405},
                 {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n", 404},
                 {"GET /a.txt HTTP/1.0\r\nHost: x\r\nContent-Length: 2\r\n", 200},
             };
             for (auto &c : cases) {
                 // The body is a body, not frames: the answer is the request's own.
                 int s = connect_to(port, 5000);
                 ASSERT_GE(s, 0);
                 // The "\r\n" ends the headers and "xy" is the two-byte body announced by
                 // Content-Length.
                 ASSERT_TRUE(send_all(s, std::string(c.head) + kUpgrade + "\r\nxy"));
                 // The requests do not ask for the connection to be closed, so the answer is read
                 // up to its Content-Length and not to the end of the stream.
                 std::string answer = read_answer(s);
                 close(s);
                 EXPECT_EQ(status_of(answer), c.status) << c.head << answer;
             }
             // A GET of HTTP/1.1 still switches protocols.
             int s = connect_to(port, 5000);
             ASSERT_GE(s, 0);
             ASSERT_TRUE(send_all(s, std::string("GET /a.txt HTTP/1.1\r\nHost: x\r\n") + kUpgrade +
                                         "\r\n"));
             char buf[512];
             // One read is enough for the status line. A close or a time-out becomes an empty
             // string below, which fails the comparison.
             ssize_t n = recv(s, buf, sizeof(buf), 0);
             close(s);
             EXPECT_EQ(status_of(std::string(buf, n > 0 ? (size_t)n : 0)), 101);
         }},
        {"a Host value that is no host gets 400 on plain and TLS ports",
         [&] {
             // A missing or empty Host is accepted, as are a port and a bracketed IPv6 address. A
             // space, a slash, an "@" or an unclosed bracket is not.
             struct {
                 const char *host; // the header line, or "" for none
                 int status;
             } cases[] = {
                 {"Host: a b\r\n", 400},
                 {"Host: a/b\r\n", 400},
                 {"Host: a@b\r\n", 400},
                 {"Host: [::1\r\n", 400},
                 {"", 200},
                 {"Host:\r\n", 200},
                 {"Host: localhost:80\r\n", 200},
                 {"Host: [::1]:8080\r\n", 200},
             };
             for (auto &c : cases) {
                 // c.host brings its own CRLF, so "" leaves the header out altogether.
                 std::string raw =
                     std::string("GET /a.txt HTTP/1.1\r\n") + c.host + "Connection: close\r\n\r\n";
                 EXPECT_EQ(status_of(request(raw)), c.status) << c.host;
                 EXPECT_EQ(tls_status(raw), c.status) << "TLS: " << c.host;
             }
         }},
        {"OPTIONS * is answered as OPTIONS / is",
         [&] {
             std::string star = request("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
             std::string slash = request("OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n");
             EXPECT_EQ(status_of(star), 200) << star;
             EXPECT_EQ(header_of(star, "Allow"), header_of(slash, "Allow"));
             EXPECT_NE(header_of(star, "Allow"), "<none>");
         }},
        {"a percent-encoded NUL in the target closes the connection after its 400",
         [&] {
             int s = connect_to(port, 5000);
             ASSERT_GE(s, 0);
             // Both requests go out in one write with keep-alive on, so the second is already
             // waiting at the server when the first is refused.
             ASSERT_TRUE(send_all(s, "GET /a.txt%00.html HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
             auto t0 = Clock::now();
             std::string answer = recv_all(s);
             close(s);
             // The socket's time-out is 5 seconds, so ending in under 4 means the server closed
             // the connection and the read did not just give up.
             EXPECT_LT(seconds_since(t0), 4.0) << "the connection stayed open";
             EXPECT_EQ(status_of(answer), 400) << answer;
             // A 200 here would be the answer to the second request, read on after the refused
             // one.
             EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault);
        // A failed ASSERT leaves only the row's lambda, so the check below and the remaining rows
        // still run.
        row.check();
        std::string after = request("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_of(after), 200) << "the server stopped answering";
        EXPECT_EQ(body_of(after), "AAAA");
    }
}

} // namespace

} // namespace robust_review_test
