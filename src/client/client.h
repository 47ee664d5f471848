// The HTTP client: connecting (plain or TLS), sending a request and reading the response head.
// hs_connect_client, hs_connect_client_verified, hs_download, hs_get_response and
// hs_close_connection are public (tavrin.h).
#pragma once

#include "../internal.h"

namespace tavrin {

// The all-zero context shared by every plain client connection (never written).
extern hs_context fake_ctx;

} // namespace tavrin
