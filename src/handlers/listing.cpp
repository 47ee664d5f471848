// Directory listing: the directory walker (also used by PROPFIND) and the generated HTML page,
// sortable by name, date or size through the query string, directories first.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"
#include "listing_page.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

namespace tavrin {

namespace {

// The page goes out in pieces of this size.
constexpr size_t kPageBuffer = 65536;

// Name copies live in blocks of this size (a name longer than a block gets one of its own), so
// that a large directory costs a few allocations rather than one per entry.
constexpr size_t kNameBlock = 65536;

struct name_block {
    struct name_block *next;
    size_t used, size;
    char bytes[1];
};

// The entries collected for one page; the page owns items and the name blocks.
struct dir_listing {
    struct dir_entry *items;
    int count;
    int capacity;
    struct name_block *names;
};

void free_listing(struct dir_listing *listing) {
    while (listing->names != nullptr) {
        struct name_block *next = listing->names->next;
        free(listing->names);
        listing->names = next;
    }
    free(listing->items);
    listing->items = nullptr;
    listing->count = 0;
}

const char *copy_name(struct dir_listing *listing, const char *name) {
    size_t len = strlen(name) + 1;
    struct name_block *b = listing->names;
    if (b == nullptr || b->size - b->used < len) {
        size_t size = len > kNameBlock ? len : kNameBlock;
        b = static_cast<struct name_block *>(malloc(sizeof(*b) + size));
        if (b == nullptr)
            return nullptr;
        b->next = listing->names;
        b->used = 0;
        b->size = size;
        listing->names = b;
    }
    char *copy = b->bytes + b->used;
    memcpy(copy, name, len);
    b->used += len;
    return copy;
}

void dir_scan_callback(struct dir_entry *de, void *data) {
    struct dir_listing *listing = static_cast<struct dir_listing *>(data);
    if (listing->items == nullptr || listing->count >= listing->capacity) {
        int capacity = listing->capacity * 2;
        void *grown = realloc(listing->items, (size_t)capacity * sizeof(*listing->items));
        if (grown == nullptr) {
            // Out of memory: what was collected is dropped, later entries start anew.
            free_listing(listing);
            return;
        }
        listing->items = static_cast<struct dir_entry *>(grown);
        listing->capacity = capacity;
    }
    const char *name = copy_name(listing, de->name);
    if (name == nullptr)
        return;
    listing->items[listing->count] = *de;
    listing->items[listing->count].name = name;
    listing->count++;
}

// hs_url_encode's encoding of a name (alphanumerics and "._-$,;~()" kept, lower-case hex), by
// table: a listing encodes every name. dst has room for three times the name.
struct name_encoding {
    bool keep[256];
    constexpr name_encoding() : keep() {
        for (int c = 0; c < 256; c++)
            keep[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        for (const char *p = "._-$,;~()"; *p != '\0'; p++)
            keep[(unsigned char)*p] = true;
    }
};
constexpr name_encoding kNameEncoding;

size_t encode_name(const char *name, char *dst) {
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
        if (kNameEncoding.keep[*p]) {
            dst[n++] = (char)*p;
        } else {
            dst[n++] = '%';
            dst[n++] = hex[*p >> 4];
            dst[n++] = hex[*p & 15];
        }
    }
    return n;
}

// Sort order from the query string: its first character picks the key, a second "d" reverses.
struct sort_order {
    char key;
    bool descending;

