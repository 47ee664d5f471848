// Request and response heads: the head-length scan, the framing scan, the in-place parse of
// what they accept and the absolute-form rewrite.
#include "../../src/http/http.h"

#include <string.h>

#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    int len = get_request_len(buf.data(), (int)size);
    if (len > 0) {
        struct head_framing framing;
        const char *why = nullptr;
        for (int strict : {0, 1})
            if (scan_head_framing(buf.data(), len, strict, &framing, &why) != 0 && why == nullptr)
                __builtin_trap();
        hs_request_info ri;
        memset(&ri, 0, sizeof(ri));
        buf[(size_t)len - 1] = '\0';
        parse_http_message(buf.data(), len, &ri);
        if (ri.uri != nullptr)
            accept_absolute_form(&ri);
        for (int i = 0; i < ri.num_headers; i++)
            (void)strlen(ri.http_headers[i].name), (void)strlen(ri.http_headers[i].value);
    }
    return 0;
}
