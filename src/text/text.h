// Text utilities: comparison and search, bounded and allocating formatting, tokenizers and
// option lists, wildcard patterns, URL/form/cookie/Base64 codecs, MD5 and SHA-1.
#pragma once

#include "../internal.h"

#include <stdarg.h>
#include <stdint.h>

namespace tavrin {

// strings.cpp
// The byte at s, ASCII upper case folded to lower case (as an unsigned char value). Inline: the
// comparisons below call it for every byte of every header name, extension and pattern.
inline int lowercase(const char *s) {
    int c = (unsigned char)*s;
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}
// ASCII case-insensitive strcmp: <0, 0 or >0.
int hs_strcasecmp(const char *s1, const char *s2);
// hs_strncasecmp is public (tavrin.h).
// The first case-insensitive occurrence of small_str in big_str, or NULL.
const char *hs_strcasestr(const char *big_str, const char *small_str);
// A malloc'd copy of str, or NULL when out of memory.
char *hs_strdup(const char *str);
// Bounded formatting: the length written (cut to buflen - 1, always terminated; 0 for buflen 0);
// a cut or a formatter error is reported to conn's error log.
int hs_snprintf(hs_connection *conn, char *buf, size_t buflen, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int hs_vsnprintf(hs_connection *conn, char *buf, size_t buflen, const char *fmt, va_list ap);
// Formats into *buf (size bytes) when the text fits, else into a new malloc'd *buf that the
// caller frees (when *buf changed). Returns the length, or -1 when memory ran out.
int alloc_printf(char **buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int alloc_vprintf(char **buf, size_t size, const char *fmt, va_list ap);
// For formatters that cannot measure: grows a malloc'd *buf until the text fits. The length, or
// -1 with *buf NULL.
int alloc_vprintf2(char **buf, const char *fmt, va_list ap);
// Cuts the next token off *buf in place at one of delimiters (quotechar right before a
// delimiter escapes it), skips the white space after it and advances *buf. Returns the token
// (possibly empty); never NULL.
char *skip_quoted(char **buf, const char *delimiters, const char *whitespace, char quotechar);
// The next entry of a comma-separated list in *val, split at its first '=' into val and eq_val
// (eq_val may be NULL; its ptr is NULL without '='). Returns the rest of the list, NULL at its end.
const char *next_option(const char *list, struct vec *val, struct vec *eq_val);
// Formats a message into a caller's error buffer, cut to its size (nothing when it has none).
// Unlike hs_snprintf it reports nothing: client errors belong to the caller.
void put_message(char *ebuf, size_t ebuf_len, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// A formatter's result n (snprintf and the like) clamped to what a buffer of size bytes holds:
// 0 for an error, at most size - 1.
size_t held(int n, size_t size);
// Value of an ASCII hexadecimal digit, or -1 (codecs.cpp).
int hex_value(unsigned char c);
// True for the bytes isspace() takes in the C locale, whatever locale the application set.
bool is_space(char c);
// Reads a decimal number at *pp as scanf's %d/%ld would (leading white space, optional sign),
// with the magnitude clamped to limit so that hostile digit runs cannot overflow. True with *out
// set and *pp past the digits; false (nothing moved) when no digit follows.
bool scan_number(const char **pp, int64_t limit, int64_t *out);
// True when a boolean option's value (NULL: unset) is "yes" in any case.
bool option_is_yes(const char *value);

// pattern.cpp
// The number of bytes of str the pattern (pattern_len bytes, '|' alternatives) matches from
// its start, 0 for an empty match, -1 when it does not match.
int match_prefix(const char *pattern, int pattern_len, const char *str);
// True when the NUL-terminated pattern (an option value; NULL: none set) matches a non-empty
// start of text.
bool pattern_matches(const char *pattern, const char *text);

// codecs.cpp (hs_url_decode, hs_url_encode, hs_get_var, hs_get_var2, hs_get_cookie: tavrin.h)
// Base64 of src_len bytes into dst (room for 4 * ceil(src_len / 3) + 1), NUL-terminated.
void base64_encode(const unsigned char *src, int src_len, char *dst);
// Percent-encodes *src into dst (dst_len bytes, no terminator written): ASCII letters and digits
// and the bytes of keep stand as they are, every other byte becomes "%XX" (upper-case digits
// when upper). Stops before an escape that would not fit whole. Advances *src past what was
// encoded and returns the bytes written; **src is NUL when all of it was.
size_t percent_escape(const char **src, char *dst, size_t dst_len, const char *keep, bool upper);

// md5.cpp (hs_md5: tavrin.h)
struct md5_state {
    uint32_t count[2]; // bit count, low word first
    uint32_t abcd[4];  // chaining value
    uint8_t buf[64];   // pending block
};
// RFC 1321 MD5 in steps: init, append any number of times, finish writes the 16-byte digest.
void md5_init(md5_state *pms);
void md5_append(md5_state *pms, const uint8_t *data, int nbytes);
void md5_process(md5_state *pms, const uint8_t *data /*[64]*/); // one 64-byte block
void md5_finish(md5_state *pms, uint8_t digest[16]);

// sha1.cpp
struct SHA1_CTX {
    uint32_t state[5];
    uint32_t count[2]; // bit count, low word first
    uint8_t buffer[64];
};
// FIPS 180-1 SHA-1 in steps: init, update any number of times, final writes the 20-byte digest.
void SHA1Init(SHA1_CTX *context);
void SHA1Update(SHA1_CTX *context, const uint8_t *data, uint32_t len);
void SHA1Transform(uint32_t state[5], const uint8_t buffer[64]); // one 64-byte block
void SHA1Final(uint8_t digest[20], SHA1_CTX *context);
// RFC 2104 HMAC over SHA-1: the 20-byte tag of the len bytes of msg under key.
void hmac_sha1(const void *key, size_t key_len, const void *msg, size_t len, uint8_t tag[20]);

} // namespace tavrin
