// CGI programs run by a live server: the environment they see, how their heads become answers,
// request bodies (with and without 100-continue), real interpreters (sh, perl, php-cgi), and
// programs that hang, exit at once, flood their head or ignore their input.
#include "test_util.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace handlers_cgi_test {

using test_util::body_of;
using test_util::connect_to;
using test_util::log_contains;
using test_util::open_fd_count;
using test_util::raw_request;
using test_util::recv_all;
using test_util::run;
using test_util::send_all;
using test_util::status_of;
using test_util::TestServer;

namespace {

// The first status line and header block of a raw answer, and a header's value ("<none>").
std::string header_of(const std::string &answer, const std::string &name) {
    // When the answer has no blank line, find gives npos and substr keeps the whole text, so a
    // cut-off head can still be searched.
    std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    size_t p = 0;
    // The search starts at the end of the status line, so that line is never matched. Each step
    // lands on a CRLF, and adding 2 moves to the start of the next header line.
    while ((p = head.find("\r\n", p)) != std::string::npos) {
        p += 2;
        // Comparing the name together with ": " keeps "Status" from matching a longer name such as
        // "Status-X". Case is ignored, but exactly that colon and space must follow the name.
        if (strncasecmp(head.c_str() + p, (name + ": ").c_str(), name.size() + 2) == 0) {
            size_t v = p + name.size() + 2;
            // For the last header no CRLF is left: find gives npos, npos - v is still far larger
            // than the text, and substr stops at its end.
            return head.substr(v, head.find("\r\n", v) - v);
        }
    }
    // A marker rather than an empty string, so that a missing header can be told from one with an
    // empty value.
    return "<none>";
}

// An answer without any CRLF comes back whole, which makes a failed comparison print what was
// received.
std::string first_line(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

// The redirection swallows the path that command -v prints, so the output is "y\n" when the
// program is found and empty otherwise.
bool have(const char *program) {
    return run(std::string("command -v ") + program + " >/dev/null 2>&1 && echo y") == "y\n";
}

// Gives each test its own document root and server. A test writes its programs with script(),
// calls start(), and only then uses get() and post(), because start() is what sets the port.
struct Cgi : ::testing::Test {
    std::string root;
    TestServer server;
    int port = 0;

    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/hcgiXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        // The server is stopped first, so that it no longer serves from the directory or runs
        // programs in it while the directory is removed.
        server.stop();
        run("rm -rf '" + root + "'");
    }
    // The default mode lets the server execute the file; tests pass 0644 for a file that must not
    // be executable. A failed ASSERT in here returns from this helper only, and the test goes on.
    void script(const std::string &name, const std::string &text, mode_t mode = 0755) {
        std::string path = root + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the text and ends the write access; Linux refuses to execute a file that
        // is still open for writing.
        fclose(f);
        // The mode is set explicitly because fopen creates files without execute permission.
        chmod(path.c_str(), mode);
    }
    // Options are a flat list of name, value, name, value, so extra must hold an even number of
    // strings. As an ASSERT leaves only this helper, a failed start lets the test continue with
    // port 0.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> opts = {"document_root", root};
        opts.insert(opts.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(opts));
        port = server.port();
    }
    // Each line in headers must end with its own CRLF, since the empty line that closes the head
    // is appended directly after it.
    std::string get(const std::string &target, const std::string &headers = "") {
        return raw_request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                     "Connection: close\r\n" + headers + "\r\n");
    }
    // Content-Length is computed from the body, so headers must not repeat it. It goes out before
    // the extra headers, and the environment test depends on that order.
    std::string post(const std::string &target, const std::string &body,
                     const std::string &headers = "") {
        return raw_request(
            port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n" + headers + "\r\n" + body);
    }
};

// Prints the environment block exactly as the program received it, one variable a line.
const char kEnvScript[] = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                          "tr '\\000' '\\n' < /proc/$$/environ\n";

