// Forwarding a request body to whoever consumes it (a CGI program's input, a file being PUT),
// with the length rules and the "Expect: 100-continue" interim answer (RFC 9110 10.1.1).
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <string.h>

namespace tavrin {

namespace {

int stream_sink(void *arg, const char *data, size_t len) {
    FILE *fp = static_cast<FILE *>(arg);
    return push(fp, -1, nullptr, data, (int64_t)len) == (int64_t)len ? 1 : -1;
}

} // namespace

int forward_body(hs_connection *conn, body_sink sink, void *arg, char *buf, size_t buf_size) {
    // A body in chunked coding has no length, but its end is known: hs_read decodes it and
    // returns 0 there. Otherwise the length must have been given.
    bool chunked = body_is_chunked(conn) != 0;
    if (!chunked && conn->request_info.content_length < 0) {
        send_http_error(conn, 411, "%s", "Error: Client did not specify content length");
        return BODY_REFUSED;
    }
    // The engine has already refused any other expectation (417). The interim answer goes out
    // here so that the status can show it; hs_read would send it with the first read otherwise.
    conn->req.status_code = send_continue(conn) ? 100 : 200;

    if (buf_size > IO_BUF_SIZE)
        buf_size = IO_BUF_SIZE;
    for (;;) {
        size_t want = buf_size;
        if (!chunked) {
            int64_t remaining = conn->req.body_length - conn->req.body_bytes_read;
            if (remaining <= 0)
                break;
            if (remaining < (int64_t)want)
                want = (size_t)remaining;
        }
        int n = hs_read(conn, buf, want);
        if (n < 0)
            return BODY_BROKEN;
        if (n == 0) {
            // The end of a chunked body, or a client that stopped before the length it gave.
            if (!chunked)
                return BODY_BROKEN;
            break;
        }
        int taken = sink(arg, buf, (size_t)n);
        if (taken == 0)
            return BODY_READER_GONE;
        if (taken < 0)
            return BODY_BROKEN;
    }
    return BODY_DONE;
}

int forward_body_data(hs_connection *conn, FILE *fp) {
    char buf[IO_BUF_SIZE];
    int result = forward_body(conn, stream_sink, fp, buf, sizeof(buf));
    if (result == BODY_DONE)
        return 1;
    if (result != BODY_REFUSED)
        send_http_error(conn, 500, "%s", "");
    return 0;
}

} // namespace tavrin
