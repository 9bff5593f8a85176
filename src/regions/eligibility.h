// The one rule that decides whether a canvasser may work a walklist, and its three uses: the
// gate every recorded knock passes, the region lock at the first recorded result, and the
// scope labels (with eligibility) of walklist listings.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "sql/db.h"

namespace canvass::regions {

using Json = nlohmann::json;

// A county, constituency and ward code, each text or none.
struct Codes {
    std::optional<std::string> county, constituency, ward;
    // The code at a level word; none for any other word.
    const std::optional<std::string>* at(std::string_view level) const;
};

// REGION_REQUIRED read now: "scoped" (also for unset, empty or unknown values), "all" or "none".
std::string required_mode();

// Trimmed and lower-cased; none gives "".
std::string _norm(const std::optional<std::string>& x);

// "eligible", "region_not_set" or "outside_region" for a walklist scope word (any case and
// blanks) and the two code sets. Touches no database.
std::string eligibility(const std::optional<std::string>& scope_level, const Codes& wl_codes, const Codes& cv_codes);

// The codes of a row carrying county_code, constituency_code and ward_code, unchanged.
Codes _wl_codes(const sql::Row& w);
Codes _cv_codes(const sql::Row& c);

// The walklist gate: none when the write may go ahead (also when either id names no row), else
// "region_required", "region_not_set" or "outside_region". Only reads.
std::optional<std::string> check_canvasser_for_walklist(sql::Db& db, std::int64_t canvasser_id,
                                                        std::int64_t walklist_id);

// Locks an open region of a canvasser with a county code at the time of `clock`. One guarded
// UPDATE in the caller's transaction; the caller's commit makes it durable with its result.
void lock_region(sql::Db& db, std::int64_t canvasser_id, const core::Clock& clock);

// The scope label of one walklist by the rule of annotate_walklists, for a scope stored as
// `stored` (blank reads as national) with names read from `db`; a name lookup that fails shows
// the walklist's code, as a name missing from the list does.
std::string label_scope(sql::Db& db, const std::optional<std::string>& stored, const Codes& codes);

// Adds `scope_label` to every walklist record (JSON objects carrying scope_level and the three
// codes; missing ones read as null), and `eligibility` when `canvasser_id` names a canvasser
// row. Changes the records in place and returns them.
std::vector<Json>& annotate_walklists(sql::Db& db, std::vector<Json>& rows,
                                      std::optional<std::int64_t> canvasser_id = std::nullopt);
// The same for a JSON array of records.
Json& annotate_walklists(sql::Db& db, Json& rows, std::optional<std::int64_t> canvasser_id = std::nullopt);

}  // namespace canvass::regions
