// The records the session driver (session.cpp) and the stream adapter (stream.cpp) share, and
// the limits that bound what one connection may hold. Private to src/http2.
#pragma once

#include "../engine/engine.h"
#include "binding.h"

#include <pthread.h>

namespace tavrin {

// Limits. The session advertises the first three in its SETTINGS (RFC 9113 6.5.2).
enum {
    H2_MAX_CONCURRENT_STREAMS = 100,
    H2_STREAM_WINDOW = 65535,              // per stream: what a request body may hold unread
    H2_MAX_HEADER_LIST = MAX_REQUEST_SIZE, // decoded request fields, RFC 9113 6.5.2 accounting
    H2_CONNECTION_WINDOW = 1 << 20,        // all request bodies of a connection together
    H2_MAX_STREAM_RECORDS = 128,  // streams alive, including reset ones whose handler still runs
    H2_OUT_CAP = 65536,           // answer bytes a stream holds before its handler waits
    H2_MAX_RESPONSE_FIELDS = 128, // fields of an answer head carried over; the rest are dropped
    // Answer bytes a connection's streams may hold unsent before its loop answers no more of
    // them (the loop's answers are held whole; a peer that opens many and reads none waits).
    H2_MAX_HELD = 1 << 20,
};

struct h2_session;

// The answer head a handler wrote, as fields in its own buffer.
struct h2_field {
    int name, name_len, value, value_len; // offsets into h2_stream::rhead
};

// What the answer bytes of a handler are, in order.
// OUT_DISCARD: the answer has no body (HEAD, 204, 304); OUT_DONE: its chunked body has ended.
enum { OUT_HEAD, OUT_BODY, OUT_CHUNKED, OUT_DISCARD, OUT_DONE };

// One stream. Fields below `lock` are guarded by the session's lock; the loop alone
// uses the request-gathering fields while the head is read.
struct h2_stream {
    h2_session *sess;
    int32_t id;
    h2_stream *next;         // the session's list of streams
    h2_stream *next_pending; // waiting for a worker
    h2_stream *next_local;   // to be answered on the loop (the loop's own list)
    hs_connection *conn;     // the request's connection record; NULL once released

    // Request head, gathered by the loop from the HEADERS (and CONTINUATION) frames: each
    // field as its name and value, both NUL-terminated, in the order they came (at most
    // MAX_REQUEST_SIZE bytes). :method, :path, :authority and the first host field are found
    // by the offsets of their values (plus 1; 0 when absent).
    char *gather;
    size_t gather_len, gather_cap;
    size_t method_at, path_at, authority_at, host_at;
    int num_fields; // fields other than the pseudo-fields, host and cookie
    struct {
        uint16_t name, value;   // offsets in gather
    } field_at[HS_MAX_HEADERS]; // the first HS_MAX_HEADERS of them
    size_t fields_text;         // their length as "name: value\r\n" lines
    int has_length;             // a content-length field with digits alone (length)
    int64_t length;             //
    int needs_parse;            // a field the head parser must judge: the head goes to it as text
    char *cookie;               // cookie fields joined with "; " (RFC 9113 8.2.3)
    size_t cookie_len;
    size_t header_bytes; // decoded size: name + value + 32 per field
    int too_large;       // over H2_MAX_HEADER_LIST, or the head would not fit the buffer
    int head_done;       // the request head is complete (later HEADERS are trailers)

    // Shared with the stream's worker.
    int pending;    // in the session's list of streams waiting for a worker
    int bodiless;   // the request's HEADERS ended the stream: no body
    int queued;     // the worker queue or a worker holds conn
    int ng_open;    // the library still has the stream
    int reset;      // reset by either side, or its session ended: reads and writes fail
    int end_stream; // the request body is complete
    int released;   // the worker is done with the request
    int64_t released_ms;
    int rst_code; // RST_STREAM to send (code + 1; 0 none)
    int rst_sent;

    // Request body.
    char *in;
    size_t in_off, in_len, in_cap;
    size_t to_consume; // bytes read by the handler, to give back to the peer's window

