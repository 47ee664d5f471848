// Tests of the string helpers: case-insensitive comparison and search, bounded and allocating
// formatting (with the truncation report), quoted-token splitting and option lists.
#include "fixture.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace text_strings_test {

using namespace tavrin;

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(Strings, Lowercase) {
    const struct {
        char in;
        int out;
    } cases[] = {{'A', 'a'}, {'Z', 'z'}, {'a', 'a'},    {'@', '@'},
                 {'[', '['}, {'\0', 0},  {'\xC9', 0xC9} /* not ASCII: kept, taken as unsigned */};
    for (const auto &c : cases)
        EXPECT_EQ(lowercase(&c.in), c.out) << (int)c.in;
}

TEST(Strings, CaseInsensitiveCompare) {
    const struct {
        const char *a, *b;
        size_t n;   // for hs_strncasecmp
        int whole;  // sign of hs_strcasecmp
        int prefix; // sign of hs_strncasecmp over n bytes
    } cases[] = {
        {"", "", 5, 0, 0},
        {"Hello", "hELLO", 5, 0, 0},
        {"abc", "abd", 2, -1, 0},
        {"abc", "abd", 3, -1, -1},
        {"abc", "ab", 10, 1, 1}, // the shorter text's terminator is
                                 // the smaller byte
        {"ab", "abc", 10, -1, -1},
        {"x", "y", 0, -1, 0},        // a maximum of 0 compares nothing
        {"\xE9", "a", 1, 1, 1},      // bytes above 0x7F compare as unsigned values
        {"\xC9", "\xE9", 1, -1, -1}, // and are never case-folded
        {"[", "{", 1, -1, -1},       // neighbours of the letters are not letters
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sign(hs_strcasecmp(c.a, c.b)), c.whole) << c.a << " / " << c.b;
        EXPECT_EQ(sign(hs_strncasecmp(c.a, c.b, c.n)), c.prefix) << c.a << " / " << c.b;
    }
    // The result is the difference of the lower-cased bytes at the first mismatch.
    EXPECT_EQ(hs_strcasecmp("abC", "ABa"), 'c' - 'a');
    EXPECT_EQ(hs_strncasecmp("ab", "abc", 3), -'c');
}

TEST(Strings, CaseInsensitiveSearch) {
    const struct {
        const char *big, *small;
        int at; // offset of the match, -1 for none
    } cases[] = {
        {"Y", "X", -1},       {"Y", "y", 0},       {"abcdef", "X", -1},   {"abcdef", "CD", 2},
        {"aa", "AAB", -1},    {"", "", 0},         {"abc", "", 0},        {"", "a", -1},
        {"abcABC", "cab", 2}, {"xxabc", "ABC", 2}, {"ab\xE9", "\xE9", 2}, {"ab\xC9", "\xE9", -1},
        {"aaab", "aab", 1},
    };
    for (const auto &c : cases) {
        const char *r = hs_strcasestr(c.big, c.small);
        if (c.at < 0) {
            EXPECT_EQ(r, nullptr) << c.big << " / " << c.small;
        } else {
            EXPECT_EQ(r, c.big + c.at) << c.big << " / " << c.small;
        }
    }
}

// Boolean options: "yes" in any case.
TEST(Strings, YesTests) {
    const struct {
        const char *value;
        bool yes;
    } cases[] = {
        {"yes", true},   {"YES", true}, {"Yes", true},    {"no", false},
        {"yes ", false}, {"", false},   {nullptr, false},
    };
    for (const auto &c : cases) {
        const char *shown = c.value != nullptr ? c.value : "(null)";
        EXPECT_EQ(option_is_yes(c.value), c.yes) << shown;
    }
}

TEST(Strings, Duplicate) {
    for (const char *s : {"", "x", "hello world", "\xFF\x01"}) {
        char *d = hs_strdup(s);
        ASSERT_NE(d, nullptr);
        EXPECT_NE(d, s);
        EXPECT_STREQ(d, s);
        free(d);
    }
}

