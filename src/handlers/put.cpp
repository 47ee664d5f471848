// PUT: stores a request body as a file, creating missing parent directories. A whole body is
// written beside the file and renamed over it only when complete, so that a failed upload never
// costs the earlier content; a body with a Content-Range is written in place.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Body bytes move through a heap buffer of this size: large writes keep a big upload cheap (the
// shared forward_body works in 8 KiB pieces, which costs a 100 MB PUT about a third of its
// throughput here, so PUT keeps its own loop).
constexpr size_t kBodyBuffer = 65536;
// A plain body with at least this much left goes from the socket to the file by splice, in
// pieces of kSplicePiece.
constexpr int64_t kSpliceThreshold = 1 << 20;
constexpr size_t kSplicePiece = 1 << 20;

void send_put_done(hs_connection *conn, int status) {
    struct response_head h;
    init_response_head(&h, status);
    h.content_length = 0;
    send_response_head(conn, &h);
}

// Reads a decimal number at *p (moved past it); false when there is none or it overflows.
bool read_offset(const char **p, int64_t *out) {
    const char *q = *p;
    if (*q < '0' || *q > '9')
        return false;
    int64_t v = 0;
    for (; *q >= '0' && *q <= '9'; q++) {
        if (v > (INT64_MAX - (*q - '0')) / 10)
            return false;
        v = v * 10 + (*q - '0');
    }
    *p = q;
    *out = v;
    return true;
}

// The first offset of a Content-Range value: "bytes=10-19" as this server has always taken it,
// or the RFC 9110 14.4 form "bytes 10-19/100". False when there is no offset. *end is left
// behind the offset.
bool range_start(const char *value, int64_t *start, const char **end = nullptr) {
    if (value == nullptr || strncmp(value, "bytes", 5) != 0 || (value[5] != '=' && value[5] != ' '))
        return false;
    const char *p = value + 6;
    while (*p == ' ')
        p++;
    if (!read_offset(&p, start))
        return false;
    if (end != nullptr)
        *end = p;
    return true;
}

// Whether a ranged body agrees with its Content-Range (RFC 9110 14.4, 14.5): a range that names
// its last byte must not end before it starts, must lie inside a complete length it gives, and
// must be as long as a body of known length. A range that names only its start is taken as it
// has always been.
bool range_fits_body(const char *value, int64_t body_length) {
    int64_t first, last, complete;
    const char *p;
    if (!range_start(value, &first, &p) || *p != '-')
        return true;
    p++;
    if (!read_offset(&p, &last))
        return true;
    if (last < first)
        return false;
    if (*p == '/' && (p++, read_offset(&p, &complete)) && complete <= last)
        return false;
    return body_length < 0 || last - first + 1 == body_length;
}

// Moves the rest of a body of known length from a plain socket into fd through a pipe
// (splice): no copy through user space, as GET sends files with sendfile. 1 when all of it
// arrived, 0 when it ended early or failed, -1 when splicing is not possible here and nothing
// was consumed (the caller copies instead).
int splice_rest(hs_connection *conn, int fd) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    fcntl(pipe_fds[1], F_SETPIPE_SZ, (int)kSplicePiece); // more per call when allowed
    int result = 1;
    bool first = true;
    while (result == 1 && conn->req.body_bytes_read < conn->req.body_length) {
        if (stop_requested(conn->ctx)) {
            result = 0; // a stop cuts the body short
            break;
        }
        int64_t due = conn->req.body_length - conn->req.body_bytes_read;
        size_t want = due < (int64_t)kSplicePiece ? (size_t)due : kSplicePiece;
        ssize_t n = splice(conn->conn_socket.sock, nullptr, pipe_fds[1], nullptr, want,
                           SPLICE_F_MOVE | SPLICE_F_MORE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && first && (errno == EINVAL || errno == ENOSYS)) {
            result = -1;
            break;
        }
        first = false;
        if (n <= 0) {
            result = 0; // the peer closed, or its time-out passed
            break;
        }
        conn->req.body_bytes_read += n;
        while (n > 0) {
            ssize_t m = splice(pipe_fds[0], nullptr, fd, nullptr, (size_t)n, SPLICE_F_MOVE);
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0) {
                result = 0;
                break;
            }
            n -= m;
        }
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return result;
}

// Copies the whole request body into fd: what came with the head, a chunked body (decoded) and
// a body over TLS through hs_read; the rest of a large plain body by splice_rest. False when the
// body ended early, was malformed, or the file did not take it.
bool copy_body(hs_connection *conn, int fd) {
    char *buf = static_cast<char *>(malloc(kBodyBuffer));
    if (buf == nullptr)
        return false;
    bool ok = true,
         may_splice = !body_is_chunked(conn) && conn->ssl == nullptr && conn->h2 == nullptr;
    for (;;) {
        // The first read has taken the bytes that came with the head (and sent a 100 Continue).
        if (may_splice && conn->req.body_bytes_read > 0 &&
            conn->req.body_length - conn->req.body_bytes_read >= kSpliceThreshold) {
            int spliced = splice_rest(conn, fd);
            if (spliced >= 0) {
                ok = spliced == 1;
                break;
            }
            may_splice = false;
        }
        int n = hs_read(conn, buf, kBodyBuffer);
        if (n == 0)
            break;
        if (n < 0 || !write_all(fd, buf, (size_t)n)) {
            ok = false;
            break;
        }
    }
    free(buf);
    return ok && conn->req.body_bytes_read == conn->req.body_length;
}