// The program sends its environment back as the body, which is split into pairs and compared by
// position. An added, missing or moved variable therefore fails the test, not just a wrong value.
TEST_F(Cgi, EnvironmentHasTheMetaVariablesInOrderAndNothingElse) {
    script("env.cgi", kEnvScript);
    // Set before the server starts, in the process that runs it: a server that handed its own
    // environment on to programs would show this variable.
    setenv("TAVRIN_TEST_SECRET", "leak", 1);
    start({"cgi_environment", "A=1,B=two"});
    // The target splits into SCRIPT_NAME /env.cgi, PATH_INFO /extra/path and QUERY_STRING q=1. The
    // Proxy header would become HTTP_PROXY under the usual naming, and many HTTP clients take that
    // variable as their outgoing proxy.
    std::string answer = post("/env.cgi/extra/path?q=1", "hello",
                              "Content-Type: text/x-test\r\nX-My-Header: v\r\n"
                              "Proxy: http://attacker.example:3128/\r\n");
    // Removed before the first ASSERT, which may leave the test early and would otherwise keep the
    // variable set for later tests in this process.
    unsetenv("TAVRIN_TEST_SECRET");
    ASSERT_EQ(status_of(answer), 200) << answer;

    std::vector<std::pair<std::string, std::string>> vars;
    std::string body = body_of(answer);
    for (size_t p = 0; p < body.size();) {
        size_t end = body.find('\n', p);
        std::string line = body.substr(p, end - p);
        // A last line without a newline gives npos; p then jumps to the end of the body and the
        // loop finishes.
        p = end == std::string::npos ? body.size() : end + 1;
        size_t eq = line.find('=');
        // A line without '=' starts no variable; it can be the remainder of a value that contains
        // a newline.
        if (eq == std::string::npos)
            continue;
        // Only the first '=' separates name and value: "QUERY_STRING=q=1" gives QUERY_STRING and
        // "q=1".
        std::string name = line.substr(0, eq);
        if (name == "LD_LIBRARY_PATH" || name == "PERLLIB")
            continue; // passed on only when the test runner has them
        vars.emplace_back(name, line.substr(eq + 1));
    }
    // The order matters: the server's own variables, then one HTTP_ variable for each header in
    // the order post() sends them, then those of cgi_environment. "*" accepts any value, as the
    // client's port is picked by the system. REQUEST_URI carries no query, and the body's length
    // and type appear twice, with and without the HTTP_ prefix.
    const std::pair<std::string, std::string> expected[] = {
        {"SERVER_NAME", "example.com"},
        {"SERVER_ROOT", root},
        {"DOCUMENT_ROOT", root},
        {"SERVER_SOFTWARE", "Tavrin/1.7"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REDIRECT_STATUS", "200"},
        {"SERVER_PORT", std::to_string(port)},
        {"REQUEST_METHOD", "POST"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "*"},
        {"REQUEST_URI", "/env.cgi/extra/path"},
        {"SCRIPT_NAME", "/env.cgi"},
        {"SCRIPT_FILENAME", root + "/env.cgi"},
        {"PATH_TRANSLATED", root + "/extra/path"},
        {"HTTPS", "off"},
        {"CONTENT_TYPE", "text/x-test"},
        {"QUERY_STRING", "q=1"},
        {"CONTENT_LENGTH", "5"},
        {"PATH", getenv("PATH") != nullptr ? getenv("PATH") : ""},
        {"PATH_INFO", "/extra/path"},
        {"HTTP_HOST", "127.0.0.1"},
        {"HTTP_CONNECTION", "close"},
        {"HTTP_CONTENT_LENGTH", "5"},
        {"HTTP_CONTENT_TYPE", "text/x-test"},
        {"HTTP_X_MY_HEADER", "v"},
        {"A", "1"},
        {"B", "two"},
    };
    // This must be an ASSERT: the loop below indexes expected with positions of vars and would run
    // past its end if more variables had arrived.
    ASSERT_EQ(vars.size(), sizeof(expected) / sizeof(expected[0])) << body;
    for (size_t i = 0; i < vars.size(); i++) {
        EXPECT_EQ(vars[i].first, expected[i].first) << "variable " << i;
        if (expected[i].second != "*") {
            EXPECT_EQ(vars[i].second, expected[i].second) << vars[i].first;
        }
    }
    EXPECT_EQ(body.find("HTTP_PROXY"), std::string::npos);
    EXPECT_EQ(body.find("TAVRIN_TEST_SECRET"), std::string::npos);
}

// Headers become variables in the order they were sent, so the limit cuts off the last ones and
// leaves the first in place.
TEST_F(Cgi, VariablesBeyondTheLimitAreDroppedAndLogged) {
    script("env.cgi", kEnvScript);
    start();
    std::string headers;
    // 55 headers besides Host and Connection: within the 64 a head may carry, and with the
    // server's own variables more than the 62 the environment holds.
    for (int i = 0; i < 55; i++)
        headers += "X-H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    std::string answer = get("/env.cgi", headers);
    ASSERT_EQ(status_of(answer), 200) << answer;
    std::string body = body_of(answer);
    // The script turns the NUL that ends each variable into a newline, so the number of newlines
    // is the number of variables.
    int count = 0;
    for (char c : body)
        count += c == '\n';
    EXPECT_EQ(count, 62);
    EXPECT_NE(body.find("HTTP_X_H0=0\n"), std::string::npos);
    // With Host and Connection ahead of it, X-H50 is the 53rd header. It would fit into 62 places
    // only if the server set nine variables or fewer of its own, and it sets more.
    EXPECT_EQ(body.find("HTTP_X_H50="), std::string::npos);
    // The log holds the format text itself, with its %s marks not filled in.
    EXPECT_TRUE(log_contains("addenv: CGI env buffer truncated for [HTTP_%s=%s]"));
}

// Without a Status header the answer is 200, or 302 if there is a Location; an explicit Status
// wins over Location. A status without a reason leaves the reason empty, hence the trailing space
// after 404. Heads with bare LF and with CRLF are both accepted.
TEST_F(Cgi, ProgramHeadBecomesTheStatusLineAndHeaders) {
    struct Case {
        const char *head; // what the program prints before its body
        const char *status_line;
        const char *header, *value; // one header the client must see
    } cases[] = {
        {"Content-Type: text/plain\n\n", "HTTP/1.1 200 OK", "Content-Type", "text/plain"},
        {"Status: 201 Created\r\nX-A: b\r\n\r\n", "HTTP/1.1 201 Created", "Status", "201 Created"},
        {"Location: /elsewhere\n\n", "HTTP/1.1 302 OK", "Location", "/elsewhere"},
        {"Status: 404\nLocation: /x\n\n", "HTTP/1.1 404 ", "Location", "/x"},
        {"Status: 303 See Other\nLocation: /y\n\n", "HTTP/1.1 303 See Other", "Location", "/y"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        std::string head = cases[i].head;
        std::string printed;
        // Line ends are written as the two characters \n or \r, which the shell's printf turns
        // back into bytes. The head serves as printf's format inside single quotes, so a new case
        // must not contain a percent sign or a single quote.
        for (char c : head)
            printed += c == '\n'   ? std::string("\\n")
                       : c == '\r' ? std::string("\\r")
                                   : std::string(1, c);
        // Each program prints its own number after "body", so an answer from the wrong program is
        // noticed.
        script("s" + std::to_string(i) + ".cgi",
               "#!/bin/sh\nprintf '" + printed + "'\nprintf 'body%d' " + std::to_string(i) + "\n");
    }
    start();
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        std::string answer = get("/s" + std::to_string(i) + ".cgi");
        EXPECT_EQ(first_line(answer), cases[i].status_line) << cases[i].head;
        EXPECT_EQ(header_of(answer, cases[i].header), cases[i].value) << cases[i].head;
        EXPECT_EQ(body_of(answer), "body" + std::to_string(i)) << cases[i].head;
        // The request asked for close, yet the head holds only what the program printed: the
        // server adds no Connection header itself.
        EXPECT_EQ(header_of(answer, "Connection"), "<none>") << "no header added";
        // RFC 9110 9.3.2: HEAD gets the same head and none of the program's body.
        std::string head = raw_request(port, "HEAD /s" + std::to_string(i) +
                                                 ".cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                 "Connection: close\r\n\r\n");
        EXPECT_EQ(first_line(head), cases[i].status_line) << "HEAD " << cases[i].head;
        EXPECT_EQ(header_of(head, cases[i].header), cases[i].value) << "HEAD " << cases[i].head;
        EXPECT_EQ(body_of(head), "") << "HEAD " << cases[i].head;
    }
}

// Both programs send a Content-Length, so the only difference between them is the Connection
// header.
TEST_F(Cgi, KeepAliveOnlyWhenTheProgramAsksForIt) {
    script("ka.cgi", "#!/bin/sh\nprintf 'Connection: keep-alive\\nContent-Length: 2\\n\\nok'\n");
    script("plain.cgi", "#!/bin/sh\nprintf 'Content-Length: 2\\n\\nok'\n");
    start({"enable_keep_alive", "yes"});
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    // All three requests are sent at once, before any answer is read. The third has already
    // arrived when the server decides to close, and it must still go unanswered.
    std::string two =
        "GET /ka.cgi HTTP/1.1\r\nHost: x\r\n\r\nGET /plain.cgi HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /ka.cgi HTTP/1.1\r\nHost: x\r\n\r\n";
    send_all(s, two);
    std::string all = recv_all(s);
    close(s);
    // The first answer keeps the connection; the second closes it, so the third is never read.
    size_t first = all.find("HTTP/1.1 200 OK");
    ASSERT_NE(first, std::string::npos) << all;
    size_t second = all.find("HTTP/1.1 200 OK", first + 1);
    EXPECT_NE(second, std::string::npos) << all;
    // If the second answer is missing, second + 1 wraps round to 0, the search finds the first
    // answer again, and this check fails as well.
    EXPECT_EQ(all.find("HTTP/1.1 200 OK", second + 1), std::string::npos) << all;
}

// Echoes its input after a head; the byte count shows that nothing was lost or added.
const char kEchoScript[] =
    "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\n\\n'\nexec cat\n";

TEST_F(Cgi, PostBodyReachesTheProgram) {
    script("echo.cgi", kEchoScript);
    start();
    std::string body;
    // The letters repeat every 26 bytes, so a block that is lost, doubled or moved shows in the
    // comparison unless the shift is a multiple of 26.
    for (int i = 0; i < 300000; i++)
        body += (char)('a' + i % 26);
    std::string answer = post("/echo.cgi", body);
    EXPECT_EQ(status_of(answer), 200);
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a failure prints a size and not 300000
    // letters twice.
    EXPECT_TRUE(body_of(answer) == body) << body_of(answer).size() << " bytes came back";

    // curl sends "Expect: 100-continue" by itself for a body this large.
    std::string file = root + "/upload.bin";
    FILE *f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    // --data-binary sends the file byte for byte, and the header given explicitly makes curl ask
    // for the interim answer whatever its own size limit is.
    std::string echoed = run("curl -s --max-time 20 -H 'Expect: 100-continue' --data-binary @" +
                             file + " http://127.0.0.1:" + std::to_string(port) + "/echo.cgi");
    EXPECT_TRUE(echoed == body) << echoed.size() << " bytes came back";
}

// The client holds its body back until it has read something. A server that waited for the body
// first would leave both sides waiting.
TEST_F(Cgi, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    script("echo.cgi", kEchoScript);
    start();
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, "POST /echo.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                "Expect: 100-continue\r\nConnection: close\r\n\r\n");
    // The buffer starts zeroed and one byte is kept back, so the text is terminated for the string
    // comparison.
    char interim[64] = {};
    ssize_t n = recv(s, interim, sizeof(interim) - 1, 0);
    ASSERT_GT(n, 0);
    // An exact comparison: any byte of the final answer arriving in the same read would fail it.
    EXPECT_STREQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    send_all(s, "hello");
    std::string answer = recv_all(s);
    close(s);
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer), "hello");
}

