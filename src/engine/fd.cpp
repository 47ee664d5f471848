// Descriptor helpers for the whole library: non-blocking mode, close-on-exec, and writing a
// buffer whole to a descriptor.
#include "engine.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace tavrin {

// The int helpers return 1 for success and 0 for failure; set_close_on_exec returns nothing and
// reports a failure through hs_cry if it has a connection.
int set_non_blocking(int fd, int on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1)
        return 0;
    int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    // The second system call is skipped when the mode is already as asked.
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

int set_cloexec(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

void set_close_on_exec(int fd, hs_connection *conn) {
    if (!set_cloexec(fd) && conn != nullptr) {
        hs_cry(conn, "%s: fcntl(F_SETFD FD_CLOEXEC) failed: %s", "set_close_on_exec",
               strerror(errno));
    }
}

int write_all(int fd, const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN on a full non-blocking descriptor also ends here, perhaps with part of buf
        // already written.
        if (n <= 0)
            return 0;
        // After a short write, say 4 of 10 bytes, the loop goes on with the other 6.
        buf += n;
        len -= (size_t)n;
    }
    return 1;
}

} // namespace tavrin
