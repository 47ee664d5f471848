// Directory listings from a running server, read with curl: sort orders, the size and date
// texts, hidden entries, HTML escaping of hostile names, and hs_send_file on a directory.
#include "test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

namespace handlers_listing_test {

using test_util::body_of;
using test_util::raw_request;
using test_util::run;
using test_util::status_of;
using test_util::TestServer;

namespace {

// Each test builds a small tree under a temporary root, starts a server on it and checks the HTML
// that comes back for a directory. entry() makes files and directories with fixed sizes and times
// in root/d, so the expected rows can be written out in advance. Starting the server is left to
// the test, because the options differ; start() also sets the port, so it must run before get() or
// curl_page(). names() reduces a page to its link texts when just the order matters.
struct Listing : ::testing::Test {
    std::string base, root;
    TestServer server;
    int port = 0;

    void SetUp() override {
        char tmpl[] = "/tmp/hlistXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base + "/root";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/d").c_str(), 0755);
    }
    void TearDown() override {
        server.stop();
        run("rm -rf '" + base + "'");
    }
    void start(std::vector<std::string> extra = {}, const hs_callbacks *cb = nullptr) {
        std::vector<std::string> opts = {"document_root", root};
        // extra continues the flat list of names and values, so it must hold pairs.
        opts.insert(opts.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(opts, cb));
        // The port is read after each start, since one test starts the server more than once.
        port = server.port();
    }
    // A file of size bytes (or a directory when size is negative) with the given mtime.
    void entry(const std::string &name, long size, time_t mtime) {
        std::string p = root + "/d/" + name;
        if (size < 0) {
            mkdir(p.c_str(), 0755);
        } else {
            FILE *f = fopen(p.c_str(), "wb");
            ASSERT_NE(f, nullptr) << p;
            if (size > 0) {
                // Writing one byte at offset size - 1 gives the file its exact length without
                // filling it: for 2000000 the seek goes to 1999999. A size of 0 skips this and
                // leaves an empty file.
                fseek(f, size - 1, SEEK_SET);
                fputc('x', f);
            }
            fclose(f);
        }
        // The times are set after fclose, because flushing the buffered byte would otherwise move
        // the modification time to the present. The two values are access and modification time.
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        utimes(p.c_str(), tv);
    }
    std::string get(const std::string &uri, const std::string &method = "GET") {
        // There is no Connection header here, so under HTTP/1.1 the client leaves the connection
        // open, and closing it is the server's decision.
        return raw_request(port, method + " " + uri + " HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    std::string curl_page(const std::string &uri) {
        return run("curl -s --max-time 20 'http://127.0.0.1:" + std::to_string(port) + uri + "'");
    }
    // The link texts of the rows, in page order (the parent row left out).
    static std::vector<std::string> names(const std::string &page) {
        std::vector<std::string> out;
        // The parent row's link opens before this text, so searching from here skips it. On a page
        // without a parent row p is npos, the next find fails as well and the result is empty.
        size_t p = page.find("Parent directory");
        while ((p = page.find("<tr><td><a href=\"", p)) != std::string::npos) {
            size_t text = page.find("\">", p) + 2;
            // The text is cut out as it stands in the page, so escaped characters remain escaped
            // and directories keep their trailing slash.
            out.push_back(page.substr(text, page.find("</a>", text) - text));
            p = text;
        }
        return out;
    }
};

TEST_F(Listing, SortOrdersKeepDirectoriesFirst) {
    const time_t t = 1600000000;
    // Names and sizes both rank the files a, b, c, while times rank them c, b, a. A date sort
    // therefore can't be mistaken for the other two.
    entry("b.txt", 3000, t + 10);
    entry("a.txt", 10, t + 20);
    entry("c.txt", 2000000, t);
    entry("zdir", -1, t + 5);
    entry("adir", -1, t + 30);
    start();
    using V = std::vector<std::string>;
    struct Case {
        const char *query;
        V order;
        char link_letter; // the reverse of the present order, offered by the column links
    };
    // The first letter picks the key and a following d reverses it. For "?d" the oldest comes
    // first: zdir (t+5) before adir (t+30), then c.txt (t), b.txt (t+10) and a.txt (t+20).
    // Directories remain in name order under "?sd", where the files are reversed by size.
    const Case cases[] = {
        {"", {"adir/", "zdir/", "a.txt", "b.txt", "c.txt"}, 'd'},
        {"?n", {"adir/", "zdir/", "a.txt", "b.txt", "c.txt"}, 'd'},
        {"?nd", {"zdir/", "adir/", "c.txt", "b.txt", "a.txt"}, 'a'},
        {"?s", {"adir/", "zdir/", "a.txt", "b.txt", "c.txt"}, 'd'},
        {"?sd", {"adir/", "zdir/", "c.txt", "b.txt", "a.txt"}, 'a'},
        {"?d", {"zdir/", "adir/", "c.txt", "b.txt", "a.txt"}, 'd'},
        {"?dd", {"adir/", "zdir/", "a.txt", "b.txt", "c.txt"}, 'a'},
    };
    for (const Case &c : cases) {
        std::string answer = get(std::string("/d/") + c.query);
        EXPECT_EQ(status_of(answer), 200) << c.query;
        EXPECT_EQ(names(answer), c.order) << c.query;
        // The Name link is checked whatever the current key is, so its letter follows the
        // direction of the present order: after "?dd" it offers "?na".
        std::string links = std::string("href=\"?n") + c.link_letter + "\">Name</a>";
        EXPECT_NE(answer.find(links), std::string::npos) << c.query;
    }
    // An unknown key orders nothing but the directories before the files.
    V zz = names(get("/d/?zz"));
    // The size has to be certain before begin() + 2 is formed. Either order of the two directories
    // is accepted.
    ASSERT_EQ(zz.size(), 5u);
    EXPECT_EQ(V(zz.begin(), zz.begin() + 2) == V({"adir/", "zdir/"}) ||
                  V(zz.begin(), zz.begin() + 2) == V({"zdir/", "adir/"}),
              true);
}

TEST_F(Listing, RowsShowSizesDatesAndEncodedLinks) {
    // The sizes sit around the unit steps: 1536 / 1024 gives 1.5k, 1023 is still shown in bytes,
    // and 2000000 / 1048576 is about 1.907 and appears as 1.9M.
    entry("k.bin", 1536, 1600000000);
    entry("small", 1023, 1600000000);
    entry("two mb", 2000000, 1600000000);
    entry("sub", -1, 1600000000);
    entry("old.HTPASSWD", 5, 1600000000); // a password file, in any letter case
    entry("notes.bak", 5, 1600000000);
    // This pattern is what keeps notes.bak off the page.
    start({"hide_files_patterns", "**.bak$"});
    std::string page = curl_page("/d/");
    EXPECT_NE(page.find("<a href=\"/d/k.bin\">k.bin</a></td><td>&nbsp;"), std::string::npos);
    EXPECT_NE(page.find("&nbsp;&nbsp;1.5k</td>"), std::string::npos);
    EXPECT_NE(page.find("&nbsp;&nbsp;1023</td>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/d/two%20mb\">two mb</a>"), std::string::npos);
    EXPECT_NE(page.find("&nbsp;&nbsp;1.9M</td>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/d/sub/\">sub/</a>"), std::string::npos);
    EXPECT_NE(page.find("&nbsp;&nbsp;[DIRECTORY]</td>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/d/..\">Parent directory</a>"), std::string::npos);
    EXPECT_EQ(page.find("htpasswd"), std::string::npos);
    EXPECT_EQ(page.find("notes.bak"), std::string::npos);
    // The date in the server's local time, as "%d-%b-%Y %H:%M".
    time_t t = 1600000000;
    struct tm tm;
    char date[64];
    // The expected text is computed, not written out, because it depends on the time zone of the
    // machine. All entries share this time, so a match in any row will do.
    strftime(date, sizeof(date), "%d-%b-%Y %H:%M", localtime_r(&t, &tm));
    EXPECT_NE(page.find(std::string("&nbsp;") + date + "</td>"), std::string::npos) << date;

    // An empty directory has the parent row only.
    mkdir((root + "/empty").c_str(), 0755);
    // The directory was made while the server was running, so this also shows that it is read at
    // request time.
    std::string empty = get("/empty/");
    EXPECT_EQ(names(empty).size(), 0u);
    EXPECT_NE(empty.find("Parent directory"), std::string::npos);
    EXPECT_NE(empty.find("</table></body></html>"), std::string::npos);
}

TEST_F(Listing, HostileNamesShowAsText) {
    // Each name appears twice in a row under different rules: as link text it is HTML-escaped,
    // inside href it is percent-encoded. The second name brings in the ampersand and both quote
    // characters.
    entry("<img src=x onerror=alert(1)>", 1, 1600000000);
    entry("a&b\"c'd", 1, 1600000000);
    mkdir((root + "/<b>x").c_str(), 0755);
    start();
    std::string page = get("/d/");
    EXPECT_EQ(page.find("<img"), std::string::npos) << page;
    EXPECT_NE(page.find(">&lt;img src=x onerror=alert(1)&gt;</a>"), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"/d/%3cimg%20src%3dx%20onerror%3dalert(1)%3e\""), std::string::npos)
        << page;
    EXPECT_NE(page.find(">a&amp;b&quot;c&#39;d</a>"), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"/d/a%26b%22c%27d\""), std::string::npos) << page;
    // The URI is escaped in the title and heading, and encoded in the links.
    page = get("/%3Cb%3Ex/");
    EXPECT_EQ(status_of(page), 200);
    EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
    EXPECT_NE(page.find("<title>Index of /&lt;b&gt;x/</title>"), std::string::npos) << page;
    // The upper-case hex digits match the request, whereas entry names above are expected in lower
    // case.
    EXPECT_NE(page.find("href=\"/%3Cb%3Ex/..\""), std::string::npos) << page;
}

