// Pages with server-side includes served by a live server: the byte scanner, the #include forms
// (nested pages included), #exec through the shell, the log lines, and the depth limit within
// the worker's stack.
#include "engine/engine.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace handlers_ssi_test {

using test_util::body_of;
using test_util::logged;
using test_util::raw_request;
using test_util::run;
using test_util::status_of;
using test_util::TestServer;

namespace {

// Lines logged since the test began that mention text.
int count_log(const std::string &text, size_t from) {
    // Takes a fresh copy of the log and counts matching lines, not occurrences: a line that holds
    // the text twice adds one.
    std::vector<std::string> lines = logged();
    int n = 0;
    for (size_t i = from; i < lines.size(); i++)
        n += lines[i].find(text) != std::string::npos;
    return n;
}

// Each test gets its own scratch root and server. Tests write their pages, call start(), then
// fetch with get(), which needs the port that start() stores.
struct Ssi : ::testing::Test {
    std::string root;
    TestServer server;
    int port = 0;
    // Number of lines already in the log at set-up. logged_here() skips them, so the same message
    // from an earlier test is not counted.
    size_t log_start = 0;

    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/hssiXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdir((root + "/sub").c_str(), 0755);
        log_start = logged().size();
    }
    void TearDown() override {
        // The server stops before its document root is deleted. A test may have stopped it
        // already, so this can be a second call.
        server.stop();
        run("rm -rf '" + root + "'");
    }
    void page(const std::string &name, const std::string &text) {
        FILE *f = fopen((root + "/" + name).c_str(), "wb");
        // A fatal assertion in a helper returns from the helper only; the calling test carries on.
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Options are a flat list of alternating names and values, so extra must hold an even number
    // of strings.
    void start(const hs_callbacks *cb = nullptr, std::vector<std::string> extra = {}) {
        std::vector<std::string> opts = {"document_root", root};
        opts.insert(opts.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(opts, cb));
        port = server.port();
    }
    std::string get(const std::string &target, const std::string &method = "GET") {
        return raw_request(port, method + " " + target +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    int logged_here(const std::string &text) const { return count_log(text, log_start); }
};

TEST_F(Ssi, ScannerPassesTextAndTagsAndDropsDirectives) {
    std::string plain;
    for (int i = 0; i < 3000; i++)
        plain += "line " + std::to_string(i) + "\n"; // well over one 8192-byte piece
    // The last expected value follows from the 8190-byte limit: "<!--#" takes 5 bytes, so 8185 of
    // the 9000 q's are dropped with it and 815 remain. In the case before it, a directive straight
    // after a stray "<" is expected to go out as text.
    struct Case {
        std::string page, expected;
    } cases[] = {
        {plain, plain},
        {"<b>bold</b> and <i>x</i>", "<b>bold</b> and <i>x</i>"},
        {"a < b", "a < b"},
        {"ends with <", "ends with <"},
        {"<!-- a comment -->", "<!-- a comment -->"},
        {"<!---->x", "<!---->x"},
        {"a<!--#echo var=\"X\" -->b", "ab"},
        {"<<!--#x -->", "<<!--#x -->"},
        // Past 8190 bytes the tag is dropped and collection starts afresh at the next byte;
        // what follows is no directive any more and goes out as text.
        {"1<!--#" + std::string(9000, 'q') + "-->2", "1" + std::string(815, 'q') + "-->2"},
    };
    // Pages are named by their position in cases, and the checks on p1, p6 and p8 below rely on
    // it; a case inserted before them shifts those names.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        page("p" + std::to_string(i) + ".shtml", cases[i].page);
    start();
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        std::string answer = get("/p" + std::to_string(i) + ".shtml");
        EXPECT_EQ(status_of(answer), 200);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole page, which for
        // the first case is 28,890 bytes; the message shows 200.
        EXPECT_TRUE(body_of(answer) == cases[i].expected)
            << "page " << i << " gave " << body_of(answer).substr(0, 200);
    }
    EXPECT_EQ(logged_here("/p6.shtml: unknown SSI command: \"<!--#echo var=\"X\" -->\""), 1);
    EXPECT_EQ(logged_here("/p8.shtml: SSI tag is too large"), 1);
    std::string answer = get("/p1.shtml");
    EXPECT_NE(answer.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    // Directives change the size of the output, so no length is announced and the closing
    // connection marks the end of the body.
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
}

TEST_F(Ssi, IncludeForms) {
    page("sub/plain.txt", "PLAIN");
    page("sub/nested.shtml", "[<!--#include file=\"plain.txt\" -->]");
    page("top.txt", "TOP");
    // The page sits in sub/ so that the bases differ: virtual finds top.txt in the document root,
    // file and the bare form look beside the page, and abspath takes a full file system path. The
    // letters before each directive show in the body which one produced what.
    page("sub/all.shtml", "v=<!--#include virtual=\"top.txt\" -->"
                          " f=<!--#include file=\"plain.txt\" -->"
                          " b=<!--#include \"plain.txt\" -->"
                          " a=<!--#include abspath=\"" +
                              root +
                              "/top.txt\" -->"
                              " n=<!--#include file=\"nested.shtml\" -->"
                              " x=<!--#include file=\"missing.txt\" -->"
                              " u=<!--#include virtual=\"../etc/passwd\" -->"
                              " p=<!--#include file=\"../top.txt\" -->"
                              " r=<!--#include \"../top.txt\" -->"
                              " q=<!--#include nonsense -->.");
    start();
    std::string answer = get("/sub/all.shtml");
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer), "v=TOP f=PLAIN b=PLAIN a=TOP n=[PLAIN] x= u= p= r= q=.");
    // A well-formed include that cannot be opened logs the full path it tried, while a refused one
    // logs only its argument text. Both leave nothing in the page, and the text after them still
    // goes out.
    EXPECT_EQ(logged_here("Cannot open SSI #include: [ file=\"missing.txt\" -->]: fopen(" + root +
                          "/sub/missing.txt): No such file or directory"),
              1);
    EXPECT_EQ(logged_here("Bad SSI #include: [ virtual=\"../etc/passwd\" -->]"), 1);
    // Relative includes do not climb out of the page's directory either.
    EXPECT_EQ(logged_here("Bad SSI #include: [ file=\"../top.txt\" -->]"), 1);
    EXPECT_EQ(logged_here("Bad SSI #include: [ \"../top.txt\" -->]"), 1);
    EXPECT_EQ(logged_here("Bad SSI #include: [ nonsense -->]"), 1);
}

TEST_F(Ssi, ExecInsertsTheCommandOutput) {
    page("exec.shtml", "<p><!--#exec \"echo one\" --></p><p><!--#exec cmd=\"printf two\" --></p>"
                       "<!--#exec nothing-quoted -->end");
    start();
    // The command's output goes in byte for byte: echo's newline stays, and printf adds none. The
    // unquoted form contributes nothing.
    EXPECT_EQ(body_of(get("/exec.shtml")), "<p>one\n</p><p>two</p>end");
    EXPECT_EQ(logged_here("Bad SSI #exec: [ nothing-quoted -->]"), 1);

    // A HEAD request runs nothing.
    std::string marker = root + "/ran";
    // The command leaves a file behind, so whether it ran can be checked even though a HEAD answer
    // has no body to show it.
    page("touch.shtml", "<!--#exec \"touch " + marker + "\" -->");
    std::string head = get("/touch.shtml", "HEAD");
    EXPECT_EQ(status_of(head), 200);
    EXPECT_EQ(body_of(head), "");
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0);
}