    // Directories before everything else in every order; then the key.
    bool operator()(const struct dir_entry *pa, const struct dir_entry *pb) const {
        const struct dir_entry &a = *pa, &b = *pb;
        if (a.info.is_dir != b.info.is_dir)
            return a.info.is_dir != 0;
        int c = 0;
        if (key == 'n') {
            c = strcmp(a.name, b.name);
        } else if (key == 'd' || key == 's') {
            int64_t x = key == 'd' ? (int64_t)a.info.mtime : a.info.size;
            int64_t y = key == 'd' ? (int64_t)b.info.mtime : b.info.size;
            c = x < y ? -1 : x > y ? 1 : 0;
            // Equal keys fall back to the name, so that the page is the same every time.
            if (c == 0)
                return strcmp(a.name, b.name) < 0;
        }
        return descending ? c > 0 : c < 0;
    }
};

size_t size_text(const struct file_info *info, char *buf, size_t len) {
    double s = (double)info->size;
    int n;
    if (info->is_dir)
        n = snprintf(buf, len, "%s", listing_page::directory_size);
    else if (info->size < 1024)
        n = snprintf(buf, len, "%d", (int)info->size);
    else if (info->size < 1048576)
        n = snprintf(buf, len, "%.1fk", s / 1024.0);
    else if (info->size < 1073741824)
        n = snprintf(buf, len, "%.1fM", s / 1048576.0);
    else
        n = snprintf(buf, len, "%.1fG", s / 1073741824.0);
    return n > 0 && (size_t)n < len ? (size_t)n : 0;
}

// Modification texts by the minute: entries made together share one conversion.
struct date_cache {
    time_t minute = -1;
    char text[64];
    size_t len = 0;
};

void date_text(struct date_cache *cache, time_t mtime) {
    time_t minute = mtime - (mtime % 60 + 60) % 60;
    if (minute != cache->minute) {
        struct tm tm;
        if (localtime_r(&mtime, &tm) == nullptr ||
            strftime(cache->text, sizeof(cache->text), listing_page::date_format, &tm) == 0)
            snprintf(cache->text, sizeof(cache->text), "%s", listing_page::unknown_date);
        cache->minute = minute;
        cache->len = strlen(cache->text);
    }
}

// A fixed piece of the page, without its terminator.
template <size_t N> void write_piece(struct body_writer *w, const char (&piece)[N]) {
    body_write(w, piece, N - 1);
}

// One table row; uri_link is the request URI already encoded for a link.
void print_dir_entry(struct body_writer *w, struct date_cache *dates, const char *uri_link,
                     size_t uri_link_len, const struct dir_entry *de) {
    char size[64], link[3 * 255 + 1];
    size_t size_len = size_text(&de->info, size, sizeof(size));
    size_t name_len = strlen(de->name);
    size_t link_len = name_len <= 255 ? encode_name(de->name, link) : 0;
    date_text(dates, de->info.mtime);
    write_piece(w, listing_page::row_start);
    body_write(w, uri_link, uri_link_len);
    body_write(w, link, link_len);
    if (de->info.is_dir)
        body_write(w, "/", 1);
    write_piece(w, listing_page::link_end);
    body_write_escaped(w, de->name);
    if (de->info.is_dir)
        body_write(w, "/", 1);
    write_piece(w, listing_page::date_start);
    body_write(w, dates->text, dates->len);
    write_piece(w, listing_page::size_start);
    body_write(w, size, size_len);
    write_piece(w, listing_page::row_end);
}

// The request URI encoded for links.
char *encoded_uri(hs_connection *conn, size_t *len) {
    const char *uri = conn->request_info.uri != nullptr ? conn->request_info.uri : "/";
    return alloc_uri_path(uri, !conn->ctx->settings.decode_url, len);
}

// The status of an entry of an open directory: relative to it, so that no path is resolved
// again for every entry, and asking only for what a listing shows (statx does less work for
// that than a full stat).
bool stat_entry(int dir_fd, const char *name, struct file_info *info) {
#ifdef STATX_BASIC_STATS
    struct statx sx;
    if (statx(dir_fd, name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE | STATX_MTIME, &sx) == 0) {
        info->size = (int64_t)sx.stx_size;
        info->mtime = (time_t)sx.stx_mtime.tv_sec;
        info->is_dir = S_ISDIR(sx.stx_mode) ? 1 : 0;
        return true;
    }
    if (errno != ENOSYS)
        return false;
#endif
    struct stat st;
    if (fstatat(dir_fd, name, &st, 0) != 0)
        return false;
    info->size = (int64_t)st.st_size;
    info->mtime = st.st_mtime;
    info->is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
    return true;
}

} // namespace

int scan_directory(hs_connection *conn, const char *dir, void *data,
                   void (*cb)(struct dir_entry *de, void *data)) {
    DIR *d = opendir(dir);
    if (d == nullptr)
        return 0;
    const bool from_memory = conn->ctx->callbacks.open_file != nullptr;
    char path[PATH_MAX_LEN];
    struct dirent *ent;
    while ((ent = readdir(d)) != nullptr) {
        const char *name = ent->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || must_hide_file(conn->ctx, name))
            continue;
        struct dir_entry de = {};
        de.conn = conn;
        de.name = name;
        bool found;
        if (from_memory) {
            // The application may serve any path from memory: ask with the full name.
            hs_snprintf(conn, path, sizeof(path), "%s%c%s", dir, '/', name);
            found = hs_stat(conn, path, &de.info) != 0;
        } else {
            found = stat_entry(dirfd(d), name, &de.info);
        }
        if (!found) {
            int err = errno;
            if (!from_memory)
                hs_snprintf(conn, path, sizeof(path), "%s%c%s", dir, '/', name);
            hs_cry(conn, "%s: hs_stat(%s) failed: %s", "scan_directory", path, strerror(err));
            de.info = {};
        }
        cb(&de, data);
    }
    closedir(d);
    return 1;
}

