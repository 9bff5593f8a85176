// Serving until the process is told to stop: SIGINT or SIGTERM stop the server, join its
// threads and let the program return normally (no thread is left running while statics go).
#pragma once
#include <functional>
#include "web/server.h"

namespace canvass::web {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the mask,
// so only wait_for_stop_signal receives them. Call it first in main, before any thread starts.
void block_stop_signals();
// Waits for SIGINT or SIGTERM (blocked beforehand) and returns its number.
int wait_for_stop_signal();

// Starts the bound server on its own thread, waits with `wait` (by default for a stop signal),
// then stops and joins the server. Returns what `wait` returned.
int serve_until_stopped(Server& server, const std::function<int()>& wait = wait_for_stop_signal);

// The server's budget of request body bytes in flight (ServerOptions::body_budget_bytes) from the
// setting MAX_BODY_BYTES_IN_FLIGHT; unset or 0 gives four times the application's body cap. A
// value that is not a whole number of at least 0 stops the start-up (core::SettingError).
std::uint64_t body_budget_setting();

}  // namespace canvass::web
