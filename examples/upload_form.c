/* An upload form: GET / shows a form with a file field, POST /upload stores every file of the
 * multipart body in the directory given (hs_upload) and answers with the names stored.
 * Usage: upload_form DIRECTORY [PORTS] (PORTS defaults to 127.0.0.1:0). Prints
 * "listening on port N" for each bound port and serves until SIGTERM or SIGINT. */
#include "tavrin.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

static const char *upload_dir;

static const char form[] =
    "<!DOCTYPE html>\n<html><body><form method=\"post\" action=\"/upload\" "
    "enctype=\"multipart/form-data\">\n<input type=\"file\" name=\"file\" multiple>\n"
    "<input type=\"submit\" value=\"Upload\">\n</form></body></html>\n";

/* Called by hs_upload after each file has its final name; collects the names for the answer. */
static void on_upload(struct hs_connection *conn, const char *path) {
    char *names = hs_get_request_info(conn)->conn_user_ptr;
    size_t used = strlen(names);
    snprintf(names + used, 4096 - used, "%s\n", path);
}

static int on_request(struct hs_connection *conn) {
    const struct hs_request_info *ri = hs_get_request_info(conn);
    if (strcmp(ri->uri, "/") == 0 && strcmp(ri->request_method, "GET") == 0) {
        hs_printf(conn,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n%s",
                  (int)strlen(form), form);
        return 1;
    }
    if (strcmp(ri->uri, "/upload") != 0 || strcmp(ri->request_method, "POST") != 0)
        return 0;
    char names[4096] = "";
    hs_get_request_info(conn)->conn_user_ptr = names;
    int stored = hs_upload(conn, upload_dir);
    hs_get_request_info(conn)->conn_user_ptr = NULL;
    char body[4200];
    int len = snprintf(body, sizeof(body), "%d file(s)\n%s", stored, names);
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s",
              len, body);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIRECTORY [PORTS]\n", argv[0]);
        return 2;
    }
    upload_dir = argv[1];
    const char *options[] = {"listening_ports", argc > 2 ? argv[2] : "127.0.0.1:0", NULL};
    struct hs_callbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.begin_request = on_request;
    callbacks.upload = on_upload;

    /* Signals are blocked before the server threads start, so only sigwait sees them. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    struct hs_context *ctx = hs_start(&callbacks, NULL, options);
    if (ctx == NULL)
        return 1;
    int ports[8], tls[8];
    size_t n = hs_get_ports(ctx, 8, ports, tls);
    for (size_t i = 0; i < n; i++)
        printf("listening on port %d\n", ports[i]);
    fflush(stdout);
    int sig;
    sigwait(&stop, &sig);
    hs_stop(ctx);
    return 0;
}
