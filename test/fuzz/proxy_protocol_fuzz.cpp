// The PROXY protocol header parser: any bytes, and every prefix of them, stay in bounds; a
// header it takes lies within the bytes and is taken the same way from any longer input.
#include "../../src/engine/engine.h"

#include <string.h>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    // A copy of exactly size bytes, so that a read past the end is caught.
    char *buf = new char[size > 0 ? size : 1];
    memcpy(buf, data, size);
    proxy_header whole;
    int r = parse_proxy_header(buf, size, &whole);
    if (r == PROXY_DONE &&
        (whole.len <= 0 || (size_t)whole.len > size || whole.len > MAX_PROXY_HEADER))
        __builtin_trap();
    if (r == PROXY_DONE) {
        // The header alone gives the same verdict; each shorter prefix asks for more.
        proxy_header alone;
        if (parse_proxy_header(buf, (size_t)whole.len, &alone) != PROXY_DONE ||
            alone.len != whole.len || alone.has_addresses != whole.has_addresses)
            __builtin_trap();
        for (int n = 0; n < whole.len; n++)
            if (parse_proxy_header(buf, (size_t)n, &alone) != PROXY_NEED_MORE)
                __builtin_trap();
    }
    delete[] buf;
    return 0;
}
