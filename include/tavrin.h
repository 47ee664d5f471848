/* Tavrin: an embeddable HTTP/1.1 server library with TLS and a small HTTP client.
 * This is the whole public interface; it is C-callable from C and C++. */
#ifndef TAVRIN_H
#define TAVRIN_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A running server (opaque). */
struct hs_context;
/** One connection: a server-side request being served, or a client connection (opaque). */
struct hs_connection;

/** One HTTP header; both texts point into the connection's receive buffer. */
struct hs_header {
    char *name;  /**< header name as received (case kept) */
    char *value; /**< header value, trailing spaces kept */
};

/** Most headers recorded per message; further header lines are ignored. */
#define HS_MAX_HEADERS 64

/** The request (or, on a client connection, the parsed response head). The texts point into
 *  the connection's buffer and stay valid until the next request on that connection. */
struct hs_request_info {
    char *request_method; /**< "GET", "POST", ...; for a response the protocol, e.g. "HTTP/1.1" */
    char *uri; /**< decoded, cleaned target without query; for a response the status code */
    char *http_version;     /**< "1.0" or "1.1"; for a response the reason phrase */
    char *query_string;     /**< text after the first '?', or NULL */
    char *remote_user;      /**< user proven by digest authentication, or NULL */
    char remote_addr[48];   /**< peer address as text */
    int64_t remote_ipv4;    /**< peer IPv4 address, host order (0 for a pure IPv6 peer) */
    int64_t content_length; /**< value of Content-Length, -1 when absent */
    int remote_port;        /**< peer port, host order */
    int is_tls;             /**< 1 when the connection runs over TLS */
    void *user_data;        /**< the user pointer given to hs_start */
    void *conn_user_ptr;    /**< free for the application; NULL when a connection starts */
    int num_headers;        /**< valid entries of http_headers */
    struct hs_header http_headers[HS_MAX_HEADERS]; /**< headers in the order received */
};

/** Application callbacks; a NULL slot is a callback not supplied. hs_start copies the record. */
struct hs_callbacks {
    /** Before any handling of a request; non-zero means the application answered it. */
    int (*begin_request)(struct hs_connection *);
    /** After each handled request, with the status sent (-1 when none). */
    void (*end_request)(struct hs_connection *, int reply_status_code);
    /** For every diagnostic; non-zero keeps it out of the error-log file. */
    int (*log_message)(struct hs_connection *, const char *message);
    /** For every access-log line (the result is ignored). */
    int (*access_line)(struct hs_connection *, const char *line);
    /** After the server TLS context is made (an SSL_CTX *): negative fails the start, positive
     *  means the application set up the certificate itself, 0 lets the library load it. */
    int (*init_ssl)(void *ssl_context, void *user_data);
    /** Before a WebSocket handshake; non-zero refuses it. */
    int (*websocket_connect)(struct hs_connection *);
    /** After the WebSocket handshake was sent. */
    void (*websocket_ready)(struct hs_connection *);
    /** For each WebSocket frame received; 0 ends reading from that WebSocket. */
    int (*websocket_data)(struct hs_connection *, int bits, char *data, size_t data_len);
    /** When a server connection is closed. */
    void (*connection_close)(struct hs_connection *);
    /** Serve a path from memory: return its bytes and store their count, or return NULL. */
    const char *(*open_file)(struct hs_connection *, const char *path, size_t *data_len);
    /** Reserved; never called. */
    void (*init_lua)(struct hs_connection *, void *lua_context);
    /** After each uploaded file is stored, with its file name. */
    void (*upload)(struct hs_connection *, const char *file_name);
    /** Before an error answer is sent; 0 means the application answered. Its answer is then
     *  all the client gets: one for 405 must carry Allow itself (RFC 9110 15.5.6). */
    int (*http_error)(struct hs_connection *, int status);
    /** Just before the server threads start. */
    void (*context_started)(struct hs_context *);
    /** When a started context is freed. */
    void (*context_ending)(struct hs_context *);
};

/** Starts a server. options is a NULL-terminated list of name/value pairs (may be NULL).
 *  Returns the context, or NULL after reporting the reason through log_message / the error log. */
struct hs_context *hs_start(const struct hs_callbacks *callbacks, void *user_data,
                            const char **options);

/** Stops the server and frees the context; returns when all server threads have ended.
 *  Call it once, from a thread that is not a server thread of that context. */
void hs_stop(struct hs_context *ctx);

