// Running a CGI/1.1 program (RFC 3875) for a request: two pipes, the request body into the
// program, the program's head turned into a status line and headers, its body relayed, and the
// program ended and reaped on every path. Every wait on the program is bounded by the request
// time-out and by the server's stop, so a program that hangs never holds a worker for good.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// The program's head must fit this buffer; the same buffer then carries the body through.
constexpr unsigned kHeadBufSize = MAX_REQUEST_SIZE;
// One running program, the server's ends of its pipes, and how far its answer has come.
struct cgi_run {
    hs_connection *conn;
    const char *prog;
    pid_t pid;
    int in_fd;      // the program's standard input (server's write end), -1 when closed
    int out_fd;     // the program's standard output (server's read end), -1 when closed
    int timeout_ms; // longest wait for the program; 0: no limit
    bool timed_out;
    bool output_ended; // the program closed its standard output
    bool answered;     // an answer (the program's, or an error) has gone to the client
    bool send_body;    // false for HEAD (settled with the answer's head): no body is relayed
    char *head;        // the program's head as it arrives (kHeadBufSize bytes)
    int got;           // bytes in head
    char *out;         // the answer's head, then the relayed body (kHeadBufSize bytes)
};

// Waits for the program (see wait_for_fds), noting a time-out.
int wait_for(cgi_run *run, struct pollfd *fds, int n, int64_t deadline) {
    int r = wait_for_fds(run->conn, fds, n, deadline);
    if (r == WAIT_TIMED_OUT)
        run->timed_out = true;
    return r;
}

int64_t deadline_from_now(const cgi_run *run) { return deadline_after(now_ms(), run->timeout_ms); }

void send_malformed_head(hs_connection *conn, const char *buf, int len) {
    send_http_error(conn, 500,
                    "Error: CGI program sent malformed or too big (>%u bytes) HTTP headers: [%.*s]",
                    kHeadBufSize, len, buf);
}

// The status line from the program's head: a Status header's number and phrase, else 302 with a
// Location header, else 200. False when the Status value holds no usable code.
bool program_status(const hs_request_info *head, int *code, const char **phrase) {
    const char *status = nullptr, *location = nullptr;
    for (int i = 0; i < head->num_headers; i++) {
        const hs_header *h = &head->http_headers[i];
        if (status == nullptr && hs_strcasecmp(h->name, "Status") == 0)
            status = h->value;
        else if (location == nullptr && hs_strcasecmp(h->name, "Location") == 0)
            location = h->value;
    }
    *phrase = "OK";
    if (status == nullptr) {
        *code = location != nullptr ? 302 : 200;
        return true;
    }
    const char *p = status;
    int n = 0;
    while (*p >= '0' && *p <= '9' && n < 1000)
        n = n * 10 + (*p++ - '0');
    while ((*p >= '0' && *p <= '9') || *p == ' ')
        p++;
    *code = n;
    *phrase = p;
    return n >= 100 && n <= 599;
}

const char *program_header(const hs_request_info *head, const char *name) {
    for (int i = 0; i < head->num_headers; i++)
        if (hs_strcasecmp(head->http_headers[i].name, name) == 0)
            return head->http_headers[i].value;
    return nullptr;
}

