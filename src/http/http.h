// HTTP messages: in-place parsing of request and response heads, header lookup, the
// keep-alive rule, reason phrases, dates and error answers.
#pragma once

#include "../internal.h"

namespace tavrin {

// parse.cpp (hs_get_header, hs_get_request_info: tavrin.h)
int get_request_len(const char *buf, int buflen);
int parse_http_message(char *buf, int len, hs_request_info *ri);
void parse_http_headers(char **buf, hs_request_info *ri);
const char *get_header(const hs_connection *conn, const char *name);
int should_keep_alive(const hs_connection *conn);
const char *suggest_connection_header(const hs_connection *conn);

// date.cpp
// Writes the date of t as "%a, %d %b %Y %H:%M:%S GMT" into buf[64]; returns buf.
char *gmt_time_string(char *buf, size_t buf_len, time_t *t);
// The time of a client's date in any of the four layouts the server reads; 0 when it is none
// of them or lies before 1971.
time_t http_date_to_time(const char *datetime);

// status.cpp (hs_get_response_code_text: tavrin.h)
// The single way the server answers with an error or another body-less status.
void send_http_error(hs_connection *conn, int status, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// send_http_error with extra header lines (each ending in CRLF), e.g. the Allow of a 405.
void send_http_error_with_headers(hs_connection *conn, int status, const char *headers,
                                  const char *fmt, ...) __attribute__((format(printf, 4, 5)));

} // namespace tavrin
