// Server-side includes: a page whose name matches ssi_pattern is sent with its "#include" and
// "#exec" directives carried out. Everything else in the page goes out unchanged; problems are
// logged and skipped, never shown to the client.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace tavrin {

namespace {

// The requested page and ten levels of nested includes are processed, an eleventh is not.
constexpr int kMaxIncludeLevel = 10;
constexpr size_t kTextSize = IO_BUF_SIZE; // text waiting to be sent, or a tag being collected
constexpr size_t kMaxTagLen = kTextSize - 2;
constexpr size_t kMaxIncludeArg = 511;
constexpr size_t kMaxCommand = 1023;
const char kDirectiveStart[] = "<!--#";
constexpr size_t kDirectiveStartLen = sizeof(kDirectiveStart) - 1;

// The scanner's state for one page. It lives on the heap, so that a nesting level costs the
// worker's stack only a few small frames: eleven levels of 8 KiB buffers would not fit its
// 102400 bytes.
struct ssi_page {
    char text[kTextSize + 1]; // + the terminator of a collected directive
    size_t len;
    bool in_tag;
    char value[kMaxCommand + 1]; // the quoted argument of a directive
    char path[PATH_MAX_LEN];     // the file an #include names
};

// Reads `keyword"value"` after optional white space (keyword may be empty) into out: true for a
// value of 1 to max bytes with its closing quote.
bool quoted_value(const char *args, const char *keyword, char *out, size_t max) {
    const char *p = args;
    while (is_space(*p))
        p++;
    size_t k = strlen(keyword);
    if (strncmp(p, keyword, k) != 0 || p[k] != '"')
        return false;
    p += k + 1;
    const char *end = strchr(p, '"');
    if (end == nullptr || end == p || (size_t)(end - p) > max)
        return false;
    memcpy(out, p, (size_t)(end - p));
    out[end - p] = '\0';
    return true;
}

// A ".." segment would lead a virtual or relative include out of its directory.
bool climbs_up(const char *value) {
    for (const char *p = value; (p = strstr(p, "..")) != nullptr; p += 2) {
        bool starts = p == value || p[-1] == '/' || p[-1] == '\\';
        bool ends = p[2] == '\0' || p[2] == '/' || p[2] == '\\';
        if (starts && ends)
            return true;
    }
    return false;
}

void send_text(hs_connection *conn, const char *data, size_t len) {
    if (len == 0)
        return;
    int written = hs_write(conn, data, len);
    if (written > 0)
        conn->req.body_bytes_sent += written;
}

// #include virtual="..." (under the document root), abspath="..." (as given), file="..." or a
// bare "..." (beside the including page).
void do_include(hs_connection *conn, const char *page_path, ssi_page *page, const char *args,
                int include_level) {
    char *value = page->value;
    bool fits;
    if (quoted_value(args, "virtual=", value, kMaxIncludeArg)) {
        const char *root = conn->ctx->config[DOCUMENT_ROOT];
        fits = !climbs_up(value) &&
               snprintf(page->path, sizeof(page->path), "%s%c%s", root != nullptr ? root : "", '/',
                        value) < (int)sizeof(page->path);
    } else if (quoted_value(args, "abspath=", value, kMaxIncludeArg)) {
        fits = snprintf(page->path, sizeof(page->path), "%s", value) < (int)sizeof(page->path);
    } else if (quoted_value(args, "file=", value, kMaxIncludeArg) ||
               quoted_value(args, "", value, kMaxIncludeArg)) {
        const char *slash = strrchr(page_path, '/');
        int dir_len = slash != nullptr ? (int)(slash - page_path) + 1 : 0;
        fits = !climbs_up(value) && snprintf(page->path, sizeof(page->path), "%.*s%s", dir_len,
                                             page_path, value) < (int)sizeof(page->path);
    } else {
        fits = false;
    }
    if (!fits) {
        hs_cry(conn, "Bad SSI #include: [%s]", args);
        return;
    }

    struct file_info file = {};
    if (!hs_fopen(conn, page->path, "rb", &file)) {
        hs_cry(conn, "Cannot open SSI #include: [%s]: fopen(%s): %s", args, page->path,
               strerror(errno));
        return;
    }
    fclose_on_exec(&file, conn);
    if (pattern_matches(conn->ctx->config[SSI_PATTERN], page->path))
        send_ssi_file(conn, page->path, &file, include_level + 1);
    else
        send_file_data(conn, &file, 0, INT64_MAX);
    hs_fclose(&file);
}

// #exec "command", or #exec cmd="command" as other servers' pages write it: the command runs
// through the shell in the server's working directory and environment; its output is inserted.
// As with CGI programs, a command that writes nothing for request_timeout_ms is stopped, so
// that it cannot hold the worker for good.
void do_exec(hs_connection *conn, ssi_page *page, const char *args) {
    char *cmd = page->value;
    if (!quoted_value(args, "", cmd, kMaxCommand) &&
        !quoted_value(args, "cmd=", cmd, kMaxCommand)) {
        hs_cry(conn, "Bad SSI #exec: [%s]", args);
        return;
    }
    int fds[2];
    if (make_pipe(fds) != 0) {
        hs_cry(conn, "Cannot SSI #exec: [%s]: %s", cmd, strerror(errno));
        return;
    }
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), cmd, nullptr};
    pid_t pid = -1;
    int err = spawn_child("/bin/sh", argv, environ, nullptr, -1, fds[1], &pid);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        hs_cry(conn, "Cannot SSI #exec: [%s]: %s", cmd, strerror(err));
        return;
    }

    // The directive's text is no longer needed: its buffer carries the output.
    int timeout = conn->ctx->settings.request_timeout_ms;
    bool ended = false;
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        int ready = wait_for_fds(conn, &p, 1, deadline_after(now_ms(), timeout));
        if (ready != WAIT_READY) {
            if (ready == WAIT_TIMED_OUT)
                hs_cry(conn, "%s: SSI #exec [%s] sent nothing for %d ms, stopped", "send_ssi_file",
                       cmd, timeout);
            break;
        }
        ssize_t n = read(fds[0], page->text, kTextSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        send_text(conn, page->text, (size_t)n);
    }
    close(fds[0]);
    // As pclose would, wait for the shell once its output has ended (within the time-out).
    if (ended)
        end_child(pid, timeout);
    else
        kill_and_reap(pid);
}

