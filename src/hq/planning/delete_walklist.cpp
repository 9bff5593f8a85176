// Deleting a walklist nobody has started, with its doors and their voters.
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "hq/planning/bulk.h"
#include "platform/database/platform_db.h"

namespace canvass::store::planning {

using field::Deny;

namespace {

constexpr const char* kRecorded = "Someone has already recorded results on this walklist, so it cannot be deleted.";
constexpr const char* kWalked = "Someone has already walked this walklist, so it cannot be deleted.";
// Each delete stands only while nothing refers to the walklist, so a result or a track point
// arriving after the counts leaves the walklist whole.
constexpr const char* kUnstarted =
    " AND NOT EXISTS (SELECT 1 FROM canvass_results WHERE walklist_id = ?)"
    " AND NOT EXISTS (SELECT 1 FROM track_points WHERE walklist_id = ?)";

long long delete_count(StationDB& db, const char* table, long long id) {
    const auto v = db.scalar(std::string("SELECT count(*) FROM ") + table + " WHERE walklist_id = ?", {id});
    return v && !v->is_null() ? v->as_int() : 0;
}

// The refusal for a walklist found started, or nothing.
const char* delete_started(StationDB& db, long long id) {
    if (delete_count(db, "canvass_results", id) > 0) return kRecorded;
    if (delete_count(db, "track_points", id) > 0) return kWalked;
    return nullptr;
}

// A delete that stopped after the station's batch (the process killed, the platform down) left
// the walklist's row in the admin copy, and nothing else ever takes it out: the admins would see
// the walklist for good. Sending the delete again takes it out, but only when this station's
// database once held the walklist (its outbox keeps every walklist it queued); a walklist that a
// linked station computer sent keeps its copy. Any error here is left for the next try.
void drop_left_over_copy(runtime::Context& ctx, StationDB& db, const std::string& station_tid, const std::string& tid) {
    try {
        if (!db.one("SELECT 1 FROM sync_outbox WHERE entity_type = 'walklist' AND entity_tid = ?", {tid})) return;
        if (!ctx.platform) return;
        ctx.platform->q("DELETE FROM field_walklists WHERE walklist_tid = $1 AND station_tid = $2", {tid, station_tid});
    } catch (const std::exception& e) {
        ctx.log_every().warning("bulk:delete_walklist",
                                std::string("the admin copy keeps a deleted walklist for now: ") + e.what());
    }
}

}  // namespace

web::Response delete_walklist(runtime::Context& ctx, web::Request& request, const std::string& tid) {
    field::_need(request, {"admin"});
    const BulkStation st = _station(ctx, request, nlohmann::json::object());
    StationDB& db = *st.db;
    const auto found = db.one("SELECT id FROM walklists WHERE walklist_tid = ?", {tid});
    if (!found) {
        drop_left_over_copy(ctx, db, st.row.station_tid, tid);
        throw Deny("Not found", 404);
    }
    const long long id = (*found)[0].as_int();
    if (const char* why = delete_started(db, id)) throw Deny(why, 409);
    const std::string guard = kUnstarted;
    db.batch({
        {"DELETE FROM voters WHERE address_id IN (SELECT id FROM addresses WHERE walklist_id = ?)" + guard, {id, id, id}},
        {"DELETE FROM addresses WHERE walklist_id = ?" + guard, {id, id, id}},
        {"DELETE FROM walklists WHERE id = ?" + guard, {id, id, id}},
    });
    if (db.one("SELECT id FROM walklists WHERE id = ?", {id})) {
        const char* why = delete_started(db, id);
        throw Deny(why ? why : kRecorded, 409);
    }
    try {
        if (!ctx.platform) throw PlatformUnavailable();
        ctx.platform->q("DELETE FROM field_walklists WHERE walklist_tid = $1", {tid});
    } catch (const std::exception& e) {
        ctx.log_every().warning("bulk:delete_walklist",
                                std::string("the admin copy keeps a deleted walklist for now: ") + e.what());
    }
    return web::Response::json(200, nlohmann::json{{"ok", true}});
}

}  // namespace canvass::store::planning
