// The multipart reader behind hs_upload: the input is a Content-Type value and a body (split at
// the first zero byte). The body waits in the connection buffer behind an empty head, as if it
// had come with the head, with its Content-Length; the files it stores go to a directory in
// memory (/dev/shm when there is one) that is emptied after every input.
#include "../../src/engine/engine.h"
#include "../../src/handlers/handlers.h"
#include "fuzz_util.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

using namespace tavrin;

namespace {

std::string dir;

void empty_dir() {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
}

void remove_dir() {
    empty_dir();
    rmdir(dir.c_str());
}

const std::string &make_dir() {
    char shm[] = "/dev/shm/tavrin-upload-fuzz-XXXXXX", tmp[] = "/tmp/tavrin-upload-fuzz-XXXXXX";
    const char *d = mkdtemp(shm);
    if (d == nullptr)
        d = mkdtemp(tmp);
    if (d == nullptr)
        abort();
    dir = d;
    atexit(remove_dir);
    return dir;
}

int quiet(hs_connection *, const char *) { return 1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    static const std::string &destination = make_dir();
    static hs_context ctx = [] {
        hs_context c;
        memset(&c, 0, sizeof(c));
        c.callbacks.log_message = quiet;
        return c;
    }();
    auto parts = fuzz::split(data, size, 2); // Content-Type, body
    const std::string &body = parts[1];
    constexpr int kHead = 4; // stands for the request head before the body
    size_t buf_size = kHead + body.size();
    hs_connection *conn = static_cast<hs_connection *>(calloc(1, sizeof(hs_connection) + buf_size));
    conn->ctx = &ctx;
    conn->buf = reinterpret_cast<char *>(conn + 1);
    conn->buf_size = (int)buf_size;
    memcpy(conn->buf, "\r\n\r\n", kHead);
    memcpy(conn->buf + kHead, body.data(), body.size());
    conn->head_len = kHead;
    conn->buffered_len = (int)buf_size;
    conn->req.body_length = (int64_t)body.size();
    conn->conn_socket.sock = -1; // nothing is read beyond the buffer
    conn->request_info.num_headers = 1;
    conn->request_info.http_headers[0].name = const_cast<char *>("Content-Type");
    conn->request_info.http_headers[0].value = const_cast<char *>(parts[0].c_str());
    int stored = hs_upload(conn, destination.c_str());
    if (stored < 0)
        __builtin_trap();
    free(conn);
    empty_dir();
    return 0;
}
