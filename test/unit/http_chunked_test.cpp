// Tests of the chunked-body decoder: sound and malformed framing, fed whole and one split at a
// time, with bounded output, and where the next message begins.
#include "http/http.h"

#include <gtest/gtest.h>

#include <string>

namespace http_chunked_test {

using namespace tavrin;

namespace {

struct Result {
    std::string body;
    int state;
    size_t used; // input consumed in all
};

// Feeds input in pieces of at most piece bytes.
Result decode(const std::string &input, size_t piece) {
    const size_t out_cap = 1 << 20;
    chunk_decoder d;
    chunk_decoder_init(&d);
    Result r{"", 0, 0};
    std::string out(out_cap, '\0');
    size_t pos = 0;
    while (pos < input.size() && d.state != CHUNK_DONE && d.state != CHUNK_ERROR) {
        size_t n = std::min(piece, input.size() - pos);
        size_t used = 0;
        size_t produced = chunk_decode(&d, input.data() + pos, n, &used, &out[0], out_cap);
        r.body.append(out, 0, produced);
        pos += used;
    }
    r.state = d.state;
    r.used = pos;
    return r;
}

TEST(ChunkDecode, SoundBodiesInEverySplit) {
    struct {
        std::string input;
        std::string body;
    } cases[] = {
        {"0\r\n\r\n", ""},
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", "01234567890123456789"},
        {"0005\r\nhello\r\n000\r\n\r\n", "hello"},
        {"5;a=b;c=\"q;x\"\r\nhello\r\n0;last\r\n\r\n", "hello"},
        {"5 ;ext\r\nhello\r\n0\t;e\r\n\r\n", "hello"},
        {"3\r\nabc\r\n0\r\nTrailer: x\r\nOther: y\r\n\r\n", "abc"},
        {"7fffffffffffffff\r\nab", "ab"}, // the largest size there is: data still due
    };
    for (auto &c : cases) {
        for (size_t piece : {(size_t)1, (size_t)2, (size_t)3, (size_t)7, c.input.size()}) {
            Result r = decode(c.input, piece);
            EXPECT_EQ(r.body, c.body) << c.input << " piece " << piece;
            if (c.input.find("7fff") != 0) {
                EXPECT_EQ(r.state, CHUNK_DONE) << c.input << " piece " << piece;
                EXPECT_EQ(r.used, c.input.size()) << c.input;
            }
        }
    }
}

TEST(ChunkDecode, MalformedFramingIsAnError) {
    const std::string cases[] = {
        "ffffffffffffffffff\r\n",     // overflows int64
        "8000000000000000\r\n",       // one above the largest int64
        "-1\r\n",                     // a sign
        "0x5\r\nhello\r\n0\r\n\r\n",  // a prefix
        " 5\r\nhello\r\n0\r\n\r\n",   // leading white space
        "\r\n",                       // an empty size line
        "5\nhello\r\n0\r\n\r\n",      // size line ended by a bare LF
        "5 \r\nhello\r\n0\r\n\r\n",   // white space not leading to an extension
        "5xyz\r\nhello\r\n0\r\n\r\n", // junk after the size
        "5\r\nhelloX\r\n0\r\n\r\n",   // data longer than its size
        "5\r\nhello\n0\r\n\r\n",      // data not ended by CRLF
        "5;a\nb\r\nhello\r\n",        // bare LF in an extension
        "5;a\x01\r\nhello\r\n",       // control byte in an extension
        "5;" + std::string(MAX_CHUNK_LINE, 'e') + "\r\nhello\r\n0\r\n\r\n",
        "0\r\nT: x\nU: y\r\n\r\n", // trailer line ended by a bare LF
        "0\r\nT: " + std::string(MAX_CHUNK_TRAILER, 't') + "\r\n\r\n",
        "0\r\n\rX", // final CR not followed by LF
    };
    for (auto &c : cases) {
        for (size_t piece : {(size_t)1, (size_t)5, c.size()}) {
            Result r = decode(c, piece);
            EXPECT_EQ(r.state, CHUNK_ERROR) << c.substr(0, 40) << " piece " << piece;
        }
    }
}

TEST(ChunkDecode, StopsAtTheEndOfTheBody) {
    const std::string body = "4\r\nabcd\r\n0\r\n\r\n";
    Result r = decode(body + "GET / HTTP/1.1\r\n\r\n", 1000);
    EXPECT_EQ(r.state, CHUNK_DONE);
    EXPECT_EQ(r.body, "abcd");
    EXPECT_EQ(r.used, body.size()); // the next message is left alone
}

TEST(ChunkDecode, OutputSmallerThanTheChunks) {
    // Each call fills at most 3 bytes; the framing between chunks is consumed on the way.
    chunk_decoder d;
    chunk_decoder_init(&d);
    const std::string in = "a\r\n0123456789\r\n3\r\nabc\r\n0\r\n\r\n";
    std::string body;
    size_t pos = 0;
    char out[3];
    while (d.state != CHUNK_DONE && d.state != CHUNK_ERROR) {
        size_t used = 0;
        size_t n = chunk_decode(&d, in.data() + pos, in.size() - pos, &used, out, sizeof(out));
        ASSERT_LE(n, sizeof(out));
        ASSERT_TRUE(n > 0 || used > 0);
        body.append(out, n);
        pos += used;
    }
    EXPECT_EQ(d.state, CHUNK_DONE);
    EXPECT_EQ(body, "0123456789abc");
    EXPECT_EQ(pos, in.size());
}

TEST(ChunkDecode, DataTakenByTheCallerAdvancesTheState) {
    chunk_decoder d;
    chunk_decoder_init(&d);
    size_t used = 0;
    char out[16];
    EXPECT_EQ(chunk_decode(&d, "a\r\n", 3, &used, out, 0), 0u);
    EXPECT_EQ(d.state, CHUNK_DATA);
    EXPECT_EQ(d.size, 10);
    chunk_data_taken(&d, 4);
    EXPECT_EQ(d.size, 6);
    chunk_data_taken(&d, 6);
    EXPECT_EQ(d.state, CHUNK_DATA_CR);
    EXPECT_EQ(chunk_decode(&d, "\r\n0\r\n\r\n", 7, &used, out, sizeof(out)), 0u);
    EXPECT_EQ(d.state, CHUNK_DONE);
}

} // namespace

} // namespace http_chunked_test
