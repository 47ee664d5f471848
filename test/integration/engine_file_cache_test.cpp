// The loops' file cache (engine/file_cache.cpp) stays exact: whatever changes a file, a
// directory on its path or a name that was absent shows in the very next request on the same
// kept-alive connection, whether the cache held the file's bytes, only its descriptor, or the
// knowledge that nothing was there, and however few entries it may keep.
#include "fixture.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace engine_file_cache_test {

using namespace test_util;

namespace {

// One answer on a kept-alive connection: its head and the Content-Length bytes after it.
std::string ask(int sock, const std::string &uri) {
    const std::string get = "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (!send_all(sock, get))
        return std::string();
    std::string got;
    char buf[65536];
    size_t want = 0;
    for (;;) {
        size_t head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos && want == 0) {
            std::string length = header_of(got, "Content-Length");
            want = head_end + 4 + (length == "<none>" ? 0 : (size_t)atol(length.c_str()));
        }
        if (want != 0 && got.size() >= want)
            return got;
        ssize_t n = recv(sock, buf, sizeof(buf), 0);
        if (n <= 0)
            return got;
        got.append(buf, (size_t)n);
    }
}

const std::string kLarge(20000, 'o'); // beyond what the cache keeps in memory

struct Case {
    const char *name;
    const char *uri;
    int before; // the status of the two answers before the change
    // Run in the document root between the second and the third request.
    const char *change;
    int after;
    std::string body;        // the third answer's body; "" when only its status counts
    const char *header = ""; // and a header it must carry ("Name: value"), if any
    bool needs_non_root = false;
};

const std::vector<Case> kCases = {
    {"written in place, same size", "/a/b/f.txt", 200, "printf 'new content' > a/b/f.txt", 200,
     "new content"},
    {"written without truncation", "/a/b/f.txt", 200,
     "printf NEW | dd of=a/b/f.txt conv=notrunc status=none", 200, "NEW content"},
    {"truncated", "/a/b/f.txt", 200, "truncate -s 3 a/b/f.txt", 200, "old"},
    {"grown", "/a/b/f.txt", 200, "printf ' and more' >> a/b/f.txt", 200, "old content and more"},
    {"renamed over", "/a/b/f.txt", 200, "printf replaced > a/b/.n && mv a/b/.n a/b/f.txt", 200,
     "replaced"},
    {"deleted", "/a/b/f.txt", 200, "rm a/b/f.txt", 404, ""},
    {"times changed", "/a/b/f.txt", 200, "touch -d '2001-02-03 04:05:06 UTC' a/b/f.txt", 200,
     "old content", "Last-Modified: Sat, 03 Feb 2001 04:05:06 GMT"},
    {"permissions taken away", "/a/b/f.txt", 200, "chmod 000 a/b/f.txt", 500, "", "", true},
    {"written through a hard link elsewhere", "/a/b/f.txt", 200,
     "printf LINK | dd of=h.txt conv=notrunc status=none", 200, "LINKcontent"},
    {"directory above renamed and made again", "/a/b/f.txt", 200,
     "mv a a.old && mkdir -p a/b && printf fresh > a/b/f.txt", 200, "fresh"},
    {"served directory renamed away", "/a/b/f.txt", 200, "mv a/b a/b.old", 404, ""},
    {"large file written in place", "/a/b/large.txt", 200,
     "printf N | dd of=a/b/large.txt conv=notrunc status=none", 200, "N" + kLarge.substr(1)},
    {"large file truncated", "/a/b/large.txt", 200, "truncate -s 5 a/b/large.txt", 200, "ooooo"},
    {"created where nothing was", "/a/b/new.txt", 404, "printf born > a/b/new.txt", 200, "born"},
    {"renamed into a name that was absent", "/a/b/new.txt", 404,
     "printf moved > a/.m && mv a/.m a/b/new.txt", 200, "moved"},
    {"symbolic link turned", "/l/f.txt", 200, "ln -sfn t2 l.new && mv -T l.new l", 200, "two"},
    {"index file created", "/a/b/", 403, "printf index > a/b/index.html", 200, "index"},
};

} // namespace

