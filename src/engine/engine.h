// Server engine: options, listening ports, the accept loop and socket queue, the worker loop,
// connection I/O, access and throttle rules, logging, and TLS loaded at run time.
#pragma once

#include "../error_log.h"
#include "../internal.h"

#include <stdarg.h>
#include <sys/inotify.h>

namespace tavrin {

// tavrin.cpp (hs_start, hs_stop and the thread and lock helpers: tavrin.h)
// Releases everything a context owns (calls context_ending when it is set); NULL is ignored.
void free_context(hs_context *ctx);
// Per-thread record kept under the library's thread key by each master and worker thread.
struct server_thread_marker {
    int is_master; // 1 master thread, 0 worker
};
// Stores the calling thread's marker under the thread key (NULL clears it).
void mark_server_thread(struct server_thread_marker *marker);
// Deepest stack use (bytes from the top of the stack block) seen in any library thread that
// has ended so far; 0 when stacks are not measured (see TAVRIN_STACK_MEASURED).
size_t thread_stack_high_water(void);

// clock.cpp: the library's clock.
// Monotonic milliseconds (never set back by a change of the wall clock).
int64_t now_ms(void);
// Monotonic microseconds, for what is measured below a millisecond.
int64_t now_us(void);
// The deadline for "no limit": later than any time now_ms reaches.
constexpr int64_t NO_DEADLINE = INT64_MAX;
// The time ms milliseconds after now; NO_DEADLINE when ms is 0 or less (no limit).
int64_t deadline_after(int64_t now, int64_t ms);

// fd.cpp: descriptor helpers.
// Switches O_NONBLOCK on (on != 0) or off for fd; 1 when done.
int set_non_blocking(int fd, int on);
// Marks fd close-on-exec; 1 when done.
int set_cloexec(int fd);
// set_cloexec, with a failure reported to conn's log (conn may be NULL: no report).
void set_close_on_exec(int fd, hs_connection *conn);
// Writes len bytes of buf to fd, retrying short writes and EINTR; 1 when all were written.
int write_all(int fd, const char *buf, size_t len);

// options.cpp (hs_get_option, hs_get_valid_options, hs_get_extra_options: tavrin.h)
extern const option_def config_options[]; // the option table, from TAVRIN_OPTIONS
extern const option_def extra_options[];  // Tavrin's own options, from TAVRIN_EXTRA_OPTIONS
// The index into hs_context::config of the option called name (either table), or -1.
int get_option_index(const char *name);
// Stores heap copies of the caller's pairs and the defaults in ctx->config, then parses the
// typed settings (load_settings); 0 after a message.
int load_options(hs_context *ctx, const char **options);
// Parses ctx->settings from the texts in ctx->config. load_options does it; a caller that sets
// option texts by hand calls it afterwards.
void load_settings(hs_context *ctx);
// The one rule for a number option: base 10 (leading white space and a sign allowed), no digit
// reads 0, below 0 reads 0, above limit reads limit. NULL (unset) reads 0.
int64_t parse_number_option(const char *text, int64_t limit);
// How one option's text becomes a typed field: the field of type kind at offset in a record.
enum { SETTING_INT, SETTING_INT64, SETTING_FLAG, SETTING_TEXT };
struct setting_row {
    int index;     // into hs_context::config
    int kind;      // SETTING_*: int or int64_t number, bool ("yes" in any case), text
    size_t offset; // of the field in the record (struct settings)
    int64_t limit; // numbers: the largest value (int fields: at most INT_MAX)
};
// Stores text (NULL: unset) parsed as row says into the record's field.
void store_setting(void *record, const struct setting_row *row, const char *text);
// The row that parses config[index] into struct settings, or NULL when it has no typed field.
const struct setting_row *setting_for(int index);

// log.cpp (hs_cry and fc: error_log.h)
// Writes the access-log line of the finished request (access_line callback, access_log_file).
void log_access(hs_connection *conn);

// ports.cpp
// Parses one listening_ports entry into so (address, port, "s"/"r" flags); 1 when valid.
int parse_port_string(const struct vec *vec, struct socket_entry *so);
// parse_port_string with the PROXY mark: a "p" right after the port or its "s"/"r" suffix
// ("8080p", "8443sp", "[::]:8080p") sets proxy_protocol; 1 when valid.
int parse_listening_port(const struct vec *vec, struct socket_entry *so);
// Opens every listening socket of listening_ports; 0 after a message (none left open).
int set_ports_option(hs_context *ctx);
// Closes the listening sockets and frees their records.
void close_all_listening_sockets(hs_context *ctx);

// accept.cpp: the master thread runs the event stage (it watches the loops) and then the stop
// sequence; every loop accepts from the listeners and keeps the connections it accepted.
void *master_thread(void *ctx);
// Accepts what is pending on fd, a listening socket of listener's port (a bounded batch); each
// new connection stays on loop or goes to a less loaded one.
void accept_new_connection(const struct socket_entry *listener, int fd, hs_context *ctx,
                           struct event_loop *loop);

// worker_queue.cpp: connections whose next step needs a worker. enqueue_connections appends a
// chain linked through park.next (n records) and wakes one worker per record;
// dequeue_connection waits for one and returns NULL once the server is stopping (queued
// connections are then closed by the stop sequence, which takes them with
// take_queued_connections).
//
// A worker also stands by for the loops: dequeue_work gives it either a queued connection (with
// a token for its application code taken) or a loop lent to it (run_lent_loop).
void enqueue_connections(hs_context *ctx, hs_connection *first, hs_connection *last, int n);
int dequeue_work(hs_context *ctx, hs_connection **conn, struct event_loop **lent);
hs_connection *take_queued_connections(hs_context *ctx);
// event_stage.cpp: the tokens that bound how many requests run application code at once (one
// per started worker: add_app_token), taken by the loops for the requests they serve on their
// own thread and by the workers for queued connections; release_app_token gives one back.
void add_app_token(hs_context *ctx);
void release_app_token(hs_context *ctx);
// Runs a loop lent to this worker until the loop's thread wants it back (or the server stops).
void run_lent_loop(struct event_loop *loop);
// Whether conn's next head is for its loop to read: its request runs on the loop's own thread
// (which has the loop's other connections to see to), or the loop runs application code
// itself, so that a worker that kept the connection would only keep the next request from
// running without a hand-off.
int next_head_on_loop(const hs_connection *conn);
// Workers waiting for a connection at this moment (a hint: read without the lock).
int spare_workers(hs_context *ctx);

// deadline_heap.cpp: a min-heap of connections by park.deadline_ms; each connection carries its
// slot (park.heap_index, -1 when not in a heap).
struct deadline_heap {
    hs_connection **items;
    int len;
    int cap;
};
int deadline_heap_insert(struct deadline_heap *h, hs_connection *conn);  // 0: out of memory
void deadline_heap_remove(struct deadline_heap *h, hs_connection *conn); // not in it: nothing
hs_connection *deadline_heap_first(const struct deadline_heap *h);       // NULL when empty
void deadline_heap_free(struct deadline_heap *h);

// The access list's verdict on a connection's peer (the client a PROXY header named, on such a
// port): 1 admitted; 0 refused, after the "is not allowed to connect" line.
int admit_peer(hs_context *ctx, const union usa *peer);
// Sets the receive and send time-outs of sock; non-zero when either could not be set.
int set_sock_timeout(int sock, int milliseconds);
// Sets what every accepted socket needs (keep-alive probes, no send delay, the socket
// time-outs) on a listening socket before it listens; its connections inherit it.
void prepare_listener(hs_context *ctx, const struct socket_entry *listener);
// Backlog of the listening sockets while the loops run.
constexpr int kListenBacklog = 4096;
// A listening socket of one event loop of its own, on the address of listener (which opened
// the port for a group of such sockets, SO_REUSEPORT); -1 when the system refuses one.
int open_loop_listener(hs_context *ctx, const struct socket_entry *listener);

// event_stage.cpp: the event stage (epoll) holds every server connection that waits for bytes:
// a new or kept-alive connection until its head is complete, a TLS handshake in progress, an
// upgraded connection between messages, and a closed one draining its last input. Parked
// connections hold no worker and no receive buffer.
//
// Ownership: a server connection belongs to exactly one of the stage, the worker queue and a
// worker. The stage hands a connection to the queue when its head is complete (or given up:
// then head_len is 0 for a time-out or a full buffer, -1 for a closed peer or malformed bytes),
// and a worker gives it back with park_http_connection, park_upgraded_connection or
// linger_close_connection. After such a call the worker must not touch the record again: the
// stage may already have handed it to another worker.
//
// Upgraded connections (WebSocket and the like). A handler that took a connection over calls
// park_after_request(conn, fn, data, idle_ms) before it returns. When the request ends, the
// worker parks the connection as upgraded instead of reading another head; from then on:
//   - when bytes arrive (or the peer closes or resets), the stage queues it and a worker calls
//     fn(conn, WAKE_READABLE) with blocking I/O as in any handler (hs_read is not for this:
//     read with pull(NULL, conn, ...), write with hs_write under hs_lock_connection);
//   - after idle_ms without a byte (idle_ms 0: never; -1: request_timeout_ms), a worker calls
//     fn(conn, WAKE_TIMED_OUT);
//   - fn returns 1 to be parked again (it is called again at once while the TLS layer holds
//     unread bytes), 0 to have the connection closed (close_connection; connection_close
//     callback) and its record freed;
//   - when the engine closes the connection without asking fn (the server stops, or the stage
//     cannot keep it), fn(conn, WAKE_CLOSING) is called first, on the master thread or a
//     worker: it must not block, and its result is ignored.
// The handler leaves at the front of conn->buf only bytes of the upgraded protocol (or none),
// and sets buffered_len to their count; head_len is reset when the request ends.
// The first buffered_len bytes of conn->buf are kept across parking; with none, the buffer is
// released while parked and conn->buf may point elsewhere on the next call. park.wake_data is
// the handler's: it frees it when fn returns 0 or is called with WAKE_CLOSING.
// (WAKE_CLOSE is the stage's own note to a worker: close without a word.)
enum { WAKE_READABLE = 1, WAKE_TIMED_OUT = 2, WAKE_CLOSING = 3, WAKE_CLOSE = 4 };
void park_after_request(hs_connection *conn, conn_wake_fn fn, void *data, int idle_ms);

// The number of event loops a context runs (event_loops, or one per usable core up to a bound).
int configured_event_loops(const hs_context *ctx);
int create_event_stage(hs_context *ctx, int num_workers);
void destroy_event_stage(hs_context *ctx); // after the master thread ended; NULL stage ignored
void wake_event_stage(hs_context *ctx);    // hs_stop: every loop sees the stop flag
// Master thread: starts a thread per loop and watches the application code that runs on them
// (lending a loop whose thread it keeps too long) until the stop flag is set.
void run_event_stage(hs_context *ctx);
// A loop stops watching the listeners for ms milliseconds (out of descriptors).
void pause_accepting(struct event_loop *loop, int ms);
// stop.cpp. Master thread, after run_event_stage: every loop closes what it holds, queued
// connections are closed, workers blocked in a read are released at once (the receiving side of
// their sockets is shut down) and those blocked in a write after a short grace (both sides);
// then the workers are joined.
void stop_event_stage(hs_context *ctx);
// A new connection record for an accepted socket (receive buffer not yet allocated); NULL when
// out of memory. free_connection releases a record and its buffer (not the socket).
hs_connection *new_connection(hs_context *ctx, const struct socket_entry *so);
void free_connection(hs_connection *conn);
// Whether conn's request is answered by the thread that runs its loop and read its bytes: on
// the loop (park.on_loop), or by that thread running the request's application code
// (serve_ready). The thread's own caches (file_cache.cpp, dir_watch.cpp) answer such a
// request; one that runs application code marks a socket read first (note_socket_read), so
// that the caches look at their watches again: that code may have changed files meanwhile.
int answered_by_loop_thread(const hs_connection *conn);
// Worker side.
// A request that ran on its loop's own thread may have left the connection's edge-triggered
// registration in the loop's epoll set: taken out before the socket closes.
void forget_loop_edge(hs_connection *conn);
void park_http_connection(hs_connection *conn);
void park_upgraded_connection(hs_connection *conn);
// Takes over a server socket whose sending side is already shut down and closes it once the
// peer has closed too (or after a short time), so that late input does not reset the answer.
// TLS and callbacks are done; the record is freed by the stage.
void linger_close_connection(hs_connection *conn);
// A connection whose first bytes open a session that its loop drives (the HTTP/2 client
// preface, http2_hooks::session_start) goes to that loop.
void park_session_connection(hs_connection *conn);
// Work for a loop posted from another thread (a worker's answer for a session's stream): run
// is called once on the loop's thread, or on the stopping thread after the loops ended, and
// returns a session connection of that loop to drive now (http2_hooks::session_drive), or
// NULL. The poster owns the record and keeps it until run has been called.
struct loop_task {
    struct loop_task *next;
    hs_connection *(*run)(struct loop_task *task);
};
void loop_post(struct event_loop *loop, struct loop_task *task);
// Hands a connection whose answer is not all sent to its loop, which sends the rest and then
// goes on as after (LOOP_KEEP: the next head; LOOP_CLOSE: the close sequence, connection_close
// having run on the worker).
void finish_writing_on_loop(hs_connection *conn, int after);
// Receive buffer of a server connection: allocated on demand, released while parked.
int ensure_conn_buffer(hs_connection *conn);
void release_conn_buffer(hs_connection *conn);
// A body read ahead needs room beyond the head's limit (0: out of memory); after the request
// the buffer goes back to its size when what it holds fits.
int grow_conn_buffer(hs_connection *conn, int size);
void shrink_conn_buffer(hs_connection *conn);
// A worker's registration of the connection it serves, so that a stop can wake its reads.
struct worker_slot;
struct worker_slot *claim_worker_slot(hs_context *ctx);
void set_worker_connection(struct worker_slot *slot, hs_connection *conn); // NULL: none

// dir_watch.cpp: directories a loop knows to hold no per-directory password file, watched
// with inotify so that a file created (or a directory on the way changed) before a request's
// bytes were read is never missed by that request.
// Every read from a client's socket tells this thread's next lookup to read the watch first.
void note_socket_read(void);
// 1 when the loop answering conn knows dir (no trailing slash) holds no password file.
int password_file_known_absent(hs_connection *conn, const char *dir);
// Opening name (dir's password file) failed with ENOENT: remembered, when dir can be watched.
void note_password_file_absent(hs_connection *conn, const char *dir, const char *name);
void free_dir_watch(hs_context *ctx); // when the context goes
// Whether this thread read from a socket since the last call (which clears the mark).
int take_socket_read_mark(void);
// Reads every event pending on a non-blocking inotify descriptor and gives each to take.
void drain_inotify(int fd, void (*take)(void *arg, const struct inotify_event *ev), void *arg);

// file_cache.cpp: what a thread answering on a loop knows of the files it answered (an open
// descriptor, size and time, the bytes of small files; directories; absent names), exact by
// inotify: a change made before a request's bytes were read is seen by that request. For
// requests answered on their loop only (conn->park.on_loop; HTTP/2 streams there included).
// hs_stat of path from the cache: 1 when path names a file or directory (filep filled as hs_stat
// fills it), 0 when nothing is there, -1 when the cache cannot tell (the caller looks itself).
int file_cache_stat(hs_connection *conn, const char *path, struct file_info *filep);
// The cache's open descriptor of path for a record that file_cache_stat filled: has_fd, fd,
// cached and, for a small file, cached_data (its size bytes) set; 0 when the caller opens it.
// The record gives it back with hs_fclose (file_cache_release).
int file_cache_open(hs_connection *conn, const char *path, struct file_info *filep);
void file_cache_release(struct file_info *filep);

// proxy_protocol.cpp: the PROXY protocol header (versions 1 and 2) that a load balancer sends
// before a client's bytes on a port marked "p".
enum { PROXY_INVALID = -1, PROXY_NEED_MORE = 0, PROXY_DONE = 1 };
// Longest header taken (a version 2 header with TLVs); a longer one is refused.
constexpr int MAX_PROXY_HEADER = 2048;
struct proxy_header {
    int len;               // bytes of the header (PROXY_DONE)
    int has_addresses;     // 0: LOCAL, UNKNOWN or an unsupported family: keep the socket's own
    union usa source;      // the client the balancer serves
    union usa destination; // the address the client reached on the balancer
};
// Reads the header at the start of the len bytes of buf (the first bytes of a connection):
// PROXY_DONE with out filled, PROXY_NEED_MORE when the bytes so far begin a header but do not
// complete it (all of them then belong to it), PROXY_INVALID as soon as they cannot begin one.
int parse_proxy_header(const char *buf, size_t len, struct proxy_header *out);

// stats.cpp (hs_get_stats: tavrin.h): the server's counters, relaxed atomics without a lock.
// Adds d to one counter of ctx->stats (d may be -1 for the gauges: unsigned wrap-around).
static inline void stat_add(uint64_t *counter, int64_t d) {
    __atomic_fetch_add(counter, (uint64_t)d, __ATOMIC_RELAXED);
}
// Counts the answer of a finished request: its status class and the bytes in and out of the
// exchange. Called once per answered request (also a refused head) by the worker.
void count_answer(hs_connection *conn);
// The counters in the Prometheus text format (version 0.0.4) into buf: the length the whole
// text needs (as snprintf: the text is cut when that is len or more).
size_t format_stats(const struct hs_stats *stats, char *buf, size_t len);

// Answering on the loop (worker.cpp): what the library answers alone, without application
// code, runs to completion on the connection's loop with writes that never wait.
// Whether the context's callbacks and options let the loop answer at all (none of the
// callbacks that run per request or per connection, no throttle, no error pages).
int loop_may_serve(const hs_context *ctx);
enum { LOOP_TO_WORKER, LOOP_KEEP, LOOP_CLOSE };
// Takes the head at the front of the buffer and answers it on the loop: LOOP_TO_WORKER when a
// worker must serve it (the head stays parsed: park.head_parsed), LOOP_KEEP when the
// connection carries on (the next head's bytes, if any, are at the front and head_len is set),
// LOOP_CLOSE when it ends. scratch holds MAX_REQUEST_SIZE bytes.
int serve_on_loop(hs_connection *conn, char *scratch);
// serve_on_loop for an HTTP/2 stream's record (conn->h2): LOOP_TO_WORKER as there, else
// LOOP_CLOSE when the stream is done with (answered, or reset by the peer meanwhile); the
// caller ends it (http2_hooks::stream_end).
int serve_stream_on_loop(hs_connection *conn, char *scratch);
// The close sequence of a connection answered on the loop: 1 when the loop should wait for
// the peer's close (the socket is still open), 0 when it is closed.
// drained: the loop saw the socket's input empty since its last edge (nothing unread).
int close_on_loop(hs_connection *conn, int drained);
// Set by the handlers on the loop where a request needs a worker after all (a script, an
// include page, a URI handler): 1 when so (the handler then answers nothing and returns).
static inline int leave_for_worker(hs_connection *conn) {
    if (!conn->park.on_loop)
        return 0;
    conn->park.needs_worker = 1;
    return 1;
}

// write_behind.cpp: writes on the loop. push_on_loop and send_file_on_loop send what the
// socket takes and keep the rest (reported as written); flush_write_behind sends on: 1 when
// everything is out, 0 when the socket is full again, -1 on an error.
int64_t push_on_loop(hs_connection *conn, const char *buf, int64_t len);
int64_t send_file_on_loop(hs_connection *conn, const char *head, size_t head_len, int fd,
                          int64_t offset, int64_t len);
int flush_write_behind(hs_connection *conn);
// A worker's write while it serves a request (park.behind_ok): what the socket does not take
// stays for the loop up to write_behind_bytes; beyond that the worker waits for the peer.
int64_t push_behind(hs_connection *conn, const char *buf, int64_t len);
// Sends what waits, waiting for the peer under the minimum rate: 1 done, -1 not.
int wait_write_behind(hs_connection *conn);
int write_behind_pending(const hs_connection *conn);
void free_write_behind(hs_connection *conn);

// address.cpp
// The address of usa as text in buf (len bytes); empty when it is neither IPv4 nor IPv6 or does
// not fit. Returns buf.
char *sockaddr_to_string(char *buf, size_t len, const union usa *usa);
// The port of usa in host order (IPv4 or IPv6).
int sockaddr_port(const union usa *usa);
// The peer's IPv4 address in host order: the IPv4 address of an IPv4 peer (also when it reached
// a dual-stack IPv6 socket), 0 for a pure IPv6 peer. Sets *is_v4 (may be NULL).
uint32_t peer_ipv4(const union usa *usa, int *is_v4);
// The peer address as text; an IPv4-mapped IPv6 peer is shown in its IPv4 form.
void peer_addr_to_string(char *buf, size_t len, const union usa *usa);

// worker.cpp
// A worker: serves connections from the worker queue, one at a time, until the server stops.
void *worker_thread(void *ctx);
// Serves what a connection that left its loop needs (its requests, an upgraded connection's
// message, a close) and gives it back to the loop or ends it; on a worker, or on the loop's own
// thread (serve_ready). slot registers the connection for the stop (may be NULL).
void serve_connection(hs_connection *conn, struct worker_slot *slot);
// Reads and parses the next request head of conn; 1 when there is one, 0 with a message in ebuf
// and the status to answer in *err (0: answer nothing, the peer is gone).
int getreq(hs_connection *conn, char *ebuf, size_t ebuf_len, int *err);
// getreq with the time limit timeout_ms (0: none) for the head instead of request_timeout_ms
// (the client's per-call time-out).
int getreq_within(hs_connection *conn, char *ebuf, size_t ebuf_len, int *err, int timeout_ms);

// close.cpp: the close sequence of every connection, server and client: the connection_close
// callback (server connections), then under the connection's lock the TLS shutdown and the
// socket step, which is one of:
enum {
    CLOSE_NOW,      // close at once (the stop, connections no worker holds)
    CLOSE_GRACEFUL, // our FIN first, then pending input read away (bounded), then close
    CLOSE_LINGER,   // our FIN, pending input read away; the socket stays open for the loop to
                    // wait for the peer's close unless the peer is done (peer_done) or gone
};
// Input read and thrown away after our FIN, at most, on the worker and then on the loop:
// closing a socket with unread input makes the kernel send a reset, and the peer loses the
// answer it has not read yet. A client that was still sending a large body when its answer
// (a 413, a 500 of a full disk) came may have megabytes in flight; the loop's linger time
// bounds the wait, this bounds the bytes of a peer that never stops.
constexpr size_t kMaxDiscardedOnClose = 16 * 1024 * 1024;
// 1 when the socket was left open (CLOSE_LINGER): linger_close_connection takes it then.
int close_sequence(hs_connection *conn, int how, int peer_done);
void close_connection(hs_connection *conn);     // CLOSE_GRACEFUL
void close_connection_now(hs_connection *conn); // CLOSE_NOW
// Our FIN first, then pending input read away (bounded), so the answer is not reset.
void close_socket_gracefully(hs_connection *conn);

// io.cpp (hs_read, hs_write, hs_printf, hs_vprintf: tavrin.h)
// One read from fp, else conn's TLS session or socket: the bytes read, 0 at the peer's end, -1
// on error or once the server stops.
int pull(FILE *fp, hs_connection *conn, char *buf, int len);
// A server connection's body is being read from its socket by a worker: from now on its reads
// wait under the body's time limit and minimum rate (body_timeout_ms,
// body_min_rate_bytes_per_s). Reset for each request.
void start_body_clock(hs_connection *conn);
// Waits, holding nothing, until conn's socket is readable (or writable), within the socket's
// time-out: 1 ready, 0 time-out, stop or error.
int wait_for_peer(hs_connection *conn, int want_write);
// Writes len bytes to ssl, else fp, else sock; the bytes written (less than len on error).
int64_t push(FILE *fp, int sock, SSL *ssl, const char *buf, int64_t len);
// Sends head_len bytes of head, then len bytes of the file fd from offset with sendfile, over
// conn's plain socket, sparing the copy through a buffer: the file bytes sent (everything
// counts in bytes_written), or -1, with nothing sent, when the connection needs its bytes to
// pass through hs_write (TLS, a throttle).
int64_t send_file_to_peer(hs_connection *conn, const char *head, size_t head_len, int fd,
                          int64_t offset, int64_t len);
// Reads into buf (*nread bytes already there, bufsiz room) until a whole head is in: its
// length; 0 when buf filled up or timeout_ms (0: no limit) passed without one; -1 when the
// peer closed or a read failed.
int read_request(hs_connection *conn, char *buf, int bufsiz, int *nread, int timeout_ms);
// Ignores SIGPIPE for the whole process (a server's start does this) and remembers it, so that
// the TLS calls can skip guarding themselves against it.
void ignore_sigpipe(void);
int sigpipe_is_ignored(void); // 1 once ignore_sigpipe ran

// body.cpp (hs_send_chunk: tavrin.h): the framing of message bodies.
struct head_framing;
// Decides how the body of a parsed head is framed, from the scan of its raw bytes
// (scan_head_framing with its status and reason): a request gets its strict checks, an
// absolute-form target is rewritten, "Expect" is answered. 0 with a text and a status in
// *err when the message must be refused.
int set_body_framing(hs_connection *conn, const struct head_framing *f, int scan_status,
                     const char *why, char *ebuf, size_t ebuf_len, int *err);
// 1 when the body comes in chunked transfer coding: its length is unknown until hs_read
// returns 0 (request_info.content_length stays -1). A relay of the body (CGI, PUT, uploads)
// then reads until that 0 rather than counting down a length.
int body_is_chunked(const hs_connection *conn);
// Sends the interim "HTTP/1.1 100 Continue" when the peer asked for it, it is still owed and
// the answer has not begun; hs_read does this before the first body read, and handlers that
// take the body by other means call it first. 1 when it was sent.
int send_continue(hs_connection *conn);
// hs_read of a chunked body: the decoded bytes, 0 at its end, -1 on malformed framing (a
// server then answers 400, if it has not answered yet, and closes).
int read_chunked_body(hs_connection *conn, char *out, size_t len);
// Offset in buf of the first byte after a chunked body that was read to its end, else -1.
int chunked_body_end(const hs_connection *conn);
// Most bytes of a request body left unread that are read and thrown away so that the
// connection can carry the next request; a larger rest ends the connection instead.
constexpr int64_t MAX_UNREAD_BODY = 1024 * 1024;
// Reads and throws away at most limit bytes of a body left unread. 1 when the body is then
// complete, so that the connection can carry the next request; 0 when it must close.
int discard_unread_body(hs_connection *conn, int64_t limit);

// access.cpp
// Parses "a.b.c.d[/n]" into *net and *mask; the length parsed, 0 when malformed.
int parse_net(const char *spec, uint32_t *net, uint32_t *mask);
// The access list's verdict on remote_ip: 1 allowed, 0 denied, -1 when the list is malformed.
int check_acl(hs_context *ctx, uint32_t remote_ip);
// The same for a list of the same syntax given as text (NULL: everything allowed).
int check_acl_list(hs_context *ctx, const char *list, uint32_t remote_ip);
// The throttle rate (bytes per second; 0 unlimited) that spec gives the peer and the URI.
int set_throttle(const char *spec, uint32_t remote_ip, const char *uri);
// set_throttle for a peer address: IPv4 peers (also IPv4-mapped ones) are matched by their IPv4
// address; a pure IPv6 peer matches only the "*" and URI-pattern rules.
int throttle_for_peer(const char *spec, const union usa *peer, const char *uri);

// tls.cpp (the calls) and tls_loader.cpp (the run-time binding): every call into the TLS
// library goes through here.
// Binds the TLS library and makes the server TLS context; 1, or 0 after a message.
int initialize_ssl(hs_context *ctx);
// Loads ssl_certificate (or lets init_ssl set the context up); 1, or 0 after a message.
int set_ssl_option(hs_context *ctx);
void uninitialize_ssl(hs_context *ctx); // gives back the context's use of the shared state
void tls_ctx_free(SSL_CTX *tls_ctx);    // NULL, or no library loaded: nothing
const char *ssl_error(void);            // text of the thread's oldest TLS error; "" for none
int tls_loaded(void);                   // the TLS library is loaded (client functions usable)
// Non-blocking server side, driven by the event stage: tls_accept_begin makes conn->ssl on the
// connection's socket (1 on success); tls_handshake_step runs SSL_accept once and returns
// TLS_DONE, TLS_WANT_READ, TLS_WANT_WRITE or TLS_FAILED; tls_read_step reads once: bytes, 0 when
// the peer closed, TLS_WANT_READ / TLS_WANT_WRITE when it would block, -1 on an error.
enum { TLS_FAILED = 0, TLS_DONE = 1, TLS_WANT_READ = -2, TLS_WANT_WRITE = -3 };
int tls_accept_begin(hs_connection *conn);
int tls_handshake_step(SSL *ssl);
int tls_read_step(SSL *ssl, void *buf, int len);
int tls_pending(SSL *ssl); // decrypted bytes the TLS layer holds unread
// Writes once on a non-blocking socket: bytes, TLS_WANT_READ / TLS_WANT_WRITE when it would
// block (call again with the same bytes), -1 on an error.
int tls_write_step(SSL *ssl, const void *buf, int len);
// Client side: makes conn->client_tls_ctx and conn->ssl and runs the handshake. With verify,
// the chain is checked against ca_file (NULL: system store) and the name against host.
// 1 on success; 0 with a message in ebuf.
int tls_connect(hs_connection *conn, const char *host, int verify, const char *ca_file, char *ebuf,
                size_t ebuf_len);
int tls_read(SSL *ssl, void *buf, int len);
int tls_write(SSL *ssl, const void *buf, int len);
void tls_close(SSL *ssl); // SSL_shutdown and SSL_free

} // namespace tavrin
