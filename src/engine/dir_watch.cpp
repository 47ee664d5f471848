// Directories known to hold no per-directory password file: a static answer on a loop then
// does not look for one at every request. A directory is remembered only while inotify watches
// it and every directory above it, and only when its path holds no symbolic link. A password
// file created in it, or a directory on its path created, removed or renamed, makes every loop
// forget it before answering any request whose bytes it read after that change: a loop reads
// the watch after its reads and before it answers what they brought (the lookup drains the
// watch whenever the thread has read from a socket since it last did).
#include "engine.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {

void drain_inotify(int fd, void (*take)(void *arg, const struct inotify_event *ev), void *arg) {
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= n;) {
            const struct inotify_event *ev =
                reinterpret_cast<const struct inotify_event *>(buf + at);
            take(arg, ev);
            at += (ssize_t)(sizeof(struct inotify_event) + ev->len);
        }
        // Room was left for one more event of the longest name: the read took all there was.
        if (n < (ssize_t)(sizeof(buf) - sizeof(struct inotify_event) - NAME_MAX - 1))
            break;
    }
}

constexpr size_t kMaxDir = 256;    // longer directory names are not remembered
constexpr int kMaxRemembered = 16; // directories per loop thread; 4 times that per context

struct dir_watch {
    pthread_mutex_t lock;
    int fd; // inotify, non-blocking; -1 once it could not be made (nothing is remembered)
    // Bumped by every change that may concern a remembered directory; a loop that sees it
    // move forgets everything it remembered.
    uint64_t generation;
    struct watched {
        int wd;
        char *path;
    } watches[256];
    int num_watches;
    // Every directory remembered by some loop since the last bump.
    char remembered[4 * kMaxRemembered][kMaxDir];
    int num_remembered;
};

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// A loop thread's own memory of absent password files (one context per loop thread).
struct absent_dirs {
    const hs_context *ctx;
    uint64_t generation;
    int n;
    char dirs[kMaxRemembered][kMaxDir];
};
thread_local absent_dirs known;
// Set by every read from a socket on this thread: the next lookup reads the watch first.
thread_local bool read_since_drain;
// The same for the thread's file cache (file_cache.cpp), which reads a watch of its own.
thread_local bool read_since_cache_drain;

// Whether dir is path or lies under it ("/a/b" lies under "/a").
bool is_within(const char *dir, const char *path, size_t path_len) {
    return strncmp(dir, path, path_len) == 0 && (dir[path_len] == '\0' || dir[path_len] == '/');
}

// Every loop forgets what it remembered (lock held); with drop, the watches go too (their
// directories may no longer be the ones their names lead to).
void forget(dir_watch *w, bool drop) {
    __atomic_store_n(&w->generation, w->generation + 1, __ATOMIC_RELEASE);
    w->num_remembered = 0;
    if (!drop)
        return;
    for (int i = 0; i < w->num_watches; i++) {
        inotify_rm_watch(w->fd, w->watches[i].wd);
        free(w->watches[i].path);
    }
    w->num_watches = 0;
}

// What one event means (lock held).
void take_event(dir_watch *w, const struct inotify_event *ev) {
    if (ev->mask & IN_Q_OVERFLOW) {
        forget(w, true);
        return;
    }
    const char *path = nullptr;
    for (int i = 0; i < w->num_watches && path == nullptr; i++)
        if (w->watches[i].wd == ev->wd)
            path = w->watches[i].path;
    if (path == nullptr)
        return; // a watch dropped already, and everything with it
    if (ev->len == 0) {
        forget(w, true); // the directory itself was removed, moved or unmounted
        return;
    }
    if (strcmp(ev->name, ".htpasswd") == 0) {
        forget(w, false);
        return;
    }
    // A name right below a watched directory that is, or leads to, a watched directory.
    char child[PATH_MAX];
    size_t n = strlen(path);
    int len = snprintf(child, sizeof(child), "%s%s%s", path, n > 1 ? "/" : "", ev->name);
    if (len < 0 || (size_t)len >= sizeof(child)) {
        forget(w, true);
        return;
    }
    for (int i = 0; i < w->num_watches; i++) {
        if (is_within(w->watches[i].path, child, (size_t)len)) {
            forget(w, true);
            return;
        }
    }
}

// Reads every pending event (lock held).
void drain_locked(dir_watch *w) {
    drain_inotify(
        w->fd, [](void *arg, const struct inotify_event *ev) { take_event((dir_watch *)arg, ev); },
        w);
}

// This thread's memory, made to match the context's generation.
absent_dirs *own_memory(const hs_context *ctx, uint64_t generation) {
    if (known.ctx != ctx || known.generation != generation) {
        known.ctx = ctx;
        known.generation = generation;
        known.n = 0;
    }
    return &known;
}