    // Answer.
    int out_state; // OUT_*
    char *rhead;   // the head as written (rhead_cap bytes, growing to MAX_REQUEST_SIZE)
    int rhead_len, rhead_cap;
    int head_end; // length of the complete head, 0 while incomplete
    int status;
    h2_field *rfields; // rfields_cap slots, growing to H2_MAX_RESPONSE_FIELDS
    int num_rfields, rfields_cap;
    int head_ready;     // a final head waits to be submitted
    int head_submitted; // submitted (with the data provider)
    int info_status;    // an interim (1xx) head waits to be submitted; 0 none
    struct chunk_decoder dec;
    int raw_chunk; // hs_send_chunk writes: the bytes are a chunk's content, not framing
    char *trailer; // the trailer section of a chunked answer ("name: value" lines), or NULL
    size_t trailer_len;
    char *out;
    size_t out_off, out_len, out_cap;
    int deferred; // the data provider waits for bytes (resume when some come)
    int eof_sent;
    int on_loop; // answered on the session's loop: its writes never wait
    // The answer's file, after the bytes in out (http2_send_file): read as the window opens.
    int has_file;
    int file_fd;
    int64_t file_off, file_left;
};

// Answer bytes waiting for the socket (the event loop's thread alone).
struct out_buffer {
    char *data;
    size_t off, len, cap;
};

struct h2_session {
    hs_context *ctx;
    hs_connection *conn; // the connection (socket, TLS); owned by its event loop
    struct event_loop *loop;
    ng_session *ng;
    pthread_mutex_t lock;
    pthread_cond_t cond; // stream workers wait here for input, room, or the end
    loop_task task;      // posted to the loop when a stream's worker has news for the session
    int wake_sent;       // task posted and not yet run; the record stays until it has run
    int dead;            // the loop has let go of the session; the last holder frees the record
    h2_stream *streams;
    int num_streams;
    h2_stream *pending_first, *pending_last; // complete heads waiting for a worker
    // The stream whose header block is being read (the library names it per field).
    h2_stream *block_stream;
    int32_t block_id;
    h2_stream *local_first, *local_last; // complete heads the loop answers (loop only)
    int serve_local; // the loop answers what needs no application code (loop_may_serve)
    size_t held;     // answer bytes the streams hold unsent
    // The peer as every stream's request record shows it, worked out once per connection.
    char peer_addr[sizeof(hs_request_info::remote_addr)];
    int64_t peer_ipv4;
    int peer_port;
    int running;     // streams queued or on a worker
    int max_running; // at most this many at once (num_threads)
    int timeout_ms;  // request_timeout_ms; 0 none

    // Abuse accounting (the loop only): token buckets of frames per kind.
    double rst_tokens, settings_tokens, ping_tokens, empty_data_tokens, priority_tokens,
        refused_tokens;
    int64_t tokens_ms;
    int continuations; // CONTINUATION frames of the header block being read
    int calm;          // GOAWAY(ENHANCE_YOUR_CALM) queued: the connection ends

    // The loop's own: socket I/O and the session's clocks.
    out_buffer wbuf;
    char *rbuf;
    int64_t now, last_read, last_write, end_by; // end_by: a GOAWAY goes out until then; 0 none
    int want_read, want_write;
    int more; // the output buffer filled up: the library may have more right away
    // DATA frames the session writes itself (send_data): the stream whose frame the library
    // has just asked for, and whether its bytes come from the stream's buffer (else they were
    // read from its file into the output buffer already, behind the room for the frame head).
    int direct_data;
    h2_stream *staged;
    size_t staged_len;
    int staged_from_out;
    int data_held; // a stream's DATA waits because the output buffer is full
    int wait_out;  // the socket (or TLS) must become writable
    int wait_in;   // TLS must read before it can write
    int again;     // the read budget ran out with input left: drive again at once
    int fatal, peer_closed, closing;
};

// Locked helpers of stream.cpp used by the session.
// Tells the session's loop that a stream has news (call with the lock held).
void wake_session(h2_session *sess);
// Whether the record can go: dead, no streams, no task posted (lock held).
int session_finished(const h2_session *sess);
// Frees a stream that neither the library nor a worker holds any more, unlinking it (lock held).
void free_stream(h2_session *sess, h2_stream *s);
// Frees the session record (lock not held; nobody references it any more: dead, no streams,
// no task posted).
void free_session(h2_session *sess);
// The wake function of a queued stream's record: a stopping server closes queued records
// itself (engine.h), and the stream lets go of it.
int h2_queued_closing(hs_connection *conn, int reason);
// The fields of a chunked answer's trailer section (at most max of them, names lowered in
// place; pointing into st->trailer), for the HEADERS frame that ends the stream.
size_t trailer_fields(h2_stream *st, ng_nv *nva, size_t max);
// Frees a stream's gathered request fields (method, path, authority, host, the other fields,
// cookies) and empties them.
void drop_gathered(h2_stream *st);

} // namespace tavrin
