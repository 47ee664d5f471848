// The error log's entry points, declared below every subsystem so that all of them, text/ and
// http/ included, can report through it without including anything above them. Defined in
// engine/log.cpp.
#pragma once

#include "internal.h"

namespace tavrin {

// Writes one error-log line for conn: to the log_message callback when it takes it (returns
// non-zero), else to error_log_file. A NULL conn or a connection without context is ignored.
void hs_cry(hs_connection *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A zeroed connection record whose only set field is ctx, for reports that concern a context
// but no connection. Each call hands out a record of the calling thread's own.
hs_connection *fc(hs_context *ctx);

} // namespace tavrin
