// Digest authentication against a running server: curl --digest and hand-made Authorization
// headers, the nonce rules, the password sources (per-directory, protect_uri, global, the
// PUT/DELETE/MKCOL file), password-file includes, and interoperability with Apache's htdigest.
#include "internal.h"
#include "test_util.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace handlers_http_auth_test {

using test_util::body_of;
using test_util::log_contains;
using test_util::logged;
using test_util::raw_request;
using test_util::run;
using test_util::status_of;
using test_util::TestServer;

namespace {

// The fixture's servers run with this as authentication_domain, and the same text goes into the
// password entries and into each client's hash. ChallengeCarriesRealmAndNonce also spells it out
// literally, so a change here must be made there too.
const char kRealm[] = "tavrin.test";

// hs_md5 takes a list of strings that ends with nullptr and writes 32 hex digits and a terminator,
// hence the 33 bytes.
std::string md5(const std::string &s) {
    char out[33];
    hs_md5(out, s.c_str(), nullptr);
    return out;
}

// Mode "wb" truncates, so writing an existing path replaces its whole content; the tests rely on
// that to swap password files. The ASSERT leaves only this helper, and the calling test goes on
// with a recorded failure.
void write_file(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// One password-file line, user:realm:hash, with its newline, so that entries can be joined with +.
// The realm is inside the hash as well as in the second field, which is why one password gives
// different entries in different realms.
std::string entry(const std::string &user, const std::string &realm, const std::string &pass) {
    return user + ":" + realm + ":" + md5(user + ":" + realm + ":" + pass) + "\n";
}

// The nonce of a 401 answer's challenge, or "".
std::string nonce_of(const std::string &answer) {
    size_t p = answer.find("nonce=\"");
    if (p == std::string::npos)
        return "";
    // Skips the seven characters of nonce=" so that the result starts at the value and ends before
    // its closing quote.
    p += 7;
    return answer.substr(p, answer.find('"', p) - p);
}

// The parameters of one digest answer; fields left empty are left out of the header.
struct Digest {
    // The defaults fit alice's entry in /locked/.htpasswd. A test has to fill in uri and nonce,
    // and any field can be changed later because the hash is worked out only when response() or
    // header() is called.
    std::string user = "alice", pass = "secret", realm = kRealm, method = "GET", uri, nonce;
    std::string nc = "00000001", cnonce = "c0ffee", qop = "auth";
    // The qop=auth formula of digest authentication: MD5 of HA1:nonce:nc:cnonce:qop:HA2. The
    // method enters through HA2 but is not in the header, so a proof made for GET does not fit a
    // DELETE of the same uri.
    std::string response() const {
        std::string ha1 = md5(user + ":" + realm + ":" + pass);
        std::string ha2 = md5(method + ":" + uri);
        return md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    }
    // The header as curl writes it.
    std::string header() const { return header_with(response()); }
    // Takes the response from outside so that a test can send a cut, lengthened or upper-case one
    // beside otherwise right fields. The text ends with CRLF, so it can be put straight between
    // other header lines.
    std::string header_with(const std::string &resp) const {
        return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm +
               "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", cnonce=\"" + cnonce +
               "\", nc=" + nc + ", qop=" + qop + ", response=\"" + resp + "\"\r\n";
    }
};

// Guards g_users, which the server's end_request callback fills while the test's own thread reads
// it.
std::mutex g_user_mutex;
std::vector<std::string> g_users; // remote_user at the end of each request ("-" for none)
// Stores "-" for a request without a proven user, so that refused requests leave a record too and
// can be counted.
void record_user(hs_connection *conn, int) {
    const char *u = hs_get_request_info(conn)->remote_user;
    std::lock_guard<std::mutex> lock(g_user_mutex);
    g_users.push_back(u != nullptr ? u : "-");
}
// Gives the mark to take before sending a request; users_after then looks only at records from
// that position on.
size_t users_seen() {
    std::lock_guard<std::mutex> lock(g_user_mutex);
    return g_users.size();
}
// end_request runs after the answer has gone out, so a client can hold the whole answer before
// the server has recorded it: wait for the requests' records (at most 10 s). Requests on separate
// connections end in either order, so the records come back sorted ("-" first).
std::vector<std::string> users_after(size_t mark, size_t requests) {
    // 1000 rounds of 10 ms make the 10 seconds. The lock lives in the inner block, so it is
    // released before the sleep and record_user can get in.
    for (int i = 0; i < 1000; i++) {
        {
            std::lock_guard<std::mutex> lock(g_user_mutex);
            if (g_users.size() >= mark + requests) {
                // Copies everything from the mark to the end, not just the expected number, so a
                // surplus record shows up in a comparison of the whole list.
                std::vector<std::string> seen(g_users.begin() + mark, g_users.end());
                std::sort(seen.begin(), seen.end());
                return seen;
            }
        }
        usleep(10000);
    }
    // A timeout gives a one-element list rather than an empty one: back() in user_after stays
    // valid, and the failing comparison prints a readable reason.
    return {"(no end_request)"};
}
// The last of the sorted records. "-" sorts before letters, so for the records "-" and "alice"
// this is "alice", and it is "-" only when no request had a proven user.
std::string user_after(size_t mark, size_t requests) { return users_after(mark, requests).back(); }

// Answers with the method, the proven user and the request body, after authorization.
int echo_body(hs_connection *conn, void *) {
    std::string body;
    char buf[4096];
    int n;
    // Reads until hs_read returns zero or less, so a body larger than the buffer is collected in
    // pieces.
    while ((n = hs_read(conn, buf, sizeof(buf))) > 0)
        body.append(buf, (size_t)n);
    const hs_request_info *ri = hs_get_request_info(conn);
    std::string out = std::string(ri->request_method) + " " +
                      (ri->remote_user != nullptr ? ri->remote_user : "-") + " " + body;
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
              (int)out.size(), out.c_str());
    return 1;
}

// Each test gets its own temporary directory. Below root, /locked has a password file and /open
// has none; files put directly in base lie outside the document root, which is where the tests
// keep extra password files. The server is not started by SetUp, because the tests need different
// options.
struct HandlersAuth : ::testing::Test {
    std::string base, root;
    TestServer server;
    int port = 0;

    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/hauthXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base + "/root";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/locked").c_str(), 0755);
        mkdir((root + "/open").c_str(), 0755);
        write_file(root + "/locked/page.txt", "LOCKEDPAGE");
        write_file(root + "/open/page.txt", "OPENPAGE");
        // bob's line is well formed and his password is right for it, but it belongs to another
        // realm, so he must not get in under kRealm.
        write_file(root + "/locked/.htpasswd",
                   entry("alice", kRealm, "secret") + entry("bob", "other.realm", "bobpw"));
        // g_users is global and outlives a fixture, so records of an earlier test are dropped
        // here.
        std::lock_guard<std::mutex> lock(g_user_mutex);
        g_users.clear();
    }
    // The server is stopped before its document root is deleted under it.
    void TearDown() override {
        server.stop();
        run("rm -rf '" + base + "'");
    }
    // Options are a flat list of names and values in turn, and extra is appended in the same form.
    // A test may call this again after server.stop() to try other options on the same files; port
    // is read anew each time.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> opts = {"document_root", root, "authentication_domain", kRealm};
        opts.insert(opts.end(), extra.begin(), extra.end());
        hs_callbacks cb{};
        cb.log_message = TestServer::collect_log;
        cb.end_request = record_user;
        ASSERT_TRUE(server.start(opts, &cb));
        port = server.port();
    }
    // Each line in headers must end with CRLF, as Digest::header() makes it. PUT and POST carry a
    // Content-Length even for an empty body, while other methods get one only when there is a
    // body.
    std::string request(const std::string &method, const std::string &uri,
                        const std::string &headers = "", const std::string &body = "") {
        std::string head = method + " " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
        if (!body.empty() || method == "PUT" || method == "POST")
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return raw_request(port, head + "Connection: close\r\n\r\n" + body);
    }
    // A fresh nonce from the server's challenge for uri.
    std::string fresh_nonce(const std::string &uri = "/locked/page.txt") {
        // Asks without credentials, so the 401 is the expected answer here. The check is an EXPECT
        // because an ASSERT cannot be used in a function that returns a value. The request also
        // leaves a "-" in g_users.
        std::string answer = request("GET", uri);
        EXPECT_EQ(status_of(answer), 401) << answer;
        return nonce_of(answer);
    }
    std::string curl(const std::string &args, const std::string &path) {
        // With -i the output holds the headers of both rounds of a digest exchange, first the 401
        // and then the final answer. Callers that want the final status therefore search for the
        // last "HTTP/1.1 ". The URL is in single quotes to keep the shell from reading characters
        // in it.
        return run("curl -s -i --max-time 20 " + args +
                   " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
    }
};

