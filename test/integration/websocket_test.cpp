// WebSocket against running servers: the upgrade answer, bad input that must leave the server
// and its other connections unharmed, writers on several threads over plain and TLS
// connections, the library's client and its close paths, and python3-websockets as the peer
// of the echo example and as the server the library's client talks to.
#include "test_util.h"
#include "websocket/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace websocket_test {

using namespace tavrin;
using test_util::cert_path;
using test_util::connect_to;
using test_util::recv_all;
using test_util::send_all;
using test_util::TestServer;

namespace {

// ---- the server side used here: an echo with a few test paths ----

std::mutex g_mutex;
// These three are written by server threads and read by the tests, under g_mutex on both sides.
// Nothing resets them between tests, so each holds whatever the last event left.
std::string g_reader_thread_name; // name of the thread that delivered the last frame
std::string g_origin;             // Origin header of the last upgrade ("-" when absent)
std::string g_closed_uri;         // URI of the last connection closed

// Only /plain is answered here. For any other path 0 hands the request back to the library, which
// is where the 404 for /nokey comes from.
int answer_plain(hs_connection *conn) {
    const hs_request_info *ri = hs_get_request_info(conn);
    if (strcmp(ri->uri, "/plain") == 0) {
        hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        return 1;
    }
    return 0;
}

// The result is nonzero for /refuse alone, and nonzero turns the upgrade down. The Origin is
// recorded before that, with "-" standing for an absent header so that it differs from an empty
// one.
int on_connect(hs_connection *conn) {
    const char *origin = hs_get_header(conn, "Origin");
    std::lock_guard<std::mutex> lock(g_mutex);
    g_origin = origin ? origin : "-";
    return strcmp(hs_get_request_info(conn)->uri, "/refuse") == 0;
}

// Sends a frame as soon as the upgrade is done. A client may receive it in the same read as the
// 101 answer and must not lose it.
void on_ready(hs_connection *conn) {
    if (strcmp(hs_get_request_info(conn)->uri, "/greet") == 0)
        hs_websocket_write(conn, HS_WEBSOCKET_OPCODE_TEXT, "welcome", 7);
}

// Answers every frame and asks for more by returning 1. A close frame is answered with its
// two-byte code only, without the reason text, or with an empty payload if it had no code. A ping
// becomes a pong with the same payload, and the rest goes back under its own opcode.
int echo(hs_connection *conn, int bits, char *data, size_t len) {
    char name[16] = "";
    // The kernel writes at most 16 bytes, NUL included, and names the calling thread, so the name
    // is that of the thread delivering this frame.
    prctl(PR_GET_NAME, name, 0, 0, 0);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reader_thread_name = name;
    }
    // The low four bits are the opcode; the final-fragment bit 0x80 is dropped, so 0x81 gives 1, a
    // text frame.
    int opcode = bits & 0x0f;
    if (opcode == HS_WEBSOCKET_OPCODE_TEXT && len == 6 && memcmp(data, "whoami", 6) == 0) {
        // The request record outlives the receive buffer of a parked connection.
        const hs_request_info *ri = hs_get_request_info(conn);
        // A null query string is written as "". For "/whoami?x=1" with Host localhost the reply is
        // "/whoami?x=1 localhost".
        std::string me = std::string(ri->uri) + "?" + (ri->query_string ? ri->query_string : "") +
                         " " + hs_get_header(conn, "Host");
        hs_websocket_write(conn, opcode, me.data(), me.size());
    } else if (opcode == HS_WEBSOCKET_OPCODE_CONNECTION_CLOSE)
        hs_websocket_write(conn, opcode, data, len >= 2 ? 2 : 0);
    else if (opcode == HS_WEBSOCKET_OPCODE_PING)
        hs_websocket_write(conn, HS_WEBSOCKET_OPCODE_PONG, data, len);
    else
        hs_websocket_write(conn, opcode, data, len);
    return 1;
}

// Each close overwrites the last one, so a test that waits for a certain URI has to poll for it.
void on_close(hs_connection *conn) {
    const char *uri = hs_get_request_info(conn)->uri;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_closed_uri = uri ? uri : "-";
}