void handle_directory_request(hs_connection *conn, const char *dir) {
    struct dir_listing listing = {nullptr, 0, 128, nullptr};
    time_t now = time(nullptr);
    if (!scan_directory(conn, dir, &listing, dir_scan_callback)) {
        send_http_error(conn, 500, "Error: Cannot open directory\nopendir(%s): %s", dir,
                        strerror(errno));
        return;
    }

    const char *query = conn->request_info.query_string;
    struct sort_order order = {'n', false};
    if (query != nullptr) {
        order.key = query[0];
        order.descending = query[0] != '\0' && query[1] == 'd';
    }
    // The column links offer the reverse of the present order.
    char reverse = order.descending ? 'a' : 'd';

    // No Content-Length: the page is written while the entries are read.
    conn->req.force_close = 1;
    struct response_head h;
    init_response_head(&h, 200);
    h.layout = LAYOUT_CONNECTION_FIRST;
    h.date = now;
    h.cross_origin = 1;
    h.content_type = {listing_page::content_type, sizeof(listing_page::content_type) - 1};
    size_t uri_link_len = 0;
    char *uri_link = nullptr;
    if (send_response_head(conn, &h) > 0)
        uri_link = encoded_uri(conn, &uri_link_len);
    if (uri_link != nullptr) {
        char *buf = static_cast<char *>(malloc(kPageBuffer));
        if (buf != nullptr) {
            const char *uri = conn->request_info.uri != nullptr ? conn->request_info.uri : "/";
            struct body_writer writer, *w = &writer;
            struct date_cache dates;
            body_writer_init(w, conn, buf, kPageBuffer);
            write_piece(w, listing_page::start);
            body_write_escaped(w, uri);
            write_piece(w, listing_page::title_end);
            body_write_escaped(w, uri);
            body_printf(w, listing_page::table_start, reverse, reverse, reverse);
            write_piece(w, listing_page::row_start);
            body_write(w, uri_link, uri_link_len);
            write_piece(w, listing_page::parent_link);
            // The rows are sorted by reference: moving pointers is cheaper than moving records.
            const struct dir_entry **rows = static_cast<const struct dir_entry **>(
                malloc(sizeof(const struct dir_entry *) *
                       (size_t)(listing.count > 0 ? listing.count : 1)));
            if (rows != nullptr) {
                for (int i = 0; i < listing.count; i++)
                    rows[i] = &listing.items[i];
                std::sort(rows, rows + listing.count, order);
                for (int i = 0; i < listing.count && !w->failed; i++)
                    print_dir_entry(w, &dates, uri_link, uri_link_len, rows[i]);
                free(rows);
            }
            write_piece(w, listing_page::end);
            body_flush(w);
            free(buf);
        }
        free(uri_link);
    }
    free_listing(&listing);
}

} // namespace tavrin
