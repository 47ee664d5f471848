// Multipart uploads into a running server: curl -F with one and more files, raw bodies whose
// delimiters fall across the receive window, cut bodies, unsafe file names and replacements.
#include "test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace handlers_http_upload_test {

using test_util::body_of;
using test_util::connect_to;
using test_util::raw_request;
using test_util::recv_all;
using test_util::run;
using test_util::send_all;
using test_util::status_of;
using test_util::TestServer;

namespace {

// Tests here post multipart bodies to a server started by the fixture. The begin_request callback
// hands each POST to /up to hs_upload, which stores files in g_dir and reports their paths to
// on_upload. A test then judges the result by the count in the answer, the reported paths or the
// files on disk. The callbacks are plain functions that can't see the fixture, so the destination
// and the path list are globals. SetUp resets both before it starts the server; g_dir has no lock,
// so it must not change while requests run.
std::string g_dir; // destination of the uploads (set before the server starts)
std::mutex g_mutex;
std::vector<std::string> g_saved; // paths given to the upload callback

// Appending builds a std::string from path, so the entry stays valid after the callback returns.
// The lock pairs with the one in saved(), which reads the list from the test's side while the
// server is still up.
void on_upload(hs_connection *, const char *path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_saved.push_back(path);
}

// POST /up stores the upload and answers with the count.
int receive_upload(hs_connection *conn) {
    const hs_request_info *ri = hs_get_request_info(conn);
    // Other URIs get 0 and no output from here, so nothing but /up reaches hs_upload.
    if (strcmp(ri->uri, "/up") != 0)
        return 0;
    int n = hs_upload(conn, g_dir.c_str());
    // The result of hs_upload goes into the text unchanged. Tests for refused uploads expect
    // "saved=0", so a negative error code would fail them.
    std::string body = "saved=" + std::to_string(n);
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
              (int)body.size(), body.c_str());
    return 1;
}

// A file that can't be opened gives "<missing>" and an empty file gives "", so a test can tell an
// empty upload from one that was not stored.
std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// ASSERT_NE leaves only this function, not the calling test: the failure is recorded and the
// caller carries on. The macro also requires the void return type.
void write_file(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// Names in a directory, sorted, without "." and "..".
std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that can't be opened looks the same as an empty one to the caller.
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order, and the tests compare against literal vectors, so expected names
    // must be written in byte order too.
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes that look like the start of a delimiter without being one.
std::string tricky_content(size_t len) {
    // The pattern is 27 bytes long and has a zero byte near its end, so it is appended by size
    // rather than as a C string. Its "--boundar" stops three characters short of "--boundary42": a
    // parser must back out of a long partial match without losing the bytes it held back.
    static const char pattern[] = "\r\n--bound\r\n-\r\r\n--boundar\n\0\xff";
    std::string s;
    while (s.size() < len)
        s.append(pattern, sizeof(pattern) - 1);
    // The loop overshoots by up to 26 bytes and this trims the excess. A length of 7, for
    // instance, leaves "\r\n--bou", which ends in the middle of a false start.
    s.resize(len);
    return s;
}

// Keep "boundar" at the front if this changes, or the near misses in tricky_content will fail at
// an earlier character and test less.
const char kBoundary[] = "boundary42";

// The CRLF after the content belongs to the next delimiter, not to the file. That is why parts and
// closing() can simply be joined, and why content ending in its own CRLF must come back with it.
// The file name goes between the quotes unescaped, which lets tests send backslashes and dots as
// they are.
std::string part(const std::string &file_name, const std::string &content,
                 const std::string &boundary = kBoundary) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" +
           file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}
std::string closing(const std::string &boundary = kBoundary) { return "--" + boundary + "--\r\n"; }

// Source files and scripts go directly into base while uploads land in base/in, so a listing of
// g_dir shows what the server wrote plus whatever a test put there itself.
struct HandlersUpload : ::testing::Test {
    std::string base;
    TestServer server;
    int port = 0;

