// Tests of the wildcard pattern matcher: the pattern language, alternatives, the edges of
// patterns and texts, and patterns given as slices that are not NUL-terminated.
#include "text/text.h"

#include <gtest/gtest.h>

#include <ctype.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace text_pattern_test {

using namespace tavrin;

namespace {

struct PatternCase {
    const char *pattern;
    int len;
    const char *text;
    int expected;
};

void check(const PatternCase *cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const PatternCase &c = cases[i];
        EXPECT_EQ(match_prefix(c.pattern, c.len, c.text), c.expected)
            << "pattern \"" << std::string(c.pattern, c.len) << "\" text \"" << c.text << "\"";
    }
}

TEST(MatchPrefix, Language) {
    const PatternCase cases[] = {
        {"/api", 4, "/api", 4},
        {"/a/", 3, "/a/b/c", 3},
        {"/a/", 3, "/ab/c", -1},
        {"/*/", 3, "/ab/c", 4},
        {"**", 2, "/a/b/c", 6},
        {"/*", 2, "/a/b/c", 2},
        {"*/*", 3, "/a/b/c", 2},
        {"**/", 3, "/a/b/c", 5},
        {"**.foo|**.bar", 13, "a.bar", 5},
        {"a|b|cd", 6, "cdef", 2},
        {"a|b|c?", 6, "cdef", 2},
        {"a|?|cd", 6, "cdef", 1},
        {"/a/**.cgi", 9, "/foo/bar/x.cgi", -1},
        {"/a/**.cgi", 9, "/a/bar/x.cgi", 12},
        {"**/$", 4, "/a/b/c", -1},
        {"**/$", 4, "/a/b/", 5},
        {"$", 1, "", 0},
        {"$", 1, "x", -1},
        {"*$", 2, "x", 1},
        {"/$", 2, "/", 1},
        {"*", 1, "/hello/", 0},
        {"**.a$|**.b$", 11, "/a/b.b/", -1},
        {"**.a$|**.b$", 11, "/a/b.b", 6},
        {"**.a$|**.b$", 11, "/a/B.A", 6},
        {"**o$", 4, "HELLO", 5},
        // Literals ignore ASCII case only; other bytes compare as they are.
        {"ABC", 3, "abcd", 3},
        {"\xC9", 1, "\xE9", -1},
        {"\xE9", 1, "\xE9", 1},
        // "?" takes one byte of any kind, "/" included.
        {"??", 2, "abc", 2},
        {"a?c", 3, "abc", 3},
        {"?", 1, "/", 1},
        // Stars back off from their longest run until the rest matches.
        {"*a", 2, "bbba/x", 4},
        {"*b*", 3, "abc", 3},
        {"*/", 2, "abc", -1},
        {"**.htpasswd$", 12, "/dir/.htpasswd", 14},
        {"**.htpasswd$", 12, "/dir/.htpasswd.bak", -1},
        {"**.HTPASSWD$", 12, "/x/.htpasswd", 12},
        // "$" ends the pattern: what follows it is never looked at.
        {"a$b", 3, "a", 1},
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(MatchPrefix, Edges) {
    const PatternCase cases[] = {
        {"abc", 0, "abc", 0}, // a pattern length of 0 consumes nothing
        {"abc", 0, "", 0},
        {"abc", -3, "abc", 0},
        {"*", 1, "", 0},
        {"**", 2, "", 0},
        {"*****", 5, "", 0},
        {"*****", 5, "/a/b", 4},
        {"?", 1, "", -1}, // "?" never matches the
                          // end of the text
        {"a?", 2, "a", -1},
        {"$|x", 3, "", -1},  // an alternative giving 0 does not win
        {"x|*", 3, "/a", 0}, // but the last alternative's result stands, even 0
        {"|a", 2, "a", 1},   // an empty alternative gives 0 and is passed over
        {"a|", 2, "b", 0},
        {"a|", 2, "a", 1},
        {"|", 1, "x", 0},
        {"x|y|z", 5, "q", -1},
        {"a", 1, "", -1},
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

// pattern_matches takes an option value: none set matches nothing, and an empty match (a
// pattern that consumes no byte) does not count.
TEST(PatternMatches, OptionValues) {
    const struct {
        const char *pattern;
        const char *text;
        bool expected;
    } cases[] = {
        {nullptr, "/x.cgi", false},
        {"**.cgi$", "/a/x.cgi", true},
        {"**.cgi$", "/a/x.cgis", false},
        {"x|*", "/a", false},
        {"", "/a", false},
        {"/a|/b", "/b/c", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pattern_matches(c.pattern, c.text), c.expected)
            << (c.pattern ? c.pattern : "(null)") << " " << c.text;
}

TEST(MatchPrefix, SliceOfLongerText) {
    // Patterns are often slices of an option list: only the given bytes count.
    const PatternCase cases[] = {
        {"abc|def", 3, "def", -1},
        {"abc|def", 3, "abc", 3},
        {"/x/**,/y/**", 5, "/x/a/b", 6},
        {"/x/**,/y/**", 5, "/y/a", -1},
        {"**.cgi$,**.pl$", 7, "/a.cgi", 6},
        {"a$", 1, "ab", 1}, // the "$" after the slice is not part of the pattern
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(MatchPrefix, NeverReadsPastPatternOrText) {
    // Each pattern sits in a heap block of exactly its length, with no terminator after it, so
    // that the address sanitizer catches any read past the end.
    const PatternCase cases[] = {
        {"/a/**", 5, "/a/b/c", 6},
        {"**", 2, "xyz", 3},
        {"*", 1, "ab/c", 2},
        {"?", 1, "q", 1},
        {"ab|", 3, "abc", 2},
        {"x|**", 4, "abc", 3},
        {"abc", 3, "ab", -1},
        {"a\0b", 3, "a", -1}, // a NUL byte in the pattern never matches
                              // the text's end
        {"\0", 1, "", -1},
    };
    for (const auto &c : cases) {
        std::vector<char> slice(c.pattern, c.pattern + c.len);
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        EXPECT_EQ(match_prefix(slice.data(), (int)slice.size(), text.data()), c.expected)
            << std::string(c.pattern, c.len) << " / " << c.text;
    }
}

TEST(MatchPrefix, RandomPatternsStayInBounds) {
    // Random patterns and texts from a fixed seed, in exactly-sized blocks: the result is
    // always -1 or a count of text bytes.
    std::mt19937 rng(12345);
    const char alphabet[] = "ab/*?$|\xE9";
    for (int round = 0; round < 20000; ++round) {
        std::vector<char> pat(rng() % 9);
        for (auto &ch : pat)
            ch = alphabet[rng() % (sizeof(alphabet) - 1)];
        std::vector<char> text(rng() % 10 + 1);
        for (size_t i = 0; i + 1 < text.size(); ++i)
            text[i] = "ab/\xE9"[rng() % 4];
        text.back() = '\0';
        int r = match_prefix(pat.empty() ? nullptr : pat.data(), (int)pat.size(), text.data());
        ASSERT_GE(r, -1);
        ASSERT_LE(r, (int)text.size() - 1)
            << std::string(pat.begin(), pat.end()) << " / " << text.data();
    }
}

// The matcher as it was before its work was bounded: plain greedy backtracking, kept here as the
// reference the bounded matcher must agree with.
int reference_alternative(const char *p, int n, const char *s) {
    int i = 0, j = 0;
    while (i < n) {
        if (p[i] == '?' && s[j] != '\0') {
            ++i, ++j;
        } else if (p[i] == '$') {
            return s[j] == '\0' ? j : -1;
        } else if (p[i] == '*') {
            int len = 0;
            if (++i < n && p[i] == '*') {
                ++i;
                len = (int)strlen(s + j);
            } else {
                while (s[j + len] != '\0' && s[j + len] != '/')
                    ++len;
            }
            if (i == n)
                return j + len;
            for (int k = len; k >= 0; --k) {
                int r = reference_alternative(p + i, n - i, s + j + k);
                if (r != -1)
                    return j + k + r;
            }
            return -1;
        } else {
            if (s[j] == '\0' || tolower((unsigned char)p[i]) != tolower((unsigned char)s[j]))
                return -1;
            ++i, ++j;
        }
    }
    return j;
}

TEST(MatchPrefix, AdversarialPatternsAreBoundedAndExact) {
    // Many stars against a long run of the byte they look for: plain backtracking needs about
    // 3000^7 steps here; the bounded matcher answers at once, with the right result.
    std::string run(3000, 'a');
    const char *pattern = "*a*a*a*a*a*a*a*b";
    EXPECT_EQ(match_prefix(pattern, (int)strlen(pattern), run.c_str()), -1);
    std::string with_b = run + "b";
    EXPECT_EQ(match_prefix(pattern, (int)strlen(pattern), with_b.c_str()), (int)with_b.size());
    const char *deep = "**a**a**a**a**a**a**c$";
    std::string path = "/a/" + run + "/c";
    EXPECT_EQ(match_prefix(deep, (int)strlen(deep), path.c_str()), (int)path.size());

    // Past the step budget the memoised search must give what backtracking gives.
    std::mt19937 rng(777);
    for (int round = 0; round < 300; ++round) {
        std::string pat;
        for (int k = 0; k < 6; ++k)
            pat += std::string(rng() % 2 ? "*" : "**") + "ab/?"[rng() % 4];
        if (rng() % 2)
            pat += "$";
        std::string text;
        for (int k = 0; k < 40; ++k)
            text += "aab/"[rng() % 4];
        ASSERT_EQ(match_prefix(pat.c_str(), (int)pat.size(), text.c_str()),
                  reference_alternative(pat.c_str(), (int)pat.size(), text.c_str()))
            << pat << " / " << text;
    }
}

} // namespace

} // namespace text_pattern_test
