// Static delivery helpers: the built-in MIME table and the conditional request test with entity
// tags.
#include "handlers/handlers.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

using namespace tavrin;

namespace {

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
        EXPECT_EQ((evaluate_preconditions(&conn, &file) == 304), c.unchanged) << c.if_none_match;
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
        EXPECT_EQ((evaluate_preconditions(&conn, &file) == 304), c.unchanged) << c.date;
    }
    // An in-memory file (mtime 0) has no date: no date, however written, confirms it.
    file.mtime = 0;
    EXPECT_EQ((evaluate_preconditions(&conn, &file) == 304), 0);
    conn.request_info.num_headers = 0;
    header("If-Modified-Since", newer);
    EXPECT_EQ((evaluate_preconditions(&conn, &file) == 304), 0);
}

TEST_F(Conditional, NoConditionalHeadersMeansChanged) {
    EXPECT_EQ((evaluate_preconditions(&conn, &file) == 304), 0);
    header("If-None-Match", "\"other\"");
    header("If-Modified-Since", "Thu, 01 Jan 2037 00:00:00 GMT");
    // RFC 9110 13.2.2: If-None-Match decides alone; a failed tag match is never saved by a date.
    EXPECT_EQ((evaluate_preconditions(&conn, &file) == 304), 0);
}

} // namespace

// Found by the range harness: "bytes=-5-" read as a start of -5, and "bytes=+5-9" as 5-9.
TEST(ScanRange, SignedOrSpacedPositionsAreNotARange) {
    struct {
        const char *value;
        int numbers;
        int64_t r1, r2;
    } cases[] = {
        {"bytes=0-99", 2, 0, 99},
        {"bytes=500-", 1, 500, -1},
        {"bytes=5-3", 2, 5, 3}, // read as given; the caller answers 416
        {"bytes=99999999999999999999-", 1, INT64_MAX, -1},
        {"bytes=-5-", 0, 0, 0},
        {"bytes=+5-9", 0, 0, 0},
        {"bytes=5-+9", 0, 0, 0},
        {"bytes=5--3", 0, 0, 0},
        {"bytes= 5-9", 0, 0, 0},
        {"bytes=5- 9", 0, 0, 0},
        {"bytes=-5", 0, 0, 0},
        {"bytes=0-1,5-6", 0, 0, 0},
        {"items=0-1", 0, 0, 0},
    };
    for (auto &c : cases) {
        int64_t r1 = -1, r2 = -1;
        int n = scan_range(c.value, &r1, &r2);
        EXPECT_EQ(n, c.numbers) << c.value;
        if (n >= 1) {
            EXPECT_EQ(r1, c.r1) << c.value;
        }
        if (n == 2) {
            EXPECT_EQ(r2, c.r2) << c.value;
        }
    }
}
