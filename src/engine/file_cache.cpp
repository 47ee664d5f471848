// What a thread that answers requests on an event loop knows of the files it answered: for a
// regular file an open descriptor, its size and time and, when it is small, its bytes; for a
// directory its time; for a name that is absent, that it is. A repeated answer then costs no
// stat, open, read or close.
//
// The cache is exact: every entry is watched with inotify (the file's own inode for writes,
// truncation, attributes and links; every directory on its path for names created, removed or
// renamed, up to the root), and the thread reads its watch before it answers any request whose
// bytes were read after its last look (note_socket_read marks the reads). A change made before
// a request's bytes were read is therefore always seen by that request. Not cached: paths with a
// symbolic link anywhere, files on file systems whose changes inotify may not report (network
// and user-space ones), other kinds of files, and whatever cannot be watched. inotify does not
// report two changes: writes through a shared memory mapping, and a file system mounted over a
// directory on a cached path; such files are served as they were until the next change that it
// does report there (a write, an attribute change, a rename).
#include "engine.h"
#include "event_loop.h"

#include "../text/text.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace tavrin {

enum { CACHED_FILE, CACHED_DIR, CACHED_ABSENT };

struct cached_file {
    uint64_t hash;
    char *path;
    size_t len;
    int kind;
    int fd;       // CACHED_FILE: open, close-on-exec
    int wd;       // CACHED_FILE: the watch of its inode
    int64_t size; // CACHED_FILE and CACHED_DIR
    time_t mtime;
    ino_t ino; // CACHED_FILE: the file the entry describes
    dev_t dev;
    char *data;   // the whole file when it is small; NULL otherwise
    int refs;     // records that hold fd (file_cache_open until hs_fclose)
    bool retired; // out of the table: freed when the last record gives it back
};

