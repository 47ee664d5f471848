// Socket address helpers: address text, the port, and how a peer on a dual-stack socket is
// seen (an IPv4-mapped IPv6 peer counts as the IPv4 peer it is).
#include "engine.h"

#include <arpa/inet.h>

namespace tavrin {

// Writes the address in its stored family, so a mapped peer keeps its ::ffff: prefix here, unlike
// in peer_addr_to_string. A null address, another family or a short buffer leaves an empty string.
char *sockaddr_to_string(char *buf, size_t len, const union usa *usa) {
    if (buf == nullptr || len == 0)
        return buf;
    buf[0] = '\0';
    if (usa == nullptr)
        return buf;
    // socklen_t is narrower than size_t on 64-bit systems: uncapped, a len of 4 GiB would become
    // 0.
    socklen_t size = len > 65535 ? 65535 : static_cast<socklen_t>(len);
    const char *ok = nullptr;
    if (usa->sa.sa_family == AF_INET)
        ok = inet_ntop(AF_INET, &usa->sin.sin_addr, buf, size);
    else if (usa->sa.sa_family == AF_INET6)
        ok = inet_ntop(AF_INET6, &usa->sin6.sin6_addr, buf, size);
    if (ok == nullptr)
        buf[0] = '\0';
    return buf;
}

// usa must not be null; any family but AF_INET6 is read as IPv4.
int sockaddr_port(const union usa *usa) {
    if (usa->sa.sa_family == AF_INET6)
        return ntohs(usa->sin6.sin6_port);
    return ntohs(usa->sin.sin_port);
}

uint32_t peer_ipv4(const union usa *usa, int *is_v4) {
    int v4 = 0;
    uint32_t ip = 0;
    if (usa != nullptr && usa->sa.sa_family == AF_INET) {
        v4 = 1;
        ip = ntohl(usa->sin.sin_addr.s_addr);
    } else if (usa != nullptr && usa->sa.sa_family == AF_INET6 &&
               IN6_IS_ADDR_V4MAPPED(&usa->sin6.sin6_addr)) {
        // ::ffff:a.b.c.d, an IPv4 peer on a dual-stack socket.
        const uint8_t *b = usa->sin6.sin6_addr.s6_addr;
        v4 = 1;
        ip = ((uint32_t)b[12] << 24) | ((uint32_t)b[13] << 16) | ((uint32_t)b[14] << 8) | b[15];
    }
    if (is_v4 != nullptr)
        *is_v4 = v4;
    return ip;
}

void peer_addr_to_string(char *buf, size_t len, const union usa *usa) {
    if (buf == nullptr || len == 0)
        return;
    buf[0] = '\0';
    int is_v4 = 0;
    uint32_t ip = peer_ipv4(usa, &is_v4);
    if (is_v4) {
        struct in_addr a;
        // inet_ntop expects network byte order, so peer_ipv4's conversion is undone.
        a.s_addr = htonl(ip);
        if (inet_ntop(AF_INET, &a, buf, (socklen_t)len) == nullptr)
            buf[0] = '\0';
    } else if (usa != nullptr && usa->sa.sa_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &usa->sin6.sin6_addr, buf, (socklen_t)len) == nullptr)
            buf[0] = '\0';
    }
}

} // namespace tavrin