    void SetUp() override {
        char tmpl[] = "/tmp/hupXXXXXX";
        // mkdtemp fills in the X characters in place, so tmpl has to be a writable array and is
        // copied to base afterwards. A fatal failure here makes gtest skip the test body.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        g_dir = base + "/in";
        mkdir(g_dir.c_str(), 0755);
        {
            // The list is global and would otherwise carry paths over from the previous test in
            // the same process.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_saved.clear();
        }
        // The braces set the callbacks that are not assigned below to null.
        hs_callbacks cb{};
        cb.begin_request = receive_upload;
        cb.upload = on_upload;
        cb.log_message = TestServer::collect_log;
        ASSERT_TRUE(server.start({"document_root", base}, &cb));
        port = server.port();
    }
    void TearDown() override {
        // Stop comes first, so that no request is still writing into the tree while it is removed.
        server.stop();
        run("rm -rf '" + base + "'");
    }
    std::vector<std::string> saved() {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_saved;
    }
    // Content-Length is taken from the string's size, so zero bytes inside the body count as well.
    // The default type names the same boundary that part() and closing() use by default; a test
    // that changes one must change the other.
    std::string
    post(const std::string &body,
         const std::string &content_type = std::string("multipart/form-data; boundary=") +
                                           kBoundary) {
        return raw_request(port, "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: " + content_type +
                                     "\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body);
    }
    // The arguments are pasted into a command line, so callers put their own quotes around paths
    // and headers. curl prints just the response body, which is why results are compared with
    // "saved=1" directly and not through body_of. The time limit turns a hanging server into a
    // failed comparison.
    std::string curl(const std::string &args) {
        return run("curl -s --max-time 30 " + args + " 'http://127.0.0.1:" + std::to_string(port) +
                   "/up'");
    }
};

TEST_F(HandlersUpload, CurlUploadsOneAndTwoFiles) {
    write_file(base + "/a.bin", tricky_content(100000));
    write_file(base + "/b.txt", "second file\r\n");
    write_file(base + "/empty", "");
    // Without a filename option curl sends the last component of the path, here a.bin. The next
    // call overrides that name for two of its three files and adds one with no content at all.
    EXPECT_EQ(curl("-F 'f=@" + base + "/a.bin'"), "saved=1");
    EXPECT_EQ(read_file(g_dir + "/a.bin"), read_file(base + "/a.bin"));
    EXPECT_EQ(curl("-F 'f=@" + base + "/a.bin;filename=one.bin' -F 'g=@" + base +
                   "/b.txt;filename=two.txt' -F 'h=@" + base + "/empty'"),
              "saved=3");
    EXPECT_EQ(read_file(g_dir + "/one.bin"), read_file(base + "/a.bin"));
    EXPECT_EQ(read_file(g_dir + "/two.txt"), "second file\r\n");
    EXPECT_EQ(read_file(g_dir + "/empty"), "");
    // The callback order follows the requests and the parts within them, so a.bin from the first
    // call leads and "empty" comes last. The directory listing below is sorted and can't show
    // this.
    EXPECT_EQ(saved(), (std::vector<std::string>{g_dir + "/a.bin", g_dir + "/one.bin",
                                                 g_dir + "/two.txt", g_dir + "/empty"}));
    EXPECT_EQ(listing(g_dir), (std::vector<std::string>{"a.bin", "empty", "one.bin", "two.txt"}));
}

TEST_F(HandlersUpload, BodiesAndFileNames) {
    mkdir((g_dir + "/sub").c_str(), 0755);
    write_file(g_dir + "/old.txt", "old content");
    // Where an unsafe name would put its temporary file.
    write_file(g_dir + "/.~", "keep");
    write_file(g_dir + "/..~", "keep");
    // The cases share one directory and run in order, with old.txt staying in place throughout.
    // Both slash kinds separate directories in a name: "a\b/x3.txt" is stored as x3.txt, while
    // "sub/" leaves an empty name and saves nothing. New entries need their files in sorted order.
    const struct {
        const char *name;
        std::string content_type, body;
        int saved;
        std::vector<std::string> files; // the destination's content afterwards, "sub" aside
    } cases[] = {
        {"quoted boundary",
         "multipart/form-data; boundary=\"b o\"",
         part("q.txt", "Q", "b o") + closing("b o"),
         1,
         {"old.txt", "q.txt"}},
        {"unquoted boundary before another parameter",
         "multipart/form-data; boundary=xyz; charset=utf-8",
         part("u.txt", "U", "xyz") + closing("xyz"),
         1,
         {"old.txt", "u.txt"}},
        {"upper-case parameter name",
         "multipart/form-data; BOUNDARY=up",
         part("c.txt", "C", "up") + closing("up"),
         1,
         {"c.txt", "old.txt"}},
        {"preamble",
         std::string("multipart/form-data; boundary=") + kBoundary,
         "ignored preamble\r\n" + part("p.txt", "P") + closing(),
         1,
         {"old.txt", "p.txt"}},
        {"directory parts are dropped",
         std::string("multipart/form-data; boundary=") + kBoundary,
         part("../../x1.txt", "1") + part("C:\\Users\\me\\x2.txt", "2") + part("a\\b/x3.txt", "3") +
             closing(),
         3,
         {"old.txt", "x1.txt", "x2.txt", "x3.txt"}},
        {"existing file is replaced",
         std::string("multipart/form-data; boundary=") + kBoundary,
         part("old.txt", "new content") + closing(),
         1,
         {"old.txt"}},
        {"form field first ends the upload",
         std::string("multipart/form-data; boundary=") + kBoundary,
         "--" + std::string(kBoundary) +
             "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n" + part("late.txt", "L") +
             closing(),
         0,
         {"old.txt"}},
        {"parameter named filename",
         std::string("multipart/form-data; boundary=") + kBoundary,
         "--" + std::string(kBoundary) +
             "\r\nContent-Disposition: form-data; name=\"filename\"; "
             "filename=\"n.txt\"\r\n\r\nN\r\n" +
             closing(),
         1,
         {"n.txt", "old.txt"}},
        {"boundary never appears",
         std::string("multipart/form-data; boundary=") + kBoundary,
         part("never.txt", tricky_content(50000), "other") + closing("other"),
         0,
         {"old.txt"}},
        {"no closing delimiter",
         std::string("multipart/form-data; boundary=") + kBoundary,
         "--" + std::string(kBoundary) +
             "\r\nContent-Disposition: form-data; filename=\"open.txt\"\r\n\r\n" +
             tricky_content(30000),
         0,
         {"old.txt"}},
        {"not multipart", "text/plain", part("t.txt", "T"), 0, {"old.txt"}},
        {"empty boundary",
         "multipart/form-data; boundary=",
         part("e.txt", "E", ""),
         0,
         {"old.txt"}},
        {"boundary too long",
         "multipart/form-data; boundary=" + std::string(120, 'b'),
         part("l.txt", "L", std::string(120, 'b')) + closing(std::string(120, 'b')),
         0,
         {"old.txt"}},
        {"empty file name",
         std::string("multipart/form-data; boundary=") + kBoundary,
         part("", "E") + closing(),
         0,
         {"old.txt"}},
        {"dot",
         std::string("multipart/form-data; boundary=") + kBoundary,
         part(".", "D") + closing(),
         0,
         {"old.txt"}},
        {"dot dot",
         std::string("multipart/form-data; boundary=") + kBoundary,
         part("..", "D") + closing(),
         0,
         {"old.txt"}},
        {"dot dot behind a backslash",
         std::string("multipart/form-data; boundary=") + kBoundary,
         part("x\\..", "D") + closing(),
         0,
         {"old.txt"}},
        {"trailing slash",
         std::string("multipart/form-data; boundary=") + kBoundary,
         part("sub/", "D") + closing(),
         0,
         {"old.txt"}},
        {"a directory of that name stays",
         std::string("multipart/form-data; boundary=") + kBoundary,
         part("sub", "D") + closing(),
         0,
         {"old.txt"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> before = listing(g_dir);
        std::string answer = post(c.body, c.content_type);
        EXPECT_EQ(body_of(answer), "saved=" + std::to_string(c.saved)) << c.name << answer;
        std::vector<std::string> names = listing(g_dir);
        // Removing a name that isn't there passes unnoticed, so the presence of these three is
        // checked separately below.
        for (const char *fixture : {"sub", ".~", "..~"})
            names.erase(std::remove(names.begin(), names.end(), fixture), names.end());
        // The comparison covers the whole directory, so a temporary file left behind by a refused
        // or unfinished upload fails the case as well.
        EXPECT_EQ(names, c.files) << c.name;
        // For the names "." and ".." a temporary file named with an added "~" would overwrite one
        // of these two. If either had vanished, read_file would put "<missing>" into the joined
        // text.
        EXPECT_EQ(read_file(g_dir + "/.~") + read_file(g_dir + "/..~"), "keepkeep") << c.name;
        struct stat st;
        EXPECT_EQ(stat((g_dir + "/sub").c_str(), &st), 0) << c.name;
        // Seen from g_dir, the name ".." is base itself, so this shows that the upload did not
        // remove it.
        EXPECT_EQ(stat(base.c_str(), &st), 0) << c.name;
        // Leave only old.txt (and the fixtures) for the next case.
        for (const auto &n : names)
            if (n != "old.txt")
                unlink((g_dir + "/" + n).c_str());
    }
    // One case writes old.txt, so this proves both that its replacement took effect and that the
    // other cases left the file alone.
    EXPECT_EQ(read_file(g_dir + "/old.txt"), "new content");
}

TEST_F(HandlersUpload, DelimiterSplitAcrossTheWindow) {
    // The first window holds the part head and the start of the file; sizes around its end
    // put the delimiter (and the CRLF before it) across the window's edge at every offset.
    const std::string head = "--" + std::string(kBoundary) +
                             "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"w.bin\""
                             "\r\nContent-Type: application/octet-stream\r\n\r\n";
    // The full delimiter is CRLF, two dashes and the boundary: 2 + 2 + 10 = 14 bytes.
    const int delimiter = (int)strlen(kBoundary) + 4;
    // The head is 116 bytes, so len runs from 8059 to 8079 and the delimiter starts at body
    // offsets 8175 to 8195. At the low end it finishes 3 bytes before offset 8192, at the high end
    // it begins 3 bytes after, and the lengths between move the edge through it one byte at a
    // time.
    for (int len = 8192 - (int)head.size() - delimiter - 3; len <= 8192 - (int)head.size() + 3;
         len++) {
        std::string content = tricky_content((size_t)len);
        std::string answer = post(part("w.bin", content) + closing());
        ASSERT_EQ(body_of(answer), "saved=1") << len;
        ASSERT_EQ(read_file(g_dir + "/w.bin"), content) << len;
    }
    // Writes end on page boundaries of the file, so a window can end short of the buffer: around
    // 3 x 4096 bytes its end falls at every offset of the delimiter too.
    for (int len = 3 * 4096 - 2 * delimiter; len <= 3 * 4096 + 2 * delimiter; len++) {
        // Lengths run from 12260 to 12316, two delimiters to either side of 12288. The content is
        // a plain run of one letter, so the real delimiter is the sole candidate for a match.
        std::string content(len, 'w');
        std::string answer = post(part("w.bin", content) + closing());
        ASSERT_EQ(body_of(answer), "saved=1") << len;
        ASSERT_EQ(read_file(g_dir + "/w.bin"), content) << len;
    }
    // Two files back to back, the first long enough to span several reads.
    for (int len = 2 * 8192 - 200; len <= 2 * 8192 - 200 + delimiter + 2; len++) {
        // The second file is just "\r\n--bou", so it opens with a false start right after a part
        // head and is followed at once by the real delimiter.
        std::string a = tricky_content((size_t)len), b = tricky_content(7);
        ASSERT_EQ(body_of(post(part("a", a) + part("b", b) + closing())), "saved=2") << len;
        ASSERT_EQ(read_file(g_dir + "/a"), a) << len;
        ASSERT_EQ(read_file(g_dir + "/b"), b) << len;
    }
}

TEST_F(HandlersUpload, BodySentOneByteAtATime) {
    std::string content = tricky_content(3000);
    std::string body = part("one.bin", content) + part("two.bin", "2") + closing();
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    int one = 1;
    // This turns off Nagle's algorithm, which would otherwise hold back small writes and merge
    // them. The receiver may still read several bytes at once, but the body arrives in very small
    // pieces.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ASSERT_TRUE(send_all(s, "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                            "boundary=" +
                                std::string(kBoundary) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // The request head went out in one piece above; the trickle covers the body alone, including
    // both part heads and the delimiters.
    for (char ch : body)
        ASSERT_TRUE(send_all(s, std::string(1, ch)));
    std::string answer = recv_all(s);
    close(s);
    EXPECT_EQ(body_of(answer), "saved=2") << answer;
    EXPECT_EQ(read_file(g_dir + "/one.bin"), content);
    EXPECT_EQ(read_file(g_dir + "/two.bin"), "2");
}

TEST_F(HandlersUpload, BodyCutInTheMiddleLeavesNoFile) {
    std::string body = part("kept.txt", "K") + part("cut.bin", tricky_content(200000)) + closing();
    // The first cut falls in the middle of cut.bin. The second drops the 16-byte closing line, the
    // CRLF before it and one byte of content, so the file is almost complete when the data stops.
    // Content-Length still announces the full body in both runs.
    for (size_t cut : {body.size() / 2, body.size() - closing().size() - 3}) {
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(send_all(
            s, "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
               "boundary=" +
                   std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body.substr(0, cut)));
        // Closing just the sending side tells the server that no more data will come, while the
        // socket can still receive the answer.
        shutdown(s, SHUT_WR);
        std::string answer = recv_all(s);
        close(s);
        // kept.txt was finished by the delimiter after it and still counts, though the request as
        // a whole failed. On the second pass it replaces the copy from the first.
        EXPECT_EQ(body_of(answer), "saved=1") << cut << answer;
        EXPECT_EQ(listing(g_dir), std::vector<std::string>{"kept.txt"}) << cut;
    }
}

TEST_F(HandlersUpload, ChunkedBodiesFromRealClients) {
    std::string a = tricky_content(70000), b = "bee";
    write_file(base + "/a.bin", a);
    std::string body = part("p1.bin", a) + part("p2.txt", b) + closing();
    write_file(base + "/body", body);
    // The body file is built in advance, so the clients below can't know its boundary and have to
    // be given this header. It holds a space and a semicolon and needs quotes on the command line.
    const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;

    // curl's own multipart body, sent chunked.
    EXPECT_EQ(curl("-H 'Transfer-Encoding: chunked' -F 'f=@" + base + "/a.bin'"), "saved=1");
    EXPECT_EQ(read_file(g_dir + "/a.bin"), a);
    // A body from a pipe (curl -T - sends it chunked).
    EXPECT_EQ(curl("-X POST -T - -H 'Content-Type: " + type + "' < '" + base + "/body'"),
              "saved=2");
    EXPECT_EQ(read_file(g_dir + "/p1.bin"), a);
    EXPECT_EQ(read_file(g_dir + "/p2.txt"), b);
    // Both files are removed so that the checks after the Python upload can't be satisfied by the
    // copies curl left.
    unlink((g_dir + "/p1.bin").c_str());
    unlink((g_dir + "/p2.txt").c_str());

    // python3 http.client with a generator body: chunks of every size from 1 byte up.
    std::string script = base + "/send.py";
    // http.client switches to chunked encoding by itself when the body is an iterator and no
    // length is given. The chunk size n goes 1, 2, 3 up to 97, then 97 % 97 + 1 starts again at 1.
    // One round covers 4753 bytes, so this body of about 70 KB takes more than fourteen rounds,
    // and chunk borders shift against the delimiters. The empty end argument keeps a newline out
    // of the compared output.
    write_file(script,
               "import http.client, sys\n"
               "data = open(sys.argv[2], 'rb').read()\n"
               "def chunks():\n"
               "    i, n = 0, 1\n"
               "    while i < len(data):\n"
               "        yield data[i:i + n]\n"
               "        i, n = i + n, n % 97 + 1\n"
               "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=30)\n"
               "c.request('POST', '/up', body=chunks(), headers={'Content-Type': sys.argv[3]})\n"
               "print(c.getresponse().read().decode(), end='')\n");
    EXPECT_EQ(run("python3 '" + script + "' " + std::to_string(port) + " '" + base + "/body' '" +
                  type + "'"),
              "saved=2");
    EXPECT_EQ(read_file(g_dir + "/p1.bin"), a);
    EXPECT_EQ(read_file(g_dir + "/p2.txt"), b);
}

} // namespace

} // namespace handlers_http_upload_test
