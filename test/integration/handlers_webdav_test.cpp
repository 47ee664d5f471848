// WebDAV-style methods against a running server: PROPFIND documents read back with python3's
// XML parser (well-formed for any name), OPTIONS, and a directory of 10,000 entries.
#include "test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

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
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> opts = {"document_root", root};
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

} // namespace