// A context and connection whose only purpose is to catch what the formatter reports.
using test_util::LogCapture;

class Formatting : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&ctx_, 0, sizeof(ctx_));
        memset(&conn_, 0, sizeof(conn_));
        ctx_.callbacks.log_message = LogCapture::collect;
        conn_.ctx = &ctx_;
        LogCapture::take();
    }
    hs_context ctx_;
    hs_connection conn_;
};

TEST_F(Formatting, BoundedFormatKeepsWhatFitsAndReportsTruncation) {
    const std::string ten = "0123456789";
    const std::string long_text(500, 'z');
    const struct {
        std::string text;
        size_t size;
        int result;
        const char *kept;
        std::string log; // empty: nothing reported
    } cases[] = {
        {ten, 11, 10, "0123456789", ""},
        {ten, 100, 10, "0123456789", ""},
        {ten, 10, 9, "012345678", "truncating vsnprintf buffer: [012345678]"},
        {ten, 4, 3, "012", "truncating vsnprintf buffer: [012]"},
        {ten, 1, 0, "", "truncating vsnprintf buffer: []"},
        {"", 1, 0, "", ""},
        // At most 200 bytes of the kept text appear in the report.
        {long_text, 300, 299, nullptr,
         "truncating vsnprintf buffer: [" + std::string(200, 'z') + "]"},
    };
    for (const auto &c : cases) {
        LogCapture::take();
        std::vector<char> buf(c.size + 1, '#'); // one guard byte after the destination
        int n = hs_snprintf(&conn_, buf.data(), c.size, "%s", c.text.c_str());
        EXPECT_EQ(n, c.result) << c.size;
        EXPECT_EQ(strlen(buf.data()), (size_t)n);
        if (c.kept) {
            EXPECT_STREQ(buf.data(), c.kept);
        }
        EXPECT_EQ(buf[c.size], '#') << "wrote past the destination";
        std::vector<std::string> log = LogCapture::take();
        if (c.log.empty()) {
            EXPECT_TRUE(log.empty()) << c.size;
        } else {
            ASSERT_EQ(log.size(), 1u) << c.size;
            EXPECT_EQ(log[0], c.log);
        }
    }
}

TEST_F(Formatting, SizeZeroWritesAndReportsNothing) {
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(hs_snprintf(&conn_, buf, 0, "%s", "0123456789"), 0);
    EXPECT_EQ(buf[0], '#');
    EXPECT_TRUE(LogCapture::take().empty());
}

TEST_F(Formatting, FormatterErrorGivesEmptyText) {
    // A wide character that the POSIX locale cannot convert makes vsnprintf fail.
    char buf[16] = "old";
    const wchar_t bad[] = {0x100, 0};
    EXPECT_EQ(hs_snprintf(&conn_, buf, sizeof(buf), "%ls", bad), 0);
    EXPECT_STREQ(buf, "");
    std::vector<std::string> log = LogCapture::take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "vsnprintf error");
}

// alloc_vprintf through a variable argument list, so that the table can hold the formats.
int aprintf(char **buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = alloc_vprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

TEST(AllocPrintf, UsesCallerBufferOnlyWhenTextAndTerminatorFit) {
    const struct {
        size_t size; // caller's buffer size
        const char *fmt, *arg, *text;
        bool allocates;
    } cases[] = {
        {8192, "%s", "hi", "hi", false},
        {8192, "%s", "", "", false},
        {8192, "", "", "", false},
        {1, "%s", "hello", "hello", true},
        {5, "%s", "hello", "hello", true},  // length == size: the terminator does not fit
        {6, "%s", "hello", "hello", false}, // length == size - 1 fits exactly
        {4, "%s!", "abc", "abc!", true},
        {5, "%s!", "abc", "abc!", false},
        {0, "%s", "", "", true}, // no buffer at all: even "" gets one byte
        {0, "", "", "", true},
        {0, "%s", "abc", "abc", true},
    };
    for (const auto &c : cases) {
        std::vector<char> local(c.size + 1, '#'); // one guard byte after the caller's buffer
        char *p = local.data();
        int n = aprintf(&p, c.size, c.fmt, c.arg);
        EXPECT_EQ(n, (int)strlen(c.text)) << c.size << " " << c.text;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p != local.data(), c.allocates) << c.size << " " << c.text;
        EXPECT_STREQ(p, c.text);
        EXPECT_EQ(local[c.size], '#') << "wrote past the caller's buffer";
        if (p != local.data())
            free(p);
    }
    // The variadic form behaves the same.
    char local[8192];
    char *p = local;
    EXPECT_EQ(alloc_printf(&p, sizeof(local), "%s", "hi"), 2);
    EXPECT_EQ(p, local);
    EXPECT_EQ(alloc_printf(&p, 1, "%s", "hello"), 5);
    EXPECT_NE(p, local);
    EXPECT_STREQ(p, "hello");
    if (p != local)
        free(p);
}

