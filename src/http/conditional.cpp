// RFC 9110 section 13: the preconditions of a request (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range) against the validators of a representation.
#include "http.h"

#include "../text/text.h"

#include <string.h>
#include <time.h>

namespace tavrin {

namespace {

// The opaque part of an entity tag at p (a quoted string, with an optional "W/" in front):
// sets *tag, *tag_len and *weak and returns the position after it, or NULL when p holds none.
const char *next_entity_tag(const char *p, const char **tag, size_t *tag_len, bool *weak) {
    *weak = false;
    if (p[0] == 'W' && p[1] == '/') {
        *weak = true;
        p += 2;
    }
    if (*p != '"')
        return nullptr;
    const char *end = strchr(p + 1, '"');
    if (end == nullptr)
        return nullptr;
    *tag = p;
    *tag_len = (size_t)(end + 1 - p);
    return end + 1;
}

// RFC 9110 13.1.1: an If-Match list ("*" or entity tags) matches when one of its tags equals
// the file's under the strong comparison (a weak tag never does). Letter case is ignored, as
// for If-None-Match.
bool if_match_passes(const char *list, const char *etag) {
    size_t etag_len = strlen(etag);
    const char *p = list;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        if (*p == '\0')
            return false;
        if (*p == '*')
            return true;
        const char *tag;
        size_t tag_len;
        bool weak;
        p = next_entity_tag(p, &tag, &tag_len, &weak);
        if (p == nullptr)
            return false;
        if (!weak && tag_len == etag_len && hs_strncasecmp(tag, etag, etag_len) == 0)
            return true;
    }
}

} // namespace

int evaluate_preconditions(const hs_connection *conn, const char *etag, time_t mtime) {
    // A representation whose time is 0 (an in-memory file) has no date to compare: the date
    // conditions do not apply to it.
    bool has_date = mtime != 0;

    // RFC 9110 13.2.2: If-Match, else If-Unmodified-Since; then If-None-Match, else
    // If-Modified-Since. A condition whose date cannot be read is ignored.
    const char *im = get_header(conn, "If-Match");
    const char *ius = get_header(conn, "If-Unmodified-Since");
    if (im != nullptr) {
        if (!if_match_passes(im, etag))
            return 412;
    } else if (ius != nullptr && has_date) {
        time_t t = http_date_to_time(ius);
        if (t != 0 && mtime > t)
            return 412;
    }

    const char *inm = get_header(conn, "If-None-Match");
    const char *ims = get_header(conn, "If-Modified-Since");
    if (inm != nullptr)
        return hs_strcasecmp(etag, inm) == 0 ? 304 : 0;
    if (ims != nullptr && has_date) {
        time_t t = http_date_to_time(ims);
        if (t != 0 && mtime <= t)
            return 304;
    }
    return 0;
}

bool if_range_matches(const char *value, const char *etag, time_t mtime) {
    while (*value == ' ' || *value == '\t')
        value++;
    if (value[0] == '"' || (value[0] == 'W' && value[1] == '/')) {
        const char *tag;
        size_t tag_len;
        bool weak;
        const char *end = next_entity_tag(value, &tag, &tag_len, &weak);
        if (end == nullptr || weak)
            return false;
        while (*end == ' ' || *end == '\t')
            end++;
        return *end == '\0' && tag_len == strlen(etag) && hs_strncasecmp(tag, etag, tag_len) == 0;
    }
    // A representation without a modification time (an in-memory file) has none a date could
    // name.
    return mtime != 0 && http_date_to_time(value) == mtime;
}

} // namespace tavrin
