// Tests of the server context's life: start and stop, failing starts and their messages, the
// started/ending callbacks, accessors, thread helpers and several contexts side by side.
#include "engine/engine.h"
#include "test_util.h"

#include <alloca.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace engine_lifecycle_test {

using namespace tavrin;

using namespace test_util;

namespace {

std::atomic<int> started_calls{0}, ending_calls{0};
void on_started(hs_context *) { started_calls++; }
void on_ending(hs_context *) { ending_calls++; }

int answer_hello(hs_connection *conn) {
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    return 1;
}

hs_callbacks lifecycle_callbacks() {
    hs_callbacks cb{};
    cb.begin_request = answer_hello;
    cb.log_message = TestServer::collect_log;
    cb.context_started = on_started;
    cb.context_ending = on_ending;
    return cb;
}

TEST(Lifecycle, StartServeStop) {
    started_calls = ending_calls = 0;
    hs_callbacks cb = lifecycle_callbacks();
    int user = 42;
    TestServer s;
    ASSERT_TRUE(s.start({"num_threads", "1"}, &cb, &user));
    EXPECT_EQ(started_calls.load(), 1);
    EXPECT_EQ(ending_calls.load(), 0);
    EXPECT_EQ(hs_get_user_data(s.ctx), &user);

    std::string answer = raw_request(s.port(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer), "hello");

    s.stop();
    EXPECT_EQ(started_calls.load(), 1);
    EXPECT_EQ(ending_calls.load(), 1);
}

TEST(Lifecycle, IdleStopReturnsQuickly) {
    TestServer s;
    ASSERT_TRUE(s.start({"num_threads", "4"}));
    auto t0 = Clock::now();
    s.stop();
    EXPECT_LT(seconds_since(t0), 2.0);
}

// hs_stop while clients keep the workers busy, on every kind of port: every answer that
// comes back is whole, nothing leaks, and (under ThreadSanitizer) no worker reads what the
// master thread is releasing, such as the listener table the TLS redirect consults.
TEST(Lifecycle, StopUnderLoadOnEveryKindOfPort) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        bool tls; // clients speak TLS to port 0
        int status;
    };
    const Case cases[] = {
        {"plain", {"listening_ports", "127.0.0.1:0"}, false, 200},
        {"redirect",
         {"listening_ports", "127.0.0.1:0r,127.0.0.1:0s", "ssl_certificate", cert_path()},
         false,
         302},
        {"tls", {"listening_ports", "127.0.0.1:0s", "ssl_certificate", cert_path()}, true, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds_before = open_fd_count();
        hs_callbacks cb = lifecycle_callbacks();
        TestServer s;
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"num_threads", "4", "request_timeout_ms", "2000"});
        ASSERT_TRUE(s.start(options, &cb));
        int port = s.port(0);
        std::atomic<bool> running{true};
        std::atomic<int> whole{0}, broken{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 6; i++) {
            clients.emplace_back([&] {
                while (running.load()) {
                    char ebuf[100];
                    hs_connection *conn = hs_download("127.0.0.1", port, c.tls, ebuf, sizeof(ebuf),
                                                      "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
                    if (conn == nullptr)
                        continue; // refused or cut while stopping
                    const hs_request_info *ri = hs_get_request_info(conn);
                    if (atoi(ri->uri) == c.status)
                        whole++;
                    else
                        broken++;
                    hs_close_connection(conn);
                }
            });
        }
        for (int i = 0; i < 200 && whole.load() < 20; i++)
            usleep(10 * 1000);
        s.stop();
        running = false;
        for (auto &t : clients)
            t.join();
        EXPECT_GE(whole.load(), 20);
        EXPECT_EQ(broken.load(), 0);
        EXPECT_EQ(open_fd_count(), fds_before);
    }
}

struct FailingStart {
    const char *name;
    std::vector<std::string> options;
    std::string message;
};

TEST(Lifecycle, FailingStartsReportAndReleaseEverything) {
    FailingStart cases[] = {
        {"unknown option", {"no_such_option", "1"}, "Invalid option: no_such_option"},
        {"option names are case-sensitive",
         {"Listening_ports", "0"},
         "Invalid option: Listening_ports"},
        {"missing password file",
         {"global_auth_file", "/nonexistent/tavrin/passwords"},
         "Cannot open /nonexistent/tavrin/passwords: No such file or directory"},
        {"unknown user",
         {"run_as_user", "no-such-user-tavrin"},
         "set_uid_option: unknown user [no-such-user-tavrin]"},
        {"malformed access list",
         {"access_control_list", "+127.0.0.1,10.0.0.0/8"},
         "check_acl: subnet must be [+|-]x.x.x.x[/x]"},
        {"too many workers", {"num_threads", "65537"}, "Too many worker threads"},
        {"far too many workers",
         {"num_threads", "99999999999999999999"},
         "Too many worker threads"},
        {"failure after the TLS set-up",
         {"ssl_certificate", cert_path(), "listening_ports", "127.0.0.1:0s", "access_control_list",
          "+1.2.3.4/40"},
         "check_acl: subnet must be [+|-]x.x.x.x[/x]"},
    };
    for (auto &c : cases) {
        started_calls = ending_calls = 0;
        hs_callbacks cb = lifecycle_callbacks();
        int before = open_fd_count();
        TestServer s;
        EXPECT_FALSE(s.start(c.options, &cb)) << c.name;
        EXPECT_TRUE(log_contains(c.message)) << c.name << ": " << c.message;
        // A failed start sees neither callback and leaves no listening socket behind.
        EXPECT_EQ(started_calls.load(), 0) << c.name;
        EXPECT_EQ(ending_calls.load(), 0) << c.name;
        EXPECT_EQ(open_fd_count(), before) << c.name;
    }
    // The failed TLS start gave its share of the TLS state back: TLS still works.
    TestServer tls;
    ASSERT_TRUE(tls.start({"ssl_certificate", cert_path(), "listening_ports", "127.0.0.1:0s"}));
    std::string code = run("curl -sk -o /dev/null -w '%{http_code}' --max-time 20 "
                           "https://127.0.0.1:" +
                           std::to_string(tls.port()) + "/");
    EXPECT_EQ(code, "404");
}

