// Records shared across the library's subsystems: the server context, the connection, the
// socket record, the file lookup record and the text slice, with the fixed sizes and the option
// list they are built on, and the atomic accessors of the stop flag. Everything else is declared
// in the subsystem headers.
#pragma once

#include "tavrin.h"

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>

// TLS handles are opaque to the library: the TLS library is loaded at run time.
struct ssl_st;
struct ssl_ctx_st;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

typedef struct hs_context hs_context;
typedef struct hs_connection hs_connection;
typedef struct hs_request_info hs_request_info;
typedef struct hs_callbacks hs_callbacks;
typedef struct hs_option_def option_def;

namespace tavrin {

struct event_stage;
struct event_loop;
struct h2_stream;
struct dir_watch;

// Fixed sizes the records and buffers are built on.
enum {
    MAX_REQUEST_SIZE = 16384, // receive buffer of every connection
    QUEUE_SIZE = 20,          // connections with a complete head waiting for a worker, at least,
                              // before the accept loop pauses
    PATH_MAX_LEN = 4096,      // path buffers on a worker's stack
    IO_BUF_SIZE = 8192,       // file data moves in chunks of this size
};

// Stack of every library thread. Sanitizer builds instrument every frame with red zones and
// need far more; the figure the library promises applies to normal builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIN_STACK_SIZE (1024 * 1024)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRIN_STACK_SIZE (1024 * 1024)
#endif
#endif
#ifndef TAVRIN_STACK_SIZE
#define TAVRIN_STACK_SIZE 102400
#endif

// Whether the library measures its threads' stack high-water mark (thread_stack_high_water):
// asked for at build time (TAVRIN_STACK_MEASURE, used by the test builds, since painting commits
// each thread's whole stack), and never under sanitizers, which keep shadow state for stack
// memory and instrument every frame.
#if defined(TAVRIN_STACK_MEASURE) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TAVRIN_STACK_MEASURED 1
#else
#define TAVRIN_STACK_MEASURED 0
#endif

// A slice of a longer text: never owning, not NUL-terminated.
struct vec {
    const char *ptr;
    size_t len;
};

// State of a chunked-body decoder (http/chunked.cpp), kept per connection between reads.
struct chunk_decoder {
    int state;       // where in the chunked framing the next byte belongs
    int line_len;    // bytes of the current chunk-size line so far (extensions included)
    int trailer_len; // bytes of the trailer section so far
    int64_t size;    // the chunk size being read, then the data bytes left in that chunk
};

// A socket address with room for IPv6.
union usa {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
};

// A socket: listening, queued, or a connection's.
struct socket_entry {
    int sock;                    // descriptor; -1 when closed
    union usa local_sa;          // listening: the parsed address; connection: the address reached
    union usa remote_sa;         // the peer of a connection
    unsigned is_tls : 1;         // the port speaks TLS ("s" suffix)
    unsigned tls_redirect : 1;   // the port redirects to a TLS port ("r" suffix)
    unsigned proxy_protocol : 1; // connections begin with a PROXY protocol header ("p" suffix)
};

// Result of a file lookup (hs_stat / hs_fopen).
struct file_info {
    int is_dir;
    time_t mtime; // 0 for in-memory files and failed lookups
    int64_t size;
    FILE *stream; // owned; closed by hs_fclose
    int fd;       // with has_fd: an open descriptor (static delivery); owned, hs_fclose
    int has_fd;
    const char *mem_data; // in-memory content from the open_file callback (application's)
    int is_gzip;          // the record describes path + ".gz"
    int is_regular;       // a regular file on disk at the last hs_stat of the record's path
    // fd lent by the loop's file cache (file_cache_open), given back by hs_fclose; then
    // cached_data holds the whole file when it is small.
    struct cached_file *cached;
    const char *cached_data;
};

// Every option, once: X(index, name, type, default). The index enum below and the option table
// of engine/options.cpp are both made from this list, so they cannot drift apart; the order is
// the order of hs_get_valid_options.
// clang-format off
#define TAVRIN_OPTIONS(X) \
    X(CGI_PATTERN, "cgi_pattern", PATTERN, "**.cgi$|**.pl$|**.php$") \
    X(CGI_ENVIRONMENT, "cgi_environment", STRING, nullptr) \
    X(PUT_DELETE_AUTH_FILE, "put_delete_auth_file", FILE_NAME, nullptr) \
    X(CGI_INTERPRETER, "cgi_interpreter", FILE_NAME, nullptr) \
    X(PROTECT_URI, "protect_uri", STRING, nullptr) \
    X(AUTHENTICATION_DOMAIN, "authentication_domain", STRING, "example.com") \
    X(SSI_PATTERN, "ssi_pattern", PATTERN, "**.shtml$|**.shtm$") \
    X(THROTTLE, "throttle", STRING, nullptr) \
    X(ACCESS_LOG_FILE, "access_log_file", FILE_NAME, nullptr) \
    X(ENABLE_DIRECTORY_LISTING, "enable_directory_listing", BOOLEAN, "yes") \
    X(ERROR_LOG_FILE, "error_log_file", FILE_NAME, nullptr) \
    X(GLOBAL_AUTH_FILE, "global_auth_file", FILE_NAME, nullptr) \
    X(INDEX_FILES, "index_files", STRING, \
      "index.xhtml,index.html,index.htm,index.cgi,index.shtml,index.php") \
    X(ENABLE_KEEP_ALIVE, "enable_keep_alive", BOOLEAN, "no") \
    X(ACCESS_CONTROL_LIST, "access_control_list", STRING, nullptr) \
    X(EXTRA_MIME_TYPES, "extra_mime_types", STRING, nullptr) \
    X(LISTENING_PORTS, "listening_ports", STRING, "8080") \
    X(DOCUMENT_ROOT, "document_root", DIRECTORY, nullptr) \
    X(SSL_CERTIFICATE, "ssl_certificate", FILE_NAME, nullptr) \
    X(NUM_THREADS, "num_threads", NUMBER, "50") \
    X(RUN_AS_USER, "run_as_user", STRING, nullptr) \
    X(URL_REWRITE_PATTERNS, "url_rewrite_patterns", STRING, nullptr) \
    X(HIDE_FILES_PATTERNS, "hide_files_patterns", PATTERN, nullptr) \
    X(REQUEST_TIMEOUT_MS, "request_timeout_ms", NUMBER, "30000") \
    X(DECODE_URL, "decode_url", BOOLEAN, "yes") \
    X(WEBSOCKET_ROOT, "websocket_root", DIRECTORY, nullptr) \
    X(ACCESS_CONTROL_ALLOW_ORIGIN, "access_control_allow_origin", STRING, "*") \
    X(ERROR_PAGES, "error_pages", DIRECTORY, nullptr)
// clang-format on

// Tavrin's own options, beyond the table above (hs_get_extra_options), once each:
// X(index, name, type, default, field, limit). field names the member of struct settings that
// holds the value parsed at start; its C type picks the parse: bool for BOOLEAN ("yes" in any
// case), int or int64_t for NUMBER (read as parse_number_option reads it, capped at limit),
// const char * for the text kinds (the context's copy; NULL when unset). limit matters for
// numbers only. To add an option, add its row here and its field to struct settings.
// clang-format off
#define TAVRIN_EXTRA_OPTIONS(X) \
    /* X(INDEX, "name", TYPE, "default" or nullptr, settings_field, limit) */ \
    X(DIGEST_NONCE_SECRET, "digest_nonce_secret", STRING, nullptr, digest_nonce_secret, 0) \
    X(DIGEST_NONCE_MAX_AGE_MS, "digest_nonce_max_age_ms", NUMBER, "300000", \
      digest_nonce_max_age_ms, INT64_MAX) \
    X(STATS_URI, "stats_uri", STRING, nullptr, stats_uri, 0) \
    X(PROXY_PROTOCOL_FROM, "proxy_protocol_from", STRING, "+127.0.0.0/8", \
      proxy_protocol_from, 0) \
    X(ENABLE_HTTP2, "enable_http2", BOOLEAN, "yes", enable_http2, 0) \
    X(EVENT_LOOPS, "event_loops", NUMBER, "0", event_loops, 256) \
    X(BODY_READ_AHEAD_BYTES, "body_read_ahead_bytes", NUMBER, "65536", body_read_ahead_bytes, \
      16777216) \
    X(BODY_MIN_RATE_BYTES_PER_S, "body_min_rate_bytes_per_s", NUMBER, "500", body_min_rate, \
      INT_MAX) \
    X(BODY_TIMEOUT_MS, "body_timeout_ms", NUMBER, "0", body_timeout_ms, INT_MAX) \
    X(MAX_BODY_BYTES, "max_body_bytes", NUMBER, "0", max_body_bytes, INT64_MAX) \
    X(WRITE_BEHIND_BYTES, "write_behind_bytes", NUMBER, "65536", write_behind_bytes, 67108864) \
    X(APP_ON_LOOP_MS, "app_on_loop_ms", NUMBER, "2", app_on_loop_ms, 60000) \
    X(FILE_CACHE_ENTRIES, "file_cache_entries", NUMBER, "64", file_cache_entries, 1024)
// clang-format on

// Option indexes into hs_context::config: the table above in its order, then the extra rows.
enum {
#define TAVRIN_OPTION_INDEX(index, ...) index,
    TAVRIN_OPTIONS(TAVRIN_OPTION_INDEX) NUM_OPTIONS,
    LAST_SPECIFIED_OPTION = NUM_OPTIONS - 1,
    TAVRIN_EXTRA_OPTIONS(TAVRIN_OPTION_INDEX) NUM_ALL_OPTIONS
#undef TAVRIN_OPTION_INDEX
};
enum { NUM_EXTRA_OPTIONS = NUM_ALL_OPTIONS - NUM_OPTIONS };

// The typed values of the options, parsed once when the server starts (load_settings) from the
// texts in hs_context::config, so that nothing parses an option text at its use. A number
// given as text reads as one rule (parse_number_option): base 10, below 0 reads 0, above the
// field's limit reads the limit.
struct settings {
    int num_threads;        // worker threads; limit INT_MAX (hs_start refuses above 65536)
    int request_timeout_ms; // head and child-output time limit; 0: none; limit INT_MAX
    bool keep_alive;        // enable_keep_alive
    bool directory_listing; // enable_directory_listing
    bool decode_url;        // decode_url
    // Tavrin's own options (TAVRIN_EXTRA_OPTIONS), one field per row.
    bool enable_http2; // HTTP/2 offered (ALPN "h2", the h2c preface) where libnghttp2 loads
    const char *digest_nonce_secret; // NULL: nonces are this context's own (auth.cpp)
    int64_t digest_nonce_max_age_ms; // age at which a signed nonce goes stale; 0: never
    const char *stats_uri;           // the counters' page; NULL: none
    const char *proxy_protocol_from; // senders trusted on PROXY ports; "": every sender
    int event_loops;                 // event loops; 0: one per usable core, at most 16
    int body_read_ahead_bytes;       // a request body up to this size is read before a worker runs
    int body_min_rate;               // body_min_rate_bytes_per_s: a slower body is cut; 0 none
    int body_timeout_ms;             // most time a body may take; 0 none
    int64_t max_body_bytes;          // larger request bodies are refused with 413; 0 no cap
    int write_behind_bytes;          // unsent answer bytes of a handler the loop finishes; 0 none
    int app_on_loop_ms;     // application code runs on the loop's thread this long; 0: on workers
    int file_cache_entries; // files, directories and absent names each loop thread keeps; 0 none
};

// A server's counters (engine/stats.cpp). Updated with relaxed atomic adds where connections
// and requests come and go, with no lock; hs_get_stats reads each one atomically.
struct server_stats {
    uint64_t connections_accepted;
    uint64_t connections_open;
    uint64_t connections_parked;
    uint64_t requests_by_class[5]; // 1xx to 5xx
    uint64_t bytes_in;
    uint64_t bytes_out;
    uint64_t workers_busy;
    uint64_t tls_handshakes;
    uint64_t tls_handshake_failures;
    uint64_t http2_streams;
};

// One registered URI handler; hs_context::uri_handlers heads a list of them.
struct handler_entry {
    char *pattern;
    size_t pattern_len;
    hs_uri_handler handler;
    void *handler_data;
    struct handler_entry *next;
};

// A request's method, parsed once with the head (http/parse.cpp: method_of). Responses read by
// the client have METHOD_RESPONSE; METHOD_NONE before a head has been parsed.
enum http_method {
    METHOD_NONE,
    METHOD_GET,
    METHOD_POST,
    METHOD_HEAD,
    METHOD_CONNECT,
    METHOD_PUT,
    METHOD_DELETE,
    METHOD_OPTIONS,
    METHOD_PROPFIND,
    METHOD_MKCOL,
    METHOD_RESPONSE,
};

struct head_field; // http/http.h

// What belongs to one request (on a client connection: one response) and to nothing after it.
// Set afresh by one assignment before each head is read (conn->req = fresh_request()), so that
// no field of one request can leak into the next.
struct request_record {
    int method;             // http_method of the parsed head
    int status_code;        // status of the answer, -1 before one is chosen
    int force_close;        // the connection ends after this answer
    int serving_error_page; // an error page is being served (no nested error pages)
    // Header fields of the error an error page stands for (the Allow of a 405), or none.
    const struct head_field *error_fields;
    int num_error_fields;
    char *path_info;   // extra path after a script name (points into a path); or NULL
    int throttle_rate; // bytes per second allowed to this request; 0 unlimited

