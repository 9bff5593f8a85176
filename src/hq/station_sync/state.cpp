/*
 * Keeps each station's worker record in memory and looks up the objects the module shares. Writers
 * merge and readers copy under one mutex, so no reference into the map leaves the lock.
 */
#include "runtime/context.h"
#include "platform/database/platform_db.h"
#include "hq/station_sync/station_sync.h"

namespace canvass::store::station_sync {

void StationSync::_set(const std::string& tid, const Json& fields) {
    std::lock_guard lock(_state_lock);
    auto& record = _state[tid];
    if (!record.is_object()) record = Json::object();
    // Keys not in `fields` stay: a failed send sets online to false but leaves the earlier
    // last_ok.
    for (const auto& [key, value] : fields.items()) record[key] = value;
}

Json StationSync::state_of(const std::string& tid) const {
    std::lock_guard lock(_state_lock);
    const auto it = _state.find(tid);
    return it == _state.end() ? Json::object() : it->second;
}

StationSync& sync_state(runtime::Context& ctx) {
    if (auto* s = ctx.find_state<StationSync>()) return *s;
    return ctx.emplace_state<StationSync>(ctx.platform);
}

fieldsync::FieldSync& _sync(runtime::Context& ctx) { return ctx.state<fieldsync::FieldSync>(); }

std::string _now(const runtime::Context& ctx) { return fieldsync::_now(ctx.clock()); }

}  // namespace canvass::store::station_sync
