// The libnghttp2 functions and records the HTTP/2 session uses, declared here from the
// library's ABI and bound at run time by loader.cpp. Private to src/http2.
#pragma once

#include "http2.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace tavrin {

// Opaque records of the library.
struct ng_session;
// Lives only inside make_library_session: ng_server_new2 reads the callbacks and the ng_option,
// and both are deleted right after it, whether or not it succeeded.
struct ng_callbacks;
struct ng_option;

// The records passed by value or pointer across the ABI (nghttp2.h, 1.x).
struct ng_nv {
    // Not const, so literals such as ":status" are cast before they go in. Lengths leave out the
    // terminating NUL: ":status" with "431" has namelen 7 and valuelen 3.
    uint8_t *name;
    uint8_t *value;
    size_t namelen;
    size_t valuelen;
    uint8_t flags;
};
struct ng_frame_hd {
    // The payload alone, without the 9-byte frame head. A DATA frame with length 0 and no
    // END_STREAM costs the peer an empty-data token in on_frame_recv.
    size_t length;
    int32_t stream_id;
    uint8_t type;
    // The bits depend on type: 0x01 is END_STREAM on DATA and HEADERS but ACK on SETTINGS and
    // PING, so type has to be checked first.
    uint8_t flags;
    uint8_t reserved;
};
// No field of it is read here, but its size fixes the offsets of nva, nvlen and cat in ng_headers,
// so it must match the library's layout.
struct ng_priority_spec {
    int32_t stream_id;
    int32_t weight;
    uint8_t exclusive;
};
// The start of nghttp2_headers: the only frame body read here besides the frame header.
struct ng_headers {
    ng_frame_hd hd;
    size_t padlen;
    ng_priority_spec pri_spec;
    ng_nv *nva;
    size_t nvlen;
    // Tells a new request from later HEADERS on the same stream: on_begin_headers makes a stream
    // record only for NG_HCAT_REQUEST, so trailers do not start a second request.
    int cat; // nghttp2_headers_category
};
// nghttp2_data: a DATA frame's header and its padding.
struct ng_data {
    ng_frame_hd hd;
    // Counts the Pad Length byte as well as the padding. With padlen 5, send_data writes one byte
    // holding 4 before the data and four zero bytes after it; 0 means neither is there.
    size_t padlen;
};
// nghttp2_frame is a union whose members all start with the frame header.
union ng_frame {
    ng_frame_hd hd;
    ng_headers headers;
    ng_data data;
};
union ng_data_source {
    int fd;
    // Carries the h2_stream of the answer; read_body and send_data cast it back, so the record
    // must live as long as the library may ask for its data.
    void *ptr;
};
// Returns the bytes provided, at most the size_t argument, or a negative NG_ERR_ value. A return
// of 0 ends the body only together with NG_DATA_FLAG_EOF.
typedef ssize_t (*ng_read_cb)(ng_session *, int32_t, uint8_t *, size_t, uint32_t *,
                              ng_data_source *, void *);
struct ng_data_provider {
    ng_data_source source;
    ng_read_cb read_callback;
};
struct ng_settings_entry {
    int32_t settings_id;
    uint32_t value;
};

// Constants of the ABI.
enum {
    NG_ERR_WOULDBLOCK = -504,
    // Parks a stream's body until ng_resume_data. read_body sets st->deferred whenever it returns
    // this; without that flag process_streams would not resume the stream and its answer would
    // stall.
    NG_ERR_DEFERRED = -508,
    // Fails one stream and keeps the connection, whereas NG_ERR_CALLBACK_FAILURE makes ng_mem_recv
    // or ng_mem_send return a negative value, on which the session stops reading or ends.
    NG_ERR_TEMPORAL_CALLBACK_FAILURE = -521,
    NG_ERR_CALLBACK_FAILURE = -902,
    NG_DATA_FLAG_EOF = 0x01,
    // Goes with NG_DATA_FLAG_EOF when trailers were submitted: the body is over, but END_STREAM is
    // left to the trailer HEADERS frame.
    NG_DATA_FLAG_NO_END_STREAM = 0x02,
    // Makes the library call the ng_send_data_cb instead of taking bytes from the buffer, so
    // read_body sets it only when direct_data is on and there are bytes to send.
    NG_DATA_FLAG_NO_COPY = 0x04,
    NG_NV_FLAG_NO_COPY_NAME = 0x02,
    NG_NV_FLAG_NO_COPY_VALUE = 0x04,
    NG_FLAG_NONE = 0,
    NG_FLAG_END_STREAM = 0x01,
    NG_FLAG_END_HEADERS = 0x04,
    NG_FLAG_ACK = 0x01,
    NG_DATA = 0,
    NG_HEADERS = 1,
    NG_PRIORITY = 2,
    NG_RST_STREAM = 3,
    NG_SETTINGS = 4,
    NG_PUSH_PROMISE = 5,
    NG_PING = 6,
    NG_GOAWAY = 7,
    NG_WINDOW_UPDATE = 8,
    NG_CONTINUATION = 9,
    NG_HCAT_REQUEST = 0,
    NG_SETTINGS_HEADER_TABLE_SIZE = 1,
    NG_SETTINGS_ENABLE_PUSH = 2,
    NG_SETTINGS_MAX_CONCURRENT_STREAMS = 3,
    NG_SETTINGS_INITIAL_WINDOW_SIZE = 4,
    NG_SETTINGS_MAX_FRAME_SIZE = 5,
    NG_SETTINGS_MAX_HEADER_LIST_SIZE = 6,
    // Stands last in the settings array of make_library_session, so a retry with a count of 3
    // drops just this entry.
    NG_SETTINGS_NO_RFC7540_PRIORITIES = 9,
    // Being 0, it cannot mark a pending reset by itself: h2_stream::rst_code holds the code plus
    // one, so 1 means reset with NO_ERROR and 0 means no reset.
    NG_NO_ERROR = 0,
    NG_PROTOCOL_ERROR = 1,
    NG_INTERNAL_ERROR = 2,
    NG_REFUSED_STREAM = 7,
    NG_CANCEL = 8,
    NG_ENHANCE_YOUR_CALM = 0x0b,
};