/** Value of an option: NULL for an unknown name, "" for an option without value. */
const char *hs_get_option(const struct hs_context *ctx, const char *name);

/** One row of the option table. */
struct hs_option_def {
    const char *name;          /**< option name; NULL ends the table */
    int type;                  /**< 1 number, 2 string, 3 file, 4 directory, 5 boolean, 6 pattern */
    const char *default_value; /**< value used when none is given, or NULL */
};

/** The option table: 28 rows followed by a row whose name is NULL. */
const struct hs_option_def *hs_get_valid_options(void);

/** Tavrin's own options, beyond the table of hs_get_valid_options: rows of the same shape,
 *  followed by a row whose name is NULL (the table may hold no other row). hs_start accepts
 *  these names as well, and hs_get_option answers for them. Each keeps today's behaviour at its
 *  default.
 *  - digest_nonce_secret (string, unset): a secret shared by servers behind one balancer. With
 *    it, digest nonces carry the time they were made and an HMAC-SHA1 of it under the secret,
 *    so that a nonce from any server holding the secret is good on every other; unset or empty,
 *    nonces are the context's own. The library never logs or shows it (hs_get_option does
 *    return it).
 *  - digest_nonce_max_age_ms (number, 300000): with digest_nonce_secret, a nonce older than
 *    this (or that many milliseconds ahead of this server's clock) is refused as stale, and the
 *    challenge says "stale=true" when the request was otherwise right; 0: no age limit.
 *  - stats_uri (string, unset): a URI at which GET and HEAD answer the server's counters
 *    (hs_get_stats) in the Prometheus text format ("text/plain; version=0.0.4"). It is checked
 *    after begin_request, password protection and registered URI handlers, like a file would be;
 *    the access list guards it as it guards everything.
 *  - proxy_protocol_from (string, "+127.0.0.0/8"): the senders that may connect to a PROXY
 *    port (a "p" after a listening port), in the syntax of access_control_list (the last match
 *    wins; an IPv6 sender matches no rule). Whoever may send the header can claim any client
 *    address, so only the balancers belong here; others are closed without an answer and
 *    logged. Empty: every sender.
 *  - enable_http2 (boolean, "yes"): HTTP/2 (RFC 9113) where libnghttp2 can be loaded: "h2" in
 *    TLS ALPN and the client preface on plain ports (h2c with prior knowledge); each stream is
 *    one request for the same callbacks and handlers. "no": HTTP/1.1 only.
 *  - event_loops (number, default 0): event loops that accept connections and answer what the
 *    library answers alone (static files, listings, its own errors) without a worker thread;
 *    0 runs one per core the process may use, at most 16, and one per 64 descriptors the
 *    process may open.
 *  - body_read_ahead_bytes (number, default 65536): a request body of known length up to this
 *    size is read by the event loop before the request reaches a worker thread.
 *  - body_min_rate_bytes_per_s (number, default 500): a worker reading a larger body ends the
 *    read as a time-out when, after a grace of two seconds, the body comes slower than this on
 *    average; 0 turns the rule off.
 *  - body_timeout_ms (number, default 0): most time a worker waits for a request body; 0 none.
 *  - max_body_bytes (number, default 0): larger request bodies are answered 413 and not read;
 *    0 sets no cap.
 *  - write_behind_bytes (number, default 65536): when a client's socket is full, up to this many
 *    bytes of an application handler's answer are kept and sent by the event loop, so that the
 *    worker thread goes on; beyond that the worker waits for the client (under
 *    body_min_rate_bytes_per_s). 0 makes every worker wait.
 *  - app_on_loop_ms (number, default 2): a request that runs application code (a URI handler,
 *    begin_request, access_line...) runs it on the event loop that read it, without a hand-off
 *    to a worker thread; when that code runs longer than this many milliseconds, the loop goes
 *    on in a worker thread that stood by for it, so the loop's other connections do not wait.
 *    num_threads still bounds how many requests run application code at once. 0 runs all
 *    application code on the worker threads.
 *  - file_cache_entries (number, default 64): files, directories and absent names that each
 *    event loop keeps for the answers it gives itself (an open descriptor, size and time, and
 *    the bytes of a file of a few KiB), so that a repeated answer opens and reads nothing. The
 *    cache follows every change through inotify: a change made before a request was received
 *    shows in its answer. Paths with a symbolic link and files on network or user-space file
 *    systems are not cached; a write through a shared memory mapping, and a file system
 *    mounted over a directory on the path, send no inotify event and show only after the
 *    next change that does. 0 turns the cache off. */