// An Expect value other than 100-continue gives 417, a POST with neither a length nor chunked
// coding gives 411, and a body that ends early gives 500.
TEST_F(Cgi, BodyErrors) {
    script("echo.cgi", kEchoScript);
    start();
    struct Case {
        std::string request;
        int status;
        const char *text;
    } cases[] = {
        {"POST /echo.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: tea\r\n\r\nhello", 417,
         ""},
        {"POST /echo.cgi HTTP/1.0\r\nHost: x\r\n\r\n", 411,
         "Error: Client did not specify content length"},
        // The client stops sending before the announced length.
        {"POST /echo.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort", 500, ""},
    };
    for (auto &c : cases) {
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        send_all(s, c.request);
        // Only the sending side is closed. The server sees the end of input, after 5 of 100 bytes
        // in the last case, while the answer can still be received.
        shutdown(s, SHUT_WR);
        std::string answer = recv_all(s);
        close(s);
        EXPECT_EQ(status_of(answer), c.status) << c.request;
        EXPECT_NE(body_of(answer).find(c.text), std::string::npos) << answer;
    }
}

// ${CONTENT_LENGTH-none} prints "none" only when the variable is unset. An empty CONTENT_LENGTH
// would print "len=" and fail, so the test tells the two apart.
TEST_F(Cgi, ChunkedPostIsDecodedForTheProgram) {
    // Without a length the program gets no CONTENT_LENGTH and reads its input to the end.
    script("chunk.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
                        "echo \"len=${CONTENT_LENGTH-none}\"\nexec cat\n");
    start();
    std::string body;
    // Numbered lines make a lost or reordered chunk visible, and the text is long enough to need
    // many reads.
    for (int i = 0; i < 20000; i++)
        body += "line " + std::to_string(i) + "\n";
    std::string file = root + "/body.txt";
    FILE *f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/chunk.cgi";
    // curl -T - from a pipe sends the body chunked.
    std::string out = run("cat " + file + " | curl -s --max-time 20 -X POST -T - " + url);
    EXPECT_TRUE(out == "len=none\n" + body) << out.size() << " bytes: " << out.substr(0, 100);

    // python's http.client sends a generator body chunked.
    std::string expected = "len=none\n";
    for (int i = 0; i < 1000; i++)
        expected += "part" + std::to_string(i) + ";";
    // Each item of the generator goes out as its own chunk, so the server decodes 1000 very small
    // ones. The Python source stands in single quotes for the shell and must not contain one
    // itself.
    out = run("python3 -c 'import http.client, sys\n"
              "c = http.client.HTTPConnection(\"127.0.0.1\", " +
              std::to_string(port) +
              ")\n"
              "c.request(\"POST\", \"/chunk.cgi\", body=(b\"part%d;\" % i for i in range(1000)))\n"
              "sys.stdout.write(c.getresponse().read().decode())'");
    EXPECT_EQ(out, expected);
}

