// Text codecs: percent-decoding and -encoding, form-variable and cookie lookup, Base64.
// None allocates; each writes a terminated result into the caller's buffer.
#include "text.h"

#include <limits.h>
#include <string.h>

namespace tavrin {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

extern "C" int hs_url_decode(const char *src, int src_len, char *dst, int dst_len,
                             int is_form_url_encoded) {
    if (dst == nullptr || dst_len < 1)
        return -1; // no room even for the terminator
    if (src == nullptr)
        src_len = 0;

    int i = 0, j = 0;
    for (; i < src_len && j < dst_len - 1; ++j) {
        int hi, lo;
        if (i < src_len - 2 && src[i] == '%' && (hi = hex_value((unsigned char)src[i + 1])) >= 0 &&
            (lo = hex_value((unsigned char)src[i + 2])) >= 0) {
            dst[j] = (char)((hi << 4) | lo);
            i += 3;
        } else {
            dst[j] = (is_form_url_encoded && src[i] == '+') ? ' ' : src[i];
            i += 1;
        }
    }
    dst[j] = '\0';
    return i >= src_len ? j : -1;
}

size_t percent_escape(const char **src, char *dst, size_t dst_len, const char *keep, bool upper) {
    const char *hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t pos = 0;
    const unsigned char *s = (const unsigned char *)*src;
    for (; *s != '\0' && pos < dst_len; ++s) {
        if (is_ascii_alnum(*s) || strchr(keep, *s) != nullptr) {
            dst[pos++] = (char)*s;
        } else if (dst_len - pos >= 3) {
            dst[pos++] = '%';
            dst[pos++] = hex[*s >> 4];
            dst[pos++] = hex[*s & 0x0f];
        } else {
            break; // the escape does not fit whole: write none of it
        }
    }
    *src = (const char *)s;
    return pos;
}

extern "C" int hs_url_encode(const char *src, char *dst, size_t dst_len) {
    if (dst == nullptr || dst_len == 0)
        return -1; // no room even for the terminator
    const char *s = src != nullptr ? src : "";
    // The last byte is the terminator's slot.
    size_t pos = percent_escape(&s, dst, dst_len - 1, "._-$,;~()", false);
    dst[pos] = '\0';
    return (src != nullptr && *s == '\0') ? (int)pos : -1;
}

extern "C" int hs_get_var2(const char *data, size_t data_len, const char *var_name, char *dst,
                           size_t dst_len, size_t occurrence) {
    if (dst == nullptr || dst_len == 0)
        return -2;
    dst[0] = '\0';
    if (data == nullptr || var_name == nullptr || data_len == 0)
        return -1;

    size_t name_len = strlen(var_name);
    const char *end = data + data_len;
    // Every access stays below end: the name's n bytes and the "=" after it are inside the data.
    for (size_t p = 0; name_len < data_len - p; ++p) {
        const char *s = data + p;
        if ((p == 0 || s[-1] == '&') && s[name_len] == '=' &&
            hs_strncasecmp(s, var_name, name_len) == 0) {
            if (occurrence > 0) {
                --occurrence;
                continue;
            }
            const char *value = s + name_len + 1;
            const char *stop = (const char *)memchr(value, '&', (size_t)(end - value));
            if (stop == nullptr)
                stop = end;
            size_t value_len = (size_t)(stop - value);
            if (value_len > (size_t)INT_MAX)
                return -2;
            int room = dst_len > (size_t)INT_MAX ? INT_MAX : (int)dst_len;
            int n = hs_url_decode(value, (int)value_len, dst, room, 1);
            return n == -1 ? -2 : n;
        }
    }
    return -1;
}

extern "C" int hs_get_var(const char *data, size_t data_len, const char *var_name, char *dst,
                          size_t dst_len) {
    return hs_get_var2(data, data_len, var_name, dst, dst_len, 0);
}

extern "C" int hs_get_cookie(const char *cookie, const char *var_name, char *buf, size_t buf_len) {
    if (buf == nullptr || buf_len == 0)
        return -2;
    buf[0] = '\0';
    if (var_name == nullptr || cookie == nullptr)
        return -1;

    size_t name_len = strlen(var_name);
    // An empty name would be found at every position without moving the search forward.
    if (name_len == 0)
        return -1;
    const char *end = cookie + strlen(cookie);

    for (const char *s = cookie; (s = hs_strcasestr(s, var_name)) != nullptr;) {
        // A name counts only where a cookie pair begins: at the start of the header or after
        // ";" and optional spaces. Otherwise "id" would be read out of "sessionid=...".
        const char *before = s;
        while (before > cookie && (before[-1] == ' ' || before[-1] == '\t'))
            before--;
        bool at_pair_start = before == cookie || before[-1] == ';';
        s += name_len; // at most end: the name was found whole inside the header
        if (!at_pair_start || *s != '=')
            continue;

        const char *value = s + 1;
        const char *stop = strchr(value, ' ');
        if (stop == nullptr)
            stop = end;
        if (stop > value && stop[-1] == ';')
            --stop;
        if (stop - value >= 2 && *value == '"' && stop[-1] == '"') {
            ++value;
            --stop;
        }
        size_t len = (size_t)(stop - value);
        if (len >= buf_len)
            return -3;
        memcpy(buf, value, len);
        buf[len] = '\0';
        return (int)len;
    }
    return -1;
}

void base64_encode(const unsigned char *src, int src_len, char *dst) {
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int j = 0;
    for (int i = 0; i < src_len; i += 3) {
        int a = src[i];
        int b = i + 1 < src_len ? src[i + 1] : 0;
        int c = i + 2 < src_len ? src[i + 2] : 0;
        dst[j++] = b64[a >> 2];
        dst[j++] = b64[((a & 3) << 4) | (b >> 4)];
        dst[j++] = i + 1 < src_len ? b64[((b & 15) << 2) | (c >> 6)] : '=';
        dst[j++] = i + 2 < src_len ? b64[c & 63] : '=';
    }
    dst[j] = '\0';
}

} // namespace tavrin
