/* A WebSocket echo server in plain C: echoes text and binary frames, answers ping with pong and
 * close with close, and answers plain HTTP requests with a short text. Runs until SIGTERM or
 * SIGINT. Usage: websocket_echo [PORTS [THREADS [CERTIFICATE]]]
 * Prints "listening on port N" for each bound port (PORTS may ask for port 0; a port with the
 * "s" suffix needs CERTIFICATE, a PEM file with certificate and key). */
#include "tavrin.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t stop_now;

static void on_signal(int sig) {
    (void)sig;
    stop_now = 1;
}

static int log_to_stderr(struct hs_connection *conn, const char *message) {
    (void)conn;
    fprintf(stderr, "%s\n", message);
    return 1;
}

/* Plain requests get a text; upgrade requests go on to the library's WebSocket handling. */
static int answer_http(struct hs_connection *conn) {
    static const char body[] = "tavrin websocket echo\n";
    if (hs_get_header(conn, "Upgrade") != NULL)
        return 0;
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s",
              (int)strlen(body), body);
    return 1;
}

static int echo_frame(struct hs_connection *conn, int bits, char *data, size_t len) {
    switch (bits & 0x0f) {
    case HS_WEBSOCKET_OPCODE_PING:
        hs_websocket_write(conn, HS_WEBSOCKET_OPCODE_PONG, data, len);
        break;
    case HS_WEBSOCKET_OPCODE_PONG:
        break;
    case HS_WEBSOCKET_OPCODE_CONNECTION_CLOSE:
        /* The peer's status code goes back (RFC 6455 5.5.1); the library then ends reading. */
        hs_websocket_write(conn, HS_WEBSOCKET_OPCODE_CONNECTION_CLOSE, data, len >= 2 ? 2 : 0);
        return 0;
    default:
        hs_websocket_write(conn, bits & 0x0f, data, len);
        break;
    }
    return 1;
}

int main(int argc, char **argv) {
    const char *options[] = {"listening_ports",
                             argc > 1 ? argv[1] : "127.0.0.1:0",
                             "num_threads",
                             argc > 2 ? argv[2] : "50",
                             argc > 3 ? "ssl_certificate" : NULL,
                             argc > 3 ? argv[3] : NULL,
                             NULL};
    struct hs_callbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.log_message = log_to_stderr;
    callbacks.begin_request = answer_http;
    callbacks.websocket_data = echo_frame;

    struct hs_context *ctx = hs_start(&callbacks, NULL, options);
    if (ctx == NULL)
        return 1;

    int ports[8], tls[8];
    size_t n = hs_get_ports(ctx, 8, ports, tls);
    for (size_t i = 0; i < n; i++)
        printf("listening on port %d\n", ports[i]);
    fflush(stdout);

    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    while (!stop_now)
        pause();
    hs_stop(ctx);
    return 0;
}
