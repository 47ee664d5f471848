// Directory listing seam. Not built yet: a listing is answered 501.
#include "handlers.h"

#include "../http/http.h"

namespace tavrin {

void handle_directory_request(hs_connection *conn, const char *) {
    send_http_error(conn, 501, "%s", "Error: directory listing is not supported");
}

} // namespace tavrin
