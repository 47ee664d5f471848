// Two tavrin programs behind real load balancers on loopback: HAProxy (PROXY protocol v2,
// health checks on the counters' URI, retries) and nginx's stream proxy (PROXY protocol v1).
// The access list judges the original client, a digest login made on one instance holds on the
// other, and stopping one instance under load loses no request HAProxy retried and no file a
// PUT reported stored.
#include "fixture.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace balancer_test {

using namespace test_util;

namespace {

const std::string kTavrin = std::string(TAVRIN_BINARY_DIR) + "/tavrin";
const char kRealm[] = "tavrin.test";
const char kUser[] = "alice";
const char kPass[] = "wonderland";

bool have_program(const char *name) {
    int status = -1;
    run(std::string("command -v ") + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

// A loopback port that was free a moment ago (the balancers cannot report one they chose).
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    int port = 0;
    if (bind(s, (sockaddr *)&sa, sizeof(sa)) == 0 && getsockname(s, (sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    close(s);
    return port;
}

std::string md5(const std::string &text) {
    char out[33];
    hs_md5(out, text.c_str(), nullptr);
    return out;
}

// One tavrin program with a PROXY port, serving the shared document root.
struct Instance {
    ChildProcess proc;
    int port = 0;
    std::string access_log, error_log;

    bool start(const TempDir &dir, const std::string &name, const std::string &secret,
               const std::string &acl) {
        access_log = dir.file(name + "-access.log");
        error_log = dir.file(name + "-error.log");
        std::string conf = dir.write(name + ".conf", "listening_ports 127.0.0.1:0p\n"
                                                     "document_root " +
                                                         dir.file("root") +
                                                         "\n"
                                                         "put_delete_auth_file " +
                                                         dir.file("passwords") +
                                                         "\n"
                                                         "protect_uri /dav/=" +
                                                         dir.file("passwords") +
                                                         "\n"
                                                         "authentication_domain " +
                                                         kRealm +
                                                         "\n"
                                                         "digest_nonce_secret " +
                                                         secret +
                                                         "\n"
                                                         "stats_uri /metrics\n"
                                                         "access_control_list " +
                                                         acl +
                                                         "\n"
                                                         "access_log_file " +
                                                         access_log +
                                                         "\n"
                                                         "error_log_file " +
                                                         error_log +
                                                         "\n"
                                                         "num_threads 16\n"
                                                         "enable_keep_alive yes\n");
        if (!proc.start({kTavrin, conf}))
            return false;
        std::string p = proc.wait_for("localhost:([0-9]+)", 10);
        port = p.empty() ? 0 : std::stoi(p);
        return port > 0;
    }
    // SIGTERM: the program stops its server and exits; the exit status.
    int stop() { return proc.finish(SIGTERM, 15); }
};

// A balancer in front of the two instances, run in the foreground as a child.
struct Front {
    ChildProcess proc;
    int port = 0;
    std::thread reader; // drains the child's output (HAProxy's log) while it runs
    std::string output;

    void start_reader() {
        reader = std::thread([this] {
            proc.drain();
            output = proc.seen;
        });
    }
    std::string stop() {
        proc.finish(SIGTERM, 10);
        if (reader.joinable())
            reader.join();
        return output;
    }
    // Stopped, ready to start again (on another port).
    void reset() {
        stop();
        if (proc.out >= 0)
            close(proc.out);
        proc.out = -1;
        proc.seen.clear();
        output.clear();
    }
    ~Front() { stop(); }
};

bool start_haproxy(Front &f, const TempDir &dir, int a, int b) {
    f.port = free_port();
    char conf[2048];
    snprintf(conf, sizeof(conf),
             "global\n"
             "    log stdout format raw local0 info\n"
             "    maxconn 512\n"
             "defaults\n"
             "    mode http\n"
             "    log global\n"
             "    log-format \"req %%ST %%rc %%s %%HM %%HU\"\n"
             "    timeout connect 2s\n"
             "    timeout client 20s\n"
             "    timeout server 20s\n"
             "    retries 3\n"
             "    option redispatch 1\n"
             "    retry-on all-retryable-errors\n"
             "frontend fe\n"
             "    bind 127.0.0.1:%d\n"
             "    default_backend be\n"
             "backend be\n"
             "    balance roundrobin\n"
             "    option httpchk GET /metrics HTTP/1.0\n"
             "    http-check expect status 200\n"
             "    server a 127.0.0.1:%d send-proxy-v2 check inter 200ms fall 1 rise 1\n"
             "    server b 127.0.0.1:%d send-proxy-v2 check inter 200ms fall 1 rise 1\n",
             f.port, a, b);
    std::string path = dir.write("haproxy.cfg", conf);
    if (!f.proc.start({"/usr/sbin/haproxy", "-db", "-f", path}))
        return false;
    f.start_reader();
    return true;
}

bool start_nginx(Front &f, const TempDir &dir, int a, int b) {
    f.port = free_port();
    char conf[2048];
    snprintf(conf, sizeof(conf),
             "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
             "daemon off;\n"
             "worker_processes 1;\n"
             "pid %s;\n"
             "error_log %s info;\n"
             "events { worker_connections 512; }\n"
             "stream {\n"
             "    upstream tavrin { server 127.0.0.1:%d; server 127.0.0.1:%d; }\n"
             "    server {\n"
             "        listen 127.0.0.1:%d;\n"
             "        proxy_pass tavrin;\n"
             "        proxy_protocol on;\n"
             "        proxy_connect_timeout 1s;\n"
             "        proxy_next_upstream on;\n"
             "    }\n"
             "}\n",
             dir.file("nginx.pid").c_str(), dir.file("nginx-error.log").c_str(), a, b, f.port);
    std::string path = dir.write("nginx.conf", conf);
    if (!f.proc.start(
            {"/usr/sbin/nginx", "-p", dir.path, "-e", dir.file("nginx-error.log"), "-c", path}))
        return false;
    f.start_reader();
    return true;
}

// One request on a new connection to the front; the whole answer.
std::string request(int port, const std::string &text, const char *source = nullptr) {
    int s = connect_to(port, 10000, source);
    if (s < 0)
        return "";
    send_all(s, text);
    std::string out = recv_all(s);
    close(s);
    return out;
}

// Waits (bounded) until the counters' page answers through the front, both instances up.
bool wait_until_serving(int port) {
    for (int i = 0; i < 100; i++) {
        if (status_of(request(port, "GET /metrics HTTP/1.0\r\n\r\n")) == 200)
            return true;
        usleep(100000);
    }
    return false;
}

// A digest client (RFC 2617, qop auth) that keeps the nonce of its first challenge.
struct DigestClient {
    std::string nonce;
    std::atomic<unsigned> nc{0};

    // Gets a nonce from a challenge through the front.
    bool challenge(int port) {
        std::string answer = request(port, "GET /dav/ HTTP/1.0\r\n\r\n");
        std::smatch m;
        std::regex re("nonce=\"([^\"]+)\"");
        if (status_of(answer) != 401 || !std::regex_search(answer, m, re))
            return false;
        nonce = m[1].str();
        return true;
    }
    std::string header(const std::string &method, const std::string &uri) {
        char count[9];
        snprintf(count, sizeof(count), "%08x", ++nc);
        std::string cnonce = "c" + std::to_string(nc.load());
        std::string ha1 = md5(std::string(kUser) + ":" + kRealm + ":" + kPass);
        std::string ha2 = md5(method + ":" + uri);
        std::string response = md5(ha1 + ":" + nonce + ":" + count + ":" + cnonce + ":auth:" + ha2);
        return "Authorization: Digest username=\"" + std::string(kUser) + "\", realm=\"" + kRealm +
               "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", qop=auth, nc=" + count +
               ", cnonce=\"" + cnonce + "\", response=\"" + response + "\"\r\n";
    }
    std::string put(int port, const std::string &uri, const std::string &body) {
        return request(port, "PUT " + uri + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                 header("PUT", uri) + "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    std::string get(int port, const std::string &uri) {
        return request(port, "GET " + uri + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                 header("GET", uri) + "\r\n");
    }
};

// Which instance served a user's requests: lines of its access log naming the user.
int lines_with(const std::string &path, const std::string &needle) {
    std::string text = read_file(path);
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

enum Balancer { HAPROXY, NGINX };
const char *name_of(Balancer b) { return b == HAPROXY ? "haproxy" : "nginx"; }

// Two instances sharing a document root, a password file and (unless told otherwise) the
// nonce secret, and a balancer in front of them.
struct Farm {
    TempDir dir{"tavrin-balancer"};
    Instance a, b;
    Front front;

    bool start(Balancer kind, const std::string &secret_b = "shared-secret-of-the-farm") {
        dir.mkdir("root");
        dir.mkdir("root/dav");
        dir.write("root/hello.txt", "hello from the farm\n");
        if (!hs_modify_passwords_file(dir.file("passwords").c_str(), kRealm, kUser, kPass))
            return false;
        // The balancers connect from 127.0.0.1; clients come from 127.0.0.1 and 127.0.0.2.
        std::string acl = "-0.0.0.0/0,+127.0.0.1,+127.0.0.2";
        if (!a.start(dir, "a", "shared-secret-of-the-farm", acl) ||
            !b.start(dir, "b", secret_b, acl))
            return false;
        // The front's port was free when it was chosen; another program may take it before the
        // balancer binds it: then the balancer is started again on another.
        for (int attempt = 0; attempt < 3; attempt++) {
            bool ok = kind == HAPROXY ? start_haproxy(front, dir, a.port, b.port)
                                      : start_nginx(front, dir, a.port, b.port);
            if (ok && wait_until_serving(front.port))
                return true;
            front.reset();
        }
        return false;
    }
};

class Balanced : public ::testing::TestWithParam<Balancer> {
protected:
    void SetUp() override {
        const char *program = GetParam() == HAPROXY ? "haproxy" : "nginx";
        if (!have_program(program) && access(("/usr/sbin/" + std::string(program)).c_str(), X_OK))
            GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
        if (GetParam() == NGINX && access("/usr/lib/nginx/modules/ngx_stream_module.so", R_OK))
            GTEST_SKIP() << "nginx's stream module is not installed (libnginx-mod-stream)";
    }
};

TEST_P(Balanced, AccessListJudgesTheOriginalClient) {
    Farm farm;
    ASSERT_TRUE(farm.start(GetParam())) << farm.front.proc.seen;
    std::string get = "GET /hello.txt HTTP/1.0\r\n\r\n";
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(body_of(request(farm.front.port, get, "127.0.0.2")), "hello from the farm\n");
        EXPECT_NE(status_of(request(farm.front.port, get, "127.0.0.3")), 200);
    }
    std::string refused = "127.0.0.3 is not allowed to connect";
    EXPECT_GT(lines_with(farm.a.error_log, refused) + lines_with(farm.b.error_log, refused), 0);
    // The instances log the client, never the balancer.
    EXPECT_GT(lines_with(farm.a.access_log, "127.0.0.2 - ") +
                  lines_with(farm.b.access_log, "127.0.0.2 - "),
              0);
}

TEST_P(Balanced, DigestLoginHoldsOnEitherInstance) {
    Farm farm;
    ASSERT_TRUE(farm.start(GetParam())) << farm.front.proc.seen;
    DigestClient client;
    ASSERT_TRUE(client.challenge(farm.front.port));
    for (int i = 0; i < 10; i++) {
        std::string uri = "/dav/login-" + std::to_string(i) + ".txt";
        std::string body = "stored " + std::to_string(i);
        int put = status_of(client.put(farm.front.port, uri, body));
        EXPECT_TRUE(put == 201 || put == 200 || put == 204) << i << ": " << put;
        std::string got = client.get(farm.front.port, uri);
        EXPECT_EQ(status_of(got), 200) << i;
        EXPECT_EQ(body_of(got), body) << i;
    }
    // Both instances proved the user with the one nonce.
    std::string proven = std::string(" - ") + kUser + " [";
    EXPECT_GT(lines_with(farm.a.access_log, proven), 0);
    EXPECT_GT(lines_with(farm.b.access_log, proven), 0);
    // curl's own digest client, through the front: challenge and answer may meet two instances.
    std::string url = "http://127.0.0.1:" + std::to_string(farm.front.port) + "/dav/curl.txt";
    std::string file = farm.dir.write("upload.txt", "uploaded by curl\n");
    for (int i = 0; i < 4; i++) {
        int status = -1;
        std::string code = run("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --digest -u " +
                                   std::string(kUser) + ":" + kPass + " -T " + file + " " + url,
                               &status);
        EXPECT_TRUE(code == "201" || code == "200" || code == "204") << code;
        EXPECT_EQ(run("curl -s --max-time 10 --digest -u " + std::string(kUser) + ":" + kPass +
                      " " + url),
                  "uploaded by curl\n");
    }
}

// The control: instances with different secrets refuse each other's nonces.
TEST_P(Balanced, DifferentSecretsRefuseEachOthersNonces) {
    Farm farm;
    ASSERT_TRUE(farm.start(GetParam(), "another-secret")) << farm.front.proc.seen;
    DigestClient client;
    ASSERT_TRUE(client.challenge(farm.front.port));
    int refused = 0;
    for (int i = 0; i < 8; i++)
        if (status_of(client.get(farm.front.port, "/dav/")) == 401)
            refused++;
    EXPECT_GE(refused, 2);
    EXPECT_LE(refused, 6);
}

// Clients PUT files and GET one through the front while instance a is stopped.
TEST_P(Balanced, StoppingOneInstanceUnderLoadLosesNothing) {
    Farm farm;
    ASSERT_TRUE(farm.start(GetParam())) << farm.front.proc.seen;
    DigestClient client;
    ASSERT_TRUE(client.challenge(farm.front.port));

    constexpr int kThreads = 8;
    std::atomic<bool> running{true};
    std::mutex m;
    std::map<std::string, std::string> stored; // uri -> body, PUTs answered 2xx
    std::map<int, int> statuses;               // client-side status counts (0: no answer)
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int n = 0; running && n < 100000; n++) {
                std::string answer;
                std::string uri = "/dav/load-" + std::to_string(t) + "-" + std::to_string(n);
                std::string body = "body of " + uri;
                bool is_put = n % 2 == 0;
                answer = is_put ? client.put(farm.front.port, uri, body)
                                : request(farm.front.port, "GET /hello.txt HTTP/1.0\r\n\r\n");
                int status = status_of(answer);
                std::lock_guard<std::mutex> lock(m);
                statuses[status]++;
                if (is_put && status >= 200 && status < 300)
                    stored[uri] = body;
            }
        });
    }
    usleep(1500000);
    auto t0 = Clock::now();
    int exit_status = farm.a.stop();
    double stop_seconds = seconds_since(t0);
    usleep(1500000);
    running = false;
    for (auto &th : threads)
        th.join();

    std::string log = farm.front.stop();
    int total = 0, ok = 0;
    for (auto &s : statuses) {
        total += s.second;
        if (s.first >= 200 && s.first < 300)
            ok += s.second;
    }
    // HAProxy's log: "req <status> <retries> <server> <method> <uri>"; retries are "+n" when the
    // request was sent to the other server.
    int retried = 0, retried_ok = 0;
    std::regex line("req (-?[0-9]+) \\+?([0-9]+) (\\S+) ");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        if (std::stoi((*it)[2].str()) > 0) {
            retried++;
            int st = std::stoi((*it)[1].str());
            retried_ok += st >= 200 && st < 300;
        }
    }
    int missing = 0;
    for (auto &f : stored)
        if (read_file(farm.dir.file("root") + f.first) != f.second)
            missing++;

    std::string figures = std::string(name_of(GetParam())) + ": " + std::to_string(total) +
                          " requests, " + std::to_string(ok) + " answered 2xx, " +
                          std::to_string(total - ok) + " not";
    for (auto &s : statuses)
        if (s.first < 200 || s.first >= 300)
            figures += " [" + std::to_string(s.second) + " x " + std::to_string(s.first) + "]";
    figures += "; " + std::to_string(stored.size()) + " PUTs stored, " + std::to_string(missing) +
               " missing; instance a stopped in " + std::to_string(stop_seconds) + " s";
    if (GetParam() == HAPROXY)
        figures += "; HAProxy retried " + std::to_string(retried) + ", " +
                   std::to_string(retried_ok) + " of them answered 2xx";
    printf("failover figures: %s\n", figures.c_str());
    RecordProperty("failover", figures);

    EXPECT_EQ(exit_status, 0);
    EXPECT_GT(ok, 100) << figures;
    EXPECT_EQ(missing, 0) << figures;
    if (GetParam() == HAPROXY) {
        EXPECT_EQ(retried_ok, retried) << figures;
        // HAProxy retries what never reached an instance, and every answer came from one.
        EXPECT_EQ(ok, total) << figures;
    }
}

INSTANTIATE_TEST_SUITE_P(, Balanced, ::testing::Values(HAPROXY, NGINX),
                         [](const ::testing::TestParamInfo<Balancer> &info) {
                             return std::string(name_of(info.param));
                         });

} // namespace

} // namespace balancer_test
