// Tests of the MD5 and SHA-1 digests against published and independently computed vectors,
// whole and fed in pieces.
#include "text/text.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace text_digests_test {

using namespace tavrin;

namespace {

// Writes two lowercase digits per byte, high half first, so 0x0b becomes "0b" and n bytes give 2n
// characters. The expected digests are compared as text and must be lowercase too.
std::string hex(const uint8_t *d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// Feeds msg to SHA-1 in pieces whose sizes cycle through `pieces` (all at once when empty).
std::string sha1_hex(const std::string &msg, const std::vector<uint32_t> &pieces = {}) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    const uint8_t *p = (const uint8_t *)msg.data();
    size_t left = msg.size(), k = 0;
    while (left > 0) {
        // The last piece is cut to what is left: 65 bytes with pieces {3, 61, 7} are fed as 3, 61
        // and 1. A piece size of 0 would keep the loop from ending. An empty message makes no
        // update call, so SHA1Final then works on a freshly initialised context.
        uint32_t n = pieces.empty() ? (uint32_t)left : pieces[k++ % pieces.size()];
        if (n > left)
            n = (uint32_t)left;
        SHA1Update(&ctx, p, n);
        p += n;
        left -= n;
    }
    uint8_t digest[20];
    SHA1Final(digest, &ctx);
    return hex(digest, 20);
}

// Takes a pointer and a length instead of a string so that a caller can choose the address the
// input starts at, as the unaligned test does. Piece sizes must be above 0, as in sha1_hex.
std::string md5_hex(const uint8_t *data, size_t len, const std::vector<int> &pieces = {}) {
    md5_state st;
    md5_init(&st);
    size_t k = 0;
    while (len > 0) {
        int n = pieces.empty() ? (int)len : pieces[k++ % pieces.size()];
        if ((size_t)n > len)
            n = (int)len;
        md5_append(&st, data, n);
        data += n;
        len -= (size_t)n;
    }
    uint8_t digest[16];
    md5_finish(&st, digest);
    return hex(digest, 16);
}

// Bytes run 3, 10, 17 and so on, wrapping from 255 at index 36 to 6 at index 37. As 7 and 256
// share no factor, no value repeats within 256 bytes, so a misplaced or swapped byte changes the
// input, which a run of one letter would hide.
std::string pattern_bytes(size_t n) {
    std::string m;
    for (size_t i = 0; i < n; ++i)
        m += (char)((i * 7 + 3) % 256);
    return m;
}

struct Sha1Case {
    std::string msg;
    const char *digest;
};

TEST(Sha1, Fips180Vectors) {
    const Sha1Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        // Lengths around the padding boundary: the length field in the same or the next block.
        {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
        {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
        {std::string(63, 'x'), "0ddc4e0cccd9a12850deb5abb0853a4425559fec"},
        {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
        {std::string(65, 'x'), "78c741ddc482e4cdf8c474a0876347a0905b6233"},
        {std::string(119, 'x'), "4300320394f7ee239bcdce7d3b8bcee173a0cd5c"},
        {std::string(120, 'x'), "ceb2821639c4b6dcb10bce0e522ca2e608ce056d"},
    };
    // Sizes are chosen around the 64-byte block: whole, byte by byte, and mixed. In {63, 1, 64,
    // 65} the first piece stops one byte short of a block, the second completes it, the third is a
    // full block and the fourth runs one byte over. Every split must give the same digest.
    const std::vector<std::vector<uint32_t>> splits = {{}, {1}, {3, 61, 7}, {63, 1, 64, 65}, {127}};
    for (const auto &c : cases) {
        for (const auto &split : splits) {
            EXPECT_EQ(sha1_hex(c.msg, split), c.digest)
                << "length " << c.msg.size() << ", " << split.size() << " piece sizes";
        }
    }
}

// SHA1Final wipes the whole context, so it has to go through SHA1Init again before another
// message. Some data is fed first so that there is something to wipe.
TEST(Sha1, FinalClearsContext) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, (const uint8_t *)"abc", 3);
    uint8_t digest[20];
    SHA1Final(digest, &ctx);
    SHA1_CTX zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

// The two digests agree only for length 0, where both messages are empty.
struct Md5Case {
    size_t len;
    const char *of_a;       // digest of len times 'a'
    const char *of_pattern; // digest of pattern_bytes(len): every byte value, NUL included
};

// RFC 2202 3 test cases 1, 2, 3, 6 and 7, a key of exactly one block (64 bytes, used as it is)
// and the empty key and message (checked against Python's hmac module).
TEST(HmacSha1, Rfc2202VectorsAndKeyLengthBoundaries) {
    // At 80 bytes this key is longer than a block, so HMAC replaces it with its 20-byte SHA-1
    // digest. The 64-byte key below sits on the other side of that limit.
    std::string long_key(80, '\xaa');
    struct {
        std::string key, msg;
        const char *tag;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {long_key, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {std::string(64, 'k'), "sixty-four byte key", "9a084b7c2f7e0fd914a959c2ee2e4db051d3edb1"},
        {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
    };
    for (auto &c : cases) {
        uint8_t tag[20];
        // Key and message go in with explicit lengths, so neither needs a terminator and both may
        // be empty.
        hmac_sha1(c.key.data(), c.key.size(), c.msg.data(), c.msg.size(), tag);
        EXPECT_EQ(hex(tag, 20), c.tag) << c.msg;
    }
}

// Padding adds one byte and an 8-byte length. 55 + 9 = 64 still fits one block, while 56 bytes
// already need a second one.
TEST(Md5, PaddingBoundaries) {
    const Md5Case cases[] = {
        {0, "d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e"},
        {55, "ef1772b6dff9a122358552954ad0df65", "52c0e574e1198de5fe3f8f11440dcb1b"},
        {56, "3b0c8ac703f828b04c6c197006d17218", "46c9907fc908ee68b1e7b8e71286a518"},
        {63, "b06521f39153d618550606be297466d5", "a62f6d59e837867693f042f5b8f5a236"},
        {64, "014842d480b571495a4a0363793f7367", "7160b8fb5e9e4023d549c3971fbaeead"},
        {65, "c743a45e0d2e6a95cb859adae0248435", "70bd662e7aefbda85a0f7244167b7897"},
    };
    // With {63, 2}, a 65-byte message has its second piece cross the block edge: one byte
    // completes the first block and one starts the next. With {7, 50}, 64 bytes are fed as 7, 50
    // and 7.
    const std::vector<std::vector<int>> splits = {{}, {1}, {7, 50}, {63, 2}};
    for (const auto &c : cases) {
        std::string a(c.len, 'a'), pat = pattern_bytes(c.len);
        for (const auto &split : splits) {
            EXPECT_EQ(md5_hex((const uint8_t *)a.data(), a.size(), split), c.of_a) << c.len;
            EXPECT_EQ(md5_hex((const uint8_t *)pat.data(), pat.size(), split), c.of_pattern)
                << c.len;
        }
        if (c.len > 0) { // hs_md5 digests NUL-terminated texts, so only the 'a' messages
            // Room for 32 hex digits and the terminator.
            char out[33];
            EXPECT_STREQ(hs_md5(out, a.c_str(), (char *)NULL), c.of_a);
        }
    }
}

TEST(Md5, AppendOfZeroOrNegativeLengthChangesNothing) {
    md5_state st, before;
    md5_init(&st);
    md5_append(&st, (const uint8_t *)"abc", 3);
    // The copy is taken with three bytes already pending, so a call that touched the buffer or the
    // length count would show up in the byte comparison.
    before = st;
    md5_append(&st, (const uint8_t *)"xyz", 0);
    md5_append(&st, (const uint8_t *)"xyz", -5);
    EXPECT_EQ(memcmp(&st, &before, sizeof(st)), 0);
}

TEST(Md5, UnalignedInput) {
    // Blocks taken from odd addresses must digest like the same bytes at an aligned address.
    std::string msg = pattern_bytes(200);
    // Eight spare bytes cover the largest shift: 7 + 200 = 207 of 208 bytes.
    std::vector<uint8_t> storage(msg.size() + 8);
    std::string expected = md5_hex((const uint8_t *)msg.data(), msg.size());
    for (size_t shift = 1; shift < 8; ++shift) {
        memcpy(storage.data() + shift, msg.data(), msg.size());
        EXPECT_EQ(md5_hex(storage.data() + shift, msg.size()), expected) << shift;
        // After the first 3 bytes, the next piece starts at another offset and has to be joined to
        // bytes already buffered, so this takes a different path from the single call above.
        EXPECT_EQ(md5_hex(storage.data() + shift, msg.size(), {3, 64}), expected) << shift;
    }
}

TEST(Md5, RawDigestOfEmptyInput) {
    md5_state st;
    md5_init(&st);
    uint8_t digest[16];
    md5_finish(&st, digest);
    // The same digest as the empty text in hex, here compared as raw bytes in output order and
    // without the help of hex().
    const uint8_t expected[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                  0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_EQ(memcmp(digest, expected, 16), 0);
}

TEST(Md5, HexOfStringListSplitOrWhole) {
    const char *fox = "9e107d9d372bb6826bd81d3542a419d6";
    const char *empty = "d41d8cd98f00b204e9800998ecf8427e";
    char out[34];
    out[33] = 'X'; // the output is exactly 33 bytes
    // The null pointer ends the argument list. The cast matters because a bare NULL may be passed
    // as an integer through variadic arguments. An empty list digests like a single empty string.
    EXPECT_STREQ(hs_md5(out, (char *)NULL), empty);
    EXPECT_STREQ(hs_md5(out, "", (char *)NULL), empty);
    EXPECT_STREQ(hs_md5(out, "The quick brown fox jumps over the lazy dog", (char *)NULL), fox);
    EXPECT_STREQ(
        hs_md5(out, "The", " ", "quick brown fox", " jumps ", "over the lazy dog", (char *)NULL),
        fox);
    // Only the null pointer ends the list: empty strings in the middle or at the end add nothing
    // and do not stop the reading.
    EXPECT_STREQ(hs_md5(out, "The", " ", "quick brown fox", "", " jumps ", "over the lazy dog", "",
                        "", (char *)NULL),
                 fox);
    EXPECT_STREQ(hs_md5(out, "tavrin", (char *)NULL), "c8702bb8cf04e9e67f15a78e2a6b0374");
    // Checked after all the calls above, so a write past the 33 bytes by any of them would be
    // noticed.
    EXPECT_EQ(out[33], 'X');
    // The return value is the caller's own buffer, which is what lets the calls above sit directly
    // inside EXPECT_STREQ.
    EXPECT_EQ(hs_md5(out, (char *)NULL), out);
}

} // namespace

} // namespace text_digests_test