namespace {

// Bytes of a file kept in memory: one that fits beside its answer's head in one write.
constexpr int64_t kSmallFile = IO_BUF_SIZE - 1024;
// Bytes of small files one thread keeps in all; beyond them new entries hold a descriptor only.
constexpr size_t kMaxDataBytes = 1 << 20;
// Directories watched per thread (the paths of the entries and every directory above them).
constexpr int kMaxWatches = 128;

constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

struct dir_watch_entry {
    int wd;
    char *path;
    size_t len;
};

struct file_cache {
    const hs_context *ctx;
    int fd; // inotify, non-blocking
    int max_entries;
    // Descriptors the cache may hold open: the caches of all loops together keep at most a
    // quarter of what the process may open, the rest stays for connections and answers.
    int max_fds;
    int num_fds;
    int n;
    unsigned hand; // the next entry pushed out when the table is full
    size_t data_bytes;
    cached_file **entries;
    dir_watch_entry watches[kMaxWatches];
    int num_watches;
};

void free_entry(cached_file *e) {
    if (e->fd >= 0)
        close(e->fd);
    free(e->data);
    free(e->path);
    free(e);
}

// A file's watch goes unless another entry (a hard link) shares it.
void drop_file_watch(file_cache *c, int wd) {
    for (int k = 0; k < c->n; k++)
        if (c->entries[k]->wd == wd)
            return;
    inotify_rm_watch(c->fd, wd);
}

// Takes entry i out of the table; its memory goes when no record holds its descriptor.
void remove_at(file_cache *c, int i) {
    cached_file *e = c->entries[i];
    c->entries[i] = c->entries[--c->n];
    if (e->data != nullptr)
        c->data_bytes -= (size_t)e->size;
    if (e->fd >= 0)
        c->num_fds--; // closed now, or by the last answer that holds it
    if (e->wd >= 0)
        drop_file_watch(c, e->wd); // hard links to one inode share its watch
    if (e->refs > 0)
        e->retired = true;
    else
        free_entry(e);
}

// Whether path (len bytes) is p or lies below it ("/a/b" below "/a"; everything below "/").
bool is_within(const char *path, size_t len, const char *p, size_t plen) {
    if (plen == 1 && p[0] == '/')
        return true;
    return len >= plen && memcmp(path, p, plen) == 0 && (len == plen || path[plen] == '/');
}

void forget_within(file_cache *c, const char *p, size_t plen) {
    for (int i = c->n; i-- > 0;)
        if (is_within(c->entries[i]->path, c->entries[i]->len, p, plen))
            remove_at(c, i);
}

void forget_all(file_cache *c, bool drop_watches) {
    while (c->n > 0)
        remove_at(c, c->n - 1);
    if (!drop_watches)
        return;
    for (int i = 0; i < c->num_watches; i++) {
        inotify_rm_watch(c->fd, c->watches[i].wd);
        free(c->watches[i].path);
    }
    c->num_watches = 0;
}

// Opens the file of an entry for its first answer: the descriptor must show the file the entry
// describes (a change since would have an event waiting: the entry goes, the caller opens).
bool open_entry(file_cache *c, cached_file *e) {
    int fd = open(e->path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat held;
    if (fd < 0)
        return false;
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_ino != e->ino ||
        held.st_dev != e->dev || (int64_t)held.st_size != e->size || held.st_mtime != e->mtime) {
        close(fd);
        return false;
    }
    if (e->size <= kSmallFile && c->data_bytes + (size_t)e->size <= kMaxDataBytes) {
        char *data = static_cast<char *>(malloc(e->size > 0 ? (size_t)e->size : 1));
        if (data != nullptr &&
            (e->size == 0 || pread(fd, data, (size_t)e->size, 0) == (ssize_t)e->size)) {
            e->data = data;
            c->data_bytes += (size_t)e->size;
        } else {
            free(data); // served through the descriptor
        }
    }
    e->fd = fd;
    c->num_fds++;
    return true;
}

// What one event means.
void take_event(file_cache *c, const struct inotify_event *ev) {
    if (ev->mask & IN_Q_OVERFLOW) {
        forget_all(c, false);
        return;
    }
    const dir_watch_entry *dir = nullptr;
    for (int i = 0; i < c->num_watches && dir == nullptr; i++)
        if (c->watches[i].wd == ev->wd)
            dir = &c->watches[i];
    if (dir == nullptr) {
        // A file's own watch: written, truncated, its attributes or links changed.
        for (int i = c->n; i-- > 0;)
            if (c->entries[i]->wd == ev->wd)
                remove_at(c, i);
        return;
    }
    if (ev->len == 0 || ev->name[0] == '\0') {
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
            forget_all(c, true); // the names of every watch below may have changed
        else
            forget_within(c, dir->path, dir->len); // its permissions or times changed
        return;
    }
    char child[PATH_MAX];
    size_t name_len = strlen(ev->name);
    size_t at = dir->len == 1 ? 0 : dir->len; // below "/" no second slash
    if (at + 1 + name_len >= sizeof(child)) {
        forget_all(c, true);
        return;
    }
    memcpy(child, dir->path, at);
    child[at] = '/';
    memcpy(child + at + 1, ev->name, name_len + 1);
    size_t child_len = at + 1 + name_len;
    if (ev->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
        for (int i = 0; i < c->num_watches; i++) {
            if (is_within(c->watches[i].path, c->watches[i].len, child, child_len)) {
                forget_all(c, true); // a watched directory itself was renamed or replaced
                return;
            }
        }
    }
    forget_within(c, child, child_len);
    // The directory's own time changed with its entries.
    for (int i = c->n; i-- > 0;)
        if (c->entries[i]->len == dir->len && memcmp(c->entries[i]->path, dir->path, dir->len) == 0)
            remove_at(c, i);
}

void drain(file_cache *c) {
    drain_inotify(
        c->fd, [](void *arg, const struct inotify_event *ev) { take_event((file_cache *)arg, ev); },
        c);
}

void free_cache(file_cache *c) {
    if (c == nullptr)
        return;
    forget_all(c, true);
    // Records still holding a descriptor cannot outlive their thread: none are left here.
    if (c->fd >= 0)
        close(c->fd);
    free(c->entries);
    free(c);
}

// The thread's cache; it goes with the thread.
struct cache_holder {
    file_cache *cache = nullptr;
    ~cache_holder() { free_cache(cache); }
};
thread_local cache_holder holder;

// The cache of this thread for conn's context, its watch read when bytes came in since the
// last look; NULL when there is none (turned off, or inotify refused).
file_cache *cache_for(hs_connection *conn, bool create) {
    const hs_context *ctx = conn->ctx;
    int max = ctx->settings.file_cache_entries;
    if (max <= 0 || !answered_by_loop_thread(conn) || ctx->callbacks.open_file != nullptr)
        return nullptr;
    file_cache *c = holder.cache;
    if (c != nullptr && c->ctx != ctx) {
        free_cache(c);
        holder.cache = c = nullptr;
    }
    if (c == nullptr) {
        // Made by a thread's first static answer: a thread that runs only scripts and
        // listings holds no descriptor for it.
        if (!create)
            return nullptr;
        c = static_cast<file_cache *>(calloc(1, sizeof(file_cache)));
        cached_file **entries = static_cast<cached_file **>(malloc((size_t)max * sizeof(void *)));
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (c == nullptr || entries == nullptr || fd < 0) {
            free(c);
            free(entries);
            if (fd >= 0)
                close(fd);
            return nullptr;
        }
        struct rlimit rl;
        rlim_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
        if (limit == RLIM_INFINITY || limit > (1u << 20))
            limit = 1u << 20;
        int loops = ctx->stage != nullptr && ctx->stage->num_loops > 0 ? ctx->stage->num_loops : 1;
        c->ctx = ctx;
        c->fd = fd;
        c->max_entries = max;
        c->max_fds = (int)(limit / 4 / (rlim_t)loops);
        c->entries = entries;
        holder.cache = c;
        take_socket_read_mark(); // nothing is known yet
        return c;
    }
    if (take_socket_read_mark())
        drain(c);
    return c;
}

// Eight bytes a step: every lookup hashes a whole path.
uint64_t hash_of(const char *s, size_t len) {
    uint64_t h = 14695981039346656037ull ^ len;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        h = (h ^ w) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }
    for (; i < len; i++)
        h = (h ^ (unsigned char)s[i]) * 1099511628211ull;
    return h;
}

