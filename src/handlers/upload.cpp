// Multipart/form-data uploads (RFC 7578): the body streams through one window, each file part
// is written under a temporary name and gets its own name once its closing delimiter is seen.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace tavrin {

namespace {

enum {
    BOUNDARY_SIZE = 100,    // RFC 2046 5.1.1 allows 70 characters
    UPLOAD_BUF_SIZE = 8192, // the window on the body
    FILE_NAME_SIZE = 1024,
    PAGE = 4096,
};

// The boundary parameter of a multipart Content-Type, quoted or not; false when there is none
// or it does not fit.
bool read_boundary(const char *content_type, char boundary[BOUNDARY_SIZE]) {
    const char *p = content_type != nullptr ? hs_strcasestr(content_type, "boundary=") : nullptr;
    if (p == nullptr)
        return false;
    p += 9;
    size_t len;
    if (*p == '"') {
        p++;
        const char *end = strchr(p, '"');
        len = end != nullptr ? (size_t)(end - p) : strlen(p);
    } else {
        // An unquoted value ends at white space or at the next parameter.
        len = strcspn(p, " \t;,");
    }
    if (len == 0 || len >= BOUNDARY_SIZE)
        return false; // a cut boundary would never match and the whole body would be taken
    memcpy(boundary, p, len);
    boundary[len] = '\0';
    return true;
}

const char *part_header(const hs_request_info *part, const char *name) {
    for (int i = 0; i < part->num_headers; i++)
        if (hs_strcasecmp(part->http_headers[i].name, name) == 0)
            return part->http_headers[i].value;
    return nullptr;
}

// The filename parameter of a Content-Disposition value, or false. A parameter named like
// name="filename" is not taken for it.
bool read_file_name(const char *disposition, char name[FILE_NAME_SIZE]) {
    name[0] = '\0';
    for (const char *p = disposition; p != nullptr && (p = hs_strcasestr(p, "filename")) != nullptr;
         p += 8)
        if (sscanf(p + 8, " = \"%1023[^\"]", name) == 1)
            return name[0] != '\0';
    return false;
}

// The part of a client's file name that is used: what follows its last slash or, for names
// from Windows clients, its last backslash. Names that would not be a file of the destination
// directory ("", ".", "..") give NULL.
const char *safe_base_name(const char *name) {
    const char *base = strrchr(name, '/');
    if (base == nullptr)
        base = strrchr(name, '\\');
    base = base != nullptr ? base + 1 : name;
    if (*base == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0)
        return nullptr;
    return base;
}

// The first whole delimiter in buf. Its first byte is a CR, rare in most data, which memchr
// finds many times faster than a general substring search.
const char *find_delimiter(const char *buf, int len, const char *delimiter, int dlen) {
    const char *p = buf, *end = buf + len;
    while (end - p >= dlen &&
           (p = static_cast<const char *>(memchr(p, '\r', (size_t)(end - p)))) != nullptr) {
        if (end - p < dlen)
            return nullptr;
        if (memcmp(p, delimiter, (size_t)dlen) == 0)
            return p;
        p++;
    }
    return nullptr;
}

// How many bytes at the end of buf may begin a delimiter that the next read completes: the
// longest tail that is a proper prefix of it. Holding back only those (rather than always the
// delimiter's length) lets most windows go out whole, which keeps the writes page-aligned.
int partial_delimiter(const char *buf, int len, const char *delimiter, int dlen) {
    int from = len - (dlen - 1);
    for (int j = from > 0 ? from : 0; j < len; j++)
        if (buf[j] == '\r' && memcmp(buf + j, delimiter, (size_t)(len - j)) == 0)
            return len - j;
    return 0;
}

// Keeps the errno of the first failed step in *error (EIO when the step set none).
void note_failure(bool ok, int *error) {
    if (!ok && *error == 0)
        *error = errno != 0 ? errno : EIO;
}

// Fills the window behind the held bytes until it is full or the body has ended.
int fill(hs_connection *conn, char *buf, int held) {
    while (held < UPLOAD_BUF_SIZE) {
        int n = hs_read(conn, buf + held, (size_t)(UPLOAD_BUF_SIZE - held));
        if (n <= 0)
            break;
        held += n;
    }
    return held;
}

} // namespace

