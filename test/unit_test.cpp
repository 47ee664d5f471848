// The self-test driver: checks the library's helpers directly, then starts test servers on
// 127.0.0.1 (ports 8080, 8088 redirect, 8443 TLS) and drives them through the library's own
// client. Runs with test/ as its working directory; exit status 0 only when no check failed.

#include "tavrin.h"

#include "client/client.h"
#include "engine/engine.h"
#include "handlers/handlers.h"
#include "http/http.h"
#include "text/text.h"

#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

using namespace tavrin;

// Checks run on the main thread and on server worker threads at once.
static std::atomic<int> s_total_tests{0};
static std::atomic<int> s_failed_tests{0};

// Counts each check and reports a failed one, but never stops the test, so code after a failed
// check still runs and must guard its own pointers. The condition is evaluated exactly once, which
// is why calls and assignments may stand inside it. The loop that runs once makes the macro a
// single statement, usable in an unbraced if. Flushing at once keeps the report even if the
// program crashes later.
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        ++s_total_tests;                                                                           \
        if (!(cond)) {                                                                             \
            ++s_failed_tests;                                                                      \
            printf("Fail on line %d: [%s]\n", __LINE__, #cond);                                    \
            fflush(stdout);                                                                        \
        }                                                                                          \
    } while (0)

// The ports are string literals so that the compiler can join them into the listening list, the
// curl URLs and the expected redirect address. Code that needs a number converts them with atoi.
#define HTTP_PORT "8080"
#define HTTPS_PORT "8443"
#define HTTP_REDIRECT_PORT "8088"
#define LISTENING_ADDR                                                                             \
    "127.0.0.1:" HTTP_PORT ",127.0.0.1:" HTTP_REDIRECT_PORT "r,127.0.0.1:" HTTPS_PORT "s"

// The name is relative, so the server (document root ".") and read_file reach the same file only
// while the program runs in test/.
static const char *SOURCE_FIXTURE = "unit_test.cpp";
static const char *inmemory_file_data = "hi there";
// Twenty bytes, well below the 1024 that the "/content_length" branch reads when a request gives
// no length.
static const char *test_data = "123456789A123456789B";
// Sent as the Host header by test_api_calls and compared in api_callback.
static const char *API_TEST_HOST = "api.tavrin.test";
// Name and value pairs closed by a NULL. Every server in this program is started with this list
// and so binds the same three ports, which means that one server must be stopped before the next
// one starts.
static const char *OPTIONS[] = {"document_root",
                                ".",
                                "listening_ports",
                                LISTENING_ADDR,
                                "enable_keep_alive",
                                "yes",
                                "ssl_certificate",
                                "../resources/ssl_cert.pem",
                                NULL};

// Allocated and filled by main before any server with callbacks starts, and freed after the last
// one has stopped. Worker threads read it without a lock, which works only because nothing writes
// to it in between.
static char *fetch_data;
// 1 MiB (1048576 bytes). It is both the length of "/data/all" and the largest piece that the
// "/data/" branch writes in one call.
static const int fetch_data_size = 1024 * 1024;
// Filled in by main after the helper tests; the server tests that pass it to hs_start must come
// later than that.
static struct hs_callbacks CALLBACKS;

namespace {

// The online checks reach public hosts named by the environment; an empty variable or a host
// that does not resolve skips them.
const char *public_web_host() {
    // Only an unset variable gives the default. A variable set to an empty string is returned as
    // it is, and resolves then rejects it.
    const char *h = getenv("TAVRIN_TEST_WEB_HOST");
    return h ? h : "www.example.com";
}
// Only fills the Host header of a request that test_hs_download sends to the local server, so this
// name is neither resolved nor contacted.
const char *public_host_header_domain() {
    const char *h = getenv("TAVRIN_TEST_HOST_HEADER");
    return h ? h : "www.example.com";
}
// The public WebSocket echo service and the web site of its parent domain.
const char *public_ws_echo_host() {
    const char *h = getenv("TAVRIN_TEST_WS_ECHO_HOST");
    return h ? h : "echo.websocket.org";
}
const char *public_ws_web_host() {
    const char *h = getenv("TAVRIN_TEST_WS_WEB_HOST");
    return h ? h : "websocket.org";
}
// Tells whether a host has an IPv4 address. A host known only by IPv6 addresses counts as
// unresolved, and its online checks are skipped.
bool resolves(const char *host) {
    if (host == NULL || *host == '\0')
        return false;
    struct addrinfo hints, *res = NULL;
    // getaddrinfo requires the hint fields that are not used to be zero.
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    if (getaddrinfo(host, NULL, &hints, &res) != 0)
        return false;
    // The list exists only after a successful lookup, so the failing return above has nothing to
    // release.
    freeaddrinfo(res);
    return true;
}

// Returns the file in a malloc'd block that the caller frees, or NULL. The data has no terminating
// zero, so callers must work with the size. The size stays untouched when the file cannot be
// opened or examined, so a caller that uses it regardless has to set it first. A short read is
// counted as a failed check, yet the block is still returned.
char *read_file(const char *path, int *size) {
    FILE *fp = fopen(path, "rb");
    if (fp == NULL)
        return NULL;
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) {
        fclose(fp);
        return NULL;
    }
    *size = (int)st.st_size;
    // malloc(0) may return NULL, which would make an empty file look like a failed allocation, so
    // at least one byte is requested.
    char *data = (char *)malloc(*size > 0 ? *size : 1);
    CHECK(data != NULL);
    if (data != NULL) {
        CHECK(fread(data, 1, *size, fp) == (size_t)*size);
    }
    fclose(fp);
    return data;
}

// Reads the whole remaining body in 100-byte chunks; NULL when nothing could be read. The
// buffer grows by doubling, so an 8 MiB body is not copied once per chunk.
char *read_conn(struct hs_connection *conn, int *size) {
    char buf[100], *data = NULL;
    size_t capacity = 0;
    int len;
    *size = 0;
    // Zero and negative results both end the loop, so a read error after some data looks like a
    // shorter body. Callers therefore compare the length as well as the content.
    while ((len = hs_read(conn, buf, sizeof(buf))) > 0) {
        *size += len;
        if ((size_t)*size > capacity) {
            // The first block has 4096 bytes. With full chunks the 41st brings the size to 4100
            // and the capacity to 8192; an 8 MiB body is reached after eleven doublings.
            size_t wanted = capacity == 0 ? 4096 : capacity * 2;
            while (wanted < (size_t)*size)
                wanted *= 2;
            // The result is kept apart from data because a failed realloc leaves the old block
            // allocated; assigning it directly would lose the only pointer to that block.
            char *grown = (char *)realloc(data, wanted);
            if (grown == NULL) {
                CHECK(grown != NULL);
                free(data);
                *size = 0;
                return NULL;
            }
            data = grown;
            capacity = wanted;
        }
        CHECK(capacity >= (size_t)*size);
        // The size already includes this chunk, so the chunk starts at size minus len: with three
        // chunks of 100 bytes the third goes to offset 200.
        memcpy(data + *size - len, buf, len);
    }
    return data;
}

// "/upload?2" gives 2. A missing or non-numeric query gives 0, which upload_cb counts as a
// failure.
int query_number(const struct hs_request_info *ri) {
    return ri->query_string ? atoi(ri->query_string) : 0;
}

// ---- Test server callbacks ----

