// Reason phrases of status codes, the HTTP date format, and the server's error answers
// (application callback, custom error pages, or a small plain-text answer).
#include "http.h"

#include "../engine/engine.h"
#include "../handlers/handlers.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

// Longest error body, without its terminator.
constexpr int kMaxErrorBody = 8191;
// Room for the status line and headers of a plain error answer; the longest possible head is
// well under 200 bytes (the reason phrases are static and short).
constexpr int kHeadRoom = 256;

const char *known_reason(int code) {
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Time-out";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested range not satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I am a teapot";
    case 419: return "Authentication Timeout";
    case 422: return "Unproccessable entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Time-out";
    case 505: return "HTTP Version not supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
    }
}

const char *class_text(int code) {
    if (code >= 100 && code <= 199) return "Information";
    if (code >= 200 && code <= 299) return "Success";
    if (code >= 300 && code <= 399) return "Redirection";
    if (code >= 400 && code <= 499) return "Client Error";
    if (code >= 500 && code <= 599) return "Server Error";
    return "";
}

// Clamps a formatter result to what a buffer of size bytes actually holds.
int held(int n, size_t size) {
    if (n < 0) return 0;
    if (static_cast<size_t>(n) >= size) return static_cast<int>(size) - 1;
    return n;
}

} // namespace

const char *hs_get_response_code_text(int response_code, hs_connection *conn) {
    const char *text = known_reason(response_code);
    if (text != nullptr) return text;
    if (conn != nullptr) hs_cry(conn, "Unknown HTTP response code: %u", response_code);
    return class_text(response_code);
}

char *gmt_time_string(char *buf, size_t buf_len, time_t *t) {
    static const char kEpoch[] = "Thu, 01 Jan 1970 00:00:00 GMT";
    if (buf == nullptr || buf_len == 0) return buf;
    struct tm tm;
    if (t == nullptr || gmtime_r(t, &tm) == nullptr ||
        strftime(buf, buf_len, "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0) {
        snprintf(buf, buf_len, "%s", kEpoch);
    }
    return buf;
}

void send_http_error(hs_connection *conn, int status, const char *fmt, ...) {
    if (conn == nullptr) return;
    const char *reason = hs_get_response_code_text(status, conn);
    conn->status_code = status;

    hs_context *ctx = conn->ctx;
    if (!conn->serving_error_page && ctx != nullptr) {
        if (ctx->callbacks.http_error != nullptr && ctx->callbacks.http_error(conn, status) == 0)
            return;
        if (ctx->config[ERROR_PAGES] != nullptr && !conn->serving_error_page &&
            send_error_page(conn, status) == 1)
            return;
    }

    // The head is written right in front of the body, so the answer goes out in one write.
    char out[kHeadRoom + kMaxErrorBody + 1];
    char *body = out + kHeadRoom;
    int body_len = 0;
    if (status >= 200 && status != 204 && status != 304) {
        const size_t body_size = kMaxErrorBody + 1;
        body_len = held(snprintf(body, body_size, "Error %d: %s\n", status, reason), body_size);
        if (fmt != nullptr && static_cast<size_t>(body_len) + 1 < body_size) {
            va_list ap;
            va_start(ap, fmt);
            int n = vsnprintf(body + body_len, body_size - body_len, fmt, ap);
            va_end(ap);
            body_len += held(n, body_size - body_len);
        }
    }

    char date[64];
    time_t now = time(nullptr);
    gmt_time_string(date, sizeof(date), &now);

    char head[kHeadRoom];
    int head_len = held(snprintf(head, sizeof(head),
                                 "HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\nDate: %s\r\n"
                                 "Connection: %s\r\n\r\n",
                                 status, reason, body_len > 0 ? "Content-Type: text/plain\r\n" : "",
                                 body_len, date, suggest_connection_header(conn)),
                        sizeof(head));
    char *start = body - head_len;
    memcpy(start, head, static_cast<size_t>(head_len));

    int written = hs_write(conn, start, static_cast<size_t>(head_len + body_len));
    int body_written = written - head_len;
    if (body_written > body_len) body_written = body_len;
    if (body_written > 0) conn->body_bytes_sent += body_written;
}
