// WebSocket server seam. Not built yet: an upgrade request (version 13, checked by the
// dispatcher) is answered 501.
#include "websocket.h"

#include "../http/http.h"

namespace tavrin {

void handle_websocket_request(hs_connection *conn, const char *, int) {
    send_http_error(conn, 501, "%s", "Error: WebSocket is not supported");
}

} // namespace tavrin