int begin_request_handler_cb(struct hs_connection *conn) {
    // Runs on a server thread for each request. Returning 1 means that the request was answered
    // here; the 0 at the end leaves it to the library, which is how the static file, "/blah" and
    // the 404 requests are served.
    const struct hs_request_info *ri = hs_get_request_info(conn);
    int req_len = (int)ri->content_length;
    const char *s_req_len = hs_get_header(conn, "Content-Length");
    char *data;
    long to_write, write_now;
    int bytes_read, bytes_written;

    // Without the header the parsed length must be -1. With it, the condition also assigns req_len
    // from the header text, and the branches below use that value, so the assignment is not just
    // part of the test. The value must not be zero.
    CHECK(((s_req_len == NULL) && (req_len == -1)) ||
          ((s_req_len != NULL) && (req_len = atoi(s_req_len)) != 0));

    if (!strncmp(ri->uri, "/data/", 6)) {
        if (!strcmp(ri->uri + 6, "all")) {
            to_write = fetch_data_size;
        } else {
            // "/data/4096" asks for 4096 bytes. Text that is not a number gives 0, and the answer
            // then has an empty body.
            to_write = atol(ri->uri + 6);
        }
        hs_printf(conn,
                  "HTTP/1.1 200 OK\r\n"
                  "Connection: close\r\n"
                  "Content-Length: %li\r\n"
                  "Content-Type: text/plain\r\n\r\n",
                  to_write);
        while (to_write > 0) {
            // A body larger than the buffer repeats the buffer from its start, so 8 MiB is sent as
            // eight writes of the same 1 MiB. As 1048576 is not a multiple of 10, the letter
            // pattern breaks at each seam: an 'f' is followed by an 'a'.
            write_now = to_write > fetch_data_size ? fetch_data_size : to_write;
            bytes_written = hs_write(conn, fetch_data, write_now);
            CHECK(bytes_written == write_now);
            // A write that makes no progress would otherwise keep the loop running forever,
            // because to_write would never shrink.
            if (bytes_written <= 0)
                break;
            to_write -= bytes_written;
        }
        close_connection(conn);
        return 1;
    }

    if (!strcmp(ri->uri, "/content_length")) {
        // A known length allows the whole body to be demanded from one hs_read, and the answer can
        // then state its own length.
        if (req_len > 0) {
            data = (char *)malloc(req_len);
            bytes_read = data ? hs_read(conn, data, req_len) : -1;
            CHECK(bytes_read == req_len);
            hs_printf(conn,
                      "HTTP/1.1 200 OK\r\n"
                      "Connection: close\r\n"
                      "Content-Length: %d\r\n"
                      "Content-Type: text/plain\r\n\r\n",
                      bytes_read);
            if (bytes_read > 0)
                hs_write(conn, data, bytes_read);
        } else {
            // With no length given, a single read takes what has arrived, up to 1024 bytes. The
            // answer carries no Content-Length either.
            data = (char *)malloc(1024);
            bytes_read = data ? hs_read(conn, data, 1024) : -1;
            hs_printf(conn, "HTTP/1.1 200 OK\r\n"
                            "Connection: close\r\n"
                            "Content-Type: text/plain\r\n\r\n");
            // This also covers a failed allocation, which sets bytes_read to -1, so data is never
            // used when it is NULL.
            if (bytes_read > 0)
                hs_write(conn, data, bytes_read);
        }
        free(data);
        // For the answer without Content-Length the close is the only mark of where the body ends;
        // if the connection stayed open, the client would go on waiting for data.
        close_connection(conn);
        return 1;
    }

    if (!strcmp(ri->uri, "/upload")) {
        // The query string tells how many files the upload carries; upload_cb checks each.
        CHECK(ri->query_string != NULL);
        // Stores the files in the current directory, where upload_cb finds them as
        // "./upload_test.txt" and so on. The result is the number of files stored: 2 for
        // "/upload?2".
        CHECK(hs_upload(conn, ".") == query_number(ri));
        // Answered only now that the whole body is read: a client that gets its answer while
        // it is still sending may stop sending (curl does), which would cut later files off.
        hs_printf(conn, "HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s",
                  (int)strlen("upload successful"), "upload successful");
        return 1;
    }

    return 0;
}

int log_message_cb(struct hs_connection *conn, const char *msg) {
    (void)conn;
    printf("%s\n", msg);
    return 0;
}

const char *open_file_cb(struct hs_connection *conn, const char *path, size_t *size) {
    (void)conn;
    // The document root "." followed by the URI "/blah" gives this path. For any other path NULL
    // sends the library to the disk, and the size is left alone.
    if (!strcmp(path, "./blah")) {
        *size = strlen(inmemory_file_data);
        return inmemory_file_data;
    }
    return NULL;
}

// Compares a stored upload with its reference file.
void compare_upload(const char *path, const char *reference) {
    // Both lengths start at 0 because read_file does not set them when a file cannot be opened,
    // and they are compared in any case.
    int ref_len = 0, len = 0;
    char *ref = read_file(reference, &ref_len);
    CHECK(ref != NULL);
    char *got = read_file(path, &len);
    CHECK(got != NULL);
    CHECK(ref_len == len);
    // The earlier conditions are repeated because a failed CHECK does not stop the function; they
    // keep memcmp away from NULL and from reading past the shorter block.
    CHECK(ref != NULL && got != NULL && ref_len == len && memcmp(ref, got, ref_len) == 0);
    free(ref);
    free(got);
    // Removes this fixed name whatever the path argument was. The second file of a double upload,
    // upload_test2.txt, is removed by test_upload_with_curl.
    remove("upload_test.txt");
}

// Called once for each stored file while hs_upload is still running. The query number tells which
// upload this is, and in the double upload the stored name picks the reference. The pairs of
// stored name and reference must match the curl arguments in test_upload_with_curl, so change both
// together.
void upload_cb(struct hs_connection *conn, const char *path) {
    const struct hs_request_info *ri = hs_get_request_info(conn);
    int q = query_number(ri);

    if (q == 1) {
        CHECK(!strcmp(path, "./upload_test.txt"));
        compare_upload(path, "../src/tavrin.cpp");
    } else if (q == 2) {
        if (!strcmp(path, "./upload_test.txt")) {
            compare_upload(path, "../include/tavrin.h");
        } else if (!strcmp(path, "./upload_test2.txt")) {
            compare_upload(path, "../README.md");
        } else {
            CHECK(0);
        }
    } else {
        CHECK(0);
    }
    // The answer follows in the "/upload" branch, once hs_upload has read the whole body.
}

// The expected values mirror the request built in test_api_calls: its two headers, its user data
// and its body. A change there needs the same change here. The checks come before the answer is
// sent, so they have been counted by the time the client sees a reply.
int api_callback(struct hs_connection *conn) {
    struct hs_request_info *ri = hs_get_request_info(conn);
    char post_data[100] = "";

    CHECK(ri->user_data == (void *)123);
    CHECK(ri->num_headers == 2);
    CHECK(hs_get_header(conn, "host") != NULL &&
          strcmp(hs_get_header(conn, "host"), API_TEST_HOST) == 0);
    // The buffer has room for 100 bytes and the client sends the eight bytes "b=123456", so a
    // result of 3 shows that Content-Length limits the read.
    CHECK(hs_read(conn, post_data, sizeof(post_data)) == 3);
    CHECK(memcmp(post_data, "b=1", 3) == 0);
    CHECK(ri->query_string != NULL);
    CHECK(ri->remote_addr[0] != 0);
    CHECK(ri->remote_port > 0);
    CHECK(strcmp(ri->http_version, "1.0") == 0);

    hs_printf(conn, "HTTP/1.0 200 OK\r\n\r\n");
    return 1;
}

