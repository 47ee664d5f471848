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

// The entries collected for one page; the page owns items and every name copy.
struct dir_listing {
    struct dir_entry *items;
    int count;
    int capacity;
};

void free_listing(struct dir_listing *listing) {
    for (int i = 0; i < listing->count; i++)
        free((void *)listing->items[i].name);
    free(listing->items);
    listing->items = nullptr;
    listing->count = 0;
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
    char *name = hs_strdup(de->name);
    if (name == nullptr)
        return;
    listing->items[listing->count] = *de;
    listing->items[listing->count].name = name;
    listing->count++;
}

// Sort order from the query string: its first character picks the key, a second "d" reverses.
struct sort_order {
    char key;
    bool descending;

    // Directories before everything else in every order; then the key.
    bool operator()(const struct dir_entry &a, const struct dir_entry &b) const {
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

void size_text(const struct file_info *info, char *buf, size_t len) {
    double s = (double)info->size;
    if (info->is_dir)
        snprintf(buf, len, "%s", listing_page::directory_size);
    else if (info->size < 1024)
        snprintf(buf, len, "%d", (int)info->size);
    else if (info->size < 1048576)
        snprintf(buf, len, "%.1fk", s / 1024.0);
    else if (info->size < 1073741824)
        snprintf(buf, len, "%.1fM", s / 1048576.0);
    else
        snprintf(buf, len, "%.1fG", s / 1073741824.0);
}

// Modification texts by the minute: entries made together share one conversion.
struct date_cache {
    time_t minute = -1;
    char text[64];
};

const char *date_text(struct date_cache *cache, time_t mtime) {
    time_t minute = mtime - (mtime % 60 + 60) % 60;
    if (minute != cache->minute) {
        struct tm tm;
        if (localtime_r(&mtime, &tm) == nullptr ||
            strftime(cache->text, sizeof(cache->text), listing_page::date_format, &tm) == 0)
            snprintf(cache->text, sizeof(cache->text), "%s", listing_page::unknown_date);
        cache->minute = minute;
    }
    return cache->text;
}

// One table row; uri_link is the request URI already encoded for a link.
void print_dir_entry(struct body_writer *w, struct date_cache *dates, const char *uri_link,
                     size_t uri_link_len, const struct dir_entry *de) {
    char size[64], link[3 * 255 + 1];
    size_text(&de->info, size, sizeof(size));
    const char *slash = de->info.is_dir ? "/" : "";
    body_write(w, listing_page::row_start, sizeof(listing_page::row_start) - 1);
    body_write(w, uri_link, uri_link_len);
    hs_url_encode(de->name, link, sizeof(link)); // room for any name of NAME_MAX bytes
    body_write(w, link, strlen(link));
    body_write(w, slash, strlen(slash));
    body_write(w, listing_page::link_end, sizeof(listing_page::link_end) - 1);
    body_write_escaped(w, de->name);
    body_write(w, slash, strlen(slash));
    body_printf(w, listing_page::row_end, date_text(dates, de->info.mtime), size);
}

// The request URI encoded for links.
char *encoded_uri(hs_connection *conn, size_t *len) {
    const char *uri = conn->request_info.uri != nullptr ? conn->request_info.uri : "/";
    return alloc_uri_path(uri, !option_is_yes(conn->ctx->config[DECODE_URL]), len);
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
            // Relative to the open directory: no path to resolve again for every entry.
            struct stat st;
            found = fstatat(dirfd(d), name, &st, 0) == 0;
            if (found) {
                de.info.size = (int64_t)st.st_size;
                de.info.mtime = st.st_mtime;
                de.info.is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
            }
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
    struct dir_listing listing = {nullptr, 0, 128};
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

    char date[64];
    gmt_time_string(date, sizeof(date), &now);
    conn->force_close = 1;
    conn->status_code = 200;
    hs_printf(conn, listing_page::head, date);

    const char *method = conn->request_info.request_method;
    size_t uri_link_len = 0;
    char *uri_link = nullptr;
    if (method == nullptr || strcmp(method, "HEAD") != 0)
        uri_link = encoded_uri(conn, &uri_link_len);
    if (uri_link != nullptr) {
        char *buf = static_cast<char *>(malloc(kPageBuffer));
        if (buf != nullptr) {
            const char *uri = conn->request_info.uri != nullptr ? conn->request_info.uri : "/";
            struct body_writer writer, *w = &writer;
            struct date_cache dates;
            body_writer_init(w, conn, buf, kPageBuffer);
            body_write(w, listing_page::start, sizeof(listing_page::start) - 1);
            body_write_escaped(w, uri);
            body_write(w, listing_page::title_end, sizeof(listing_page::title_end) - 1);
            body_write_escaped(w, uri);
            body_printf(w, listing_page::table_start, reverse, reverse, reverse);
            body_write(w, listing_page::row_start, sizeof(listing_page::row_start) - 1);
            body_write(w, uri_link, uri_link_len);
            body_write(w, listing_page::parent_link, sizeof(listing_page::parent_link) - 1);
            if (listing.count > 0) {
                std::sort(listing.items, listing.items + listing.count, order);
                for (int i = 0; i < listing.count && !w->failed; i++)
                    print_dir_entry(w, &dates, uri_link, uri_link_len, &listing.items[i]);
            }
            body_write(w, listing_page::end, sizeof(listing_page::end) - 1);
            body_flush(w);
            free(buf);
        }
        free(uri_link);
    }
    free_listing(&listing);
}

} // namespace tavrin
