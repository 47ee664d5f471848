// Worker threads and the connection lifecycle: take a connection whose head the event stage has
// read, check and dispatch each request, then park the connection again or close it gracefully.
#include "../handlers/handlers.h"
#include "../http/http.h"
#include "../text/text.h"
#include "engine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace tavrin {

namespace {

// A request body the handler left unread is read and thrown away up to this size so that the
// connection can carry the next request; a larger one ends the connection instead.
constexpr int64_t kMaxDrainedBody = MAX_UNREAD_BODY;

// The peer's address in the request record, once per connection.
void note_peer(hs_connection *conn) {
    conn->park.peer_known = 1;
    conn->request_info.remote_port = sockaddr_port(&conn->conn_socket.remote_sa);
    peer_addr_to_string(conn->request_info.remote_addr, sizeof(conn->request_info.remote_addr),
                        &conn->conn_socket.remote_sa);
    conn->request_info.remote_ipv4 = peer_ipv4(&conn->conn_socket.remote_sa, nullptr);
    conn->request_info.is_tls = conn->conn_socket.is_tls;
}

// Per-request reset, done before each head is read.
void reset_per_request(hs_connection *conn) {
    conn->req = fresh_request();
    conn->head_len = 0;
    conn->request_info.content_length = -1;
    // The previous head's texts point into the buffer that the next head overwrites; a failed
    // read must not leave them pointing at bytes that are no longer NUL-terminated.
    conn->request_info.request_method = nullptr;
    conn->request_info.uri = nullptr;
    conn->request_info.http_version = nullptr;
    conn->request_info.query_string = nullptr;
    conn->request_info.num_headers = 0;
}

// Bytes in the buffer that follow the previous exchange (a pipelined request, or the start of
// one), moved to the front for the next head. Only when the previous head was good and its
// body of known length was consumed in full: otherwise the position of the next message in the
// buffer is unknown and the next head starts in an empty buffer.
int keep_following_bytes(hs_connection *conn) {
    int chunked_end = chunked_body_end(conn);
    if (conn->head_len > 0 && chunked_end >= 0 && chunked_end <= conn->buffered_len) {
        int keep = conn->buffered_len - chunked_end;
        memmove(conn->buf, conn->buf + chunked_end, (size_t)keep);
        return keep;
    }
    if (conn->req.chunked || conn->head_len <= 0 || conn->req.body_length < 0 ||
        conn->req.body_bytes_read < conn->req.body_length || conn->buffered_len <= conn->head_len ||
        conn->buffered_len > conn->buf_size) {
        return 0;
    }
    int64_t buffered_body = conn->buffered_len - conn->head_len;
    int64_t consumed =
        conn->head_len +
        (conn->req.body_length < buffered_body ? conn->req.body_length : buffered_body);
    int keep = (int)(conn->buffered_len - consumed);
    if (keep > 0)
        memmove(conn->buf, conn->buf + consumed, (size_t)keep);
    return keep > 0 ? keep : 0;
}

// Reads and throws away what is left of a request body the handler did not read; 0 when the
// connection cannot be reused.
int drain_unread_body(hs_connection *conn) { return discard_unread_body(conn, kMaxDrainedBody); }

// Maps the head that read_request (or the event stage) left at the start of the buffer to an
// answer: head_len positive for a complete head, 0 when incomplete, -1 when unusable.
int check_head(hs_connection *conn, char *ebuf, size_t ebuf_len, int *err) {
    if (conn->head_len == 0) {
        if (conn->buffered_len >= conn->buf_size) {
            snprintf(ebuf, ebuf_len, "%s", "Request Too Large");
            *err = 413;
        } else {
            snprintf(ebuf, ebuf_len, "%s", "Client sent malformed request");
            *err = 400;
        }
        return 0;
    }
    if (conn->head_len < 0) {
        snprintf(ebuf, ebuf_len, "%s", "Client sent malformed request");
        *err = 400;
        return 0;
    }
    // Framing is read from the raw head, before the parser changes it.
    struct head_framing framing;
    const char *why = "";
    int strict = conn->ctx->ctx_kind == CTX_SERVER;
    int scan;
    if (conn->park.framing_len > 0 && conn->park.framing_len == conn->head_len && strict) {
        // Its loop scanned this head already, before reading its body ahead.
        framing = conn->park.framing;
        why = conn->park.framing_why;
        scan = conn->park.framing_status;
    } else {
        scan = scan_head_framing(conn->buf, conn->head_len, strict, &framing, &why);
    }
    conn->park.framing_len = 0;
    if (parse_head(conn) <= 0) {
        snprintf(ebuf, ebuf_len, "Bad request: [%.*s]", conn->buffered_len, conn->buf);
        *err = 400;
        // The head is unusable: nothing after it may be taken for the next message.
        conn->head_len = -1;
        return 0;
    }
    if (!set_body_framing(conn, &framing, scan, why, ebuf, ebuf_len, err)) {
        conn->head_len = -1;
        return 0;
    }
    conn->req_start_time = time(nullptr);
    return 1;
}

// getreq for a server connection whose head is in the buffer already (the event stage read it,
// or it followed the previous request): nothing is read.
int take_head(hs_connection *conn, char *ebuf, size_t ebuf_len, int *err) {
    if (ebuf_len > 0)
        ebuf[0] = '\0';
    *err = 0;
    int head_len = conn->head_len;
    reset_per_request(conn);
    conn->head_len = head_len;
    return check_head(conn, ebuf, ebuf_len, err);
}

// Validates the parsed head and dispatches the request; error answers end the connection.
void serve_request(hs_connection *conn, int ok, char *ebuf, size_t ebuf_len, int err) {
    hs_context *ctx = conn->ctx;
    // After a bad head the connection is closed; the error answer's "Connection" header must
    // say so, so the flag is set before the answer goes out.
    if (!ok) {
        conn->req.force_close = 1;
        // A kept-alive connection that ends (time-out, close) before any byte of a new
        // request is closed quietly: a client reusing it at that moment would take an
        // unsolicited 400 for the answer to its own request. A partial head is answered;
        // empty lines before a request line do not count (RFC 9112 2.2).
        bool idle = conn->park.served > 0;
        for (int i = 0; idle && i < conn->buffered_len && i < conn->buf_size; i++)
            idle = conn->buf[i] == '\r' || conn->buf[i] == '\n';
        // A stop turns every read into a failure: the head it cut short was no fault of the
        // client's, so it gets no 400 either.
        if (err > 0 && !idle && stop_requested(ctx) == 0) {
            send_http_error(conn, err, "%s", ebuf);
            count_answer(conn); // refused heads are not logged, but they are answered
        }
    } else {
        const char *uri = conn->request_info.uri;
        const char *version = conn->request_info.http_version;
        if (uri == nullptr || (uri[0] != '/' && strcmp(uri, "*") != 0)) {
            snprintf(ebuf, ebuf_len, "Invalid URI: [%s]", uri != nullptr ? uri : "");
            conn->req.force_close = 1;
            send_http_error(conn, 400, "%s", ebuf);
            count_answer(conn);
            ok = 0;
        } else if (version == nullptr ||
                   (strcmp(version, "1.0") != 0 && strcmp(version, "1.1") != 0 &&
                    (conn->h2 == nullptr || strcmp(version, "2") != 0))) {
            snprintf(ebuf, ebuf_len, "Bad HTTP version: [%s]", version != nullptr ? version : "");
            conn->req.force_close = 1;
            send_http_error(conn, 505, "%s", ebuf);
            count_answer(conn);
            ok = 0;
        }
    }

    if (ok) {
        // A body of unknown length runs to the end of the connection: say so in the answer.
        if (conn->req.body_length < 0)
            conn->req.force_close = 1;
        conn->park.served++;
        handle_request(conn);
        if (conn->park.needs_worker) {
            conn->park.served--; // begun on the loop; a worker serves it from the start
            return;
        }
        if (ctx->callbacks.end_request != nullptr)
            ctx->callbacks.end_request(conn, conn->req.status_code);
        log_access(conn);
    } else {
        conn->req.force_close = 1;
    }

    free(conn->request_info.remote_user);
    conn->request_info.remote_user = nullptr;
}

// Whether nothing more can come from the peer for this connection: its request is read to the
// end and it asked for the connection to end. Closing at once is then safe; otherwise late input
// (a body we did not read, a pipelined request) would make the kernel reset the connection and
// the peer could lose the answer it has not read yet.
int peer_is_done(hs_connection *conn) {
    if (conn->head_len <= 0 || conn->req.body_length < 0 ||
        conn->req.body_bytes_read < conn->req.body_length)
        return 0;
    if (conn->buffered_len > conn->head_len + conn->req.body_length)
        return 0; // more bytes followed
    const char *header = get_header(conn, "Connection");
    if (header != nullptr)
        return hs_strcasecmp(header, "close") == 0;
    const char *version = conn->request_info.http_version;
    return version != nullptr && strcmp(version, "1.0") == 0;
}

// Ends a server connection on its worker: callbacks and TLS as close_connection does, then our
// side of the socket is shut down; the loop waits for the peer's close unless it is done.
void end_connection(hs_connection *conn, struct worker_slot *slot) {
    set_worker_connection(slot, nullptr);
    if (write_behind_pending(conn)) {
        // The loop sends the rest of the answer, then closes; connection_close runs here.
        hs_context *ctx = conn->ctx;
        if (ctx->callbacks.connection_close != nullptr && !conn->park.close_notified) {
            conn->park.close_notified = 1;
            ctx->callbacks.connection_close(conn);
        }
        finish_writing_on_loop(conn, LOOP_CLOSE);
        return;
    }
    int done = peer_is_done(conn);
    if (close_sequence(conn, CLOSE_LINGER, done))
        linger_close_connection(conn); // the loop frees the record
    else
        free_connection(conn);
}

// A client that keeps its connection busy sends its next request within a round trip. While
// other workers wait idle anyway, this one waits that long for it before it parks the
// connection: that saves the two hand-offs (to the event stage and back) per request. Never
// while connections wait for a worker, and never longer than this.
constexpr int kNextHeadWaitMs = 1;

// Reads the next head when it comes within kNextHeadWaitMs; 1 when the buffer then holds one
// (or it never will: head_len is set), 0 when the connection should be parked.
int await_next_head(hs_connection *conn) {
    if (spare_workers(conn->ctx) == 0 || next_head_on_loop(conn))
        return 0;
    struct pollfd p = {conn->conn_socket.sock, POLLIN, 0};
    if (poll(&p, 1, kNextHeadWaitMs) != 1)
        return 0;
    char *dst = conn->buf + conn->buffered_len;
    int room = conn->buf_size - conn->buffered_len;
    ssize_t n;
    if (conn->ssl != nullptr) {
        // The TLS socket is non-blocking: a record that is not all here yet parks the
        // connection, and its loop reads the rest.
        n = tls_read_step(conn->ssl, dst, room);
        if (n == TLS_WANT_READ || n == TLS_WANT_WRITE)
            return 0;
    } else {
        n = recv(conn->conn_socket.sock, dst, (size_t)room, MSG_DONTWAIT);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n <= 0) {
        conn->head_len = -1; // closed or reset: ends as a closed idle connection does
        return 1;
    }
    conn->buffered_len += (int)n;
    conn->head_len = get_request_len(conn->buf, conn->buffered_len);
    return conn->head_len != 0 || conn->buffered_len >= conn->buf_size;
}

// Reads what the TLS layer already holds: the event stage cannot see those bytes.
void take_tls_pending(hs_connection *conn) {
    while (conn->ssl != nullptr && conn->buffered_len < conn->buf_size &&
           tls_pending(conn->ssl) > 0) {
        int n = tls_read(conn->ssl, conn->buf + conn->buffered_len,
                         conn->buf_size - conn->buffered_len);
        if (n <= 0)
            break;
        conn->buffered_len += n;
    }
}

// Runs an upgraded connection's wake function; parks the connection again or ends it.
void serve_upgraded(hs_connection *conn, struct worker_slot *slot, int reason) {
    hs_context *ctx = conn->ctx;
    for (;;) {
        int again = 0;
        if (reason == WAKE_CLOSE || stop_requested(ctx) != 0 || !ensure_conn_buffer(conn)) {
            conn->park.wake_fn(conn, WAKE_CLOSING);
        } else {
            again = conn->park.wake_fn(conn, reason);
        }
        if (!again) {
            end_connection(conn, slot);
            return;
        }
        // Bytes inside the TLS layer never make the socket readable. An application thread may
        // be writing to the same TLS handle (hs_websocket_write holds the connection's lock).
        int pending = 0;
        if (conn->ssl != nullptr) {
            pthread_mutex_lock(&conn->mutex);
            pending = tls_pending(conn->ssl);
            pthread_mutex_unlock(&conn->mutex);
        }
        if (pending > 0 && stop_requested(ctx) == 0) {
            reason = WAKE_READABLE;
            continue;
        }
        set_worker_connection(slot, nullptr);
        park_upgraded_connection(conn);
        return;
    }
}

// After a request: whether the connection carries another one. When it does, the bytes that
// followed the request are at the front of the buffer and head_len tells whether they hold
// the next head.
int prepare_next_request(hs_connection *conn, int keep_alive_enabled) {
    int keep_alive = stop_requested(conn->ctx) == 0 && keep_alive_enabled &&
                     conn->req.body_length >= 0 && should_keep_alive(conn);
    // An unread body must not be taken for the next request.
    if (keep_alive && !drain_unread_body(conn)) {
        conn->req.force_close = 1;
        keep_alive = 0;
    }
    if (!keep_alive)
        return 0;
    // Pipelined bytes stay: the next head starts with them.
    conn->buffered_len = keep_following_bytes(conn);
    shrink_conn_buffer(conn);
    reset_per_request(conn);
    take_tls_pending(conn);
    conn->head_len = get_request_len(conn->buf, conn->buffered_len);
    return 1;
}

// Whether the library answers this request alone: a GET or HEAD without a body, no upgrade,
// no URI handler for it. What the dispatcher finds later (a script, an include page) still
// sends the request to a worker (leave_for_worker).
int loop_may_answer(hs_connection *conn) {
    const char *method = conn->request_info.request_method;
    if (method == nullptr || (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0))
        return 0;
    if (conn->req.body_length != 0 || conn->req.chunked || conn->request_info.uri == nullptr)
        return 0;
    if (get_header(conn, "Upgrade") != nullptr)
        return 0;
    return !uri_handler_would_match(conn);
}

// Serves the requests of an HTTP connection whose head lies in the buffer, as long as the next
// one is already there; then parks the connection or ends it.
void serve_http(hs_connection *conn, struct worker_slot *slot) {
    hs_context *ctx = conn->ctx;
    // Read as the answers' Connection header reads it (should_keep_alive): what an answer
    // promises is what the connection does.
    int keep_alive_enabled = ctx->settings.keep_alive;

    // HTTP/2 with prior knowledge, or after ALPN chose "h2": the client preface.
    if (conn->park.served == 0 && ctx->http2 != nullptr &&
        ctx->http2->preface(conn->buf, conn->buffered_len)) {
        set_worker_connection(slot, nullptr);
        park_session_connection(conn); // the session runs on the connection's loop
        return;
    }
    for (;;) {
        char ebuf[100] = "";
        int err = 0;
        // A head the loop parsed already is not parsed again.
        int ok = conn->park.head_parsed ? 1 : take_head(conn, ebuf, sizeof(ebuf), &err);
        conn->park.head_parsed = 0;
        // What this worker writes for the request may leave its rest to the loop; never for an
        // upgrade, whose later frames come from other threads too.
        conn->park.behind_ok = ctx->settings.write_behind_bytes > 0 && conn->park.loop != nullptr &&
                               get_header(conn, "Upgrade") == nullptr;
        conn->park.behind_owner = pthread_self();
        if (answered_by_loop_thread(conn))
            note_socket_read(); // its code may change files before the caches are asked
        serve_request(conn, ok, ebuf, sizeof(ebuf), err);
        conn->park.behind_ok = 0;

        if (conn->park.wake_fn != nullptr && write_behind_pending(conn) &&
            wait_write_behind(conn) != 1)
            conn->req.force_close = 1;
        if (conn->park.wake_fn != nullptr) {
            // A handler took the connection over: it waits for its next message parked, with
            // what the handler left at the front of the buffer (buffered_len bytes).
            conn->head_len = 0;
            if (stop_requested(ctx) != 0) {
                serve_upgraded(conn, slot, WAKE_CLOSE);
                return;
            }
            set_worker_connection(slot, nullptr);
            park_upgraded_connection(conn);
            return;
        }
        if (!prepare_next_request(conn, keep_alive_enabled)) {
            end_connection(conn, slot);
            return;
        }
        if (write_behind_pending(conn)) {
            // The peer has not taken all of the answer: the loop sends the rest, then reads
            // the next head.
            set_worker_connection(slot, nullptr);
            finish_writing_on_loop(conn, LOOP_KEEP);
            return;
        }
        if (conn->head_len == 0 && conn->buffered_len < conn->buf_size && !await_next_head(conn)) {
            set_worker_connection(slot, nullptr);
            park_http_connection(conn);
            return;
        }
    }
}

// One HTTP/2 stream: its head, made from the HEADERS frame, is in the buffer (parsed already
// when its loop began it).
void serve_stream(hs_connection *conn) {
    char ebuf[100] = "";
    int err = 0;
    int ok = conn->park.head_parsed ? 1 : take_head(conn, ebuf, sizeof(ebuf), &err);
    conn->park.head_parsed = 0;
    const http2_hooks *h2 = conn->ctx->http2;
    if (h2->stream_begin(conn, ok))
        serve_request(conn, ok, ebuf, sizeof(ebuf), err);
    h2->stream_end(conn); // frees the record
}

// A request begun on the loop that needs a worker after all: the worker starts it afresh from
// its parsed head, with the URI the loop saved in scratch (uri_size bytes) before the dispatcher
// changed it.
void restart_for_worker(hs_connection *conn, const char *scratch, size_t uri_size) {
    conn->park.needs_worker = 0;
    memcpy(conn->request_info.uri, scratch, uri_size);
    conn->request_info.query_string = nullptr;
    free(conn->request_info.remote_user);
    conn->request_info.remote_user = nullptr;
    conn->req.path_info = nullptr;
    conn->req.status_code = -1;
    conn->req.throttle_rate = 0;
    conn->park.head_parsed = 1;
}

} // namespace