    // Body framing of the message (engine/body.cpp).
    int64_t body_length;        // -1 unknown (until the peer closes)
    int64_t body_bytes_read;    // handed out by hs_read
    int64_t body_bytes_sent;    // answer body bytes written (access log)
    int64_t bytes_written;      // bytes written to the peer for this exchange
    struct chunk_decoder chunk; // decoder of a chunked body
    int chunked;                // the body is in chunked transfer coding; hs_read decodes it
    int chunk_raw;              // offset in buf of the next chunked-body byte not yet decoded
    int continue_owed;          // the peer waits for "100 Continue" before it sends the body
    int body_error;             // the body was malformed and answered 400: later writes dropped
    int64_t body_clock_ms;      // when a worker began to read the body from the socket; 0 not yet
};

// The state of a request before anything is known of it.
static inline request_record fresh_request(void) {
    request_record r = {};
    r.status_code = -1;
    return r;
}

// Called on a worker for a parked upgraded connection (engine.h: park_after_request).
typedef int (*conn_wake_fn)(hs_connection *conn, int reason);

// How a request head frames its body (http/framing.cpp: scan_head_framing).
struct head_framing {
    int has_length;    // a Content-Length field was present
    int64_t length;    // its value
    int has_coding;    // a Transfer-Encoding field was present
    int chunked_last;  // the last transfer coding is chunked
    int chunked_seen;  // chunked appears among the codings
    int chunked_twice; // chunked appears more than once
    int other_coding;  // a coding other than chunked appears
    int header_lines;  // field lines in the head
};

// What the event loop still has to send of an answer, in order: the bytes in buf from off to
// len, then file_left bytes of the file file_fd from file_off (engine/write_behind.cpp).
struct write_behind {
    char *buf;
    size_t len, cap, off;
    int has_file; // file_fd is open and owned
    int file_fd;
    int64_t file_off, file_left;
    int want_read; // TLS: the write waits for the socket to become readable
};

// Where a server connection stands between its owners: the event stage, the worker queue or a
// worker. Exactly one of them owns the connection at any time, and only the owner touches these
// fields (engine/event_stage.cpp).
struct conn_park {
    struct event_loop *loop;       // the event loop the connection lives on (set when accepted)
    struct event_loop *counted_on; // the loop whose count of live connections holds this one
    hs_connection *next;           // link in the worker queue or in a loop's hand-off list
    int phase;                     // what the event stage waits for (event_stage.cpp)
    int heap_index;                // slot in the stage's deadline heap; -1 when not in it
    int64_t deadline_ms;           // monotonic milliseconds; INT64_MAX for none
    int registered;                // the socket is in the stage's epoll set
    // Edge-triggered registration (plain connections of a loop that answers): armed for the
    // connection's life instead of once per wait, and what the edges said since the socket
    // was last seen empty (ready_in) or full (ready_out).
    int edge;
    int edge_out; // the edge registration reports room to write too (while writing)
    int ready_in, ready_out;
    // TLS: the connection reads ahead and its reads clear ready_in when they empty the socket
    // (engine/tls.cpp), so it may wait on edges too.
    int tls_edges;
    int serve_fired;      // waiting in its loop's serve list: whether its event disarmed it
    int app_recent;       // its last request ran application code: it waits one shot at a time
    int wake_reason;      // why an upgraded connection was queued (WAKE_*)
    conn_wake_fn wake_fn; // upgraded connections: called on a worker when bytes arrive
    void *wake_data;      // the wake function's own data
    int idle_ms;          // upgraded connections: idle time limit; 0 none
    int peer_known;       // request_info holds the peer's address (set on the first request)
    int served;           // requests dispatched on this connection
    size_t discarded;     // input thrown away while closing
    int on_loop;          // the request is answered on its loop: writes never wait
    int needs_worker;     // a request begun on the loop turned out to need a worker
    int head_parsed;      // the head at the front of the buffer is parsed already
    // The loop's scan of that head's framing, made before it read the body ahead, for the
    // head's check to take (framing_len: the length of the head it belongs to; 0 none).
    int framing_len;
    int framing_status;
    const char *framing_why;
    struct head_framing framing;
    int nonblocking;        // a plain socket its loop set non-blocking (for sendfile)
    int after_write;        // what the loop does once the write-behind is out
    int body_need;          // the loop reads the body ahead until buffered_len reaches this
    int behind_ok;          // the worker's writes may leave their rest to the loop (write-behind)
    pthread_t behind_owner; // the worker whose writes may do so
    int close_notified;     // connection_close has run already
    struct write_behind wb; // unsent rest of answers written on the loop
};

struct response_head; // http/http.h

// HTTP/2 (src/http2) as the engine reaches it. hs_start points hs_context::http2 at the table
// when the server offers HTTP/2, so that the engine calls up into it without including it (as
// error_page_hook does for the handlers); NULL: HTTP/1.1 only.
struct http2_hooks {
    // buf (len bytes) starts with the client connection preface.
    int (*preface)(const char *buf, int len);
    // The connection's HTTP/2 session on its event loop, which owns the connection. start
    // takes it over (the bytes in its buffer first); drive runs it once the socket is ready, its
    // deadline (park.deadline_ms, which both set) has come, or a loop task asked for it. Both
    // say what the session waits for (SESSION_READ, SESSION_WRITE), or SESSION_OVER: it has
    // let go of the connection, which the loop then closes. Neither blocks.
    // scratch: the loop's MAX_REQUEST_SIZE bytes for the requests the session answers there.
    int (*session_start)(hs_connection *conn, char *scratch);
    int (*session_drive)(hs_connection *conn, char *scratch);
    // ALPN (RFC 7301): the protocol to pick from the client's list; 0 when none fits.
    int (*select_alpn)(const hs_context *ctx, const unsigned char *in, unsigned int inlen,
                       const unsigned char **out, unsigned char *outlen);
    // A stream's record on its worker: before the request is served (0: not served, the peer
    // reset it), after it, and its reads and writes (hs_read, hs_write).
    int (*stream_begin)(hs_connection *stream, int head_ok);
    void (*stream_end)(hs_connection *stream);
    int (*read)(hs_connection *stream, char *dst, size_t len);
    int64_t (*write)(hs_connection *stream, const char *buf, int64_t len);
    // A stream's answer head (head_len bytes) and then len bytes of the file fd from offset,
    // which the session reads as the peer's window opens (fd is duplicated): len, as sent.
    int64_t (*send_file)(hs_connection *stream, const char *head, size_t head_len, int fd,
                         int64_t offset, int64_t len);
    // A library answer's head as its record (http/http.h), settled: the HEADERS frame is made
    // from its fields. The bytes it stands for; 0 when the stream is gone, -1 when it must go
    // as HTTP/1.1 bytes through write (part of a head was written that way already).
    int64_t (*answer_head)(hs_connection *stream, const struct response_head *h);
    // hs_send_chunk of a stream: the bytes as DATA, without chunk framing; len 0 ends the body.
    // 1 when taken, 0 when the stream is gone, -1 before an answer head (framed as usual).
    int (*send_chunk)(hs_connection *stream, const char *data, size_t len);
};

// What a session on a loop waits for (http2_hooks): bits, or none when it is over.
enum { SESSION_OVER = 0, SESSION_READ = 1, SESSION_WRITE = 2 };

// Kinds of context (hs_context::ctx_kind).
enum { CTX_CLIENT = 0, CTX_SERVER = 1, CTX_WEBSOCKET_CLIENT = 2 };

} // namespace tavrin