// An answer for a file that could not be made: the cause decides the status.
void send_create_error(hs_connection *conn, const char *path, int err) {
    if (err == ENAMETOOLONG)
        send_http_error(conn, 414, "Error: Path too long\nput_dir(%s): %s", path, strerror(err));
    else if (err == ENOTDIR || err == ENOENT) // RFC 4918 9.7.1: a parent is not a collection
        send_http_error(conn, 409, "Error: Can not create file\nfopen(%s): %s", path,
                        strerror(err));
    else if (err == EACCES || err == EPERM || err == ELOOP)
        send_http_error(conn, 403, "Error: Can not create file\nfopen(%s): %s", path,
                        strerror(err));
    else
        send_http_error(conn, 500, "Error: Can not create file\nfopen(%s): %s", path,
                        strerror(err));
}

} // namespace

int put_dir(hs_connection *conn, const char *path) {
    char buf[PATH_MAX_LEN];
    int result = 1;
    if (strlen(path) < 3)
        return result;
    for (const char *s = strchr(path + 2, '/'); s != nullptr; s = strchr(s + 1, '/')) {
        size_t len = (size_t)(s - path);
        if (len >= sizeof(buf))
            return -1;
        memcpy(buf, path, len);
        buf[len] = '\0';
        struct file_info file = {};
        if (!hs_stat(conn, buf, &file) && mkdir(buf, 0755) != 0 && errno != EEXIST)
            return errno == ENAMETOOLONG ? -1 : -2;
        if (s[1] == '\0')
            result = 0;
    }
    return result;
}

void put_file(hs_connection *conn, const char *path) {
    struct file_info file = {};
    if (!path_is_inside_root(conn, path)) {
        send_http_error(conn, 403, "Error: Put not possible\nReplacing %s is not allowed", path);
        return;
    }
    int status;
    mode_t mode = 0;
    bool exists = hs_stat(conn, path, &file);
    size_t path_len = strlen(path);
    bool names_directory = exists ? file.is_dir != 0 : path_len > 0 && path[path_len - 1] == '/';
    // A body that does not fill the range it claims is refused before anything is written or
    // created (RFC 9110 14.5).
    if (!names_directory &&
        !range_fits_body(get_header(conn, "Content-Range"), conn->request_info.content_length)) {
        send_http_error(conn, 400,
                        "Error: Put not possible\nContent-Range %s does not match the body",
                        get_header(conn, "Content-Range"));
        return;
    }
    if (exists) {
        status = 200;
        conn->req.status_code = status;
        if (file.is_dir) {
            send_put_done(conn, status);
            return;
        }
        if (file.mtime == 0) {
            send_http_error(conn, 405, "Error: Put not possible\nReplacing %s is not supported",
                            path);
            return;
        }
        struct stat st;
        if (access(path, W_OK) != 0 || stat(path, &st) != 0) {
            send_http_error(conn, 403, "Error: Put not possible\nReplacing %s is not allowed",
                            path);
            return;
        }
        mode = st.st_mode & 07777;
    } else {
        status = 201;
        conn->req.status_code = status;
        switch (put_dir(conn, path)) {
        case 0:
            send_put_done(conn, status);
            return;
        case -1:
            send_http_error(conn, 414, "Error: Path too long\nput_dir(%s): %s", path,
                            strerror(ENAMETOOLONG));
            return;
        case -2:
            send_http_error(conn, 500, "Error: Can not create directory\nput_dir(%s): %s", path,
                            strerror(errno));
            return;
        default:
            break;
        }
    }

    // A body of unknown extent is refused; a chunked body ends with its last chunk.
    if (conn->request_info.content_length < 0 && !body_is_chunked(conn)) {
        send_http_error(conn, 411, "%s", "Error: Client did not specify content length");
        return;
    }
    int64_t offset = 0;
    bool ranged = range_start(get_header(conn, "Content-Range"), &offset);

    // A ranged body lands in the file itself (the rest of it is kept); a whole body goes into a
    // new file beside it until it is complete.
    char tmp[PATH_MAX_LEN + 64];
    int fd = ranged ? open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666)
                    : open_beside(conn, path, ".~put", tmp, sizeof(tmp));
    if (fd < 0) {
        send_create_error(conn, path, errno);
        return;
    }
    if (ranged && lseek(fd, (off_t)offset, SEEK_SET) < 0) {
        close(fd);
        send_http_error(conn, 416, "Error: Put not possible\nCannot write %s at %lld", path,
                        (long long)offset);
        return;
    }
    // The client may wait for "100 Continue" (its expectation was checked with the head).
    send_continue(conn);
    bool complete = copy_body(conn, fd);
    if (complete && !ranged && mode != 0 && fchmod(fd, mode) != 0)
        complete = false;
    if (close(fd) != 0)
        complete = false;
    if (!complete) {
        if (!ranged)
            unlink(tmp);
        // The body ended early or could not be stored: nothing of it is claimed as complete.
        conn->req.force_close = 1;
        send_http_error(conn, 500, "%s", "");
        return;
    }
    if (!ranged && rename(tmp, path) != 0) {
        int err = errno;
        unlink(tmp);
        send_create_error(conn, path, err);
        return;
    }
    send_put_done(conn, ranged ? 206 : status);
}

} // namespace tavrin