cached_file *find(file_cache *c, const char *path, size_t len, uint64_t hash) {
    for (int i = 0; i < c->n; i++) {
        cached_file *e = c->entries[i];
        if (e->hash == hash && e->len == len && memcmp(e->path, path, len) == 0)
            return e;
    }
    return nullptr;
}

// File systems whose every change goes through this kernel, and so reaches inotify.
bool reports_changes(long type) {
    switch (type) {
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// Watches dir (a path without a trailing slash, "/" for the root) and every directory above it.
bool watch_dirs(file_cache *c, const char *dir, size_t len) {
    char part[PATH_MAX];
    int depth = 0;
    for (size_t i = 0; i < len; i++)
        depth += dir[i] == '/';
    if (len >= sizeof(part) || depth >= kMaxWatches / 2)
        return false;
    for (size_t end = 1; end <= len; end++) {
        if (end < len && dir[end] != '/')
            continue;
        bool have = false;
        for (int i = 0; i < c->num_watches && !have; i++)
            have = c->watches[i].len == end && memcmp(c->watches[i].path, dir, end) == 0;
        if (have)
            continue;
        if (c->num_watches == kMaxWatches) {
            forget_all(c, true); // the paths asked for moved on: start afresh
            end = 0;
            continue;
        }
        memcpy(part, dir, end);
        part[end] = '\0';
        int wd = inotify_add_watch(c->fd, part, kDirMask);
        if (wd < 0)
            return false;
        // One directory reached by two names (a bind mount): its events could not be placed.
        for (int i = 0; i < c->num_watches; i++)
            if (c->watches[i].wd == wd)
                return false;
        char *copy = static_cast<char *>(malloc(end + 1));
        if (copy == nullptr) {
            inotify_rm_watch(c->fd, wd);
            return false;
        }
        memcpy(copy, part, end + 1);
        c->watches[c->num_watches++] = {wd, copy, end};
    }
    return true;
}

// Whether path is its own canonical name: absolute, no symbolic link, no "." or ".." and no
// doubled or trailing slash.
bool is_canonical(const char *path) {
    char real[PATH_MAX];
    return realpath(path, real) != nullptr && strcmp(real, path) == 0;
}

// Looks at path for the first time: an entry made after its watches exist, so that whatever
// changes from here on is reported; NULL when path is not cached.
cached_file *fill(file_cache *c, const char *path, size_t len, uint64_t hash) {
    if (len < 2 || path[0] != '/' || len >= PATH_MAX)
        return nullptr;
    size_t slash = len;
    while (slash > 0 && path[slash - 1] != '/')
        slash--;
    size_t dir_len = slash > 1 ? slash - 1 : 1;
    const char *name = path + slash;
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return nullptr;
    // Room first: a hard link to the file of an entry pushed out later would lose its watch.
    if (c->n == c->max_entries)
        remove_at(c, (int)(c->hand++ % (unsigned)c->n));
    if (!watch_dirs(c, path, dir_len))
        return nullptr;
    char dir[PATH_MAX];
    memcpy(dir, path, dir_len);
    dir[dir_len] = '\0';

    cached_file e = {};
    e.fd = -1;
    e.wd = -1;
    struct stat st;
    struct statfs fs;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT || !is_canonical(dir) || statfs(dir, &fs) != 0 ||
            !reports_changes((long)fs.f_type))
            return nullptr;
        e.kind = CACHED_ABSENT;
    } else if (S_ISDIR(st.st_mode)) {
        if (!is_canonical(path) || statfs(path, &fs) != 0 || !reports_changes((long)fs.f_type))
            return nullptr;
        e.kind = CACHED_DIR;
        e.size = (int64_t)st.st_size;
        e.mtime = st.st_mtime;
    } else if (S_ISREG(st.st_mode)) {
        if (!is_canonical(path))
            return nullptr;
        e.kind = CACHED_FILE;
        e.wd = inotify_add_watch(c->fd, path, kFileMask);
        if (e.wd < 0)
            return nullptr;
        // From here on every change is reported: what a look from now on shows is current.
        // The descriptor is opened when an answer first needs it (a script is never opened).
        struct stat now;
        if (lstat(path, &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino ||
            now.st_dev != st.st_dev || statfs(path, &fs) != 0 ||
            !reports_changes((long)fs.f_type)) {
            drop_file_watch(c, e.wd);
            return nullptr;
        }
        e.ino = now.st_ino;
        e.dev = now.st_dev;
        e.size = (int64_t)now.st_size;
        e.mtime = now.st_mtime;
    } else {
        return nullptr; // FIFOs, devices, sockets, symbolic links: looked at each time
    }

    cached_file *made = static_cast<cached_file *>(malloc(sizeof(cached_file)));
    char *copy = static_cast<char *>(malloc(len + 1));
    if (made == nullptr || copy == nullptr) {
        free(made);
        free(copy);
        if (e.wd >= 0)
            drop_file_watch(c, e.wd);
        return nullptr;
    }
    memcpy(copy, path, len + 1);
    e.path = copy;
    e.len = len;
    e.hash = hash;
    *made = e;
    c->entries[c->n++] = made;
    return made;
}

cached_file *lookup(file_cache *c, const char *path) {
    size_t len = strlen(path);
    uint64_t hash = hash_of(path, len);
    cached_file *e = find(c, path, len, hash);
    return e != nullptr ? e : fill(c, path, len, hash);
}

} // namespace