// The records behind the public opaque types stay global: tavrin.h declares them there.
struct hs_context {
    volatile int stop_state; // 0 running, 1 stop requested, 2 master finished; atomics
    SSL_CTX *tls_ctx;        // server TLS context; NULL without TLS
    char *config[tavrin::NUM_ALL_OPTIONS]; // option values (heap copies) by index; NULL: unset
    struct tavrin::settings settings;      // the numbers and switches among them, parsed once
    struct hs_callbacks callbacks;         // the application's callbacks, copied at start
    void *user_data;                       // the application's pointer given to hs_start
    int ctx_kind;                          // CTX_SERVER, CTX_CLIENT or CTX_WEBSOCKET_CLIENT

    struct tavrin::socket_entry *listeners; // listening sockets, num_listeners of them
    uint16_t *listener_ports;               // bound port of each listener (port 0 read back)
    int num_listeners;                      // entries of listeners and listener_ports

    volatile int live_workers;       // worker threads still running; guarded by pool_mutex
    pthread_mutex_t pool_mutex;      // guards live_workers and the socket queue
    pthread_cond_t worker_exit_cond; // signalled by each worker that ends

    // Connections whose next step needs a worker, first in first out (engine/accept.cpp).
    struct hs_connection *queue_first; // oldest queued connection; NULL when none
    struct hs_connection *queue_last;  // newest queued connection
    int queue_len;                     // connections queued
    int idle_workers; // workers waiting for a connection; written under pool_mutex, read atomically
    pthread_cond_t queue_not_empty;      // signalled when a connection is queued
    pthread_cond_t queue_not_full;       // signalled when a worker takes one
    struct tavrin::event_stage *stage;   // the event loops (engine/event_stage.cpp)
    struct tavrin::dir_watch *dir_watch; // absent password files (engine/dir_watch.cpp); atomic