// Runs the directive collected in page->text (its terminator included).
void run_directive(hs_connection *conn, const char *page_path, ssi_page *page, int include_level) {
    page->text[page->len] = '\0';
    const char *name = page->text + kDirectiveStartLen;
    if (strncmp(name, "include", 7) == 0)
        do_include(conn, page_path, page, name + 7, include_level);
    else if (strncmp(name, "exec", 4) == 0)
        do_exec(conn, page, name + 4);
    else
        hs_cry(conn, "%s: unknown SSI command: \"%s\"", page_path, page->text);
}

// One byte of the page through the scanner.
void scan_byte(hs_connection *conn, const char *path, ssi_page *page, char c, int include_level) {
    if (!page->in_tag) {
        if (c == '<') {
            send_text(conn, page->text, page->len);
            page->text[0] = '<';
            page->len = 1;
            page->in_tag = true;
            return;
        }
        page->text[page->len++] = c;
        if (page->len == kTextSize) {
            send_text(conn, page->text, page->len);
            page->len = 0;
        }
        return;
    }
    if (c == '>') {
        page->text[page->len++] = c;
        if (page->len > kDirectiveStartLen &&
            memcmp(page->text, kDirectiveStart, kDirectiveStartLen) == 0)
            run_directive(conn, path, page, include_level); // its own text is never sent
        else
            send_text(conn, page->text, page->len); // an ordinary short tag
        page->len = 0;
        page->in_tag = false;
        return;
    }
    if (page->len == kDirectiveStartLen) {
        // The fifth byte tells a directive from ordinary text ("<!-- " is a comment).
        if (memcmp(page->text, kDirectiveStart, kDirectiveStartLen) != 0)
            page->in_tag = false;
    } else if (page->len == kMaxTagLen) {
        hs_cry(conn, "%s: SSI tag is too large", path);
        page->len = 0;
    }
    page->text[page->len++] = c;
}

} // namespace

void send_ssi_file(hs_connection *conn, const char *path, struct file_info *filep,
                   int include_level) {
    if (include_level > kMaxIncludeLevel) {
        hs_cry(conn, "SSI #include level is too deep (%s)", path);
        return;
    }
    ssi_page *page = static_cast<ssi_page *>(malloc(sizeof(ssi_page)));
    if (page == nullptr) {
        hs_cry(conn, "%s: %s: out of memory", "send_ssi_file", path);
        return;
    }
    page->len = 0;
    page->in_tag = false;

    if (filep->mem_data != nullptr) {
        for (int64_t i = 0; i < filep->size; i++)
            scan_byte(conn, path, page, filep->mem_data[i], include_level);
    } else if (filep->stream != nullptr) {
        int c;
        while ((c = getc_unlocked(filep->stream)) != EOF)
            scan_byte(conn, path, page, (char)c, include_level);
    }
    send_text(conn, page->text, page->len);
    free(page);
}

void handle_ssi_file_request(hs_connection *conn, const char *path, struct file_info *filep) {
    time_t now = time(nullptr);
    if (!hs_fopen(conn, path, "rb", filep)) {
        send_http_error(conn, 500, "Error: Cannot read file\nfopen(%s): %s", path, strerror(errno));
        return;
    }
    // No Content-Length: the page's size is known only once its directives have run.
    conn->req.force_close = 1;
    fclose_on_exec(filep, conn);
    struct response_head h;
    init_response_head(&h, 200);
    h.date = now;
    h.cross_origin = 1;
    h.content_type = {"text/html", sizeof("text/html") - 1};
    // A HEAD request gets the head only: no include is read and no command runs for it.
    if (send_response_head(conn, &h) > 0)
        send_ssi_file(conn, path, filep, 0);
    hs_fclose(filep);
}

} // namespace tavrin