const struct hs_option_def *hs_get_extra_options(void);

/** Fills up to size entries with the bound listening ports and their TLS flags;
 *  returns the number written. Meant for a running server. */
size_t hs_get_ports(const struct hs_context *ctx, size_t size, int *ports, int *ssl);

/** A server's counters since it started, read with hs_get_stats. Counters ("total") only
 *  grow; gauges ("open", "parked", "busy") are the figure at the moment of reading. Each field
 *  is read on its own, without a lock: two fields read together may be a few events apart. */
struct hs_stats {
    uint64_t connections_accepted;   /**< connections accepted (total) */
    uint64_t connections_open;       /**< server connections open now, parked ones included */
    uint64_t connections_parked;     /**< open connections waiting for bytes without a worker */
    uint64_t requests_by_class[5];   /**< answers sent, by status class: [0] 1xx ... [4] 5xx
                                          (the status the library knows: an answer whose head the
                                          application wrote itself is not counted here) */
    uint64_t bytes_in;               /**< request bytes read (heads and bodies; total) */
    uint64_t bytes_out;              /**< answer bytes written (heads and bodies; total) */
    uint64_t workers_busy;           /**< worker threads serving a connection now */
    uint64_t tls_handshakes;         /**< TLS handshakes completed on server ports (total) */
    uint64_t tls_handshake_failures; /**< TLS handshakes that failed or timed out (total) */
    uint64_t http2_streams;          /**< HTTP/2 streams opened (total); 0 without HTTP/2 */
};

/** Fills *stats with the counters of a running server. Returns 1, or 0 (stats untouched) when
 *  ctx or stats is NULL. Cheap: it takes no lock and can be called from any thread. */
int hs_get_stats(const struct hs_context *ctx, struct hs_stats *stats);

/** The connection's context, or NULL. */
struct hs_context *hs_get_context(const struct hs_connection *conn);
/** The user pointer given to hs_start, or NULL. */
void *hs_get_user_data(const struct hs_context *ctx);
/** The library version, "major.minor" (the build's project version). */
const char *hs_version(void);

/** A thread function for hs_start_thread. */
typedef void *(*hs_thread_func_t)(void *);
/** Starts a detached thread (102400-byte stack); 0 on success, else the error number. */
int hs_start_thread(hs_thread_func_t func, void *param);
/** Starts a joinable thread and stores its id (may be NULL); 0 on success, else the error number.
 */
int hs_start_thread_with_id(hs_thread_func_t func, void *param, pthread_t *threadidptr);
/** Names the calling thread "tavrin-" followed by name (cut to 15 characters in all). */
void hs_set_thread_name(const char *name);

/** Locks / unlocks the context's mutex, for data the application shares between callbacks. */
void hs_lock_context(struct hs_context *ctx);
void hs_unlock_context(struct hs_context *ctx);
/** Locks / unlocks a connection, to serialise writes from several threads. */
void hs_lock_connection(struct hs_connection *conn);
void hs_unlock_connection(struct hs_connection *conn);

/** Atomic add of +1 / -1; returns the new value. */
int hs_atomic_inc(volatile int *addr);
int hs_atomic_dec(volatile int *addr);

/** Reads body bytes: the count delivered, 0 when the body is complete, negative on error.
 *  Never reads beyond the announced Content-Length. A chunked body (request, or answer on a
 *  client connection) is decoded: only its data comes out, and 0 follows its last chunk; its
 *  content_length stays -1. A request with neither Content-Length nor chunked coding has no
 *  body beyond the bytes that arrived with its head. When the request carried
 *  "Expect: 100-continue", the first call sends "HTTP/1.1 100 Continue" (unless the answer has
 *  begun). */
int hs_read(struct hs_connection *conn, void *buf, size_t len);
/** Writes one chunk of a chunked answer: the application sends its own head with
 *  "Transfer-Encoding: chunked" (HTTP/1.1 requests only), then any number of chunks, and ends
 *  the body with a call whose len is 0. The connection can then carry the next request.
 *  Returns 1 when the whole chunk was written, 0 when it was not (the peer went away). */
