// The programs built on the public header: the tavrin command-line server (options, config file,
// password files, clean stop on SIGTERM) and the hello embedding example, driven as a user would.
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using test_util::body_of;
using test_util::raw_request;
using test_util::run;
using test_util::status_of;

namespace {

const std::string kTavrin = std::string(TAVRIN_BINARY_DIR) + "/tavrin";
const std::string kHello = std::string(TAVRIN_BINARY_DIR) + "/hello";

std::string temp_dir() {
    char tmpl[] = "/tmp/tavrin-programs-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d != nullptr ? d : "";
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using Child = test_util::ChildProcess;

std::string get(int port, const std::string &path) {
    return raw_request(port, "GET " + path + " HTTP/1.0\r\n\r\n");
}

} // namespace

TEST(TavrinProgram, ServesOptionsFromCommandLineAndConfigFileAndStopsOnSigterm) {
    std::string dir = temp_dir(), other = temp_dir();
    write_file(dir + "/a.txt", "from dir");
    write_file(other + "/a.txt", "from other");
    // The command line wins over the file: document_root comes from the command line, the
    // port from the file (a comment and a blank line are skipped).
    write_file(dir + "/tavrin.conf",
               "# test config\n\ndocument_root " + other + "\nlistening_ports 127.0.0.1:0\n");
    Child c;
    ASSERT_TRUE(
        c.start({kTavrin, "-document_root", dir, "-num_threads", "4", dir + "/tavrin.conf"}));
    std::string port = c.wait_for("serving [^ ]+ on http://localhost:([0-9]+)/", 10);
    ASSERT_FALSE(port.empty()) << c.seen;
    std::string answer = get(atoi(port.c_str()), "/a.txt");
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer), "from dir");
    EXPECT_EQ(c.finish(SIGTERM, 10), 0) << c.seen;
    c.drain();
    EXPECT_NE(c.seen.find("stopping"), std::string::npos);
}

// A stop that has to wait (a CGI program still running) is cut short by a second signal.
TEST(TavrinProgram, SecondStopSignalEndsTheProgramAtOnce) {
    std::string dir = temp_dir();
    write_file(dir + "/wait.cgi", "#!/bin/sh\nsleep 5\necho\n");
    chmod((dir + "/wait.cgi").c_str(), 0755);
    Child c;
    ASSERT_TRUE(c.start({kTavrin, "-document_root", dir, "-listening_ports", "127.0.0.1:0"}));
    std::string port = c.wait_for("serving [^ ]+ on http://localhost:([0-9]+)/", 10);
    ASSERT_FALSE(port.empty()) << c.seen;
    int s = test_util::connect_to(atoi(port.c_str()));
    ASSERT_GE(s, 0);
    ASSERT_TRUE(test_util::send_all(s, "GET /wait.cgi HTTP/1.0\r\n\r\n"));
    usleep(300 * 1000); // the worker waits for the program
    kill(c.pid, SIGINT);
    ASSERT_FALSE(c.wait_for("stopping", 10).empty()) << c.seen;
    // The first stop waits for the program; the second signal does not.
    EXPECT_EQ(c.finish(SIGINT, 2), 128 + SIGINT) << c.seen;
    close(s);
}

TEST(TavrinProgram, RefusesUnknownOptionsAndBadValuesWithTheLibrarysMessage) {
    struct {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"-no_such_option", "1"}, "Invalid option: no_such_option"},
        {{"-listening_ports", "127.0.0.1:notaport"}, "invalid port spec"},
        {{"-listening_ports"}, "listening_ports: option value cannot be NULL"},
        {{"/nonexistent/tavrin.conf"}, "Cannot open config file /nonexistent/tavrin.conf"},
    };
    for (auto &row : rows) {
        std::vector<std::string> args = {kTavrin};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Child c;
        ASSERT_TRUE(c.start(args));
        EXPECT_EQ(c.finish(0, 10), 1) << row.args[0];
        c.drain();
        EXPECT_NE(c.seen.find(row.message), std::string::npos) << c.seen;
    }
}

