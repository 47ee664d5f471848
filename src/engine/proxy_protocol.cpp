// The PROXY protocol header (versions 1 and 2) that a load balancer sends ahead of a client's
// bytes, carrying the client's address: a parser fed the bytes that have arrived so far.
#include "engine.h"

#include <arpa/inet.h>
#include <string.h>

namespace tavrin {

namespace {

// Version 1 is one text line of at most 107 bytes with its CRLF.
constexpr size_t kV1MaxLine = 107;
const char kV1Prefix[] = "PROXY ";
constexpr size_t kV1PrefixLen = sizeof(kV1Prefix) - 1;

// Version 2 starts with this 12-byte signature (it holds a NUL: never a C string), then the
// version and command, the family and protocol, and the length of the rest in 2 bytes.
const unsigned char kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2FixedLen = 16;

// Whether the first n bytes of buf could still begin text (n bytes of it at most).
bool starts_like(const char *buf, size_t n, const void *text, size_t text_len) {
    return memcmp(buf, text, n < text_len ? n : text_len) == 0;
}

// A decimal port, 0 to 65535, without leading zeros.
bool parse_v1_port(const char *s, size_t len, uint16_t *port) {
    if (len == 0 || len > 5 || (len > 1 && s[0] == '0'))
        return false;
    unsigned value = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + (unsigned)(s[i] - '0');
    }
    if (value > 65535)
        return false;
    *port = (uint16_t)value;
    return true;
}

// One address field of a version 1 line into usa (family from the protocol name).
bool parse_v1_address(const char *s, size_t len, int family, union usa *usa) {
    char text[INET6_ADDRSTRLEN + 1];
    if (len == 0 || len >= sizeof(text))
        return false;
    memcpy(text, s, len);
    text[len] = '\0';
    memset(usa, 0, sizeof(*usa));
    if (family == AF_INET) {
        // inet_pton takes only the four dotted decimal numbers, and refuses leading zeros.
        usa->sin.sin_family = AF_INET;
        return inet_pton(AF_INET, text, &usa->sin.sin_addr) == 1;
    }
    usa->sin6.sin6_family = AF_INET6;
    return inet_pton(AF_INET6, text, &usa->sin6.sin6_addr) == 1;
}

void set_port(union usa *usa, uint16_t port) {
    if (usa->sa.sa_family == AF_INET6)
        usa->sin6.sin6_port = htons(port);
    else
        usa->sin.sin_port = htons(port);
}

// "PROXY TCP4|TCP6 src dst sport dport" or "PROXY UNKNOWN[ anything]", the line (without its
// CRLF) being line_len bytes.
int parse_v1_line(const char *line, size_t line_len, struct proxy_header *out) {
    const char *p = line + kV1PrefixLen;
    const char *end = line + line_len;
    const char *space = static_cast<const char *>(memchr(p, ' ', (size_t)(end - p)));
    size_t proto_len = space != nullptr ? (size_t)(space - p) : (size_t)(end - p);
    if (proto_len == 7 && memcmp(p, "UNKNOWN", 7) == 0)
        return PROXY_DONE; // the rest is ignored; the connection keeps its own addresses
    // Protocol, two addresses, two ports, separated by exactly one space each.
    const char *fields[5];
    size_t lens[5];
    int n = 0;
    for (;;) {
        const char *q = static_cast<const char *>(memchr(p, ' ', (size_t)(end - p)));
        if (q == nullptr)
            q = end;
        if (n == 5)
            return PROXY_INVALID;
        fields[n] = p;
        lens[n] = (size_t)(q - p);
        n++;
        if (q == end)
            break;
        p = q + 1;
    }
    if (n != 5 || lens[0] != 4 || memcmp(fields[0], "TCP", 3) != 0)
        return PROXY_INVALID;
    int family;
    if (fields[0][3] == '4')
        family = AF_INET;
    else if (fields[0][3] == '6')
        family = AF_INET6;
    else
        return PROXY_INVALID;
    uint16_t sport, dport;
    if (!parse_v1_address(fields[1], lens[1], family, &out->source) ||
        !parse_v1_address(fields[2], lens[2], family, &out->destination) ||
        !parse_v1_port(fields[3], lens[3], &sport) || !parse_v1_port(fields[4], lens[4], &dport))
        return PROXY_INVALID;
    set_port(&out->source, sport);
    set_port(&out->destination, dport);
    out->has_addresses = 1;
    return PROXY_DONE;
}

int parse_v1(const char *buf, size_t len, struct proxy_header *out) {
    size_t scan = len < kV1MaxLine ? len : kV1MaxLine;
    for (size_t i = kV1PrefixLen; i < scan; i++) {
        unsigned char c = (unsigned char)buf[i];
        if (c == '\r') {
            if (i + 1 == len)
                return PROXY_NEED_MORE;
            if (buf[i + 1] != '\n')
                return PROXY_INVALID; // a lone CR never ends the line
            out->len = (int)(i + 2);
            return parse_v1_line(buf, i, out);
        }
        if (c < 0x20 || c > 0x7e)
            return PROXY_INVALID; // US-ASCII text only; a lone LF never ends the line
    }
    return len < kV1MaxLine ? PROXY_NEED_MORE : PROXY_INVALID;
}

uint16_t get16(const unsigned char *p) { return (uint16_t)((p[0] << 8) | p[1]); }

int parse_v2(const unsigned char *buf, size_t len, struct proxy_header *out) {
    if (len < kV2FixedLen)
        return PROXY_NEED_MORE;
    int version = buf[12] >> 4, command = buf[12] & 0x0f;
    int family = buf[13] >> 4, protocol = buf[13] & 0x0f;
    if (version != 2 || command > 1 || family > 3 || protocol > 2)
        return PROXY_INVALID;
    size_t total = kV2FixedLen + get16(buf + 14);
    if (total > (size_t)MAX_PROXY_HEADER)
        return PROXY_INVALID;
    if (len < total)
        return PROXY_NEED_MORE;
    out->len = (int)total;
    const unsigned char *a = buf + kV2FixedLen;
    size_t alen = total - kV2FixedLen;
    // LOCAL (a balancer's own health check), an unspecified family or protocol, and the
    // families we do not take an address from (UNIX, datagrams): the connection keeps its own
    // endpoints. The address block and any TLVs after it are skipped by the length.
    if (command == 0 || protocol != 1 || (family != 1 && family != 2))
        return PROXY_DONE;
    if (family == 1) {
        if (alen < 12)
            return PROXY_INVALID;
        out->source.sin.sin_family = AF_INET;
        memcpy(&out->source.sin.sin_addr, a, 4);
        out->destination.sin.sin_family = AF_INET;
        memcpy(&out->destination.sin.sin_addr, a + 4, 4);
        memcpy(&out->source.sin.sin_port, a + 8, 2);
        memcpy(&out->destination.sin.sin_port, a + 10, 2);
    } else {
        if (alen < 36)
            return PROXY_INVALID;
        out->source.sin6.sin6_family = AF_INET6;
        memcpy(&out->source.sin6.sin6_addr, a, 16);
        out->destination.sin6.sin6_family = AF_INET6;
        memcpy(&out->destination.sin6.sin6_addr, a + 16, 16);
        memcpy(&out->source.sin6.sin6_port, a + 32, 2);
        memcpy(&out->destination.sin6.sin6_port, a + 34, 2);
    }
    out->has_addresses = 1;
    return PROXY_DONE;
}

} // namespace

int parse_proxy_header(const char *buf, size_t len, struct proxy_header *out) {
    memset(out, 0, sizeof(*out));
    if (len == 0)
        return PROXY_NEED_MORE;
    // Refused as soon as the bytes can no longer begin either version: an HTTP request or a
    // TLS hello on such a port is never waited out.
    if (starts_like(buf, len, kV2Signature, sizeof(kV2Signature))) {
        if (len < sizeof(kV2Signature))
            return PROXY_NEED_MORE;
        return parse_v2(reinterpret_cast<const unsigned char *>(buf), len, out);
    }
    if (starts_like(buf, len, kV1Prefix, kV1PrefixLen)) {
        if (len <= kV1PrefixLen)
            return PROXY_NEED_MORE;
        return parse_v1(buf, len, out);
    }
    return PROXY_INVALID;
}

} // namespace tavrin