extern "C" int hs_upload(struct hs_connection *conn, const char *destination_dir) {
    if (conn == nullptr || destination_dir == nullptr)
        return 0;
    char boundary[BOUNDARY_SIZE];
    if (!read_boundary(get_header(conn, "Content-Type"), boundary))
        return 0;
    const int b = (int)strlen(boundary);
    // Every part but the first starts behind CRLF "--" boundary (RFC 2046 5.1.1).
    char delimiter[BOUNDARY_SIZE + 4];
    snprintf(delimiter, sizeof(delimiter), "\r\n--%s", boundary);
    const int dlen = b + 4;

    char buf[UPLOAD_BUF_SIZE];
    int held = 0, count = 0;
    bool first = true;
    for (;;) {
        held = fill(conn, buf, held);
        int skip;
        if (first) {
            // A preamble before the first delimiter line is skipped (RFC 2046 5.1.1).
            if (held < dlen || memcmp(buf, delimiter + 2, (size_t)b + 2) != 0) {
                const char *hit = find_delimiter(buf, held, delimiter, dlen);
                if (hit == nullptr)
                    return 0;
                int cut = (int)(hit - buf) + 2;
                memmove(buf, buf + cut, (size_t)(held - cut));
                held = fill(conn, buf, held - cut);
            }
            skip = b + 2;
            first = false;
        } else {
            // After a delimiter: "--" closes the body, CRLF opens the next part.
            skip = 0;
        }
        if (held < skip + 2 || buf[skip] != '\r' || buf[skip + 1] != '\n')
            return count;
        int head_len = get_request_len(buf + skip, held - skip);
        if (head_len <= 0)
            return count;
        head_len += skip;
        buf[head_len - 1] = '\0';

        hs_request_info part = {};
        char *headers = buf + skip + 2;
        parse_http_headers(&headers, &part);
        char file_name[FILE_NAME_SIZE];
        // A part without a file name (a form field) ends the upload.
        if (!read_file_name(part_header(&part, "Content-Disposition"), file_name))
            return count;
        const char *base = safe_base_name(file_name);
        if (base == nullptr)
            return count;
        char path[PATH_MAX_LEN], tmp_path[PATH_MAX_LEN + 64];
        int n = snprintf(path, sizeof(path) - 1, "%s/%s", destination_dir, base);
        if (n < 0 || n >= (int)sizeof(path) - 1)
            return count; // a cut name could be another file
        // A file of this part's own: two uploads of one name never write into one file, and a
        // file that happens to carry the temporary name is left alone.
        int fd = open_beside(conn, path, ".~upload", tmp_path, sizeof(tmp_path));
        if (fd < 0) {
            hs_cry(conn, "%s: open(%s): %s", "hs_upload", tmp_path, strerror(errno));
            return count;
        }

        held -= head_len;
        memmove(buf, buf + head_len, (size_t)held);

        int error = 0; // of the first failed write: the rest of the part is still read
        int64_t file_size = 0;
        for (;;) {
            const char *hit = find_delimiter(buf, held, delimiter, dlen);
            if (hit != nullptr) {
                int i = (int)(hit - buf);
                if (error == 0)
                    note_failure(write_all(fd, buf, (size_t)i), &error);
                held -= i + dlen;
                memmove(buf, buf + i + dlen, (size_t)held);
                note_failure(close(fd) == 0, &error);
                // rename replaces an existing file in one step; a directory of that name stays.
                // A full disk shows here: the file of that name keeps its earlier content, and
                // the application learns of the failure only from the log and the count.
                if (error == 0)
                    note_failure(rename(tmp_path, path) == 0, &error);
                if (error != 0) {
                    hs_cry(conn, "%s: cannot store %s: %s", "hs_upload", path, strerror(error));
                    unlink(tmp_path);
                    return count;
                }
                count++;
                if (conn->ctx != nullptr && conn->ctx->callbacks.upload != nullptr)
                    conn->ctx->callbacks.upload(conn, path);
                break;
            }
            int out = held - partial_delimiter(buf, held, delimiter, dlen);
            // Writes that end on a page boundary of the file cost the kernel less than ones
            // that leave a page half-filled for the next.
            int aligned = (int)(((file_size + out) & ~(int64_t)(PAGE - 1)) - file_size);
            if (aligned > 0)
                out = aligned;
            if (out > 0) {
                if (error == 0)
                    note_failure(write_all(fd, buf, (size_t)out), &error);
                file_size += out;
                held -= out;
                memmove(buf, buf + out, (size_t)held);
            }
            int got = hs_read(conn, buf + held, (size_t)(UPLOAD_BUF_SIZE - held));
            if (got <= 0) {
                // The body ended (or failed) inside the file: only the temporary name existed.
                close(fd);
                unlink(tmp_path);
                return count;
            }
            held += got;
        }
    }
}

} // namespace tavrin
