// HTTP dates: the format the server writes and the client layouts it reads back.
#include "http/http.h"

#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

namespace http_date_test {

using namespace tavrin;

namespace {

TEST(GmtTimeString, FormatsUtcDates) {
    struct Case {
        time_t t;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
    };
    for (const Case &c : cases) {
        char buf[64];
        time_t t = c.t;
        EXPECT_EQ(buf, gmt_time_string(buf, sizeof(buf), &t));
        EXPECT_STREQ(c.text, buf);
    }
    char buf[64];
    EXPECT_STREQ("Thu, 01 Jan 1970 00:00:00 GMT", gmt_time_string(buf, sizeof(buf), nullptr));
}

// The date is computed without the C library; it must agree with gmtime and strftime (in the
// C locale) everywhere: month and leap-year edges, century years (2000 leaps, 2100 does not),
// the last four-digit year, times just past it and before 1970, and times that alternate and
// repeat as Date and Last-Modified do.
TEST(GmtTimeString, AgreesWithTheCLibraryEverywhere) {
    auto reference = [](time_t t) {
        struct tm tm;
        char text[64] = "";
        if (gmtime_r(&t, &tm) != nullptr)
            strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(text);
    };
    std::vector<time_t> times;
    for (int64_t day = 0; day < 366 * 3; day++) // 1970-1972: a leap year and two common ones
        times.push_back((time_t)(day * 86400 + (day * 3607) % 86400));
    for (int year : {1999, 2000, 2024, 2038, 2099, 2100, 2400, 9999}) {
        struct tm tm = {};
        tm.tm_year = year - 1900;
        tm.tm_mon = 1;
        tm.tm_mday = 28;
        time_t feb28 = timegm(&tm);
        for (int d = -60; d < 320; d++) // every month edge of the year around 29 February
            times.push_back(feb28 + (time_t)d * 86400 + 86399);
    }
    for (time_t t = 1; t < (time_t)253402300799; t = t * 3 + 12345)
        times.push_back(t);
    times.push_back((time_t)253402300799); // Fri, 31 Dec 9999 23:59:59 GMT
    for (size_t i = 0; i < times.size(); i++) {
        char buf[64];
        time_t t = times[i];
        gmt_time_string(buf, sizeof(buf), &t);
        ASSERT_EQ(reference(t), buf) << (long long)t;
        // The same again and the one before, as a head's Date and Last-Modified alternate.
        time_t before = times[i > 0 ? i - 1 : 0];
        gmt_time_string(buf, sizeof(buf), &before);
        ASSERT_EQ(reference(before), buf) << (long long)before;
        gmt_time_string(buf, sizeof(buf), &t);
        ASSERT_EQ(reference(t), buf) << (long long)t;
    }
    // Outside the four-digit years the C library's answer stands.
    for (time_t t : {(time_t)253402300800, (time_t)-1, (time_t)-86401}) {
        char buf[64];
        gmt_time_string(buf, sizeof(buf), &t);
        EXPECT_EQ(reference(t), buf) << (long long)t;
    }
}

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

} // namespace

} // namespace http_date_test
