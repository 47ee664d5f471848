// The counters' page at stats_uri: the server's counters in the Prometheus text format, for a
// balancer's health check and a monitor to scrape.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"

#include <string.h>

namespace tavrin {

namespace {

// The whole text is a little over 1.5 KB; this leaves room for counters of 20 digits each.
constexpr size_t kStatsPageSize = 4096;
// Room for the answer head in front of the body.
constexpr size_t kHeadRoom = 512;

} // namespace

int is_stats_request(const hs_connection *conn) {
    const char *uri = conn->ctx->settings.stats_uri;
    return uri != nullptr && *uri != '\0' && conn->request_info.uri != nullptr &&
           strcmp(conn->request_info.uri, uri) == 0;
}

void send_stats_page(hs_connection *conn) {
    const char *method = conn->request_info.request_method;
    if (strcmp(method, "HEAD") != 0 && strcmp(method, "GET") != 0) {
        // RFC 9110 15.5.6: a 405 lists what the resource does take.
        static const head_field allow = {"Allow", "GET, HEAD"};
        send_http_error_with_fields(conn, 405, &allow, 1, "%s method not allowed", method);
        return;
    }
    struct hs_stats stats;
    hs_get_stats(conn->ctx, &stats);
    // The head is encoded into the room in front of the body: one write for both.
    char buf[kHeadRoom + kStatsPageSize];
    size_t len = format_stats(&stats, buf + kHeadRoom, kStatsPageSize);
    if (len >= kStatsPageSize)
        len = kStatsPageSize - 1; // cannot happen with the counters there are; stays bounded
    static const char kType[] = "text/plain; version=0.0.4";
    static const head_field no_store = {"Cache-Control", "no-store"};
    struct response_head h;
    init_response_head(&h, 200);
    h.content_length = (int64_t)len;
    h.content_type = {kType, sizeof(kType) - 1};
    h.fields = &no_store;
    h.num_fields = 1;
    send_response(conn, &h, buf, kHeadRoom, len);
}

} // namespace tavrin
