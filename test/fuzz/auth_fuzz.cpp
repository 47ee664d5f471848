// Digest authentication: an Authorization header, a password file held in memory, and the
// request's method and target, each taken from the input (split at zero bytes). The context
// accepts every nonce below one million, so the fuzzer reaches the digest comparison.
#include "../../src/engine/engine.h"
#include "../../src/handlers/handlers.h"
#include "fuzz_util.h"

#include <stdlib.h>
#include <string.h>

using namespace tavrin;

namespace {

hs_context *make_context() {
    static hs_context *ctx = [] {
        hs_context *c = static_cast<hs_context *>(calloc(1, sizeof(hs_context)));
        pthread_mutex_init(&c->context_mutex, nullptr);
        load_options(c, nullptr);
        c->nonces_issued = 1000000;
        return c;
    }();
    return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 32768)
        return 0;
    auto parts = fuzz::split(data, size, 4); // header, password file, method, target
    hs_connection conn;
    memset(&conn, 0, sizeof(conn));
    conn.ctx = make_context();
    conn.request_info.request_method = const_cast<char *>(parts[2].c_str());
    conn.request_info.uri = const_cast<char *>(parts[3].c_str());
    conn.request_info.num_headers = 1;
    conn.request_info.http_headers[0].name = const_cast<char *>("Authorization");
    conn.request_info.http_headers[0].value = const_cast<char *>(parts[0].c_str());
    struct file_info file = {};
    file.mem_data = parts[1].data();
    file.size = (int64_t)parts[1].size();
    authorize(&conn, &file);
    free(conn.request_info.remote_user);
    return 0;
}
