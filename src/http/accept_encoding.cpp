// RFC 9110 12.5.3: whether an Accept-Encoding value takes the gzip coding.
#include "http.h"

#include "../text/text.h"

#include <stddef.h>

namespace tavrin {

// Walks the comma-separated list once, keeping the last verdict for gzip (or x-gzip) apart from
// the one for "*", and weighs them only at the end, so which of the two comes first does not
// matter.
bool accepts_gzip(const char *accept_encoding) {
    if (accept_encoding == nullptr)
        return false;
    int gzip_q = -1, any_q = -1; // -1: not named; 0: refused; 1: taken
    const char *p = accept_encoding;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        const char *name = p;
        while (*p != '\0' && *p != ',' && *p != ';' && *p != ' ' && *p != '\t')
            p++;
        size_t name_len = (size_t)(p - name);
        // Parameters: only q matters; "q=0", "q=0.0" ... refuse the coding.
        int q = 1;
        while (*p != '\0' && *p != ',') {
            while (*p == ' ' || *p == '\t' || *p == ';')
                p++;
            if ((p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
                p += 2;
                bool nonzero = false;
                // One digit from 1 to 9 is enough: "0.001" takes the coding, while "0.000" or an
                // empty q refuses it.
                for (; (*p >= '0' && *p <= '9') || *p == '.'; p++)
                    if (*p >= '1' && *p <= '9')
                        nonzero = true;
                q = nonzero ? 1 : 0;
            }
            while (*p != '\0' && *p != ',' && *p != ';')
                p++;
        }
        if ((name_len == 4 && hs_strncasecmp(name, "gzip", 4) == 0) ||
            (name_len == 6 && hs_strncasecmp(name, "x-gzip", 6) == 0))
            gzip_q = q;
        else if (name_len == 1 && name[0] == '*')
            any_q = q;
    }
    // A named gzip outranks the wildcard: "gzip;q=0, *" leaves gzip_q 0 and any_q 1, hence false.
    // With neither named, any_q is still -1, also false.
    return gzip_q >= 0 ? gzip_q > 0 : any_q > 0;
}

} // namespace tavrin
