// Benchmark server for uploads: POST /upload stores a multipart/form-data body with hs_upload,
// POST /plain stores the raw body the same way a PUT handler does (8192-byte reads, each
// written to the file). Both write into the directory given as the first argument.
// Usage: upload_server DIR; prints "listening on port N" and serves until stdin closes.
#include "tavrin.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

static std::string g_dir;

static int handle(struct hs_connection *conn) {
    const struct hs_request_info *ri = hs_get_request_info(conn);
    long long stored = 0;
    if (strcmp(ri->uri, "/upload") == 0) {
        stored = hs_upload(conn, g_dir.c_str());
    } else if (strcmp(ri->uri, "/plain") == 0) {
        std::string path = g_dir + "/plain.bin";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char buf[8192];
        int n;
        while ((n = hs_read(conn, buf, sizeof(buf))) > 0) {
            if (fd >= 0 && write(fd, buf, (size_t)n) != n)
                break;
            stored += n;
        }
        if (fd >= 0)
            close(fd);
    } else {
        return 0;
    }
    char body[64];
    int len = snprintf(body, sizeof(body), "%lld\n", stored);
    hs_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", len,
              body);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    g_dir = argv[1];
    const char *options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "4", NULL};
    struct hs_callbacks cb;
    memset(&cb, 0, sizeof(cb));
    cb.begin_request = handle;
    struct hs_context *ctx = hs_start(&cb, NULL, options);
    if (ctx == NULL)
        return 1;
    int port = 0, tls = 0;
    hs_get_ports(ctx, 1, &port, &tls);
    printf("listening on port %d\n", port);
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    hs_stop(ctx);
    return 0;
}