int file_cache_stat(hs_connection *conn, const char *path, struct file_info *filep) {
    file_cache *c = cache_for(conn, false);
    cached_file *e = c != nullptr ? lookup(c, path) : nullptr;
    if (e == nullptr)
        return -1;
    filep->mem_data = nullptr;
    if (e->kind == CACHED_ABSENT) {
        filep->mtime = 0;
        filep->is_regular = 0;
        return 0;
    }
    if (e->mtime == 0)
        return -1; // hs_stat takes a time of 0 for a failed look: it decides
    filep->size = e->size;
    filep->mtime = e->mtime;
    filep->is_dir = e->kind == CACHED_DIR ? 1 : 0;
    filep->is_regular = e->kind == CACHED_FILE ? 1 : 0;
    return 1;
}

int file_cache_open(hs_connection *conn, const char *path, struct file_info *filep) {
    file_cache *c = cache_for(conn, true);
    cached_file *e = c != nullptr ? lookup(c, path) : nullptr;
    // The record must describe what the cache holds (its hs_stat came from here, or from a
    // look at the file just before the cache knew it).
    if (e == nullptr || e->kind != CACHED_FILE || e->size != filep->size ||
        e->mtime != filep->mtime)
        return 0;
    // Past its share of descriptors the cache still answers stat; the caller opens the file.
    if (e->fd < 0 && c->num_fds >= c->max_fds)
        return 0;
    if (e->fd < 0 && !open_entry(c, e)) {
        for (int i = 0; i < c->n; i++) {
            if (c->entries[i] == e) {
                remove_at(c, i);
                break;
            }
        }
        return 0;
    }
    e->refs++;
    filep->fd = e->fd;
    filep->has_fd = 1;
    filep->cached = e;
    filep->cached_data = e->data;
    return 1;
}

void file_cache_release(struct file_info *filep) {
    cached_file *e = filep->cached;
    filep->cached = nullptr;
    filep->cached_data = nullptr;
    filep->has_fd = 0;
    // Retired while an answer used it: it goes with the last one.
    if (e != nullptr && --e->refs == 0 && e->retired)
        free_entry(e);
}

} // namespace tavrin
