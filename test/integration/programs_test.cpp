// The programs built on the public header: the tavrin command-line server (options, config file,
// password files, clean stop on SIGTERM) and the hello embedding example, driven as a user would.
#include "fixture.h"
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

namespace programs_test {

using test_util::body_of;
using test_util::raw_request;
using test_util::run;
using test_util::status_of;
using test_util::TempDir;

namespace {

const std::string kTavrin = std::string(TAVRIN_BINARY_DIR) + "/tavrin";
const std::string kHello = std::string(TAVRIN_BINARY_DIR) + "/hello";

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a child process started afterwards sees all of it. Binary mode keeps "\r\n" in test
// data as written.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as "", the same as an empty one, so a search in the result
// then gives npos.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using Child = test_util::ChildProcess;

// An HTTP/1.0 request that does not ask for keep-alive: it needs no Host header, and the server
// closes the connection after the answer, which marks the answer's end.
std::string get(int port, const std::string &path) {
    return raw_request(port, "GET " + path + " HTTP/1.0\r\n\r\n");
}

} // namespace

// Both directories hold an a.txt with different text, so the body of the one answer tells which
// document_root won.
TEST(TavrinProgram, ServesOptionsFromCommandLineAndConfigFileAndStopsOnSigterm) {
    TempDir dir_fixture("tavrin-programs"), other_fixture("tavrin-programs");
    std::string dir = dir_fixture.path, other = other_fixture.path;
    write_file(dir + "/a.txt", "from dir");
    write_file(other + "/a.txt", "from other");
    // The command line wins over the file: document_root comes from the command line, the
    // port from the file (a comment and a blank line are skipped).
    write_file(dir + "/tavrin.conf",
               "# test config\n\ndocument_root " + other + "\nlistening_ports 127.0.0.1:0\n");
    // The config file asks for port 0, which lets the system pick a free port. The real number is
    // known only from the start line, so the test has to read it there before it can connect.
    Child c;
    ASSERT_TRUE(
        c.start({kTavrin, "-document_root", dir, "-num_threads", "4", dir + "/tavrin.conf"}));
    std::string port = c.wait_for("serving [^ ]+ on http://localhost:([0-9]+)/", 10);
    ASSERT_FALSE(port.empty()) << c.seen;
    std::string answer = get(atoi(port.c_str()), "/a.txt");
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer), "from dir");
    EXPECT_EQ(c.finish(SIGTERM, 10), 0) << c.seen;
    // Output written shortly before the exit may still be unread, so it is collected before the
    // search for "stopping".
    c.drain();
    EXPECT_NE(c.seen.find("stopping"), std::string::npos);
}

// A stop that has to wait (a CGI program still running) is cut short by a second signal.
TEST(TavrinProgram, SecondStopSignalEndsTheProgramAtOnce) {
    TempDir dir_fixture("tavrin-programs");
    std::string dir = dir_fixture.path;
    // The program sleeps 5 s, longer than the 2 s that the second signal is given below. A server
    // that still waited for it would miss that limit. The empty line from echo ends the CGI head.
    write_file(dir + "/wait.cgi", "#!/bin/sh\nsleep 5\necho\n");
    chmod((dir + "/wait.cgi").c_str(), 0755);
    Child c;
    ASSERT_TRUE(c.start({kTavrin, "-document_root", dir, "-listening_ports", "127.0.0.1:0"}));
    std::string port = c.wait_for("serving [^ ]+ on http://localhost:([0-9]+)/", 10);
    ASSERT_FALSE(port.empty()) << c.seen;
    // The socket is handled by hand because no answer is to be read: a helper that waits for one
    // would hold the test until the program ends.
    int s = test_util::connect_to(atoi(port.c_str()));
    ASSERT_GE(s, 0);
    ASSERT_TRUE(test_util::send_all(s, "GET /wait.cgi HTTP/1.0\r\n\r\n"));
    // Without this pause the signal could arrive before the request is taken up, and the stop
    // would have nothing to wait for.
    usleep(300 * 1000); // the worker waits for the program
    // A plain kill, not finish(), because the process must still be running for the second signal.
    // That one ends it with 128 + SIGINT = 130, the status a shell reports for a program ended by
    // SIGINT.
    kill(c.pid, SIGINT);
    // Seeing "stopping" proves that the first signal was handled before the second is sent. Two
    // SIGINTs pending at the same time merge into one, and the server would then see a single
    // stop.
    ASSERT_FALSE(c.wait_for("stopping", 10).empty()) << c.seen;
    // The first stop waits for the program; the second signal does not.
    EXPECT_EQ(c.finish(SIGINT, 2), 128 + SIGINT) << c.seen;
    close(s);
}

