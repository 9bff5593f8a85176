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

// The server's settings from the environment, into `options`: MAX_BODY_BYTES_IN_FLIGHT, the budget
// of request body bytes in flight (body_budget_bytes; unset or 0 gives four times the
// application's body cap), and MAX_LENT_THREADS, the most threads lent at once to busy event
// loops (lent_threads_max; unset or 0 gives sixteen times the server's threads). A value that is
// not a whole number in range stops the start-up (core::SettingError).
void read_server_settings(ServerOptions& options);

}  // namespace canvass::web
