// SHA-1 message digest (FIPS 180-1), used for the WebSocket handshake answer.
#include "text.h"

#include <string.h>

namespace tavrin {

namespace {

// Turns a byte stream into a 20-byte digest and builds a keyed tag from two nested digests.
// SHA1Init sets the chaining state and bit count, SHA1Update gathers input into 64-byte blocks and
// runs SHA1Transform on each full one, and SHA1Final pads through SHA1Update itself. The context
// is zeroed at the end, so it needs SHA1Init again before reuse.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

} // namespace

void SHA1Transform(uint32_t state[5], const uint8_t buffer[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        const uint8_t *p = buffer + 4 * i;
        w[i] = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    memset(w, 0, sizeof(w));
}

void SHA1Init(SHA1_CTX *context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->state[4] = 0xc3d2e1f0;
    context->count[0] = context->count[1] = 0;
}

void SHA1Update(SHA1_CTX *context, const uint8_t *data, uint32_t len) {
    if (len == 0)
        return;
    // The count is in bits, so the bytes pending in buffer are count / 8 mod 64: 560 bits are 70
    // bytes, which leaves 6 pending.
    uint32_t offset = (context->count[0] >> 3) & 63;
    uint32_t nbits = len << 3;

    context->count[0] += nbits;
    // An unsigned sum smaller than its addend has wrapped, so a carry goes to the high word. The
    // three bits that len << 3 drops are added there separately.
    if (context->count[0] < nbits)
        context->count[1]++;
    context->count[1] += len >> 29;

    uint32_t i = 0;
    // Widened to 64 bits so the sum cannot wrap. With offset 60 and len 10, i = 4 bytes complete
    // the block and the other 6 start the next one.
    if ((uint64_t)offset + len >= 64) {
        i = 64 - offset;
        memcpy(context->buffer + offset, data, i);
        SHA1Transform(context->state, context->buffer);
        for (; len - i >= 64; i += 64)
            SHA1Transform(context->state, data + i);
        offset = 0;
    }
    memcpy(context->buffer + offset, data + i, len - i);
}

void SHA1Final(uint8_t digest[20], SHA1_CTX *context) {
    uint8_t final_count[8];
    // The length is saved before padding, because the SHA1Update calls below advance count.
    for (int i = 0; i < 8; ++i) {
        // count[1] holds the high word: its bytes come first (big-endian).
        final_count[i] = (uint8_t)(context->count[i >= 4 ? 0 : 1] >> ((3 - (i & 3)) * 8));
    }
    static const uint8_t one = 0x80, zero = 0x00;
    SHA1Update(context, &one, 1);
    // Zeros run until 56 bytes (448 bits) of a block are filled, leaving 8 for the length. A
    // 3-byte message takes 52 zeros; a 60-byte one takes 59 and spills into another block.
    while ((context->count[0] & 504) != 448)
        SHA1Update(context, &zero, 1);
    // Completes the block, so the last transform runs before state is read.
    SHA1Update(context, final_count, 8);
    for (int i = 0; i < 20; ++i) {
        digest[i] = (uint8_t)(context->state[i >> 2] >> ((3 - (i & 3)) * 8));
    }
    memset(context, 0, sizeof(*context));
    memset(final_count, 0, sizeof(final_count));
}

void hmac_sha1(const void *key, size_t key_len, const void *msg, size_t len, uint8_t tag[20]) {
    enum { BLOCK = 64 };
    uint8_t k[BLOCK] = {0};
    SHA1_CTX c;
    // A key longer than a block is replaced by its digest (RFC 2104 2).
    if (key_len > BLOCK) {
        SHA1Init(&c);
        SHA1Update(&c, static_cast<const uint8_t *>(key), (uint32_t)key_len);
        SHA1Final(k, &c);
    } else if (key_len > 0) {
        memcpy(k, key, key_len);
    }
    uint8_t pad[BLOCK], inner[20];
    for (int i = 0; i < BLOCK; i++)
        pad[i] = k[i] ^ 0x36;
    SHA1Init(&c);
    SHA1Update(&c, pad, BLOCK);
    SHA1Update(&c, static_cast<const uint8_t *>(msg), (uint32_t)len);
    SHA1Final(inner, &c);
    for (int i = 0; i < BLOCK; i++)
        pad[i] = k[i] ^ 0x5c;
    SHA1Init(&c);
    SHA1Update(&c, pad, BLOCK);
    SHA1Update(&c, inner, sizeof(inner));
    SHA1Final(tag, &c);
    memset(k, 0, sizeof(k)); // the key's copy does not outlive the call
    memset(pad, 0, sizeof(pad));
}

} // namespace tavrin