// The perl program reads exactly CONTENT_LENGTH bytes, so it answers correctly only if that
// variable matches the body it is given.
TEST_F(Cgi, RealInterpreters) {
    script("hello.cgi", "#!/bin/sh\necho 'Content-Type: text/plain'\necho\n"
                        "echo \"sh says $QUERY_STRING\"\n");
    script("hello.pl", "#!/usr/bin/perl\nprint \"Content-Type: text/plain\\n\\n\";\n"
                       "read(STDIN, my $in, $ENV{CONTENT_LENGTH});\n"
                       "print \"perl read $in for $ENV{REQUEST_METHOD}\\n\";\n");
    start();
    EXPECT_EQ(body_of(get("/hello.cgi?x=1")), "sh says x=1\n");
    EXPECT_EQ(body_of(post("/hello.pl", "abc")), "perl read abc for POST\n");
}

TEST_F(Cgi, PhpPageThroughTheInterpreterOption) {
    if (!have("php-cgi"))
        GTEST_SKIP() << "php-cgi is not installed (scripts/setup.sh installs it)";
    // Not executable and without a #! line: only the interpreter can run it.
    script("page.php",
           "<?php header('X-Php: yes'); echo 'php ', $_GET['n'] * 2, ' ', $_POST['v'], ' ',"
           " basename(getcwd()) === basename(__DIR__) ? 'in-dir' : 'elsewhere'; ?>",
           0644);
    // tr removes the newline that command -v prints, since the option's value must be the bare
    // path.
    start({"cgi_interpreter", run("command -v php-cgi | tr -d '\\n'")});
    std::string answer =
        post("/page.php?n=21", "v=posted", "Content-Type: application/x-www-form-urlencoded\r\n");
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_EQ(header_of(answer, "X-Php"), "yes");
    // 42 is n=21 from the query doubled, "posted" comes from the request body, and "in-dir" shows
    // that the program runs in the directory of its script.
    EXPECT_EQ(body_of(answer), "php 42 posted in-dir");
}

