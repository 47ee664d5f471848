// Static file delivery: the file (or its ".gz" variant, or the range asked for) chosen and sent,
// with its MIME type, entity tag and the answers of its preconditions.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {

namespace {

// "<mtime in hex>.<size>", quoted; written by hand (twice per answer, and a formatter call
// costs more than the rest of it). buf holds at least 64 bytes.
void build_etag(char *buf, size_t buf_len, const struct file_info *filep) {
    char digits[48];
    char *end = digits + sizeof(digits), *p = end;
    unsigned long long size = (unsigned long long)filep->size;
    bool negative = filep->size < 0;
    if (negative)
        size = 0 - size;
    do {
        *--p = (char)('0' + size % 10);
        size /= 10;
    } while (size != 0);
    if (negative)
        *--p = '-';
    *--p = '.';
    unsigned long mtime = (unsigned long)filep->mtime;
    do {
        *--p = "0123456789abcdef"[mtime & 15];
        mtime >>= 4;
    } while (mtime != 0);
    size_t n = (size_t)(end - p);
    if (buf_len < n + 3) {
        if (buf_len > 0)
            buf[0] = '\0';
        return;
    }
    buf[0] = '"';
    memcpy(buf + 1, p, n);
    buf[n + 1] = '"';
    buf[n + 2] = '\0';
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

// A ".gz" variant is chosen by the request's Accept-Encoding: caches must key it on that header.
const char *vary_of(const struct file_info *filep) {
    return filep->is_gzip ? "Accept-Encoding" : nullptr;
}

// 416 for a range that lies outside the file: RFC 7233 section 4.4 asks for the full length.
void send_range_not_satisfiable(hs_connection *conn, const struct file_info *filep) {
    char range[64];
    format_content_range(range, sizeof(range), 0, -1, filep->size);
    const struct head_field content_range = {"Content-Range", range};
    struct response_head h;
    init_response_head(&h, 416);
    h.layout = LAYOUT_RANGE_NOT_SATISFIABLE;
    h.content_length = 0;
    h.fields = &content_range;
    h.num_fields = 1;
    h.vary = vary_of(filep);
    send_response_head(conn, &h);
}

// RFC 9110 15.4.5: a 304 carries the validators and Date a 200 would carry, and no
// Content-Length (8.6: it could only repeat the 200's, and a 0 would contradict it).
void send_not_modified(hs_connection *conn, const struct file_info *filep) {
    char etag[64];
    build_etag(etag, sizeof(etag), filep);
    struct response_head h;
    init_response_head(&h, 304);
    h.layout = LAYOUT_NOT_MODIFIED;
    h.has_last_modified = 1;
    h.last_modified = filep->mtime;
    h.etag = etag;
    h.vary = vary_of(filep);
    send_response_head(conn, &h);
}

// Only regular files (and the application's in-memory files) are served: opening a FIFO or a
// device would block the worker, or read something that is not a document.
// A record filled by hs_stat of that very path already knows.
bool is_regular_file(const char *path, const struct file_info *filep) {
    if (filep->mem_data != nullptr || filep->is_regular)
        return true;
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Reads up to len bytes of the file from offset into buf; returns how many it got.
size_t read_file_block(struct file_info *filep, int64_t offset, char *buf, size_t len) {
    const char *held = filep->mem_data != nullptr ? filep->mem_data : filep->cached_data;
    if (held != nullptr) {
        int64_t left = filep->size - offset;
        size_t n = left <= 0 ? 0 : left < (int64_t)len ? (size_t)left : len;
        memcpy(buf, held + offset, n);
        return n;
    }
    if (filep->has_fd) {
        size_t got = 0;
        while (got < len) {
            ssize_t n = pread(filep->fd, buf + got, len - got, (off_t)(offset + (int64_t)got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        return got;
    }
    if (filep->stream == nullptr)
        return 0;
    if (offset > 0 && fseeko(filep->stream, (off_t)offset, SEEK_SET) != 0)
        return 0;
    size_t got = 0;
    while (got < len) {
        size_t n = fread(buf + got, 1, len - got, filep->stream);
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// The head of h, then len bytes of the file from offset unless the request is HEAD. A body
// that fits in the buffer behind the head goes out with it in one write: one send, or one TLS
// record, per small answer instead of two. A throttled connection keeps the two writes, whose
// pacing its rate was set for. Not inlined: its buffer stays out of the caller's frame.
__attribute__((noinline)) void send_file_answer(hs_connection *conn, struct file_info *filep,
                                                struct response_head *h, int64_t offset,
                                                int64_t len) {
    char buf[IO_BUF_SIZE];
    settle_response_head(conn, h);
    bool with_body = !h->head_only;
    size_t n = 0;
    if (conn->h2 != nullptr) {
        // An HTTP/2 stream takes the head as its record; the body follows as below.
        if (send_response_head(conn, h) < 0)
            return;
    } else {
        n = encode_response_head(h, buf, sizeof(buf));
    }
    if (n > sizeof(buf)) {
        // A head longer than the buffer (long configured values): encoded on the heap.
        char *head = static_cast<char *>(malloc(n));
        if (head == nullptr)
            return;
        encode_response_head(h, head, n);
        hs_write(conn, head, n);
        free(head);
        n = 0; // sent
    } else if (with_body && len > 0 && conn->req.throttle_rate <= 0 &&
               len <= (int64_t)(sizeof(buf) - n)) {
        if (offset < 0)
            offset = 0;
        if (offset > filep->size)
            offset = filep->size;
        size_t got = read_file_block(filep, offset, buf + n, (size_t)len);
        int written = hs_write(conn, buf, n + got);
        if (written > (int)n)
            conn->req.body_bytes_sent += written - (int)n;
        // A file that shrank, or a write that fell short, ends the connection (send_file_data).
        if ((int64_t)got < len || written < (int)(n + got))
            conn->req.force_close = 1;
        return;
    }
    // A larger file on a plain socket goes out with sendfile behind the head: no copy through
    // user space, and the head waits to leave in the body's first segment.
    if (with_body && filep->mem_data == nullptr && (filep->has_fd || filep->stream != nullptr) &&
        len > 0) {
        if (offset > filep->size)
            offset = filep->size;
        int fd = filep->has_fd ? filep->fd : fileno(filep->stream);
        int64_t sent = send_file_to_peer(conn, buf, n, fd, offset, len);
        if (sent >= 0) {
            conn->req.body_bytes_sent += sent;
            if (sent < len)
                conn->req.force_close = 1; // as in send_file_data
            return;
        }
    }
    if (n > 0)
        hs_write(conn, buf, n);
    if (with_body)
        send_file_data(conn, filep, offset, len);
}

} // namespace

int answer_preconditions(hs_connection *conn, const struct file_info *filep) {
    char etag[64];
    build_etag(etag, sizeof(etag), filep);
    int status = evaluate_preconditions(conn, etag, filep->mtime);
    if (status == 304)
        send_not_modified(conn, filep);
    else if (status == 412)
        send_http_error(conn, 412, "%s", "Error: precondition failed");
    return status != 0;
}

int refuse_irregular_file(hs_connection *conn, const char *path, const struct file_info *filep) {
    char gz_path[PATH_MAX_LEN + 4];
    const char *name = path;
    if (filep->is_gzip) {
        snprintf(gz_path, sizeof(gz_path), "%s.gz", path);
        name = gz_path;
    }
    if (is_regular_file(name, filep))
        return 0;
    send_http_error(conn, 403, "%s", "Error: not a regular file");
    return 1;
}

void handle_static_file_request(hs_connection *conn, const char *path, struct file_info *filep) {
    time_t now = time(nullptr);
    struct vec mime;
    mime_type_of(conn, path, &mime);

    // An error page goes out with the status of the error it stands for, never as a range.
    int status = 200;
    if (conn->req.serving_error_page && conn->req.status_code >= 200)
        status = conn->req.status_code;
    conn->req.status_code = status;

    int64_t content_len = filep->size;
    char range[128]; // room for three 19-digit numbers
    struct head_field fields[4] = {{"Accept-Ranges", "bytes"}};
    int num_fields = 1;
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
    }

    if (!is_regular_file(open_path, filep)) {
        send_http_error(conn, 403, "%s", "Error: not a regular file");
        return;
    }
    // A descriptor, not a stdio stream: the body is read in blocks of its own buffer or sent
    // with sendfile, and opening a stream takes a lock that every thread shares. Close-on-exec,
    // out of reach of CGI children from the start.
    if (!open_file_descriptor(conn, open_path, filep)) {
        send_http_error(conn, 500, "Error: Cannot open file\nfopen(%s): %s", open_path,
                        strerror(errno));
        return;
    }

    char etag[64];
    build_etag(etag, sizeof(etag), filep);
    int64_t r1 = 0, r2 = 0;
    const char *range_hdr = get_header(conn, "Range");
    int n =
        range_hdr != nullptr && !conn->req.serving_error_page ? scan_range(range_hdr, &r1, &r2) : 0;
    const char *if_range = get_header(conn, "If-Range");
    // RFC 9110 13.1.5: with a validator that does not match exactly, the Range is ignored and
    // the whole, current file is sent: a resumed download never joins two versions.
    if (n > 0 && if_range != nullptr && !if_range_matches(if_range, etag, filep->mtime))
        n = 0;
    // The range of a ".gz" variant is a range of its compressed bytes, the representation that
    // its 200 answer sends (RFC 9110 14.1.2).
    int64_t offset = 0;
    int selected = select_range(n, r1, r2, filep->size, &offset, &content_len);
    if (selected == RANGE_NOT_SATISFIABLE) {
        send_range_not_satisfiable(conn, filep);
        hs_fclose(filep);
        return;
    }
    if (selected == RANGE_PART) {
        status = 206;
        format_content_range(range, sizeof(range), offset, content_len, filep->size);
        fields[num_fields++] = {"Content-Range", range};
    }
    if (filep->is_gzip)
        fields[num_fields++] = {"Content-Encoding", "gzip"};
    // A page standing for an error keeps that error's own fields (the Allow of a 405).
    for (int i = 0; conn->req.serving_error_page && i < conn->req.num_error_fields &&
                    num_fields < (int)(sizeof(fields) / sizeof(fields[0]));
         i++)
        fields[num_fields++] = conn->req.error_fields[i];

    struct response_head h;
    init_response_head(&h, status);
    h.date = now;
    h.cross_origin = 1;
    h.has_last_modified = 1;
    h.last_modified = filep->mtime;
    h.etag = etag;
    h.content_type = mime;
    h.content_length = content_len;
    h.fields = fields;
    h.num_fields = num_fields;
    h.vary = vary_of(filep);
    send_file_answer(conn, filep, &h, offset, content_len);
    hs_fclose(filep);
}

void send_file_data(hs_connection *conn, struct file_info *filep, int64_t offset, int64_t len) {
    if (offset < 0)
        offset = 0;
    if (offset > filep->size)
        offset = filep->size;
    if (len <= 0)
        return;

    // Whatever makes the body fall short of the length its head announced (a file that shrank
    // while it was sent, a write that timed out) ends the connection: the client would otherwise
    // take the next answer on it for the rest of this body.
    if (filep->mem_data != nullptr && filep->size > 0) {
        int64_t n = filep->size - offset;
        if (len < n)
            n = len;
        int written = hs_write(conn, filep->mem_data + offset, (size_t)n);
        if (written > 0)
            conn->req.body_bytes_sent += written;
        if (written < len)
            conn->req.force_close = 1;
        return;
    }
    if (filep->has_fd) {
        char buf[IO_BUF_SIZE];
        while (len > 0) {
            size_t want = len < (int64_t)sizeof(buf) ? (size_t)len : sizeof(buf);
            size_t got = read_file_block(filep, offset, buf, want);
            if (got == 0)
                break;
            int written = hs_write(conn, buf, got);
            if (written != (int)got)
                break;
            conn->req.body_bytes_sent += written;
            offset += (int64_t)got;
            len -= (int64_t)got;
        }
        if (len > 0)
            conn->req.force_close = 1;
        return;
    }
    if (filep->stream == nullptr) {
        conn->req.force_close = 1;
        return;
    }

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
        conn->req.body_bytes_sent += written;
        len -= (int64_t)got;
    }
    if (len > 0)
        conn->req.force_close = 1;
}

extern "C" void hs_send_file(hs_connection *conn, const char *path) {
    if (conn == nullptr || conn->ctx == nullptr || path == nullptr)
        return;
    struct file_info file = {};
    if (!hs_stat(conn, path, &file)) {
        send_http_error(conn, 404, "%s", "Error: File not found");
    } else if (file.is_dir) {
        if (conn->ctx->settings.directory_listing)
            handle_directory_request(conn, path);
        else
            send_http_error(conn, 403, "%s", "Error: Directory listing denied");
    } else {
        handle_static_file_request(conn, path, &file);
    }
}

} // namespace tavrin
