// The links of a PROPFIND document (and of a listing): a request path percent-encoded with its
// "/" kept, decoded or still encoded (decode_url off). The result goes into XML and HTML as it
// is, so it must hold nothing that markup would read, fit three times the input, and (for a
// decoded path) decode back to the path; the heap form must equal the in-place one.
#include "../../src/handlers/handlers.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace tavrin;

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(const char *s, size_t len) {
    std::string out;
    for (size_t i = 0; i < len; i++) {
        if (s[i] == '%' && i + 2 < len + 1 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += (char)(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192)
        return 0;
    std::string path(reinterpret_cast<const char *>(data), size);
    path = path.c_str(); // a path is a text: it ends at its first zero byte
    for (int raw : {0, 1}) {
        std::vector<char> dst(3 * path.size() + 1);
        size_t n = encode_uri_path(path.c_str(), raw, dst.data());
        if (n > 3 * path.size() || dst[n] != '\0' || strlen(dst.data()) != n)
            __builtin_trap();
        for (size_t i = 0; i < n; i++) {
            unsigned char c = (unsigned char)dst[i];
            if (c <= ' ' || c >= 0x7f || strchr("<>&\"'", c) != nullptr)
                __builtin_trap();
        }
        if (!raw && percent_decode(dst.data(), n) != path)
            __builtin_trap();
        size_t heap_len = 0;
        char *heap = alloc_uri_path(path.c_str(), raw, &heap_len);
        if (heap == nullptr || heap_len != n || memcmp(heap, dst.data(), n + 1) != 0)
            __builtin_trap();
        free(heap);
    }
    return 0;
}
