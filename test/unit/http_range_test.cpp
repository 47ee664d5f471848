// One byte range: parsing a Range value, what it selects of a representation, and the
// Content-Range value.
#include "http/http.h"

#include <gtest/gtest.h>

#include <stdint.h>

namespace http_range_test {

using namespace tavrin;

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

// RFC 9110 14.1.2: the end is cut to the last byte; a start past it, or an end before the start,
// selects nothing (416).
TEST(SelectRange, PartsOfATenByteFile) {
    struct {
        int numbers;
        int64_t r1, r2;
        int result;
        int64_t offset, len;
        const char *content_range;
    } cases[] = {
        {2, 3, 5, RANGE_PART, 3, 3, "bytes 3-5/10"},
        {1, 3, 0, RANGE_PART, 3, 7, "bytes 3-9/10"},
        {2, 0, 20, RANGE_PART, 0, 10, "bytes 0-9/10"},
        {2, 9, 9, RANGE_PART, 9, 1, "bytes 9-9/10"},
        {1, 10, 0, RANGE_NOT_SATISFIABLE, 0, 0, "bytes */10"},
        {2, 5, 3, RANGE_NOT_SATISFIABLE, 0, 0, "bytes */10"},
        {0, 0, 0, RANGE_WHOLE, 0, 0, nullptr},
    };
    for (auto &c : cases) {
        int64_t offset = -1, len = -1;
        int got = select_range(c.numbers, c.r1, c.r2, 10, &offset, &len);
        EXPECT_EQ(got, c.result) << c.r1 << "-" << c.r2;
        if (got == RANGE_PART) {
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(len, c.len);
        }
        if (c.content_range != nullptr) {
            char text[64];
            format_content_range(text, sizeof(text), offset, got == RANGE_PART ? len : -1, 10);
            EXPECT_STREQ(text, c.content_range);
        }
    }
}

} // namespace http_range_test
