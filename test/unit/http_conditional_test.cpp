// The preconditions of RFC 9110 13 against a representation's entity tag and modification time.
#include "http/http.h"

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <string>

namespace http_conditional_test {

using namespace tavrin;

namespace {

// A connection carrying just the headers of a request.
struct Conditional : ::testing::Test {
    hs_context ctx{};
    hs_connection conn{};
    // The validators of a file of 1234 bytes (its entity tag is made from both).
    time_t mtime = 0x5f000000;
    const char *etag = "\"5f000000.1234\"";
    std::string names[4], values[4];

    void SetUp() override { conn.ctx = &ctx; }
    int unchanged() { return evaluate_preconditions(&conn, etag, mtime) == 304 ? 1 : 0; }
    void header(const char *name, const std::string &value) {
        int i = conn.request_info.num_headers++;
        names[i] = name;
        values[i] = value;
        conn.request_info.http_headers[i].name = &names[i][0];
        conn.request_info.http_headers[i].value = &values[i][0];
    }
};

TEST_F(Conditional, EntityTagMatchesIgnoringCaseButNotListsOrWeakTags) {
    struct Case {
        const char *if_none_match;
        int unchanged;
    };
    const Case cases[] = {
        {"\"5f000000.1234\"", 1},
        {"\"5F000000.1234\"", 1},
        {"\"5f000000.1235\"", 0},
        {"W/\"5f000000.1234\"", 0},
        {"\"x\", \"5f000000.1234\"", 0},
        {"5f000000.1234", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        conn.request_info.num_headers = 0;
        header("If-None-Match", c.if_none_match);
        EXPECT_EQ(unchanged(), c.unchanged) << c.if_none_match;
    }
}

TEST_F(Conditional, ModificationDateComparesWithTheFileTime) {
    char same[64], older[64], newer[64];
    time_t t = mtime, before = mtime - 1, after = mtime + 3600;
    strftime(same, sizeof(same), "%a, %d %b %Y %H:%M:%S GMT", gmtime(&t));
    strftime(older, sizeof(older), "%a, %d %b %Y %H:%M:%S GMT", gmtime(&before));
    strftime(newer, sizeof(newer), "%a, %d %b %Y %H:%M:%S GMT", gmtime(&after));
    struct Case {
        const char *date;
        int unchanged;
    };
    const Case cases[] = {{same, 1}, {newer, 1}, {older, 0}, {"not a date", 0}};
    for (const Case &c : cases) {
        conn.request_info.num_headers = 0;
        header("If-Modified-Since", c.date);
        EXPECT_EQ(unchanged(), c.unchanged) << c.date;
    }
    // An in-memory file (mtime 0) has no date: no date, however written, confirms it.
    mtime = 0;
    EXPECT_EQ(unchanged(), 0);
    conn.request_info.num_headers = 0;
    header("If-Modified-Since", newer);
    EXPECT_EQ(unchanged(), 0);
}

TEST_F(Conditional, NoConditionalHeadersMeansChanged) {
    EXPECT_EQ(unchanged(), 0);
    header("If-None-Match", "\"other\"");
    header("If-Modified-Since", "Thu, 01 Jan 2037 00:00:00 GMT");
    // RFC 9110 13.2.2: If-None-Match decides alone; a failed tag match is never saved by a date.
    EXPECT_EQ(unchanged(), 0);
}

// RFC 9110 13.2.2: If-Match (else If-Unmodified-Since) is evaluated first and fails with 412;
// then If-None-Match (else If-Modified-Since) may give 304.
TEST_F(Conditional, OrderOfEvaluation) {
    char same[64], older[64];
    time_t t = mtime, before = mtime - 1;
    strftime(same, sizeof(same), "%a, %d %b %Y %H:%M:%S GMT", gmtime(&t));
    strftime(older, sizeof(older), "%a, %d %b %Y %H:%M:%S GMT", gmtime(&before));
    struct Case {
        const char *name1, *value1, *name2, *value2;
        int status;
    };
    const Case cases[] = {
        {"If-Match", "\"5f000000.1234\"", nullptr, nullptr, 0},
        {"If-Match", "\"x\", \"5F000000.1234\"", nullptr, nullptr, 0},
        {"If-Match", "*", nullptr, nullptr, 0},
        {"If-Match", "\"x\"", nullptr, nullptr, 412},
        {"If-Match", "W/\"5f000000.1234\"", nullptr, nullptr, 412}, // weak never matches
        {"If-Match", "\"x\"", "If-None-Match", "\"5f000000.1234\"", 412},
        {"If-Unmodified-Since", older, nullptr, nullptr, 412},
        {"If-Unmodified-Since", same, "If-None-Match", "\"5f000000.1234\"", 304},
        {"If-Unmodified-Since", "not a date", nullptr, nullptr, 0},
        // If-Match present: If-Unmodified-Since is not looked at.
        {"If-Match", "*", "If-Unmodified-Since", older, 0},
        {"If-None-Match", "\"x\"", "If-Modified-Since", same, 0},
    };
    for (const Case &c : cases) {
        conn.request_info.num_headers = 0;
        header(c.name1, c.value1);
        if (c.name2 != nullptr)
            header(c.name2, c.value2);
        EXPECT_EQ(evaluate_preconditions(&conn, etag, mtime), c.status)
            << c.name1 << ": " << c.value1;
    }
}

// RFC 9110 13.1.5: If-Range names the representation exactly or the Range is ignored.
TEST(IfRange, MatchesOnlyTheExactValidator) {
    const time_t mtime = 784111777;
    const char *etag = "\"2ebc4fa1.10\"";
    struct Case {
        const char *value;
        time_t mtime;
        bool matches;
    };
    const Case cases[] = {
        {"\"2ebc4fa1.10\"", mtime, true},
        {" \"2ebc4fa1.10\" ", mtime, true},
        {"\"2ebc4fa1.11\"", mtime, false},
        {"W/\"2ebc4fa1.10\"", mtime, false},
        {"\"2ebc4fa1.10\", \"x\"", mtime, false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", mtime, true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", mtime, false},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0, false}, // no time to name
        {"garbage", mtime, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(if_range_matches(c.value, etag, c.mtime), c.matches) << c.value;
}

} // namespace

} // namespace http_conditional_test