int loop_may_serve(const hs_context *ctx) {
    const hs_callbacks *cb = &ctx->callbacks;
    return cb->begin_request == nullptr && cb->end_request == nullptr && cb->open_file == nullptr &&
           cb->http_error == nullptr && cb->access_line == nullptr &&
           cb->connection_close == nullptr && ctx->config[THROTTLE] == nullptr &&
           ctx->config[ERROR_PAGES] == nullptr;
}

namespace {

// Answers a taken head on the loop: LOOP_TO_WORKER when the request needs a worker (before it
// starts, or when the handlers find they must give it up), LOOP_KEEP once it is answered.
int answer_on_loop(hs_connection *conn, char *scratch, int ok, char *ebuf, size_t ebuf_len,
                   int err) {
    if (ok && !loop_may_answer(conn)) {
        conn->park.head_parsed = 1;
        return LOOP_TO_WORKER;
    }
    // The dispatcher changes the URI in place (query, decoding, clean-up): a copy lets a
    // worker start the request afresh if the loop has to give it up.
    size_t uri_size = 0;
    if (ok) {
        uri_size = strlen(conn->request_info.uri) + 1;
        memcpy(scratch, conn->request_info.uri, uri_size);
    }
    if (!conn->park.peer_known)
        note_peer(conn);
    conn->park.on_loop = 1;
    serve_request(conn, ok, ebuf, ebuf_len, err);
    conn->park.on_loop = 0;
    if (conn->park.needs_worker) {
        restart_for_worker(conn, scratch, uri_size);
        return LOOP_TO_WORKER;
    }
    return LOOP_KEEP;
}

} // namespace

