// Starting child processes (CGI programs, the commands of include pages) and ending them.
// posix_spawn runs the child's set-up (working directory, standard input and output, signals)
// and the exec without ever returning into library code in the child: a forked child of a
// threaded server must not call anything that may wait on a lock another thread held at the
// fork (the logger, malloc). The spawn also shares the parent's memory until the exec (glibc
// clones with CLONE_VM | CLONE_VFORK), so its cost does not grow with the server's image.
// Failures come back as an error number and are logged by the parent.
#include "handlers.h"

#include "../engine/engine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Waits are cut into slices so that a stop request is seen soon.
constexpr int kPollSliceMs = 200;

// Logs which step of the child's set-up failed with err. posix_spawn reports one error number
// for all of them; the working directory is checked again to tell a chdir failure from an exec
// failure.
void report_spawn_failure(hs_connection *conn, const char *prog, const char *dir, int fdin,
                          int fdout, int err) {
    const char *interp = conn->ctx->config[CGI_INTERPRETER];
    if (access(dir, X_OK) != 0) {
        hs_cry(conn, "%s: chdir(%s): %s", "spawn_process", dir, strerror(errno));
    } else if (err == EBADF && fcntl(fdin, F_GETFD) == -1) {
        hs_cry(conn, "%s: dup2(%d, 0): %s", "spawn_process", fdin, strerror(err));
    } else if (err == EBADF && fcntl(fdout, F_GETFD) == -1) {
        hs_cry(conn, "%s: dup2(%d, 1): %s", "spawn_process", fdout, strerror(err));
    } else if (interp != nullptr) {
        hs_cry(conn, "%s: execle(%s %s): %s", "spawn_process", interp, prog, strerror(err));
    } else {
        hs_cry(conn, "%s: execle(%s): %s", "spawn_process", prog, strerror(err));
    }
}

} // namespace

int spawn_child(const char *path, char *const argv[], char *const envp[], const char *dir, int fdin,
                int fdout, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0)
        return err;
    if ((err = posix_spawnattr_init(&attr)) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return err;
    }

    // Every descriptor of the server is close-on-exec, the pipes' server ends included, so
    // that the program sees the end of its input. The caller keeps fdin and fdout above 2, so
    // the first dup2 cannot overwrite the second one's source. Nor does the child inherit
    // descriptors that the embedding application left open without close-on-exec (its
    // database connections, say). Standard error stays shared.
    if (dir != nullptr)
        err = posix_spawn_file_actions_addchdir_np(&actions, dir);
    if (err == 0 && fdin >= 0)
        err = posix_spawn_file_actions_adddup2(&actions, fdin, 0);
    if (err == 0)
        err = posix_spawn_file_actions_adddup2(&actions, fdout, 1);
    if (err == 0)
        err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Default actions for SIGCHLD and for SIGPIPE (which the server ignores, and an ignored
    // signal stays ignored across exec), an empty signal mask, and a process group of its own so
    // that killing the group also ends what a script started.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    if (err == 0)
        err = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (err == 0)
        err = posix_spawnattr_setsigmask(&attr, &empty);
    if (err == 0)
        err = posix_spawnattr_setpgroup(&attr, 0);
    if (err == 0)
        err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETPGROUP);
    if (err == 0)
        err = posix_spawn(pid, path, &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

pid_t spawn_process(hs_connection *conn, const char *prog, struct cgi_env_buffer *env, int fdin,
                    int fdout, const char *dir) {
    const char *interp = conn->ctx->config[CGI_INTERPRETER];
    // Both paths are taken relative to the working directory, as exec after chdir would.
    char *argv[3];
    if (interp != nullptr) {
        argv[0] = const_cast<char *>(interp);
        argv[1] = const_cast<char *>(prog);
        argv[2] = nullptr;
    } else {
        argv[0] = const_cast<char *>(prog);
        argv[1] = nullptr;
    }
    pid_t pid = -1;
    int err = spawn_child(argv[0], argv, env->var_list, dir, fdin, fdout, &pid);
    if (err == EAGAIN || err == ENOMEM) {
        pid = -1; // no process could be made: the fork failed
    } else if (err != 0) {
        report_spawn_failure(conn, prog, dir, fdin, fdout, err);
        pid = SPAWN_CHILD_FAILED;
    }
    errno = err;
    return pid;
}

int make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    for (int i = 0; i < 2; i++) {
        if (fds[i] > 2)
            continue;
        int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            int saved = errno;
            close(fds[0]);
            close(fds[1]);
            fds[0] = fds[1] = -1;
            errno = saved;
            return -1;
        }
        close(fds[i]);
        fds[i] = moved;
    }
    return 0;
}

void kill_and_reap(pid_t pid) {
    if (pid <= 0)
        return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void end_child(pid_t pid, int timeout_ms) {
    if (pid <= 0)
        return;
    int64_t deadline = deadline_after(now_ms(), timeout_ms);
    int status;
    for (useconds_t pause = 1000;; pause = pause < 50000 ? pause * 2 : pause) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        if (deadline != NO_DEADLINE && now_ms() >= deadline)
            break;
        usleep(pause);
    }
    kill_and_reap(pid);
}

int wait_for_fds(hs_connection *conn, struct pollfd *fds, int n, int64_t deadline) {
    for (;;) {
        if (stop_requested(conn->ctx))
            return WAIT_FAILED;
        int slice = kPollSliceMs;
        if (deadline != NO_DEADLINE) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                return WAIT_TIMED_OUT;
            if (left < slice)
                slice = (int)left;
        }
        int r = poll(fds, (nfds_t)n, slice);
        if (r > 0)
            return WAIT_READY; // readiness, hang-up or error: the next call tells which
        if (r < 0 && errno != EINTR)
            return WAIT_FAILED;
    }
}

} // namespace tavrin
