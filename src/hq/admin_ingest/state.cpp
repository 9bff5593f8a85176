/*
 * Ends the copy threads with the module state and finds the state and its platform database for
 * callers.
 */
#include "hq/admin_ingest/state.h"

#include "runtime/context.h"

namespace canvass::store::admin_ingest {

AdminIngest::~AdminIngest() {
    stopping = true;
    std::list<Thread> all;
    {
        std::lock_guard lock(_kick_lock);
        // Taken out under the lock but joined outside it, so a thread that needs _kick_lock to
        // finish cannot block the join.
        all.swap(threads);
    }
    for (auto& t : all)
        if (t.t.joinable()) t.t.join();
}

AdminIngest& admin_state(runtime::Context& ctx) {
    if (auto* s = ctx.find_state<AdminIngest>()) return *s;
    return ctx.emplace_state<AdminIngest>(ctx.platform);
}

Platform& platform_of(runtime::Context& ctx) {
    if (auto* s = ctx.find_state<AdminIngest>(); s && s->platform) return *s->platform;
    if (!ctx.platform) throw PlatformUnavailable();
    return *ctx.platform;
}

}  // namespace canvass::store::admin_ingest