// The receive callbacks from here to ng_on_data_chunk_cb run inside ng_mem_recv, which take_input
// calls with the session lock held; they must not take that lock again.
typedef int (*ng_on_frame_recv_cb)(ng_session *, const ng_frame *, void *);
// Runs before the frame's payload is handled, so on_begin_frame can stop a header block at its
// 17th CONTINUATION without waiting for the block to end.
typedef int (*ng_on_begin_frame_cb)(ng_session *, const ng_frame_hd *, void *);
typedef int (*ng_on_stream_close_cb)(ng_session *, int32_t, uint32_t, void *);
typedef int (*ng_on_header_cb)(ng_session *, const ng_frame *, const uint8_t *, size_t,
                               const uint8_t *, size_t, uint8_t, void *);
typedef int (*ng_on_begin_headers_cb)(ng_session *, const ng_frame *, void *);
// Automatic window updates are off, so each byte delivered here must be given back later through
// ng_consume or ng_consume_connection; otherwise the peer's window shuts for good.
typedef int (*ng_on_data_chunk_cb)(ng_session *, uint8_t, int32_t, const uint8_t *, size_t, void *);
// The uint8_t pointer is the 9-byte frame head and the size_t the data length without padding. The
// callback must write the whole frame, or return an error.
typedef int (*ng_send_data_cb)(ng_session *, ng_frame *, const uint8_t *, size_t, ng_data_source *,
                               void *);

