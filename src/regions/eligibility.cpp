/*
 * Decides whether a canvasser's region codes fit a walklist's scope, and words that scope for
 * display. Rows and JSON records are both reduced to Codes, which eligibility compares at the
 * single level the scope names. The gate adds the REGION_REQUIRED mode on top of that rule, while
 * the listings show the rule's plain answer. Labels take a name from the region lists and fall
 * back to the code.
 */
#include "regions/eligibility.h"

#include "core/settings.h"
#include "core/text.h"
#include "regions/lookups.h"
#include "regions/regions.h"

namespace canvass::regions {
namespace {

// SQLite columns may hold other types than declared, so a code stored as the integer 12 still
// reads as "12". Reals go through JSON for their short form: 12.5 gives "12.5", where
// std::to_string would give "12.500000".
std::optional<std::string> value_text(const sql::Value* v) {
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_text()) return v->as_text();
    if (v->is_int()) return std::to_string(v->as_int());
    if (v->is_real()) return Json(v->as_double()).dump();
    return v->as_blob().bytes;
}

// A member of a listing record as code text: text as it is, null or missing as none, any other
// JSON value as its JSON text.
std::optional<std::string> member_text(const Json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

Codes row_codes(const sql::Row& r) {
    return {value_text(r.find("county_code")), value_text(r.find("constituency_code")),
            value_text(r.find("ward_code"))};
}

bool blank(const std::optional<std::string>& s) { return !s || s->empty(); }

// With `code_on_failure` a name lookup that fails shows the code, as a missing name does;
// without it the failure reaches the caller.
std::string scope_label(sql::Db& db, const std::string& scope, const Codes& codes, bool code_on_failure = false) {
    // Scope words are matched exactly here, without the trimming and lower-casing of eligibility,
    // so "Ward" comes back as the bare word "Ward".
    if (scope == "national") return "National";
    const auto* code = codes.at(scope);
    if (!code) return scope;  // a scope word the system does not know is shown as stored
    Names names;
    try {
        names = _names(db, codes.county, codes.constituency, codes.ward);
    } catch (const std::exception&) {
        if (!code_on_failure) throw;
    }
    // The name comes first, then the code, then "Unknown": a ward without a name but with code W12
    // shows "W12 ward", and a county without either shows "Unknown County".
    const auto* name = names.at(scope);
    std::string shown = "Unknown";
    if (name && !blank(*name)) {
        shown = **name;
    } else if (!blank(*code)) {
        shown = **code;
    }
    return scope == "county" ? shown + " County" : shown + " " + scope;
}

}  // namespace

// A null pointer means an unknown level, while a pointer to an empty optional means a known level
// without a code. The pointer leads into this object and must not outlive it.
const std::optional<std::string>* Codes::at(std::string_view level) const {
    if (level == "county") return &county;
    if (level == "constituency") return &constituency;
    if (level == "ward") return &ward;
    return nullptr;
}

std::string required_mode() {
    const auto raw = core::env_get("REGION_REQUIRED");
    const std::string mode = _norm(raw ? *raw : std::string("scoped"));
    if (mode == "scoped" || mode == "all" || mode == "none") return mode;
    return "scoped";
}

std::string _norm(const std::optional<std::string>& x) {
    if (!x) return "";
    return core::unicode_lower(core::trim(*x));
}

// A walklist at " Ward " with code "w12" accepts a canvasser with ward "W12 ", since both sides
// are normalised. A scope word that is no known level gives "outside_region".
std::string eligibility(const std::optional<std::string>& scope_level, const Codes& wl_codes, const Codes& cv_codes) {
    std::string scope = _norm(scope_level);
    if (scope.empty()) scope = "national";
    if (scope == "national") return "eligible";
    const auto* mine_raw = cv_codes.at(scope);
    if (!mine_raw) return "outside_region";
    const std::string mine = _norm(*mine_raw);
    // Dereferencing is allowed because at() depends on the word alone: it was not null for the
    // canvasser's codes, so it is not null here.
    const std::string want = _norm(*wl_codes.at(scope));
    // Tested before the comparison, since otherwise two empty codes would match and count as
    // eligible.
    if (mine.empty()) return "region_not_set";
    return mine == want ? "eligible" : "outside_region";
}

std::string label_scope(sql::Db& db, const std::optional<std::string>& stored, const Codes& codes) {
    return scope_label(db, blank(stored) ? std::string("national") : *stored, codes, true);
}

Codes _wl_codes(const sql::Row& w) { return row_codes(w); }
Codes _cv_codes(const sql::Row& c) { return row_codes(c); }

std::optional<std::string> check_canvasser_for_walklist(sql::Db& db, std::int64_t canvasser_id,
                                                        std::int64_t walklist_id) {
    const auto w = db.one("SELECT scope_level,county_code,constituency_code,ward_code FROM walklists WHERE id=?",
                          {walklist_id});
    const auto c = db.one("SELECT county_code,constituency_code,ward_code FROM canvassers WHERE id=?", {canvasser_id});
    if (!w || !c) return std::nullopt;
    const std::string mode = required_mode();
    const auto stored_scope = value_text(w->find("scope_level"));
    const bool scoped = !blank(stored_scope) && *stored_scope != "national";
    const Codes cv = _cv_codes(*c);
    // Mode "all" asks for all three codes even on a national walklist, which eligibility alone
    // would pass: a canvasser with county and constituency but no ward is refused here.
    if (mode == "all" && !scoped && (blank(cv.ward) || blank(cv.constituency) || blank(cv.county))) {
        return "region_required";
    }
    const std::string res = eligibility(stored_scope, _wl_codes(*w), cv);
    if (res == "eligible") return std::nullopt;
    // Mode "none" excuses only an unset code; a code that differs from the walklist's is still
    // refused.
    if (mode == "none" && res == "region_not_set") return std::nullopt;
    return res;
}

// The condition on region_locked_at keeps the first lock time, so calling this again for later
// results changes nothing.
void lock_region(sql::Db& db, std::int64_t canvasser_id, const core::Clock& clock) {
    db.execute(
        "UPDATE canvassers SET region_locked_at=? WHERE id=? AND region_locked_at IS NULL AND county_code IS NOT NULL",
        {_now(clock), canvasser_id});
}

namespace {

// None, also for id 0, means that no eligibility is written. A canvasser row without codes still
// gives a Codes, and its records can then read "region_not_set".
std::optional<Codes> canvasser_codes(sql::Db& db, std::optional<std::int64_t> canvasser_id) {
    if (!canvasser_id || *canvasser_id == 0) return std::nullopt;
    auto c = db.one("SELECT county_code,constituency_code,ward_code FROM canvassers WHERE id=?", {*canvasser_id});
    if (!c) return std::nullopt;
    return _cv_codes(*c);
}

void annotate_one(sql::Db& db, Json& record, const std::optional<Codes>& cv) {
    if (!record.is_object()) return;
    auto stored = member_text(record, "scope_level");
    const std::string scope = blank(stored) ? std::string("national") : *stored;
    const Codes codes{member_text(record, "county_code"), member_text(record, "constituency_code"),
                      member_text(record, "ward_code")};
    // A failing name lookup is let through here, unlike in label_scope, and leaves the records
    // before this one already annotated.
    record["scope_label"] = scope_label(db, scope, codes);
    if (cv) record["eligibility"] = eligibility(scope, codes, *cv);
}

}  // namespace

std::vector<Json>& annotate_walklists(sql::Db& db, std::vector<Json>& rows, std::optional<std::int64_t> canvasser_id) {
    // The canvasser is read once for the whole list, so every record is judged against the same
    // codes.
    const auto cv = canvasser_codes(db, canvasser_id);
    for (auto& record : rows) annotate_one(db, record, cv);
    return rows;
}

Json& annotate_walklists(sql::Db& db, Json& rows, std::optional<std::int64_t> canvasser_id) {
    const auto cv = canvasser_codes(db, canvasser_id);
    // Anything other than an array is returned unchanged.
    if (rows.is_array()) {
        for (auto& record : rows) annotate_one(db, record, cv);
    }
    return rows;
}

}  // namespace canvass::regions
