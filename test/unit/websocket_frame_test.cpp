// The frame reader and writer on a connection whose socket is one end of a socket pair:
// lengths of every width, masking, frames split anyhow or packed together, oversized and
// malformed frames, and the writer's headers and client-side masking.
// tavrin-test-labels: tsan
#include "websocket/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace websocket_frame_test {

using namespace tavrin;

namespace {

// What the callback saw of one frame: flags is the frame's first byte unchanged (FIN, reserved
// bits and opcode), and data is the payload after unmasking.
struct Frame {
    int flags;
    std::string data;
};

// Points at the frames of the FakeConnection built last, because record_frame ignores its
// connection argument. A test that builds several must use them one after another.
std::vector<Frame> *g_frames;
// What record_frame returns to the reader; 0 asks it to end the exchange. Each FakeConnection sets
// it back to 1, so a test has to change it after building its connection.
int g_answer = 1;

// Copies the payload, so a recorded frame does not depend on the reader's memory after the
// callback returns. The frame is recorded before the answer is given, so a refused frame still
// counts as delivered.
int record_frame(hs_connection *, int flags, char *data, size_t len) {
    g_frames->push_back({flags, std::string(data, len)});
    return g_answer;
}

std::vector<std::string> g_log;
int record_log(hs_connection *, const char *msg) {
    g_log.push_back(msg);
    return 1;
}

// A connection record like a worker's, with a short head already in its buffer.
struct FakeConnection {
    // The connection points at this member, so a FakeConnection must stay where it was built.
    hs_context ctx{};
    hs_connection *conn;
    int peer = -1;
    std::vector<Frame> frames;
    ws_reader rd{};
    // Frame bytes start behind this many bytes of head. When buffered_len is back at kHead, the
    // reader has used up every frame byte and left the head in place.
    static constexpr int kHead = 40;