// Ignores what arrives; the WebSocket test only checks whether connecting succeeds or fails.
int websocket_data_handler(struct hs_connection *conn, int flags, char *data, size_t data_len) {
    (void)conn;
    (void)flags;
    (void)data;
    (void)data_len;
    return 1;
}

// ---- Helper groups ----

void test_parse_port_string() {
    // Accepted forms are a bare port, an IPv4 address or a bracketed IPv6 address with a port, and
    // an optional s or r at the end. Port 0 is accepted too.
    static const char *valid[] = {"0",          "1",         "1s",
                                  "1r",         "1.2.3.4:1", "1.2.3.4:1s",
                                  "1.2.3.4:1r", "[::1]:123", "[3ffe:2a00:100:7031::1]:900",
                                  NULL};
    // In turn: a port above 65535, an unknown suffix, an address without a port, a colon with
    // nothing after it, and an unknown suffix after an address.
    static const char *invalid[] = {"99999", "1k", "1.2.3", "1.2.3.4:", "1.2.3.4:2p", NULL};
    struct socket_entry so;
    struct vec vec;
    for (int i = 0; valid[i] != NULL; i++) {
        vec.ptr = valid[i];
        vec.len = strlen(vec.ptr);
        CHECK(parse_port_string(&vec, &so) != 0);
    }
    for (int i = 0; invalid[i] != NULL; i++) {
        vec.ptr = invalid[i];
        vec.len = strlen(vec.ptr);
        CHECK(parse_port_string(&vec, &so) == 0);
    }
}

void test_strcasestr() {
    static const char *big1 = "abcdef";
    CHECK(hs_strcasestr("Y", "X") == NULL);
    CHECK(hs_strcasestr("Y", "y") != NULL);
    CHECK(hs_strcasestr(big1, "X") == NULL);
    // Comparing pointers shows that the result points into the searched string, at the place of
    // the match, and not to a copy.
    CHECK(hs_strcasestr(big1, "CD") == big1 + 2);
    CHECK(hs_strcasestr("aa", "AAB") == NULL);
}