int hs_send_chunk(struct hs_connection *conn, const void *data, size_t len);
/** Writes bytes (throttled when a throttle rule applies); returns the count written. */
int hs_write(struct hs_connection *conn, const void *buf, size_t len);
/** Formats and writes; returns the count written. */
int hs_printf(struct hs_connection *conn, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int hs_vprintf(struct hs_connection *conn, const char *fmt, va_list ap);

/** Value of the first header of that name (ASCII case ignored), or NULL. */
const char *hs_get_header(const struct hs_connection *conn, const char *name);
/** The connection's request record. */
struct hs_request_info *hs_get_request_info(struct hs_connection *conn);

/** Reason phrase of a status code; unknown codes get their class text (reported when conn is
 *  given). */
const char *hs_get_response_code_text(int response_code, struct hs_connection *conn);

/** Compares at most len bytes ignoring ASCII case; 0 when equal. */
int hs_strncasecmp(const char *s1, const char *s2, size_t len);

/** Percent-decodes src (is_form_url_encoded: '+' becomes a space). Returns the bytes written,
 *  or -1 when dst filled up first. dst is always terminated (dst_len must be at least 1). */
int hs_url_decode(const char *src, int src_len, char *dst, int dst_len, int is_form_url_encoded);
/** Percent-encodes src. Returns the bytes written, or -1 when the source did not fit whole. */
int hs_url_encode(const char *src, char *dst, size_t dst_len);
/** Looks up a form variable in data (query string or form body) and decodes it.
 *  Returns its length, -1 when absent, -2 when dst is missing, empty or too small. */
int hs_get_var(const char *data, size_t data_len, const char *var_name, char *dst, size_t dst_len);
/** As hs_get_var, for the occurrence-th appearance (0 is the first). */
int hs_get_var2(const char *data, size_t data_len, const char *var_name, char *dst, size_t dst_len,
                size_t occurrence);
/** Looks up a cookie in a Cookie header value; the name (ignoring case) counts only where a
 *  pair begins, at the start or after ";" and optional spaces. Returns the value's length, -1
 *  when absent, -2 when dst is missing or empty, -3 when dst is too small. */
int hs_get_cookie(const char *cookie, const char *var_name, char *buf, size_t buf_len);

/** Writes the lower-case hex MD5 of the concatenated strings (list ended by NULL) into buf[33]. */
char *hs_md5(char buf[33], ...);

/** A URI handler: non-zero means it answered the request. */
typedef int (*hs_uri_handler)(struct hs_connection *conn, void *handler_data);
/** Registers a handler for a URI (or URI pattern); the same URI again replaces it, a NULL
 *  handler removes it. Matching is by prefix: a handler for "/api" takes "/api" and every URI
 *  under "/api/", and, since the URI is also a pattern (?, *, **, |, $; ASCII case ignored),
 *  every URI that begins with it, such as "/API" or "/apiary"; "/api$" takes only "/api" (in
 *  any case). The first matching entry answers, and a URI under a registered one ("/api/v2"
 *  under "/api") is put in front of it, so that the longer one is tried first. A handler that
 *  returns 0 passes the request on to the files, not to a further handler. Handlers run after
 *  begin_request. Safe to call while the server runs, but not while the calling thread holds
 *  hs_lock_context (the list is guarded by the same lock). */
void hs_set_request_handler(struct hs_context *ctx, const char *uri, hs_uri_handler handler,
                            void *handler_data);

/** Adds, changes or deletes the entry of user in domain in a password file of "user:domain:ha1"
 *  lines (the format of Apache's htdigest), creating the file when it is missing. A NULL or
 *  empty password deletes the entry. Other lines (other entries, ":#" comments, ":include="
 *  lines) are kept as they are. The file is replaced in one rename, so that readers see either
 *  the old or the new content. Returns 1 when done, 0 when the arguments are refused (missing,
 *  user or domain holding ':' or control characters, or longer than 255 characters) or a file
 *  cannot be read or written; the file is then unchanged. */
int hs_modify_passwords_file(const char *passwords_file_name, const char *domain, const char *user,
                             const char *password);

/** Receives a multipart/form-data request body (RFC 7578) and stores each file part in
 *  destination_dir under the base name of its filename parameter (the text after the last '/'
 *  or, without one, after the last '\\'). A file is written under its name with "~" appended
 *  and renamed to its name once complete, replacing a file of that name; the upload callback is
 *  called after each rename. Memory use does not grow with the body: it streams through an
 *  8192-byte window. Processing stops at the first part without a file name (a form field), at
 *  a name that is empty, "." or "..", at a malformed body, or when the body ends inside a file
 *  (whose temporary file is removed). Returns the number of files stored; 0 when the request is
 *  not a multipart upload. It does not answer the request: the caller sends the response. */
int hs_upload(struct hs_connection *conn, const char *destination_dir);

/** Sends a file (or a directory listing) as the answer to the current request. */
void hs_send_file(struct hs_connection *conn, const char *path);
/** MIME type for a file name from the built-in table, or "text/plain". */
const char *hs_get_builtin_mime_type(const char *file_name);

/** Connects to host:port, with TLS when use_ssl is non-zero. Returns the connection, or NULL
 *  with a message in ebuf. The TLS variant does NOT check the server's certificate: use it only
 *  against peers you trust by other means (tests, loopback). hs_connect_client_verified checks.
 *  TLS needs the TLS libraries, which the first TLS server context loads. */
struct hs_connection *hs_connect_client(const char *host, int port, int use_ssl, char *ebuf,
                                        size_t ebuf_len);
/** Connects with TLS and checks the server: its chain against ca_file (a PEM file), or against
 *  the system's trust store when ca_file is NULL, and its name against host. Returns NULL with a
 *  message in ebuf when the check fails. */
struct hs_connection *hs_connect_client_verified(const char *host, int port, const char *ca_file,
                                                 char *ebuf, size_t ebuf_len);
/** Connects, sends the formatted request and reads the response head. Returns the connection
 *  (its request record holds the response head), or NULL with a message in ebuf. */
struct hs_connection *hs_download(const char *host, int port, int use_ssl, char *ebuf,
                                  size_t ebuf_len, const char *request_fmt, ...)
    __attribute__((format(printf, 6, 7)));
/** Reads the next response head on a client connection, waiting at most timeout ms (negative:
 *  no limit). 1 on success, -1 with a message in ebuf. */
int hs_get_response(struct hs_connection *conn, char *ebuf, size_t ebuf_len, int timeout);
/** Closes and frees a client connection. */
void hs_close_connection(struct hs_connection *conn);

/** WebSocket opcodes (RFC 6455 5.2): the low 4 bits of a frame's first byte. */
enum hs_websocket_opcode {
    HS_WEBSOCKET_OPCODE_CONTINUATION = 0x0,
    HS_WEBSOCKET_OPCODE_TEXT = 0x1,
    HS_WEBSOCKET_OPCODE_BINARY = 0x2,
    HS_WEBSOCKET_OPCODE_CONNECTION_CLOSE = 0x8,
    HS_WEBSOCKET_OPCODE_PING = 0x9,
    HS_WEBSOCKET_OPCODE_PONG = 0xa
};

/** Sends one WebSocket frame (FIN set) with the low 4 bits of opcode and the payload; safe
 *  from any thread, since it holds the connection's lock for the whole frame. Frames of a
 *  WebSocket client connection are masked with a fresh random key each; server frames are not.
 *  Returns the payload bytes written (0 for an empty payload), -1 for a NULL connection.
 *  A server connection may be written from other threads until its connection_close callback
 *  has run; after that the connection no longer exists. */
int hs_websocket_write(struct hs_connection *conn, int opcode, const char *data, size_t data_len);

/** Receives each frame of a WebSocket client connection: the frame's first byte (FIN, reserved
 *  bits, opcode), its unmasked payload (valid until the call returns) and its length. Runs on
 *  the connection's reader thread; 0 ends reading. */
typedef int (*hs_websocket_data_handler)(struct hs_connection *, int bits, char *data,
                                         size_t data_len);
/** Called once on the reader thread when reading from a WebSocket client connection ended. */
typedef void (*hs_websocket_close_handler)(struct hs_connection *);

/** Opens a WebSocket (version 13) to host:port and path, with TLS when use_ssl is non-zero
 *  (the server's certificate is NOT checked, as with hs_connect_client), with an Origin header
 *  when origin is not NULL. A reader thread of the connection hands every received frame to
 *  data_func and calls close_func (may be NULL) when reading ends; user_data is reached with
 *  hs_get_user_data(hs_get_context(conn)). Returns the connection, or NULL: with a message in
 *  ebuf when the connection or the request failed, with ebuf empty when the server did not
 *  answer 101. Send with hs_websocket_write; end with hs_close_connection (always, also after
 *  the server closed), which stops and joins the reader; never call it from the handlers. */
struct hs_connection *hs_connect_websocket_client(const char *host, int port, int use_ssl,
                                                  char *ebuf, size_t ebuf_len, const char *path,
                                                  const char *origin,
                                                  hs_websocket_data_handler data_func,
                                                  hs_websocket_close_handler close_func,
                                                  void *user_data);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