// Every bad option or value ends the program with status 1 before it serves, with a message that
// names the option, the value and the reason (the file and line for a config file's). $D is a
// directory holding the fixture files below.
TEST(TavrinProgram, RefusesBadOptionsAndValuesBeforeServing) {
    TempDir d_fixture("tavrin-programs");
    std::string d = d_fixture.path;
    write_file(d + "/file.txt", "not a directory");
    std::string pem = read_file(std::string(TAVRIN_SOURCE_DIR) + "/resources/ssl_cert.pem");
    size_t cert_end = pem.find("-----END CERTIFICATE-----");
    ASSERT_NE(cert_end, std::string::npos);
    size_t cert_begin = pem.find("-----BEGIN CERTIFICATE-----");
    // Cuts out the first certificate alone, leaving the private key behind. The END line is 25
    // characters long, so 26 takes in the line break after it.
    write_file(d + "/cert_only.pem", pem.substr(cert_begin, cert_end + 26 - cert_begin));
    write_file(d + "/threads.conf", "# workers\n\nnum_threads -3\n");
    write_file(d + "/unknown.conf", "listening_ports 127.0.0.1:0\nno_such_option 1\n");
    write_file(d + "/novalue.conf", "num_threads\n");
    write_file(d + "/listing.conf", "enable_directory_listing on\n");
    // 14 bytes of "document_root " and 5000 of value make 5014, past the limit of 4094 that the
    // message names.
    write_file(d + "/long.conf", "document_root " + std::string(5000, 'x') + "\n");
    // Each message is searched for as a part of the output, so a row may give just the beginning
    // of a long one. The values 0 and 65537 lie directly outside the range 1 to 65536, and the
    // timeout of twenty nines is all digits but does not fit in 64 bits, so it must be refused as
    // well.
    struct {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        // The library's own messages, for what it checks itself.
        {{"-no_such_option", "1"}, "Invalid option: no_such_option"},
        {{"-listening_ports", "127.0.0.1:notaport"}, "invalid port spec"},
        // The program's checks.
        {{"-listening_ports"}, "tavrin: -listening_ports: no value"},
        {{"/nonexistent/tavrin.conf"},
         "tavrin: cannot open config file /nonexistent/tavrin.conf: No such file or directory"},
        {{"-num_threads", "-3"}, "tavrin: -num_threads -3: must be a whole number from 1 to 65536"},
        {{"-num_threads", "0"}, "tavrin: -num_threads 0: must be a whole number from 1 to 65536"},
        {{"-num_threads", "65537"}, "tavrin: -num_threads 65537: must be a whole number from 1"},
        {{"-num_threads", "4x"}, "tavrin: -num_threads 4x: must be a whole number from 1"},
        {{"-request_timeout_ms", "soon"},
         "tavrin: -request_timeout_ms soon: must be a whole number (digits 0-9)"},
        {{"-request_timeout_ms", "99999999999999999999"},
         "tavrin: -request_timeout_ms 99999999999999999999: must be a whole number"},
        {{"-enable_directory_listing", "true"},
         "tavrin: -enable_directory_listing true: must be yes or no"},
        {{"-enable_keep_alive", "1"}, "tavrin: -enable_keep_alive 1: must be yes or no"},
        {{"-document_root", "/nonexistent/dir"},
         "tavrin: -document_root /nonexistent/dir: no such directory: No such file or directory"},
        {{"-document_root", "$D/file.txt"}, "tavrin: -document_root $D/file.txt: not a directory"},
        {{"-websocket_root", "/nonexistent/ws"},
         "tavrin: -websocket_root /nonexistent/ws: no such"},
        {{"-ssl_certificate", "/nonexistent/cert.pem"},
         "tavrin: -ssl_certificate /nonexistent/cert.pem: cannot read the certificate file: No "
         "such file or directory"},
        {{"-ssl_certificate", "$D/cert_only.pem"},
         "tavrin: -ssl_certificate $D/cert_only.pem: holds no private key: the file must hold "
         "the certificate and its private key, in PEM"},
        {{"-ssl_certificate", "$D/file.txt"},
         "tavrin: -ssl_certificate $D/file.txt: holds no PEM certificate"},
        // A config file's errors name the file and the line.
        {{"$D/threads.conf"},
         "tavrin: $D/threads.conf:3: num_threads -3: must be a whole number from 1 to 65536"},
        {{"$D/unknown.conf"}, "tavrin: $D/unknown.conf:2: no_such_option: unknown option"},
        {{"$D/novalue.conf"}, "tavrin: $D/novalue.conf:1: num_threads: no value"},
        {{"$D/listing.conf"},
         "tavrin: $D/listing.conf:1: enable_directory_listing on: must be yes or no"},
        {{"$D/long.conf"}, "tavrin: $D/long.conf:1: line longer than 4094 bytes"},
    };
    // The directory's name is known only at run time, so the rows write $D in arguments and
    // messages alike. The string is taken by value, which leaves the row itself unchanged.
    auto expand = [&](std::string s) {
        // Every search starts again from the front and the loop ends when no $D is left, so the
        // directory's own path must not contain "$D".
        for (size_t at; (at = s.find("$D")) != std::string::npos;)
            s.replace(at, 2, d);
        return s;
    };
    for (auto &row : rows) {
        // A free port first: a check that let the value through shows as a server that runs.
        std::vector<std::string> args = {kTavrin, "-listening_ports", "127.0.0.1:0"};
        // The row's arguments go last: "-listening_ports" without a value has to be the final
        // argument, and a row with its own port spec follows the free port given first.
        for (auto &a : row.args)
            args.push_back(expand(a));
        Child c;
        ASSERT_TRUE(c.start(args));
        // Signal 0 sends nothing, so the program has to end by itself within the time given.
        EXPECT_EQ(c.finish(0, 5), 1) << row.args[0];
        c.drain();
        EXPECT_NE(c.seen.find(expand(row.message)), std::string::npos)
            << expand(row.message) << "\n"
            << c.seen;
        // The start line contains "serving"; its absence shows that the refusal came before the
        // server was up.
        EXPECT_EQ(c.seen.find("serving"), std::string::npos) << c.seen;
    }
}