TEST_F(Ssi, HungCommandIsStoppedAndThePageGoesOn) {
    // Prints its shell's process id, then neither writes nor ends.
    page("hang.shtml", "a<!--#exec \"echo $$; exec sleep 600\" -->b");
    // The short timeout makes the server give up after half a second; the sleep would otherwise
    // last ten minutes.
    start(nullptr, {"request_timeout_ms", "500"});
    std::string body = body_of(get("/hang.shtml"));
    // Three bytes is the least that can hold 'a', one digit and 'b'. It is fatal because front()
    // and back() must not be called on an empty string.
    ASSERT_GE(body.size(), 3u);
    EXPECT_EQ(body.front(), 'a');
    EXPECT_EQ(body.back(), 'b');
    EXPECT_EQ(logged_here("SSI #exec [echo $$; exec sleep 600] sent nothing for 500 ms, stopped"),
              1);
    // Skips the leading 'a'; atoi then stops at the newline that echo printed, so "a1234\nb" gives
    // 1234. Because of the exec, that id belongs to the sleep itself.
    int pid = atoi(body.c_str() + 1);
    // Process id 0 would make the kill below address the test's own process group, which succeeds
    // and says nothing about the command.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A killed but unreaped child still counts as
    // existing, so failure here needs both steps done.
    EXPECT_NE(kill(pid, 0), 0) << "the command was killed and reaped";
}