// exec replaces the shell without changing the process id, so the id written to hang.pid is that
// of the sleeping program which the server has to stop.
TEST_F(Cgi, HungProgramIsStoppedAndAnswered500) {
    // Writes its process id, then neither writes to the server nor ends.
    script("hang.cgi", "#!/bin/sh\necho $$ > " + root + "/hang.pid\nexec sleep 600\n");
    start({"request_timeout_ms", "500"});
    std::string answer = get("/hang.cgi");
    EXPECT_EQ(status_of(answer), 500) << answer;
    // The brackets hold what the program had printed of its head, here nothing.
    EXPECT_NE(answer.find("Error: CGI program sent malformed or too big (>16384 bytes) HTTP "
                          "headers: []"),
              std::string::npos)
        << answer;
    EXPECT_TRUE(log_contains("hang.cgi sent no complete head within 500 ms, stopped"));
    std::string pid = run("cat " + root + "/hang.pid");
    ASSERT_FALSE(pid.empty());
    // Signal 0 only asks whether the process exists. A killed child that was not waited for still
    // exists as a zombie, so this fails unless the server has also reaped it.
    EXPECT_NE(kill(atoi(pid.c_str()), 0), 0) << "the program was killed and reaped";
}

// The filler lines are 23, 24 or 25 bytes long, depending on the digits in their number: 10 * 23 +
// 90 * 24 + 900 * 25 = 24890 bytes, more than the 16384 a head may take.
TEST_F(Cgi, MisbehavingPrograms) {
    // 20 KB of header lines, never an empty line within the head buffer.
    script("bighead.cgi", "#!/bin/sh\ni=0\nwhile [ $i -lt 1000 ]; do echo \"X-Filler-$i: "
                          "aaaaaaaaaa\"; i=$((i+1)); done\necho\necho body\n");
    script("quits.cgi", "#!/bin/sh\nexit 0\n");
    // Without execute permission the exec itself fails, so the client sees the same empty head as
    // from a program that exits at once; only the log gives the reason.
    script("noexec.cgi", "#!/bin/sh\necho never\n", 0644);
    script("badstatus.cgi", "#!/bin/sh\nprintf 'Status: nonsense\\n\\nx'\n");
    start();
    struct Case {
        const char *target;
        const char *text; // expected in the 500 answer
        const char *log;  // expected in the log, or null
    } cases[] = {
        {"/bighead.cgi", "HTTP headers: [X-Filler-0: aaaaaaaaaa\nX-Filler-1", nullptr},
        {"/quits.cgi", "HTTP headers: []", nullptr},
        {"/noexec.cgi", "HTTP headers: []", "spawn_process: execle(noexec.cgi): Permission denied"},
        {"/badstatus.cgi", "HTTP headers: [Status: nonsense", nullptr},
    };
    // The cases share one server, so each also shows that the program before it left the server
    // able to answer.
    for (auto &c : cases) {
        std::string answer = get(c.target);
        EXPECT_EQ(status_of(answer), 500) << c.target << "\n" << answer;
        EXPECT_NE(answer.find(c.text), std::string::npos) << c.target << "\n" << answer;
        if (c.log != nullptr) {
            EXPECT_TRUE(log_contains(c.log)) << c.log;
        }
    }
}

