// File access layer: status queries and opening of paths, with in-memory files supplied by the
// application's open_file callback, the rule that hides files from clients, close-on-exec.
#include "handlers.h"

#include "../engine/engine.h"
#include "../text/text.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Asks the application whether it serves path from memory; NULL when it does not.
const char *open_from_memory(hs_connection *conn, const char *path, size_t *len) {
    *len = 0;
    if (conn == nullptr || conn->ctx == nullptr || conn->ctx->callbacks.open_file == nullptr)
        return nullptr;
    return conn->ctx->callbacks.open_file(conn, path, len);
}

// Password files are never shown, whatever the options say and in any letter case: every name
// that ends in ".htpasswd" (the pattern "**.htpasswd$", tested as the suffix it is, since a
// listing asks this for every entry).
const char htpasswd_suffix[] = ".htpasswd";

} // namespace

int hs_stat(hs_connection *conn, const char *path, struct file_info *filep) {
    if (filep == nullptr)
        return 0;
    if (path == nullptr) {
        filep->mem_data = nullptr;
        filep->mtime = 0;
        return 0;
    }
    size_t len = 0;
    filep->mem_data = open_from_memory(conn, path, &len);
    if (filep->mem_data != nullptr) {
        filep->size = (int64_t)len;
        filep->mtime = 0;
        return 1;
    }

    // An empty path (no document root) names no file: spared the system call.
    struct stat st;
    if (path[0] != '\0' && stat(path, &st) == 0) {
        filep->size = (int64_t)st.st_size;
        filep->mtime = st.st_mtime;
        filep->is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
        filep->is_regular = S_ISREG(st.st_mode) ? 1 : 0;
    } else {
        filep->mtime = 0;
        filep->is_regular = 0;
    }
    return filep->mem_data != nullptr || filep->mtime != 0;
}

int stat_for_answer(hs_connection *conn, const char *path, struct file_info *filep) {
    // Answered by its loop's thread: the thread's cache knows most paths already.
    if (conn != nullptr && answered_by_loop_thread(conn) && path != nullptr && path[0] == '/') {
        int known = file_cache_stat(conn, path, filep);
        if (known >= 0)
            return known;
    }
    return hs_stat(conn, path, filep);
}

int hs_fopen(hs_connection *conn, const char *path, const char *mode, struct file_info *filep) {
    if (filep == nullptr)
        return 0;
    if (path == nullptr || mode == nullptr) {
        filep->mem_data = nullptr;
        filep->stream = nullptr;
        return 0;
    }
    size_t len = 0;
    filep->mem_data = open_from_memory(conn, path, &len);
    if (filep->mem_data != nullptr) {
        filep->size = (int64_t)len;
        return 1;
    }
    filep->stream = fopen(path, mode);
    return filep->stream != nullptr;
}

int open_file_descriptor(hs_connection *conn, const char *path, struct file_info *filep) {
    filep->has_fd = 0;
    size_t len = 0;
    filep->mem_data = path != nullptr ? open_from_memory(conn, path, &len) : nullptr;
    if (filep->mem_data != nullptr) {
        filep->size = (int64_t)len;
        return 1;
    }
    if (path == nullptr)
        return 0;
    if (conn != nullptr && answered_by_loop_thread(conn) && filep->is_regular &&
        file_cache_open(conn, path, filep))
        return 1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    filep->fd = fd;
    filep->has_fd = 1;
    return 1;
}

void hs_fclose(struct file_info *filep) {
    if (filep != nullptr && filep->cached != nullptr)
        file_cache_release(filep); // the cache's descriptor stays open
    if (filep != nullptr && filep->has_fd) {
        close(filep->fd);
        filep->has_fd = 0;
    }
    if (filep != nullptr && filep->stream != nullptr) {
        fclose(filep->stream);
        filep->stream = nullptr;
    }
}

int must_hide_file(hs_context *ctx, const char *path) {
    if (path == nullptr)
        return 0;
    size_t path_len = strlen(path);
    const size_t suffix_len = sizeof(htpasswd_suffix) - 1;
    if (path_len >= suffix_len &&
        hs_strncasecmp(path + path_len - suffix_len, htpasswd_suffix, suffix_len) == 0)
        return 1;
    const char *pattern = ctx != nullptr ? ctx->config[HIDE_FILES_PATTERNS] : nullptr;
    if (pattern == nullptr)
        return 0;
    if (pattern_matches(pattern, path))
        return 1;
    // A directory is named with or without its trailing slash ("/dir" and "/dir/"); a pattern
    // written for one form must hide the other too.
    size_t len = path_len;
    while (len > 0 && path[len - 1] == '/')
        len--;
    char other[PATH_MAX_LEN + 2];
    if (len == 0 || len + 2 > sizeof(other))
        return 0;
    memcpy(other, path, len);
    other[len] = '\0';
    if (pattern_matches(pattern, other))
        return 1;
    other[len] = '/';
    other[len + 1] = '\0';
    return pattern_matches(pattern, other);
}

void fclose_on_exec(struct file_info *filep, hs_connection *conn) {
    if (filep == nullptr || filep->stream == nullptr)
        return;
    if (!set_cloexec(fileno(filep->stream)) && conn != nullptr)
        hs_cry(conn, "%s: fcntl(F_SETFD FD_CLOEXEC) failed: %s", "fclose_on_exec", strerror(errno));
}

int open_beside(hs_connection *conn, const char *path, const char *tag, char *tmp,
                size_t tmp_size) {
    static unsigned long counter;
    const char *slash = strrchr(path, '/');
    int dir_len = slash != nullptr ? (int)(slash - path) : 0;
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned long n = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
        if (hs_snprintf(conn, tmp, tmp_size, "%.*s/%s-%ld-%lu", dir_len, path, tag, (long)getpid(),
                        n) >= (int)tmp_size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // Created here and now, never a file that was there (a link, another request's file);
        // the mode is the one the file would have had if created directly (0666 less the umask).
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace tavrin
