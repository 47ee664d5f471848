// Wildcard patterns for URIs and paths: "?", "*", "**", "$" and "|" alternatives, matched
// case-insensitively and anchored at the start of the text.
#include "text.h"

#include <string.h>

namespace tavrin {

namespace {

// Length of the text from str up to the first '/' or its end.
int run_without_slash(const char *str) {
    int len = 0;
    while (str[len] != '\0' && str[len] != '/')
        ++len;
    return len;
}

// One alternative (no '|' in the n pattern bytes): the text bytes it consumes, or -1.
int match_alternative(const char *pattern, int n, const char *str) {
    if (n <= 0)
        return 0;
    int i = 0, j = 0;
    while (i < n) {
        char pc = pattern[i];
        if (pc == '?' && str[j] != '\0') {
            ++i;
            ++j;
        } else if (pc == '$') {
            return str[j] == '\0' ? j : -1;
        } else if (pc == '*') {
            ++i;
            int len;
            if (i < n && pattern[i] == '*') {
                ++i;
                len = (int)strlen(str + j);
            } else {
                len = run_without_slash(str + j);
            }
            if (i == n)
                return j + len;
            // Greedy: the longest run first, the first success wins.
            for (int k = len; k >= 0; --k) {
                int r = match_alternative(pattern + i, n - i, str + j + k);
                if (r != -1)
                    return j + k + r;
            }
            return -1;
        } else {
            // Literal byte, or '?' at the end of the text. The end of the text never matches,
            // not even a NUL byte inside the pattern's length.
            if (str[j] == '\0' || lowercase(&pattern[i]) != lowercase(&str[j]))
                return -1;
            ++i;
            ++j;
        }
    }
    return j;
}

} // namespace

int match_prefix(const char *pattern, int pattern_len, const char *str) {
    // Alternatives: the first that consumes something wins; the last one's result stands.
    while (pattern_len > 0) {
        const char *bar = (const char *)memchr(pattern, '|', (size_t)pattern_len);
        if (bar == NULL)
            break;
        int part_len = (int)(bar - pattern);
        int r = match_alternative(pattern, part_len, str);
        if (r > 0)
            return r;
        pattern_len -= part_len + 1;
        pattern = bar + 1;
    }
    return match_alternative(pattern, pattern_len, str);
}

} // namespace tavrin