TEST(TavrinProgram, HelpListsEveryOptionWithItsDefault) {
    int status = -1;
    std::string out = run(kTavrin + " -h", &status);
    EXPECT_EQ(status, 0);
    int rows = 0;
    // The option table ends with an entry whose name is null. The count is checked against a fixed
    // number below, which must be changed whenever an option is added or removed.
    for (const hs_option_def *o = hs_get_valid_options(); o->name != nullptr; o++, rows++)
        EXPECT_NE(out.find("-" + std::string(o->name)), std::string::npos) << o->name;
    EXPECT_EQ(rows, 28);
    // Tavrin's own options come after a heading of their own.
    const hs_option_def *extra = hs_get_extra_options();
    // The heading must be there exactly when the extra table has entries. With an empty table both
    // sides are true and the loop below does not run.
    size_t heading = out.find("Tavrin's own options");
    EXPECT_EQ(heading == std::string::npos, extra->name == nullptr) << out;
    // The first place where the name occurs must come after the heading, so an extra option also
    // listed among the others fails. The trailing space keeps a short name from matching the start
    // of a longer one.
    for (const hs_option_def *o = extra; o->name != nullptr; o++)
        EXPECT_GT(out.find("-" + std::string(o->name) + " "), heading) << o->name;
    // Defaults are printed in square brackets. The search is for literal text, so the stars, bars
    // and dollar signs have no special meaning here.
    EXPECT_NE(out.find("[**.cgi$|**.pl$|**.php$]"), std::string::npos);
    EXPECT_NE(out.find("[30000]"), std::string::npos);
}

TEST(TavrinProgram, DashAAddsChangesAndDeletesPasswordEntries) {
    TempDir dir_fixture("tavrin-programs");
    std::string file = dir_fixture.file("passwords");
    // The command goes through a shell. The single quotes keep an empty password as an argument of
    // its own; without them the shell would drop it and the deletion below would reach the program
    // one argument short.
    auto tavrin_a = [&](const std::string &user, const std::string &pass) {
        int status = -1;
        run(kTavrin + " -A " + file + " example.com " + user + " '" + pass + "'", &status);
        return status;
    };
    // An MD5 in hex takes 32 characters, plus one for the closing NUL.
    char ha1[33];
    EXPECT_EQ(tavrin_a("alice", "one"), 0);
    EXPECT_EQ(tavrin_a("bob", "two"), 0);
    EXPECT_EQ(tavrin_a("alice", "three"), 0);
    // The parts are hashed as one string, "alice:example.com:three", and the nullptr ends the
    // argument list.
    hs_md5(ha1, "alice", ":", "example.com", ":", "three", nullptr);
    std::string content = read_file(file);
    // Position 0 shows that alice's entry was changed where it stood: had it been removed and
    // appended, bob's would come first.
    EXPECT_EQ(content.find("alice:example.com:" + std::string(ha1) + "\n"), 0u) << content;
    EXPECT_NE(content.find("bob:example.com:"), std::string::npos);
    // An empty password deletes the entry, and bob's must survive that.
    EXPECT_EQ(tavrin_a("alice", ""), 0);
    content = read_file(file);
    EXPECT_EQ(content.find("alice"), std::string::npos) << content;
    EXPECT_NE(content.find("bob:example.com:"), std::string::npos);
    // A colon separates the fields of an entry, so a user name that holds one is refused.
    EXPECT_EQ(tavrin_a("a:b", "x"), 1);
}