TEST(AllocPrintf, LongTextIsWholeInNewBuffer) {
    std::string big(100000, 'q');
    char local[16];
    char *p = local;
    int n = alloc_printf(&p, sizeof(local), "<%s>%d", big.c_str(), 42);
    ASSERT_EQ(n, 100004);
    ASSERT_NE(p, local);
    EXPECT_EQ(std::string(p), "<" + big + ">42");
    free(p);
}

int vprintf2(char **buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = alloc_vprintf2(buf, fmt, ap);
    va_end(ap);
    return n;
}

TEST(AllocPrintf, GrowingFallback) {
    for (size_t len : {0, 5, 32767, 32768, 100000}) {
        std::string text(len, 'k');
        char *p = nullptr;
        int n = vprintf2(&p, "%s", text.c_str());
        ASSERT_EQ(n, (int)len);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p), text);
        free(p);
    }
}

TEST(AllocPrintf, FormatterErrorLeavesNoDanglingPointer) {
    // Both the measuring path and the fallback must report -1 and store NULL, so that a caller
    // who frees a pointer that differs from its buffer frees nothing twice.
    const wchar_t bad[] = {0x100, 0};
    char local[8];
    char *p = local;
    EXPECT_EQ(alloc_printf(&p, sizeof(local), "%ls", bad), -1);
    EXPECT_EQ(p, nullptr);
    p = local;
    EXPECT_EQ(vprintf2(&p, "%ls", bad), -1);
    EXPECT_EQ(p, nullptr);
}

TEST(SkipQuoted, SplitsInPlace) {
    // The sequence of calls over one text, as the request parser and digest code use it.
    char text[] = "a=1, b=2, c='hi ' there', d='here\\, there'";
    char *s = text;
    const struct {
        const char *delims, *ws;
        char quote;
        const char *token;
    } steps[] = {
        {", ", ", ", 0, "a=1"},
        {", ", ", ", 0, "b=2"},
        {",", " ", 0, "c='hi ' there'"},
        {",", " ", '\\', "d='here, there'"},
    };
    for (const auto &st : steps) {
        char *tok = skip_quoted(&s, st.delims, st.ws, st.quote);
        ASSERT_NE(tok, nullptr);
        EXPECT_STREQ(tok, st.token);
    }
    EXPECT_EQ(*s, '\0');
    EXPECT_EQ(s, text + strlen("a=1, b=2, c='hi ' there', d='here\\, there'"));
}

