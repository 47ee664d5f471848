// Message framing read from a raw head (RFC 9112 5, 6.1-6.3): the Content-Length and
// Transfer-Encoding fields and the field-line syntax that a proxy in front of the server could
// read differently, and absolute-form request targets (RFC 9112 3.2.2).
#include "http.h"

#include "../text/text.h"

#include <stdint.h>
#include <string.h>

namespace tavrin {

namespace {

// tchar of RFC 9110 5.6.2: the bytes of a field name.
bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool name_is(const char *name, size_t len, const char *want) {
    return strlen(want) == len && hs_strncasecmp(name, want, len) == 0;
}

// Trims optional white space from both ends of [*b, *e).
void trim(const char **b, const char **e) {
    while (*b < *e && is_ows(**b))
        (*b)++;
    while (*e > *b && is_ows((*e)[-1]))
        (*e)--;
}

// Content-Length = 1*DIGIT, also as a list of equal values (RFC 9110 8.6). 0 when sound, else
// the status: 411 when the value holds no digit at all, 400 for anything else.
int read_length(const char *b, const char *e, struct head_framing *out) {
    bool any_digit = false;
    for (const char *p = b; p < e; p++)
        if (*p >= '0' && *p <= '9')
            any_digit = true;
    if (!any_digit)
        return 411;
    while (b <= e) {
        const char *comma = static_cast<const char *>(memchr(b, ',', (size_t)(e - b)));
        const char *item_end = comma != nullptr ? comma : e;
        const char *ib = b, *ie = item_end;
        trim(&ib, &ie);
        if (ib == ie)
            return 400;
        int64_t value = 0;
        for (const char *p = ib; p < ie; p++) {
            if (*p < '0' || *p > '9')
                return 400; // "5abc", "+5", "-1", "5 5"
            int d = *p - '0';
            if (value > (INT64_MAX - d) / 10)
                return 400; // does not fit in int64
            value = value * 10 + d;
        }
        if (out->has_length && out->length != value)
            return 400; // two lengths that differ
        out->has_length = 1;
        out->length = value;
        if (comma == nullptr)
            break;
        b = comma + 1;
    }
    return 0;
}

// Transfer-Encoding = #transfer-coding; codings of several fields add up in order.
void read_codings(const char *b, const char *e, struct head_framing *out) {
    out->has_coding = 1;
    while (b < e) {
        const char *comma = static_cast<const char *>(memchr(b, ',', (size_t)(e - b)));
        const char *item_end = comma != nullptr ? comma : e;
        const char *ib = b, *ie = item_end;
        trim(&ib, &ie);
        if (ib < ie) { // empty list elements are allowed (RFC 9110 5.6.1)
            if (name_is(ib, (size_t)(ie - ib), "chunked")) {
                out->chunked_twice = out->chunked_twice || out->chunked_seen;
                out->chunked_seen = 1;
                out->chunked_last = 1;
            } else {
                out->other_coding = 1;
                out->chunked_last = 0;
            }
        }
        if (comma == nullptr)
            break;
        b = comma + 1;
    }
}

bool is_authority_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == ':' || c == '[' || c == ']';
}

} // namespace

int scan_head_framing(const char *head, int len, int strict, struct head_framing *out,
                      const char **why) {
    memset(out, 0, sizeof(*out));
    *why = "";
    const char *p = head, *end = head + len;
    // Leading blank lines are skipped, as the parser does.
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        p++;
    bool first_line = true, seen_host = false;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        const char *le = nl != nullptr ? nl : end;
        const char *line_end = le > p && le[-1] == '\r' ? le - 1 : le;
        const char *line = p;
        p = nl != nullptr ? nl + 1 : end;
        if (strict && memchr(line, '\r', (size_t)(line_end - line)) != nullptr) {
            *why = "bare CR in the head";
            return 400;
        }
        if (first_line) {
            first_line = false;
            continue;
        }
        if (line_end == line)
            break; // the empty line ending the head
        if (is_ows(*line)) {
            if (strict) {
                *why = "obsolete line folding";
                return 400;
            }
            continue;
        }
        const char *colon = static_cast<const char *>(memchr(line, ':', (size_t)(line_end - line)));
        if (strict) {
            if (colon == nullptr) {
                *why = "header line without a colon";
                return 400;
            }
            for (const char *q = line; q < colon; q++) {
                if (!is_tchar((unsigned char)*q)) {
                    *why = is_ows(*q) ? "white space before a colon" : "bad header name";
                    return 400;
                }
            }
            if (colon == line) {
                *why = "empty header name";
                return 400;
            }
            if (++out->header_lines > HS_MAX_HEADERS) {
                *why = "Request Header Fields Too Large";
                return 431;
            }
        }
        if (colon == nullptr)
            continue;
        size_t name_len = (size_t)(colon - line);
        const char *vb = colon + 1, *ve = line_end;
        trim(&vb, &ve);
        if (name_is(line, name_len, "Content-Length")) {
            int status = read_length(vb, ve, out);
            if (status != 0) {
                *why = "Bad Request";
                return status;
            }
        } else if (name_is(line, name_len, "Transfer-Encoding")) {
            read_codings(vb, ve, out);
        } else if (strict && name_is(line, name_len, "Host")) {
            if (seen_host) {
                *why = "more than one Host field";
                return 400;
            }
            seen_host = true;
        }
    }
    return 0;
}

int accept_absolute_form(hs_request_info *ri) {
    char *u = ri->uri;
    if (u == nullptr || u[0] == '/' || strcmp(u, "*") == 0)
        return 0;
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
    size_t k = 0;
    while ((u[k] >= 'a' && u[k] <= 'z') || (u[k] >= 'A' && u[k] <= 'Z') ||
           (k > 0 && ((u[k] >= '0' && u[k] <= '9') || u[k] == '+' || u[k] == '-' || u[k] == '.')))
        k++;
    if (k == 0 || strncmp(u + k, "://", 3) != 0)
        return 0; // not absolute-form: left to the target check
    if (!(k == 4 && hs_strncasecmp(u, "http", 4) == 0) &&
        !(k == 5 && hs_strncasecmp(u, "https", 5) == 0))
        return -1;
    size_t s = k + 3; // start of the authority
    size_t a = 0;
    while (u[s + a] != '\0' && u[s + a] != '/' && u[s + a] != '?') {
        if (!is_authority_char((unsigned char)u[s + a]))
            return -1; // userinfo ("@"), a fragment, or bytes no host has
        a++;
    }
    if (a == 0)
        return -1;
    // The authority moves two bytes down, which frees room for its terminator, for a '/' when
    // the path is empty, and for the name of a Host field in front of it ("Host" + NUL fits in
    // the five bytes of "http:").
    memmove(u + s - 2, u + s, a);
    char *authority = u + s - 2;
    authority[a] = '\0';
    char *rest = u + s + a;
    if (rest[0] != '/') {
        rest[-1] = '/';
        rest--;
    }
    ri->uri = rest;
    // RFC 9112 3.2.2: the target's authority replaces any Host field.
    bool replaced = false;
    for (int i = 0; i < ri->num_headers && i < HS_MAX_HEADERS; i++) {
        if (hs_strcasecmp(ri->http_headers[i].name, "Host") == 0) {
            ri->http_headers[i].value = authority;
            replaced = true;
        }
    }
    if (!replaced && ri->num_headers < HS_MAX_HEADERS) {
        memcpy(u, "Host", 5);
        ri->http_headers[ri->num_headers].name = u;
        ri->http_headers[ri->num_headers].value = authority;
        ri->num_headers++;
    }
    return 1;
}

} // namespace tavrin