    pthread_t master_tid;   // the accept thread
    int num_workers;        // worker threads started
    pthread_t *worker_tids; // their ids, num_threads slots

    time_t started_at;             // when the master thread started; base of digest nonces
    pthread_mutex_t context_mutex; // hs_lock_context; also guards nonces_issued
    unsigned long nonces_issued;   // digest nonces handed out so far
    uint64_t nonce_mask;           // guarded by context_mutex; chosen with the first nonce
    char *os_name;                 // uname's system name; may be NULL
    // The URI handlers: a list that is never changed once published, read without a lock
    // (atomic load); hs_set_request_handler publishes a changed copy under context_mutex and
    // keeps the lists it replaced (retired_handlers) until the context is freed, so that a
    // request still walking one never reads freed memory.
    struct tavrin::handler_entry *uri_handlers;
    // Holders (no pattern; handler_data: a replaced list), linked through next; same guard.
    struct tavrin::handler_entry *retired_handlers;
    // The error-page step of send_http_error (handlers' send_error_page), set by hs_start: http/
    // reaches the handlers through it without including them. 1 when a page was sent.
    int (*error_page_hook)(struct hs_connection *conn, int status);
    struct tavrin::server_stats stats;       // counters (engine/stats.cpp)
    const struct tavrin::http2_hooks *http2; // HTTP/2 offered (set by hs_start); NULL: not
};