TEST_F(Listing, HeadAndClose) {
    entry("f", 1, 1600000000);
    // Keep-alive is switched on so that the close expected below can't come from the
    // configuration.
    start({"enable_keep_alive", "yes"});
    std::string answer = get("/d/", "HEAD");
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer), "");
    answer = get("/d/");
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    // Without a length the client can recognise the end of the page just by the connection
    // closing, which is why the listing has to announce the close.
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
}

// A listing may be read by other origins like the files it lists: it carries the configured
// Access-Control-Allow-Origin when the request names its Origin, and only then.
TEST_F(Listing, CrossOriginHeaderLikeTheFiles) {
    start({"access_control_allow_origin", "http://a.test"});
    // The request's origin differs from the configured one on purpose: the answer must carry the
    // configured value and not echo the one sent.
    std::string with_origin =
        raw_request(port, "GET /d/ HTTP/1.1\r\nHost: h\r\nOrigin: http://b.test\r\n\r\n");
    EXPECT_EQ(status_of(with_origin), 200);
    EXPECT_EQ(test_util::header_of(with_origin, "Access-Control-Allow-Origin"), "http://a.test");
    EXPECT_EQ(test_util::header_of(get("/d/"), "Access-Control-Allow-Origin"), "<none>");
}

// The handler is a plain function and gets its directory through this global, so a test sets it
// before sending the request.
std::string g_dir;
int send_directory(hs_connection *conn, void *) {
    hs_send_file(conn, g_dir.c_str());
    return 1;
}

TEST_F(Listing, SendFileOnADirectoryListsIt) {
    entry("listed.txt", 1, 1600000000);
    g_dir = root + "/d";
    for (const char *listing : {"yes", "no"}) {
        // The option is fixed at start, so each value needs its own run, and the handler is
        // registered again on the context of that run. TearDown calls stop() once more after the
        // loop, so stop() has to accept a server that is already stopped.
        start({"enable_directory_listing", listing});
        hs_set_request_handler(server.ctx, "/show", send_directory, nullptr);
        // No file called show exists under the root, so the listing can come from the handler
        // alone.
        std::string answer = get("/show");
        if (strcmp(listing, "yes") == 0) {
            EXPECT_EQ(status_of(answer), 200);
            EXPECT_NE(answer.find(">listed.txt</a>"), std::string::npos) << answer;
        } else {
            EXPECT_EQ(status_of(answer), 403);
            EXPECT_NE(answer.find("Error: Directory listing denied"), std::string::npos);
        }
        server.stop();
    }
}

} // namespace

} // namespace handlers_listing_test