int serve_on_loop(hs_connection *conn, char *scratch) {
    // An HTTP/2 client's preface: its loop runs the session (see serve_http).
    hs_context *ctx = conn->ctx;
    if (conn->park.served == 0 && ctx->http2 != nullptr &&
        ctx->http2->preface(conn->buf, conn->buffered_len))
        return LOOP_TO_WORKER;
    char ebuf[100];
    int err = 0;
    int ok = take_head(conn, ebuf, sizeof(ebuf), &err);
    if (answer_on_loop(conn, scratch, ok, ebuf, sizeof(ebuf), err) == LOOP_TO_WORKER)
        return LOOP_TO_WORKER;
    return prepare_next_request(conn, conn->ctx->settings.keep_alive) ? LOOP_KEEP : LOOP_CLOSE;
}

int serve_stream_on_loop(hs_connection *conn, char *scratch) {
    char ebuf[100] = "";
    int err = 0;
    // A stream's record may come with its head taken already (made from the HEADERS frame).
    int ok = conn->park.head_parsed ? 1 : take_head(conn, ebuf, sizeof(ebuf), &err);
    conn->park.head_parsed = 0;
    if (!conn->ctx->http2->stream_begin(conn, ok))
        return LOOP_CLOSE;
    return answer_on_loop(conn, scratch, ok, ebuf, sizeof(ebuf), err) == LOOP_TO_WORKER
               ? LOOP_TO_WORKER
               : LOOP_CLOSE;
}