// -A says why a change cannot be made, and warns when the entry's domain is not the one a
// server started by this program checks logins against.
TEST(TavrinProgram, DashANamesTheCauseOfARefusalAndWarnsAboutAForeignDomain) {
    TempDir d_fixture("tavrin-programs");
    std::string d = d_fixture.path;
    std::string realm;
    // The default domain is read from the option table, so the rows below still hold if that
    // default changes.
    for (const hs_option_def *o = hs_get_valid_options(); o->name != nullptr; o++)
        if (std::string(o->name) == "authentication_domain")
            realm = o->default_value;
    ASSERT_FALSE(realm.empty());
    // The rows share one password file and run in order. The refused ones come first, then
    // other.example and bob are stored. The user name of 256 characters is one over the limit, and
    // the last row leaves out user and password to get the usage text.
    struct {
        std::vector<std::string> args;
        int status;
        std::string message; // "" when nothing may be printed
    } rows[] = {
        {{d + "/missing/dir/passwords", realm, "alice", "x"},
         1,
         "tavrin: -A " + d + "/missing/dir/passwords: directory " + d +
             "/missing/dir does not exist"},
        {{d + "/passwords", realm, "a:b", "x"}, 1, "must not hold ':' or control characters"},
        {{d + "/passwords", "realm:x", "alice", "x"}, 1, "must not hold ':'"},
        {{d + "/passwords", realm, std::string(256, 'u'), "x"}, 1, "at most 255 characters"},
        {{d + "/passwords", "other.example", "alice", "x"},
         0,
         "tavrin: warning: domain other.example is not the server's authentication_domain (" +
             realm + "): start it with -authentication_domain other.example"},
        {{d + "/passwords", realm, "bob", "y"}, 0, ""},
        {{d + "/passwords", realm}, 1, "Usage:"},
    };
    for (auto &row : rows) {
        std::vector<std::string> args = {kTavrin, "-A"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Child c;
        ASSERT_TRUE(c.start(args));
        EXPECT_EQ(c.finish(0, 10), row.status) << row.args[0];
        c.drain();
        // An empty string is found in any output, so silence needs an exact comparison instead of
        // a search.
        if (row.message.empty()) {
            EXPECT_EQ(c.seen, "");
        } else {
            EXPECT_NE(c.seen.find(row.message), std::string::npos) << row.message << "\n" << c.seen;
        }
    }
    // The foreign domain only earns a warning: the entry must have been written all the same.
    EXPECT_NE(read_file(d + "/passwords").find("alice:other.example:"), std::string::npos);
}

// One access-log line per request on standard output, unless -q is given or the lines go to an
// access log file; keep-alive is on unless the option says no.
TEST(TavrinProgram, PrintsALinePerRequestAndKeepsConnectionsAlive) {
    TempDir d_fixture("tavrin-programs");
    std::string d = d_fixture.path;
    write_file(d + "/a.txt", "12345");
    // Both requests are sent together on one connection. The second asks for a close, so the
    // exchange ends even when keep-alive is on. Only the first has a query and a User-Agent, which
    // lets its log line be told from the other.
    const std::string two = "GET /a.txt?x=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: probe/1\r\n\r\n"
                            "GET /a.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    struct {
        std::vector<std::string> extra;
        bool lines;      // the access lines appear on standard output
        bool keep_alive; // the first answer keeps the connection
    } rows[] = {
        {{}, true, true},
        {{"-q"}, false, true},
        {{"-enable_keep_alive", "no"}, true, false},
        {{"-access_log_file", d + "/access.log"}, false, true},
    };
    for (auto &row : rows) {
        std::vector<std::string> args = {kTavrin, "-listening_ports", "127.0.0.1:0",
                                         "-document_root", d};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        Child c;
        ASSERT_TRUE(c.start(args));
        // This wait also covers the -q row: -q silences the access lines but not the start line.
        std::string port = c.wait_for("serving [^ ]+ on http://localhost:([0-9]+)/", 10);
        ASSERT_FALSE(port.empty()) << c.seen;
        std::string answer = raw_request(atoi(port.c_str()), two);
        EXPECT_EQ(status_of(answer), 200);
        EXPECT_EQ(test_util::header_of(answer, "Connection"),
                  row.keep_alive ? "keep-alive" : "close")
            << answer;
        size_t answers = 0;
        // Counts status lines. With keep-alive off the server closes after the first answer, so
        // the second request gets none and the count is 1.
        for (size_t at = 0; (at = answer.find("HTTP/1.1 200", at)) != std::string::npos; at++)
            answers++;
        EXPECT_EQ(answers, row.keep_alive ? 2u : 1u) << answer;
        if (row.lines) {
            // The log line comes through another channel than the answer and may arrive later,
            // hence the wait. The pattern has no "?x=1", so the query must be missing from the
            // line; 5 is the length of "12345".
            std::string line = c.wait_for(
                "127\\.0\\.0\\.1 - - \\[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} [-+][0-9]{4}\\] "
                "\"GET /a\\.txt HTTP/1\\.1\" 200 5 - probe/1\n",
                10);
            EXPECT_FALSE(line.empty()) << c.seen;
        }
        EXPECT_EQ(c.finish(SIGTERM, 10), 0) << c.seen;
        c.drain();
        // Absence is checked only after the exit and the drain, so that a late line would still be
        // caught.
        if (!row.lines) {
            EXPECT_EQ(c.seen.find("\"GET "), std::string::npos) << c.seen;
        }
    }
    EXPECT_NE(read_file(d + "/access.log").find("\"GET /a.txt HTTP/1.1\" 200 5"),
              std::string::npos);
}