    explicit FakeConnection(int kind = CTX_SERVER) {
        // One zeroed block holds the record and, right behind it, the request buffer; the single
        // free(conn) in the destructor releases both.
        conn = (hs_connection *)calloc(1, sizeof(hs_connection) + MAX_REQUEST_SIZE);
        pthread_mutex_init(&conn->mutex, nullptr);
        ctx.ctx_kind = kind;
        ctx.callbacks.websocket_data = record_frame;
        ctx.callbacks.log_message = record_log;
        conn->ctx = &ctx;
        conn->buf = (char *)(conn + 1);
        conn->buf_size = MAX_REQUEST_SIZE;
        conn->head_len = kHead;
        conn->buffered_len = kHead;
        int sv[2];
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot
        // be used in a constructor.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        conn->conn_socket.sock = sv[0];
        peer = sv[1];
        g_frames = &frames;
        g_answer = 1;
        g_log.clear();
    }
    ~FakeConnection() {
        // A test may end with a payload still being gathered, as the one at the size limit does,
        // so the reader's state is released here as well.
        ws_reader_release(&rd);
        close(conn->conn_socket.sock);
        close(peer);
        pthread_mutex_destroy(&conn->mutex);
        free(conn);
    }
    // Appends bytes as if a read had brought them, then runs the reader.
    int feed(const std::string &bytes) {
        // The bytes must fit behind what earlier calls left unconsumed, which is why the tests
        // with large payloads feed them in pieces or through the socket.
        EXPECT_LE(conn->buffered_len + (int)bytes.size(), conn->buf_size);
        memcpy(conn->buf + conn->buffered_len, bytes.data(), bytes.size());
        conn->buffered_len += (int)bytes.size();
        return ws_consume(conn, &rd);
    }
    // What the connection sent to its peer so far.
    std::string sent() {
        std::string out;
        char buf[65536];
        for (;;) {
            // Does not wait: the loop ends as soon as nothing is queued. Call it only after the
            // code that sends has returned, or the result may be cut short.
            ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
};

// A frame as a peer would send it; mask_key NULL sends it unmasked.
std::string frame(int flags, const std::string &payload, const unsigned char *mask_key = nullptr,
                  int force_len_bytes = -1) {
    // The first byte is taken as given, so callers can build fragments and frames with reserved
    // bits set.
    std::string f(1, (char)flags);
    size_t n = payload.size();
    // Number of extended length bytes: 125 needs 0, 126 to 65535 need 2, 65536 and up need 8. A
    // forced value, which must be 0, 2 or 8, allows a wider form than the payload needs.
    int len_bytes = force_len_bytes >= 0 ? force_len_bytes : n < 126 ? 0 : n <= 0xffff ? 2 : 8;
    unsigned char b1 = mask_key ? 0x80 : 0;
    // The low seven bits hold the length itself, or 126 or 127 to announce 2 or 8 further bytes,
    // highest first. A masked payload of 300 bytes gives 0xFE, 0x01, 0x2C.
    f += (char)(b1 | (len_bytes == 0 ? n : len_bytes == 2 ? 126 : 127));
    for (int i = len_bytes - 1; i >= 0; i--)
        f += (char)((uint64_t)n >> (8 * i));
    std::string body = payload;
    if (mask_key) {
        f.append((const char *)mask_key, 4);
        for (size_t i = 0; i < n; i++)
            body[i] ^= (char)mask_key[i % 4];
    }
    return f + body;
}

const unsigned char kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// The text repeats every 26 bytes, which is not a multiple of the 4-byte mask key, so a payload
// shifted by a few bytes or unmasked out of step does not compare equal.
std::string pattern(size_t n) {
    std::string s(n, 'x');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + i % 26);
    return s;
}

// The status code of a close frame sent by the server (unmasked), or -1.
int close_code_of(const std::string &bytes) {
    // Two header bytes and two code bytes are the least that can hold a status. Code 1002 arrives
    // as 0x03 0xEA, that is 3 * 256 + 234.
    if (bytes.size() < 4 || (unsigned char)bytes[0] != 0x88)
        return -1;
    return ((unsigned char)bytes[2] << 8) | (unsigned char)bytes[3];
}

TEST(WebSocketFrame, CompleteFramesOfEveryLengthFormAreDelivered) {
    static const struct {
        const char *name;
        size_t len;
        bool masked;
        int flags;
    } cases[] = {
        {"masked 5-byte text", 5, true, 0x81},
        {"unmasked binary", 7, false, 0x82},
        {"empty masked", 0, true, 0x81},
        {"16-bit length", 300, true, 0x82},
        {"largest 7-bit", 125, true, 0x81},
        {"smallest 16-bit", 126, false, 0x81},
        {"5000 bytes", 5000, true, 0x82},
        {"fragment without FIN", 10, true, 0x01},
        {"ping", 4, true, 0x89},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnection fc;
        std::string payload = pattern(c.len);
        // WS_MORE means that the exchange goes on, not that a frame is incomplete: a frame
        // delivered in full gives it too.
        EXPECT_EQ(fc.feed(frame(c.flags, payload, c.masked ? kKey : nullptr)), WS_MORE);
        ASSERT_EQ(fc.frames.size(), 1u);
        EXPECT_EQ(fc.frames[0].flags, c.flags);
        EXPECT_EQ(fc.frames[0].data, payload);
        EXPECT_EQ(fc.conn->buffered_len, FakeConnection::kHead);
    }
}

TEST(WebSocketFrame, SixtyFourBitLengthGathersAPayloadLargerThanTheBuffer) {
    FakeConnection fc;
    std::string payload = pattern(100000);
    std::string bytes = frame(0x82, payload, kKey);
    // Makes sure the payload really uses the 64-bit form; a shorter one would test another path.
    ASSERT_EQ((unsigned char)bytes[1], 0x80 | 127);
    // Arrives in buffer-sized pieces, as reads would bring it.
    size_t off = 0;
    while (off < bytes.size()) {
        // The frame is 14 header bytes plus 100000, so it takes twelve full pieces and a last one
        // of 4014 bytes.
        size_t piece = std::min(bytes.size() - off, (size_t)8000);
        EXPECT_EQ(fc.feed(bytes.substr(off, piece)), WS_MORE);
        off += piece;
    }
    ASSERT_EQ(fc.frames.size(), 1u);
    EXPECT_EQ(fc.frames[0].data, payload);
    EXPECT_EQ(fc.rd.payload, nullptr);
}

TEST(WebSocketFrame, LargePayloadIsReadStraightIntoItsBlock) {
    FakeConnection fc;
    std::string payload = pattern(70000);
    std::string bytes = frame(0x82, payload, kKey);
    // The first 1000 bytes hold the 14-byte header and 986 payload bytes, enough for the reader to
    // learn the length and set up the payload block.
    EXPECT_EQ(fc.feed(bytes.substr(0, 1000)), WS_MORE);
    ASSERT_NE(fc.rd.payload, nullptr);
    EXPECT_TRUE(ws_partial(fc.conn, &fc.rd));
    // The same thread sends first and reads later, so the socket pair has to hold all 69014
    // remaining bytes at once.
    ASSERT_EQ(send(fc.peer, bytes.data() + 1000, bytes.size() - 1000, 0),
              (ssize_t)(bytes.size() - 1000));
    while (fc.rd.payload != nullptr && fc.rd.payload_got < fc.rd.payload_len)
        ASSERT_GT(ws_fill(fc.conn, &fc.rd, WS_READ_WAIT), 0);
    // Nothing new was put in the connection's buffer; this call finds the block full and delivers
    // it.
    EXPECT_EQ(ws_consume(fc.conn, &fc.rd), WS_MORE);
    ASSERT_EQ(fc.frames.size(), 1u);
    EXPECT_EQ(fc.frames[0].data, payload);
}

TEST(WebSocketFrame, FramesSplitAnywhereArriveWholeAndInOrder) {
    FakeConnection fc;
    std::string bytes = frame(0x81, "first", kKey) + frame(0x82, pattern(300), kKey) +
                        frame(0x81, "third", nullptr);
    // One byte at a time: every header is split, too.
    for (char c : bytes)
        EXPECT_EQ(fc.feed(std::string(1, c)), WS_MORE);
    ASSERT_EQ(fc.frames.size(), 3u);
    EXPECT_EQ(fc.frames[0].data, "first");
    EXPECT_EQ(fc.frames[1].data, pattern(300));
    EXPECT_EQ(fc.frames[2].data, "third");
}

TEST(WebSocketFrame, ThousandFramesInOneReadAreAllDelivered) {
    FakeConnection fc;
    std::string bytes;
    for (int i = 0; i < 1000; i++)
        bytes += frame(0x81, std::to_string(i), kKey);
    // The frames take 8890 bytes: 6 of header and key for each, and 2890 digits in all.
    ASSERT_LE(bytes.size(), (size_t)(MAX_REQUEST_SIZE - FakeConnection::kHead));
    EXPECT_EQ(fc.feed(bytes), WS_MORE);
    ASSERT_EQ(fc.frames.size(), 1000u);
    for (int i = 0; i < 1000; i++)
        EXPECT_EQ(fc.frames[i].data, std::to_string(i));
    EXPECT_EQ(fc.conn->buffered_len, FakeConnection::kHead);
}

TEST(WebSocketFrame, ExchangeEndsOnCloseAndOnCallbackRefusal) {
    {
        FakeConnection fc; // a close frame ends it although the callback returns 1
        // The second frame is already in the buffer when the close frame is handled, and must not
        // reach the callback.
        EXPECT_EQ(fc.feed(frame(0x88, std::string("\x03\xe8", 2), kKey) + frame(0x81, "late")),
                  WS_DONE);
        ASSERT_EQ(fc.frames.size(), 1u);
        EXPECT_EQ(fc.frames[0].flags, 0x88);
    }
    {
        FakeConnection fc;
        g_answer = 0;
        EXPECT_EQ(fc.feed(frame(0x81, "one", kKey) + frame(0x81, "two", kKey)), WS_DONE);
        EXPECT_EQ(fc.frames.size(), 1u);
    }
}

TEST(WebSocketFrame, MalformedAndOversizedFramesCloseWithTheirCode) {
    // Announces 2^32 bytes and carries none, so the refusal must come from the header alone. The
    // explicit sizes keep the NUL bytes, at which a plain literal would end.
    std::string huge_len = std::string("\x82\xff", 2) +
                           std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8) +
                           std::string((const char *)kKey, 4);
    // Apart from the top bit the length is 5, and five bytes follow: a reader that dropped the bit
    // would deliver "abcde".
    std::string top_bit =
        std::string("\x82\x7f", 2) + std::string("\x80\x00\x00\x00\x00\x00\x00\x05", 8) + "abcde";
    const struct {
        const char *name;
        std::string bytes;
        int code;
        const char *log;
    } cases[] = {
        {"reserved bit 1", frame(0xc1, "x", kKey), 1002, nullptr},
        {"reserved bit 3", frame(0x91, "x", kKey), 1002, nullptr},
        {"64-bit length with the top bit", top_bit, 1002, nullptr},
        {"4 GiB announced", huge_len, 1009, "exceeds the"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnection fc;
        EXPECT_EQ(fc.feed(c.bytes), WS_DONE);
        EXPECT_TRUE(fc.frames.empty());
        EXPECT_EQ(close_code_of(fc.sent()), c.code);
        EXPECT_EQ(fc.rd.payload, nullptr);
        bool logged = false;
        // The expected text is tested first because find must not be given a null pointer.
        for (auto &l : g_log)
            logged = logged || (c.log && l.find(c.log) != std::string::npos);
        EXPECT_EQ(logged, c.log != nullptr);
    }
}

TEST(WebSocketFrame, PayloadAtTheLimitIsAccepted) {
    FakeConnection fc;
    // Forcing 8 length bytes on an empty payload gives a bare 10-byte header whose length field
    // can be overwritten.
    std::string head = frame(0x82, "", nullptr, 8);
    // Rewrite the 64-bit length to the limit exactly.
    for (int i = 0; i < 8; i++)
        head[2 + i] = (char)(kMaxWebSocketPayload >> (56 - 8 * i));
    // Only the header is fed: acceptance shows in the payload block being set up, without sending
    // that many bytes.
    EXPECT_EQ(fc.feed(head), WS_MORE);
    ASSERT_NE(fc.rd.payload, nullptr);
    EXPECT_EQ(fc.rd.payload_len, kMaxWebSocketPayload);
}

TEST(WebSocketWrite, HeaderWidthFollowsThePayloadLength) {
    static const struct {
        // The lengths sit on both sides of each change of header form: 125 and 126, 65535 and
        // 65536.
        size_t len;
        size_t header;
    } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {100000, 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        FakeConnection fc;
        std::string payload = pattern(c.len);
        std::string got;
        // Read concurrently: a large frame does not fit in the socket buffer.
        int n = -1;
        std::thread writer([&] { n = hs_websocket_write(fc.conn, 0x2, payload.data(), c.len); });
        while (got.size() < c.header + c.len) {
            char buf[65536];
            ssize_t r = recv(fc.peer, buf, sizeof(buf), 0);
            ASSERT_GT(r, 0);
            got.append(buf, (size_t)r);
        }
        // The join must come before n is read, since the writer thread stores it.
        writer.join();
        EXPECT_EQ(n, (int)c.len);
        ASSERT_EQ(got.size(), c.header + c.len);
        EXPECT_EQ((unsigned char)got[0], 0x82);
        EXPECT_EQ((unsigned char)got[1] & 0x80, 0); // servers never mask
        // The length in network byte order (RFC 6455 5.2), as a peer reads it.
        EXPECT_EQ(got.substr(0, c.header), frame(0x82, payload).substr(0, c.header));
        EXPECT_EQ(got.substr(c.header), payload);
    }
}

TEST(WebSocketWrite, ClientFramesAreMaskedWithAFreshKeyEach) {
    FakeConnection fc(CTX_WEBSOCKET_CLIENT);
    std::string payload = pattern(20000);
    std::vector<std::string> keys;
    for (int i = 0; i < 2; i++) {
        std::string got;
        int n = -1;
        std::thread writer(
            [&] { n = hs_websocket_write(fc.conn, 0x1, payload.data(), payload.size()); });
        // The header is 8 bytes: two fixed, two of extended length, as 20000 lies between 126 and
        // 65535, and four of mask key.
        while (got.size() < 8 + payload.size()) {
            char buf[65536];
            ssize_t r = recv(fc.peer, buf, sizeof(buf), 0);
            ASSERT_GT(r, 0);
            got.append(buf, (size_t)r);
        }
        writer.join();
        EXPECT_EQ(n, (int)payload.size());
        ASSERT_EQ(got.size(), 8 + payload.size());
        EXPECT_EQ((unsigned char)got[1], 0x80 | 126);
        std::string key = got.substr(4, 4);
        std::string body = got.substr(8);
        // Shows that the payload did not travel in the clear; an all-zero key would fail here,
        // though the unmasking below would still succeed.
        EXPECT_NE(body, payload);
        for (size_t j = 0; j < body.size(); j++)
            body[j] ^= key[j % 4];
        EXPECT_EQ(body, payload);
        keys.push_back(key);
    }
    // Both frames went out on the same connection, so a key chosen once per connection would fail.
    EXPECT_NE(keys[0], keys[1]);
}

} // namespace

} // namespace websocket_frame_test
