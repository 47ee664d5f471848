// WebDAV-style DELETE, MKCOL and OPTIONS, and the confinement rule of the write methods: they
// act only inside the document root, and never through a link at the place they act on.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "dav_text.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Directory levels a DELETE descends; deeper parts of a tree are left in place (and the DELETE
// reports failure). Each level holds one open directory.
constexpr int kMaxDeleteDepth = 256;

bool is_document_root(hs_connection *conn, const struct stat *st) {
    struct stat root;
    const char *name = conn->ctx->config[DOCUMENT_ROOT];
    return name != nullptr && stat(name, &root) == 0 && root.st_dev == st->st_dev &&
           root.st_ino == st->st_ino;
}

} // namespace

int path_is_inside_root(hs_connection *conn, const char *path) {
    const char *root = conn->ctx->config[DOCUMENT_ROOT];
    char *root_real = root != nullptr ? realpath(root, nullptr) : nullptr;
    char *probe = strdup(path);
    int inside = 0;
    if (root_real == nullptr || probe == nullptr)
        goto done;
    {
        size_t root_len = strlen(root_real);
        auto under_root = [&](const char *real) {
            return strncmp(real, root_real, root_len) == 0 &&
                   (real[root_len] == '\0' || real[root_len] == '/' || root_len == 1);
        };
        // The root itself (named with or without trailing slashes).
        char *self = realpath(path, nullptr);
        bool is_root = self != nullptr && strcmp(self, root_real) == 0;
        free(self);
        if (is_root) {
            inside = 1;
            goto done;
        }
        // Otherwise the nearest existing parent, with its links resolved, must lie in the root;
        // the last component is not resolved: the methods act on a link, not on its target.
        size_t len = strlen(probe);
        while (len > 1 && probe[len - 1] == '/')
            probe[--len] = '\0';
        for (;;) {
            char *slash = strrchr(probe, '/');
            if (slash == nullptr)
                break;
            if (slash == probe)
                slash[1] = '\0';
            else
                *slash = '\0';
            char *real = realpath(probe, nullptr);
            if (real != nullptr) {
                inside = under_root(real) ? 1 : 0;
                free(real);
                break;
            }
            if ((errno != ENOENT && errno != ENOTDIR) || slash == probe)
                break;
        }
    }
done:
    free(root_real);
    free(probe);
    return inside;
}

int remove_directory(hs_connection *conn, const char *dir) {
    struct level {
        DIR *d;
        char name[256]; // this directory's name in the level above
    };
    struct level *stack = static_cast<struct level *>(malloc(sizeof(*stack) * kMaxDeleteDepth));
    if (stack == nullptr)
        return 0;
    // Directories are opened relative to their parent and never through a link, so nothing
    // outside the tree can be reached and no cycle can be entered.
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    stack[0].d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (stack[0].d == nullptr) {
        if (fd >= 0)
            close(fd);
        free(stack);
        return 0;
    }
    int depth = 1;
    bool complete = true;
    while (depth > 0) {
        struct level *top = &stack[depth - 1];
        struct dirent *ent = readdir(top->d);
        if (ent == nullptr) {
            closedir(top->d);
            depth--;
            if (depth > 0 && unlinkat(dirfd(stack[depth - 1].d), top->name, AT_REMOVEDIR) != 0)
                complete = false;
            continue;
        }
        const char *name = ent->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        int dfd = dirfd(top->d);
        struct stat st;
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            hs_cry(conn, "%s: hs_stat(%s/%s) failed: %s", "remove_directory", dir, name,
                   strerror(errno));
            complete = false;
        } else if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(dfd, name, 0) != 0) // a link is removed itself
                complete = false;
        } else if (depth == kMaxDeleteDepth) {
            hs_cry(conn, "%s: %s: deeper than %d levels, left in place", "remove_directory", dir,
                   kMaxDeleteDepth);
            complete = false;
        } else {
            int child = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            DIR *d = child >= 0 ? fdopendir(child) : nullptr;
            if (d == nullptr) {
                if (child >= 0)
                    close(child);
                complete = false;
                continue;
            }
            stack[depth].d = d;
            snprintf(stack[depth].name, sizeof(stack[depth].name), "%s", name);
            depth++;
        }
    }
    free(stack);
    if (rmdir(dir) != 0)
        complete = false;
    return complete ? 1 : 0;
}

