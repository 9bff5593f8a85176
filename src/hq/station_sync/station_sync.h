// The station sync: each polling station's outbox sent to the voting system in batches it
// acknowledges as a whole (delivered, retired, held, backed off or parked), the records of a
// batch read from the station's live tables, the "station-sync" worker that copies every active
// station for the admins and then sends it, each under a per-station lock shared by all
// processes, and the operator routes under /api/sync/stations.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fieldsync/batch.h"
#include "fieldsync/sync.h"
#include "platform/registry/registry.h"
#include "web/app.h"

namespace canvass::core {
class Worker;
}
namespace canvass::runtime {
class Context;
}

namespace canvass::store::station_sync {

using Json = nlohmann::ordered_json;

// The next-attempt time of a row the voting system refused for good.
inline constexpr const char* _PARKED = "2099-01-01T00:00:00Z";
inline constexpr const char* _NEVER_TRIED = "1970-01-01T00:00:00Z";
inline constexpr const char* NO_SECRET = "URNWELL_SYNC_SECRET is not set";
inline constexpr const char* SENDING_ELSEWHERE = "another process is sending this station";
// The most ids one IN list of a station read carries.
inline constexpr std::size_t IN_LIST_MAX = 500;

// The module state on the runtime::Context: the per-station worker state (station_tid -> its
// record; readers get copies), the platform database the locks are taken on, and the worker.
class StationSync {
public:
    explicit StationSync(std::shared_ptr<Platform> platform) : platform(std::move(platform)) {}

    // Merges `fields` (an object) into the station's record, creating it when missing.
    void _set(const std::string& tid, const Json& fields);
    // A copy of the station's record; an empty object when nothing was recorded.
    Json state_of(const std::string& tid) const;

    std::shared_ptr<Platform> platform;

    // The worker: a stop request, and the thread (owned by the application) with its liveness.
    std::atomic<bool> _stop{false};
    std::mutex _worker_lock;
    std::weak_ptr<core::Worker> _worker;
    std::shared_ptr<std::atomic<bool>> _worker_alive;

private:
    mutable std::mutex _state_lock;
    std::map<std::string, Json> _state;
};

// The module state; created on first use with the Context's platform database.
StationSync& sync_state(runtime::Context& ctx);
// The field sync's settings and functions, which this module shares.
fieldsync::FieldSync& _sync(runtime::Context& ctx);
// The current UTC time of the Context clock as "%Y-%m-%dT%H:%M:%SZ".
std::string _now(const runtime::Context& ctx);

// ---- Batch assembly (reads only) ----

struct Resolved {
    Json batch;                                   // canvassers, walklists, results, track_points, installs
    std::vector<std::int64_t> ok_ids;             // outbox ids that yielded a record, in row order
    std::vector<std::int64_t> orphan_ids;         // rows whose record is gone, in row order
    std::map<std::int64_t, std::string> row_install;  // result and track point rows: their phone ("" none)
    // Rows whose record no batch can carry (neither ok nor orphans), with the reason, in row order.
    std::vector<std::pair<std::int64_t, std::string>> unwritable;
    fieldsync::BatchText text;                    // the records of ok_ids as JSON text, in that order
};
// The records of the due outbox rows, read from the live tables (one IN-list read per kind).
Resolved _resolve(runtime::Context& ctx, StationDB& db, const std::vector<Row>& rows);
// The station's accounts the voting system has not taken yet, oldest first, at most `limit`:
// canvasser_tid, username, full_name, campaign_tid and the campaign's name as `campaign`.
// The accounts of `leave_out` (by canvasser_tid) are passed over.
std::vector<Json> _roster(runtime::Context& ctx, StationDB& db, std::int64_t limit,
                          const std::set<std::string>& leave_out = {});

// ---- The drain ----

// One batch of the station (limit 0: BATCH_SIZE): one of the six drain results. With `not_active`,
// the accounts in it ride along no more, and those the voting system answers as not activated
// yet are added to it.
Json drain_station(runtime::Context& ctx, const StationRow& row, std::int64_t limit = 0,
                   const std::string& trigger = "auto", std::set<std::string>* not_active = nullptr);
// Batches until one is not full, finds nothing, or fails; at most `max_batches`.
Json drain_station_all(runtime::Context& ctx, const StationRow& row, std::int64_t max_batches = 50,
                       const std::string& trigger = "auto");

// The due rows as read, for the marks: each applies only while the row is as read.
struct DueMark {
    std::int64_t id;
    sql::Value queued_at;
    sql::Value queue_rev;
    std::int64_t attempts;
};
// Backs the rows off after a failed send and ends the run of `batch_id` with `err`.
void _fail(runtime::Context& ctx, StationDB& db, const std::vector<DueMark>& rows, const std::string& batch_id,
           const std::string& err);

// ---- The worker ----

// `fn` under the station's "station-sync:" lock, or {"ok": true, "skipped": ...} at once when held.
Json _locked(runtime::Context& ctx, const StationRow& row, const std::function<Json()>& fn);
// One pass over every active station: code -> voting-system answer plus "admin".
Json run_once(runtime::Context& ctx, const std::string& trigger = "auto");
// The pass without the voting-system step: only the admin copy of every active station.
void admin_pass(runtime::Context& ctx);
// Starts the "station-sync" worker (owned by the application); false when one is alive or
// DATABASE_URL is empty. stop_worker asks it to end after its pass and returns at once.
bool start_worker(runtime::Context& ctx);
void stop_worker(runtime::Context& ctx);
bool worker_running(runtime::Context& ctx);

// ---- Status and operator routes ----

Json station_status(runtime::Context& ctx, const StationRow& row);
// "station_sync" under /api/sync/stations; creates the module state.
web::RouteGroup make_sync_stations_bp(runtime::Context& ctx, std::shared_ptr<Platform> platform);

}  // namespace canvass::store::station_sync
