/* Starts a server on a free loopback port, fetches a page from it with the library's client
 * and prints "consumer ok <version>" when the answer is the one the begin_request callback
 * wrote. Exit status 0 on success. */
#include "tavrin.h"

#include <stdio.h>
#include <string.h>

static int answer(struct hs_connection *conn) {
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    return 1;
}

int main(void) {
    const char *options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "2", NULL};
    struct hs_callbacks cb;
    memset(&cb, 0, sizeof(cb));
    cb.begin_request = answer;
    struct hs_context *ctx = hs_start(&cb, NULL, options);
    if (ctx == NULL)
        return 1;
    int port = 0, tls = 0;
    hs_get_ports(ctx, 1, &port, &tls);
    char ebuf[128] = "", body[8] = "";
    struct hs_connection *conn =
        hs_download("127.0.0.1", port, 0, ebuf, sizeof(ebuf), "GET / HTTP/1.0\r\n\r\n");
    int n = conn != NULL ? hs_read(conn, body, sizeof(body) - 1) : -1;
    if (conn != NULL)
        hs_close_connection(conn);
    hs_stop(ctx);
    if (n != 2 || strcmp(body, "ok") != 0) {
        fprintf(stderr, "consumer: unexpected answer (%d) %s\n", n, ebuf);
        return 1;
    }
    printf("consumer ok %s\n", hs_version());
    return 0;
}