TEST(TavrinProgram, HelpListsEveryOptionWithItsDefault) {
    int status = -1;
    std::string out = run(kTavrin + " -h", &status);
    EXPECT_EQ(status, 0);
    int rows = 0;
    for (const hs_option_def *o = hs_get_valid_options(); o->name != nullptr; o++, rows++)
        EXPECT_NE(out.find("-" + std::string(o->name)), std::string::npos) << o->name;
    EXPECT_EQ(rows, 28);
    // Tavrin's own options come after a heading of their own.
    const hs_option_def *extra = hs_get_extra_options();
    size_t heading = out.find("Tavrin's own options");
    EXPECT_EQ(heading == std::string::npos, extra->name == nullptr) << out;
    for (const hs_option_def *o = extra; o->name != nullptr; o++)
        EXPECT_GT(out.find("-" + std::string(o->name) + " "), heading) << o->name;
    EXPECT_NE(out.find("[**.cgi$|**.pl$|**.php$]"), std::string::npos);
    EXPECT_NE(out.find("[30000]"), std::string::npos);
}

TEST(TavrinProgram, DashAAddsChangesAndDeletesPasswordEntries) {
    std::string file = temp_dir() + "/passwords";
    auto tavrin_a = [&](const std::string &user, const std::string &pass) {
        int status = -1;
        run(kTavrin + " -A " + file + " example.com " + user + " '" + pass + "'", &status);
        return status;
    };
    char ha1[33];
    EXPECT_EQ(tavrin_a("alice", "one"), 0);
    EXPECT_EQ(tavrin_a("bob", "two"), 0);
    EXPECT_EQ(tavrin_a("alice", "three"), 0);
    hs_md5(ha1, "alice", ":", "example.com", ":", "three", nullptr);
    std::string content = read_file(file);
    EXPECT_EQ(content.find("alice:example.com:" + std::string(ha1) + "\n"), 0u) << content;
    EXPECT_NE(content.find("bob:example.com:"), std::string::npos);
    EXPECT_EQ(tavrin_a("alice", ""), 0);
    content = read_file(file);
    EXPECT_EQ(content.find("alice"), std::string::npos) << content;
    EXPECT_NE(content.find("bob:example.com:"), std::string::npos);
    EXPECT_EQ(tavrin_a("a:b", "x"), 1);
}

TEST(HelloExample, AnswersItsCallbackItsHandlerAndFiles) {
    std::string dir = temp_dir();
    write_file(dir + "/page.txt", "page");
    Child c;
    ASSERT_TRUE(c.start({kHello, dir}));
    std::string port_text = c.wait_for("listening on port ([0-9]+)", 10);
    ASSERT_FALSE(port_text.empty()) << c.seen;
    int port = atoi(port_text.c_str());
    EXPECT_EQ(body_of(get(port, "/hello")), "Hello, world\n");
    EXPECT_EQ(body_of(get(port, "/api/items?id=7")), "api /api/items?id=7\n");
    EXPECT_EQ(body_of(get(port, "/page.txt")), "page");
    EXPECT_EQ(status_of(get(port, "/missing")), 404);
    EXPECT_EQ(c.finish(SIGTERM, 10), 0);
}

TEST(UploadFormExample, StoresEveryFileOfACurlUpload) {
    std::string dir = temp_dir(), src = temp_dir();
    write_file(src + "/one.txt", "first file\n");
    write_file(src + "/two.bin", std::string(100000, 'x') + "\r\n--not-a-boundary\r\n");
    Child c;
    ASSERT_TRUE(c.start({std::string(TAVRIN_BINARY_DIR) + "/upload_form", dir}));
    std::string port = c.wait_for("listening on port ([0-9]+)", 10);
    ASSERT_FALSE(port.empty()) << c.seen;
    EXPECT_NE(body_of(get(atoi(port.c_str()), "/")).find("multipart/form-data"), std::string::npos);
    std::string out = run("curl -s -F file=@" + src + "/one.txt -F file=@" + src +
                          "/two.bin http://127.0.0.1:" + port + "/upload");
    EXPECT_EQ(out.rfind("2 file(s)\n", 0), 0u) << out;
    EXPECT_EQ(read_file(dir + "/one.txt"), "first file\n");
    EXPECT_EQ(read_file(dir + "/two.bin"), read_file(src + "/two.bin"));
    EXPECT_EQ(c.finish(SIGTERM, 10), 0);
}
