// Custom error pages: the search of the error_pages directory for a page standing for a status
// (error404.*, error4xx.*, error.*, with each extension of index_files) and its delivery.
#include "handlers.h"

#include "../text/text.h"

#include <string.h>

namespace tavrin {

namespace {

// The extension of index_files that follows the dot at list[dot]: up to the next ',' or the end,
// at most 31 bytes. Returns its length and copies it, terminated, into ext[32].
size_t extension_after(const char *list, size_t dot, char ext[32]) {
    size_t n = 0;
    for (const char *p = list + dot + 1; *p != '\0' && *p != ',' && n < 31; p++)
        ext[n++] = *p;
    ext[n] = '\0';
    return n;
}

} // namespace

int send_error_page(hs_connection *conn, int status) {
    if (conn == nullptr || conn->ctx == nullptr || conn->req.serving_error_page)
        return 0;
    const char *dir = conn->ctx->config[ERROR_PAGES];
    const char *index_files = conn->ctx->config[INDEX_FILES];
    if (dir == nullptr || index_files == nullptr)
        return 0;
    // Statuses without a body (1xx, 204, 304) cannot carry a page: RFC 7230 section 3.3.3.
    if (status < 200 || status == 204 || status == 304)
        return 0;

    // The name part is cut to 8160 bytes, leaving room for any extension behind it.
    char path[IO_BUF_SIZE];
    const size_t name_size = IO_BUF_SIZE - 31;
    for (int form = 0; form < 3; form++) {
        switch (form) {
        case 0:
            hs_snprintf(conn, path, name_size, "%serror%03u.", dir, (unsigned)status);
            break;
        case 1:
            hs_snprintf(conn, path, name_size, "%serror%01uxx.", dir, (unsigned)status / 100);
            break;
        default:
            hs_snprintf(conn, path, name_size, "%serror.", dir);
            break;
        }
        size_t name_len = strnlen(path, name_size);
        for (size_t i = 0; index_files[i] != '\0'; i++) {
            if (index_files[i] != '.')
                continue;
            char ext[32];
            extension_after(index_files, i, ext);
            memcpy(path + name_len, ext, strlen(ext) + 1);
            struct file_info file = {};
            if (!hs_stat(conn, path, &file) || file.is_dir)
                continue;
            conn->req.serving_error_page = 1;
            handle_file_based_request(conn, path, &file);
            conn->req.serving_error_page = 0;
            return 1;
        }
    }
    return 0;
}

} // namespace tavrin