int close_on_loop(hs_connection *conn, int drained) {
    int done = peer_is_done(conn);
    // Nothing unread and nothing more to come: no reset can overtake the answer, and the
    // FIN follows it without a shutdown and a last read.
    if (done && drained && conn->ssl == nullptr)
        return close_sequence(conn, CLOSE_NOW, 1);
    return close_sequence(conn, CLOSE_LINGER, done);
}

int getreq(hs_connection *conn, char *ebuf, size_t ebuf_len, int *err) {
    return getreq_within(conn, ebuf, ebuf_len, err, conn->ctx->settings.request_timeout_ms);
}

int getreq_within(hs_connection *conn, char *ebuf, size_t ebuf_len, int *err, int timeout_ms) {
    if (ebuf_len > 0)
        ebuf[0] = '\0';
    *err = 0;

    int keep = keep_following_bytes(conn);
    reset_per_request(conn);
    conn->buffered_len = keep;

    conn->head_len = read_request(conn, conn->buf, conn->buf_size, &conn->buffered_len, timeout_ms);
    return check_head(conn, ebuf, ebuf_len, err);
}

void serve_connection(hs_connection *conn, struct worker_slot *slot) {
    hs_context *ctx = conn->ctx;
    stat_add(&ctx->stats.workers_busy, 1);
    set_worker_connection(slot, conn);
    if (!conn->park.peer_known)
        note_peer(conn);
    int reason = conn->park.wake_reason;
    conn->park.wake_reason = 0;
    if (conn->h2 != nullptr) {
        serve_stream(conn);
    } else if (conn->park.wake_fn != nullptr) {
        serve_upgraded(conn, slot, reason);
    } else if (reason == WAKE_CLOSE || !ensure_conn_buffer(conn)) {
        // A failed TLS handshake, or one the stage could not keep: closed without a word.
        conn->head_len = -1;
        end_connection(conn, slot);
    } else {
        serve_http(conn, slot);
    }
    stat_add(&ctx->stats.workers_busy, -1);
}

void *worker_thread(void *arg) {
    hs_context *ctx = static_cast<hs_context *>(arg);
    hs_set_thread_name("worker");
    struct server_thread_marker marker = {0};
    mark_server_thread(&marker);
    struct worker_slot *slot = claim_worker_slot(ctx);
    // This worker's share of the requests that may run application code at once.
    add_app_token(ctx);

    hs_connection *conn;
    event_loop *lent;
    while (dequeue_work(ctx, &conn, &lent)) {
        if (lent != nullptr) {
            run_lent_loop(lent);
            continue;
        }
        serve_connection(conn, slot);
        release_app_token(ctx);
    }
    mark_server_thread(nullptr);

    pthread_mutex_lock(&ctx->pool_mutex);
    ctx->live_workers--;
    pthread_cond_signal(&ctx->worker_exit_cond);
    pthread_mutex_unlock(&ctx->pool_mutex);
    return nullptr;
}

} // namespace tavrin