TEST_F(Cgi, ProgramThatIgnoresALargeBody) {
    // Answers at once without reading; then one that neither reads nor answers.
    script("ignores.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nignored'\n");
    script("stuck.cgi", "#!/bin/sh\nexec sleep 600\n");
    start({"request_timeout_ms", "500"});
    // 4 MiB is far more than a pipe holds by default, so the server cannot hand over the whole
    // body unless the program reads it.
    std::string big(4 * 1024 * 1024, 'z');
    // The program ends with most of its input unread. The failed write must not replace the answer
    // it has already given.
    std::string answer = post("/ignores.cgi", big);
    EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
    EXPECT_EQ(body_of(answer), "ignored");
    // Here the write to the program stalls, so the time limit that applies is the one on taking
    // input, with a log message of its own.
    answer = post("/stuck.cgi", big);
    EXPECT_EQ(status_of(answer), 500) << answer.substr(0, 200);
    EXPECT_TRUE(log_contains("stuck.cgi took no input for 500 ms, stopped"));
}

// The perl program tries fstat on descriptors 0 to 1023 and prints those that are open. Anything
// beyond "0 1 2" would be one inherited from the server.
TEST_F(Cgi, ProgramSeesOnlyItsOwnDescriptorsAndNoneLeak) {
    // perl keeps no descriptor of its own open (dash would hold its script open).
    script("fds.pl", "#!/usr/bin/perl\nuse POSIX ();\nprint \"Content-Type: text/plain\\n\\n\";\n"
                     "print join(' ', grep { my @s = POSIX::fstat($_); @s } 0..1023);\n");
    start();
    get("/fds.pl"); // warm up: the server's lazily opened descriptors
    // The server runs inside this process, so the count covers its sockets and pipes as well as
    // the test's own descriptors.
    int before = open_fd_count();
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(body_of(get("/fds.pl")), "0 1 2");
    // The last connection may still be closing on the server side for a moment.
    for (int i = 0; i < 100 && open_fd_count() > before; i++)
        usleep(20000);
    // The wait above lasts at most 100 * 20 ms = 2 s. Fewer descriptors than before are fine,
    // because the warm-up connection may still have been open when they were counted; one leaked
    // per request would leave about five more.
    EXPECT_LE(open_fd_count(), before);
}

} // namespace

} // namespace handlers_cgi_test
