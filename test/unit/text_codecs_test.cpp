// Tests of the text codecs: percent-decoding and -encoding at buffer edges, form-variable and
// cookie lookup, and Base64. Inputs sit in exactly-sized blocks so that the address sanitizer
// catches any read past them; destinations carry a guard byte.
#include "text/text.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace text_codecs_test {

using namespace tavrin;

namespace {

const char kGuard = '#';

// A destination of `size` bytes followed by one guard byte.
struct Dest {
    explicit Dest(size_t size) : bytes(size + 1, kGuard), size(size) {}
    char *data() { return bytes.data(); }
    bool guard_intact() const { return bytes[size] == kGuard; }
    std::vector<char> bytes;
    size_t size;
};

struct DecodeCase {
    std::string src; // may hold NUL bytes; its length is the source length
    int dst_size;
    int form;
    int result;
    std::string out;
};

TEST(UrlDecode, Cases) {
    using namespace std::string_literals;
    const DecodeCase cases[] = {
        {"foo", 3, 0, -1, "fo"},
        {"foo", 4, 0, 3, "foo"},
        {"a+", 100, 0, 2, "a+"},
        {"a+", 100, 1, 2, "a "},
        {"%", 100, 1, 1, "%"},
        {"%6", 100, 1, 2, "%6"},
        {"%61", 100, 1, 1, "a"},
        {"a%", 100, 0, 2, "a%"},   // "%" at the end
        {"a%4", 100, 0, 3, "a%4"}, // "%" and one digit at the end
        {"%zz", 100, 0, 3, "%zz"}, // not hexadecimal: copied
        {"%g1x", 100, 0, 4, "%g1x"},
        {"%1g", 100, 0, 3, "%1g"},
        {"%%41", 100, 0, 2, "%A"},   // the bytes after a literal "%" are decoded normally
        {"%4a%4A", 100, 0, 2, "JJ"}, // either case of hex digits
        {"%ff%FF\xFF", 100, 0, 3, "\xFF\xFF\xFF"},
        {"%41%42", 3, 0, 2, "AB"}, // fills the destination exactly: success
        {"%41%42", 2, 0, -1, "A"},
        {"+%2B", 100, 1, 2, " +"},
        {"%00", 100, 0, 1, "\0"s},     // decodes to a NUL byte
        {"a\0b"s, 100, 0, 3, "a\0b"s}, // NUL bytes in the source are plain bytes
        {"%2\0"s, 100, 0, 3, "%2\0"s},
        {"", 100, 0, 0, ""},
        {"", 1, 0, 0, ""},
        {"a", 1, 0, -1, ""}, // only room for the terminator
        {"%41", 1, 0, -1, ""},
    };
    for (const auto &c : cases) {
        std::vector<char> src(c.src.begin(), c.src.end()); // no terminator after the source
        Dest dst((size_t)c.dst_size);
        int n = hs_url_decode(src.empty() ? "" : src.data(), (int)src.size(), dst.data(),
                              c.dst_size, c.form);
        EXPECT_EQ(n, c.result) << c.src << " size " << c.dst_size;
        size_t held = c.out.size();
        EXPECT_EQ(std::string(dst.data(), held), c.out) << c.src;
        EXPECT_EQ(dst.data()[held], '\0') << c.src;
        EXPECT_TRUE(dst.guard_intact()) << c.src;
    }
}

TEST(UrlDecode, NegativeLengthAndNoRoom) {
    char buf[4] = {kGuard, kGuard, kGuard, kGuard};
    EXPECT_EQ(hs_url_decode("abc", -1, buf, 4, 0), 0);
    EXPECT_STREQ(buf, "");
    // Without room for the terminator nothing is written.
    buf[0] = kGuard;
    EXPECT_EQ(hs_url_decode("abc", 3, buf, 0, 0), -1);
    EXPECT_EQ(buf[0], kGuard);
}

TEST(UrlEncode, Cases) {
    const struct {
        const char *src;
        size_t size;
        int result;
        const char *out;
    } cases[] = {
        {" ", 4, 3, "%20"},
        {" ", 3, -1, ""}, // the escape does not fit: none of it is written
        {"a b", 4, -1, "a"},
        {"a b", 5, -1, "a%20"},
        {"a b", 6, 5, "a%20b"},
        {"", 1, 0, ""},
        {"abc", 1, -1, ""}, // size 1: only the terminator
        {"abc", 3, -1, "ab"},
        {"abc", 4, 3, "abc"},
        {"AZaz09", 7, 6, "AZaz09"},
        {"._-$,;~()", 10, 9, "._-$,;~()"}, // the nine unreserved punctuation bytes
        {"/+&=?", 16, 15, "%2f%2b%26%3d%3f"},
        {"a%", 5, 4, "a%25"},
        {"\x7f", 4, 3, "%7f"},
        {"\x80\xFF", 7, 6, "%80%ff"}, // bytes of 0x80 and above are escaped
        {"\x80\xFF", 6, -1, "%80"},
        {"\xE9t\xE9", 8, 7, "%e9t%e9"},
    };
    for (const auto &c : cases) {
        std::vector<char> src(c.src, c.src + strlen(c.src) + 1);
        Dest dst(c.size);
        EXPECT_EQ(hs_url_encode(src.data(), dst.data(), c.size), c.result) << c.src;
        EXPECT_STREQ(dst.data(), c.out) << c.src;
        EXPECT_TRUE(dst.guard_intact()) << c.src;
    }
}

TEST(UrlEncode, NoRoomForTerminator) {
    char buf[1] = {kGuard};
    EXPECT_EQ(hs_url_encode("a", buf, 0), -1);
    EXPECT_EQ(buf[0], kGuard);
}

// The one escaper behind hs_url_encode and Location values: the keep-set and the digit case
// are the caller's; a small buffer takes whole escapes only, and the rest follows in the next.
TEST(PercentEscape, KeepSetsCaseAndSmallBuffers) {
    const struct {
        const char *src;
        const char *keep;
        bool upper;
        size_t room;
        const char *expected; // every piece, joined
    } cases[] = {
        {"a b/c?d", "", false, 64, "a%20b%2fc%3fd"},
        {"a b/c?d", "/?", true, 64, "a%20b/c?d"},
        {"\r\n\xff", "", true, 64, "%0D%0A%FF"},
        {"\r\n\xff", "", false, 4, "%0d%0a%ff"}, // one escape per piece
        {"x%41", "%", true, 1, "x%41"},
    };
    for (const auto &c : cases) {
        std::string joined;
        const char *p = c.src;
        char buf[64];
        while (*p != '\0') {
            size_t n = percent_escape(&p, buf, c.room, c.keep, c.upper);
            ASSERT_GT(n, 0u) << c.src;
            ASSERT_LE(n, c.room);
            joined.append(buf, n);
        }
        EXPECT_EQ(joined, c.expected);
    }
}

TEST(UrlCodecs, RoundTripOfEveryByte) {
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += (char)b;
    std::vector<char> enc(3 * all.size() + 1), dec(all.size() + 1);
    int n = hs_url_encode(all.c_str(), enc.data(), enc.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(hs_url_decode(enc.data(), n, dec.data(), (int)dec.size(), 0), (int)all.size());
    EXPECT_EQ(std::string(dec.data()), all);
}

struct VarCase {
    std::string data;
    const char *name;
    size_t dst_size;
    size_t occurrence;
    int result;
    const char *out; // expected destination text, nullptr: not checked
};

void check_vars(const VarCase *cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const VarCase &c = cases[i];
        // The data without a terminator, in a block of exactly its length.
        std::vector<char> data(c.data.begin(), c.data.end());
        Dest dst(c.dst_size);
        int n = hs_get_var2(data.empty() ? "" : data.data(), data.size(), c.name, dst.data(),
                            c.dst_size, c.occurrence);
        EXPECT_EQ(n, c.result) << c.data << " / " << c.name << " #" << c.occurrence;
        if (c.out) {
            EXPECT_STREQ(dst.data(), c.out) << c.data << " / " << c.name;
        }
        EXPECT_TRUE(dst.guard_intact()) << c.data << " / " << c.name;
        if (c.occurrence == 0) {
            Dest dst2(c.dst_size);
            EXPECT_EQ(hs_get_var(data.empty() ? "" : data.data(), data.size(), c.name, dst2.data(),
                                 c.dst_size),
                      n);
        }
    }
}

TEST(GetVar, FormData) {
    const std::string post0 = "a=1&&b=2&d&=&c=3%20&e=";
    const std::string post1 = "q=&st=2012%2F11%2F13+17%3A05&et=&team_id=";
    const VarCase cases[] = {
        {post0, "a", 20, 0, 1, "1"},
        {post0, "b", 20, 0, 1, "2"},
        {post0, "c", 20, 0, 2, "3 "},
        {post0, "e", 20, 0, 0, ""},  // the name ends the data: empty value
        {post0, "d", 20, 0, -1, ""}, // no "=" after it
        {post0, "c", 2, 0, -2, "3"}, // too small: the decoded prefix stays
        {post1, "st", 16, 0, -2, nullptr},
        {post1, "st", 17, 0, 16, "2012/11/13 17:05"},
        {post1, "team_id", 20, 0, 0, ""},
        {post1, "q", 20, 0, 0, ""},
        // Names match ignoring case.
        {"a=1", "A", 20, 0, 1, "1"},
        {post1, "TEAM_ID", 20, 0, 0, ""},
        // Occurrences.
        {"x=1&y=2&x=3", "x", 20, 0, 1, "1"},
        {"x=1&y=2&x=3", "x", 20, 1, 1, "3"},
        {"x=1&y=2&x=3", "x", 20, 2, -1, ""},
        {"x=1&y=2&X=3", "x", 20, 1, 1, "3"},
        // A name must start the data or follow "&", and be followed by "=".
        {"xa=1", "a", 20, 0, -1, ""},
        {"a=1&bb=2", "b", 20, 0, -1, ""},
        {"a=1&b", "b", 20, 0, -1, ""}, // the name at the very end of the data
        {"a=1&b=", "b", 20, 0, 0, ""},
        {"ab", "ab", 20, 0, -1, ""}, // the whole data is the name
        {"a", "abc", 20, 0, -1, ""}, // a name longer than the data
        {"b=x&a=", "a", 20, 0, 0, ""},
        // Values are form-decoded and end at the next "&".
        {"v=a+b%26c&w=1", "v", 20, 0, 5, "a b&c"},
        {"v=%zz", "v", 20, 0, 3, "%zz"},
        {"v=%4", "v", 20, 0, 2, "%4"}, // an escape cut by the end of the data
        {std::string("a\0=1&b=2", 8), "b", 20, 0, 1, "2"},
        // Exact fit: a value of n bytes needs n + 1.
        {"k=abcd", "k", 5, 0, 4, "abcd"},
        {"k=abcd", "k", 4, 0, -2, "abc"},
        {"k=abcd", "k", 1, 0, -2, ""},
        // No data at all.
        {"", "a", 20, 0, -1, ""},
    };
    check_vars(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(GetVar, MissingArguments) {
    const char data[] = {'a', '=', '1'}; // not terminated
    char buf[4] = {kGuard, kGuard, kGuard, kGuard};
    EXPECT_EQ(hs_get_var(data, sizeof(data), "x", NULL, 10), -2);
    EXPECT_EQ(hs_get_var(data, sizeof(data), "x", buf, 0), -2);
    EXPECT_EQ(buf[0], kGuard) << "a destination of size 0 is not touched";
    EXPECT_EQ(hs_get_var(NULL, 3, "a", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
    buf[0] = kGuard;
    EXPECT_EQ(hs_get_var(data, sizeof(data), NULL, buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
    buf[0] = kGuard;
    EXPECT_EQ(hs_get_var(data, 0, "a", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
}

TEST(GetCookie, Cases) {
    const struct {
        const char *header, *name;
        size_t size;
        int result;
        const char *out;
    } cases[] = {
        {"", "foo", 20, -1, ""},
        {"a=1; b=2; c; d", "a", 20, 1, "1"},
        {"a=1; b=2; c; d", "b", 20, 1, "2"},
        {"a=1; b=123", "b", 20, 3, "123"},
        {"a=1; b=2; c; d", "c", 20, -1, ""},
        {"a=1; b=2; c; d", "d", 20, -1, ""}, // the name at the very end
        {"x=\"\"", "x", 20, 0, ""},          // two quotes and nothing else
        {"x=\"abc\";", "x", 20, 3, "abc"},   // quoted, followed by ";"
        {"x=\"abc\"; y=1", "x", 20, 3, "abc"},
        {"x=\"", "x", 20, 1, "\""},       // a lone quote is kept
        {"x=\"a b\"", "x", 20, 2, "\"a"}, // a value ends at a space, even inside quotes
        {"a=123", "a", 3, -3, ""},        // value as long as the destination
        {"a=123", "a", 4, 3, "123"},
        {"a=123", "a", 1, -3, ""},
        {"a=1;", "a", 20, 1, "1"},
        {"a=", "a", 20, 0, ""},
        {"a=;", "a", 20, 0, ""},
        {"SID=abc", "sid", 20, 3, "abc"}, // names match ignoring case
        {"ab=1; a=2", "a", 20, 1, "2"},   // a match without "=" makes the search go on
        {"xa=1", "a", 20, -1, ""},        // a name inside another name is not the cookie
        {"sessionid=attacker", "id", 20, -1, ""},
        {"sessionid=attacker; id=mine", "id", 20, 4, "mine"},
        {"a=1;id=2", "id", 20, 1, "2"},     // after ";" without a space
        {"  id=3", "id", 20, 1, "3"},       // leading spaces before the first pair
        {"x=id=4; id=5", "id", 20, 1, "5"}, // inside a value is not a pair start
        {"foo=1; bar", "bar", 20, -1, ""},
        {"k=\xFF\x80", "k", 20, 2, "\xFF\x80"},
        {"a=1", "", 20, -1, ""}, // an empty name is never found
    };
    for (const auto &c : cases) {
        std::vector<char> header(c.header, c.header + strlen(c.header) + 1);
        Dest dst(c.size);
        EXPECT_EQ(hs_get_cookie(header.data(), c.name, dst.data(), c.size), c.result)
            << c.header << " / " << c.name << " size " << c.size;
        EXPECT_STREQ(dst.data(), c.out) << c.header << " / " << c.name;
        EXPECT_TRUE(dst.guard_intact()) << c.header << " / " << c.name;
    }
}

TEST(GetCookie, MissingArguments) {
    char buf[20];
    buf[0] = kGuard;
    EXPECT_EQ(hs_get_cookie("", "foo", NULL, 20), -2);
    EXPECT_EQ(hs_get_cookie("", "foo", buf, 0), -2);
    EXPECT_EQ(buf[0], kGuard) << "a destination of size 0 is not touched";
    EXPECT_EQ(hs_get_cookie("", NULL, buf, 20), -1);
    EXPECT_STREQ(buf, "");
    buf[0] = kGuard;
    EXPECT_EQ(hs_get_cookie(NULL, "a", buf, 20), -1);
    EXPECT_STREQ(buf, "");
}

TEST(Base64, Vectors) {
    using namespace std::string_literals;
    const struct {
        std::string in;
        const char *out;
    } cases[] = {
        // RFC 4648, section 10.
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        // The extreme byte values and the last two symbols of the alphabet.
        {"\0"s, "AA=="},
        {"\0\0\0"s, "AAAA"},
        {"\xFF", "/w=="},
        {"\xFF\xFF\xFF", "////"},
        {"\xFB\xFF", "+/8="},
        {"\0\xFF\0"s, "AP8A"},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> src(c.in.begin(), c.in.end());
        // Exactly 4 * ceil(n / 3) + 1 bytes, plus the guard.
        Dest dst(4 * ((src.size() + 2) / 3) + 1);
        base64_encode(src.empty() ? (const unsigned char *)"" : src.data(), (int)src.size(),
                      dst.data());
        EXPECT_STREQ(dst.data(), c.out) << c.out;
        EXPECT_TRUE(dst.guard_intact()) << c.out;
    }
}

TEST(Base64, NegativeLengthGivesEmptyText) {
    char buf[2] = {kGuard, kGuard};
    base64_encode((const unsigned char *)"abc", -1, buf);
    EXPECT_STREQ(buf, "");
}

} // namespace

} // namespace text_codecs_test
