// Wildcard patterns for URIs and paths: "?", "*", "**", "$" and "|" alternatives, matched
// case-insensitively and anchored at the start of the text.
#include "text.h"

#include <stdlib.h>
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

// Work on one alternative. The recursion at each star tries every run length, which is
// polynomial in the text with the number of stars as exponent ("*a*a*a*a*b" against a long run
// of "a"). Patterns come from options, so the work is bounded: after kStepBudget calls the
// matcher remembers the result of every (star, text position) pair it has tried, which makes
// the rest linear in stars times text length and keeps the result exactly the same.
struct alternative_match {
    const char *pattern; // the whole alternative
    int n;               // its length (no '|' inside)
    const char *str;     // the whole text
    long steps;          // calls of match_from so far
    int *memo;           // (star, text offset) -> result + 2; 0 unknown; NULL until needed
    int *star_of;        // pattern offset after a star group -> star index, or -1
    size_t text_len;
};

constexpr long kStepBudget = 4096;

int match_from(alternative_match *m, int i, int j);

// Allocates the memo on first need; false when memory is short (then the search goes on
// unmemoised, still exact).
bool ensure_memo(alternative_match *m) {
    if (m->memo != nullptr)
        return true;
    m->text_len = strlen(m->str);
    m->star_of = static_cast<int *>(malloc(sizeof(int) * (size_t)(m->n + 1)));
    if (m->star_of == nullptr)
        return false;
    int stars = 0;
    for (int i = 0; i <= m->n; i++)
        m->star_of[i] = -1;
    for (int i = 0; i < m->n; i++) {
        if (m->pattern[i] != '*')
            continue;
        if (i + 1 < m->n && m->pattern[i + 1] == '*')
            i++;
        m->star_of[i + 1] = stars++;
    }
    m->memo = static_cast<int *>(calloc((size_t)stars * (m->text_len + 1), sizeof(int)));
    if (m->memo == nullptr) {
        free(m->star_of);
        m->star_of = nullptr;
        return false;
    }
    return true;
}

// The rest of the alternative after a star group, at text offset j, remembered once the step
// budget is spent.
int match_after_star(alternative_match *m, int i, int j) {
    if (++m->steps > kStepBudget && ensure_memo(m)) {
        int *slot = &m->memo[(size_t)m->star_of[i] * (m->text_len + 1) + (size_t)j];
        if (*slot == 0)
            *slot = match_from(m, i, j) + 2;
        return *slot - 2;
    }
    return match_from(m, i, j);
}

// The pattern from offset i against the text from offset j: the text bytes consumed, or -1.
int match_from(alternative_match *m, int i, int j) {
    const char *pattern = m->pattern, *str = m->str;
    int n = m->n, start = j;
    while (i < n) {
        char pc = pattern[i];
        if (pc == '?' && str[j] != '\0') {
            ++i;
            ++j;
        } else if (pc == '$') {
            return str[j] == '\0' ? j - start : -1;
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
                return j + len - start;
            // Greedy: the longest run first, the first success wins.
            for (int k = len; k >= 0; --k) {
                int r = match_after_star(m, i, j + k);
                if (r != -1)
                    return j + k + r - start;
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
    return j - start;
}

// Whether the n bytes hold none of the bytes that are not literal in a pattern.
bool is_literal(const char *p, int n) {
    for (int i = 0; i < n; i++) {
        char c = p[i];
        if (c == '*' || c == '?' || c == '$' || c == '\0')
            return false;
    }
    return true;
}

// One alternative (no '|' in the n pattern bytes): the text bytes it consumes, or -1. *str_len
// is the text's length once measured (-1 before), shared by the alternatives of a pattern.
int match_alternative(const char *pattern, int n, const char *str, int64_t *str_len) {
    if (n <= 0)
        return 0;
    // "**", a literal, "$" (the usual file patterns, such as **.cgi$): the text must end with
    // the literal, and then all of it is consumed. The same answer as the search below, without
    // its walk over every position of the text.
    if (n >= 3 && pattern[0] == '*' && pattern[1] == '*' && pattern[n - 1] == '$' &&
        is_literal(pattern + 2, n - 3)) {
        if (*str_len < 0)
            *str_len = (int64_t)strlen(str);
        size_t lit = (size_t)(n - 3), len = (size_t)*str_len;
        if (len < lit)
            return -1;
        // From the end: file patterns differ in their last letters.
        for (size_t k = lit; k-- > 0;) {
            if (lowercase(&pattern[2 + k]) != lowercase(&str[len - lit + k]))
                return -1;
        }
        return (int)len;
    }
    alternative_match m = {pattern, n, str, 0, nullptr, nullptr, 0};
    int r = match_from(&m, 0, 0);
    free(m.memo);
    free(m.star_of);
    return r;
}

} // namespace

int match_prefix(const char *pattern, int pattern_len, const char *str) {
    // Alternatives: the first that consumes something wins; the last one's result stands.
    int64_t str_len = -1;
    while (pattern_len > 0) {
        const char *bar = (const char *)memchr(pattern, '|', (size_t)pattern_len);
        if (bar == nullptr)
            break;
        int part_len = (int)(bar - pattern);
        int r = match_alternative(pattern, part_len, str, &str_len);
        if (r > 0)
            return r;
        pattern_len -= part_len + 1;
        pattern = bar + 1;
    }
    return match_alternative(pattern, pattern_len, str, &str_len);
}

bool pattern_matches(const char *pattern, const char *text) {
    return pattern != nullptr && match_prefix(pattern, (int)strlen(pattern), text) > 0;
}

} // namespace tavrin
