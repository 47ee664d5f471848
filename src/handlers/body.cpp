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
    if (conn->body_length == -1) {
        send_http_error(conn, 411, "%s", "Error: Client did not specify content length");
        return BODY_REFUSED;
    }
    const char *expect = get_header(conn, "Expect");
    if (expect != nullptr && hs_strcasecmp(expect, "100-continue") != 0) {
        send_http_error(conn, 417, "Error: Can not fulfill expectation %s", expect);
        return BODY_REFUSED;
    }
    if (expect != nullptr) {
        hs_printf(conn, "%s", "HTTP/1.1 100 Continue\r\n\r\n");
        conn->status_code = 100;
    } else {
        conn->status_code = 200;
    }

    if (buf_size > IO_BUF_SIZE)
        buf_size = IO_BUF_SIZE;
    int last = 0;
    while (conn->body_bytes_read < conn->body_length) {
        int64_t remaining = conn->body_length - conn->body_bytes_read;
        size_t want = remaining < (int64_t)buf_size ? (size_t)remaining : buf_size;
        last = hs_read(conn, buf, want);
        if (last <= 0)
            break;
        int taken = sink(arg, buf, (size_t)last);
        if (taken == 0)
            return BODY_READER_GONE;
        if (taken < 0) {
            last = -1;
            break;
        }
    }
    return conn->body_bytes_read == conn->body_length && last >= 0 ? BODY_DONE : BODY_BROKEN;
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
