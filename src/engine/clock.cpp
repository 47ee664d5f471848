// The library's clock: monotonic milliseconds, and deadlines on that clock with one rule for
// "no limit".
#include "engine.h"

#include <time.h>

namespace tavrin {

int64_t now_ms(void) {
    // Monotonic: a change of the wall clock must not cut a time limit short or stretch it.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t deadline_after(int64_t now, int64_t ms) {
    if (ms <= 0)
        return NO_DEADLINE;
    return ms > NO_DEADLINE - now ? NO_DEADLINE : now + ms;
}

} // namespace tavrin
