// The admin copy: each polling station's outbox turned into rows of the platform database's
// field tables, in batches stamped only after the platform commit; a whole-station re-copy;
// the per-station lock every copy runs under; the background copy after new field work (kick)
// and the copy of every active station (sweep); and the admin route group with its copy routes
// and the admins' read routes (dashboards.h).
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "hq/admin_ingest/roster.h"
#include "hq/admin_ingest/writers.h"
#include "platform/registry/registry.h"
#include "web/app.h"

namespace canvass::store::admin_ingest {

using Json = nlohmann::json;

inline constexpr const char* SKIPPED = "another process is copying this station";

// One batch of at most `limit` unstamped outbox rows: {"copied", "roster", "more"}.
Json drain_admin(runtime::Context& ctx, const StationRow& row, int limit = BATCH);
// Batches until one is not full, at most `max_batches`: {"copied", "batches"}. With `stop`,
// no further batch starts once it is set.
Json drain_all(runtime::Context& ctx, const StationRow& row, int max_batches = 50,
               const std::atomic<bool>* stop = nullptr);
// The whole station again, outbox untouched: {"canvassers", "walklists", "results", "track_points"}.
Json backfill(runtime::Context& ctx, const StationRow& row);
// `fn` under the station's "admin-ingest:" lock, or {"skipped": SKIPPED} at once when held.
Json _locked(runtime::Context& ctx, const StationRow& row, const std::function<Json()>& fn);

// Copies the station in the background now (one thread per station at a time); returns at once.
void kick(runtime::Context& ctx, const StationRow& row);
// Every active station once, in name order: code -> its summary, skip or {"error"}.
Json sweep(runtime::Context& ctx);

// The admin group ("admin_v2" under /api/v2/admin) with the read and copy routes; creates the state.
web::RouteGroup make_admin_bp(runtime::Context& ctx, std::shared_ptr<Platform> platform);

}  // namespace canvass::store::admin_ingest
