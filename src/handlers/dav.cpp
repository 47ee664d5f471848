// WebDAV-style methods seam (PUT, DELETE, MKCOL, PROPFIND, OPTIONS). Not built yet: each method
// is answered 501 with its name.
#include "handlers.h"

#include "../http/http.h"

namespace tavrin {

namespace {

void not_supported(hs_connection *conn) {
    const char *method = conn->request_info.request_method;
    send_http_error(conn, 501, "Error: %s is not supported", method != nullptr ? method : "");
}

} // namespace

void put_file(hs_connection *conn, const char *) { not_supported(conn); }
void delete_file(hs_connection *conn, const char *) { not_supported(conn); }
void mkcol(hs_connection *conn, const char *) { not_supported(conn); }
void handle_propfind(hs_connection *conn, const char *, struct file_info *) { not_supported(conn); }
void send_options(hs_connection *conn) { not_supported(conn); }

} // namespace tavrin