bool have(const char *program) {
    // The shell's command -v exits with 0 when it finds the program.
    return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(HandlersAuth, ChallengeCarriesRealmAndNonce) {
    start();
    std::string answer = request("GET", "/locked/page.txt");
    EXPECT_EQ(answer.find("HTTP/1.1 401 Unauthorized\r\n"), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"tavrin.test\", "
                          "nonce=\""),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("LOCKEDPAGE"), std::string::npos);
    std::string nonce = nonce_of(answer);
    EXPECT_FALSE(nonce.empty());
    // Without digest_nonce_secret a nonce is a plain decimal number; the form made under a secret
    // is hexadecimal and is tested further down.
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
    EXPECT_NE(fresh_nonce(), nonce); // every challenge hands out a new one
    // Neither the directory nor a missing file in it is open without a proof.
    EXPECT_EQ(status_of(request("GET", "/locked/")), 401);
    // A missing file gets the same 401 as an existing one, so the answer does not tell a stranger
    // which names exist.
    EXPECT_EQ(status_of(request("GET", "/locked/missing.txt")), 401);
    EXPECT_EQ(body_of(request("GET", "/open/page.txt")), "OPENPAGE");
}

TEST_F(HandlersAuth, CurlDigestNeedsTheRightPasswordInTheRealm) {
    start();
    const struct {
        const char *credentials;
        int status;
        const char *user; // remote_user seen by end_request
    } cases[] = {
        {"alice:secret", 200, "alice"},
        {"alice:wrong", 401, "-"},
        {"bob:bobpw", 401, "-"}, // right password, entry of another realm
        {"nobody:secret", 401, "-"},
    };
    for (const auto &c : cases) {
        size_t mark = users_seen();
        std::string answer = curl(std::string("--digest -u ") + c.credentials, "/locked/page.txt");
        // The status is taken from the last status line, since the output starts with the 401 of
        // curl's first request in the successful case as well.
        EXPECT_EQ(status_of(answer.substr(answer.rfind("HTTP/1.1 "))), c.status)
            << c.credentials << "\n"
            << answer;
        EXPECT_EQ(answer.find("LOCKEDPAGE") != std::string::npos, c.status == 200) << c.credentials;
        // curl asks twice: unauthenticated first, then with its answer to the challenge.
        EXPECT_EQ(users_after(mark, 2), (std::vector<std::string>{"-", c.user})) << c.credentials;
    }
}

