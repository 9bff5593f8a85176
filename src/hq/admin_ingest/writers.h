// The admin copy's station reads and platform writers: what is read of a station's results,
// walklists and track points, and how each batch of them is upserted into the platform's field
// tables inside the caller's transaction. One statement per writer and batch; the rows take
// effect as if written one after another in the order given.
#pragma once
#include <string>
#include <vector>

#include "sql/pg.h"
#include "platform/stations/station_db.h"

namespace canvass::store::admin_ingest {

// Rows per copy batch and per backfill page.
inline constexpr int BATCH = 500;

// Station reads; callers append their WHERE / ORDER BY / LIMIT clauses (aliases cr, w, t).
extern const std::string _RESULT_SQL;
extern const std::string _WALKLIST_SQL;
extern const std::string _TRACK_SQL;

// `n` question marks joined by commas ("?,?,?"); empty for 0 or less.
std::string _ph(long long n);

// Each writer returns the keys of the rows it left as stored because another station holds
// that key (a copied row never moves to another station). Nothing is sent for an empty list.
// Results: a stored copy with a later device time (`canvassed_at`, as text) stays as it is.
std::vector<std::string> _put_results(sql::PgConnection& c, const std::string& tid, const std::vector<Row>& rows);
// Walklists: every copy replaces the last one.
std::vector<std::string> _put_walklists(sql::PgConnection& c, const std::string& tid, const std::vector<Row>& rows);
// Track points: a point already stored (station, canvasser, time) stays; keyed by station, so
// never another station's.
void _put_tracks(sql::PgConnection& c, const std::string& tid, const std::vector<Row>& rows);

// Of the walklists read for a copy (`read`), the walklist_tids of those the station no longer
// holds as read: no row of `held` (the station's `id, walklist_tid`, read after the copy was
// written) has their id and walklist_tid.
std::vector<sql::PgValue> _deleted_walklists(const std::vector<Row>& read, const std::vector<Row>& held);

// A station value as a platform parameter (null, whole number, real or text).
sql::PgValue pg_of(const sql::Value& v);

}  // namespace canvass::store::admin_ingest
