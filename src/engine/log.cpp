// The error log (hs_cry), the access log (log_access), and the per-thread placeholder
// connection used for reports that concern a context but no connection.
#include "engine.h"

#include "../http/http.h"
#include "../text/text.h"

#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace tavrin {

namespace {

// Serialises every log-line write of the process. Each line is written by its own FILE object
// (the file is opened per line), so locking one stream would not keep two lines apart.
pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr size_t kMessageSize = 8192;    // an error message, with its terminator
constexpr size_t kPrefixRoom = 1024;     // time stamp, client address and request line
constexpr size_t kAccessLineSize = 4096; // an access-log line, with its terminator
constexpr int kMaxLoggedMethod = 32;     // request line parts kept in an error-log line
constexpr int kMaxLoggedUri = 880;

// Opens a log file for appending; the descriptor is not inherited by CGI children.
FILE *open_log(const char *path) { return fopen(path, "a+e"); }

// Writes one whole line under the process-wide log lock, then closes the file.
void write_line(FILE *fp, const char *line, size_t len) {
    pthread_mutex_lock(&log_mutex);
    fwrite(line, 1, len, fp);
    fflush(fp);
    pthread_mutex_unlock(&log_mutex);
    fclose(fp);
}

// Copies a request target for a log line: control bytes (a decoded CR or LF could forge a line)
// become "\x0d"-style escapes; the result is cut to out_size - 1 bytes, never inside an escape.
const char *escape_for_log(const char *text, char *out, size_t out_size) {
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        bool control = *p < 0x20 || *p == 0x7f;
        size_t need = control ? 4 : 1;
        if (n + need >= out_size)
            break;
        if (control) {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 15];
        } else {
            out[n++] = (char)*p;
        }
    }
    out[n] = '\0';
    return out;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Escapes the control bytes of a message in place, as escape_for_log does: a CR or LF from
// request data in it would start a forged line. text holds len bytes in a buffer of size bytes;
// the result is cut to size - 1 bytes, never inside an escape. Returns its length.
size_t escape_in_place(char *text, size_t len, size_t size) {
    static const char hex[] = "0123456789abcdef";
    size_t out_len = 0, keep = 0;
    for (; keep < len; keep++) {
        size_t need = is_control((unsigned char)text[keep]) ? 4 : 1;
        if (out_len + need >= size)
            break;
        out_len += need;
    }
    // Backwards, so that every byte is read before the longer text covers it.
    for (size_t r = keep, w = out_len; r-- > 0;) {
        unsigned char c = (unsigned char)text[r];
        if (is_control(c)) {
            w -= 4;
            text[w] = '\\';
            text[w + 1] = 'x';
            text[w + 2] = hex[c >> 4];
            text[w + 3] = hex[c & 15];
        } else {
            text[--w] = (char)c;
        }
    }
    text[out_len] = '\0';
    return out_len;
}

} // namespace

hs_connection *fc(hs_context *ctx) {
    // One record per thread: a shared one would be cleared and re-pointed under another
    // thread's feet while that thread is still reporting through it.
    static thread_local hs_connection fake_connection;
    memset(&fake_connection, 0, sizeof(fake_connection));
    fake_connection.ctx = ctx;
    return &fake_connection;
}

void hs_cry(hs_connection *conn, const char *fmt, ...) {
    // The message is formatted behind room for the line prefix, so that the prefix can be
    // placed right before it and the whole line written at once.
    char line[kPrefixRoom + kMessageSize + 1];
    char *message = line + kPrefixRoom;
    size_t message_len = 0;
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        message_len = held(vsnprintf(message, kMessageSize, fmt, ap), kMessageSize);
        va_end(ap);
    }
    message[message_len] = '\0';

    if (conn == nullptr || conn->ctx == nullptr)
        return;
    hs_context *ctx = conn->ctx;
    if (ctx->callbacks.log_message != nullptr && ctx->callbacks.log_message(conn, message) != 0)
        return;

    const char *path = ctx->config[ERROR_LOG_FILE];
    if (path == nullptr)
        return;
    FILE *fp = open_log(path);
    if (fp == nullptr)
        return; // reporting this would recurse

    char addr[50];
    peer_addr_to_string(addr, sizeof(addr), &conn->conn_socket.remote_sa);
    char prefix[kPrefixRoom];
    int n = snprintf(prefix, sizeof(prefix), "[%010lu] [error] [client %s] ",
                     static_cast<unsigned long>(time(nullptr)), addr);
    size_t prefix_len = held(n, sizeof(prefix));
    const hs_request_info *ri = &conn->request_info;
    if (ri->request_method != nullptr) {
        char uri[kMaxLoggedUri + 1];
        escape_for_log(ri->uri != nullptr ? ri->uri : "", uri, sizeof(uri));
        n = snprintf(prefix + prefix_len, sizeof(prefix) - prefix_len,
                     "%.*s %s: ", kMaxLoggedMethod, ri->request_method, uri);
        prefix_len += held(n, sizeof(prefix) - prefix_len);
    }

    message_len = escape_in_place(message, message_len, kMessageSize);
    char *start = message - prefix_len;
    memcpy(start, prefix, prefix_len);
    message[message_len] = '\n';
    write_line(fp, start, prefix_len + message_len + 1);
}

void log_access(hs_connection *conn) {
    if (conn == nullptr || conn->ctx == nullptr)
        return;
    hs_context *ctx = conn->ctx;
    // Every answered request is counted here, whether or not a log is kept.
    count_answer(conn);
    const char *path = ctx->config[ACCESS_LOG_FILE];
    FILE *fp = path != nullptr ? open_log(path) : nullptr;
    if (fp == nullptr && ctx->callbacks.access_line == nullptr)
        return;

    char date[64];
    struct tm tm;
    time_t start = conn->req_start_time;
    if (localtime_r(&start, &tm) == nullptr ||
        strftime(date, sizeof(date), "%d/%b/%Y:%H:%M:%S %z", &tm) == 0) {
        snprintf(date, sizeof(date), "%s", "01/Jan/1970:00:00:00 +0000");
    }

    char addr[50];
    peer_addr_to_string(addr, sizeof(addr), &conn->conn_socket.remote_sa);
    const hs_request_info *ri = &conn->request_info;
    const char *referer = get_header(conn, "Referer");
    const char *user_agent = get_header(conn, "User-Agent");

    char uri[kAccessLineSize];
    if (ri->uri != nullptr)
        escape_for_log(ri->uri, uri, sizeof(uri));
    char line[kAccessLineSize + 1];
    int n = snprintf(line, kAccessLineSize, "%s - %s [%s] \"%s %s HTTP/%s\" %d %" PRId64 " %s %s",
                     addr, ri->remote_user != nullptr ? ri->remote_user : "-", date,
                     ri->request_method != nullptr ? ri->request_method : "-",
                     ri->uri != nullptr ? uri : "-",
                     ri->http_version != nullptr ? ri->http_version : "-", conn->req.status_code,
                     conn->req.body_bytes_sent, referer != nullptr ? referer : "-",
                     user_agent != nullptr ? user_agent : "-");
    size_t len = held(n, kAccessLineSize);

    if (ctx->callbacks.access_line != nullptr)
        ctx->callbacks.access_line(conn, line);

    if (fp != nullptr) {
        line[len] = '\n';
        write_line(fp, line, len + 1);
    }
}

} // namespace tavrin
