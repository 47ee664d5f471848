// Static file delivery: conditional requests, byte ranges, ".gz" variants, MIME types and entity
// tags.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

namespace tavrin {

namespace {

// Parses a Range value "bytes=R1-R2" the way "bytes=%ld-%ld" scans it, with clamped numbers.
// Returns how many numbers were read (0, 1 or 2).
int scan_range(const char *value, int64_t *r1, int64_t *r2) {
    static const char prefix[] = "bytes=";
    if (strncmp(value, prefix, sizeof(prefix) - 1) != 0)
        return 0;
    const char *p = value + sizeof(prefix) - 1;
    if (!scan_number(&p, INT64_MAX, r1))
        return 0;
    if (*p != '-')
        return 1;
    p++;
    return scan_number(&p, INT64_MAX, r2) ? 2 : 1;
}

void build_etag(char *buf, size_t buf_len, const struct file_info *filep) {
    snprintf(buf, buf_len, "\"%lx.%lld\"", (unsigned long)filep->mtime, (long long)filep->size);
}

// The cross-origin header pieces: present only when the request carries an Origin header.
void cross_origin(const hs_connection *conn, const char **name, const char **value,
                  const char **end) {
    *name = *value = *end = "";
    if (get_header(conn, "Origin") != nullptr) {
        const char *allowed = conn->ctx->config[ACCESS_CONTROL_ALLOW_ORIGIN];
        *name = "Access-Control-Allow-Origin: ";
        *value = allowed != nullptr ? allowed : "";
        *end = "\r\n";
    }
}

// MIME type of path: extra_mime_types first (extension compared ignoring case), then the table.
void mime_type_of(const hs_connection *conn, const char *path, struct vec *type) {
    size_t path_len = strlen(path);
    struct vec ext, mime;
    const char *list = conn->ctx->config[EXTRA_MIME_TYPES];
    while ((list = next_option(list, &ext, &mime)) != nullptr) {
        if (ext.len == 0 || mime.ptr == nullptr)
            continue; // not an "extension=type" pair
        if (ext.len <= path_len &&
            hs_strncasecmp(path + path_len - ext.len, ext.ptr, ext.len) == 0) {
            *type = mime;
            return;
        }
    }
    type->ptr = hs_get_builtin_mime_type(path);
    type->len = strlen(type->ptr);
}

// 416 for a range that lies outside the file: RFC 7233 section 4.4 asks for the full length.
void send_range_not_satisfiable(hs_connection *conn, int64_t size) {
    char date[64];
    time_t now = time(nullptr);
    gmt_time_string(date, sizeof(date), &now);
    conn->status_code = 416;
    hs_printf(conn,
              "HTTP/1.1 416 %s\r\nContent-Range: bytes */%lld\r\nContent-Length: 0\r\n"
              "Date: %s\r\nConnection: %s\r\n\r\n",
              hs_get_response_code_text(416, nullptr), (long long)size, date,
              suggest_connection_header(conn));
}

} // namespace

int request_unchanged(const hs_connection *conn, const struct file_info *filep) {
    const char *ims = get_header(conn, "If-Modified-Since");
    const char *inm = get_header(conn, "If-None-Match");
    char etag[64];
    build_etag(etag, sizeof(etag), filep);
    if (inm != nullptr && hs_strcasecmp(etag, inm) == 0)
        return 1;
    if (ims != nullptr)
        return filep->mtime <= http_date_to_time(ims);
    return 0;
}

void handle_static_file_request(hs_connection *conn, const char *path, struct file_info *filep) {
    time_t now = time(nullptr);
    struct vec mime;
    mime_type_of(conn, path, &mime);

    // An error page goes out with the status of the error it stands for, never as a range.
    int status = 200;
    if (conn->serving_error_page && conn->status_code >= 200)
        status = conn->status_code;
    conn->status_code = status;
    const char *status_text = status == 200 ? "OK" : hs_get_response_code_text(status, nullptr);

    int64_t content_len = filep->size;
    char range[128] = ""; // room for three 19-digit numbers
    const char *encoding = "";
    char gz_path[PATH_MAX_LEN];
    const char *open_path = path;
    if (filep->is_gzip) {
        if (strlen(path) + sizeof(".gz") > sizeof(gz_path)) {
            send_http_error(conn, 500, "Error: Cannot open file\nfopen(%s.gz): %s", path,
                            strerror(ENAMETOOLONG));
            return;
        }
        hs_snprintf(conn, gz_path, sizeof(gz_path), "%s.gz", path);
        open_path = gz_path;
        encoding = "Content-Encoding: gzip\r\n";
    }

    if (!hs_fopen(conn, open_path, "rb", filep)) {
        send_http_error(conn, 500, "Error: Cannot open file\nfopen(%s): %s", open_path,
                        strerror(errno));
        return;
    }
    fclose_on_exec(filep, conn);

    int64_t r1 = 0, r2 = 0;
    const char *range_hdr = get_header(conn, "Range");
    int n = range_hdr != nullptr && !conn->serving_error_page ? scan_range(range_hdr, &r1, &r2) : 0;
    if (n > 0 && r1 >= 0 && r2 >= 0) {
        if (filep->is_gzip) {
            send_http_error(conn, 501, "%s",
                            "Error: Range requests in gzipped files are not supported");
            hs_fclose(filep);
            return;
        }
        // A start beyond the last byte, or an end before the start, selects nothing.
        if (r1 >= filep->size || (n == 2 && r2 < r1)) {
            send_range_not_satisfiable(conn, filep->size);
            hs_fclose(filep);
            return;
        }
        conn->status_code = 206;
        status_text = "Partial Content";
        if (n == 2) {
            int64_t last = r2 < filep->size - 1 ? r2 : filep->size - 1;
            content_len = last - r1 + 1;
        } else {
            content_len = filep->size - r1;
        }
        hs_snprintf(conn, range, sizeof(range), "Content-Range: bytes %lld-%lld/%lld\r\n",
                    (long long)r1, (long long)(r1 + content_len - 1), (long long)filep->size);
    } else {
        r1 = 0;
    }

    const char *co_name, *co_value, *co_end;
    cross_origin(conn, &co_name, &co_value, &co_end);
    char date[64], lm[64], etag[64];
    gmt_time_string(date, sizeof(date), &now);
    gmt_time_string(lm, sizeof(lm), &filep->mtime);
    build_etag(etag, sizeof(etag), filep);

    hs_printf(conn,
              "HTTP/1.1 %d %s\r\n%s%s%sDate: %s\r\nLast-Modified: %s\r\nEtag: %s\r\n"
              "Content-Type: %.*s\r\nContent-Length: %lld\r\nConnection: %s\r\n"
              "Accept-Ranges: bytes\r\n%s%s\r\n",
              conn->status_code, status_text, co_name, co_value, co_end, date, lm, etag,
              (int)mime.len, mime.ptr, (long long)content_len, suggest_connection_header(conn),
              range, encoding);

    const char *method = conn->request_info.request_method;
    if (method == nullptr || strcmp(method, "HEAD") != 0)
        send_file_data(conn, filep, r1, content_len);
    hs_fclose(filep);
}

void send_file_data(hs_connection *conn, struct file_info *filep, int64_t offset, int64_t len) {
    if (offset < 0)
        offset = 0;
    if (offset > filep->size)
        offset = filep->size;
    if (len <= 0)
        return;

    if (filep->mem_data != nullptr && filep->size > 0) {
        int64_t n = filep->size - offset;
        if (len < n)
            n = len;
        int written = hs_write(conn, filep->mem_data + offset, (size_t)n);
        if (written > 0)
            conn->body_bytes_sent += written;
        return;
    }
    if (filep->stream == nullptr)
        return;

    if (offset > 0 && fseeko(filep->stream, (off_t)offset, SEEK_SET) != 0)
        hs_cry(conn, "%s: fseeko() failed: %s", "send_file_data", strerror(errno));
    char buf[IO_BUF_SIZE];
    while (len > 0) {
        size_t want = len < (int64_t)sizeof(buf) ? (size_t)len : sizeof(buf);
        size_t got = fread(buf, 1, want, filep->stream);
        if (got == 0)
            break;
        int written = hs_write(conn, buf, got);
        if (written != (int)got)
            break;
        conn->body_bytes_sent += written;
        len -= (int64_t)got;
    }
}

extern "C" void hs_send_file(hs_connection *conn, const char *path) {
    if (conn == nullptr || conn->ctx == nullptr || path == nullptr)
        return;
    struct file_info file = {};
    if (!hs_stat(conn, path, &file)) {
        send_http_error(conn, 404, "%s", "Error: File not found");
    } else if (file.is_dir) {
        if (option_is_yes(conn->ctx->config[ENABLE_DIRECTORY_LISTING]))
            handle_directory_request(conn, path);
        else
            send_http_error(conn, 403, "%s", "Error: Directory listing denied");
    } else {
        handle_static_file_request(conn, path, &file);
    }
}

} // namespace tavrin