TEST_F(HandlersAuth, NoncesOfThisContextOnly) {
    start();
    Digest d;
    d.uri = "/locked/page.txt";
    // The two further challenges below move the server's counter on, so that this nonce is no
    // longer the newest when it is used.
    d.nonce = fresh_nonce();
    std::string older = d.nonce;
    fresh_nonce();
    fresh_nonce();
    // An earlier nonce stays valid, and so does the same answer sent again.
    EXPECT_EQ(body_of(request("GET", d.uri, d.header())), "LOCKEDPAGE");
    EXPECT_EQ(body_of(request("GET", d.uri, d.header())), "LOCKEDPAGE");

    // One nonce with a growing count, as WebDAV clients send it, with quoted algorithm and qop.
    for (const char *nc : {"00000002", "00000003", "0000000a"}) {
        Digest n = d;
        // The count is part of the hashed text, so it has to be set before response() is called
        // for the header below. Counts are hexadecimal: 0000000a is ten, and the jump from three
        // to ten is accepted.
        n.nc = nc;
        std::string header = "Authorization: Digest username=\"alice\",realm=\"tavrin.test\","
                             "nonce=\"" +
                             n.nonce + "\",uri=\"" + n.uri + "\",response=\"" + n.response() +
                             "\",algorithm=\"MD5\",cnonce=\"" + n.cnonce + "\",nc=" + n.nc +
                             ",qop=\"auth\"\r\n";
        EXPECT_EQ(body_of(request("GET", d.uri, header)), "LOCKEDPAGE") << nc;
    }

    // The nonce that the next challenge would hand out is not valid yet.
    uint64_t mask, next;
    {
        // The test looks into the context to foretell a nonce: the start time plus the number of
        // nonces issued, XORed with the context's mask. With a start of 1000 and 4 issued, the
        // next would be 1004 ^ mask. The lock keeps the values consistent while server threads may
        // be issuing.
        hs_lock_context(server.ctx);
        mask = server.ctx->nonce_mask;
        next = (uint64_t)server.ctx->started_at + server.ctx->nonces_issued;
        hs_unlock_context(server.ctx);
    }
    Digest ahead = d;
    ahead.nonce = std::to_string(next ^ mask);
    // The number is well formed and the response is right for it, so only the fact that it has not
    // been issued yet can refuse it.
    EXPECT_EQ(status_of(request("GET", d.uri, ahead.header())), 401);

    // A nonce of another context is refused.
    TestServer other;
    // Same root and same realm, so alice's password is right on both servers and the nonce is all
    // that differs.
    ASSERT_TRUE(other.start({"document_root", root, "authentication_domain", kRealm}));
    std::string foreign_answer = raw_request(
        other.port(), "GET /locked/page.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Digest foreign = d;
    foreign.nonce = nonce_of(foreign_answer);
    ASSERT_FALSE(foreign.nonce.empty());
    EXPECT_EQ(status_of(request("GET", d.uri, foreign.header())), 401);
    // The header refused above is accepted by the server that issued its nonce, which shows that
    // the proof itself was right.
    EXPECT_EQ(
        body_of(raw_request(other.port(), "GET /locked/page.txt HTTP/1.1\r\nHost: x\r\n" +
                                              foreign.header() + "Connection: close\r\n\r\n")),
        "LOCKEDPAGE");
    other.stop();

    // Nonces that are not decimal numbers of this context, each with a right response.
    const char *bad_nonces[] = {"abc", "", "-1", " 1", "+1", "1x", "18446744073709551616", "0x10"};
    for (const char *bad : bad_nonces) {
        Digest b = d;
        b.nonce = bad;
        EXPECT_EQ(status_of(request("GET", d.uri, b.header())), 401) << bad;
    }
    Digest huge = d;
    // A uint64_t has at most 20 decimal digits; this value checks that a header of some ten
    // thousand characters still ends in a plain refusal.
    huge.nonce = std::string(10240, '7');
    EXPECT_EQ(status_of(request("GET", d.uri, huge.header())), 401);
}

// A nonce made under digest_nonce_secret: 16 hex digits of the time in milliseconds and the
// HMAC-SHA1 of "realm:time" under the secret, as a server with that secret makes it.
std::string signed_nonce(const std::string &secret, int64_t ms, const std::string &realm = kRealm) {
    // 16 hex digits and the terminator. The zero padding keeps the width fixed, so 255 ms becomes
    // 00000000000000ff and the tag begins at offset 16.
    char time_hex[17];
    snprintf(time_hex, sizeof(time_hex), "%016llx", (unsigned long long)ms);
    // The tag covers the time as its hex text, not as a number, and the realm, so neither can be
    // changed without the secret.
    std::string msg = realm + ":" + time_hex;
    uint8_t tag[20];
    tavrin::hmac_sha1(secret.data(), secret.size(), msg.data(), msg.size(), tag);
    std::string out = time_hex;
    char byte[3];
    for (uint8_t b : tag) {
        snprintf(byte, sizeof(byte), "%02x", b);
        out += byte;
    }
    return out;
}

// Wall-clock milliseconds since 1970, the unit and the clock of the time inside a signed nonce. A
// monotonic clock would not do, since separate servers have to agree on it.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

TEST_F(HandlersAuth, SharedSecretNoncesHoldOnEveryServerWithIt) {
    const std::string secret = "a secret of the farm";
    start({"digest_nonce_secret", secret, "digest_nonce_max_age_ms", "60000"});
    TestServer twin, stranger;
    ASSERT_TRUE(twin.start(
        {"document_root", root, "authentication_domain", kRealm, "digest_nonce_secret", secret}));
    ASSERT_TRUE(stranger.start({"document_root", root, "authentication_domain", kRealm,
                                "digest_nonce_secret", "another secret"}));
    // Sends the same proof to the server on any port, whereas request() talks only to the
    // fixture's own server.
    auto get = [](int on, const Digest &d) {
        return raw_request(on, "GET " + d.uri + " HTTP/1.1\r\nHost: x\r\n" + d.header() +
                                   "Connection: close\r\n\r\n");
    };
    Digest d;
    d.uri = "/locked/page.txt";
    d.nonce = fresh_nonce();
    // 16 digits of time and 40 for the 20 bytes of the HMAC-SHA1 tag make 56.
    ASSERT_EQ(d.nonce.size(), 56u) << d.nonce;
    EXPECT_EQ(d.nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << d.nonce;
    // Takes the time back out of the server's nonce and signs it again here; equal strings show
    // that signed_nonce builds exactly what the server builds, which the cases below depend on.
    EXPECT_EQ(d.nonce, signed_nonce(secret, std::stoll(d.nonce.substr(0, 16), nullptr, 16)));
    // Made here, good here, on the twin, and good again (no state kept); not on a stranger.
    EXPECT_EQ(body_of(request("GET", d.uri, d.header())), "LOCKEDPAGE");
    EXPECT_EQ(body_of(get(twin.port(), d)), "LOCKEDPAGE");
    EXPECT_EQ(body_of(get(twin.port(), d)), "LOCKEDPAGE");
    std::string refused = get(stranger.port(), d);
    EXPECT_EQ(status_of(refused), 401);
    // A nonce whose tag does not verify is simply refused. Marking it stale would tell the client
    // that its password was right and only the nonce too old.
    EXPECT_EQ(refused.find("stale"), std::string::npos) << refused;
    // A nonce the twin made works here.
    Digest t = d;
    t.nonce = nonce_of(raw_request(twin.port(), "GET /locked/page.txt HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(body_of(request("GET", t.uri, t.header())), "LOCKEDPAGE");

    // The clock is read once for the whole table. The limit is 60000 ms, so the 50000 ms nonce has
    // about 10 seconds left to be used, while those 70000 ms away lie clearly outside, in the past
    // or in the future.
    int64_t now = now_ms();
    struct {
        const char *name;
        std::string nonce, pass;
        int status;
        bool stale;
    } cases[] = {
        {"recent", signed_nonce(secret, now - 50000), "secret", 200, false},
        {"past the age limit", signed_nonce(secret, now - 70000), "secret", 401, true},
        {"replayed a day later", signed_nonce(secret, now - 86400000), "secret", 401, true},
        {"far ahead of the clock", signed_nonce(secret, now + 70000), "secret", 401, true},
        {"stale, wrong password", signed_nonce(secret, now - 70000), "wrong", 401, false},
        {"other secret", signed_nonce("another secret", now), "secret", 401, false},
        {"other realm", signed_nonce(secret, now, "other.realm"), "secret", 401, false},
        {"forged tag", d.nonce.substr(0, 55) + (d.nonce[55] == '0' ? "1" : "0"), "secret", 401,
         false},
        {"forged time",
         d.nonce.substr(0, 15) + (d.nonce[15] == '0' ? "1" : "0") + d.nonce.substr(16), "secret",
         401, false},
        {"upper-case",
         [&] {
             // In upper case the digits stand for the same bytes, yet the nonce is refused: it has
             // to match in the exact form in which it was issued.
             std::string u = d.nonce;
             for (char &c : u)
                 c = (char)toupper((unsigned char)c);
             return u;
         }(),
         "secret", 401, false},
        {"short", d.nonce.substr(0, 55), "secret", 401, false},
        {"a plain context nonce", "1234567890", "secret", 401, false},
    };
    for (auto &c : cases) {
        // Starts from the good proof and changes only nonce and password; header() then computes a
        // response that fits them, so the case is decided by the nonce's state or the password.
        Digest x = d;
        x.nonce = c.nonce;
        x.pass = c.pass;
        std::string answer = request("GET", d.uri, x.header());
        EXPECT_EQ(status_of(answer), c.status) << c.name;
        // stale=true is expected only for a genuine nonce outside the age limit that came with the
        // right password. Searching for it up to the CRLF also fixes it as the last parameter of
        // its header line.
        EXPECT_EQ(answer.find("nonce=\"") != std::string::npos &&
                      answer.find("\", stale=true\r\n") != std::string::npos,
                  c.stale)
            << c.name << "\n"
            << answer;
    }
    // With no age limit an old nonce holds; the secret is in no answer and no log line.
    TestServer ageless;
    // A maximum age of 0 turns the limit off, so the nonce from 86400000 ms ago, a full day, is
    // accepted here although the first server called it stale.
    ASSERT_TRUE(ageless.start({"document_root", root, "authentication_domain", kRealm,
                               "digest_nonce_secret", secret, "digest_nonce_max_age_ms", "0"}));
    Digest old = d;
    old.nonce = signed_nonce(secret, now - 86400000);
    EXPECT_EQ(body_of(get(ageless.port(), old)), "LOCKEDPAGE");
    EXPECT_EQ(refused.find(secret), std::string::npos);
    for (const std::string &l : logged())
        EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

TEST_F(HandlersAuth, MalformedOrMismatchedHeadersAreRefused) {
    start();
    Digest d;
    d.uri = "/locked/page.txt";
    d.nonce = fresh_nonce();
    std::string resp = d.response();
    std::string upper = resp;
    // Hex digits of the response may come in either case, unlike those of a signed nonce.
    for (auto &ch : upper)
        ch = (char)toupper((unsigned char)ch);
    std::string many;
    // Puts p0 to p199 in front of the real parameters, to show that unknown ones are passed over
    // and do not crowd out those that count.
    for (int i = 0; i < 200; i++)
        many += "p" + std::to_string(i) + "=\"v\", ";
    Digest other_uri = d;
    other_uri.uri = "/open/page.txt"; // a proof made for another resource
    std::string no_qop = d.header();
    // The 10 characters are those of ", qop=auth". The response still hashes the qop, so the
    // header lacks a field that its own proof was made with.
    no_qop.erase(no_qop.find(", qop=auth"), 10);
    std::string unterminated = d.header();
    // The last quote of the header closes the response value; without it the value runs to the end
    // of the line. The CRLF stays in place, so the request itself remains well formed.
    unterminated.erase(unterminated.rfind('"'), 1);
    std::string escaped_end = unterminated;
    // Goes in before the two characters of CRLF, so a backslash is the last character of the
    // header's value.
    escaped_end.insert(escaped_end.size() - 2, "\\"); // the closing quote escaped away

    // Where a case uses substr(22), it cuts off "Authorization: Digest " from a finished header,
    // so that another scheme spelling or more parameters can be put in front.
    const struct {
        const char *name;
        std::string header;
        int status;
    } cases[] = {
        {"curl style", d.header(), 200},
        {"upper-case response", d.header_with(upper), 200},
        {"no spaces after commas",
         "Authorization: Digest username=alice,nonce=" + d.nonce + ",uri=" + d.uri +
             ",cnonce=c0ffee,nc=00000001,qop=auth,response=" + resp + "\r\n",
         200},
        {"200 unknown parameters first", "Authorization: Digest " + many + d.header().substr(22),
         200},
        {"lower-case scheme", "Authorization: digest " + d.header().substr(22), 200},
        {"31-character response", d.header_with(resp.substr(0, 31)), 401},
        {"33-character response", d.header_with(resp + "0"), 401},
        {"response for another uri", other_uri.header(), 401},
        {"uri of another resource",
         "Authorization: Digest username=\"alice\", nonce=\"" + d.nonce +
             "\", uri=\"/open/page.txt\", cnonce=\"c0ffee\", nc=00000001, qop=auth, response=\"" +
             resp + "\"\r\n",
         401},
        {"no uri",
         "Authorization: Digest username=\"alice\", nonce=\"" + d.nonce +
             "\", cnonce=\"c0ffee\", nc=00000001, qop=auth, response=\"" + resp + "\"\r\n",
         401},
        {"no qop", no_qop, 401},
        {"unterminated quote", unterminated, 401},
        {"unterminated quote with escape", escaped_end, 401},
        {"basic scheme", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n", 401},
        {"empty digest", "Authorization: Digest \r\n", 401},
        {"only a name", "Authorization: Digest username\r\n", 401},
    };
    for (const auto &c : cases) {
        size_t mark = users_seen();
        std::string answer = request("GET", d.uri, c.header);
        EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << c.header << answer;
        // The status alone is not enough: a refused request must also end without a remote_user,
        // even when the header named alice.
        EXPECT_EQ(user_after(mark, 1), c.status == 200 ? "alice" : "-") << c.name;
    }

    // The uri is compared after the same decoding and clean-up as the request target, and
    // with its query.
    Digest q = d;
    q.uri = "/locked/page.txt?x=1";
    EXPECT_EQ(status_of(request("GET", q.uri, q.header())), 200);
    // The path is the same and only the query differs, which is enough to refuse the proof; the
    // next line drops the query with the same result.
    EXPECT_EQ(status_of(request("GET", "/locked/page.txt?x=2", q.header())), 401);
    EXPECT_EQ(status_of(request("GET", "/locked/page.txt", q.header())), 401);
    Digest enc = d;
    // %61 is the letter a. The response is hashed over the uri as it was sent, with the escape,
    // while the comparison with the request target works on the decoded path.
    enc.uri = "/locked/p%61ge.txt";
    EXPECT_EQ(status_of(request("GET", enc.uri, enc.header())), 200);
    Digest dots = d;
    dots.uri = "/locked/.//./page.txt";
    EXPECT_EQ(status_of(request("GET", dots.uri, dots.header())), 200);
}

TEST_F(HandlersAuth, EscapedQuoteInAQuotedUserName) {
    // Replaces the file from SetUp. The name stands in it with a bare quote, as escaping belongs
    // to the header only.
    write_file(root + "/locked/.htpasswd", entry("al\"ice", kRealm, "secret"));
    start();
    Digest d;
    d.user = "al\"ice";
    d.uri = "/locked/page.txt";
    d.nonce = fresh_nonce();
    std::string header = d.header();
    // The response was already computed over the bare name, so only the header text is changed:
    // the six characters al"ice become al\"ice. The server has to undo the escape before it looks
    // up and hashes the name.
    header.replace(header.find("al\"ice"), 6, "al\\\"ice");
    size_t mark = users_seen();
    EXPECT_EQ(body_of(request("GET", d.uri, header)), "LOCKEDPAGE") << header;
    EXPECT_EQ(user_after(mark, 1), "al\"ice");
}

TEST_F(HandlersAuth, ProtectUriAndGlobalFileChooseThePasswordFile) {
    std::string users = base + "/users.txt";
    write_file(users, entry("carol", kRealm, "c4rol"));
    // Gives /open a password file of its own, so that the checks below can tell whether
    // protect_uri really takes its place.
    write_file(root + "/open/.htpasswd", entry("alice", kRealm, "secret"));
    // protect_uri is a comma-separated list of prefix=file pairs. The second pair names a file
    // that does not exist.
    start({"protect_uri", "/open/=" + users + ",/missing/=" + base + "/no-such-file"});
    EXPECT_EQ(status_of(request("GET", "/open/page.txt")), 401);
    EXPECT_NE(curl("--digest -u carol:c4rol", "/open/page.txt").find("OPENPAGE"),
              std::string::npos);
    // A protect_uri match replaces the directory's own password file; outside its prefix the
    // directory's file still counts.
    EXPECT_EQ(curl("--digest -u alice:secret", "/open/page.txt").find("OPENPAGE"),
              std::string::npos);
    EXPECT_NE(curl("--digest -u alice:secret", "/locked/page.txt").find("LOCKEDPAGE"),
              std::string::npos);
    EXPECT_EQ(curl("--digest -u carol:c4rol", "/locked/page.txt").find("LOCKEDPAGE"),
              std::string::npos);
    // A password file that cannot be opened closes its prefix instead of leaving it open, and the
    // reason goes to the log.
    EXPECT_EQ(status_of(request("GET", "/missing/x")), 401);
    EXPECT_TRUE(log_contains("check_authorization: cannot open " + base + "/no-such-file: "));
    server.stop();

    // With global_auth_file set, the directories' own files no longer count: alice is refused in
    // /locked, where her entry still exists.
    start({"global_auth_file", users});
    EXPECT_EQ(status_of(request("GET", "/open/page.txt")), 401);
    EXPECT_NE(curl("--digest -u carol:c4rol", "/open/page.txt").find("OPENPAGE"),
              std::string::npos);
    EXPECT_EQ(curl("--digest -u alice:secret", "/locked/page.txt").find("LOCKEDPAGE"),
              std::string::npos);
}

TEST_F(HandlersAuth, PasswordFileIncludesAndComments) {
    std::string inc = base + "/inc.txt", other = base + "/other.txt", self = base + "/self.txt";
    write_file(inc, entry("alice", kRealm, "fromInclude"));
    write_file(other, entry("dave", kRealm, "d"));
    // A file that includes itself before its only entry. The case using it gives alice's right
    // password and is still refused, because the read ends at the nesting limit, which is logged
    // once.
    write_file(self, ":include=" + self + "\n" + entry("alice", kRealm, "secret"));
    const struct {
        const char *name;
        std::string file;
        const char *password;
        bool ok;
        // The cases show that reading goes on after a match and the last matching entry wins: with
        // fromInclude in the include and later below it, only later opens the page. A file without
        // the user leaves an earlier match standing.
        const char *logged; // a line the error log must show, or ""
    } cases[] = {
        {"entry in an include", ":# users\n:include=" + inc + "\n", "fromInclude", true, ""},
        {"later include without the user", ":include=" + inc + "\n:include=" + other + "\n",
         "fromInclude", true, ""},
        {"later entry decides", ":include=" + inc + "\n" + entry("alice", kRealm, "later"),
         "fromInclude", false, ""},
        {"later entry decides (its password)",
         ":include=" + inc + "\n" + entry("alice", kRealm, "later"), "later", true, ""},
        {"missing include", ":include=" + base + "/gone.txt\n" + entry("alice", kRealm, "x"), "x",
         true, "read_auth_file: cannot open authorization file: :include="},
        {"syntax errors are skipped",
         ":oops\nno-colons-here\n\n   \n" + entry("alice", kRealm, "x"), "x", true,
         "read_auth_file: syntax error in authorization file: :oops"},
        {"self include", ":include=" + self + "\n", "secret", false,
         "read_auth_file: includes nested deeper than"},
        {"trailing blanks and CR",
         "alice:tavrin.test:" + md5(std::string("alice:") + kRealm + ":x") + " \t\r\n", "x", true,
         ""},
    };
    start();
    for (const auto &c : cases) {
        // The running server is not restarted between cases, so each new file must take effect at
        // the next request.
        write_file(root + "/locked/.htpasswd", c.file);
        // Log lines of earlier cases stay in the list, so only those added from here on are
        // counted.
        size_t before = logged().size();
        std::string answer =
            curl(std::string("--digest -u alice:") + c.password, "/locked/page.txt");
        EXPECT_EQ(answer.find("LOCKEDPAGE") != std::string::npos, c.ok) << c.name << answer;
        if (*c.logged != '\0') {
            std::vector<std::string> lines = logged();
            size_t hits = 0;
            for (size_t i = before; i < lines.size(); i++)
                hits += lines[i].find(c.logged) != std::string::npos;
            // curl asks twice (challenge, then answer); only the answer reads the file.
            EXPECT_EQ(hits, 1u) << c.name;
        }
    }
}

TEST_F(HandlersAuth, WriteMethodsUseTheirOwnPasswordFile) {
    std::string put_users = base + "/put.txt";
    write_file(put_users, entry("writer", kRealm, "w"));
    start({"put_delete_auth_file", put_users});
    // The handler answers at a path with no file behind it and repeats the user and body, so one
    // string shows that authorization passed and that the body arrived whole.
    hs_set_request_handler(server.ctx, "/open/echo", echo_body, nullptr);
    std::string data = base + "/data.txt";
    write_file(data, "PAYLOAD");

    // curl sends the body-carrying request first without its body (Content-Length 0).
    std::string put = curl("--digest -u writer:w -T " + data, "/open/echo");
    EXPECT_NE(put.find("PUT writer PAYLOAD"), std::string::npos) << put;
    std::string refused = curl("--digest -u writer:bad -T " + data, "/open/echo");
    EXPECT_EQ(status_of(refused.substr(refused.rfind("HTTP/1.1 "))), 401) << refused;
    // Only the write file counts for these methods, and no file means no writing at all.
    EXPECT_EQ(status_of(request("DELETE", "/open/page.txt")), 401);
    EXPECT_EQ(status_of(request("MKCOL", "/open/new/")), 401);
    Digest d;
    d.user = "alice";
    // The method is hashed, so it must match the request. alice's proof is then right for
    // /locked/.htpasswd, and the refusal comes from her missing entry in the write file.
    d.method = "DELETE";
    d.uri = "/locked/page.txt";
    d.nonce = fresh_nonce();
    EXPECT_EQ(status_of(request("DELETE", d.uri, d.header())), 401);

    // Other methods keep their password sources: a POST with a body through curl --digest.
    hs_set_request_handler(server.ctx, "/locked/echo", echo_body, nullptr);
    // --data-binary makes curl send a POST, which is checked against the directory's file although
    // put_delete_auth_file is set.
    std::string post = curl("--digest -u alice:secret --data-binary @" + data, "/locked/echo");
    EXPECT_NE(post.find("POST alice PAYLOAD"), std::string::npos) << post;
    server.stop();

    start();
    // No put_delete_auth_file is configured now, so the PUT is refused even in a directory that is
    // open for reading.
    EXPECT_EQ(status_of(request("PUT", "/open/x.txt", "", "abc")), 401);
}

TEST_F(HandlersAuth, HtdigestFilesBothWays) {
    if (!have("htdigest"))
        GTEST_SKIP() << "htdigest (apache2-utils) is not installed";
    // htdigest reads the password from the terminal when there is one: setsid detaches it.
    auto htdigest = [](const std::string &args, const std::string &pass) {
        // Stays -1 unless run() stores an exit status, so a command that gave none does not pass
        // for a success. The password is piped in twice because htdigest asks for it a second time
        // to confirm.
        int status = -1;
        run("printf '%s\\n%s\\n' '" + pass + "' '" + pass + "' | setsid htdigest " + args +
                " >/dev/null 2>&1",
            &status);
        return status;
    };
    std::string theirs = base + "/theirs.txt", ours = base + "/ours.txt";
    ASSERT_EQ(htdigest("-c " + theirs + " " + kRealm + " alice", "secret"), 0);
    ASSERT_EQ(hs_modify_passwords_file(ours.c_str(), kRealm, "alice", "secret"), 1);
    std::string a = run("cat " + theirs), b = run("cat " + ours);
    // The two files must agree byte for byte, so the hash, the field order and the line ending are
    // all compared.
    EXPECT_EQ(a, b);

    // A file of htdigest guards a directory; htdigest edits a file of ours and keeps its lines.
    run("cp " + theirs + " " + root + "/locked/.htpasswd");
    ASSERT_EQ(hs_modify_passwords_file(ours.c_str(), kRealm, "erin", "e"), 1);
    // The argument is evaluated before write_file opens the path, so the old content is read
    // before mode "wb" truncates the file.
    write_file(ours, ":# made by tavrin\n" + run("cat " + ours));
    ASSERT_EQ(htdigest(ours + " " + kRealm + " frank", "f"), 0);
    // erin is already in the file, so this changes her password, whereas the call before it adds
    // frank as a new user.
    ASSERT_EQ(htdigest(ours + " " + kRealm + " erin", "e2"), 0);
    EXPECT_EQ(run("head -1 " + ours), ":# made by tavrin\n");
    start({"protect_uri", "/open/=" + ours});
    EXPECT_NE(curl("--digest -u alice:secret", "/locked/page.txt").find("LOCKEDPAGE"),
              std::string::npos);
    for (const char *creds : {"alice:secret", "frank:f", "erin:e2"})
        EXPECT_NE(curl(std::string("--digest -u ") + creds, "/open/page.txt").find("OPENPAGE"),
                  std::string::npos)
            << creds;
    // The old password no longer works, so htdigest replaced erin's line, and the server takes the
    // new one.
    EXPECT_EQ(curl("--digest -u erin:e", "/open/page.txt").find("OPENPAGE"), std::string::npos);
}

} // namespace

} // namespace handlers_http_auth_test