// Answers the client from the complete program head (head_len bytes of run->head), with the
// body bytes that came along. False when the head is unusable (the 500 answer has been sent).
bool send_answer_head(cgi_run *run, int head_len) {
    hs_connection *conn = run->conn;
    run->answered = true;
    // Kept for the error message: parsing writes terminators into the head.
    int body_len = run->got - head_len;
    memcpy(run->out, run->head, (size_t)head_len);

    hs_request_info head;
    memset(&head, 0, sizeof(head));
    run->head[head_len - 1] = '\0';
    char *lines = run->head;
    parse_http_headers(&lines, &head);

    int code = 0;
    const char *phrase = nullptr;
    if (!program_status(&head, &code, &phrase)) {
        send_malformed_head(conn, run->out, head_len);
        return false;
    }
    const char *connection = program_header(&head, "Connection");
    if (connection == nullptr || hs_strcasecmp(connection, "keep-alive") != 0)
        conn->req.force_close = 1;

    // The answer's head is the program's, reformatted: the status line, then every field of the
    // program's head as it came (at most 64 of them, each longer by 2 bytes at most).
    struct head_field fields[HS_MAX_HEADERS];
    for (int i = 0; i < head.num_headers; i++)
        fields[i] = {head.http_headers[i].name, head.http_headers[i].value};
    struct response_head h;
    init_response_head(&h, code);
    h.reason = phrase;
    h.layout = LAYOUT_STATUS_ONLY;
    h.fields = fields;
    h.num_fields = head.num_headers;
    settle_response_head(conn, &h);
    run->send_body = !h.head_only;
    // The answer's head and the body bytes that came with it go out in one write.
    char *out = run->out;
    size_t size = kHeadBufSize;
    size_t n = encode_response_head(&h, out, size);
    if (n > size) {
        hs_cry(conn, "%s: %s: answer head too long", "handle_cgi_request", run->prog);
        send_http_error(conn, 500, "%s", "");
        return false;
    }
    size_t first = run->send_body && body_len > 0 ? (size_t)body_len : 0;
    if (first > size - n) {
        hs_write(conn, out, n);
        n = 0;
    }
    memcpy(out + n, run->head + head_len, first);
    if (hs_write(conn, out, n + first) != (int)(n + first))
        return false;
    conn->req.body_bytes_sent += (int64_t)first;
    return true;
}

// Takes what the program has written so far (a read of the output pipe, which must be
// readable or at its end): the head until it is complete and answered, then the body for the
// client. 1 to go on; 0 when the program's output has ended; -1 when the answer is over
// (unusable head, client gone, HEAD request answered).
int take_output(cgi_run *run) {
    char *dst = run->answered ? run->out : run->head + run->got;
    size_t room = run->answered ? kHeadBufSize : kHeadBufSize - (size_t)run->got;
    ssize_t n = read(run->out_fd, dst, room);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR ? 1 : -1;
    if (n == 0) {
        run->output_ended = true;
        return 0;
    }
    if (run->answered) {
        if (hs_write(run->conn, dst, (size_t)n) != (int)n)
            return -1;
        run->conn->req.body_bytes_sent += n;
        return 1;
    }
    run->got += (int)n;
    int head_len = get_request_len(run->head, run->got);
    if (head_len == 0 && run->got < (int)kHeadBufSize)
        return 1;
    if (head_len <= 0) {
        run->answered = true;
        send_malformed_head(run->conn, run->head, run->got);
        return -1;
    }
    return send_answer_head(run, head_len) && run->send_body ? 1 : -1;
}

// Body sink writing into the program's input. While the pipe is full the program's output is
// taken too, so that a program echoing its input while it reads never deadlocks with us.
int pipe_sink(void *arg, const char *data, size_t len) {
    cgi_run *run = static_cast<cgi_run *>(arg);
    while (len > 0) {
        ssize_t n = write(run->in_fd, data, len);
        if (n > 0) {
            data += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EPIPE)
            return 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return -1;
        struct pollfd fds[2] = {{run->in_fd, POLLOUT, 0}, {run->out_fd, POLLIN, 0}};
        // No progress either way for the time-out: the program takes no input and does not end.
        if (wait_for(run, fds, run->output_ended ? 1 : 2, deadline_from_now(run)) != WAIT_READY)
            return -1;
        if (!run->output_ended && fds[1].revents != 0 && take_output(run) < 0)
            return -1;
    }
    return 1;
}

// Relays the program's output after its input has ended, until the output ends. Waiting for the
// head is bounded by one time-out in all; each later wait for body bytes by one time-out.
void relay_output(cgi_run *run) {
    int64_t head_deadline = deadline_from_now(run);
    while (!run->output_ended) {
        struct pollfd fds[1] = {{run->out_fd, POLLIN, 0}};
        int64_t deadline = run->answered ? deadline_from_now(run) : head_deadline;
        if (wait_for(run, fds, 1, deadline) != WAIT_READY)
            break;
        if (take_output(run) < 0)
            return;
    }
    if (!run->answered) {
        if (run->timed_out)
            hs_cry(run->conn, "%s: %s sent no complete head within %d ms, stopped",
                   "handle_cgi_request", run->prog, run->timeout_ms);
        run->answered = true;
        send_malformed_head(run->conn, run->head, run->got);
    } else if (run->timed_out) {
        hs_cry(run->conn, "%s: %s sent nothing for %d ms, stopped", "handle_cgi_request", run->prog,
               run->timeout_ms);
    }
}

