// PROPFIND: the resource type, size and modification time of a resource, and of the entries of
// a directory one level down, as a multistatus document streamed while the directory is read.
#include "handlers.h"

#include "../http/http.h"
#include "../text/text.h"
#include "dav_text.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace tavrin {

namespace {

// The document goes out in pieces of this size; a directory of any size costs no more memory.
constexpr size_t kDocumentBuffer = 65536;

struct propfind_state {
    struct body_writer *w;
    const char *uri_link; // the request URI, encoded for a link
    size_t uri_link_len;
};

void print_props(struct body_writer *w, const char *link, size_t link_len, const char *name_link,
                 const struct file_info *info) {
    char date[64];
    time_t mtime = info->mtime;
    gmt_time_string(date, sizeof(date), &mtime);
    body_write(w, dav_text::response_start, sizeof(dav_text::response_start) - 1);
    body_write(w, link, link_len);
    if (name_link != nullptr)
        body_write(w, name_link, strlen(name_link));
    body_printf(w, dav_text::response_rest, info->is_dir ? dav_text::collection : "",
                (long long)info->size, date);
}

// A child's link is the request URI followed by its name, each segment percent-encoded: the
// "/" between segments stays, so that the link names the child (RFC 4918 8.3).
void print_dav_dir_entry(struct dir_entry *de, void *data) {
    struct propfind_state *state = static_cast<struct propfind_state *>(data);
    if (state->w->failed)
        return;
    char name_link[3 * 255 + 1];
    if (strlen(de->name) > 255)
        return; // cannot happen: a name has at most NAME_MAX bytes
    encode_uri_path(de->name, 0, name_link);
    print_props(state->w, state->uri_link, state->uri_link_len, name_link, &de->info);
}

} // namespace

void handle_propfind(hs_connection *conn, const char *path, struct file_info *filep) {
    const char *depth = get_header(conn, "Depth");
    // No Content-Length: the document is written while the directory is read.
    conn->req.force_close = 1;
    struct response_head h;
    init_response_head(&h, 207);
    h.layout = LAYOUT_CONNECTION_FIRST;
    h.content_type = {dav_text::propfind_type, sizeof(dav_text::propfind_type) - 1};
    send_response_head(conn, &h);

    const char *uri = conn->request_info.uri != nullptr ? conn->request_info.uri : "/";
    size_t link_len = 0;
    char *link = alloc_uri_path(uri, !conn->ctx->settings.decode_url, &link_len);
    char *buf = static_cast<char *>(malloc(kDocumentBuffer));
    if (link != nullptr && buf != nullptr) {
        struct body_writer w;
        body_writer_init(&w, conn, buf, kDocumentBuffer);
        body_write(&w, dav_text::document_start, sizeof(dav_text::document_start) - 1);
        print_props(&w, link, link_len, nullptr, filep);
        if (filep->is_dir && conn->ctx->settings.directory_listing &&
            (depth == nullptr || strcmp(depth, "0") != 0)) {
            struct propfind_state state = {&w, link, link_len};
            scan_directory(conn, path, &state, print_dav_dir_entry);
        }
        body_write(&w, dav_text::document_end, sizeof(dav_text::document_end) - 1);
        body_flush(&w);
    }
    free(buf);
    free(link);
}

} // namespace tavrin