// Watches path and every directory above it (lock held); false when one cannot be watched.
bool watch_path(dir_watch *w, const char *dir) {
    char part[kMaxDir];
    size_t len = strlen(dir);
    for (size_t end = 1; end <= len; end++) {
        if (end < len && dir[end] != '/')
            continue;
        memcpy(part, dir, end);
        part[end] = '\0';
        bool have = false;
        for (int i = 0; i < w->num_watches && !have; i++)
            have = strcmp(w->watches[i].path, part) == 0;
        if (have)
            continue;
        if (w->num_watches == (int)(sizeof(w->watches) / sizeof(w->watches[0])))
            return false;
        int wd = inotify_add_watch(w->fd, part, kWatchMask);
        if (wd < 0)
            return false;
        // The same directory reached by two names (a bind mount): its events could not be
        // told apart.
        for (int i = 0; i < w->num_watches; i++)
            if (w->watches[i].wd == wd)
                return false;
        char *copy = strdup(part);
        if (copy == nullptr) {
            inotify_rm_watch(w->fd, wd);
            return false;
        }
        w->watches[w->num_watches].wd = wd;
        w->watches[w->num_watches].path = copy;
        w->num_watches++;
    }
    return true;
}

} // namespace

void note_socket_read(void) {
    read_since_drain = true;
    read_since_cache_drain = true;
}

int take_socket_read_mark(void) {
    bool was = read_since_cache_drain;
    read_since_cache_drain = false;
    return was ? 1 : 0;
}

int password_file_known_absent(hs_connection *conn, const char *dir) {
    hs_context *ctx = conn->ctx;
    dir_watch *w = __atomic_load_n(&ctx->dir_watch, __ATOMIC_ACQUIRE);
    // Requests answered by their loop's thread only (an HTTP/2 stream's bytes come through its
    // session's reads on that loop, which note them too).
    if (w == nullptr || !answered_by_loop_thread(conn) || known.ctx != ctx || known.n == 0)
        return 0;
    if (read_since_drain) {
        // Bytes came in since the watch was last read: a change made before them is read now.
        pthread_mutex_lock(&w->lock);
        drain_locked(w);
        pthread_mutex_unlock(&w->lock);
        read_since_drain = false;
    }
    uint64_t generation = __atomic_load_n(&w->generation, __ATOMIC_ACQUIRE);
    absent_dirs *mine = own_memory(ctx, generation);
    for (int i = 0; i < mine->n; i++)
        if (strcmp(mine->dirs[i], dir) == 0)
            return 1;
    return 0;
}

void note_password_file_absent(hs_connection *conn, const char *dir, const char *name) {
    hs_context *ctx = conn->ctx;
    size_t len = strlen(dir);
    if (!answered_by_loop_thread(conn) || len == 0 || len >= kMaxDir || dir[0] != '/')
        return;
    // Full: the others are looked for at each request, as without this memory, rather than
    // pushing one another out (each entry costs a few system calls to make).
    if (known.ctx == ctx && known.n == kMaxRemembered)
        return;
    // No symbolic link on the way: a link's target has directories above it of its own.
    char real[PATH_MAX];
    if (realpath(dir, real) == nullptr || strcmp(real, dir) != 0)
        return;
    dir_watch *w = __atomic_load_n(&ctx->dir_watch, __ATOMIC_ACQUIRE);
    if (w == nullptr) {
        dir_watch *made = static_cast<dir_watch *>(calloc(1, sizeof(dir_watch)));
        if (made == nullptr)
            return;
        pthread_mutex_init(&made->lock, nullptr);
        made->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        dir_watch *expected = nullptr;
        if (__atomic_compare_exchange_n(&ctx->dir_watch, &expected, made, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            w = made;
        } else {
            if (made->fd >= 0)
                close(made->fd);
            pthread_mutex_destroy(&made->lock);
            free(made);
            w = expected;
        }
    }
    bool remembered = false;
    uint64_t generation = 0;
    pthread_mutex_lock(&w->lock);
    if (w->fd >= 0 && w->num_remembered < (int)(sizeof(w->remembered) / sizeof(w->remembered[0])) &&
        watch_path(w, dir)) {
        // Looked for again now that the watches exist: a file created before them sent no event.
        struct stat st;
        if (lstat(name, &st) != 0 && errno == ENOENT) {
            memcpy(w->remembered[w->num_remembered++], dir, len + 1);
            generation = __atomic_load_n(&w->generation, __ATOMIC_RELAXED);
            remembered = true;
        }
    }
    pthread_mutex_unlock(&w->lock);
    if (!remembered)
        return;
    absent_dirs *mine = own_memory(ctx, generation);
    for (int i = 0; i < mine->n; i++)
        if (strcmp(mine->dirs[i], dir) == 0)
            return;
    if (mine->n < kMaxRemembered)
        memcpy(mine->dirs[mine->n++], dir, len + 1);
}

void free_dir_watch(hs_context *ctx) {
    dir_watch *w = ctx->dir_watch;
    if (w == nullptr)
        return;
    ctx->dir_watch = nullptr;
    if (w->fd >= 0)
        close(w->fd);
    for (int i = 0; i < w->num_watches; i++)
        free(w->watches[i].path);
    pthread_mutex_destroy(&w->lock);
    free(w);
}

} // namespace tavrin