void delete_file(hs_connection *conn, const char *path) {
    struct file_info file = {};
    hs_stat(conn, path, &file);
    if (file.mem_data != nullptr) {
        send_http_error(conn, 405, "Error: Delete not possible\nDeleting %s is not supported",
                        path);
        return;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        send_http_error(conn, 404, "Error: Cannot delete file\nFile %s not found", path);
        return;
    }
    if (is_document_root(conn, &st) || !path_is_inside_root(conn, path)) {
        send_http_error(conn, 403, "Error: Delete not possible\nDeleting %s is not allowed", path);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (remove_directory(conn, path))
            send_http_error(conn, 204, "%s", "");
        else
            send_http_error(conn, 423, "Error: Cannot delete file\nremove(%s): %s", path,
                            strerror(errno));
        return;
    }
    if (faccessat(AT_FDCWD, path, W_OK, AT_SYMLINK_NOFOLLOW) != 0) {
        send_http_error(conn, 403, "Error: Delete not possible\nDeleting %s is not allowed", path);
        return;
    }
    if (unlink(path) == 0)
        send_http_error(conn, 204, "%s", "");
    else
        send_http_error(conn, 423, "Error: Cannot delete file\nremove(%s): %s", path,
                        strerror(errno));
}

void mkcol(hs_connection *conn, const char *path) {
    struct file_info file = {};
    if (!hs_stat(conn, path, &file))
        hs_cry(conn, "%s: hs_stat(%s) failed: %s", "mkcol", path, strerror(errno));
    if (file.mtime != 0) {
        send_http_error(conn, 405, "Error: mkcol(%s): %s", path, strerror(EEXIST));
        return;
    }
    // RFC 4918 9.3.1: a body this server does not understand gets 415. A body is what the
    // framing announces; bytes behind the head may be the next pipelined request.
    if (conn->req.body_length > 0 || body_is_chunked(conn)) {
        send_http_error(conn, 415, "Error: mkcol(%s): %s", path, strerror(EINVAL));
        return;
    }
    if (!path_is_inside_root(conn, path)) {
        send_http_error(conn, 403, "Error: mkcol(%s): %s", path, strerror(EACCES));
        return;
    }
    if (mkdir(path, 0755) == 0) {
        struct response_head h;
        init_response_head(&h, 201);
        h.content_length = 0;
        send_response_head(conn, &h);
        return;
    }
    int err = errno;
    if (err == EEXIST)
        send_http_error(conn, 405, "Error:mkcol(%s): %s", path, strerror(err));
    else if (err == EACCES)
        send_http_error(conn, 403, "Error: mkcol(%s): %s", path, strerror(err));
    else if (err == ENOENT || err == ENOTDIR) // RFC 4918 9.3.1: a parent is missing
        send_http_error(conn, 409, "Error: mkcol(%s): %s", path, strerror(err));
    else if (err == ENAMETOOLONG)
        send_http_error(conn, 414, "Error: mkcol(%s): %s", path, strerror(err));
    else
        send_http_error(conn, 500, "fopen(%s): %s", path, strerror(err));
}

void send_options(hs_connection *conn) {
    static const struct head_field fields[] = {{"Allow", dav_text::allow},
                                               {"DAV", dav_text::dav_class}};
    conn->req.force_close = 1;
    struct response_head h;
    init_response_head(&h, 200);
    h.layout = LAYOUT_CONNECTION_FIRST;
    h.fields = fields;
    h.num_fields = 2;
    send_response_head(conn, &h);
}

} // namespace tavrin
