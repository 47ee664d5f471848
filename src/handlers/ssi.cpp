// Server-side includes seam. Not built yet: a page with includes is answered 500.
#include "handlers.h"

#include "../engine/engine.h"
#include "../http/http.h"

namespace tavrin {

// The real page-with-includes answer writes a 200 head without Content-Length (force_close),
// must record status_code 200 for end_request and the access log, and then calls send_ssi_file.
void handle_ssi_file_request(hs_connection *conn, const char *, struct file_info *) {
    send_http_error(conn, 500, "%s", "Error: server-side includes are not supported");
}

void send_ssi_file(hs_connection *conn, const char *path, struct file_info *, int) {
    // Reached only once includes exist; until then nothing is written into the page.
    hs_cry(conn, "send_ssi_file: server-side includes are not supported: %s",
           path != nullptr ? path : "");
}

} // namespace tavrin
