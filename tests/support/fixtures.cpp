/*
 * Builds test rows in the order their foreign keys need and hands back the ids. Each public maker
 * opens the database, passes its columns and values to `insert`, and commits once at the end.
 * `insert` adds a typed identifier where the table has a column for one. Account rows share one
 * password hash, computed on first use.
 */
#include "support/fixtures.h"

#include <algorithm>

#include "identity/typed_id.h"
#include "runtime/local_db.h"

namespace canvass::testing {
namespace {

// Pairs a table with its typed identifier column and the function that makes a new identifier for
// each row.
struct TypedColumn {
    const char* table;
    const char* column;
    std::string (*maker)();
};

// In `campaigns` the typed identifier's column is named campaign_id.
constexpr TypedColumn kTyped[] = {
    {"campaigns", "campaign_id", identity::new_campaign_id}, {"admins", "admin_tid", identity::new_admin_id},
    {"canvassers", "canvasser_tid", identity::new_canvasser_id}, {"walklists", "walklist_tid", identity::new_walklist_id},
    {"addresses", "address_tid", identity::new_address_id},    {"voters", "voter_tid", identity::new_voter_id},
    {"canvass_results", "result_tid", identity::new_result_id},
};

}  // namespace

Fixture::Fixture(std::filesystem::path db_path, std::string pw) : password(std::move(pw)), path_(std::move(db_path)) {}

const std::string& Fixture::password_hash() {
    // Argon2 is slow by design, so the hash is made once, and only if an account is needed. The
    // cached text stays right because `password` is const.
    if (!hash_) hash_ = runtime::_ph.hash(password);
    return *hash_;
}

sql::Db Fixture::db() const { return runtime::get_db(path_); }

// Leaves the commit to the caller, so several rows can go in together. `columns` and `values` must
// match in length and order.
Made Fixture::insert(sql::Db& db, const std::string& table, std::vector<std::string> columns, sql::Params values) {
    Made made;
    for (const auto& t : kTyped) {
        if (table != t.table) continue;
        // Asks the database itself, since a table may lack the column; then the row goes in
        // without it and `tid` stays empty.
        const auto have = db.columns(table);
        if (std::find(have.begin(), have.end(), t.column) != have.end()) {
            made.tid = t.maker();
            columns.emplace_back(t.column);
            values.emplace_back(made.tid);
        }
    }
    // Columns "name" and "campaign_id" give "name, campaign_id" and "?, ?". Table and column names
    // become part of the SQL text, while values are bound.
    std::string names, marks;
    for (const auto& c : columns) {
        names += (names.empty() ? "" : ", ") + c;
        marks += marks.empty() ? "?" : ", ?";
    }
    made.id = db.execute("INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")", values).lastrowid;
    return made;
}

Made Fixture::campaign(const std::string& name) {
    // `this->` is needed: in this initialiser a plain `db` would mean the variable being declared.
    auto db = this->db();
    Made made = insert(db, "campaigns", {"name"}, {name});
    db.commit();
    return made;
}

Made Fixture::admin(const std::string& username) {
    auto db = this->db();
    Made made = insert(db, "admins", {"username", "pass"}, {username, password_hash()});
    db.commit();
    return made;
}

Made Fixture::canvasser(const std::string& username, std::optional<std::int64_t> campaign_id,
                        const std::string& full_name) {
    auto db = this->db();
    // An empty full name falls back to the username.
    Made made = insert(db, "canvassers", {"username", "pass", "full_name", "campaign_id"},
                       {username, password_hash(), full_name.empty() ? username : full_name, campaign_id});
    db.commit();
    return made;
}

// Inserts the walklist, then each door, then that door's voters, because each row needs its
// parent's id. One commit at the end covers them all.
MadeWalklist Fixture::walklist(const std::string& name, std::optional<std::int64_t> campaign_id,
                               const std::vector<Door>& doors, std::optional<std::int64_t> assigned_to) {
    auto db = this->db();
    MadeWalklist made;
    // The cast fills only the inherited `id` and `tid`, leaving `doors` to the loop below.
    // `total_doors` comes from the same list, so it agrees with the address rows.
    static_cast<Made&>(made) = insert(db, "walklists", {"name", "campaign_id", "assigned_to", "total_doors"},
                                      {name, campaign_id, assigned_to, static_cast<std::int64_t>(doors.size())});
    std::int64_t seq = 0;
    for (const auto& door : doors) {
        MadeDoor d;
        // `seq` is raised before use, so two doors get 1 and 2, in the order given.
        static_cast<Made&>(d) = insert(db, "addresses", {"walklist_id", "seq_num", "street", "city", "lat", "lng"},
                                       {made.id, ++seq, door.street, door.city, door.lat, door.lng});
        // Voters keep their order, so `voters[i]` in the result belongs to the i-th name of the
        // door.
        for (const auto& voter : door.voters) d.voters.push_back(insert(db, "voters", {"address_id", "full_name"}, {d.id, voter}));
        made.doors.push_back(std::move(d));
    }
    db.commit();
    return made;
}

Made Fixture::knock(std::int64_t voter_id, std::int64_t walklist_id, std::optional<std::int64_t> canvasser_id,
                    const std::string& result, const std::optional<std::string>& canvassed_at) {
    auto db = this->db();
    std::vector<std::string> columns = {"voter_id", "walklist_id", "canvasser_id", "result"};
    sql::Params values = {voter_id, walklist_id, canvasser_id, result};
    // The column is left out when no time is given, because a default applies only to a column the
    // INSERT does not name.
    if (canvassed_at) {
        columns.emplace_back("canvassed_at");
        values.emplace_back(*canvassed_at);
    }
    Made made = insert(db, "canvass_results", columns, values);
    db.commit();
    return made;
}

// `track_points` has no entry in `kTyped`, so no typed identifier is made and the row id is all
// there is to return.
std::int64_t Fixture::breadcrumb(std::int64_t canvasser_id, std::optional<std::int64_t> walklist_id, double lat,
                                 double lng, const std::string& recorded_at, double accuracy_m, double speed_ms) {
    auto db = this->db();
    Made made = insert(db, "track_points",
                       {"canvasser_id", "walklist_id", "lat", "lng", "accuracy_m", "speed_ms", "recorded_at"},
                       {canvasser_id, walklist_id, lat, lng, accuracy_m, speed_ms, recorded_at});
    db.commit();
    return made.id;
}

}  // namespace canvass::testing
