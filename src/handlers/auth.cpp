// HTTP Digest authentication (RFC 2617, qop "auth", MD5) against plain-text password files:
// which file guards a request, the check of the Authorization header, the 401 challenge with
// its nonce, and the public editor of password files.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"
#include "../text/text.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tavrin {

namespace {

enum {
    AUTH_LINE_SIZE = 552,    // a password-file line, 551 bytes and the terminator
    AUTH_HEADER_SIZE = 8192, // the copy of the Authorization header's parameters
    // Password files may include others; a file that includes itself (directly or through
    // others) would otherwise nest until the worker's stack is gone.
    MAX_INCLUDE_DEPTH = 8,
};

// The state of one authorize call, shared with the nested read_auth_file calls.
struct auth_check {
    hs_connection *conn;
    const char *username, *uri, *cnonce, *response, *qop, *nc, *nonce; // NULL when absent
    const char *domain;
    char line[AUTH_LINE_SIZE];
    const char *line_user, *line_domain, *line_ha1;
    int depth;   // include nesting of the file being read (0: the file authorize got)
    int found;   // an entry of this user and domain was read (in the current file or below)
    int gave_up; // the include bound was hit: nothing read after that counts
};

bool is_blank_or_control(unsigned char c) { return c <= ' ' || c == 0x7f; }

// The next line of an open password file into check->line; false at the end.
bool next_auth_line(struct file_info *filep, size_t *mem_pos, struct auth_check *check) {
    char *line = check->line;
    if (filep->mem_data != nullptr) {
        size_t size = (size_t)filep->size;
        if (*mem_pos >= size)
            return false;
        const char *start = filep->mem_data + *mem_pos;
        size_t left = size - *mem_pos;
        const char *lf = static_cast<const char *>(memchr(start, '\n', left));
        size_t len = lf != nullptr ? (size_t)(lf - start) + 1 : left;
        if (len > AUTH_LINE_SIZE - 1)
            len = AUTH_LINE_SIZE - 1; // a longer line continues as the next one
        memcpy(line, start, len);
        line[len] = '\0';
        *mem_pos += len;
        return true;
    }
    return filep->stream != nullptr && fgets(line, AUTH_LINE_SIZE, filep->stream) != nullptr;
}

// RFC 2617 3.2.2.1: response = MD5(HA1 ":" nonce ":" nc ":" cnonce ":" qop ":" HA2) with
// HA2 = MD5(method ":" uri).
int digest_matches(const struct auth_check *check) {
    const char *method = check->conn->request_info.request_method;
    if (method == nullptr || check->nonce == nullptr || check->cnonce == nullptr ||
        check->nc == nullptr || check->response == nullptr || check->qop == nullptr ||
        check->uri == nullptr || strlen(check->response) != 32)
        return 0;
    char ha2[33], expected[33];
    hs_md5(ha2, method, ":", check->uri, nullptr);
    hs_md5(expected, check->line_ha1, ":", check->nonce, ":", check->nc, ":", check->cnonce, ":",
           check->qop, ":", ha2, nullptr);
    return hs_strcasecmp(check->response, expected) == 0;
}

int read_auth_file(struct file_info *filep, struct auth_check *check) {
    int result = 0;
    size_t mem_pos = 0;
    while (!check->gave_up && next_auth_line(filep, &mem_pos, check)) {
        char *line = check->line;
        size_t len = strlen(line);
        while (len > 0 && is_blank_or_control((unsigned char)line[len - 1]))
            line[--len] = '\0';
        if (len == 0)
            continue;

        if (line[0] == ':') {
            if (line[1] == '#')
                continue;
            if (strncmp(line + 1, "include=", 8) == 0) {
                if (check->depth >= MAX_INCLUDE_DEPTH) {
                    hs_cry(check->conn, "%s: includes nested deeper than %d files: %s",
                           "read_auth_file", MAX_INCLUDE_DEPTH, line);
                    check->gave_up = 1;
                    return 0;
                }
                struct file_info inc = {};
                if (hs_fopen(check->conn, line + 9, "r", &inc)) {
                    int found_before = check->found;
                    check->found = 0;
                    check->depth++;
                    int inc_result = read_auth_file(&inc, check);
                    check->depth--;
                    hs_fclose(&inc);
                    // Only an include that held the user's entry says anything about it; one
                    // that does not know the user leaves the result as it was.
                    if (check->found)
                        result = inc_result;
                    check->found = check->found || found_before;
                } else {
                    hs_cry(check->conn, "%s: cannot open authorization file: %s", "read_auth_file",
                           line);
                }
                continue;
            }
            hs_cry(check->conn, "%s: syntax error in authorization file: %s", "read_auth_file",
                   line);
            continue;
        }

        char *colon1 = strchr(line, ':');
        char *colon2 = colon1 != nullptr ? strchr(colon1 + 1, ':') : nullptr;
        if (colon2 == nullptr) {
            hs_cry(check->conn, "%s: syntax error in authorization file: %s", "read_auth_file",
                   line);
            continue;
        }
        *colon1 = '\0';
        *colon2 = '\0';
        check->line_user = line;
        check->line_domain = colon1 + 1;
        check->line_ha1 = colon2 + 1;
        if (strcmp(check->line_user, check->username) == 0 &&
            strcmp(check->line_domain, check->domain) == 0) {
            check->found = 1;
            return digest_matches(check);
        }
    }
    return check->gave_up ? 0 : result;
}

// Whether a quoted value (s points behind its opening quote) has its closing quote: the first
// double quote that no backslash escapes, as skip_quoted takes it.
bool has_closing_quote(const char *s) {
    for (const char *q = strchr(s, '"'); q != nullptr; q = strchr(q + 1, '"'))
        if (q == s || q[-1] != '\\')
            return true;
    return false;
}

// Parses the parameters of a Digest header value (after "Digest ") in place; false for a
// malformed value (a quoted value without its closing quote).
bool parse_digest_params(char *s, struct auth_check *check) {
    for (;;) {
        while (*s == ' ' || *s == '\t')
            s++;
        char *name = skip_quoted(&s, "=", " ", 0);
        if (*name == '\0')
            break;
        char *value;
        if (*s == '"') {
            s++;
            if (!has_closing_quote(s))
                return false;
            value = skip_quoted(&s, "\"", " ", '\\');
            if (*s == ',')
                s++;
        } else {
            value = skip_quoted(&s, ", ", " ", 0);
        }
        if (strcmp(name, "username") == 0)
            check->username = value;
        else if (strcmp(name, "cnonce") == 0)
            check->cnonce = value;
        else if (strcmp(name, "response") == 0)
            check->response = value;
        else if (strcmp(name, "uri") == 0)
            check->uri = value;
        else if (strcmp(name, "qop") == 0)
            check->qop = value;
        else if (strcmp(name, "nc") == 0)
            check->nc = value;
        else if (strcmp(name, "nonce") == 0)
            check->nonce = value;
    }
    return true;
}

// A nonce is this context's when, unmasked, it is one of the numbers it handed out: from
// started_at on, one per challenge.
bool nonce_is_ours(hs_context *ctx, const char *nonce) {
    if (nonce == nullptr || *nonce < '0' || *nonce > '9')
        return false; // strtoull would take signs and white space
    errno = 0;
    char *end = nullptr;
    unsigned long long n = strtoull(nonce, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    pthread_mutex_lock(&ctx->context_mutex);
    uint64_t issued = ctx->nonces_issued;
    uint64_t mask = ctx->nonce_mask;
    pthread_mutex_unlock(&ctx->context_mutex);
    uint64_t value = (uint64_t)n ^ mask;
    uint64_t first = (uint64_t)ctx->started_at;
    return value >= first && value < first + issued;
}

// Nonces of servers that share digest_nonce_secret carry their own proof instead of depending
// on one context's state: the time they were made (milliseconds since the epoch, 16 hex
// digits) and an HMAC-SHA1 under the secret of that time and the realm (40 hex digits). Any
// server with the secret checks one alone; one older than digest_nonce_max_age_ms is stale.
constexpr size_t kNonceTimeHex = 16;
constexpr size_t kNonceTagHex = 40;
constexpr size_t kSignedNonceLen = kNonceTimeHex + kNonceTagHex;

// An empty secret is no secret (anyone could make its tags): it counts as unset.
bool signs_nonces(const hs_context *ctx) {
    const char *secret = ctx->settings.digest_nonce_secret;
    return secret != nullptr && *secret != '\0';
}

int64_t wall_clock_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void to_hex(const uint8_t *bytes, size_t n, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
}

// The tag of a nonce's time text (kNonceTimeHex digits) as hex, kNonceTagHex digits.
void nonce_tag(const hs_context *ctx, const char *time_hex, char *tag_hex) {
    const char *secret = ctx->settings.digest_nonce_secret;
    const char *realm =
        ctx->config[AUTHENTICATION_DOMAIN] != nullptr ? ctx->config[AUTHENTICATION_DOMAIN] : "";
    // "realm:time": a nonce of one realm proves nothing in another.
    char msg[512];
    int n = snprintf(msg, sizeof(msg), "%.*s:%.*s", 400, realm, (int)kNonceTimeHex, time_hex);
    uint8_t tag[20];
    hmac_sha1(secret, strlen(secret), msg, n > 0 ? (size_t)n : 0, tag);
    to_hex(tag, sizeof(tag), tag_hex);
}

void make_signed_nonce(const hs_context *ctx, int64_t now_ms, char out[kSignedNonceLen + 1]) {
    snprintf(out, kNonceTimeHex + 1, "%016llx", (unsigned long long)now_ms);
    nonce_tag(ctx, out, out + kNonceTimeHex);
    out[kSignedNonceLen] = '\0';
}

enum { NONCE_REFUSED, NONCE_STALE, NONCE_FRESH };

int signed_nonce_verdict(const hs_context *ctx, const char *nonce, int64_t now_ms) {
    if (strlen(nonce) != kSignedNonceLen)
        return NONCE_REFUSED;
    uint64_t made = 0;
    for (size_t i = 0; i < kNonceTimeHex; i++) {
        // The time as made: lower-case digits only.
        char c = nonce[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            return NONCE_REFUSED;
        made = made << 4 | (uint64_t)v;
    }
    char expected[kNonceTagHex];
    nonce_tag(ctx, nonce, expected);
    // Every byte is compared, so the time taken tells nothing about where a forgery differs.
    unsigned diff = 0;
    for (size_t i = 0; i < kNonceTagHex; i++)
        diff |= (unsigned)(expected[i] ^ nonce[kNonceTimeHex + i]);
    if (diff != 0)
        return NONCE_REFUSED;
    int64_t max_age = ctx->settings.digest_nonce_max_age_ms;
    if (max_age <= 0)
        return NONCE_FRESH; // 0: no age limit
    if (made > (uint64_t)INT64_MAX)
        return NONCE_STALE;
    // Another server's clock may run a little ahead: a nonce from the future is as old as it
    // is early.
    int64_t age = now_ms - (int64_t)made;
    if (age > max_age || age < -max_age)
        return NONCE_STALE;
    return NONCE_FRESH;
}

int nonce_verdict(hs_context *ctx, const char *nonce) {
    if (nonce == nullptr)
        return NONCE_REFUSED;
    if (signs_nonces(ctx))
        return signed_nonce_verdict(ctx, nonce, wall_clock_ms());
    return nonce_is_ours(ctx, nonce) ? NONCE_FRESH : NONCE_REFUSED;
}

// Set by authorize when the request proved its user with a nonce that had gone stale, and
// taken by the 401 challenge that follows on the same thread: its "stale=true" lets the client
// retry with the new nonce without asking its user again (RFC 2617 3.2.1).
thread_local bool stale_nonce_proved = false;

// RFC 2617 3.2.2: the digest-uri names the requested resource. The request target went
// through the query split, the optional decoding and the clean-up of dispatch, so the
// parameter goes through the same steps before the comparison.
bool digest_uri_is_request_target(hs_connection *conn, const char *digest_uri) {
    const hs_request_info *ri = &conn->request_info;
    if (digest_uri == nullptr || ri->uri == nullptr)
        return false;
    char target[PATH_MAX_LEN];
    size_t len = strlen(digest_uri);
    if (len >= sizeof(target))
        return false;
    memcpy(target, digest_uri, len + 1);
    char *query = strchr(target, '?');
    if (query != nullptr)
        *query++ = '\0';
    if ((query == nullptr) != (ri->query_string == nullptr))
        return false;
    if (query != nullptr && strcmp(query, ri->query_string) != 0)
        return false;
    if (conn->ctx->settings.decode_url) {
        int n = (int)strlen(target);
        if (hs_url_decode(target, n, target, n + 1, 0) < 0)
            return false;
    }
    remove_double_dots_and_double_slashes(target);
    remove_single_dot_segments(target);
    return strcmp(target, ri->uri) == 0;
}

// Any 64-bit value unique to the context serves; a random one keeps the nonces of different
// contexts (and of one context started again) apart.
uint64_t new_nonce_mask(hs_context *ctx) {
    uint64_t mask = 0;
    if (getrandom(&mask, sizeof(mask), GRND_NONBLOCK) != (ssize_t)sizeof(mask)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        mask = (uint64_t)(uintptr_t)ctx * 0x9e3779b97f4a7c15ULL ^ (uint64_t)ts.tv_nsec << 20 ^
               (uint64_t)ts.tv_sec;
    }
    return mask != 0 ? mask : 0x5bd1e9955bd1e995ULL;
}

// Refuses user and domain texts that could not be written back as one entry line.
bool is_entry_field(const char *s) {
    size_t len = 0;
    for (; s[len] != '\0'; len++)
        if ((unsigned char)s[len] < 0x20 || s[len] == 0x7f || s[len] == ':' || len >= 255)
            return false;
    return true;
}

// Reads one whole line (any length) with its line feed; false at the end of the file.
bool read_whole_line(FILE *fp, char **line, size_t *cap, ssize_t *len) {
    *len = getline(line, cap, fp);
    return *len > 0;
}

// Opens the password file for reading (creating it when missing) and holds an exclusive lock
// on it until it is closed. Editors that rewrite it under one shared temporary name take turns
// this way, and none bases its rewrite on content that another has just replaced: the lock is
// on the file's inode, so one that finds the name moved to a new inode while it waited opens
// that one. flock, unlike fcntl locks, also keeps threads of one process apart. The lock is
// not fair: an editor that waited on an inode another one has just replaced starts again, so
// editors of one process also take turns on edit_lock first; otherwise one of many threads can
// lose the race often enough to give up.
pthread_mutex_t edit_lock = PTHREAD_MUTEX_INITIALIZER;

int rewrite_entry(const char *fname, const char *tmp, const char *domain, const char *user,
                  const char *pass);

FILE *open_locked(const char *fname) {
    for (int attempt = 0; attempt < 100; attempt++) {
        FILE *fp = fopen(fname, "ae"); // the file need not exist yet
        if (fp == nullptr)
            return nullptr;
        fclose(fp);
        if ((fp = fopen(fname, "re")) == nullptr)
            return nullptr;
        int r;
        do {
            r = flock(fileno(fp), LOCK_EX);
        } while (r != 0 && errno == EINTR);
        struct stat held, named;
        if (r == 0 && fstat(fileno(fp), &held) == 0 && stat(fname, &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fp;
        fclose(fp);
        if (r != 0)
            return nullptr;
    }
    return nullptr;
}

} // namespace

int check_authorization(hs_connection *conn, const char *path, const struct file_info *known) {
    const char *const *config = conn->ctx->config;
    const char *uri = conn->request_info.uri != nullptr ? conn->request_info.uri : "";
    struct file_info file = {};
    bool matched = false;

    struct vec prefix, file_name;
    const char *list = config[PROTECT_URI];
    while ((list = next_option(list, &prefix, &file_name)) != nullptr) {
        if (strncmp(uri, prefix.ptr, prefix.len) != 0)
            continue;
        char name[PATH_MAX_LEN];
        hs_snprintf(conn, name, sizeof(name), "%.*s", (int)file_name.len,
                    file_name.ptr != nullptr ? file_name.ptr : "");
        if (!hs_fopen(conn, name, "r", &file)) {
            hs_cry(conn, "%s: cannot open %s: %s", "check_authorization", name, strerror(errno));
            return 0;
        }
        matched = true;
        break;
    }

    if (!matched) {
        if (config[GLOBAL_AUTH_FILE] != nullptr) {
            if (!hs_fopen(conn, config[GLOBAL_AUTH_FILE], "r", &file))
                return 0;
        } else if (path[0] == '\0') {
            return 1; // no document root: no directory, so no password file of one
        } else {
            // Only the directory of the requested file itself is looked at, never its parents.
            struct file_info dir = {};
            char name[PATH_MAX_LEN];
            bool is_dir = known != nullptr ? known->mtime != 0 && known->is_dir
                                           : hs_stat(conn, path, &dir) && dir.is_dir;
            size_t path_len = strlen(path);
            size_t dir_len = path_len;
            if (!is_dir) {
                dir_len = 0;
                for (size_t i = path_len; i-- > 1;)
                    if (path[i] == '/') {
                        dir_len = i;
                        break;
                    }
            }
            static const char file_name[] = "/.htpasswd";
            bool whole = dir_len + sizeof(file_name) <= sizeof(name);
            if (whole) {
                memcpy(name, path, dir_len);
                memcpy(name + dir_len, file_name, sizeof(file_name));
                // The loop's file cache may know that nothing is there (and since when).
                struct file_info absent = {};
                if (dir_len > 0 && answered_by_loop_thread(conn) &&
                    file_cache_stat(conn, name, &absent) == 0)
                    return 1;
                name[dir_len] = '\0'; // the directory alone, for its loop's memory
                if (dir_len > 0 && password_file_known_absent(conn, name))
                    return 1;
                memcpy(name + dir_len, file_name, sizeof(file_name));
            } else { // cut, as the formatter cuts it, and reported
                hs_snprintf(conn, name, sizeof(name), "%.*s%s", (int)dir_len, path, file_name);
            }
            if (!hs_fopen(conn, name, "r", &file)) {
                if (errno == ENOENT && whole && dir_len > 0) {
                    char dir[PATH_MAX_LEN];
                    memcpy(dir, path, dir_len);
                    dir[dir_len] = '\0';
                    note_password_file_absent(conn, dir, name);
                }
                return 1; // no password file guards the request
            }
        }
    }

    int authorized = authorize(conn, &file);
    hs_fclose(&file);
    return authorized;
}

int authorize(hs_connection *conn, struct file_info *filep) {
    const char *header = get_header(conn, "Authorization");
    if (header == nullptr || hs_strncasecmp(header, "Digest ", 7) != 0)
        return 0;

    char buf[AUTH_HEADER_SIZE];
    hs_snprintf(conn, buf, sizeof(buf), "%.*s", (int)(sizeof(buf) - 1), header + 7);

    struct auth_check check = {};
    check.conn = conn;
    stale_nonce_proved = false;
    if (!parse_digest_params(buf, &check))
        return 0;
    int nonce = nonce_verdict(conn->ctx, check.nonce);
    if (nonce == NONCE_REFUSED || check.username == nullptr)
        return 0;
    if (!digest_uri_is_request_target(conn, check.uri))
        return 0;
    check.domain = conn->ctx->config[AUTHENTICATION_DOMAIN];
    if (check.domain == nullptr)
        check.domain = "";
    if (!read_auth_file(filep, &check))
        return 0;
    if (nonce == NONCE_STALE) {
        // RFC 2617 3.2.1: stale only for a request whose digest is right for its nonce.
        stale_nonce_proved = true;
        return 0;
    }

    // Only a proven user is ever named: logs and CGI programs trust this field.
    free(conn->request_info.remote_user);
    conn->request_info.remote_user = hs_strdup(check.username);
    return 1;
}

int is_authorized_for_put(hs_connection *conn) {
    struct file_info file = {};
    const char *name = conn->ctx->config[PUT_DELETE_AUTH_FILE];
    if (name == nullptr || !hs_fopen(conn, name, "r", &file))
        return 0;
    int authorized = authorize(conn, &file);
    hs_fclose(&file);
    return authorized;
}

void send_authorization_request(hs_connection *conn) {
    hs_context *ctx = conn->ctx;
    time_t now = time(nullptr);
    bool stale = stale_nonce_proved;
    stale_nonce_proved = false;

    char nonce[kSignedNonceLen + 1];
    if (signs_nonces(ctx)) {
        make_signed_nonce(ctx, wall_clock_ms(), nonce);
    } else {
        uint64_t started = (uint64_t)ctx->started_at;
        pthread_mutex_lock(&ctx->context_mutex);
        if (ctx->nonces_issued == 0 && ctx->nonce_mask == 0)
            ctx->nonce_mask = new_nonce_mask(ctx);
        uint64_t n = ctx->nonces_issued++;
        uint64_t mask = ctx->nonce_mask;
        pthread_mutex_unlock(&ctx->context_mutex);
        snprintf(nonce, sizeof(nonce), "%lu", (unsigned long)((started + n) ^ mask));
    }

    conn->req.force_close = 1;
    const char *realm = ctx->config[AUTHENTICATION_DOMAIN];
    // The realm is an option value of any length: a long one is formatted on the heap.
    char mem[256];
    char *challenge = mem;
    if (alloc_printf(&challenge, sizeof(mem), "Digest qop=\"auth\", realm=\"%s\", nonce=\"%s\"%s",
                     realm != nullptr ? realm : "", nonce, stale ? ", stale=true" : "") < 0)
        return;
    const struct head_field authenticate = {"WWW-Authenticate", challenge};
    struct response_head h;
    init_response_head(&h, 401);
    h.layout = LAYOUT_CONNECTION_FIRST;
    h.date = now;
    h.content_length = 0;
    h.fields = &authenticate;
    h.num_fields = 1;
    send_response_head(conn, &h);
    if (challenge != mem)
        free(challenge);
}

extern "C" int hs_modify_passwords_file(const char *fname, const char *domain, const char *user,
                                        const char *pass) {
    if (pass != nullptr && *pass == '\0')
        pass = nullptr;
    if (fname == nullptr || domain == nullptr || user == nullptr || !is_entry_field(user) ||
        !is_entry_field(domain))
        return 0;

    char tmp[PATH_MAX_LEN + 8];
    int n = snprintf(tmp, sizeof(tmp), "%s.tmp", fname);
    if (n < 0 || (size_t)n >= sizeof(tmp))
        return 0;

    pthread_mutex_lock(&edit_lock);
    int replaced = rewrite_entry(fname, tmp, domain, user, pass);
    pthread_mutex_unlock(&edit_lock);
    return replaced;
}

namespace {

// Rewrites fname with the user's entry set to pass (removed when pass is NULL) through tmp;
// 1 when the new content replaced the file.
int rewrite_entry(const char *fname, const char *tmp, const char *domain, const char *user,
                  const char *pass) {
    FILE *fp = open_locked(fname);
    if (fp == nullptr)
        return 0;
    struct stat st;
    mode_t mode = fstat(fileno(fp), &st) == 0 ? (st.st_mode & 07777) : 0600;
    // Not through a link planted under the temporary name; the file keeps its permissions.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        if (fd >= 0)
            close(fd);
        fclose(fp);
        return 0;
    }
    fchmod(fd, mode);

    char ha1[33];
    if (pass != nullptr)
        hs_md5(ha1, user, ":", domain, ":", pass, nullptr);

    // Every line that is not this user's entry (other entries, comments, includes, blank and
    // malformed lines) is copied byte for byte: read_auth_file gives them meaning.
    bool found = false, ends_with_newline = true;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while (read_whole_line(fp, &line, &cap, &len)) {
        char u[256], d[256];
        if (sscanf(line, "%255[^:]:%255[^:]:%*s", u, d) == 2 && strcmp(u, user) == 0 &&
            strcmp(d, domain) == 0) {
            found = true;
            if (pass != nullptr)
                fprintf(out, "%s:%s:%s\n", user, domain, ha1);
            ends_with_newline = true;
            continue;
        }
        fwrite(line, 1, (size_t)len, out);
        ends_with_newline = line[len - 1] == '\n';
    }
    free(line);
    if (!found && pass != nullptr)
        fprintf(out, "%s%s:%s:%s\n", ends_with_newline ? "" : "\n", user, domain, ha1);

    bool read_ok = !ferror(fp);
    bool written = fflush(out) == 0 && !ferror(out) && fsync(fd) == 0;
    written = fclose(out) == 0 && written;
    // Readers open the file afresh for every request and must find either the old or the new
    // content, never a half-written one: one rename replaces it.
    bool replaced = read_ok && written && rename(tmp, fname) == 0;
    if (!replaced)
        remove(tmp);
    fclose(fp); // lets the next editor in
    return replaced ? 1 : 0;
}

} // namespace

} // namespace tavrin