void close_fd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

} // namespace

void handle_cgi_request(hs_connection *conn, const char *prog) {
    struct cgi_env_buffer env;
    build_cgi_environment(conn, prog, &env);

    // The program runs in its own directory, started by its base name.
    char dir[PATH_MAX_LEN];
    hs_snprintf(conn, dir, sizeof(dir), "%s", prog);
    const char *base = dir;
    const char *work_dir = ".";
    char *slash = strrchr(dir, '/');
    if (slash != nullptr) {
        *slash = '\0';
        base = slash + 1;
        work_dir = slash == dir ? "/" : dir;
    }

    cgi_run run = {};
    run.conn = conn;
    run.prog = prog;
    run.pid = -1;
    run.in_fd = run.out_fd = -1;
    run.timeout_ms = conn->ctx->settings.request_timeout_ms;
    run.send_body = true;
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    // The program's head, the answer's head made from it, and room for request body bytes.
    char *buf = static_cast<char *>(malloc(2 * (size_t)kHeadBufSize + IO_BUF_SIZE));

    if (make_pipe(in_pipe) != 0 || make_pipe(out_pipe) != 0) {
        send_http_error(conn, 500, "Error: Cannot create CGI pipe: %s", strerror(errno));
        goto done;
    }
    if (buf == nullptr) {
        send_http_error(conn, 500, "Error: Not enough memory for CGI buffer (%u bytes)",
                        kHeadBufSize);
        goto done;
    }
    run.head = buf;
    run.out = buf + kHeadBufSize;

    run.pid = spawn_process(conn, base, &env, in_pipe[0], out_pipe[1], work_dir);
    close_fd(&in_pipe[0]);
    close_fd(&out_pipe[1]);
    if (run.pid == -1) {
        send_http_error(conn, 500, "Error: Creating CGI process\nfork(): %s", strerror(errno));
        goto done;
    }
    if (run.pid == SPAWN_CHILD_FAILED) {
        // As if the program had run and printed nothing: the failing step is in the log.
        run.pid = -1;
        send_malformed_head(conn, "", 0);
        goto done;
    }
    run.in_fd = in_pipe[1];
    run.out_fd = out_pipe[0];
    in_pipe[1] = out_pipe[0] = -1;
    set_non_blocking(run.in_fd, 1);
    set_non_blocking(run.out_fd, 1);

    if (conn->req.method == METHOD_POST) {
        int fwd = forward_body(conn, pipe_sink, &run, buf + 2 * kHeadBufSize, IO_BUF_SIZE);
        if (fwd == BODY_REFUSED)
            goto done;
        if (fwd == BODY_BROKEN) {
            if (run.timed_out)
                hs_cry(conn, "%s: %s took no input for %d ms, stopped", "handle_cgi_request", prog,
                       run.timeout_ms);
            if (!run.answered)
                send_http_error(conn, 500, "%s", "");
            conn->req.force_close = 1;
            goto done;
        }
        // A program that closed its input without reading all of it has answered: the rest
        // of the body stays unread, so the connection cannot carry another request.
        if (fwd == BODY_READER_GONE)
            conn->req.force_close = 1;
    }
    close_fd(&run.in_fd); // the program sees the end of its input
    if (!run.answered || (run.send_body && !run.output_ended))
        relay_output(&run);

done:
    kill_and_reap(run.pid);
    close_fd(&run.in_fd);
    close_fd(&run.out_fd);
    close_fd(&in_pipe[0]);
    close_fd(&in_pipe[1]);
    close_fd(&out_pipe[0]);
    close_fd(&out_pipe[1]);
    free(buf);
}

} // namespace tavrin