hs_callbacks echo_callbacks() {
    // Value-initialised, so the callbacks not set below are null.
    hs_callbacks cb{};
    cb.connection_close = on_close;
    cb.begin_request = answer_plain;
    cb.websocket_connect = on_connect;
    cb.websocket_ready = on_ready;
    cb.websocket_data = echo;
    cb.log_message = TestServer::collect_log;
    return cb;
}

// A plain and a TLS port.
struct EchoServer {
    TestServer server;
    // Both listeners must have come up; the size check turns a missing TLS port into a failed
    // start and not a bad index later on.
    bool start(int threads = 8) {
        hs_callbacks cb = echo_callbacks();
        return server.start({"listening_ports", "127.0.0.1:0,127.0.0.1:0s", "ssl_certificate",
                             cert_path(), "num_threads", std::to_string(threads)},
                            &cb) &&
               server.ports.size() == 2;
    }
    int port(int use_ssl = 0) const { return server.port(use_ssl ? 1 : 0); }
};

// ---- a raw peer ----

const unsigned char kKey[4] = {0x11, 0x22, 0x33, 0x44};

// Builds a masked frame, as a client must send it. flags is the whole first byte, so a test can
// also set bits no valid frame has, such as 0xf1 with its reserved bits.
std::string client_frame(int flags, const std::string &payload) {
    std::string f(1, (char)flags);
    size_t n = payload.size();
    // The length takes the shortest of three forms. 5 bytes give 0x85, the mask bit plus the
    // length itself.
    if (n < 126) {
        f += (char)(0x80 | n);
    } else if (n <= 0xffff) {
        // 126 announces a 16-bit length, high byte first: 300 is sent as 0xfe 0x01 0x2c.
        f += (char)(0x80 | 126);
        f += (char)(n >> 8);
        f += (char)n;
    } else {
        // 127 announces a 64-bit length, high byte first. The cast to uint64_t keeps the shift by
        // 56 valid even where size_t is narrower.
        f += (char)(0x80 | 127);
        for (int i = 7; i >= 0; i--)
            f += (char)((uint64_t)n >> (8 * i));
    }
    f.append((const char *)kKey, 4);
    // The mask key repeats every four bytes, counted from the start of the payload and not of the
    // frame.
    for (size_t i = 0; i < n; i++)
        f += (char)(payload[i] ^ kKey[i % 4]);
    return f;
}

// extra is a run of whole header lines, each with its CRLF, or "" to leave the key out. Another
// version is passed to provoke a refusal.
std::string upgrade_request(const std::string &path, const std::string &extra,
                            const char *version = "13") {
    return "GET " + path +
           " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + extra +
           "Sec-WebSocket-Version: " + version + "\r\n\r\n";
}
const char kKeyHeader[] = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Reads the answer head (up to the empty line) byte by byte, so no frame byte is taken.
std::string read_head(int s) {
    std::string head;
    char c;
    // A close or an error also ends the loop. The head is then cut or empty, and the callers see
    // it in the status.
    while (head.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1)
        head += c;
    return head;
}

bool recv_exact(int s, std::string *out, size_t n) {
    out->clear();
    char buf[65536];
    while (out->size() < n) {
        // Asks for no more than is still missing, so the start of the next frame stays in the
        // socket. With n at 0 nothing is read and the result is true, which an empty payload
        // relies on.
        ssize_t r = recv(s, buf, std::min(sizeof(buf), n - out->size()), 0);
        if (r <= 0)
            return false;
        out->append(buf, (size_t)r);
    }
    return true;
}

// Reads one server frame; false when the connection ended first.
bool read_frame(int s, int *flags, std::string *payload) {
    std::string h;
    if (!recv_exact(s, &h, 2))
        return false;
    *flags = (unsigned char)h[0];
    // The top bit is the mask flag and no part of the length. The values 126 and 127 only say that
    // 2 or 8 more bytes hold the real one.
    uint64_t len = (unsigned char)h[1] & 0x7f;
    int len_bytes = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (len_bytes > 0) {
        std::string ext;
        if (!recv_exact(s, &ext, (size_t)len_bytes))
            return false;
        len = 0;
        // Built high byte first: 0x01 0x2c becomes 300. The cast keeps a byte above 0x7f from
        // being sign-extended into the bits already read.
        for (char c : ext)
            len = (len << 8) | (unsigned char)c;
    }
    return recv_exact(s, payload, (size_t)len);
}

