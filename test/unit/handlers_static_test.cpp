// Static delivery helpers: client date parsing, the built-in MIME table and the conditional
// request test with entity tags.
#include "handlers/handlers.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

using namespace tavrin;

namespace {

TEST(HttpDateToTime, AcceptsEveryLayoutOfTheSameInstant) {
    const time_t expected = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    const char *forms[] = {"06/Nov/1994 08:49:37", "06 Nov 1994 08:49:37",
                           "Sun, 06 Nov 1994 08:49:37 GMT", "06-Nov-1994 08:49:37"};
    for (const char *f : forms)
        EXPECT_EQ(http_date_to_time(f), expected) << f;
}

TEST(HttpDateToTime, RejectsWhatIsNotADate) {
    const char *bad[] = {"06 nov 1994 08:49:37", // months are case-sensitive
                         "06 Foo 1994 08:49:37",
                         "01 Jan 1970 00:00:10",
                         "31 Dec 1969 23:59:59",
                         "",
                         "Sun,",
                         "06 Nov",
                         "06 Nov 1994 08:49",
                         "garbage",
                         "%d %d %d"};
    for (const char *b : bad)
        EXPECT_EQ(http_date_to_time(b), 0) << b;
    EXPECT_EQ(http_date_to_time(nullptr), 0);
}

TEST(HttpDateToTime, CalendarArithmeticMatchesTheSystemCalendar) {
    EXPECT_EQ(http_date_to_time("01 Jan 2000 00:00:00"), 946684800);
    EXPECT_EQ(http_date_to_time("01 Mar 2000 00:00:00") - http_date_to_time("29 Feb 2000 00:00:00"),
              86400);
    EXPECT_EQ(http_date_to_time("01 Mar 1900 00:00:00"), 0); // before the epoch

    // Every date the server writes (from 1971 on) parses back to its time, across leap years.
    for (time_t t = 31536000; t < (time_t)4102444800; t += 86400 * 37 + 3671) {
        struct tm tm;
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        char text[64];
        strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        EXPECT_EQ(http_date_to_time(text), t) << text;
    }
}

TEST(HttpDateToTime, FieldsOutOfRangeRunOverAndHugeNumbersStayBounded) {
    EXPECT_EQ(http_date_to_time("31 Apr 2001 00:00:00"), http_date_to_time("01 May 2001 00:00:00"));
    // Absurd values must not overflow: the result is just some time, computed without UB.
    (void)http_date_to_time("2147483647 Dec 2147483647 2147483647:2147483647:2147483647");
    (void)http_date_to_time("-2147483648 Jan 99999 -99999999999:-1:-1");
    EXPECT_GT(http_date_to_time("99999999999999999999999 Nov 1994 08:49:37"), 0);
}

TEST(BuiltinMimeType, LooksUpExtensionsIgnoringCase) {
    struct Case {
        const char *name;
        const char *type;
    };
    const Case cases[] = {
        {"a.txt", "text/plain"},
        {"A.JPG", "image/jpeg"},
        {"/x/y/page.HTML", "text/html"},
        {"movie.webm", "video/webm"},
        {"first.doc", "application/msword"},
        {"x.gz", "application/x-gunzip"},
        {"x.rar", "application/x-arj-compressed"},
        {"x.json", "application/json"},
        {".txt", "text/plain"},
        {".jpg", "text/plain"}, // a bare extension is no extension
        {"noext", "text/plain"},
        {"", "text/plain"},
        {"x.jpg.unknown", "text/plain"},
        {"x.", "text/plain"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(hs_get_builtin_mime_type(c.name), c.type) << c.name;
    EXPECT_STREQ(hs_get_builtin_mime_type(nullptr), "text/plain");
}

// A connection carrying just the headers of a request.
struct Conditional : ::testing::Test {
    hs_context ctx{};
    hs_connection conn{};
    struct file_info file = {};
    std::string names[4], values[4];

    void SetUp() override {
        conn.ctx = &ctx;
        file.mtime = 0x5f000000;
        file.size = 1234;
    }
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
        EXPECT_EQ(request_unchanged(&conn, &file), c.unchanged) << c.if_none_match;
    }
}

TEST_F(Conditional, ModificationDateComparesWithTheFileTime) {
    char same[64], older[64], newer[64];
    time_t t = file.mtime, before = file.mtime - 1, after = file.mtime + 3600;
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
        EXPECT_EQ(request_unchanged(&conn, &file), c.unchanged) << c.date;
    }
    // An unparsable date is time 0, so only an in-memory file (mtime 0) counts as unchanged.
    file.mtime = 0;
    EXPECT_EQ(request_unchanged(&conn, &file), 1);
}

TEST_F(Conditional, NoConditionalHeadersMeansChanged) {
    EXPECT_EQ(request_unchanged(&conn, &file), 0);
    header("If-None-Match", "\"other\"");
    header("If-Modified-Since", "Thu, 01 Jan 2037 00:00:00 GMT");
    // A failed tag match falls back to the date (as the If-None-Match value is not a list).
    EXPECT_EQ(request_unchanged(&conn, &file), 1);
}

} // namespace
