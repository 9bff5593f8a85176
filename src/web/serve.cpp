/*
 * Lets a program end on SIGINT or SIGTERM without a signal handler: both are masked, then
 * collected synchronously with sigwait by one thread. Serving is bracketed around whichever wait
 * function is given.
 */
#include "web/serve.h"

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <limits>

#include "core/settings.h"

namespace canvass::web {

namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void block_stop_signals() {
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop_signal() {
    const sigset_t set = stop_set();
    int number = 0;
    // sigwait returns an error number instead of setting errno; number is used only after a zero
    // result.
    while (sigwait(&set, &number) != 0) {
    }
    return number;
}

void read_server_settings(ServerOptions& options) {
    options.body_budget_bytes = static_cast<std::uint64_t>(
        core::setting_int_strict("MAX_BODY_BYTES_IN_FLIGHT", 0, 0, std::numeric_limits<std::int64_t>::max()));
    options.lent_threads_max = static_cast<std::size_t>(core::setting_int_strict("MAX_LENT_THREADS", 0, 0, 100000));
}

int serve_until_stopped(Server& server, const std::function<int()>& wait) {
    server.start();
    int result = 0;
    try {
        result = wait();
    } catch (...) {
        // Joins the serving threads before the exception leaves, just as on a normal return.
        server.stop();
        throw;
    }
    server.stop();
    return result;
}

}  // namespace canvass::web
