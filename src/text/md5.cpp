// MD5 message digest (RFC 1321) and hs_md5, the hex digest of a list of strings, used by
// digest authentication and password files.
#include "text.h"

#include <string.h>

namespace tavrin {

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline void store_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// The sine-derived constants T[1..64] of RFC 1321, section 3.4.
const uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Per-round shift amounts, four per round.
const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

} // namespace

void md5_init(md5_state *pms) {
    pms->count[0] = pms->count[1] = 0;
    pms->abcd[0] = 0x67452301;
    pms->abcd[1] = 0xefcdab89;
    pms->abcd[2] = 0x98badcfe;
    pms->abcd[3] = 0x10325476;
}

void md5_process(md5_state *pms, const uint8_t *data /*[64]*/) {
    // The words are assembled byte by byte, so the block may sit at any address.
    uint32_t X[16];
    for (int i = 0; i < 16; ++i)
        X[i] = load_le32(data + 4 * i);

    uint32_t a = pms->abcd[0], b = pms->abcd[1], c = pms->abcd[2], d = pms->abcd[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int k;
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        uint32_t rotated = rotl(a + f + X[k] + T[i], S[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    pms->abcd[0] += a;
    pms->abcd[1] += b;
    pms->abcd[2] += c;
    pms->abcd[3] += d;
}

void md5_append(md5_state *pms, const uint8_t *data, int nbytes) {
    if (nbytes <= 0)
        return;
    const uint8_t *p = data;
    size_t left = (size_t)nbytes;
    size_t offset = (pms->count[0] >> 3) & 63;
    uint32_t nbits = (uint32_t)nbytes << 3;

    pms->count[1] += (uint32_t)nbytes >> 29;
    pms->count[0] += nbits;
    if (pms->count[0] < nbits)
        pms->count[1]++;

    // Complete a block left over from earlier calls.
    if (offset != 0) {
        size_t copy = offset + left > 64 ? 64 - offset : left;
        memcpy(pms->buf + offset, p, copy);
        if (offset + copy < 64)
            return;
        p += copy;
        left -= copy;
        md5_process(pms, pms->buf);
    }
    // Whole blocks straight from the input.
    for (; left >= 64; p += 64, left -= 64)
        md5_process(pms, p);
    // Keep the tail for later.
    if (left != 0)
        memcpy(pms->buf, p, left);
}

void md5_finish(md5_state *pms, uint8_t digest[16]) {
    static const uint8_t pad[64] = {0x80};
    uint8_t bit_count[8];
    store_le32(bit_count, pms->count[0]);
    store_le32(bit_count + 4, pms->count[1]);

    // Pad to 56 bytes mod 64 (1 to 64 bytes), then append the saved bit count.
    int used = (int)((pms->count[0] >> 3) & 63);
    md5_append(pms, pad, ((55 - used) & 63) + 1);
    md5_append(pms, bit_count, 8);
    for (int i = 0; i < 4; ++i)
        store_le32(digest + 4 * i, pms->abcd[i]);
}

extern "C" char *hs_md5(char buf[33], ...) {
    static const char hex[] = "0123456789abcdef";
    md5_state state;
    md5_init(&state);

    va_list ap;
    va_start(ap, buf);
    for (const char *s; (s = va_arg(ap, const char *)) != nullptr;) {
        size_t len = strlen(s);
        // md5_append takes an int length: feed very long strings in pieces.
        while (len > 0) {
            int piece = len > (1u << 30) ? (1 << 30) : (int)len;
            md5_append(&state, (const uint8_t *)s, piece);
            s += piece;
            len -= (size_t)piece;
        }
    }
    va_end(ap);

    uint8_t digest[16];
    md5_finish(&state, digest);
    for (int i = 0; i < 16; ++i) {
        buf[2 * i] = hex[digest[i] >> 4];
        buf[2 * i + 1] = hex[digest[i] & 15];
    }
    buf[32] = '\0';
    return buf;
}

} // namespace tavrin
