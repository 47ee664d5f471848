// String helpers: ASCII case-insensitive comparison and search, duplication, bounded and
// allocating formatting, in-place tokenizing with an escape character, and option-list iteration.
#include "text.h"

#include "../error_log.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tavrin {

int hs_strcasecmp(const char *s1, const char *s2) {
    for (;; ++s1, ++s2) {
        int diff = lowercase(s1) - lowercase(s2);
        if (diff != 0 || *s1 == '\0')
            return diff;
    }
}

extern "C" int hs_strncasecmp(const char *s1, const char *s2, size_t len) {
    if (len == 0)
        return 0;
    for (size_t i = 0; i < len; ++i) {
        int diff = lowercase(s1 + i) - lowercase(s2 + i);
        if (diff != 0)
            return diff;
        if (s1[i] == '\0')
            return 0; // both texts ended together
    }
    return 0;
}

const char *hs_strcasestr(const char *big_str, const char *small_str) {
    size_t big_len = strlen(big_str);
    size_t small_len = strlen(small_str);
    if (small_len > big_len)
        return nullptr;
    for (size_t i = 0; i <= big_len - small_len; ++i) {
        if (hs_strncasecmp(big_str + i, small_str, small_len) == 0)
            return big_str + i;
    }
    return nullptr;
}

char *hs_strdup(const char *str) {
    size_t len = strlen(str);
    char *p = (char *)malloc(len + 1);
    if (p == nullptr)
        return nullptr;
    memcpy(p, str, len);
    p[len] = '\0';
    return p;
}

int hs_vsnprintf(hs_connection *conn, char *buf, size_t buflen, const char *fmt, va_list ap) {
    if (buflen == 0)
        return 0;

    int n = vsnprintf(buf, buflen, fmt, ap);
    if (n < 0) {
        hs_cry(conn, "vsnprintf error");
        n = 0;
    } else if ((size_t)n >= buflen) {
        // vsnprintf has terminated the kept part, so the precision never reads past it.
        hs_cry(conn, "truncating vsnprintf buffer: [%.*s]", n > 200 ? 200 : n, buf);
        n = (int)(buflen - 1);
    }
    buf[n] = '\0';
    return n;
}

int hs_snprintf(hs_connection *conn, char *buf, size_t buflen, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = hs_vsnprintf(conn, buf, buflen, fmt, ap);
    va_end(ap);
    return n;
}

int alloc_vprintf2(char **buf, const char *fmt, va_list ap) {
    // Grow by a factor of 4 from 32768 bytes while the size stays within the int range. Only a
    // result that fits the buffer is a success: a C99 formatter reports the untruncated length.
    for (size_t size = 8192 * 4; size <= (size_t)INT_MAX; size *= 4) {
        *buf = (char *)malloc(size);
        if (*buf == nullptr)
            return -1;
        va_list ap_copy;
        va_copy(ap_copy, ap);
        int len = vsnprintf(*buf, size, fmt, ap_copy);
        va_end(ap_copy);
        if (len >= 0 && (size_t)len < size)
            return len;
        free(*buf);
        *buf = nullptr; // never leave the caller a pointer to freed memory
    }
    return -1;
}

int alloc_vprintf(char **buf, size_t size, const char *fmt, va_list ap) {
    va_list ap_copy;
    va_copy(ap_copy, ap);
    int len = vsnprintf(nullptr, 0, fmt, ap_copy);
    va_end(ap_copy);

    if (len < 0)
        return alloc_vprintf2(buf, fmt, ap);

    if ((size_t)len + 1 > size) {
        size = (size_t)len + 1;
        *buf = (char *)malloc(size);
        if (*buf == nullptr)
            return -1;
    }
    va_copy(ap_copy, ap);
    vsnprintf(*buf, size, fmt, ap_copy);
    va_end(ap_copy);
    return len;
}

int alloc_printf(char **buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int len = alloc_vprintf(buf, size, fmt, ap);
    va_end(ap);
    return len;
}

char *skip_quoted(char **buf, const char *delimiters, const char *whitespace, char quotechar) {
    char *begin = *buf;
    char *end = begin + strcspn(begin, delimiters);

    if (end > begin) {
        char *last = end - 1;
        // A quote character right before a delimiter escapes it: shift the delimiter and the
        // run after it down over the quote and look at the next delimiter. A quote character
        // of 0 never matches, since a token byte is never the terminator.
        while (*last == quotechar) {
            if (*end == '\0') {
                *last = '\0';
                break;
            }
            size_t k = strcspn(end + 1, delimiters);
            memmove(last, end, k + 1);
            last += k;
            end += k + 1;
        }
        for (char *p = last + 1; p < end; ++p)
            *p = '\0';
    }

    if (*end == '\0') {
        *buf = end;
    } else {
        char *ws_end = end + 1 + strspn(end + 1, whitespace);
        for (char *p = end; p < ws_end; ++p)
            *p = '\0';
        *buf = ws_end;
    }
    return begin;
}

const char *next_option(const char *list, struct vec *val, struct vec *eq_val) {
    if (list == nullptr || *list == '\0')
        return nullptr;

    val->ptr = list;
    const char *comma = strchr(list, ',');
    if (comma != nullptr) {
        val->len = (size_t)(comma - list);
        list = comma + 1;
    } else {
        val->len = strlen(list);
        list += val->len;
    }

    if (eq_val != nullptr) {
        eq_val->len = 0;
        eq_val->ptr = (const char *)memchr(val->ptr, '=', val->len);
        if (eq_val->ptr != nullptr) {
            eq_val->ptr++;
            eq_val->len = (size_t)(val->ptr + val->len - eq_val->ptr);
            val->len = (size_t)(eq_val->ptr - val->ptr - 1);
        }
    }
    return list;
}

void put_message(char *ebuf, size_t ebuf_len, const char *fmt, ...) {
    if (ebuf == nullptr || ebuf_len == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ebuf, ebuf_len, fmt, ap);
    va_end(ap);
}

size_t held(int n, size_t size) {
    if (n < 0 || size == 0)
        return 0;
    return static_cast<size_t>(n) >= size ? size - 1 : static_cast<size_t>(n);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads a decimal number as scanf's %d/%ld would (leading white space, optional sign), but with
// the magnitude clamped to limit, so that hostile digit runs cannot overflow.
bool scan_number(const char **pp, int64_t limit, int64_t *out) {
    const char *p = *pp;
    while (is_space(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        int digit = *p - '0';
        v = v > (limit - digit) / 10 ? limit : v * 10 + digit;
    }
    *out = negative ? -v : v;
    *pp = p;
    return true;
}

bool option_is_yes(const char *value) {
    return value != nullptr && hs_strcasecmp(value, "yes") == 0;
}

} // namespace tavrin