TEST(TavrinProgram, VersionPrintsTheLibraryVersion) {
    int status = -1;
    // The whole output is compared, so any extra text fails too.
    EXPECT_EQ(run(kTavrin + " --version", &status), std::string("tavrin ") + hs_version() + "\n");
    EXPECT_EQ(status, 0);
}

// One request for each way the example answers: /hello, a path under /api/ whose answer repeats
// the URI with its query, and a file from the directory given as its argument. A path that matches
// none of them gets 404.
TEST(HelloExample, AnswersItsCallbackItsHandlerAndFiles) {
    TempDir dir_fixture("tavrin-programs");
    std::string dir = dir_fixture.path;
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
    TempDir dir_fixture("tavrin-programs"), src_fixture("tavrin-programs");
    std::string dir = dir_fixture.path, src = src_fixture.path;
    write_file(src + "/one.txt", "first file\n");
    // The tail begins like a multipart delimiter, a line break and two dashes, but is not the
    // boundary in use. The parser must keep it as file data, and the comparison of the stored copy
    // below shows whether it did.
    write_file(src + "/two.bin", std::string(100000, 'x') + "\r\n--not-a-boundary\r\n");
    Child c;
    ASSERT_TRUE(c.start({std::string(TAVRIN_BINARY_DIR) + "/upload_form", dir}));
    std::string port = c.wait_for("listening on port ([0-9]+)", 10);
    ASSERT_FALSE(port.empty()) << c.seen;
    EXPECT_NE(body_of(get(atoi(port.c_str()), "/")).find("multipart/form-data"), std::string::npos);
    // With -F and @, curl sends each file as a part of a multipart form under its base name, which
    // is why the copies are looked up as one.txt and two.bin. The test needs curl on the PATH.
    std::string out = run("curl -s -F file=@" + src + "/one.txt -F file=@" + src +
                          "/two.bin http://127.0.0.1:" + port + "/upload");
    // rfind with position 0 can match only at the very start, so this tests that the answer begins
    // with the count.
    EXPECT_EQ(out.rfind("2 file(s)\n", 0), 0u) << out;
    EXPECT_EQ(read_file(dir + "/one.txt"), "first file\n");
    EXPECT_EQ(read_file(dir + "/two.bin"), read_file(src + "/two.bin"));
    EXPECT_EQ(c.finish(SIGTERM, 10), 0);
}

} // namespace programs_test
