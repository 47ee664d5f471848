// HTTP dates: the format the server writes (RFC 7231 7.1.1.1 IMF-fixdate) and the layouts it
// reads back from clients (If-Modified-Since).
#include "http.h"

#include "../text/text.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace tavrin {

namespace {

const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const uint16_t days_before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// A small scanner for the date layouts: "%d" reads a number, "%3s" up to three non-space bytes,
// "%*3s" skips them, a space in the layout skips any white space, and every other byte must
// match itself. Fills the six fields in layout order; true when all were read.
bool scan_date(const char *text, const char *layout, int64_t nums[5], char month[4]) {
    const char *p = text;
    int num_index = 0;
    bool have_month = false;
    for (const char *f = layout; *f != '\0'; f++) {
        if (*f == ' ') {
            while (is_space(*p))
                p++;
        } else if (f[0] == '%' && f[1] == 'd') {
            if (num_index >= 5 || !scan_number(&p, 1000000000, &nums[num_index]))
                return false;
            num_index++;
            f++;
        } else if (f[0] == '%' && (f[1] == '3' || f[1] == '*')) {
            bool store = f[1] == '3';
            f += store ? 2 : 3; // at the 's'
            while (is_space(*p))
                p++;
            int n = 0;
            while (n < 3 && *p != '\0' && !is_space(*p)) {
                if (store)
                    month[n] = *p;
                n++;
                p++;
            }
            if (n == 0)
                return false;
            if (store) {
                month[n] = '\0';
                have_month = true;
            }
        } else {
            if (*p != *f)
                return false;
            p++;
        }
    }
    return num_index == 5 && have_month;
}

int64_t leap_days_before_year(int64_t year) { // Gregorian 29 Februaries in years 1 .. year-1
    int64_t y = year - 1;
    return y / 4 - y / 100 + y / 400;
}

} // namespace

char *gmt_time_string(char *buf, size_t buf_len, time_t *t) {
    static const char kEpoch[] = "Thu, 01 Jan 1970 00:00:00 GMT";
    if (buf == nullptr || buf_len == 0)
        return buf;
    struct tm tm;
    if (t == nullptr || gmtime_r(t, &tm) == nullptr ||
        strftime(buf, buf_len, "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0) {
        snprintf(buf, buf_len, "%s", kEpoch);
    }
    return buf;
}

time_t http_date_to_time(const char *datetime) {
    static const char *const layouts[] = {"%d/%3s/%d %d:%d:%d", "%d %3s %d %d:%d:%d",
                                          "%*3s, %d %3s %d %d:%d:%d", "%d-%3s-%d %d:%d:%d"};
    if (datetime == nullptr)
        return 0;
    char month_str[32];
    int64_t f[5]; // day, year, hour, minute, second
    bool scanned = false;
    for (const char *layout : layouts) {
        memset(month_str, 0, sizeof(month_str));
        if (scan_date(datetime, layout, f, month_str)) {
            scanned = true;
            break;
        }
    }
    if (!scanned)
        return 0;
    int month = -1;
    for (int i = 0; i < 12; i++)
        if (strcmp(month_str, month_names[i]) == 0)
            month = i;
    int64_t day = f[0], year = f[1], hour = f[2], minute = f[3], second = f[4];
    if (month < 0 || year <= 1970)
        return 0;

    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int64_t leap_days = leap_days_before_year(year) - leap_days_before_year(1970);
    if (leap && month >= 2)
        leap_days++; // this year's 29 February lies before the date
    int64_t days = (year - 1970) * 365 + leap_days + days_before_month[month] + day - 1;
    return (time_t)(days * 86400 + hour * 3600 + minute * 60 + second);
}

} // namespace tavrin