void test_alloc_printf() {
    // p starts at the caller's buffer and stays there as long as the text fits.
    char buf[8192], *p = buf;
    CHECK(alloc_printf(&p, sizeof(buf), "%s", "hi") == 2);
    CHECK(p == buf);
    CHECK(alloc_printf(&p, sizeof(buf), "%s", "") == 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    CHECK(alloc_printf(&p, sizeof(buf), "") == 0);
#pragma GCC diagnostic pop
    // "hello" needs six bytes with its terminator but only one is offered, so p is replaced by a
    // new heap block. The result is still the text length, 5. Only a replaced p may be freed,
    // since buf lives on the stack.
    CHECK(alloc_printf(&p, 1, "%s", "hello") == 5);
    CHECK(p != buf);
    if (p != buf)
        free(p);
}

void test_base64_encode() {
    // One, two and three input bytes cover the endings with two, one and no padding characters;
    // four bytes show that encoding goes on into a second group.
    static const char *in[] = {"a", "ab", "abc", "abcd", NULL};
    static const char *out[] = {"YQ==", "YWI=", "YWJj", "YWJjZA=="};
    char buf[100];
    for (int i = 0; in[i] != NULL; i++) {
        base64_encode((const unsigned char *)in[i], (int)strlen(in[i]), buf);
        CHECK(!strcmp(buf, out[i]));
    }
}

void test_match_prefix() {
    // The result is the number of path characters matched, or -1 for no match, so 0 is a success.
    // A single star stops at a slash while a double star crosses it, a question mark stands for
    // one character, and a dollar sign demands the end of the path.
    CHECK(match_prefix("/api", 4, "/api") == 4);
    CHECK(match_prefix("/a/", 3, "/a/b/c") == 3);
    CHECK(match_prefix("/a/", 3, "/ab/c") == -1);
    CHECK(match_prefix("/*/", 3, "/ab/c") == 4);
    CHECK(match_prefix("**", 2, "/a/b/c") == 6);
    CHECK(match_prefix("/*", 2, "/a/b/c") == 2);
    CHECK(match_prefix("*/*", 3, "/a/b/c") == 2);
    // The double star takes as much as it can: the match runs to the last slash, "/a/b/", which is
    // 5 characters.
    CHECK(match_prefix("**/", 3, "/a/b/c") == 5);
    CHECK(match_prefix("**.foo|**.bar", 13, "a.bar") == 5);
    CHECK(match_prefix("a|b|cd", 6, "cdef") == 2);
    CHECK(match_prefix("a|b|c?", 6, "cdef") == 2);
    // Alternatives are tried from left to right and the first match wins, not the longest. Here
    // "?" matches "c" and gives 1, although "cd" would have given 2.
    CHECK(match_prefix("a|?|cd", 6, "cdef") == 1);
    CHECK(match_prefix("/a/**.cgi", 9, "/foo/bar/x.cgi") == -1);
    CHECK(match_prefix("/a/**.cgi", 9, "/a/bar/x.cgi") == 12);
    CHECK(match_prefix("**/", 3, "/a/b/c") == 5);
    CHECK(match_prefix("**/$", 4, "/a/b/c") == -1);
    CHECK(match_prefix("**/$", 4, "/a/b/") == 5);
    CHECK(match_prefix("$", 1, "") == 0);
    CHECK(match_prefix("$", 1, "x") == -1);
    CHECK(match_prefix("*$", 2, "x") == 1);
    CHECK(match_prefix("/$", 2, "/") == 1);
    CHECK(match_prefix("**/$", 4, "/a/b/c") == -1);
    CHECK(match_prefix("**/$", 4, "/a/b/") == 5);
    // A star may match nothing: it stops at the leading slash, which gives a match of length 0.
    CHECK(match_prefix("*", 1, "/hello/") == 0);
    CHECK(match_prefix("**.a$|**.b$", 11, "/a/b.b/") == -1);
    CHECK(match_prefix("**.a$|**.b$", 11, "/a/b.b") == 6);
    // Matching ignores case, so "/a/B.A" fits the pattern that ends in ".a".
    CHECK(match_prefix("**.a$|**.b$", 11, "/a/B.A") == 6);
    CHECK(match_prefix("**o$", 4, "HELLO") == 5);
}

void test_remove_double_dots() {
    // The strings are edited in place, so they are arrays inside the table and not pointers to
    // literals. After a slash or backslash, further slashes are dropped and dots go in pairs: five
    // dots leave one and six leave none. Dots that follow no slash stay, as in "..." and "/a...".
    struct {
        char before[20], after[20];
    } data[] = {
        {"////a", "/a"},    {"/.....", "/."},       {"/......", "/"}, {"...", "..."},
        {"/...///", "/./"}, {"/a...///", "/a.../"}, {"/.x", "/.x"},   {"/\\", "/"},
        {"/a\\", "/a\\"},   {"/a\\\\...", "/a\\."},
    };
    for (size_t i = 0; i < sizeof(data) / sizeof(data[0]); i++) {
        remove_double_dots_and_double_slashes(data[i].before);
        CHECK(!strcmp(data[i].before, data[i].after));
    }
}

void test_should_keep_alive() {
    static struct hs_connection conn;
    static struct hs_context ctx;
    // The requests are writable arrays, and each is parsed only once in this test.
    char req1[] = "GET / HTTP/1.1\r\n\r\n";
    char req2[] = "GET / HTTP/1.0\r\n\r\n";
    char req3[] = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
    char req4[] = "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    char yes[] = "yes", no[] = "no";

    memset(&conn, 0, sizeof(conn));
    memset(&ctx, 0, sizeof(ctx));
    // The connection is never opened. It is zeroed and given only the context, request and state
    // fields that the decision needs.
    conn.ctx = &ctx;
    // sizeof counts the terminating zero and the result does not: 19 bytes go in, and a request of
    // 18 is reported.
    CHECK(parse_http_message(req1, sizeof(req1), &conn.request_info) == sizeof(req1) - 1);

    ctx.config[ENABLE_KEEP_ALIVE] = no;
    // Changing the configuration string is not the whole step: load_settings is run after each
    // change, before the decision is tested.
    load_settings(&ctx);
    CHECK(should_keep_alive(&conn) == 0);

    ctx.config[ENABLE_KEEP_ALIVE] = yes;
    load_settings(&ctx);
    CHECK(should_keep_alive(&conn) == 1);

    // The request and the setting both allow keep-alive here, so the 0 comes from force_close
    // alone. It is cleared again so that it does not decide the next cases.
    conn.req.force_close = 1;
    CHECK(should_keep_alive(&conn) == 0);
    conn.req.force_close = 0;

    parse_http_message(req2, sizeof(req2), &conn.request_info);
    // HTTP/1.0 without a Connection header means close, whereas the same request in HTTP/1.1 was
    // kept alive above.
    CHECK(should_keep_alive(&conn) == 0);

    parse_http_message(req3, sizeof(req3), &conn.request_info);
    CHECK(should_keep_alive(&conn) == 0);

    parse_http_message(req4, sizeof(req4), &conn.request_info);
    CHECK(should_keep_alive(&conn) == 1);

    // The request still asks for keep-alive, so only the status code can turn the answer to 0.
    conn.req.status_code = 401;
    CHECK(should_keep_alive(&conn) == 0);

    conn.req.status_code = 200;
    conn.req.force_close = 1;
    CHECK(should_keep_alive(&conn) == 0);
}

void test_parse_http_message() {
    static struct hs_request_info ri;
    char req1[] = "GET / HTTP/1.1\r\n\r\n";
    char req2[] = "BLAH / HTTP/1.1\r\n\r\n";
    char req3[] = "GET / HTTP/1.1\r\nBah\r\n";
    char req4[] = "GET / HTTP/1.1\r\nA: foo bar\r\nB: bar\r\nbaz\r\n\r\n";
    char req5[] = "GET / HTTP/1.1\r\n\r\n";
    char req6[] = "G";
    char req7[] = " blah ";
    char req8[] = " HTTP/1.1 200 OK \n\n";
    char req9[] = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    char empty[] = "";

    // The result is the length of the head including its blank line, 0 when the head is not
    // complete, and -1 when it is malformed. A response's status line is accepted as well as a
    // request line.
    CHECK(parse_http_message(req9, sizeof(req9), &ri) == sizeof(req9) - 1);
    CHECK(ri.num_headers == 1);

    CHECK(parse_http_message(req1, sizeof(req1), &ri) == sizeof(req1) - 1);
    CHECK(strcmp(ri.http_version, "1.1") == 0);
    CHECK(ri.num_headers == 0);

    // The head is complete but the method is unknown, hence -1. The next cases lack the closing
    // blank line and give 0.
    CHECK(parse_http_message(req2, sizeof(req2), &ri) == -1);
    CHECK(parse_http_message(req3, sizeof(req3), &ri) == 0);
    CHECK(parse_http_message(req6, sizeof(req6), &ri) == 0);
    CHECK(parse_http_message(req7, sizeof(req7), &ri) == 0);
    CHECK(parse_http_message(empty, 0, &ri) == 0);
    // Leading blanks are skipped but counted in the length, and two bare newlines also end the
    // head.
    CHECK(parse_http_message(req8, sizeof(req8), &ri) == sizeof(req8) - 1);

    CHECK(parse_http_message(req4, sizeof(req4), &ri) == sizeof(req4) - 1);
    CHECK(strcmp(ri.http_version, "1.1") == 0);
    CHECK(ri.num_headers == 3);
    CHECK(strcmp(ri.http_headers[0].name, "A") == 0);
    CHECK(strcmp(ri.http_headers[0].value, "foo bar") == 0);
    CHECK(strcmp(ri.http_headers[1].name, "B") == 0);
    CHECK(strcmp(ri.http_headers[1].value, "bar") == 0);
    // The last line has no colon, so the name runs on through the line ends up to the final
    // newline. It still counts as a third header, with an empty value.
    CHECK(strcmp(ri.http_headers[2].name, "baz\r\n\r") == 0);
    CHECK(strcmp(ri.http_headers[2].value, "") == 0);

    CHECK(parse_http_message(req5, sizeof(req5), &ri) == sizeof(req5) - 1);
    CHECK(strcmp(ri.request_method, "GET") == 0);
    CHECK(strcmp(ri.http_version, "1.1") == 0);
}

void test_hs_get_var() {
    // The first string mixes in awkward parts: an empty pair, a name without "=", a "=" without a
    // name and an empty value. None of them may stop the search for the names behind them.
    static const char *post[] = {
        "a=1&&b=2&d&=&c=3%20&e=", "q=&st=2012%2F11%2F13+17%3A05&et=&team_id=", NULL};
    char buf[20];

    CHECK(hs_get_var(post[0], strlen(post[0]), "a", buf, sizeof(buf)) == 1);
    CHECK(buf[0] == '1' && buf[1] == '\0');
    CHECK(hs_get_var(post[0], strlen(post[0]), "b", buf, sizeof(buf)) == 1);
    CHECK(buf[0] == '2' && buf[1] == '\0');
    // The result is the decoded length: "3%20" becomes "3" and a space, so 2. An empty value gives
    // 0, a name without "=" gives -1 as if absent, and an unusable or too small destination gives
    // -2.
    CHECK(hs_get_var(post[0], strlen(post[0]), "c", buf, sizeof(buf)) == 2);
    CHECK(buf[0] == '3' && buf[1] == ' ' && buf[2] == '\0');
    CHECK(hs_get_var(post[0], strlen(post[0]), "e", buf, sizeof(buf)) == 0);
    CHECK(buf[0] == '\0');
    CHECK(hs_get_var(post[0], strlen(post[0]), "d", buf, sizeof(buf)) == -1);
    CHECK(hs_get_var(post[0], strlen(post[0]), "c", buf, 2) == -2);
    CHECK(hs_get_var(post[0], strlen(post[0]), "x", NULL, 10) == -2);
    CHECK(hs_get_var(post[0], strlen(post[0]), "x", buf, 0) == -2);
    // The value decodes to "2012/11/13 17:05", which is 16 characters. With the terminator it
    // needs 17 bytes, so 16 fail and 17 succeed.
    CHECK(hs_get_var(post[1], strlen(post[1]), "st", buf, 16) == -2);
    CHECK(hs_get_var(post[1], strlen(post[1]), "st", buf, 17) == 16);
}

void test_set_throttle() {
    // 0x0a000001 is the address 10.0.0.1. Without a rule list the result is 0.
    CHECK(set_throttle(NULL, 0x0a000001, "/") == 0);
    CHECK(set_throttle("10.0.0.0/8=20", 0x0a000001, "/") == 20);
    // The suffix k multiplies by 1024 and m by 1048576, so 0.5k is 512. An unknown suffix, as in
    // "1x", makes the rule count for nothing.
    CHECK(set_throttle("10.0.0.0/8=0.5k", 0x0a000001, "/") == 512);
    CHECK(set_throttle("10.0.0.0/8=17m", 0x0a000001, "/") == 1048576 * 17);
    CHECK(set_throttle("10.0.0.0/8=1x", 0x0a000001, "/") == 0);
    // Both rules match and the later one wins, so general rules belong before specific ones.
    CHECK(set_throttle("10.0.0.0/8=5,0.0.0.0/0=10", 0x0a000001, "/") == 10);
    CHECK(set_throttle("10.0.0.0/8=5,/foo/**=7", 0x0a000001, "/index") == 5);
    CHECK(set_throttle("10.0.0.0/8=5,/foo/**=7", 0x0a000001, "/foo/x") == 7);
    CHECK(set_throttle("10.0.0.0/8=5,/foo/**=7", 0x0b000001, "/foxo/x") == 0);
    CHECK(set_throttle("10.0.0.0/8=5,*=1", 0x0b000001, "/foxo/x") == 1);
}

void test_next_option() {
    // Items end at commas, and "=" splits an item into name and value; the semicolon belongs to
    // the value. The second item has its name at offset 4 and its value "1;2k" at offset 9, four
    // characters long.
    const char *p, *list = "x/8,/y**=1;2k,z";
    struct vec a, b;
    int i;

    CHECK(next_option(NULL, &a, &b) == NULL);
    for (i = 0, p = list; (p = next_option(p, &a, &b)) != NULL; i++) {
        // Each check applies to one item only: for any other index the left side is true and the
        // check passes.
        CHECK(i != 0 || (a.ptr == list && a.len == 3 && b.len == 0));
        CHECK(i != 1 || (a.ptr == list + 4 && a.len == 4 && b.ptr == list + 9 && b.len == 4));
        CHECK(i != 2 || (a.ptr == list + 14 && a.len == 1 && b.len == 0));
    }
}

void test_hs_stat() {
    static struct hs_context ctx;
    struct file_info file;
    memset(&file, 0, sizeof(file));
    // The context has no callbacks and no such file exists on disk, so the lookup must report
    // failure.
    CHECK(!hs_stat(fc(&ctx), " does not exist ", &file));
}

void test_skip_quoted() {
    // Each call returns one token and moves s past the delimiter and the following blanks. The
    // tokens are terminated inside x, so it has to be a writable array.
    char x[] = "a=1, b=2, c='hi \' there', d='here\\, there'", *s = x, *p;

    p = skip_quoted(&s, ", ", ", ", 0);
    CHECK(p != NULL && !strcmp(p, "a=1"));
    p = skip_quoted(&s, ", ", ", ", 0);
    CHECK(p != NULL && !strcmp(p, "b=2"));
    p = skip_quoted(&s, ",", " ", 0);
    CHECK(p != NULL && !strcmp(p, "c='hi \' there'"));
    // With a backslash as the quote character, the comma behind it does not end the token and the
    // backslash itself is removed. The calls above pass 0, which turns this off.
    p = skip_quoted(&s, ",", " ", '\\');
    CHECK(p != NULL && !strcmp(p, "d='here, there'"));
    CHECK(*s == 0);
}

void test_url_decode() {
    char buf[100];

    CHECK(hs_url_decode("foo", 3, buf, 3, 0) == -1); // the destination is too small
    CHECK(hs_url_decode("foo", 3, buf, 4, 0) == 3);
    CHECK(strcmp(buf, "foo") == 0);

    CHECK(hs_url_decode("a+", 2, buf, sizeof(buf), 0) == 2);
    CHECK(strcmp(buf, "a+") == 0);

    // The last argument selects form decoding, where a plus sign means a space; with 0 it stays a
    // plus sign.
    CHECK(hs_url_decode("a+", 2, buf, sizeof(buf), 1) == 2);
    CHECK(strcmp(buf, "a ") == 0);

    // The source length counts, not the terminator: only "%" is seen here. An escape that is cut
    // short is copied unchanged.
    CHECK(hs_url_decode("%61", 1, buf, sizeof(buf), 1) == 1);
    CHECK(strcmp(buf, "%") == 0);

    CHECK(hs_url_decode("%61", 2, buf, sizeof(buf), 1) == 2);
    CHECK(strcmp(buf, "%6") == 0);

    CHECK(hs_url_decode("%61", 3, buf, sizeof(buf), 1) == 1);
    CHECK(strcmp(buf, "a") == 0);
}

void test_hs_get_cookie() {
    char buf[20];

    // -2 reports an unusable destination, and -1 a cookie that was not found or a missing name.
    CHECK(hs_get_cookie("", "foo", NULL, sizeof(buf)) == -2);
    CHECK(hs_get_cookie("", "foo", buf, 0) == -2);
    CHECK(hs_get_cookie("", "foo", buf, sizeof(buf)) == -1);
    CHECK(hs_get_cookie("", NULL, buf, sizeof(buf)) == -1);
    CHECK(hs_get_cookie("a=1; b=2; c; d", "a", buf, sizeof(buf)) == 1);
    CHECK(strcmp(buf, "1") == 0);
    CHECK(hs_get_cookie("a=1; b=2; c; d", "b", buf, sizeof(buf)) == 1);
    CHECK(strcmp(buf, "2") == 0);
    CHECK(hs_get_cookie("a=1; b=123", "b", buf, sizeof(buf)) == 3);
    CHECK(strcmp(buf, "123") == 0);
    // "c" appears in the header but has no "=", so it counts as not found.
    CHECK(hs_get_cookie("a=1; b=2; c; d", "c", buf, sizeof(buf)) == -1);
}

void test_strtoll() {
    CHECK(strtoll("0", NULL, 10) == 0);
    CHECK(strtoll("123", NULL, 10) == 123);
    CHECK(strtoll("-34", NULL, 10) == -34);
    // Larger than a signed 32-bit integer can hold (2147483647), so this fails if the value is
    // narrowed anywhere.
    CHECK(strtoll("3566626116", NULL, 10) == 3566626116);
}

void test_md5() {
    md5_state md5_state;
    unsigned char md5_val[16 + 1];
    char md5_str[32 + 1];
    const char *test_str = "The quick brown fox jumps over the lazy dog";

    // The digest is 16 raw bytes; the extra byte ends it so that it can be compared as a string.
    md5_val[16] = 0;
    md5_init(&md5_state);
    md5_finish(&md5_state, md5_val);
    CHECK(strcmp((const char *)md5_val,
                 "\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e") == 0);
    // The hex form covers all 16 bytes. The digest of empty input has a zero in its sixth byte,
    // where a string comparison ends.
    sprintf(md5_str, "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x", md5_val[0],
            md5_val[1], md5_val[2], md5_val[3], md5_val[4], md5_val[5], md5_val[6], md5_val[7],
            md5_val[8], md5_val[9], md5_val[10], md5_val[11], md5_val[12], md5_val[13], md5_val[14],
            md5_val[15]);
    CHECK(strcmp(md5_str, "d41d8cd98f00b204e9800998ecf8427e") == 0);

    hs_md5(md5_str, "", NULL);
    CHECK(strcmp(md5_str, "d41d8cd98f00b204e9800998ecf8427e") == 0);

    // The state has been finished and has to be initialised again before new data is added.
    md5_init(&md5_state);
    md5_append(&md5_state, (const uint8_t *)test_str, (int)strlen(test_str));
    md5_finish(&md5_state, md5_val);
    sprintf(md5_str, "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x", md5_val[0],
            md5_val[1], md5_val[2], md5_val[3], md5_val[4], md5_val[5], md5_val[6], md5_val[7],
            md5_val[8], md5_val[9], md5_val[10], md5_val[11], md5_val[12], md5_val[13], md5_val[14],
            md5_val[15]);
    CHECK(strcmp(md5_str, "9e107d9d372bb6826bd81d3542a419d6") == 0);

    hs_md5(md5_str, test_str, NULL);
    CHECK(strcmp(md5_str, "9e107d9d372bb6826bd81d3542a419d6") == 0);

    // The pieces are hashed as one joined text, so they give the digest of the whole sentence.
    // Empty strings add nothing and do not end the list; only the NULL does, so it must not be
    // left out.
    hs_md5(md5_str, "The", " ", "quick brown fox", "", " jumps ", "over the lazy dog", "", "",
           NULL);
    CHECK(strcmp(md5_str, "9e107d9d372bb6826bd81d3542a419d6") == 0);

    hs_md5(md5_str, "tavrin", NULL);
    CHECK(strcmp(md5_str, "c8702bb8cf04e9e67f15a78e2a6b0374") == 0);
}

// ---- Server tests ----

void test_hs_download(int use_ssl) {
    // main runs this once for plain HTTP and once for TLS. The server opens all its ports both
    // times; use_ssl only decides how the client connects.
    const char *test_data = ::test_data;
    char *p1, *p2, ebuf[100];
    int len1, len2, port;
    struct hs_connection *conn;
    struct hs_context *ctx;
    const char *h;

    port = atoi(use_ssl ? HTTPS_PORT : HTTP_PORT);
    CHECK((ctx = hs_start(&CALLBACKS, NULL, OPTIONS)) != NULL);

    // Three calls that must fail with NULL: no host, port 0, and a valid address with an empty
    // request.
    CHECK(hs_download(NULL, port, use_ssl, ebuf, sizeof(ebuf), "%s", "") == NULL);
    CHECK(hs_download("localhost", 0, use_ssl, ebuf, sizeof(ebuf), "%s", "") == NULL);
    CHECK(hs_download("localhost", port, use_ssl, ebuf, sizeof(ebuf), "%s", "") == NULL);

    // Fetch a nonexistent file: the library's 404 answer.
    CHECK((conn = hs_download("localhost", port, use_ssl, ebuf, sizeof(ebuf), "%s",
                              "GET /gimbec HTTP/1.0\r\n\r\n")) != NULL);
    if (conn != NULL) {
        // The client parses the answer into the same structure as a request, so the status line
        // "HTTP/1.1 404 Not Found" is spread over request_method, uri and http_version in that
        // order. The status code is therefore found in uri.
        CHECK(strcmp(hs_get_request_info(conn)->uri, "404") == 0);
        hs_close_connection(conn);
    }

    // A public web host, when the environment names one that resolves.
    const char *web_host = public_web_host();
    if (resolves(web_host)) {
        CHECK((conn = hs_download(web_host, use_ssl ? 443 : 80, use_ssl, ebuf, sizeof(ebuf), "%s",
                                  "GET / HTTP/1.0\r\n\r\n")) != NULL);
        if (conn != NULL)
            hs_close_connection(conn);
    } else {
        printf("Skipping the online check: cannot resolve \"%s\" (TAVRIN_TEST_WEB_HOST)\n",
               web_host);
    }

    // Fetch the driver's own source and compare it with the file.
    CHECK((conn = hs_download("localhost", port, use_ssl, ebuf, sizeof(ebuf),
                              "GET /%s HTTP/1.0\r\n\r\n", SOURCE_FIXTURE)) != NULL);
    if (conn != NULL) {
        CHECK(strcmp(hs_get_request_info(conn)->uri, "200") == 0);
        CHECK((p1 = read_conn(conn, &len1)) != NULL);
        CHECK((p2 = read_file(SOURCE_FIXTURE, &len2)) != NULL);
        CHECK(len1 == len2);
        CHECK(p1 != NULL && p2 != NULL && len1 == len2 && memcmp(p1, p2, len1) == 0);
        free(p1);
        free(p2);
        hs_close_connection(conn);
    }

    // The in-memory file.
    CHECK((conn = hs_download("localhost", port, use_ssl, ebuf, sizeof(ebuf), "%s",
                              "GET /blah HTTP/1.1\r\n\r\n")) != NULL);
    if (conn != NULL) {
        CHECK((p1 = read_conn(conn, &len1)) != NULL);
        CHECK(len1 == (int)strlen(inmemory_file_data));
        CHECK(p1 != NULL && memcmp(p1, inmemory_file_data, len1) == 0);
        free(p1);
        hs_close_connection(conn);
    }

    // Generated data.
    CHECK((conn = hs_download("localhost", port, use_ssl, ebuf, sizeof(ebuf), "%s",
                              "GET /data/all HTTP/1.1\r\n\r\n")) != NULL);
    if (conn != NULL) {
        CHECK(hs_get_request_info(conn)->content_length == fetch_data_size);
        CHECK((p1 = read_conn(conn, &len1)) != NULL);
        CHECK(len1 == fetch_data_size);
        CHECK(p1 != NULL && len1 == fetch_data_size && memcmp(p1, fetch_data, len1) == 0);
        free(p1);
        hs_close_connection(conn);
    }

    // Bodies from empty to 8 MiB.
    for (int i = 0; i <= 1024 * 1024 * 8; i = (i == 0) ? 1 : i * 2) {
        // The lengths run 0, 1, 2, 4 and so on up to 8388608, 25 requests in all. From 2 MiB
        // upwards the server needs more than one write.
        CHECK((conn = hs_download("localhost", port, use_ssl, ebuf, sizeof(ebuf),
                                  "GET /data/%i HTTP/1.1\r\n\r\n", i)) != NULL);
        if (conn == NULL)
            continue;
        CHECK(hs_get_request_info(conn)->content_length == i);
        // Starting from -1 shows that a length of 0 was really set by read_conn.
        len1 = -1;
        p1 = read_conn(conn, &len1);
        if (i == 0) {
            CHECK(len1 == 0);
            // read_conn allocates only when the first bytes arrive, so an empty body gives NULL
            // and not an empty block.
            CHECK(p1 == NULL);
        } else if (i <= fetch_data_size) {
            CHECK(p1 != NULL);
            CHECK(len1 == i);
            CHECK(p1 != NULL && len1 == i && memcmp(p1, fetch_data, i) == 0);
        } else {
            CHECK(p1 != NULL);
            CHECK(len1 == i);
            // fetch_data holds only 1 MiB, so just that much can be compared; the length check
            // covers the remainder.
            CHECK(p1 != NULL && len1 == i && memcmp(p1, fetch_data, fetch_data_size) == 0);
        }
        free(p1);
        hs_close_connection(conn);
    }

    // A request body with Content-Length is echoed with its length.
    CHECK((conn = hs_download("localhost", port, use_ssl, ebuf, sizeof(ebuf),
                              "POST /content_length HTTP/1.1\r\n"
                              "Content-Length: %u\r\n"
                              "\r\n%s",
                              (unsigned)strlen(test_data), test_data)) != NULL);
    if (conn != NULL) {
        h = hs_get_header(conn, "Content-Length");
        CHECK(h != NULL);
        CHECK(h != NULL && atoi(h) == (int)strlen(test_data));
        CHECK((p1 = read_conn(conn, &len1)) != NULL);
        CHECK(len1 == (int)strlen(test_data));
        CHECK(hs_get_request_info(conn)->content_length == (int64_t)strlen(test_data));
        CHECK(p1 != NULL && memcmp(p1, test_data, strlen(test_data)) == 0);
        CHECK(strcmp(hs_get_request_info(conn)->request_method, "HTTP/1.1") == 0);
        CHECK(strcmp(hs_get_request_info(conn)->uri, "200") == 0);
        CHECK(strcmp(hs_get_request_info(conn)->http_version, "OK") == 0);
        free(p1);
        hs_close_connection(conn);
    }

    // Without Content-Length the body still comes back whole, ended by the close.
    CHECK((conn = hs_download("localhost", port, use_ssl, ebuf, sizeof(ebuf),
                              "POST /content_length HTTP/1.1\r\n\r\n%s", test_data)) != NULL);
    if (conn != NULL) {
        // The missing header shows up as a content_length of -1, as opposed to a stated length of
        // 0.
        h = hs_get_header(conn, "Content-Length");
        CHECK(h == NULL);
        CHECK(hs_get_request_info(conn)->content_length == -1);
        CHECK((p1 = read_conn(conn, &len1)) != NULL);
        CHECK(len1 == (int)strlen(test_data));
        CHECK(p1 != NULL && memcmp(p1, test_data, strlen(test_data)) == 0);
        free(p1);
        hs_close_connection(conn);
    }

    // An error answer.
    CHECK((conn = hs_download("localhost", port, use_ssl, ebuf, sizeof(ebuf), "%s",
                              "GET /non_exist HTTP/1.1\r\n\r\n")) != NULL);
    if (conn != NULL) {
        CHECK(strcmp(hs_get_request_info(conn)->request_method, "HTTP/1.1") == 0);
        CHECK(strcmp(hs_get_request_info(conn)->uri, "404") == 0);
        CHECK(strcmp(hs_get_request_info(conn)->http_version, "Not Found") == 0);
        hs_close_connection(conn);
    }

    // The redirect port sends plain requests to the TLS port.
    if (use_ssl) {
        CHECK((conn = hs_download("localhost", atoi(HTTP_REDIRECT_PORT), 0, ebuf, sizeof(ebuf),
                                  "%s", "GET /data/4711 HTTP/1.1\r\n\r\n")) != NULL);
        if (conn != NULL) {
            CHECK(strcmp(hs_get_request_info(conn)->uri, "302") == 0);
            h = hs_get_header(conn, "Location");
            CHECK(h != NULL);
            CHECK(h != NULL && strcmp(h, "https://127.0.0.1:" HTTPS_PORT "/data/4711") == 0);
            hs_close_connection(conn);
        }
    }

    // The lower-level client calls on one connection.
    ebuf[0] = 1;
    CHECK((conn = hs_connect_client("localhost", port, use_ssl, ebuf, sizeof(ebuf))) != NULL);
    // ebuf was given a nonzero first byte, so a zero here proves that a successful connect clears
    // the message.
    CHECK(ebuf[0] == 0);
    if (conn != NULL) {
        CHECK(hs_get_request_info(conn)->content_length == 0);
        // Nothing has been requested yet, so this call can only run into its time limit. It must
        // leave a message in ebuf and set content_length to -1, and the connection must remain
        // usable for the request that follows.
        hs_get_response(conn, ebuf, sizeof(ebuf), 1000);
        CHECK(ebuf[0] != 0);
        CHECK(hs_get_request_info(conn)->content_length == -1);
        // The request goes out in three parts; the server can answer only once the blank line has
        // arrived.
        hs_printf(conn, "%s", "GET /index.html HTTP/1.1\r\n");
        hs_printf(conn, "Host: %s\r\n", public_host_header_domain());
        hs_printf(conn, "%s", "\r\n");
        hs_get_response(conn, ebuf, sizeof(ebuf), 1000);
        CHECK(ebuf[0] == 0);
        CHECK(hs_get_request_info(conn)->content_length > 0);
        // ebuf now serves as the body buffer. Only nine characters are compared, so it needs no
        // terminator. The check relies on test/ having no index.html.
        hs_read(conn, ebuf, sizeof(ebuf));
        CHECK(!strncmp(ebuf, "Error 404", 9));
        hs_close_connection(conn);
    }

    if (ctx != NULL)
        hs_stop(ctx);
}

void test_hs_websocket_client_connect(int use_ssl) {
    struct hs_connection *conn;
    struct hs_context *ctx;
    char ebuf[100], origin[300];
    int port = atoi(use_ssl ? HTTPS_PORT : HTTP_PORT);
    int public_port = use_ssl ? 443 : 80;

    CHECK((ctx = hs_start(&CALLBACKS, NULL, OPTIONS)) != NULL);
    // Port 0 cannot be connected to, so the call must return NULL; the same request on the real
    // port then has to succeed.
    CHECK(hs_connect_websocket_client("localhost", 0, use_ssl, ebuf, sizeof(ebuf), "/",
                                      "http://localhost", websocket_data_handler, NULL,
                                      NULL) == NULL);
    CHECK((conn = hs_connect_websocket_client("localhost", port, use_ssl, ebuf, sizeof(ebuf), "/",
                                              "http://localhost", websocket_data_handler, NULL,
                                              NULL)) != NULL);
    // Each connection is closed again, so that no reader thread outlives the test.
    if (conn != NULL)
        hs_close_connection(conn);

    const char *web_host = public_ws_web_host();
    const char *echo_host = public_ws_echo_host();
    // Both names must resolve, because the checks below use the web host for the origin as well as
    // for a connection of its own.
    if (resolves(web_host) && resolves(echo_host)) {
        snprintf(origin, sizeof(origin), "http://%s", web_host);
        // An ordinary web site is expected to refuse the WebSocket handshake, so NULL is the good
        // result. Should it accept after all, the connection is closed all the same.
        CHECK((conn = hs_connect_websocket_client(web_host, public_port, use_ssl, ebuf,
                                                  sizeof(ebuf), "/", origin, websocket_data_handler,
                                                  NULL, NULL)) == NULL);
        if (conn != NULL)
            hs_close_connection(conn);
        CHECK(hs_connect_websocket_client(echo_host, 0, use_ssl, ebuf, sizeof(ebuf), "/", origin,
                                          websocket_data_handler, NULL, NULL) == NULL);
        CHECK((conn = hs_connect_websocket_client(echo_host, public_port, use_ssl, ebuf,
                                                  sizeof(ebuf), "/", origin, websocket_data_handler,
                                                  NULL, NULL)) != NULL);
        if (conn != NULL)
            hs_close_connection(conn);
    } else {
        printf("Skipping the online WebSocket checks: cannot resolve \"%s\" "
               "(TAVRIN_TEST_WS_WEB_HOST) or \"%s\" (TAVRIN_TEST_WS_ECHO_HOST)\n",
               web_host, echo_host);
    }

    if (ctx != NULL)
        hs_stop(ctx);
}

void test_upload_body() {
    struct hs_context *ctx;
    char *file_data, *post_data = NULL;
    int file_len, post_data_len;
    static const char *boundary = "OOO___MY_BOUNDARY___OOO";

    CHECK((ctx = hs_start(&CALLBACKS, NULL, OPTIONS)) != NULL);
    file_data = read_file(SOURCE_FIXTURE, &file_len);
    CHECK(file_data != NULL);
    if (file_data != NULL) {
        // No buffer is offered, so alloc_printf has to allocate one, which is freed below. The
        // file data has no terminator, so its length is passed along with it.
        post_data_len = alloc_printf(&post_data, 0,
                                     "--%s\r\n"
                                     "Content-Disposition: form-data; "
                                     "name=\"file\"; "
                                     "filename=\"%s\"\r\n\r\n"
                                     "%.*s\r\n"
                                     "--%s--\r\n",
                                     boundary, "upload_test.txt", file_len, file_data, boundary);
        CHECK(post_data_len > 0);
        free(post_data);
        free(file_data);
    }
    if (ctx != NULL)
        hs_stop(ctx);
}

// Real multipart uploads (curl -F) of one and of two files to the "/upload" branch, whose
// upload_cb compares each stored file with the file curl sent.
void test_upload_with_curl() {
    static const char *uploads[] = {
        "-F 'file=@../src/tavrin.cpp;filename=upload_test.txt' "
        "'http://127.0.0.1:" HTTP_PORT "/upload?1'",
        "-F 'file=@../include/tavrin.h;filename=upload_test.txt' "
        "-F 'file2=@../README.md;filename=upload_test2.txt' "
        "'http://127.0.0.1:" HTTP_PORT "/upload?2'",
    };
    struct hs_context *ctx;
    char cmd[512], out[128];

    // The shell's exit status tells whether curl exists. This comes before the server start, so
    // the early return has nothing to stop.
    if (system("command -v curl >/dev/null 2>&1") != 0) {
        printf("Skipping the curl uploads: curl is not installed\n");
        return;
    }
    CHECK((ctx = hs_start(&CALLBACKS, NULL, OPTIONS)) != NULL);
    if (ctx == NULL)
        return;
    for (int i = 0; i < 2; i++) {
        // The time limit keeps a stuck upload from hanging the whole run, and -s leaves only the
        // server's answer on the output.
        snprintf(cmd, sizeof(cmd), "curl -s --max-time 20 %s", uploads[i]);
        FILE *p = popen(cmd, "r");
        CHECK(p != NULL);
        if (p == NULL)
            continue;
        // Reads until curl closes its output or 127 bytes have come, which leaves room for the
        // terminator that strcmp needs.
        size_t n = fread(out, 1, sizeof(out) - 1, p);
        out[n] = '\0';
        pclose(p);
        CHECK(!strcmp(out, "upload successful"));
    }
    remove("upload_test2.txt");
    hs_stop(ctx);
}

void test_request_replies() {
    // Asks for bytes 3 to 5 of the file. Only the arrival of an answer is checked, not its status
    // or body.
    static const char *tests[] = {"GET hello.txt HTTP/1.0\r\nRange: bytes=3-5\r\n\r\n", NULL};
    static const struct {
        const char *port;
        int use_ssl;
    } passes[] = {{HTTP_PORT, 0}, {HTTPS_PORT, 1}};
    char ebuf[100];
    for (const auto &pass : passes) {
        struct hs_context *ctx;
        struct hs_connection *conn;
        CHECK((ctx = hs_start(&CALLBACKS, NULL, OPTIONS)) != NULL);
        for (int i = 0; tests[i] != NULL; i++) {
            CHECK((conn = hs_download("localhost", atoi(pass.port), pass.use_ssl, ebuf,
                                      sizeof(ebuf), "%s", tests[i])) != NULL);
            if (conn != NULL)
                hs_close_connection(conn);
        }
        if (ctx != NULL)
            hs_stop(ctx);
    }
}

void test_api_calls() {
    char ebuf[100], request[200];
    struct hs_callbacks callbacks;
    struct hs_connection *conn;
    struct hs_context *ctx;

    // The doubled percent sign puts "%20" into the request. The two blanks after "Host:", the bare
    // newline and the lower-case header name make the parser accept loose forms. The body is
    // longer than its stated length of 3.
    snprintf(request, sizeof(request),
             "POST /?a=%%20&b=&c=xx HTTP/1.0\r\n"
             "Host:  %s\n"
             "content-length: 3\r\n"
             "\r\n"
             "b=123456",
             API_TEST_HOST);
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.begin_request = api_callback;
    // The 123 is only a marker that the server hands back as user_data; it is never used as an
    // address.
    CHECK((ctx = hs_start(&callbacks, (void *)123, OPTIONS)) != NULL);
    CHECK((conn = hs_download("localhost", atoi(HTTP_PORT), 0, ebuf, sizeof(ebuf), "%s",
                              request)) != NULL);
    if (conn != NULL)
        hs_close_connection(conn);
    if (ctx != NULL)
        hs_stop(ctx);
}

} // namespace