// A WebSocket opened on a raw socket; -1 when the server did not switch protocols.
int open_raw(int port, const std::string &path = "/") {
    int s = connect_to(port);
    if (s < 0)
        return -1;
    send_all(s, upgrade_request(path, kKeyHeader));
    // read_head stops right after the empty line, so a frame sent straight after the 101 is still
    // there for read_frame.
    if (test_util::status_of(read_head(s)) != 101) {
        close(s);
        return -1;
    }
    return s;
}

// Sends a text frame and expects it back.
bool echoes(int s, const std::string &text) {
    if (!send_all(s, client_frame(0x81, text)))
        return false;
    int flags = 0;
    std::string got;
    // The flags are compared as a whole byte, so a reply of another type, or one split into
    // fragments, does not count as an echo.
    return read_frame(s, &flags, &got) && flags == 0x81 && got == text;
}

// The code is the first two payload bytes, high byte first: 0x03 0xe8 is 1000. A payload too short
// to hold one gives -1.
int close_code(const std::string &payload) {
    return payload.size() >= 2 ? ((unsigned char)payload[0] << 8) | (unsigned char)payload[1] : -1;
}

TEST(WebSocketServer, HandshakeAnswersTheKeyAndFramesEchoOnAWsockThread) {
    EchoServer es;
    ASSERT_TRUE(es.start());
    int s = connect_to(es.port());
    ASSERT_GE(s, 0);
    // Mixed-case Upgrade and a Connection list are recognised (substring tests, any case).
    send_all(s, "GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: WebSocket\r\n"
                "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string head = read_head(s);
    EXPECT_EQ(test_util::status_of(head), 101);
    // RFC 6455 1.3's example key and answer.
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos);
    EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos);
    // The two sizes use two forms of the length: 5 bytes fit the 7-bit one, 5000 need the 16-bit
    // one.
    EXPECT_TRUE(echoes(s, "Hello"));
    EXPECT_TRUE(echoes(s, std::string(5000, 'q')));
    {
        // Read after the echoes have come back, so the name stored is that of the thread that
        // delivered the last of them.
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_reader_thread_name, "tavrin-wsock");
    }
    // A close frame is answered by the application and ends the exchange.
    send_all(s, client_frame(0x88, std::string("\x03\xe8", 2)));
    int flags = 0;
    std::string got;
    ASSERT_TRUE(read_frame(s, &flags, &got));
    EXPECT_EQ(flags, 0x88);
    EXPECT_EQ(close_code(got), 1000);
    // Empty means that no byte followed the close answer before the connection ended.
    EXPECT_EQ(recv_all(s), "");
    close(s);
}