TEST(EngineFileCache, EveryChangeShowsInTheNextRequest) {
    // The default, and a cache so small that every request pushes entries out.
    for (const char *entries : {"64", "1"}) {
        for (const Case &c : kCases) {
            SCOPED_TRACE(std::string(c.name) + ", file_cache_entries " + entries);
            if (c.needs_non_root && geteuid() == 0)
                continue; // permissions do not hold the superuser back
            TempDir dir{"tavrin_fcache"};
            dir.mkdir("a");
            dir.mkdir("a/b");
            dir.write("w.txt", "warm");
            dir.write("a/b/f.txt", "old content");
            dir.write("a/b/large.txt", kLarge);
            ASSERT_EQ(link(dir.file("a/b/f.txt").c_str(), dir.file("h.txt").c_str()), 0);
            dir.mkdir("t1");
            dir.mkdir("t2");
            dir.write("t1/f.txt", "one");
            dir.write("t2/f.txt", "two");
            ASSERT_EQ(symlink("t1", dir.file("l").c_str()), 0);
            TestServer server;
            ASSERT_TRUE(server.start({"document_root", dir.path, "listening_ports", "127.0.0.1:0",
                                      "enable_keep_alive", "yes", "enable_directory_listing", "no",
                                      "file_cache_entries", entries}));
            int sock = connect_to(server.port(0), 5000);
            ASSERT_GE(sock, 0);
            // A first static answer: the loop's thread keeps a cache from then on.
            EXPECT_EQ(body_of(ask(sock, "/w.txt")), "warm");
            // Twice: the second answer comes from what the loop keeps.
            EXPECT_EQ(status_of(ask(sock, c.uri)), c.before);
            EXPECT_EQ(status_of(ask(sock, c.uri)), c.before);
            ASSERT_EQ(system(("cd '" + dir.path + "' && " + c.change).c_str()), 0) << c.change;
            std::string got = ask(sock, c.uri);
            EXPECT_EQ(status_of(got), c.after) << got.substr(0, 300);
            // A body never falls short of its announced length.
            if (status_of(got) == 200) {
                EXPECT_EQ(header_of(got, "Content-Length"), std::to_string(body_of(got).size()));
            }
            if (!c.body.empty()) {
                EXPECT_EQ(body_of(got), c.body);
            }
            if (c.header[0] != '\0') {
                EXPECT_NE(got.find(std::string("\r\n") + c.header + "\r\n"), std::string::npos)
                    << got.substr(0, 300);
            }
            close(sock);
        }
    }
}

// The loops' caches keep at most a quarter of the descriptors the process may open: a site of
// many files, each asked for once, never leaves the server without descriptors for its
// connections (here one loop, a limit of 256: a share of 64).
TEST(EngineFileCache, CachedDescriptorsStayWithinTheirShare) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        TempDir dir{"tavrin_fcache"};
        dir.write("w.txt", "warm");
        for (int i = 0; i < 100; i++)
            dir.write("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
        TestServer server;
        ASSERT_TRUE(server.start({"document_root", dir.path, "listening_ports", "127.0.0.1:0",
                                  "enable_keep_alive", "yes", "event_loops", "1",
                                  "file_cache_entries", "200"}));
        int sock = connect_to(server.port(0), 5000);
        ASSERT_GE(sock, 0);
        EXPECT_EQ(body_of(ask(sock, "/w.txt")), "warm");
        int before = open_fd_count();
        for (int i = 0; i < 100; i++) {
            std::string n = std::to_string(i);
            EXPECT_EQ(body_of(ask(sock, "/f" + n + ".txt")), "file " + n);
        }
        int held = open_fd_count() - before;
        EXPECT_LE(held, 64);
        EXPECT_GE(held, 16); // and the cache does hold files open
        close(sock);
    }
    setrlimit(RLIMIT_NOFILE, &old);
}

} // namespace engine_file_cache_test