int main(void) {
    char buffer[512];
    FILE *fp;
    struct hs_context *ctx;

    printf("Tavrin %s unit test\n", hs_version());
    if (getcwd(buffer, sizeof(buffer)) == NULL)
        buffer[0] = '\0';
    printf("Test directory is \"%s\"\n", buffer);

    // A missing fixture is only reported here, which explains the failed checks that follow when
    // the program runs in the wrong directory.
    if ((fp = fopen("hello.txt", "r")) == NULL) {
        printf("Error: Test directory does not contain hello.txt\n");
    } else {
        fclose(fp);
    }
    if ((fp = fopen(SOURCE_FIXTURE, "r")) == NULL) {
        printf("Error: Test directory does not contain %s\n", SOURCE_FIXTURE);
    } else {
        fclose(fp);
    }

    // These tests need no server and come first, so a broken helper shows up before the server
    // tests that depend on it.
    test_parse_port_string();
    test_strcasestr();
    test_alloc_printf();
    test_base64_encode();
    test_match_prefix();
    test_remove_double_dots();
    test_should_keep_alive();
    test_parse_http_message();
    test_hs_get_var();
    test_set_throttle();
    test_next_option();
    test_hs_stat();
    test_skip_quoted();
    test_url_decode();
    test_hs_get_cookie();
    test_strtoll();
    test_md5();

    // Start and stop a server without callbacks.
    CHECK((ctx = hs_start(NULL, NULL, OPTIONS)) != NULL);
    // Lets the server run for a moment, so that more than an immediate stop is tried.
    sleep(1);
    if (ctx != NULL)
        hs_stop(ctx);

    fetch_data = (char *)malloc(fetch_data_size);
    // Fills the buffer with the letters a to j over and over, so shifted or lost bytes show up in
    // the comparison.
    for (int i = 0; i < fetch_data_size; i++)
        fetch_data[i] = 'a' + i % 10;

    // Callbacks that are not set below must be NULL.
    memset(&CALLBACKS, 0, sizeof(CALLBACKS));
    CALLBACKS.begin_request = begin_request_handler_cb;
    CALLBACKS.log_message = log_message_cb;
    CALLBACKS.open_file = open_file_cb;
    CALLBACKS.upload = upload_cb;

    // Each test starts and stops its own server on the same ports, so they have to run one after
    // another.
    test_hs_download(0);
    test_hs_download(1);
    test_hs_websocket_client_connect(0);
    test_hs_websocket_client_connect(1);
    test_upload_body();
    test_upload_with_curl();
    test_request_replies();
    test_api_calls();

    // The last server has stopped by now, so no worker thread can still be reading the buffer.
    free(fetch_data);

    printf("TOTAL TESTS: %d, FAILED: %d\n", s_total_tests.load(), s_failed_tests.load());
    return s_failed_tests == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
