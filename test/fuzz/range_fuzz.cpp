// Request headers that steer a static answer: the Range value and the Accept-Encoding list.
#include "../../src/http/http.h"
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
    // What the range selects lies inside the representation, whatever its size.
    for (int64_t size : {(int64_t)0, (int64_t)1, (int64_t)10, INT64_MAX}) {
        int64_t offset = -1, len = -1;
        if (select_range(n, r1, r2, size, &offset, &len) == RANGE_PART &&
            (offset < 0 || len <= 0 || offset > size - len))
            __builtin_trap();
    }
    (void)accepts_gzip(parts[1].c_str());
    return 0;
}
