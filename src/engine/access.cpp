// Access control and throttle rules: the IPv4 network parser, the access-list verdict for a
// peer, and the bandwidth limit that the throttle rules give a request.
#include "../text/text.h"
#include "engine.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

namespace tavrin {

namespace {

// Copies a list item into a NUL-terminated buffer, so that parsing it never runs into the next
// item (or beyond the list); longer items are cut, which no valid network or rate needs.
void copy_item(const struct vec *v, char *out, size_t out_len) {
    size_t n = v->len < out_len - 1 ? v->len : out_len - 1;
    memcpy(out, v->ptr, n);
    out[n] = '\0';
}

// Bytes per second of a throttle rate text ("10", "2.5k", "1M"); -1 when it is not a rate.
int parse_rate(const struct vec *v) {
    char text[64];
    copy_item(v, text, sizeof(text));
    double rate = 0;
    char unit = ',';
    if (sscanf(text, "%lf%c", &rate, &unit) < 1)
        return -1;
    // "nan" and "inf" scan as numbers; neither is a rate.
    if (!isfinite(rate) || rate < 0)
        return -1;
    if (unit == 'k' || unit == 'K') {
        rate *= 1024;
    } else if (unit == 'm' || unit == 'M') {
        rate *= 1048576;
    } else if (unit != ',') {
        return -1;
    }
    return rate >= (double)INT_MAX ? INT_MAX : (int)rate;
}

int throttle(const char *spec, uint32_t remote_ip, int is_v4, const char *uri) {
    struct vec key, value;
    int result = 0;
    while (spec != nullptr && (spec = next_option(spec, &key, &value)) != nullptr) {
        // An entry without '=' is no rule.
        if (value.ptr == nullptr)
            continue;
        int rate = parse_rate(&value);
        if (rate < 0)
            continue;

        char key_text[64];
        copy_item(&key, key_text, sizeof(key_text));
        uint32_t net = 0, mask = 0;
        if (key.len == 1 && key.ptr[0] == '*') {
            result = rate;
        } else if (key.len < sizeof(key_text) && parse_net(key_text, &net, &mask) > 0) {
            // A network rule can only match an IPv4 peer.
            if (is_v4 && (remote_ip & mask) == net)
                result = rate;
        } else if (uri != nullptr && match_prefix(key.ptr, (int)key.len, uri) > 0) {
            result = rate;
        }
    }
    return result;
}

} // namespace

int parse_net(const char *spec, uint32_t *net, uint32_t *mask) {
    int a, b, c, d, slash = 32, len = 0;
    if (spec == nullptr)
        return 0;
    if (sscanf(spec, "%d.%d.%d.%d/%d%n", &a, &b, &c, &d, &slash, &len) != 5) {
        slash = 32;
        len = 0;
        if (sscanf(spec, "%d.%d.%d.%d%n", &a, &b, &c, &d, &len) != 4)
            return 0;
    }
    if (a < 0 || a > 255 || b < 0 || b > 255 || c < 0 || c > 255 || d < 0 || d > 255 || slash < 0 ||
        slash > 32 || len <= 0) {
        return 0;
    }
    // The value is not masked: a rule with bits set beyond its prefix matches nothing.
    *net = ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | (uint32_t)d;
    *mask = slash == 0 ? 0 : 0xffffffffu << (32 - slash);
    return len;
}

int check_acl(hs_context *ctx, uint32_t remote_ip) {
    return check_acl_list(ctx, ctx->config[ACCESS_CONTROL_LIST], remote_ip);
}

int check_acl_list(hs_context *ctx, const char *list, uint32_t remote_ip) {
    int allowed = list == nullptr ? '+' : '-';
    struct vec vec;
    while (list != nullptr && (list = next_option(list, &vec, nullptr)) != nullptr) {
        char entry[64];
        uint32_t net = 0, mask = 0;
        int flag = vec.len > 0 ? vec.ptr[0] : 0;
        copy_item(&vec, entry, sizeof(entry));
        if ((flag != '+' && flag != '-') || parse_net(entry + 1, &net, &mask) == 0) {
            hs_cry(fc(ctx), "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
            return -1;
        }
        // The last matching entry wins.
        if ((remote_ip & mask) == net)
            allowed = flag;
    }
    return allowed == '+';
}

int set_throttle(const char *spec, uint32_t remote_ip, const char *uri) {
    return throttle(spec, remote_ip, 1, uri);
}

int throttle_for_peer(const char *spec, const union usa *peer, const char *uri) {
    int is_v4 = 0;
    uint32_t ip = peer_ipv4(peer, &is_v4);
    return throttle(spec, ip, is_v4, uri);
}

} // namespace tavrin
