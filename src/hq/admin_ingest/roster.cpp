/*
 * Copies a station's canvassers to the platform database, going by a watermark kept in the
 * station's own sync_cursor table. Rows changed at or after the mark are read, upserted in one
 * platform transaction, and only then does the mark move to the newest change read. The warning
 * about keys held by another station and the UTC time text are shared with the batch copy.
 */
#include "hq/admin_ingest/roster.h"

#include "core/timefmt.h"
#include "runtime/context.h"
#include "hq/admin_ingest/state.h"
#include "hq/admin_ingest/writers.h"
#include "platform/database/platform_db.h"
#include "sql/pg.h"

namespace canvass::store::admin_ingest {
namespace {

constexpr const char* kWatermark = "admin_roster";

// A copied row never moves to another station: a key held by another station stays as stored.
constexpr const char* kUpsert =
    "INSERT INTO field_canvassers (canvasser_tid, station_tid, username, full_name, campaign_tid, county_code, "
    "constituency_code, ward_code, active, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
    "ON CONFLICT (canvasser_tid) DO UPDATE SET username = EXCLUDED.username, full_name = EXCLUDED.full_name, "
    "campaign_tid = EXCLUDED.campaign_tid, county_code = EXCLUDED.county_code, "
    "constituency_code = EXCLUDED.constituency_code, ward_code = EXCLUDED.ward_code, active = EXCLUDED.active, "
    "received_at = now() WHERE field_canvassers.station_tid = EXCLUDED.station_tid RETURNING canvasser_tid";

sql::PgValue pg(const sql::Value& v) { return pg_of(v); }

}  // namespace

// The warning's key names the station but not the kind, so canvassers, walklists and results of
// one station share it. Only the count and the first key are written.
void warn_held_elsewhere(runtime::Context& ctx, const std::string& tid, const std::string& kind,
                         const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    ctx.log_every().warning("admin-copy-foreign:" + tid,
                            "admin copy of station " + tid + ": " + std::to_string(keys.size()) + " " + kind +
                                " row(s) kept as stored because another station holds their keys (first: " +
                                keys.front() + ")");
}

std::string _now(const runtime::Context& ctx) { return core::format_utc_z(static_cast<double>(ctx.clock().now_seconds())); }

// With `full` the stored mark is not read, so it does not narrow the query, but it is still moved
// at the end.
int replicate_roster(runtime::Context& ctx, const StationRow& row, bool full) {
    Platform& platform = platform_of(ctx);
    platform.platform_ready();
    auto db = ctx.state<Registry>().db_for(row);
    std::string mark;
    if (!full) {
        if (auto v = db->scalar("SELECT value FROM sync_cursor WHERE name = ?", {kWatermark}); v && v->is_text())
            mark = v->as_text();
    }
    // The comparison includes the mark itself: a canvasser saved in the same second as the last
    // one read, but after that read, would be missed by a plain "greater than". The price is that
    // the newest rows are copied again each time, so the returned count can be above 0 with
    // nothing changed.
    const auto rows = db->query(
        "SELECT canvasser_tid, username, full_name, campaign_tid, county_code, constituency_code, ward_code, active, "
        "created_at, updated_at FROM canvassers WHERE updated_at >= ? ORDER BY updated_at",
        {mark});
    if (rows.empty()) return 0;
    std::vector<sql::PgParams> params;
    params.reserve(rows.size());
    std::string newest;
    for (const auto& r : rows) {
        const sql::Value& active = r["active"];
        // Any number other than 0 counts as active; null or text counts as inactive.
        const bool on = active.is_int() ? active.as_int() != 0 : (active.is_real() ? active.as_double() != 0 : false);
        // The order follows $1 to $10 of kUpsert. A missing full name is stored as empty text.
        params.push_back({pg(r["canvasser_tid"]), row.station_tid, pg(r["username"]),
                          sql::pg_storable_text(r["full_name"].opt_text().value_or("")), pg(r["campaign_tid"]),
                          pg(r["county_code"]),
                          pg(r["constituency_code"]), pg(r["ward_code"]), on, pg(r["created_at"])});
        const std::string at = r["updated_at"].opt_text().value_or("");
        if (at > newest) newest = at;
    }
    // Each row's own statement, in order, on one connection of one transaction: a canvasser read
    // twice ends as its last reading. A key another station holds is left as stored.
    std::vector<std::string> foreign;
    // When the key belongs to another station, the upsert's WHERE blocks the update and RETURNING
    // gives no row, which is how such a key is recognised.
    platform.tx([&](sql::PgConnection& c) {
        for (const auto& p : params)
            if (c.exec(kUpsert, p).rows.empty()) foreign.push_back(p[0].wire_text().value_or(""));
    });
    warn_held_elsewhere(ctx, row.station_tid, "canvasser", foreign);
    // Runs after the platform commit: if the copy fails, the old mark stays and the same rows are
    // read next time. Moved earlier, the mark could pass over canvassers that were never written.
    db->execute(
        "INSERT INTO sync_cursor (name, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        {kWatermark, newest, _now(ctx)});
    return static_cast<int>(rows.size());
}

}  // namespace canvass::store::admin_ingest
