// Request handling: dispatch of a parsed request and the handlers it picks from: file access,
// static files, listings, WebDAV methods, digest authorization, CGI, includes, uploads, errors.
#pragma once

#include "../internal.h"

#include <poll.h>
#include <sys/types.h>

namespace tavrin {

// dispatch.cpp (hs_set_request_handler: tavrin.h)
// Answers one parsed request: the worker's one call into the handlers.
void handle_request(hs_connection *conn);
// Whether a registered URI handler would take this request (its URI as the dispatcher will
// clean it); the request must then be served on a worker.
int uri_handler_would_match(const hs_connection *conn);
// Frees the context's URI handlers and the lists they replaced (the context is ending).
void free_uri_handlers(hs_context *ctx);
// Answers a request for a resolved file: CGI, includes, 304 (unchanged) or the static file.
void handle_file_based_request(hs_connection *conn, const char *path, struct file_info *filep);

// paths.cpp
// Drops repeated separators and ".." right after a separator, in place.
void remove_double_dots_and_double_slashes(char *s);
// 1 when no segment of the cleaned URI is ".." (and it starts with "/", or is "*"), else 0.
int uri_is_confined(const char *uri);
// Removes "." segments ("/./" and a final "/.") in place, as RFC 3986 5.2.4 does.
void remove_single_dot_segments(char *s);
// Maps the request's URI to a file-system path (path_size bytes, normally PATH_MAX_LEN), fills
// the file record and the script flag; 0 when the composed path would not fit.
int map_uri_to_path(hs_connection *conn, char *path, size_t path_size, struct file_info *filep,
                    int *is_script, int is_websocket, int is_write_method);
// Looks for an index file in the directory path; 1 with path naming it and filep filled, else 0
// with path cut back to the directory without trailing slashes.
int try_index_files(hs_connection *conn, char *path, size_t path_size, struct file_info *filep);

// redirect.cpp
// 302 to the first TLS port for a plain request on a redirect port (503 when there is none, 400
// for an unusable Host header).
void redirect_to_tls(hs_connection *conn);
// RFC 9112 3.2: whether a Host value (blanks around it aside) is a host and port: host-name,
// IPv4 and bracketed IPv6 characters only. A missing (NULL) or empty value passes.
int host_header_is_valid(const char *value);
// 301 to the URI with a trailing slash, for a directory named without it; Date is start.
void redirect_to_directory(hs_connection *conn, time_t start);

// files.cpp: file access, the application's in-memory files (open_file) first.
// Fills filep for path; 1 when it exists (on disk or in memory), else 0.
int hs_stat(hs_connection *conn, const char *path, struct file_info *filep);
// Opens path (or finds it in memory) into filep; 1 when it can be read, else 0.
int hs_fopen(hs_connection *conn, const char *path, const char *mode, struct file_info *filep);
// Opens path for reading (close-on-exec) into filep->fd, or takes it from the open_file
// callback (mem_data): no stdio stream, for static delivery. 1 on success (errno otherwise).
int open_file_descriptor(hs_connection *conn, const char *path, struct file_info *filep);
// hs_stat for the path an answer serves: from the loop's file cache when the request is answered
// on its loop (engine/file_cache.cpp), else hs_stat itself.
int stat_for_answer(hs_connection *conn, const char *path, struct file_info *filep);
void hs_fclose(struct file_info *filep); // closes the stream, if one is open
// 1 when path is never served: a password file, or a match of hide_files_patterns.
int must_hide_file(hs_context *ctx, const char *path);
// Keeps an open file out of CGI children (reported to conn's log on failure).
void fclose_on_exec(struct file_info *filep, hs_connection *conn);
// Creates a file of its own beside path (same directory, so that rename is atomic), named
// tag-<process>-<number>; its name goes to tmp. The descriptor, or -1 with errno set.
int open_beside(hs_connection *conn, const char *path, const char *tag, char *tmp, size_t tmp_size);

// static.cpp (hs_send_file: tavrin.h)
// The whole answer for a plain file: head, then the file or the requested range of it.
void handle_static_file_request(hs_connection *conn, const char *path, struct file_info *filep);
// Writes len bytes of the open file from offset to the connection (counted in body_bytes_sent).
void send_file_data(hs_connection *conn, struct file_info *filep, int64_t offset, int64_t len);
// Sends the 304 (with its validators) or 412 that the preconditions of the request ask for
// (evaluate_preconditions against the file's entity tag and time); 1 when sent.
int answer_preconditions(hs_connection *conn, const struct file_info *filep);
// Answers 403 and returns 1 when path (or its ".gz" variant) is neither a regular file nor an
// in-memory one: FIFOs and devices are never opened.
int refuse_irregular_file(hs_connection *conn, const char *path, const struct file_info *filep);
// mime_types.cpp (hs_get_builtin_mime_type: tavrin.h)

// error_pages.cpp: serves a page of the error_pages directory for status; 1 when one was sent.
int send_error_page(hs_connection *conn, int status);

// The handlers that dispatch picks from, one file each.
// auth.cpp
// 1 when the request may read path: no password file applies, or it proves an entry of it.
// known, when given, is path's record from hs_stat: its directory flag spares a second stat.
int check_authorization(hs_connection *conn, const char *path,
                        const struct file_info *known = nullptr);
// 1 when the request's digest Authorization proves an entry of the open password file, else 0.
int authorize(hs_connection *conn, struct file_info *filep);
// The check for PUT, DELETE and MKCOL on non-script paths: 1 when the request proves an entry of
// the put_delete_auth_file; 0 when that option is unset, the file cannot be opened or the proof
// fails (the caller then sends the challenge).
int is_authorized_for_put(hs_connection *conn);
// The 401 digest challenge (a new nonce); the connection closes after it.
void send_authorization_request(hs_connection *conn);

// stats_page.cpp
// Whether the request is for the counters' page (stats_uri).
int is_stats_request(const hs_connection *conn);
// Answers the counters in the Prometheus text format (GET, HEAD; 405 for other methods).
void send_stats_page(hs_connection *conn);
// put.cpp: stores a request body as a file (the whole body beside the file, put in place when
// complete; a Content-Range body in place).
void put_file(hs_connection *conn, const char *path);
// Creates the missing directories of path: 1 when its last component is a file name whose
// parents exist, 0 when path ends in "/", -1 when a part is too long, -2 when mkdir failed.
int put_dir(hs_connection *conn, const char *path);
// dav.cpp: DELETE, MKCOL, OPTIONS, and the rule that keeps the write methods in the root.
void delete_file(hs_connection *conn, const char *path);
void mkcol(hs_connection *conn, const char *path);
void send_options(hs_connection *conn);
// 1 when path, with every link of its existing parent directories resolved, lies inside the
// document root (the last component itself is not followed).
int path_is_inside_root(hs_connection *conn, const char *path);
// Removes the tree at dir without following any link in it; 1 when all of it is gone.
int remove_directory(hs_connection *conn, const char *dir);
// propfind.cpp
void handle_propfind(hs_connection *conn, const char *path, struct file_info *filep);

// listing.cpp: directory walker and the HTML listing page.
struct dir_entry {
    hs_connection *conn;
    const char *name;      // bare name; during a scan callback it points into the reader's storage
    struct file_info info; // all zero when the status query failed
};
// Calls cb for every entry of dir except ".", ".." and hidden ones, in the system's order.
// 1 when the directory could be opened.
int scan_directory(hs_connection *conn, const char *dir, void *data,
                   void (*cb)(struct dir_entry *de, void *data));
void handle_directory_request(hs_connection *conn, const char *dir);

// body_writer.cpp: an answer body gathered in a fixed buffer and sent in large writes, so that
// a page of many small rows costs few system calls. Counts what was sent in body_bytes_sent.
struct body_writer {
    hs_connection *conn;
    char *buf; // the caller's
    size_t size;
    size_t len;
    int failed; // a write came short: the peer is gone and the rest is dropped
};
void body_writer_init(struct body_writer *w, hs_connection *conn, char *buf, size_t size);
void body_write(struct body_writer *w, const char *data, size_t len);
void body_printf(struct body_writer *w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes text with the five characters that are special in HTML and XML as entity references.
void body_write_escaped(struct body_writer *w, const char *text);
// Writes a URI path percent-encoded into dst (room for three times its length and the
// terminator), "/" kept; with raw set the text is still in its encoded form (decode_url off) and
// its "%" escapes stand as they are. The result needs no escaping in HTML or XML. Returns the
// length written.
size_t encode_uri_path(const char *path, int raw, char *dst);
// The same into a heap buffer the caller frees (NULL when out of memory).
char *alloc_uri_path(const char *path, int raw, size_t *len);
void body_flush(struct body_writer *w);

// cgi.cpp: runs a CGI/1.1 program for the request and relays its answer.
void handle_cgi_request(hs_connection *conn, const char *prog);
// cgi_env.cpp: the program's environment, built on the handler's stack.
enum { CGI_ENV_BUF_SIZE = 4096, CGI_ENV_SLOTS = 64 };
struct cgi_env_buffer {
    hs_connection *conn;           // for reporting dropped variables
    char buf[CGI_ENV_BUF_SIZE];    // "NAME=value" texts, each NUL-terminated
    int len;                       // bytes of buf in use
    char *var_list[CGI_ENV_SLOTS]; // pointers into buf; a NULL ends the list
    int var_count;
};
char *addenv(struct cgi_env_buffer *env, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void build_cgi_environment(hs_connection *conn, const char *prog, struct cgi_env_buffer *env);
// process.cpp: child processes for CGI programs and include-page commands.
// Starts path with argv and envp in dir (NULL: the server's), fdin (-1: the server's) as its
// standard input and fdout as its standard output, in a process group of its own and with no
// other descriptor above 2; 0 with *pid set, else the error number.
int spawn_child(const char *path, char *const argv[], char *const envp[], const char *dir, int fdin,
                int fdout, pid_t *pid);
// Starts a CGI program (a base name, run in dir) with fdin as its standard input and fdout
// as its standard output: the child's id; -1 with errno set when no process could be made;
// SPAWN_CHILD_FAILED when the child's set-up or exec failed (the failing step has been logged).
enum { SPAWN_CHILD_FAILED = -2 };
pid_t spawn_process(hs_connection *conn, const char *prog, struct cgi_env_buffer *env, int fdin,
                    int fdout, const char *dir);
// pipe2 with both ends close-on-exec from the start (no window in which a program started by
// another worker could inherit them), both moved above the standard descriptors; 0 or -1.
int make_pipe(int fds[2]);
// Kills a child and its process group, then reaps it (nothing for pid <= 0).
void kill_and_reap(pid_t pid);
// Reaps a child that is expected to end by itself; one still running after timeout_ms (0: no
// limit) is killed with its group.
void end_child(pid_t pid, int timeout_ms);
// Waits for events on fds (n of them, poll's records) until the deadline (now_ms's clock;
// NO_DEADLINE: none, see engine.h), in short
// slices so that the server's stop is seen: WAIT_READY, WAIT_TIMED_OUT or WAIT_FAILED (also
// for a stop request).
enum { WAIT_READY = 1, WAIT_TIMED_OUT = 0, WAIT_FAILED = -1 };
int wait_for_fds(hs_connection *conn, struct pollfd *fds, int n, int64_t deadline);
// body.cpp: forwards the request body (with its Expect: 100-continue handling).
// A sink takes body bytes: 1 when it took all of them, 0 when its reader has gone away (a program
// that closed its input), -1 on failure.
typedef int (*body_sink)(void *arg, const char *data, size_t len);
enum {
    BODY_REFUSED = 0,     // no usable length or expectation: the 411 or 417 answer has been sent
    BODY_DONE = 1,        // the whole body went to the sink
    BODY_READER_GONE = 2, // the sink's reader went away; the rest of the body is unread
    BODY_BROKEN = 3,      // the client's body ended early, or the sink failed; nothing was sent
};
// Feeds the body to sink through buf.
int forward_body(hs_connection *conn, body_sink sink, void *arg, char *buf, size_t buf_size);
// The body into a stream (PUT): 1 when all of it was written, 0 after an error answer.
int forward_body_data(hs_connection *conn, FILE *fp);
// ssi.cpp
void send_ssi_file(hs_connection *conn, const char *path, struct file_info *filep,
                   int include_level);
// The whole answer for a page with includes (ssi_pattern matched the path).
void handle_ssi_file_request(hs_connection *conn, const char *path, struct file_info *filep);
// upload.cpp (hs_upload: tavrin.h)
// websocket/server.cpp is reached through handle_websocket_request (websocket.h)

} // namespace tavrin
