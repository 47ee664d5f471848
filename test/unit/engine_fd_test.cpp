// Tests of the descriptor helpers: non-blocking mode, close-on-exec, whole writes.
// tavrin-test-labels: tsan
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace engine_fd_test {

using namespace tavrin;

namespace {

TEST(Descriptors, NonBlockingAndCloseOnExec) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    int append = fcntl(fds[1], F_GETFL) | O_APPEND;
    ASSERT_EQ(0, fcntl(fds[1], F_SETFL, append)); // other status flags are kept
    for (int fd : {fds[0], fds[1]}) {
        EXPECT_EQ(1, set_non_blocking(fd, 1));
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(1, set_non_blocking(fd, 1)); // already so
        EXPECT_EQ(1, set_non_blocking(fd, 0));
        EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(1, set_cloexec(fd));
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(fcntl(fds[1], F_GETFL) & O_APPEND);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(0, set_non_blocking(fds[0], 1)); // a closed descriptor
    EXPECT_EQ(0, set_cloexec(fds[0]));
}

// More than a pipe holds at once: write_all goes on after each short write until all is in.
TEST(Descriptors, WriteAllWritesEverythingOrFails) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::string data(1 << 20, 'x');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)('a' + i % 26);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0)
            got.append(buf, (size_t)n);
    });
    EXPECT_EQ(1, write_all(fds[1], data.data(), data.size()));
    EXPECT_EQ(1, write_all(fds[1], data.data(), 0));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(data, got);

    // No reader: the write fails (EPIPE) instead of looping.
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    ignore_sigpipe();
    EXPECT_EQ(0, write_all(fds[1], data.data(), data.size()));
    close(fds[1]);
}

} // namespace

} // namespace engine_fd_test
