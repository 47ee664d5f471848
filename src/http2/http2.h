// HTTP/2 (RFC 9113) on libnghttp2, loaded at run time: the session of a connection, driven by
// the event loop that found the client preface, and the stream adapter that makes every stream one
// request for the same handlers. libnghttp2 does the framing, HPACK and flow control.
#pragma once

#include "../internal.h"

#include <stdint.h>

namespace tavrin {

struct response_head; // http/http.h

struct worker_slot;

// loader.cpp
// Binds libnghttp2 once per process; when it cannot, says why in ctx's error log (each call).
// 1 when bound.
int http2_load(hs_context *ctx);
int http2_loaded(void); // 1 once bound

// session.cpp
// The entry points the engine calls (hs_context::http2) for a server that offers HTTP/2 (the
// library is bound, enable_http2 is on); NULL when it cannot.
const struct http2_hooks *http2_offer(const hs_context *ctx);
// The protocol ALPN picks from the client's list (RFC 7301 wire form, in/inlen): "h2" when ctx
// offers HTTP/2, else "http/1.1". 1 with *out/*outlen pointing into in, 0 when neither is there.
int http2_select_alpn(const hs_context *ctx, const unsigned char *in, unsigned int inlen,
                      const unsigned char **out, unsigned char *outlen);
// buf (len bytes, as the head reader leaves it) starts with the client connection preface
// "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" (or with as much of it as a head reader stops at).
int http2_preface(const char *buf, int len);
// The session itself runs on the connection's event loop (http2_hooks::session_start and
// session_drive): streams become connection records of their own, queued to the workers
// (conn->h2 set), whose answers come back to the loop through a loop task.

// stream.cpp: a stream's connection record, as the worker serves it.
// After the head (made from the HEADERS frame) is taken (head_ok: it was good): the body is
// framed by the stream (DATA until END_STREAM) rather than by the head. 0 when the peer has
// reset the stream meanwhile: it is not served (rapid reset, CVE-2023-44487).
int http2_stream_begin(hs_connection *stream, int head_ok);
// The request is over: the answer ends (END_STREAM) and the record is released. The caller
// must not touch stream afterwards.
void http2_stream_end(hs_connection *stream);
// hs_read of a stream: the DATA of the request body; 0 at its end; -1 when the stream is reset,
// the server stops, or nothing came within request_timeout_ms.
int http2_read(hs_connection *stream, char *dst, size_t len);
// hs_write of a stream: the HTTP/1.1 head a handler writes becomes a HEADERS frame, what follows
// becomes DATA (a chunked body is decoded). Waits for the peer's flow-control window at most
// request_timeout_ms. The bytes taken; fewer when the stream is gone.
int64_t http2_write(hs_connection *stream, const char *buf, int64_t len);
// A library answer's settled head record becomes the stream's HEADERS without passing through
// HTTP/1.1 bytes: the bytes the head stands for, 0 when the stream is gone, -1 when part of a
// head was written as bytes already (then the rest goes the same way).
int64_t http2_answer_head(hs_connection *stream, const struct response_head *h);
// hs_send_chunk of a stream: after a head that announced a chunked body, the chunk's bytes as
// DATA without framing (what a handler frames by hand still passes the decoder); len 0 is the
// last chunk. 1 taken, 0 the stream is gone, -1 before a complete answer head.
int http2_send_chunk(hs_connection *stream, const char *data, size_t len);
// The stream's answer head, then len bytes of the file fd from offset (duplicated), which the
// session reads into DATA frames as the peer's window opens: no copy through the stream's
// buffer and no wait. len when taken, 0 when the stream is gone.
int64_t http2_send_file(hs_connection *stream, const char *head, size_t head_len, int fd,
                        int64_t offset, int64_t len);

} // namespace tavrin
