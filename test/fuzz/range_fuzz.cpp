// Request headers that steer a static answer: the Range value and the Accept-Encoding list.
#include "../../src/handlers/handlers.h"
#include "fuzz_util.h"

#include <stdint.h>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192)
        return 0;
    auto parts = fuzz::split(data, size, 2); // Range, Accept-Encoding
    int64_t r1 = -1, r2 = -1;
    int n = scan_range(parts[0].c_str(), &r1, &r2);
    // The caller turns these into an offset and a length: they must be whole, clamped numbers.
    if (n < 0 || n > 2 || (n >= 1 && r1 < 0) || (n == 2 && r2 < 0))
        __builtin_trap();
    (void)accepts_gzip(parts[1].c_str());
    return 0;
}
