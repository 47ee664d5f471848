// WebSocket: the server side of upgrades and frames, and the WebSocket client.
#pragma once

#include "../internal.h"

namespace tavrin {

// server.cpp: answers an upgrade request and runs the frame loop until the connection ends.
void handle_websocket_request(hs_connection *conn, const char *path, int is_script_resource);

} // namespace tavrin