TEST(WebSocketServer, UpgradeRequestsThatAreNotWebSockets) {
    EchoServer es;
    ASSERT_TRUE(es.start());
    // Without a key the request is no handshake and goes the ordinary way, where no one knows
    // /nokey. A wrong version is told so with 426. A refusal by the callback sends nothing, which
    // shows as status 0.
    const struct {
        const char *name;
        std::string request;
        int status; // 0: no answer at all
    } cases[] = {
        {"no key: an ordinary request", upgrade_request("/nokey", ""), 404},
        {"version 8", upgrade_request("/", kKeyHeader, "8"), 426},
        {"refused by websocket_connect", upgrade_request("/refuse", kKeyHeader), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = test_util::raw_request(es.port(), c.request);
        EXPECT_EQ(test_util::status_of(answer), c.status);
        if (c.status == 0) {
            EXPECT_EQ(answer, "");
        }
    }
}

TEST(WebSocketServer, BadInputEndsOnlyItsOwnConnection) {
    EchoServer es;
    ASSERT_TRUE(es.start());
    // 0x82 is a final binary frame and 0xff a masked one with a 64-bit length, here 0x10 followed
    // by five zero bytes, which is 2^44. No payload follows, so the server has to decide on the
    // header alone. The explicit size of 10 is needed because the literal contains NULs.
    std::string huge = std::string("\x82\xff\x00\x00\x10\x00\x00\x00\x00\x00", 10) +
                       std::string((const char *)kKey, 4);
    // The length is 0x8000000000000005 and five payload bytes do follow. A server that dropped the
    // top bit would see a proper frame and echo it, and the case would fail.
    std::string top_bit = std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x05", 10) +
                          std::string((const char *)kKey, 4) + "abcde";
    std::string thousand;
    for (int i = 0; i < 1000; i++)
        thousand += client_frame(0x81, "f" + std::to_string(i));
    const struct {
        const char *name;
        std::string bytes;
        bool one_byte_at_a_time;
        int frames_back; // echoes expected before the end
        int close_code;  // close frame expected from the server (0: none)
        bool ends;       // the server ends the connection
        const char *log; // a log line expected
    } cases[] = {
        {"reserved bits set", client_frame(0xf1, "x"), false, 0, 1002, true, nullptr},
        {"64-bit length with the top bit", top_bit, false, 0, 1002, true, nullptr},
        {"16 TiB announced", huge, false, 0, 1009, true, "exceeds the"},
        {"header split into single bytes", client_frame(0x81, std::string(300, 'h')), true, 1, 0,
         false, nullptr},
        {"1000 frames in one write", thousand, false, 1000, 0, false, nullptr},
        {"closes mid-payload", client_frame(0x82, std::string(3000, 'p')).substr(0, 1000), false, 0,
         0, true, "Websocket pull failed"},
    };
    // Opened before the first case and used after each, so damage done to another connection is
    // noticed at the case that caused it.
    int bystander = open_raw(es.port());
    ASSERT_GE(bystander, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int s = open_raw(es.port());
        ASSERT_GE(s, 0);
        // The pause after each byte makes it likely that the server wakes with an incomplete
        // header. For 300 bytes the header is 8 bytes long: two, two for the length and four for
        // the mask.
        if (c.one_byte_at_a_time) {
            for (char b : c.bytes) {
                send_all(s, std::string(1, b));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        } else {
            send_all(s, c.bytes);
        }
        // Holds for the mid-payload case alone; the 16 TiB case also expects a log line but has a
        // close code to wait for. Only the sending side is shut, so the end of the connection can
        // still be read below.
        if (c.log != nullptr && !c.close_code)
            shutdown(s, SHUT_WR); // the peer goes away in the middle of the frame
        int got_frames = 0, flags = 0, code = 0;
        std::string payload;
        // Echoes come first in the stream and have to be taken out before a close frame or the end
        // can be checked.
        while (got_frames < c.frames_back && read_frame(s, &flags, &payload))
            got_frames++;
        EXPECT_EQ(got_frames, c.frames_back);
        if (c.close_code) {
            ASSERT_TRUE(read_frame(s, &flags, &payload));
            EXPECT_EQ(flags, 0x88);
            code = close_code(payload);
            EXPECT_EQ(code, c.close_code);
        }
        // A connection that ends must send nothing more after the frames read above. One that goes
        // on has to echo a new frame, which also shows that the server kept its place in the
        // stream.
        if (c.ends) {
            EXPECT_EQ(recv_all(s), "");
        } else {
            EXPECT_TRUE(echoes(s, "still here"));
        }
        close(s);
        // The server and its other connections carry on.
        EXPECT_TRUE(echoes(bystander, "bystander"));
        EXPECT_EQ(test_util::status_of(test_util::raw_request(
                      es.port(), "GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n")),
                  200);
        if (c.log != nullptr) {
            // The log line comes from a server thread and may be later than the end of the
            // connection, so up to a second is allowed for it.
            for (int i = 0; i < 100 && !test_util::log_contains(c.log); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(test_util::log_contains(c.log));
        }
    }
    close(bystander);
}

TEST(WebSocketServer, OpenWebSocketsHoldNoWorkerBetweenFrames) {
    EchoServer es;
    // If an open WebSocket kept its worker, the two would be used up after two connections and the
    // later upgrades or echoes would hang.
    ASSERT_TRUE(es.start(2)); // two workers, many more WebSockets
    std::vector<int> socks;
    for (int i = 0; i < 12; i++) {
        int s = open_raw(es.port());
        ASSERT_GE(s, 0) << i;
        socks.push_back(s);
    }
    // In the second round every socket has been idle while the other eleven were served, so each
    // is woken again after a wait.
    for (int round = 0; round < 2; round++)
        for (size_t i = 0; i < socks.size(); i++)
            EXPECT_TRUE(echoes(socks[i], "ws " + std::to_string(i))) << i;
    // A frame split across two writes with the connection parked in between.
    std::string f = client_frame(0x82, std::string(3000, 's'));
    // The header of a 3000-byte frame is 8 bytes long, so this cut falls inside the mask key, one
    // byte short of a full header.
    send_all(socks[0], f.substr(0, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_all(socks[0], f.substr(7));
    int flags = 0;
    std::string got;
    ASSERT_TRUE(read_frame(socks[0], &flags, &got));
    EXPECT_EQ(got, std::string(3000, 's'));
    // Twelve WebSockets are open on two workers, and an ordinary request still finds one free.
    EXPECT_EQ(test_util::status_of(test_util::raw_request(
                  es.port(), "GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n")),
              200);
    // The request record is still readable after parking, and in the close callback.
    int me = open_raw(es.port(), "/whoami?x=1");
    ASSERT_GE(me, 0);
    // Leaves the connection idle long enough to be parked before its request record is asked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_all(me, client_frame(0x81, "whoami"));
    ASSERT_TRUE(read_frame(me, &flags, &got));
    EXPECT_EQ(got, "/whoami?x=1 localhost");
    send_all(me, client_frame(0x88, std::string("\x03\xe8", 2)));
    ASSERT_TRUE(read_frame(me, &flags, &got));
    EXPECT_EQ(recv_all(me), "");
    close(me);
    // The close callback runs on a server thread and may come after the peer has seen the end, so
    // it is polled for up to a second. The lock is released before each sleep so that the callback
    // can get in.
    for (int i = 0; i < 100; i++) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_closed_uri == "/whoami")
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_closed_uri, "/whoami");
    }
    // Stopping closes the parked WebSockets.
    auto t0 = test_util::Clock::now();
    // Called while the client sockets are all still open, so it is the server that has to end
    // them.
    es.server.stop();
    EXPECT_LT(test_util::seconds_since(t0), 5.0);
    // One deadline for all the sockets together, not three seconds for each.
    auto deadline = test_util::Clock::now() + std::chrono::seconds(3);
    for (int s : socks) {
        EXPECT_EQ(test_util::rest_until_close(s, deadline), "");
        close(s);
    }
}

// ---- the library's client ----

struct ClientRecord {
    // Guards frames, which the reader thread fills while the test looks at it. The counters are
    // atomic because they are read without the lock.
    std::mutex mutex;
    std::vector<std::string> frames;
    std::atomic<int> closes{0};
    // What client_data returns for each frame; 0 tells the library to stop reading.
    std::atomic<int> answer{1};
    pthread_t close_thread{};
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    // Checks every 5 ms, so 10000 ms are up to 2000 tries. The count after the loop decides, so a
    // frame that came during the last sleep is still seen.
    bool wait_for(size_t n, int ms = 10000) {
        for (int i = 0; i < ms / 5 && count() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return count() >= n;
    }
};

// The record is the last argument of hs_connect_websocket_client and comes back as the user data
// of the connection's context.
ClientRecord *record_of(hs_connection *conn) {
    return static_cast<ClientRecord *>(hs_get_user_data(hs_get_context(conn)));
}

int client_data(hs_connection *conn, int bits, char *data, size_t len) {
    ClientRecord *r = record_of(conn);
    std::lock_guard<std::mutex> lock(r->mutex);
    // Stored as the whole first byte in decimal, a colon and the payload: 0x81 gives
    // "129:welcome", 0x82 starts with "130:" and 0x88 with "136:". The payload is copied, so it
    // does not depend on the library's buffer.
    r->frames.push_back(std::to_string(bits) + ":" + std::string(data, len));
    return r->answer.load();
}

void client_closed(hs_connection *conn) {
    ClientRecord *r = record_of(conn);
    // Set before the counter goes up, so whoever sees closes at 1 can rely on the thread being
    // recorded.
    r->close_thread = pthread_self();
    r->closes++;
}

hs_connection *connect_client(int port, int use_ssl, const char *path, ClientRecord *r,
                              const char *origin = "http://localhost", char *ebuf = nullptr) {
    // The length passed below is a fixed 100, so a caller's own ebuf must be at least that large.
    char local[100];
    if (ebuf == nullptr)
        ebuf = local;
    return hs_connect_websocket_client("localhost", port, use_ssl, ebuf, 100, path, origin,
                                       client_data, client_closed, r);
}

TEST(WebSocketClient, RefusalsGiveNoConnection) {
    EchoServer es;
    ASSERT_TRUE(es.start());
    ClientRecord r;
    char ebuf[100];
    EXPECT_EQ(connect_client(0, 0, "/", &r, "http://localhost", ebuf), nullptr);
    EXPECT_NE(strstr(ebuf, "connect(localhost:0)"), nullptr) << ebuf;
    // An ordinary answer to the upgrade request: no connection, and no message either.
    EXPECT_EQ(connect_client(es.port(), 0, "/plain", &r, "http://localhost", ebuf), nullptr);
    EXPECT_STREQ(ebuf, "");
    // The close callback belongs to connections that were made; a refused one must not call it.
    EXPECT_EQ(r.closes.load(), 0);
}

TEST(WebSocketClient, OriginFirstFrameAndEchoesOverPlainAndTls) {
    EchoServer es;
    ASSERT_TRUE(es.start());
    for (int use_ssl = 0; use_ssl < 2; use_ssl++) {
        SCOPED_TRACE(use_ssl ? "TLS" : "plain");
        // The cast gives both list elements the type const char *, without which the loop's list
        // would have no common type. A null origin leaves the header out, which on_connect records
        // as "-".
        for (const char *origin : {"http://localhost", (const char *)nullptr}) {
            // A new record for each connection, so its frames and closes start from nothing. It
            // has to live until hs_close_connection has returned.
            ClientRecord r;
            hs_connection *conn = connect_client(es.port(use_ssl), use_ssl, "/greet", &r, origin);
            ASSERT_NE(conn, nullptr);
            {
                // The server runs on_connect before it sends the 101, so the value is already
                // there when the client's connect call returns.
                std::lock_guard<std::mutex> lock(g_mutex);
                EXPECT_EQ(g_origin, origin ? origin : "-");
            }
            // The frame sent right behind the 101 answer.
            ASSERT_TRUE(r.wait_for(1));
            // More than 65535 bytes, so the frame and its echo both need the 64-bit length. The
            // write returns the size of the payload, not counting the header.
            std::string big(100000, 'b');
            EXPECT_EQ(hs_websocket_write(conn, HS_WEBSOCKET_OPCODE_BINARY, big.data(), big.size()),
                      (int)big.size());
            ASSERT_TRUE(r.wait_for(2));
            {
                std::lock_guard<std::mutex> lock(r.mutex);
                EXPECT_EQ(r.frames[0], "129:welcome");
                EXPECT_EQ(r.frames[1], "130:" + big);
            }
            hs_close_connection(conn);
            // Exactly 1 straight after the call, with no waiting: the close callback has run by
            // the time hs_close_connection returns.
            EXPECT_EQ(r.closes.load(), 1);
        }
    }
}

TEST(WebSocketClient, WritersOnSeveralThreadsKeepFramesWhole) {
    EchoServer es;
    ASSERT_TRUE(es.start());
    for (int use_ssl = 0; use_ssl < 2; use_ssl++) {
        SCOPED_TRACE(use_ssl ? "TLS" : "plain");
        ClientRecord r;
        hs_connection *conn = connect_client(es.port(use_ssl), use_ssl, "/", &r);
        ASSERT_NE(conn, nullptr);
        const int kPerThread = 200;
        std::vector<std::thread> writers;
        for (int t = 0; t < 3; t++) {
            writers.emplace_back([conn, t] {
                for (int i = 0; i < kPerThread; i++) {
                    // Each writer has its own letter and length: 1000 times "a", 1037 times "b"
                    // and 1074 times "c".
                    std::string msg(1000 + 37 * t, (char)('a' + t));
                    hs_websocket_write(conn, HS_WEBSOCKET_OPCODE_TEXT, msg.data(), msg.size());
                }
            });
        }
        for (auto &w : writers)
            w.join();
        // All 600 echoes must come back. Bytes of two frames mixed on the way out would break the
        // framing or the payload at the server.
        EXPECT_TRUE(r.wait_for(3 * kPerThread));
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            for (const auto &f : r.frames) {
                // Drops the "129:" in front of the payload.
                std::string body = f.substr(4);
                ASSERT_FALSE(body.empty());
                // The first letter tells the writer, and with it the length. A frame starting with
                // "b" must be 1037 times "b", so a piece of another writer's frame changes either
                // the letters or the size.
                int t = body[0] - 'a';
                EXPECT_EQ(body, std::string(1000 + 37 * t, body[0]));
            }
        }
        hs_close_connection(conn);
    }
}

TEST(WebSocketClient, ReadingEndsByCallbackByServerAndByClose) {
    EchoServer es;
    ASSERT_TRUE(es.start());
    for (int use_ssl = 0; use_ssl < 2; use_ssl++) {
        SCOPED_TRACE(use_ssl ? "TLS" : "plain");
        {
            // The data callback returns 0: the reader ends and the close callback runs once.
            ClientRecord r;
            // Set before connecting, because the greeting may arrive before the connect call has
            // returned.
            r.answer = 0;
            hs_connection *conn = connect_client(es.port(use_ssl), use_ssl, "/greet", &r);
            ASSERT_NE(conn, nullptr);
            for (int i = 0; i < 2000 && r.closes.load() == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(r.closes.load(), 1);
            hs_close_connection(conn);
            // The callback already ran when the reader ended, and closing the connection
            // afterwards must not run it again.
            EXPECT_EQ(r.closes.load(), 1);
        }
        {
            // Closing while the reader waits inside a read: it is stopped and joined first.
            ClientRecord r;
            hs_connection *conn = connect_client(es.port(use_ssl), use_ssl, "/", &r);
            ASSERT_NE(conn, nullptr);
            // Gives the reader time to settle in its blocking read, the state in which closing has
            // to wake it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto t0 = test_util::Clock::now();
            hs_close_connection(conn);
            EXPECT_LT(test_util::seconds_since(t0), 5.0);
            EXPECT_EQ(r.closes.load(), 1);
            // The callback has to run on the library's own thread and not inside the caller's
            // hs_close_connection.
            EXPECT_FALSE(pthread_equal(r.close_thread, pthread_self()));
        }
    }
}

// ---- python3-websockets as the peer ----

// A python that has the websockets package, or "".
std::string python_with_websockets() {
    // Takes the system's python first and then the one on the PATH. Importing the package is the
    // test itself, so a missing python and a missing package both fail it.
    for (const char *py : {"/usr/bin/python3", "python3"}) {
        int status = -1;
        test_util::run(std::string(py) + " -c 'import websockets' 2>/dev/null", &status);
        if (status == 0)
            return py;
    }
    return "";
}

// The script plays either side, chosen by its first argument: "client" with a URL, or "server".
const std::string kPeer = std::string(TAVRIN_SOURCE_DIR) + "/test/integration/ws_peer.py";

// A child process whose standard output is read line by line.
struct Child {
    // Stays at -1 while there is no child to wait for; wait() and the destructor both test it.
    pid_t pid = -1;
    FILE *out = nullptr;
    bool start(const std::vector<std::string> &argv) {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            // Makes the pipe the child's standard output. Both original descriptors are closed
            // then, so descriptor 1 is the only write end left in the child.
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            // execvp wants an array of pointers with a null at its end. They point into argv's own
            // strings, which live until the new program replaces this process.
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only if execvp failed. _exit skips the exit handlers and the stdio buffers
            // copied from the test process, which would otherwise be flushed twice. 127 is the
            // shell's code for a command not found.
            _exit(127);
        }
        // The parent has to give up its write end, or line() would wait forever after the child
        // has exited and never see the end of the output.
        close(fds[1]);
        out = fdopen(fds[0], "r");
        return pid > 0 && out != nullptr;
    }
    std::string line() {
        // Blocks until a line or the end of the output comes. The end gives "", the same as an
        // empty line does.
        char buf[512];
        if (out == nullptr || fgets(buf, sizeof(buf), out) == nullptr)
            return "";
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    // The port of the first "listening on port N" line, or 0.
    int port() {
        // Each call uses up one line, so the ports come in the order in which the child prints
        // them.
        std::string l = line();
        int p = 0;
        return sscanf(l.c_str(), "listening on port %d", &p) == 1 ? p : 0;
    }
    int wait() {
        int status = 0;
        // Once the child is reaped its pid may be given to another process, so it is cleared and
        // the destructor sends no signal to it.
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A test that stops early leaves its child running. It is told to end and then waited for, so
    // that neither a process nor a zombie stays behind.
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out != nullptr)
            fclose(out);
    }
};

TEST(WebSocketPython, EchoExampleServesPythonClientsOverWsAndWss) {
    std::string py = python_with_websockets();
    if (py.empty())
        GTEST_SKIP() << "python3 with the websockets package is not installed";
    std::string example = std::string(TAVRIN_BINARY_DIR) + "/websocket_echo";
    if (access(example.c_str(), X_OK) != 0)
        GTEST_SKIP() << "the examples are not built";
    Child server;
    ASSERT_TRUE(server.start({example, "127.0.0.1:0,127.0.0.1:0s", "8", cert_path()}));
    // The two calls run from left to right, and the example has to print the plain port before the
    // TLS one, as in the list it was given.
    int port = server.port(), tls_port = server.port();
    ASSERT_GT(port, 0);
    ASSERT_GT(tls_port, 0);
    for (std::string url : {"ws://127.0.0.1:" + std::to_string(port) + "/",
                            "wss://127.0.0.1:" + std::to_string(tls_port) + "/"}) {
        SCOPED_TRACE(url);
        int status = -1;
        // The time limit keeps a hung client from blocking the test, and 2>&1 puts python's error
        // text into the failure message.
        std::string out =
            test_util::run("timeout 60 " + py + " " + kPeer + " client " + url + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        // Every size, text and binary, then ping and close.
        for (const char *size : {"0", "1", "125", "126", "65535", "65536", "1048576"}) {
            // The sizes lie on both sides of each change of the length form: 125 and 126, then
            // 65535 and 65536. The newline in the pattern matters, since "ok text 1" would
            // otherwise be found in "ok text 125".
            EXPECT_NE(out.find(std::string("ok text ") + size + "\n"), std::string::npos) << out;
            EXPECT_NE(out.find(std::string("ok binary ") + size + "\n"), std::string::npos) << out;
        }
        EXPECT_NE(out.find("ok ping"), std::string::npos) << out;
        EXPECT_NE(out.find("ok close 1000"), std::string::npos) << out;
    }
}

TEST(WebSocketPython, LibraryClientTalksToPythonServer) {
    std::string py = python_with_websockets();
    if (py.empty())
        GTEST_SKIP() << "python3 with the websockets package is not installed";
    Child server;
    ASSERT_TRUE(server.start({py, kPeer, "server"}));
    int port = server.port();
    ASSERT_GT(port, 0);
    ClientRecord r;
    char ebuf[100];
    hs_connection *conn = hs_connect_websocket_client("127.0.0.1", port, 0, ebuf, sizeof(ebuf), "/",
                                                      nullptr, client_data, client_closed, &r);
    ASSERT_NE(conn, nullptr) << ebuf;
    // Waited for before anything is sent, so the greeting is certain to be the first frame in the
    // record.
    ASSERT_TRUE(r.wait_for(1)); // the greeting
    // The python server fails the connection on an unmasked frame: echoes prove masking.
    std::string big(70000, 'm');
    hs_websocket_write(conn, HS_WEBSOCKET_OPCODE_TEXT, "masked", 6);
    hs_websocket_write(conn, HS_WEBSOCKET_OPCODE_BINARY, big.data(), big.size());
    // The greeting and two echoes. The close frame goes out only after they were waited for, so it
    // cannot overtake them in the record.
    EXPECT_TRUE(r.wait_for(3));
    hs_websocket_write(conn, HS_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "\x03\xe8", 2);
    // The peer answers the close and ends the connection, which ends the reader. Waiting for that
    // before hs_close_connection lets the close answer be recorded as the fourth frame.
    for (int i = 0; i < 2000 && r.closes.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    hs_close_connection(conn);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        ASSERT_GE(r.frames.size(), 4u);
        EXPECT_EQ(r.frames[0], "129:hello");
        EXPECT_EQ(r.frames[1], "129:masked");
        EXPECT_EQ(r.frames[2], "130:" + big);
        EXPECT_EQ(r.frames[3].substr(0, 4), "136:"); // the close answer
    }
    // The space at the end is part of what the script prints; line() strips only the line ending.
    EXPECT_EQ(server.line(), "closed 1000 ");
    EXPECT_EQ(server.wait(), 0);
}

} // namespace

} // namespace websocket_test