TEST(Lifecycle, NoWorkersAtAll) {
    // Zero workers: connections are accepted and queued but never served. The master thread
    // then blocks on the full queue; stopping must still wake it, and every queued socket must
    // be closed rather than leaked.
    TestServer s;
    ASSERT_TRUE(s.start({"num_threads", "0"}));
    std::vector<int> clients;
    for (int i = 0; i < QUEUE_SIZE + 5; i++) {
        int fd = connect_to(s.port(), 10000);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    usleep(300 * 1000); // let the master fill the queue and block on it
    auto t0 = Clock::now();
    s.stop();
    EXPECT_LT(seconds_since(t0), 5.0);
    // Every client sees the end of its connection (EOF or reset), none waits for its time-out.
    int ended = 0;
    for (int fd : clients) {
        char c;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1 && recv(fd, &c, 1, 0) <= 0)
            ended++;
        close(fd);
    }
    // The master holds one socket it could not queue, the rest sit in the listen backlog and
    // are reset when the listening socket closes.
    EXPECT_EQ(ended, (int)clients.size());
}

TEST(Lifecycle, SeveralContextsStartAndStopIndependently) {
    TestServer a, b, c;
    ASSERT_TRUE(a.start({"num_threads", "1"}));
    ASSERT_TRUE(b.start({"num_threads", "1"}));
    a.stop();
    ASSERT_TRUE(c.start({"num_threads", "1"}));
    hs_callbacks cb = lifecycle_callbacks();
    b.stop();
    TestServer d;
    ASSERT_TRUE(d.start({"num_threads", "2"}, &cb));
    EXPECT_EQ(status_of(raw_request(d.port(), "GET / HTTP/1.0\r\n\r\n")), 200);
    EXPECT_EQ(status_of(raw_request(c.port(), "GET / HTTP/1.0\r\n\r\n")), 404);
}

TEST(Accessors, NullsAndVersion) {
    EXPECT_EQ(hs_get_context(nullptr), nullptr);
    EXPECT_EQ(hs_get_user_data(nullptr), nullptr);
    EXPECT_STREQ(hs_version(), "1.7");
}

struct ThreadProbe {
    std::atomic<int> ran{0};
    size_t stack_size = 0;
    char name[17] = "";
};

void *probe_thread(void *arg) {
    ThreadProbe *p = static_cast<ThreadProbe *>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &p->stack_size);
        pthread_attr_destroy(&attr);
    }
    hs_set_thread_name("abcdefghijklmnop");
    prctl(PR_GET_NAME, p->name, 0, 0, 0);
    p->ran = 1;
    return arg;
}

TEST(Threads, JoinableThreadGetsTheLibraryStackAndName) {
    ThreadProbe probe;
    pthread_t tid;
    ASSERT_EQ(hs_start_thread_with_id(probe_thread, &probe, &tid), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(tid, &result), 0);
    EXPECT_EQ(result, &probe);
    EXPECT_EQ(probe.ran.load(), 1);
    EXPECT_GE(probe.stack_size, (size_t)TAVRIN_STACK_SIZE);
    EXPECT_LT(probe.stack_size, (size_t)TAVRIN_STACK_SIZE + 65536);
    // "tavrin-" and the first 8 characters of the name: 15 in all.
    EXPECT_STREQ(probe.name, "tavrin-abcdefgh");
}

TEST(Threads, DetachedThreadRuns) {
    ThreadProbe probe;
    ASSERT_EQ(hs_start_thread(probe_thread, &probe), 0);
    for (int i = 0; i < 500 && probe.ran.load() == 0; i++)
        usleep(10000);
    EXPECT_EQ(probe.ran.load(), 1);
    usleep(20000); // the thread is finishing; probe must outlive it
}

__attribute__((noinline)) void use_stack(size_t bytes) {
    volatile char *block = static_cast<volatile char *>(alloca(bytes));
    for (size_t i = 0; i < bytes; i += 64)
        block[i] = 1;
}

void *deep_thread(void *) {
    use_stack(60000);
    return nullptr;
}

TEST(Threads, StackMeasureSeesDeepUse) {
    pthread_t tid;
    ASSERT_EQ(hs_start_thread_with_id(deep_thread, nullptr, &tid), 0);
    pthread_join(tid, nullptr);
#if !TAVRIN_STACK_MEASURED
    EXPECT_EQ(thread_stack_high_water(), 0u);
#else
    EXPECT_GE(thread_stack_high_water(), 60000u);
    EXPECT_LT(thread_stack_high_water(), (size_t)TAVRIN_STACK_SIZE);
#endif
}

TEST(Threads, AtomicCountersAndContextLock) {
    TestServer s;
    ASSERT_TRUE(s.start({"num_threads", "1"}));
    volatile int counter = 0;
    long plain = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                hs_atomic_inc(&counter);
                hs_lock_context(s.ctx);
                plain++;
                hs_unlock_context(s.ctx);
            }
            for (int i = 0; i < 5000; i++)
                hs_atomic_dec(&counter);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 20000);
    EXPECT_EQ(plain, 40000);
    volatile int x = 5;
    EXPECT_EQ(hs_atomic_inc(&x), 6);
    EXPECT_EQ(hs_atomic_dec(&x), 5);
}

} // namespace

} // namespace engine_lifecycle_test
