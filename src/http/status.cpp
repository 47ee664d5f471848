// Reason phrases of status codes and the server's error answers (application callback, custom
// error pages, or a small plain-text answer).
#include "http.h"

#include "../error_log.h"
#include "../text/text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace tavrin {

namespace {

// Longest error body, without its terminator.
constexpr int kMaxErrorBody = 8191;
// Room for the status line and headers of a plain error answer; the longest possible head is
// well under 200 bytes (the reason phrases are static and short, and so are the extra fields).
constexpr int kHeadRoom = 512;

struct reason_row {
    int code;
    const char *text;
};

// Reason phrases of the known status codes, in ascending code order.
const reason_row kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {418, "I am a teapot"},
    {419, "Authentication Timeout"},
    {422, "Unproccessable entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

const char *known_reason(int code) {
    for (const reason_row &row : kReasons) {
        if (row.code == code)
            return row.text;
        if (row.code > code)
            break;
    }
    return nullptr;
}

const char *class_text(int code) {
    if (code >= 100 && code <= 199)
        return "Information";
    if (code >= 200 && code <= 299)
        return "Success";
    if (code >= 300 && code <= 399)
        return "Redirection";
    if (code >= 400 && code <= 499)
        return "Client Error";
    if (code >= 500 && code <= 599)
        return "Server Error";
    return "";
}

} // namespace

extern "C" const char *hs_get_response_code_text(int response_code, hs_connection *conn) {
    const char *text = known_reason(response_code);
    if (text != nullptr)
        return text;
    if (conn != nullptr)
        hs_cry(conn, "Unknown HTTP response code: %u", response_code);
    return class_text(response_code);
}

namespace {

// Writes the library's own answer: status line, headers and (for statuses that carry one) a
// plain-text body. Kept out of send_http_error so that its buffer is on the stack only while
// the plain answer is written, not while an error page is served.
__attribute__((noinline)) void send_plain_error(hs_connection *conn, int status, const char *reason,
                                                const struct head_field *fields, int num_fields,
                                                const char *fmt, va_list ap) {
    // The head is encoded right in front of the body, so the answer goes out in one write.
    char out[kHeadRoom + kMaxErrorBody + 1];
    char *body = out + kHeadRoom;
    int body_len = 0;
    if (status_has_content(status)) {
        const size_t body_size = kMaxErrorBody + 1;
        body_len = static_cast<int>(
            held(snprintf(body, body_size, "Error %d: %s\n", status, reason), body_size));
        if (fmt != nullptr && static_cast<size_t>(body_len) + 1 < body_size) {
            int n = vsnprintf(body + body_len, body_size - body_len, fmt, ap);
            body_len += static_cast<int>(held(n, body_size - body_len));
        }
    }

    struct response_head h;
    init_response_head(&h, status);
    h.reason = reason;
    h.layout = LAYOUT_ERROR;
    h.content_length = body_len;
    if (body_len > 0)
        h.content_type = {"text/plain", sizeof("text/plain") - 1};
    h.fields = fields;
    h.num_fields = num_fields;
    // RFC 9110 9.3.2: the answer to HEAD is the head of the GET answer, Content-Length included,
    // and never a body; a body here would be read as the start of the next answer.
    send_response(conn, &h, out, kHeadRoom, static_cast<size_t>(body_len));
}

} // namespace

namespace {

void send_error_answer(hs_connection *conn, int status, const struct head_field *fields,
                       int num_fields, const char *fmt, va_list ap) {
    const char *reason = hs_get_response_code_text(status, conn);
    conn->req.status_code = status;

    hs_context *ctx = conn->ctx;
    if (!conn->req.serving_error_page && ctx != nullptr) {
        if (ctx->callbacks.http_error != nullptr && ctx->callbacks.http_error(conn, status) == 0)
            return;
        // The page carries the error's own header fields (the Allow of a 405) in its head.
        conn->req.error_fields = fields;
        conn->req.num_error_fields = num_fields;
        int served = ctx->config[ERROR_PAGES] != nullptr && ctx->error_page_hook != nullptr &&
                     ctx->error_page_hook(conn, status) == 1;
        conn->req.error_fields = nullptr;
        conn->req.num_error_fields = 0;
        if (served)
            return;
    }

    send_plain_error(conn, status, reason, fields, num_fields, fmt, ap);
}

} // namespace

void send_http_error(hs_connection *conn, int status, const char *fmt, ...) {
    if (conn == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    send_error_answer(conn, status, nullptr, 0, fmt, ap);
    va_end(ap);
}

void send_http_error_with_fields(hs_connection *conn, int status, const struct head_field *fields,
                                 int num_fields, const char *fmt, ...) {
    if (conn == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    send_error_answer(conn, status, fields, num_fields, fmt, ap);
    va_end(ap);
}

} // namespace tavrin
