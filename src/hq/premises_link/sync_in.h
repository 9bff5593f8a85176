// A linked computer's traffic on its key: recognising the computer, the health probe, the push
// of a sync batch into the admin copy tables of its own station, and the pull and
// acknowledgement of the commands queued for it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hq/premises_link/common.h"
#include "platform/stations/station_db.h"

namespace canvass::store::premises_link {

// The calling computer's premises_computers row, from the X-Canvass-Sync-Secret header
// ("<computer_tid>.<secret>"). An unknown computer or a wrong or empty secret is refused 401
// after the pause; a revoked computer with its right secret at once, with `revoked` true.
sql::PgRow _computer(PremisesState& state, const web::Request& request);

// A value read as a number: a finite JSON number, or text that reads as a finite decimal
// number; nothing otherwise.
std::optional<double> _f(const Json& value);

// A sync batch read into the rows it writes: every entry that passed its kind's test, in the
// order sent, with its values already in their columns' form.
struct IngestBatch {
    std::vector<Row> canvassers;    // canvasser_tid, username, full_name
    std::vector<Row> walklists;     // walklist_tid, name, assigned_to_tid, total_doors, distance_miles
    std::vector<Row> results;       // the admin copy's result columns
    std::vector<Row> track_points;  // the admin copy's track point columns
    // {"canvassers", "walklists", "results", "track_points"}: the entries offered per kind.
    Json accepted() const;
};

// Reads a batch object: 400 "'<key>' must be a list." for the first of the four members present
// but not a list, 413 "Batch too large." above MAX_ITEMS entries. Entries that are not objects,
// fail their kind's test, or carry a value their column cannot hold are left out.
IngestBatch _read_batch(const Json& batch);

// Writes the batch for the station in one platform transaction and returns the accepted counts.
Json ingest(PremisesState& state, const std::string& station_tid, const Json& batch);

// An acknowledgement entry read: the command, whether it was applied, and the one-line result.
struct AckEntry {
    std::string command_tid;
    bool ok = false;
    std::string result;
};
// The entries of an acknowledgement body to apply, at most the first 100; a body that is JSON
// but neither an object nor empty or false, or whose `results` is not a list, is refused 400.
std::vector<AckEntry> _read_ack(const std::optional<Json>& body);

web::Response sync_health(PremisesState& state, web::Request& request);
web::Response sync_pull(PremisesState& state, web::Request& request);
web::Response sync_ack(PremisesState& state, web::Request& request);
web::Response sync_in(PremisesState& state, web::Request& request);

}  // namespace canvass::store::premises_link