TEST_F(Ssi, SelfIncludeStopsAfterTenLevelsWithinTheWorkerStack) {
    // Each copy writes x before it descends and y after it returns, so two levels would give
    // "xxyy".
    page("self.shtml", "x<!--#include file=\"self.shtml\" -->y");
    start();
    std::string answer = get("/self.shtml");
    EXPECT_EQ(status_of(answer), 200);
    // The page and ten nested copies of it; the eleventh level is refused.
    EXPECT_EQ(body_of(answer), std::string(11, 'x') + std::string(11, 'y'));
    EXPECT_EQ(logged_here("SSI #include level is too deep (" + root + "/self.shtml)"), 1);
    server.stop();

    size_t mark = tavrin::thread_stack_high_water();
#if TAVRIN_STACK_MEASURED
    std::printf("deepest server thread stack use: %zu of %d bytes\n", mark, TAVRIN_STACK_SIZE);
    // At least 16 KiB of the stack must stay unused at the deepest point. A larger buffer in the
    // recursive include path counts once per level, so it can break this limit quickly.
    EXPECT_LT(mark, (size_t)TAVRIN_STACK_SIZE - 16384);
#else
    // Builds that do not measure stacks report zero.
    EXPECT_EQ(mark, 0u);
#endif
}

const char kMemoryPage[] = "mem:<!--#include virtual=\"disk.txt\" -->:<!--#include "
                           "virtual=\"inner.shtml\" -->:end";
// Matches only the last path component, so the directory the server puts before it does not
// matter. A null result means the file is not held in memory, and disk.txt is then read from disk.
// The returned pointers refer to static storage and stay valid after the call.
const char *memory_file(hs_connection *, const char *path, size_t *len) {
    const char *name = strrchr(path, '/');
    if (name != nullptr && strcmp(name, "/mem.shtml") == 0) {
        *len = sizeof(kMemoryPage) - 1;
        return kMemoryPage;
    }
    if (name != nullptr && strcmp(name, "/inner.shtml") == 0) {
        *len = 5;
        return "inner";
    }
    return nullptr;
}

// The page in memory includes one file from disk and one from memory. The closing ":end" shows
// that scanning of the outer page resumes after each of them.
TEST_F(Ssi, PagesServedFromMemoryAreScannedToTheirEnd) {
    page("disk.txt", "DISK");
    hs_callbacks cb{};
    cb.open_file = memory_file;
    // The structure starts out zeroed, so the log collector has to be set here along with the file
    // callback.
    cb.log_message = TestServer::collect_log;
    start(&cb);
    EXPECT_EQ(body_of(get("/mem.shtml")), "mem:DISK:inner:end");
}

} // namespace

} // namespace handlers_ssi_test
