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

namespace {

const char *const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The last time formatted on this thread: answers carry the same Date (and often the same
// Last-Modified) many times a second.
struct formatted_time {
    time_t t;
    char text[32];
};
thread_local formatted_time recent[2] = {{-1, ""}, {-1, ""}};
thread_local int recent_next;

void put2(char *p, int v) {
    p[0] = (char)('0' + v / 10);
    p[1] = (char)('0' + v % 10);
}

// IMF-fixdate of a time in years 1970 to 9999, without the C library: gmtime_r takes the
// process-wide time zone lock, and strftime names days and months in the locale's language.
// The days are turned into a civil date as in H. Hinnant's "chrono-compatible low-level date
// algorithms" (civil_from_days).
void format_imf_fixdate(time_t t, char out[30]) {
    int64_t days = (int64_t)t / 86400, secs = (int64_t)t % 86400;
    int64_t z = days + 719468;
    int64_t era = z / 146097, doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int day = (int)(doy - (153 * mp + 2) / 5 + 1);
    int month = (int)(mp < 10 ? mp + 3 : mp - 9); // 1 .. 12
    int year = (int)(yoe + era * 400 + (month <= 2 ? 1 : 0));
    memcpy(out, day_names[(days + 4) % 7], 3); // 1 January 1970 was a Thursday
    out[3] = ',';
    out[4] = ' ';
    put2(out + 5, day);
    out[7] = ' ';
    memcpy(out + 8, month_names[month - 1], 3);
    out[11] = ' ';
    put2(out + 12, year / 100);
    put2(out + 14, year % 100);
    out[16] = ' ';
    put2(out + 17, (int)(secs / 3600));
    out[19] = ':';
    put2(out + 20, (int)(secs / 60 % 60));
    out[22] = ':';
    put2(out + 23, (int)(secs % 60));
    memcpy(out + 25, " GMT", 5);
}

} // namespace

char *gmt_time_string(char *buf, size_t buf_len, time_t *t) {
    static const char kEpoch[] = "Thu, 01 Jan 1970 00:00:00 GMT";
    if (buf == nullptr || buf_len == 0)
        return buf;
    // 9999-12-31 23:59:59: the last time of four-digit years.
    if (t != nullptr && *t >= 0 && (int64_t)*t <= INT64_C(253402300799) && buf_len >= 30) {
        formatted_time *slot = nullptr;
        for (formatted_time &r : recent)
            if (r.t == *t)
                slot = &r;
        if (slot == nullptr) {
            slot = &recent[recent_next];
            recent_next ^= 1;
            format_imf_fixdate(*t, slot->text);
            slot->t = *t;
        }
        memcpy(buf, slot->text, 30);
        return buf;
    }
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