struct hs_connection {
    struct hs_request_info request_info; // first member: same address as the connection
    struct hs_context *ctx;              // the server or client context the connection belongs to
    SSL *ssl;                            // TLS session; NULL on a plain connection
    SSL_CTX *client_tls_ctx; // client side only: the TLS context made for this connection
    struct tavrin::socket_entry conn_socket; // the socket and both of its addresses
    time_t req_start_time;                   // when the current request (or connection) started
    struct tavrin::request_record req;       // this request's own state (fresh_request)
    char *buf;                     // receive buffer, buf_size bytes: the head, then body bytes
    int buf_size;                  // size of buf
    int head_len;                  // bytes of buf taken by the head; 0 none yet, -1 unusable
    int buffered_len;              // bytes in buf (head and body bytes read ahead)
    time_t throttle_second;        // the second throttle_second_bytes counts in (across requests)
    int64_t throttle_second_bytes; // bytes written in that second
    pthread_mutex_t mutex;         // hs_lock_connection; held while the connection closes

    // Event stage and worker queue (engine/event_stage.cpp).
    struct tavrin::conn_park park; // server connections only

    // An HTTP/2 stream's record: its reads and writes go through the stream (src/http2).
    struct tavrin::h2_stream *h2;
};

namespace tavrin {

// Atomic access to the context's stop flag, read by every server thread without a lock.
static inline int stop_requested(const struct hs_context *ctx) {
    return __atomic_load_n(&ctx->stop_state, __ATOMIC_ACQUIRE);
}
static inline void set_stop_state(struct hs_context *ctx, int state) {
    __atomic_store_n(&ctx->stop_state, state, __ATOMIC_RELEASE);
}

} // namespace tavrin
