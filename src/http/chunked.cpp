// The chunked transfer coding (RFC 9112 7.1): an incremental decoder that takes the framing
// bytes as they arrive and hands out the body, with bounds on size lines and trailers.
#include "http.h"

#include "../text/text.h"

#include <stdint.h>
#include <string.h>

namespace tavrin {

namespace {

// One framing byte (any state but CHUNK_DATA, CHUNK_DONE and CHUNK_ERROR).
void framing_byte(struct chunk_decoder *d, unsigned char c) {
    switch (d->state) {
    case CHUNK_SIZE_START:
    case CHUNK_SIZE: {
        int v = hex_value(c);
        if (v >= 0) {
            // The size must fit in int64: a longer size is an overflow, never a wrap.
            if (d->size > (INT64_MAX >> 4))
                d->state = CHUNK_ERROR;
            else {
                d->size = (d->size << 4) | v;
                d->state = CHUNK_SIZE;
            }
        } else if (d->state == CHUNK_SIZE_START) {
            d->state = CHUNK_ERROR; // " 5", "-1", ";x" and an empty line are not sizes
        } else if (c == ';') {
            d->state = CHUNK_EXT;
        } else if (c == ' ' || c == '\t') {
            d->state = CHUNK_SIZE_BWS;
        } else if (c == '\r') {
            d->state = CHUNK_SIZE_LF;
        } else {
            d->state = CHUNK_ERROR; // "0x5", "5xyz"...
        }
        break;
    }
    case CHUNK_SIZE_BWS:
        // chunk-ext = *( BWS ";" ...): white space may only lead to an extension.
        if (c == ';')
            d->state = CHUNK_EXT;
        else if (c != ' ' && c != '\t')
            d->state = CHUNK_ERROR;
        break;
    case CHUNK_EXT:
        // Extensions are skipped; a bare LF or a control byte ends nothing and is refused.
        if (c == '\r')
            d->state = CHUNK_SIZE_LF;
        else if ((c < 0x20 && c != '\t') || c == 0x7f)
            d->state = CHUNK_ERROR;
        break;
    case CHUNK_SIZE_LF:
        if (c != '\n')
            d->state = CHUNK_ERROR;
        else if (d->size == 0)
            d->state = CHUNK_TRAILER;
        else
            d->state = CHUNK_DATA;
        d->line_len = 0;
        break;
    case CHUNK_DATA_CR:
        d->state = c == '\r' ? CHUNK_DATA_LF : CHUNK_ERROR;
        break;
    case CHUNK_DATA_LF:
        d->state = c == '\n' ? CHUNK_SIZE_START : CHUNK_ERROR;
        d->size = 0;
        break;
    case CHUNK_TRAILER:
        d->state = c == '\r' ? CHUNK_END_LF : c == '\n' ? CHUNK_ERROR : CHUNK_TRAILER_LINE;
        break;
    case CHUNK_TRAILER_LINE:
        // Trailer fields are read and dropped.
        if (c == '\r')
            d->state = CHUNK_TRAILER_LF;
        else if (c == '\n')
            d->state = CHUNK_ERROR;
        break;
    case CHUNK_TRAILER_LF:
        d->state = c == '\n' ? CHUNK_TRAILER : CHUNK_ERROR;
        break;
    case CHUNK_END_LF:
        d->state = c == '\n' ? CHUNK_DONE : CHUNK_ERROR;
        break;
    default:
        d->state = CHUNK_ERROR;
        break;
    }
}

} // namespace

void chunk_decoder_init(struct chunk_decoder *d) { memset(d, 0, sizeof(*d)); }

size_t chunk_decode(struct chunk_decoder *d, const char *in, size_t in_len, size_t *used, char *out,
                    size_t out_len) {
    size_t i = 0, produced = 0;
    while (i < in_len && d->state != CHUNK_DONE && d->state != CHUNK_ERROR) {
        if (d->state == CHUNK_DATA) {
            size_t n = in_len - i;
            if ((int64_t)n > d->size)
                n = (size_t)d->size;
            if (n > out_len - produced)
                n = out_len - produced;
            if (n == 0)
                break; // out is full
            memcpy(out + produced, in + i, n);
            produced += n;
            i += n;
            chunk_data_taken(d, n);
            continue;
        }
        int trailer = d->state >= CHUNK_TRAILER && d->state <= CHUNK_END_LF;
        if (trailer ? ++d->trailer_len > MAX_CHUNK_TRAILER : ++d->line_len > MAX_CHUNK_LINE) {
            d->state = CHUNK_ERROR;
            break;
        }
        framing_byte(d, (unsigned char)in[i]);
        i++;
    }
    *used = i;
    return produced;
}

void chunk_data_taken(struct chunk_decoder *d, size_t n) {
    if (d->state != CHUNK_DATA)
        return;
    d->size -= (int64_t)n;
    if (d->size <= 0) {
        d->size = 0;
        d->state = CHUNK_DATA_CR;
    }
}

} // namespace tavrin
