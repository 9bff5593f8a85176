/*
 * Reads the `regions` table to check codes and turn them into names, and shapes what the region
 * routes answer with. chain_ok goes from county down to ward and asks for each lower level
 * together with its parent's code, while _names looks up each level on its own, so a row whose
 * codes don't form a chain still gets the names that exist. region_dict joins a row's codes, names
 * and lock state into one JSON object. _me works from the session alone, so handlers can refuse a
 * caller before opening a database.
 */
#include "regions/lookups.h"

#include <limits>

#include "regions/eligibility.h"
#include "runtime/session_rules.h"
#include "web/session.h"

namespace canvass::regions {
namespace {

// A missing code is bound as empty text, not NULL, so chain_ok treats missing and empty codes
// alike.
sql::Value code_param(const std::optional<std::string>& code) { return sql::Value(code ? *code : std::string()); }

bool exists(sql::Db& db, const char* sql, const sql::Params& params) { return db.one(sql, params).has_value(); }

std::optional<std::string> name_of(sql::Db& db, std::string_view level, const std::optional<std::string>& code) {
    if (!code || code->empty()) return std::nullopt;
    // (level, code) is the table's primary key, so at most one row matches.
    auto row = db.one("SELECT name FROM regions WHERE level=? AND code=?", {std::string(level), *code});
    if (!row) return std::nullopt;
    return (*row)["name"].opt_text();
}

nlohmann::json opt_json(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

bool nonempty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

std::optional<std::string> chain_ok(sql::Db& db, const std::optional<std::string>& county,
                                    const std::optional<std::string>& constituency,
                                    const std::optional<std::string>& ward) {
    if (!exists(db, "SELECT 1 FROM regions WHERE level='county' AND code=?", {code_param(county)})) {
        return "unknown county";
    }
    // The pair is tested, not the code alone: constituency "12" sent with county "3" fails when
    // its row has parent_code "2", even though both codes exist.
    if (!exists(db, "SELECT 1 FROM regions WHERE level='constituency' AND code=? AND parent_code=?",
                {code_param(constituency), code_param(county)})) {
        return "that constituency is not in that county";
    }
    if (!exists(db, "SELECT 1 FROM regions WHERE level='ward' AND code=? AND parent_code=?",
                {code_param(ward), code_param(constituency)})) {
        return "that ward is not in that constituency";
    }
    return std::nullopt;
}

bool has_reference(sql::Db& db) { return exists(db, "SELECT 1 FROM regions WHERE level='county' LIMIT 1", {}); }

// The pointer leads into this object and is good only as long as it lives. nullptr means an
// unknown level; a known level without a name gives a pointer to an empty optional.
const std::optional<std::string>* Names::at(std::string_view level) const {
    if (level == "county") return &county;
    if (level == "constituency") return &constituency;
    if (level == "ward") return &ward;
    return nullptr;
}

nlohmann::json Names::to_json() const {
    return {{"county", opt_json(county)}, {"constituency", opt_json(constituency)}, {"ward", opt_json(ward)}};
}

Names _names(sql::Db& db, const std::optional<std::string>& county, const std::optional<std::string>& constituency,
             const std::optional<std::string>& ward) {
    return {name_of(db, "county", county), name_of(db, "constituency", constituency), name_of(db, "ward", ward)};
}

nlohmann::json region_dict(sql::Db& db, const sql::Row& row) {
    const Codes codes = _cv_codes(row);
    // NULL and empty text both read as unlocked; any other value reads as locked.
    const sql::Value& locked_at = row["region_locked_at"];
    const sql::Value& set_at = row["region_set_at"];
    return {
        {"county_code", opt_json(codes.county)},
        {"constituency_code", opt_json(codes.constituency)},
        {"ward_code", opt_json(codes.ward)},
        {"names", _names(db, codes.county, codes.constituency, codes.ward).to_json()},
        {"complete", nonempty(codes.county) && nonempty(codes.constituency) && nonempty(codes.ward)},
        {"locked", !locked_at.is_null() && !(locked_at.is_text() && locked_at.as_text().empty())},
        {"set_at", set_at.is_text() ? nlohmann::json(set_at.as_text()) : nlohmann::json()},
    };
}

web::Response _err(const std::string& msg, int status, const std::string& why) {
    nlohmann::json extra = nlohmann::json::object();
    if (!why.empty()) extra["code"] = why;
    return web::Response::error(status, msg, extra);
}

std::pair<std::optional<std::int64_t>, bool> _me(const web::Request& request) {
    // An admin session gives no canvasser id, so handlers that need one refuse it.
    if (runtime::_is_admin(request)) return {std::nullopt, true};
    // Only a whole-number id names a canvassers row; a typed identifier is another sign-in.
    const auto uid = runtime::_session_canvasser_id(request);
    if (!uid) return {std::nullopt, false};
    // Unsigned values are handled first because is_number_integer is true for them too.
    // 9223372036854775808 is one past the int64 maximum and has no int64 form, so it counts as no
    // id.
    if (uid->is_number_unsigned()) {
        const auto u = uid->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {std::nullopt, false};
        return {static_cast<std::int64_t>(u), false};
    }
    if (uid->is_number_integer()) return {uid->get<std::int64_t>(), false};
    return {std::nullopt, false};
}

}  // namespace canvass::regions
