// RFC 9110 section 14: the Range header of one byte range, the part of a representation it
// selects, and the Content-Range value that describes it.
#include "http.h"

#include "../text/text.h"

#include <stdio.h>
#include <string.h>

namespace tavrin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// RFC 9110 14.1.1: positions are 1*DIGIT, so a sign or a space before a number makes the value
// one this parser does not take; 14.2 lets a server ignore such a Range header, and the whole
// representation is then sent.
int scan_range(const char *value, int64_t *r1, int64_t *r2) {
    static const char prefix[] = "bytes=";
    if (strncmp(value, prefix, sizeof(prefix) - 1) != 0)
        return 0;
    const char *p = value + sizeof(prefix) - 1;
    if (!is_digit(*p) || !scan_number(&p, INT64_MAX, r1))
        return 0;
    if (*p != '-')
        return 0;
    p++;
    int n = is_digit(*p) && scan_number(&p, INT64_MAX, r2) ? 2 : 1;
    while (*p == ' ' || *p == '\t')
        p++;
    return *p == '\0' ? n : 0;
}

int select_range(int numbers, int64_t r1, int64_t r2, int64_t size, int64_t *offset, int64_t *len) {
    if (numbers <= 0 || r1 < 0 || r2 < 0)
        return RANGE_WHOLE;
    // A start beyond the last byte, or an end before the start, selects nothing.
    if (r1 >= size || (numbers == 2 && r2 < r1))
        return RANGE_NOT_SATISFIABLE;
    *offset = r1;
    if (numbers == 2) {
        int64_t last = r2 < size - 1 ? r2 : size - 1;
        *len = last - r1 + 1;
    } else {
        *len = size - r1;
    }
    return RANGE_PART;
}

void format_content_range(char *buf, size_t size, int64_t offset, int64_t len, int64_t total) {
    if (len < 0)
        snprintf(buf, size, "bytes */%lld", (long long)total);
    else
        snprintf(buf, size, "bytes %lld-%lld/%lld", (long long)offset,
                 (long long)(offset + len - 1), (long long)total);
}

} // namespace tavrin
