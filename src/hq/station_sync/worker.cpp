/*
 * Runs the background pass over the active stations and holds the per-station lock that manual
 * sends also take. A pass handles one station at a time, first its admin copy and then its send,
 * and turns an exception in either step into an answer and a state entry, so the other stations
 * still get their turn. The worker's life hangs on two flags: _stop asks it to end, and the alive
 * flag tells when it has agreed to.
 */
#include <chrono>

#include "core/text.h"
#include "core/worker.h"
#include "fieldsync/worker.h"
#include "runtime/context.h"
#include "hq/admin_ingest/admin_ingest.h"
#include "platform/database/platform_db.h"
#include "hq/station_sync/station_sync.h"

namespace canvass::store::station_sync {
namespace {

std::string error_text(const std::exception& e) {
    std::string text = core::to_valid_utf8(e.what());
    return text.empty() ? "error" : text;
}

std::string first_200(const std::string& text) { return core::cut_code_points(text, 200); }

// The station's admin copy under its "admin-ingest:" lock; a failure is its answer and the
// station's admin_error.
Json admin_step(runtime::Context& ctx, StationSync& st, const StationRow& row) {
    try {
        return Json(admin_ingest::_locked(ctx, row, [&] { return admin_ingest::drain_all(ctx, row); }));
    } catch (const std::exception& e) {
        const std::string text = first_200(error_text(e));
        st._set(row.station_tid, Json{{"admin_error", text}});
        return Json{{"error", text}};
    }
}

// The station's send under its "station-sync:" lock; a failure is recorded whole as last_error.
Json send_step(runtime::Context& ctx, StationSync& st, const StationRow& row, const std::string& trigger) {
    try {
        // Checked before the lock is tried: a missing secret counts as skipped with ok true here,
        // while drain_station would report it as a failure.
        if (_sync(ctx).settings().SYNC_SECRET.empty()) return Json{{"ok", true}, {"skipped", NO_SECRET}};
        return _locked(ctx, row, [&] { return drain_station_all(ctx, row, 50, trigger); });
    } catch (const std::exception& e) {
        const std::string text = error_text(e);
        st._set(row.station_tid, Json{{"last_error", "worker: " + text}});
        return Json{{"ok", false}, {"error", first_200(text)}};
    }
}

std::vector<StationRow> active_stations(runtime::Context& ctx) {
    return ctx.state<Registry>().list_stations(StationFilters{.status = "active"});
}

}  // namespace

Json _locked(runtime::Context& ctx, const StationRow& row, const std::function<Json()>& fn) {
    Platform* platform = sync_state(ctx).platform.get();
    // Without the platform database nothing could keep other processes out, so this throws instead
    // of running `fn` unlocked.
    if (!platform) throw PlatformUnavailable();
    auto out = platform->try_locked("station-sync:" + row.station_tid, fn);
    if (!out) return Json{{"ok", true}, {"skipped", SENDING_ELSEWHERE}};
    return std::move(*out);
}

Json run_once(runtime::Context& ctx, const std::string& trigger) {
    auto& st = sync_state(ctx);
    Json out = Json::object();
    for (const auto& row : active_stations(ctx)) {
        // A failed copy comes back as an answer with `error`, so the send below still runs.
        Json admin = admin_step(ctx, st, row);
        Json answer = send_step(ctx, st, row, trigger);
        answer["admin"] = std::move(admin);
        out[row.code] = std::move(answer);
    }
    return out;
}

void admin_pass(runtime::Context& ctx) {
    auto& st = sync_state(ctx);
    for (const auto& row : active_stations(ctx)) admin_step(ctx, st, row);
}

bool start_worker(runtime::Context& ctx) {
    auto& st = sync_state(ctx);
    std::lock_guard lock(st._worker_lock);
    if (st._worker_alive && st._worker_alive->load()) return false;
    if (!store::configured()) return false;
    const auto poll = std::chrono::seconds(_sync(ctx).settings().POLL_SECONDS);
    // Cleared only after the alive check: clearing it while an old worker runs would cancel a stop
    // it has not seen yet. Until that worker ends, a new start returns false.
    st._stop = false;
    // Each worker captures its own flag, so one that is ending cannot mark its successor as dead.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto worker = std::make_shared<core::Worker>("station-sync", poll, [&ctx, &st, alive](core::Worker& w) {
        auto end_if_asked = [&] {
            if (!st._stop) return false;
            alive->store(false);
            w.stop();  // from its own thread: only sets the flag, so no wait follows
            return true;
        };
        // Asked before the pass, so a worker woken to stop does no more work, and again after it,
        // so a stop during the pass does not wait out the poll interval.
        if (end_if_asked()) return;
        // A pass never raises out of the loop: what went wrong per station is in the state.
        try {
            auto& fs = _sync(ctx);
            const bool online = fieldsync::is_online(fs).first;
            // Offline with a secret set, only the admin copy runs, so no send fails and no row is
            // backed off. Without a secret run_once is fine, as send_step skips the send.
            if (online || fs.settings().SYNC_SECRET.empty())
                run_once(ctx, "auto");
            else
                admin_pass(ctx);
        } catch (...) {
        }
        end_if_asked();
    });
    st._worker = worker;
    st._worker_alive = alive;
    ctx.app().own(worker);  // joined by the application before the platform and module state go
    worker->start();
    return true;
}

void stop_worker(runtime::Context& ctx) {
    auto& st = sync_state(ctx);
    // Set before the wake, or the woken loop could still find it false and carry on with a pass.
    st._stop = true;
    std::lock_guard lock(st._worker_lock);
    if (auto worker = st._worker.lock()) worker->wake();
}

bool worker_running(runtime::Context& ctx) {
    auto& st = sync_state(ctx);
    std::lock_guard lock(st._worker_lock);
    return st._worker_alive && st._worker_alive->load();
}

}  // namespace canvass::store::station_sync
