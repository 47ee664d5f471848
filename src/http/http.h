// HTTP messages: in-place parsing of request and response heads, header lookup, the
// keep-alive rule, reason phrases, dates and error answers.
#pragma once

#include "../internal.h"

namespace tavrin {

// parse.cpp (hs_get_header, hs_get_request_info: tavrin.h)
// The length of the head at buf (through its empty line); 0 while it is incomplete, -1 when a
// control byte shows it is not a head.
int get_request_len(const char *buf, int buflen);
// Parses the head in place (NULs written into buf) into ri: a request or a status line, then
// the headers. The head's length; 0 when incomplete, -1 when malformed.
int parse_http_message(char *buf, int len, hs_request_info *ri);
// The http_method of a request line's first token (exact, case-sensitive): METHOD_RESPONSE for
// a status line's "HTTP/..." token, METHOD_NONE for anything else (NULL included).
int method_of(const char *token);
// Parses the head at the start of conn's buffer (buffered_len bytes) into conn->request_info
// and sets conn->req.method from it (METHOD_NONE when it does not parse); as
// parse_http_message.
int parse_head(hs_connection *conn);
// Reads header lines at *buf into ri (at most HS_MAX_HEADERS), advancing *buf.
void parse_http_headers(char **buf, hs_request_info *ri);
// The value of the first header called name (case-insensitive), or NULL.
const char *get_header(const hs_connection *conn, const char *name);
// 1 when the connection may carry another request after this answer, else 0.
int should_keep_alive(const hs_connection *conn);
// "keep-alive" or "close", as should_keep_alive decides.
const char *suggest_connection_header(const hs_connection *conn);

// framing.cpp: the framing headers of a head, read from its raw bytes before parsing (the
// parser keeps the first of repeated headers and tolerates malformed lines; framing must not).
// Scans the head's len bytes (which end with its empty line). strict (for requests received by
// a server) also rejects lines without a colon, white space before a colon, obs-fold lines, bare
// CR, repeated Host fields and more field lines than HS_MAX_HEADERS. 0 when the framing is
// sound, else the status to answer (400, 411 or 431) with a reason in why.
int scan_head_framing(const char *head, int len, int strict, struct head_framing *out,
                      const char **why);
// Rewrites an absolute-form target ("http://host:port/path", RFC 9112 3.2.2) in place: uri
// becomes the path and the Host header's value (added when missing and there is room) the
// authority. 1 when rewritten, 0 when the target is not absolute-form, -1 for another scheme or
// a bad authority.
int accept_absolute_form(hs_request_info *ri);

// chunked.cpp: the chunked transfer coding (RFC 9112 7.1), decoded incrementally.
enum {
    CHUNK_SIZE_START, // first hex digit of a chunk size
    CHUNK_SIZE,       // more hex digits, BWS, ';' or CR
    CHUNK_SIZE_BWS,   // white space after the size: only a ';' may follow
    CHUNK_EXT,        // a chunk extension: skipped up to CR
    CHUNK_SIZE_LF,    // LF ending the size line
    CHUNK_DATA,       // chunk data (decoder.size bytes left)
    CHUNK_DATA_CR,    // CR after the data
    CHUNK_DATA_LF,    // LF after the data
    CHUNK_TRAILER,    // start of a trailer line or of the final empty line
    CHUNK_TRAILER_LINE,
    CHUNK_TRAILER_LF,
    CHUNK_END_LF, // LF of the final empty line
    CHUNK_DONE,   // the body ended; bytes after it belong to the next message
    CHUNK_ERROR,  // malformed framing; nothing more is decoded
};
// Longest chunk-size line (size and extensions), and the longest trailer section.
enum { MAX_CHUNK_LINE = 4096, MAX_CHUNK_TRAILER = MAX_REQUEST_SIZE };
// Readies d for a new body.
void chunk_decoder_init(struct chunk_decoder *d);
// Decodes in[0..in_len): copies body bytes to out (at most out_len) and consumes framing.
// Stops at the end of the body, at an error, or when out is full and data is next. Stores the
// input bytes consumed in *used and returns the body bytes produced.
size_t chunk_decode(struct chunk_decoder *d, const char *in, size_t in_len, size_t *used, char *out,
                    size_t out_len);
// Accounts for n body bytes the caller read itself while the decoder was in CHUNK_DATA (at most
// d->size of them): large chunks go straight from the socket to the reader.
void chunk_data_taken(struct chunk_decoder *d, size_t n);

// date.cpp
// Writes the date of t as "%a, %d %b %Y %H:%M:%S GMT" into buf[64]; returns buf.
char *gmt_time_string(char *buf, size_t buf_len, time_t *t);
// The time of a client's date in any of the four layouts the server reads; 0 when it is none
// of them or lies before 1971.
time_t http_date_to_time(const char *datetime);

// conditional.cpp: RFC 9110 13 preconditions against the validators of a representation: its
// entity tag (with its quotes) and its modification time (0: none, as for an in-memory file).
// The answer the conditional headers ask for (13.2.2): 412 when If-Match or If-Unmodified-Since
// fails, 304 when If-None-Match or If-Modified-Since says unchanged, else 0.
int evaluate_preconditions(const hs_connection *conn, const char *etag, time_t mtime);
// 1 when an If-Range value names the representation exactly (13.1.5): its entity tag by the
// strong comparison, or a date that is its modification time. Otherwise the Range is ignored.
bool if_range_matches(const char *value, const char *etag, time_t mtime);

// range.cpp: one byte range (RFC 9110 14).
// Parses a Range value of one range, "bytes=R1-R2" or "bytes=R1-", with clamped numbers.
// Returns how many numbers were read (1 or 2), or 0 for anything else: another unit, a first
// number without its dash ("bytes=5"), several ranges ("bytes=0-1,5-6") or trailing bytes.
int scan_range(const char *value, int64_t *r1, int64_t *r2);
// What a scanned range (numbers, r1, r2 from scan_range) selects of size bytes: the whole
// representation (no range), a part (*offset, *len; the end is cut to the last byte), or nothing
// (a start beyond the end, an end before the start: 416).
enum { RANGE_WHOLE, RANGE_PART, RANGE_NOT_SATISFIABLE };
int select_range(int numbers, int64_t r1, int64_t r2, int64_t size, int64_t *offset, int64_t *len);
// The Content-Range value of len bytes from offset of total (14.4); len -1 gives the
// "bytes */total" of a 416.
void format_content_range(char *buf, size_t size, int64_t offset, int64_t len, int64_t total);

// accept_encoding.cpp
// RFC 9110 12.5.3: true when the Accept-Encoding value takes gzip (a "gzip" or "*" entry
// whose q is not 0).
bool accepts_gzip(const char *accept_encoding);

// response.cpp: the one writer of answer heads. A handler fills a response_head (the status and
// what it knows of the representation); settle_response_head adds what the connection decides;
// encode_response_head turns the record into HTTP/1.1 bytes; send_response_head and
// send_response put them on the connection. Nothing else writes a status line.

// Field orders of the answers (head_layouts.h). Each also says whether Date and Connection are
// written; every other field is written when the record holds a value for it.
enum head_layout {
    LAYOUT_STANDARD = 0,          // files, include pages, PUT and MKCOL, the 301 of a directory
    LAYOUT_ERROR,                 // the plain answers of send_http_error
    LAYOUT_NOT_MODIFIED,          // 304
    LAYOUT_RANGE_NOT_SATISFIABLE, // 416
    LAYOUT_CONNECTION_FIRST,      // the 401 challenge, OPTIONS, PROPFIND, directory listings
    LAYOUT_STATUS_ONLY,           // status line, Location and extra fields only (no Date)
};
// One extra field of an answer head.
struct head_field {
    const char *name;
    const char *value;
};
// Content-Length value for an answer without one: its body ends with the connection.
constexpr int64_t NO_CONTENT_LENGTH = -1;
struct response_head {
    // Filled by the handler (init_response_head sets the defaults).
    int status;
    const char *reason;              // status phrase; NULL: the standard phrase of status
    int layout;                      // enum head_layout
    int64_t content_length;          // NO_CONTENT_LENGTH, or the body's length
    time_t date;                     // the Date value; 0: the time the head is settled
    struct vec content_type;         // ptr NULL: no Content-Type
    int has_last_modified;           // a Last-Modified field with the time below
    time_t last_modified;            // the representation's modification time
    const char *etag;                // the entity tag with its quotes; NULL: none
    const char *location;            // the Location value; NULL: none
    const char *vary;                // the Vary value; NULL: none
    const struct head_field *fields; // extra fields, written in this order
    int num_fields;
    int cross_origin; // the answer may be read by other origins: it carries the configured
                      // access_control_allow_origin when the request names its Origin
    // Settled from the connection (settle_response_head).
    const char *allow_origin; // the Access-Control-Allow-Origin value; NULL: no such field
    int keep_alive;           // the connection carries another request after this answer
    int head_only;            // the request was HEAD: the head goes out, never a body
};
// A record for status with nothing else set: standard phrase and layout, no Content-Length, the
// Date taken when the head is settled.
void init_response_head(struct response_head *h, int status);
// RFC 9110 6.4.1 and 8.6: 1 when an answer with this status may carry content (and a
// Content-Length): not 1xx, 204 or 304.
int status_has_content(int status);
// Records the status in conn->req.status_code (so that the keep-alive rule sees it: a 401 closes),
// then fills the settled fields of h from the connection and the request. Set force_close
// before: it decides "close".
void settle_response_head(hs_connection *conn, struct response_head *h);
// Writes the HTTP/1.1 head of h into buf (at most size bytes, not terminated). Returns the
// head's full length: when that is above size, buf holds only a part of it.
size_t encode_response_head(const struct response_head *h, char *buf, size_t size);
// The fields of h's head in its layout's order, each given to fn once: the name as the HTTP/1.1
// head spells it, the value (value_len bytes, not terminated; valid during the call only).
// Connection comes only with with_connection (HTTP/2 has no such field, RFC 9113 8.2.2).
typedef void (*head_field_fn)(void *arg, const char *name, const char *value, size_t value_len);
void visit_response_fields(const struct response_head *h, int with_connection, head_field_fn fn,
                           void *arg);
// Settles h and writes its head to the connection (an HTTP/2 stream takes the record itself). 1
// when the body follows (the caller sends it), 0 when the answer is the head alone (HEAD), -1 when
// the head could not be written.
int send_response_head(hs_connection *conn, struct response_head *h);
// Settles h and writes its head and body in one write. The body is len bytes at buf + room; the
// head is encoded into the room in front of it. A HEAD request gets the head alone. The body
// bytes written are counted in body_bytes_sent; content_length is the caller's to set.
void send_response(hs_connection *conn, struct response_head *h, char *buf, size_t room,
                   size_t len);

// status.cpp (hs_get_response_code_text: tavrin.h)
// The single way the server answers with an error or another body-less status.
void send_http_error(hs_connection *conn, int status, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// send_http_error with extra header fields, e.g. the Allow of a 405.
void send_http_error_with_fields(hs_connection *conn, int status, const struct head_field *fields,
                                 int num_fields, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

} // namespace tavrin
