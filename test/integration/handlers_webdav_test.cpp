// WebDAV-style methods against a running server: PUT, DELETE and MKCOL from curl through
// digest authentication, PROPFIND documents read back with python3's XML parser (well-formed for
// any name), OPTIONS, a directory of 10,000 entries, and litmus's basic and http suites.
#include "test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

namespace handlers_webdav_test {

using test_util::body_of;
using test_util::raw_request;
using test_util::run;
using test_util::status_of;
using test_util::TestServer;

namespace {

// Reads a multistatus document from the named file and prints one line per response: the href
// percent-decoded (as hex, so that any byte survives), "c" for a collection or "-", the length.
// An href whose "/" separators are encoded (so that it names one segment) is printed as such.
const char kReadMultistatus[] = R"PY(
import sys, urllib.parse, xml.etree.ElementTree as ET
d = '{DAV:}'
for r in ET.parse(sys.argv[1]).getroot().findall(d + 'response'):
    raw = r.find(d + 'href').text
    href = urllib.parse.unquote_to_bytes(raw)
    if [urllib.parse.unquote_to_bytes(s) for s in raw.split('/')] != href.split(b'/'):
        print('segments lost in', raw)
        continue
    prop = r.find(d + 'propstat/' + d + 'prop')
    coll = prop.find(d + 'resourcetype/' + d + 'collection') is not None
    print(href.hex(), 'c' if coll else '-', prop.find(d + 'getcontentlength').text)
)PY";

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct WebDav : ::testing::Test {
    std::string base, root;
    TestServer server;
    int port = 0;

    void SetUp() override {
        char tmpl[] = "/tmp/hwdavXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base + "/root";
        mkdir(root.c_str(), 0755);
        FILE *f = fopen((base + "/read.py").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(kReadMultistatus, f);
        fclose(f);
    }
    void TearDown() override {
        server.stop();
        run("rm -rf '" + base + "'");
    }
    // With a write password file holding the user "u" with the password "p" when it is set.
    void start(std::vector<std::string> extra = {}, bool passwords = true) {
        std::vector<std::string> opts = {"document_root", root};
        if (passwords) {
            char ha1[33];
            hs_md5(ha1, "u", ":", "example.com", ":", "p", nullptr);
            std::string line = std::string("u:example.com:") + ha1 + "\n";
            FILE *f = fopen((base + "/passwords").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(line.c_str(), f);
            fclose(f);
            opts.push_back("put_delete_auth_file");
            opts.push_back(base + "/passwords");
        }
        opts.insert(opts.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(opts));
        port = server.port();
    }
    void file(const std::string &name, const std::string &content) {
        FILE *f = fopen((root + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr) << name;
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    std::string read(const std::string &path) const {
        std::string out;
        FILE *f = fopen(path.c_str(), "rb");
        if (f == nullptr)
            return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }
    std::string url(const std::string &uri) const {
        return "'http://127.0.0.1:" + std::to_string(port) + uri + "'";
    }
    // Runs curl with the user's credentials; returns the final status code.
    int curl(const std::string &args, const std::string &uri, const std::string &user = "u:p") {
        std::string out = run("curl -s -o /dev/null -w '%{http_code}' --max-time 30 --digest -u " +
                              user + " " + args + " " + url(uri));
        return atoi(out.c_str());
    }
    // Writes content to a file in the scratch directory and returns its name.
    std::string local(const std::string &name, const std::string &content) {
        std::string p = base + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return p;
    }
    std::string request(const std::string &method, const std::string &uri,
                        const std::string &headers = "") {
        return raw_request(port,
                           method + " " + uri + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n");
    }
    // The responses of a PROPFIND answer as the XML parser read them; "parse error" when the
    // document is not well-formed.
    std::multiset<std::string> propfind(const std::string &uri, const std::string &depth) {
        std::string answer =
            request("PROPFIND", uri, depth.empty() ? "" : "Depth: " + depth + "\r\n");
        EXPECT_EQ(status_of(answer), 207) << answer.substr(0, 300);
        std::string doc = base + "/answer.xml";
        FILE *f = fopen(doc.c_str(), "wb");
        std::string body = body_of(answer);
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
        int rc = 0;
        std::string out = run("python3 '" + base + "/read.py' '" + doc + "' 2>&1", &rc);
        std::multiset<std::string> lines;
        if (rc != 0) {
            ADD_FAILURE() << out;
            lines.insert("parse error");
            return lines;
        }
        size_t p = 0, nl;
        while ((nl = out.find('\n', p)) != std::string::npos) {
            lines.insert(out.substr(p, nl - p));
            p = nl + 1;
        }
        return lines;
    }
};

TEST_F(WebDav, PropfindDepthsAndHostileNamesStayWellFormed) {
    const std::vector<std::string> hostile = {
        "a&b<c>\"d'", "]]>", "sp ace", "new\nline", "ctl\x01", "bad\xff\xfeutf8", "%2f", "#frag",
    };
    mkdir((root + "/dir").c_str(), 0755);
    for (const std::string &name : hostile)
        file("dir/" + name, "12345");
    mkdir((root + "/dir/sub").c_str(), 0755);
    file("dir/x.htpasswd", "hidden");
    start();

    std::multiset<std::string> all = {hex("/dir/") + " c 4096", hex("/dir/sub") + " c 4096"};
    for (const std::string &name : hostile)
        all.insert(hex("/dir/" + name) + " - 5");
    struct Case {
        const char *depth;
        size_t count;
    };
    const Case cases[] = {{"0", 1}, {"1", all.size()}, {"", all.size()}, {"infinity", all.size()}};
    for (const Case &c : cases) {
        std::multiset<std::string> got = propfind("/dir/", c.depth);
        // Directory sizes vary by file system: compare them without the size.
        auto strip = [](std::multiset<std::string> in) {
            std::multiset<std::string> out;
            for (std::string s : in)
                out.insert(s.find(" c ") != std::string::npos ? s.substr(0, s.find(" c ") + 2) : s);
            return out;
        };
        if (c.count == 1)
            EXPECT_EQ(strip(got), strip({hex("/dir/") + " c 4096"})) << c.depth;
        else
            EXPECT_EQ(strip(got), strip(all)) << c.depth;
    }
    // A file: its own element with its length, whatever its name.
    EXPECT_EQ(propfind("/dir/sp%20ace", "1"),
              std::multiset<std::string>({hex("/dir/sp ace") + " - 5"}));
    EXPECT_EQ(propfind("/dir/a%26b%3Cc%3E%22d'", "0"),
              std::multiset<std::string>({hex("/dir/a&b<c>\"d'") + " - 5"}));
}

TEST_F(WebDav, PropfindWithoutListingGivesTheDirectoryOnly) {
    mkdir((root + "/dir").c_str(), 0755);
    file("dir/f", "1");
    start({"enable_directory_listing", "no"});
    EXPECT_EQ(propfind("/dir/", "1").size(), 1u);
    EXPECT_EQ(status_of(request("PROPFIND", "/missing")), 404);
    EXPECT_EQ(status_of(request("PROPFIND", "/dir")), 301);
}

TEST_F(WebDav, PropfindStreamsALargeDirectory) {
    mkdir((root + "/big").c_str(), 0755);
    ASSERT_EQ(system(("cd '" + root + "/big' && seq -f 'entry-%05g' 10000 | xargs touch").c_str()),
              0);
    start();
    std::multiset<std::string> got = propfind("/big/", "1");
    EXPECT_EQ(got.size(), 10001u);
    EXPECT_EQ(got.count(hex("/big/entry-09999") + " - 0"), 1u);
}

TEST_F(WebDav, OptionsAdvertisesTheMethods) {
    file("f.txt", "x");
    start({"enable_keep_alive", "yes"});
    std::string answer = request("OPTIONS", "/f.txt");
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_NE(answer.find("\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS, PROPFIND, "
                          "MKCOL\r\nDAV: 1\r\n\r\n"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(status_of(request("OPTIONS", "/")), 200);
}

TEST_F(WebDav, CurlPutCreatesReplacesWritesRangesAndWaitsForContinue) {
    start();
    EXPECT_EQ(curl("-T " + local("one", "first version"), "/a/b/c.txt"), 201);
    EXPECT_EQ(read(root + "/a/b/c.txt"), "first version");
    EXPECT_EQ(curl("-T " + local("two", "second"), "/a/b/c.txt"), 200);
    EXPECT_EQ(read(root + "/a/b/c.txt"), "second");
    EXPECT_EQ(
        curl("-T " + local("three", "XYZ") + " -H 'Content-Range: bytes 1-3/6'", "/a/b/c.txt"),
        206);
    EXPECT_EQ(read(root + "/a/b/c.txt"), "sXYZnd");

    // curl waits for the interim answer before it sends the body.
    std::string out = run("curl -s -i --max-time 30 --digest -u u:p -H 'Expect: 100-continue' -T " +
                          local("four", "continued") + " " + url("/e.txt"));
    EXPECT_NE(out.find("HTTP/1.1 100 Continue\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << out;
    EXPECT_EQ(read(root + "/e.txt"), "continued");

    // A body from a pipe comes chunked.
    EXPECT_EQ(curl("-T - < " + local("seven", "from a pipe"), "/piped.txt"), 201);
    EXPECT_EQ(read(root + "/piped.txt"), "from a pipe");
    // An expectation the server cannot meet is refused before anything is written.
    std::string answer =
        request("PUT", "/x.txt", "Content-Length: 1\r\nExpect: something-else\r\n");
    EXPECT_EQ(status_of(answer), 417) << answer;

    // Nobody else writes: a wrong password, or no password file at all.
    EXPECT_EQ(curl("-T " + local("five", "intruder"), "/e.txt", "u:wrong"), 401);
    EXPECT_EQ(read(root + "/e.txt"), "continued");
    server.stop();
    start({}, false);
    EXPECT_EQ(curl("-T " + local("six", "intruder"), "/e.txt"), 401);
    EXPECT_EQ(read(root + "/e.txt"), "continued");
}

TEST_F(WebDav, CurlDeleteRemovesATreeButNotWhatALinkPointsTo) {
    mkdir((base + "/outside").c_str(), 0755);
    local("outside/keep.txt", "keep");
    start();
    EXPECT_EQ(curl("-X MKCOL", "/tree/"), 201);
    EXPECT_EQ(curl("-X MKCOL", "/tree/sub/"), 201);
    EXPECT_EQ(curl("-T " + local("f", "f"), "/tree/sub/f.txt"), 201);
    ASSERT_EQ(symlink((base + "/outside").c_str(), (root + "/tree/sub/out").c_str()), 0);
    EXPECT_EQ(curl("-X DELETE", "/tree/"), 204);
    struct stat st;
    EXPECT_NE(lstat((root + "/tree").c_str(), &st), 0);
    EXPECT_EQ(read(base + "/outside/keep.txt"), "keep");
    EXPECT_EQ(curl("-X DELETE", "/tree/"), 404);
    EXPECT_EQ(curl("-X DELETE", "/"), 403);
    EXPECT_EQ(lstat(root.c_str(), &st), 0);
}

TEST_F(WebDav, CurlMkcolStatuses) {
    start();
    struct Case {
        const char *args, *uri;
        int status;
    };
    const Case cases[] = {
        {"-X MKCOL", "/col/", 201},
        {"-X MKCOL", "/col/", 405},
        {"-X MKCOL", "/no/parent/", 409},
        {"-X MKCOL -H 'Content-Type: text/xml' --data '<x/>'", "/body/", 415},
    };
    for (const Case &c : cases)
        EXPECT_EQ(curl(c.args, c.uri), c.status) << c.args << " " << c.uri;
}

// Write paths that try to leave the root end inside it or are refused; nothing appears beside
// the root.
TEST_F(WebDav, WritePathsNeverLeaveTheRoot) {
    start();
    std::string body = local("body", "x");
    std::string long_name(5000, 'n');
    struct Case {
        const char *args;
        std::string uri;
    };
    const Case cases[] = {
        {"--path-as-is -T", "/../escaped1.txt"},
        {"-T", "/%2e%2e/escaped2.txt"},
        {"-T", "/a%2f..%2f..%2fescaped3.txt"},
        {"-T", "/..%5cescaped4.txt"},
        {"-T", "/" + long_name},
        {"--path-as-is -X MKCOL", "/../escaped5/"},
        {"-X MKCOL", "/%2e%2e%2fescaped6/"},
        {"-X MKCOL", "/" + long_name + "/"},
    };
    for (const Case &c : cases) {
        bool put = strstr(c.args, "-T") != nullptr;
        int status = curl(std::string(c.args) + (put ? " " + body : ""), c.uri);
        EXPECT_TRUE(status == 201 || status == 400 || status == 414)
            << c.args << " " << c.uri.substr(0, 40) << ": " << status;
    }
    EXPECT_EQ(run("ls -A '" + base + "'"), "body\npasswords\nread.py\nroot\n");
}

// litmus, the WebDAV test suite, through digest authentication. Its score is printed; a test
// that fails must be one this subset fails by design (none at present).
TEST_F(WebDav, LitmusBasicAndHttpSuites) {
    if (run("command -v litmus").empty())
        GTEST_SKIP() << "litmus is not installed (scripts/setup.sh installs it)";
    start({"enable_keep_alive", "yes"});
    int rc = 0;
    std::string out = run("cd '" + base + "' && TESTS='basic http' timeout 300 litmus -k " +
                              url("/") + " u p 2>&1",
                          &rc);
    const std::set<std::string> by_design = {};
    int passed = 0, failed = 0;
    size_t p = 0, nl;
    std::string summary, last_name;
    while ((nl = out.find('\n', p)) != std::string::npos) {
        std::string line = out.substr(p, nl - p);
        p = nl + 1;
        if (line.find("<- summary") != std::string::npos)
            summary += line + "\n";
        // Result lines: " 3. put_get............... pass" (the name is printed twice).
        size_t dots = line.rfind("..");
        if (dots == std::string::npos)
            continue;
        std::string result = line.substr(dots + 2);
        result.erase(0, result.find_first_not_of(" ."));
        size_t num = line.rfind(". ", dots);
        std::string name = num == std::string::npos ? "" : line.substr(num + 2);
        name = name.substr(0, name.find('.'));
        // A test with warnings has its result on a continuation line of dots.
        if (name.empty() || name.find(' ') != std::string::npos)
            name = last_name;
        last_name = name;
        if (!name.empty() && (result.rfind("pass", 0) == 0 || result.rfind("FAIL", 0) == 0))
            summary += "  " + name + ": " + result + "\n";
        if (result.rfind("pass", 0) == 0) {
            passed++;
        } else if (result.rfind("FAIL", 0) == 0) {
            failed++;
            EXPECT_EQ(by_design.count(name), 1u) << "litmus test failed: " << line;
        }
    }
    printf("litmus basic+http: %d of %d passed\n%s", passed, passed + failed, summary.c_str());
    RecordProperty("litmus_passed", passed);
    EXPECT_EQ(passed + failed, 20) << out;
}

} // namespace

} // namespace handlers_webdav_test
