// CGI seam. Not built yet: a script is answered 500 naming the program that was not run.
#include "handlers.h"

#include "../http/http.h"

namespace tavrin {

void handle_cgi_request(hs_connection *conn, const char *prog) {
    send_http_error(conn, 500, "Error: CGI is not supported: cannot run %s",
                    prog != nullptr ? prog : "");
}

} // namespace tavrin
