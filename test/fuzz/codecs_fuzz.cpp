// URL, form-variable, cookie and Base64 codecs, each with small and exact output buffers.
#include "../../src/text/text.h"
#include "fuzz_util.h"

#include <string.h>

#include <vector>

using namespace tavrin;

// Splits the input at its first zero byte into a text and a name, runs the text through each
// codec, and traps when a checked length or terminator is wrong.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384)
        return 0;
    auto parts = fuzz::split(data, size, 2); // data, name
    const std::string &text = parts[0], &name = parts[1];
    // A 3-byte text gives sizes 1, 7, 4 and 10; the last leaves room for every byte to become a
    // three-character %XX plus the terminator.
    for (size_t dst_len : {(size_t)1, (size_t)7, text.size() + 1, 3 * text.size() + 1}) {
        std::vector<char> dst(dst_len);
        int n = hs_url_decode(text.data(), (int)text.size(), dst.data(), (int)dst_len, 1);
        // The result always fits and dst is always terminated.
        if (n >= (int)dst_len || memchr(dst.data(), 0, dst_len) == nullptr)
            __builtin_trap();
        n = hs_url_encode(text.c_str(), dst.data(), dst_len);
        if (n >= (int)dst_len)
            __builtin_trap();
        for (size_t occurrence : {(size_t)0, (size_t)1})
            hs_get_var2(text.data(), text.size(), name.c_str(), dst.data(), dst_len, occurrence);
        hs_get_cookie(text.c_str(), name.c_str(), dst.data(), dst_len);
    }
    // For 4 bytes this reserves 4 * (1 + 2) + 1 = 13, above the 8 characters expected below and
    // their terminator.
    std::vector<char> b64(4 * (text.size() / 3 + 2) + 1);
    base64_encode((const unsigned char *)text.data(), (int)text.size(), b64.data());
    if (strlen(b64.data()) != 4 * ((text.size() + 2) / 3))
        __builtin_trap();
    return 0;
}