TEST(SkipQuoted, Cases) {
    const struct {
        const char *text, *delims, *ws;
        char quote;
        const char *token, *rest;
    } cases[] = {
        {"", " ", " ", 0, "", ""},
        {"word", " ", " ", 0, "word", ""},
        {"GET /x HTTP/1.1", " ", " ", 0, "GET", "/x HTTP/1.1"},
        {"a   b", " ", " ", 0, "a", "b"}, // whitespace after the delimiter is skipped
        {"a,,b", ",", " ", 0, "a", ",b"}, // a second delimiter starts an empty token
        {",b", ",", " ", 0, "", "b"},     // empty token at the start
        {"a,", ",", " ", 0, "a", ""},
        {"Host: x\r\n", ":", " ", 0, "Host", "x\r\n"},
        {"a\\,b\\,c,d", ",", " ", '\\', "a,b,c", "d"}, // a chain of escaped delimiters
        {"a\\,b", ",", " ", '\\', "a,b", ""},
        {"abc\\", ",", " ", '\\', "abc", ""},    // a quote at the very end is dropped
        {"\\", ",", " ", '\\', "", ""},          // a text of only the quote character
        {"a\\,", ",", " ", '\\', "a,", ""},      // escaped delimiter at the end
        {"a\\b,c", ",", " ", '\\', "a\\b", "c"}, // a quote not before a delimiter stays
        {"a\\,b", ",", " ", 0, "a\\", "b"},      // quote 0: no escaping
        {"\xFF\x80 x", " ", " ", 0, "\xFF\x80", "x"},
    };
    for (const auto &c : cases) {
        std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
        char *s = buf.data();
        char *tok = skip_quoted(&s, c.delims, c.ws, c.quote);
        EXPECT_EQ(tok, buf.data()) << c.text;
        EXPECT_STREQ(tok, c.token) << c.text;
        EXPECT_STREQ(s, c.rest) << c.text;
        EXPECT_GE(s, buf.data());
        EXPECT_LT(s, buf.data() + buf.size());
    }
}

struct Item {
    int val_off;
    size_t val_len;
    int eq_off; // -1: no value
    size_t eq_len;
};

TEST(NextOption, Lists) {
    const struct {
        const char *list;
        std::vector<Item> items;
    } cases[] = {
        {"x/8,/y**=1;2k,z", {{0, 3, -1, 0}, {4, 4, 9, 4}, {14, 1, -1, 0}}},
        {"", {}},
        {"a", {{0, 1, -1, 0}}},
        {"a,", {{0, 1, -1, 0}}}, // a trailing comma adds no item
        {",a", {{0, 0, -1, 0}, {1, 1, -1, 0}}},
        {"a,,b", {{0, 1, -1, 0}, {2, 0, -1, 0}, {3, 1, -1, 0}}},
        {"k=", {{0, 1, 2, 0}}}, // present but empty value
        {"=v", {{0, 0, 1, 1}}},
        {"a=b=c", {{0, 1, 2, 3}}},   // the first "=" splits
        {" a = b ", {{0, 3, 4, 3}}}, // no trimming
        {"a=1,b", {{0, 1, 2, 1}, {4, 1, -1, 0}}},
    };
    for (const auto &c : cases) {
        const char *list = c.list;
        struct vec val, eq;
        size_t k = 0;
        while ((list = next_option(list, &val, &eq)) != NULL) {
            ASSERT_LT(k, c.items.size()) << c.list;
            const Item &it = c.items[k];
            EXPECT_EQ(val.ptr, c.list + it.val_off) << c.list << " item " << k;
            EXPECT_EQ(val.len, it.val_len) << c.list << " item " << k;
            if (it.eq_off < 0) {
                EXPECT_EQ(eq.ptr, nullptr) << c.list << " item " << k;
            } else {
                EXPECT_EQ(eq.ptr, c.list + it.eq_off) << c.list << " item " << k;
            }
            EXPECT_EQ(eq.len, it.eq_len) << c.list << " item " << k;
            ++k;
        }
        EXPECT_EQ(k, c.items.size()) << c.list;
    }
}

TEST(NextOption, NullListAndNoValueSlot) {
    struct vec val;
    EXPECT_EQ(next_option(NULL, &val, NULL), nullptr);
    const char *list = "a=1,b";
    const char *rest = next_option(list, &val, NULL);
    EXPECT_EQ(rest, list + 4);
    EXPECT_EQ(val.len, 3u); // without a value slot the "=" stays in the item
}

} // namespace

} // namespace text_strings_test
