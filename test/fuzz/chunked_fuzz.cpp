// The chunked decoder: the same input fed whole and in pieces of a size taken from the input
// must give the same body, the same end state and the same count of bytes consumed.
#include "../../src/http/http.h"

#include <string>

using namespace tavrin;

namespace {

struct result {
    std::string body;
    size_t consumed = 0;
    int state = 0;
};

result decode(const uint8_t *data, size_t size, size_t piece, size_t out_len) {
    result r;
    struct chunk_decoder d;
    chunk_decoder_init(&d);
    std::string out(out_len, '\0');
    size_t off = 0;
    while (off < size && d.state != CHUNK_DONE && d.state != CHUNK_ERROR) {
        size_t avail = size - off < piece ? size - off : piece, used = 0;
        size_t n = chunk_decode(&d, (const char *)data + off, avail, &used, &out[0], out_len);
        if (used > avail || n > out_len)
            __builtin_trap();
        r.body.append(out, 0, n);
        off += used;
        if (used == 0 && n == 0)
            break; // needs more input than this piece holds
    }
    r.consumed = off;
    r.state = d.state;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 65536)
        return 0;
    size_t piece = data[0] % 16 + 1, out_len = data[1] % 64 + 1;
    result whole = decode(data + 2, size - 2, size, 1 << 16);
    result split = decode(data + 2, size - 2, piece, out_len);
    // Pieces too small for a framing token may stop early; a finished decode must agree.
    if (split.state == CHUNK_DONE || split.state == CHUNK_ERROR)
        if (split.body != whole.body || split.state != whole.state ||
            split.consumed != whole.consumed)
            __builtin_trap();
    return 0;
}
