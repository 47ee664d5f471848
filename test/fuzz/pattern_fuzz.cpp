// Wildcard patterns: a pattern and a text, separated by the first zero byte.
#include "../../src/text/text.h"
#include "fuzz_util.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192)
        return 0;
    auto parts = fuzz::split(data, size, 2);
    int r = match_prefix(parts[0].c_str(), (int)parts[0].size(), parts[1].c_str());
    if (r > (int)parts[1].size())
        __builtin_trap();
    return 0;
}
