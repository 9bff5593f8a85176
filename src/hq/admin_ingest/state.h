// The admin copy's module state on the runtime::Context: its own hold on the platform database
// (the Context lets go of ctx.platform before module state), the per-station kick entries with
// their lock, and the copy threads it owns, stopped after their current batch and joined when
// the state goes.
#pragma once
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store::admin_ingest {

struct KickEntry {
    bool running = false;  // a copy thread runs for the station
    bool dirty = false;    // a kick came while it ran: one more pass
};

struct AdminIngest {
    explicit AdminIngest(std::shared_ptr<Platform> platform) : platform(std::move(platform)) {}
    ~AdminIngest();
    AdminIngest(const AdminIngest&) = delete;
    AdminIngest& operator=(const AdminIngest&) = delete;

    std::shared_ptr<Platform> platform;

    std::mutex _kick_lock;                                     // guards _kicks, its entries and threads
    std::map<std::string, std::shared_ptr<KickEntry>> _kicks;  // by station_tid, never removed
    struct Thread {
        std::thread t;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Thread> threads;
    std::atomic<bool> stopping{false};

    // Seams for tests: how a copy thread is started, a call at the start of every kick pass
    // (inside the station's lock), one between the read of a batch's records and their write, and
    // one between the read and the stamp.
    std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> fn) {
        return std::thread(std::move(fn));
    };
    std::function<void(const StationRow&)> on_kick_pass;
    std::function<void(const StationRow&)> before_write;
    std::function<void(const StationRow&)> before_stamp;
};

// The module state, created on first use (the headquarters loader creates it with the platform).
AdminIngest& admin_state(runtime::Context& ctx);
// The platform database the copy uses: the state's, else the Context's; PlatformUnavailable when none.
Platform& platform_of(runtime::Context& ctx);

}  // namespace canvass::store::admin_ingest
