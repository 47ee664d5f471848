// Tokenizers: skip_quoted with the header delimiters, and option lists with next_option.
#include "../../src/text/text.h"
#include "fuzz_util.h"

#include <vector>

using namespace tavrin;

// Walks the input with two tokenizers, skip_quoted on a writable copy and next_option on a string,
// and traps if a returned position leaves its buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384)
        return 0;
    std::vector<char> buf(data, data + size);
    // The loop stops at this terminator, so p may equal buf.data() + size.
    buf.push_back('\0');
    char *p = buf.data();
    for (int guard = 0; *p != '\0' && guard < 100000; guard++) {
        char *before = p;
        skip_quoted(&p, ", ", " ", '"');
        if (p < before || p > buf.data() + size)
            __builtin_trap();
        // Without progress, further calls would only repeat until the guard runs out.
        if (p == before)
            break;
    }
    std::string list(reinterpret_cast<const char *>(data), size);
    list = list.c_str(); // up to the first zero byte
    struct vec val, eq;
    const char *l = list.c_str();
    while ((l = next_option(l, &val, &eq)) != nullptr)
        if (val.ptr < list.c_str() || val.ptr + val.len > list.c_str() + list.size())
            __builtin_trap();
    return 0;
}