// Every bound function, once: X(need, id, name, type). REQUIRED rows must all resolve for HTTP/2
// to be offered; OPTIONAL rows are what older builds of the library lack: trailers, DATA frames
// the session writes itself, hardening settings (then the session's own limits stand alone).
// clang-format off
#define TAVRIN_NG_FUNCTIONS(X) \
    X(REQUIRED, callbacks_new, "nghttp2_session_callbacks_new", int (*)(ng_callbacks **)) \
    X(REQUIRED, callbacks_del, "nghttp2_session_callbacks_del", void (*)(ng_callbacks *)) \
    X(REQUIRED, set_on_frame_recv, "nghttp2_session_callbacks_set_on_frame_recv_callback", \
      void (*)(ng_callbacks *, ng_on_frame_recv_cb)) \
    X(REQUIRED, set_on_begin_frame, "nghttp2_session_callbacks_set_on_begin_frame_callback", \
      void (*)(ng_callbacks *, ng_on_begin_frame_cb)) \
    X(REQUIRED, set_on_stream_close, "nghttp2_session_callbacks_set_on_stream_close_callback", \
      void (*)(ng_callbacks *, ng_on_stream_close_cb)) \
    X(REQUIRED, set_on_header, "nghttp2_session_callbacks_set_on_header_callback", \
      void (*)(ng_callbacks *, ng_on_header_cb)) \
    X(REQUIRED, set_on_begin_headers, "nghttp2_session_callbacks_set_on_begin_headers_callback", \
      void (*)(ng_callbacks *, ng_on_begin_headers_cb)) \
    X(REQUIRED, set_on_data_chunk_recv, \
      "nghttp2_session_callbacks_set_on_data_chunk_recv_callback", \
      void (*)(ng_callbacks *, ng_on_data_chunk_cb)) \
    X(REQUIRED, option_new, "nghttp2_option_new", int (*)(ng_option **)) \
    X(REQUIRED, option_del, "nghttp2_option_del", void (*)(ng_option *)) \
    X(REQUIRED, option_set_no_auto_window_update, "nghttp2_option_set_no_auto_window_update", \
      void (*)(ng_option *, int)) \
    X(REQUIRED, server_new2, "nghttp2_session_server_new2", \
      int (*)(ng_session **, const ng_callbacks *, void *, const ng_option *)) \
    X(REQUIRED, session_del, "nghttp2_session_del", void (*)(ng_session *)) \
    X(REQUIRED, submit_settings, "nghttp2_submit_settings", \
      int (*)(ng_session *, uint8_t, const ng_settings_entry *, size_t)) \
    X(REQUIRED, mem_recv, "nghttp2_session_mem_recv", \
      ssize_t (*)(ng_session *, const uint8_t *, size_t)) \
    X(REQUIRED, mem_send, "nghttp2_session_mem_send", ssize_t (*)(ng_session *, const uint8_t **)) \
    X(REQUIRED, want_read, "nghttp2_session_want_read", int (*)(ng_session *)) \
    X(REQUIRED, want_write, "nghttp2_session_want_write", int (*)(ng_session *)) \
    X(REQUIRED, submit_response, "nghttp2_submit_response", \
      int (*)(ng_session *, int32_t, const ng_nv *, size_t, const ng_data_provider *)) \
    X(REQUIRED, submit_headers, "nghttp2_submit_headers", \
      int32_t (*)(ng_session *, uint8_t, int32_t, const ng_priority_spec *, const ng_nv *, \
                  size_t, void *)) \
    X(REQUIRED, resume_data, "nghttp2_session_resume_data", int (*)(ng_session *, int32_t)) \
    X(REQUIRED, submit_rst_stream, "nghttp2_submit_rst_stream", \
      int (*)(ng_session *, uint8_t, int32_t, uint32_t)) \
    X(REQUIRED, submit_goaway, "nghttp2_submit_goaway", \
      int (*)(ng_session *, uint8_t, int32_t, uint32_t, const uint8_t *, size_t)) \
    X(REQUIRED, terminate_session, "nghttp2_session_terminate_session", \
      int (*)(ng_session *, uint32_t)) \
    X(REQUIRED, consume, "nghttp2_session_consume", int (*)(ng_session *, int32_t, size_t)) \
    X(REQUIRED, consume_connection, "nghttp2_session_consume_connection", \
      int (*)(ng_session *, size_t)) \
    X(REQUIRED, set_local_window_size, "nghttp2_session_set_local_window_size", \
      int (*)(ng_session *, uint8_t, int32_t, int32_t)) \
    X(REQUIRED, get_last_proc_stream_id, "nghttp2_session_get_last_proc_stream_id", \
      int32_t (*)(ng_session *)) \
    X(REQUIRED, get_stream_user_data, "nghttp2_session_get_stream_user_data", \
      void *(*)(ng_session *, int32_t)) \
    X(REQUIRED, set_stream_user_data, "nghttp2_session_set_stream_user_data", \
      int (*)(ng_session *, int32_t, void *)) \
    X(OPTIONAL, set_send_data, "nghttp2_session_callbacks_set_send_data_callback", \
      void (*)(ng_callbacks *, ng_send_data_cb)) \
    X(OPTIONAL, submit_trailer, "nghttp2_submit_trailer", \
      int (*)(ng_session *, int32_t, const ng_nv *, size_t)) \
    X(OPTIONAL, option_set_max_settings, "nghttp2_option_set_max_settings", \
      void (*)(ng_option *, size_t)) \
    X(OPTIONAL, option_set_max_outbound_ack, "nghttp2_option_set_max_outbound_ack", \
      void (*)(ng_option *, size_t)) \
    X(OPTIONAL, option_set_stream_reset_rate_limit, "nghttp2_option_set_stream_reset_rate_limit", \
      void (*)(ng_option *, uint64_t, uint64_t)) \
    X(OPTIONAL, option_set_max_continuations, "nghttp2_option_set_max_continuations", \
      void (*)(ng_option *, size_t))
// clang-format on

enum ng_function {
// No row has an explicit value, so ids run from 0 and NG_FN_COUNT equals the number of rows. The
// loader's name table expands the same list, which keeps each id and its name at the same index.
#define TAVRIN_NG_ROW(need, id, name, type) NG_FN_##id,
    TAVRIN_NG_FUNCTIONS(TAVRIN_NG_ROW)
#undef TAVRIN_NG_ROW
        NG_FN_COUNT
};

// The bound addresses, one per row; empty until the library is loaded.
extern void *ng_functions[NG_FN_COUNT];

// Each row's address, typed: ng_<id>().
#define TAVRIN_NG_ACCESSOR(need, id, name, type)                                                   \
    inline auto ng_##id() { return reinterpret_cast<type>(ng_functions[NG_FN_##id]); }
// An accessor only casts the stored address, hence two pairs of parentheses in a call:
// ng_want_read()(s->ng). Calls are valid only once http2_loaded() returns 1, and an OPTIONAL
// accessor may still give null, so it is compared with nullptr before use.
TAVRIN_NG_FUNCTIONS(TAVRIN_NG_ACCESSOR)
#undef TAVRIN_NG_ACCESSOR

} // namespace tavrin
