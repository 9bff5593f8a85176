/*
 * Reads and changes the accounts in one station's canvassers table, and makes and checks their
 * password hashes. Reads turn a row into a map from column name to value, which text_of and
 * is_active interpret, so a column left out of the query reads like a null one. Writes stamp
 * updated_at from the clock they are given. burn_time works on a dummy hash held in AccountsState,
 * which lives in the runtime context and is shared by its callers. Roles and password length are
 * not checked here, so callers must do that first.
 */
#include "hq/field/canvasser_accounts.h"

#include "core/clock.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "identity/typed_id.h"
#include "runtime/context.h"

#include <algorithm>
#include <set>

namespace canvass::store::field {
namespace {

// Goes through hash_password as a new account's password does, so checking against its hash costs
// the same kind of Argon2id work.
constexpr const char* kDummyPassword = "dummy password that no account holds";

Account to_account(const Row& row) {
    Account a;
    for (const auto& name : row.names()) a[name] = row[name];
    return a;
}

std::optional<Account> opt_account(const std::optional<Row>& row) {
    if (!row) return std::nullopt;
    return to_account(*row);
}

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// An empty text counts as not given: "" with a fallback of "C1" stores "C1". Without a fallback
// the column becomes NULL.
sql::Value or_row(const std::optional<std::string>& v, const std::optional<std::string>& fallback) {
    if (given(v)) return *v;
    return fallback ? sql::Value(*fallback) : sql::Value();
}

sql::Value extra_of(const std::map<std::string, sql::Value>& extra, const char* key) {
    auto it = extra.find(key);
    return it == extra.end() ? sql::Value() : it->second;
}

// A region code as given, else the extra column's, else NULL: an empty code is no code, so that
// every reader of the row finds "not set" in one form.
sql::Value code_or_extra(const std::optional<std::string>& given_code, const std::map<std::string, sql::Value>& extra,
                         const char* column) {
    if (given(given_code)) return *given_code;
    sql::Value v = extra_of(extra, column);
    // Only an empty text is turned into NULL here; a value of another type passes through
    // unchanged.
    if (v.is_text() && v.as_text().empty()) return sql::Value();
    return v;
}

}  // namespace

AccountsState::AccountsState(const core::Clock& c) : clock(c) {}

const std::string& AccountsState::dummy() const {
    // Threads arriving together wait for one hash to be made. If hashing throws, call_once leaves
    // the flag unset and the next call tries again.
    std::call_once(once_, [this] {
        dummy_ = hash_password(kDummyPassword);
        // Set after dummy_ is written; the release pairs with the acquire in dummy_made, so a
        // reader that sees true also sees the finished hash.
        made_.store(true, std::memory_order_release);
    });
    return dummy_;
}

AccountsState& accounts_state(runtime::Context& ctx) {
    if (auto* st = ctx.find_state<AccountsState>()) return *st;
    // The state keeps a reference to the context's clock, not a copy, so the clock must outlive
    // it.
    return ctx.emplace_state<AccountsState>(ctx.clock());
}

std::string _now(const core::Clock& clock) { return core::format_sql_utc(static_cast<double>(clock.now_seconds())); }

std::string hash_password(const std::string& p) { return core::argon2id_hash(core::trim(p)); }

// Checks `given` exactly as it comes, while hash_password trims first. A caller must trim the
// typed password itself, or " secret1 " fails against the hash made from it.
bool verify(const std::string& stored, const std::string& given) {
    try {
        return core::argon2_verify(stored, given);
    } catch (...) {
        return false;
    }
}

// The outcome is dropped on purpose: only the time spent and the counter matter. The counter goes
// up before the check, so a check that fails is counted too.
void burn_time(AccountsState& st, const std::string& given) {
    ++st.sign_in_checks;
    (void)verify(st.dummy(), given);
}

std::optional<Account> find(Registry& reg, const std::optional<StationRow>& row, const std::string& username) {
    // Without a station there is no database to open, so the answer is the same as for an unknown
    // username.
    if (!row || row->station_tid.empty()) return std::nullopt;
    auto db = reg.db_for(*row);
    return opt_account(db->one("SELECT * FROM canvassers WHERE username = ?", {username}));
}

std::optional<Account> get(StationDB& db, const std::string& canvasser_tid, AccountColumns columns) {
    if (canvasser_tid.empty()) return std::nullopt;
    // The short list must keep `active`: is_active reads a missing column as switched on, so
    // dropping it would let switched-off accounts through. With this list text_of finds nothing
    // for the region codes, even when the row has them.
    const char* sql = columns == AccountColumns::answer
                          ? "SELECT canvasser_tid, username, full_name, campaign_tid, active FROM canvassers WHERE canvasser_tid = ?"
                          : "SELECT * FROM canvassers WHERE canvasser_tid = ?";
    return opt_account(db.one(sql, {canvasser_tid}));
}

// Maps each identifier found to its full name. Identifiers without a row are absent from the map,
// while a row whose name is null gives "".
std::map<std::string, std::string> names(StationDB& db, const std::vector<std::string>& tids) {
    std::vector<std::string> ids;
    {
        // Drops empty and repeated identifiers before chunking, so none is bound twice; the first
        // occurrence keeps its place.
        std::set<std::string> seen;
        for (const auto& t : tids)
            if (!t.empty() && seen.insert(t).second) ids.push_back(t);
    }
    std::map<std::string, std::string> out;
    // SQLite binds at most a limited number of values per statement: large lists go in chunks.
    for (std::size_t start = 0; start < ids.size(); start += NAMES_CHUNK) {
        // The last chunk may be short: 1,201 distinct identifiers are read as 500, 500 and 201.
        const std::size_t end = std::min(ids.size(), start + NAMES_CHUNK);
        std::string marks;
        sql::Params args;
        for (std::size_t i = start; i < end; ++i) {
            marks += (i == start ? "?" : ",?");
            args.emplace_back(ids[i]);
        }
        for (const auto& r : db.query("SELECT canvasser_tid, full_name FROM canvassers WHERE canvasser_tid IN (" + marks + ")", args)) {
            out[r["canvasser_tid"].as_text()] = r["full_name"].opt_text().value_or("");
        }
    }
    return out;
}

std::optional<std::string> text_of(const Account& a, const std::string& column) {
    auto it = a.find(column);
    if (it == a.end() || it->second.is_null()) return std::nullopt;
    if (it->second.is_text()) return it->second.as_text();
    // Integers are given in decimal, so 42 reads as "42"; other non-text values read as nothing.
    if (it->second.is_int()) return std::to_string(it->second.as_int());
    return std::nullopt;
}

bool is_active(const Account& a) {
    auto it = a.find("active");
    if (it == a.end() || it->second.is_null()) return true;
    // Only the integer 0 means off: 1 is on, and so is the text "0".
    return !(it->second.is_int() && it->second.as_int() == 0);
}

std::map<std::string, std::optional<std::string>> codes(StationDB& db, const std::string& canvasser_tid) {
    // An unknown canvasser becomes an empty account, so the caller still gets the three keys, each
    // with null.
    const Account a = get(db, canvasser_tid).value_or(Account{});
    return {{"county", text_of(a, "county_code")},
            {"constituency", text_of(a, "constituency_code")},
            {"ward", text_of(a, "ward_code")}};
}

std::optional<Account> lookup(StationDB& db, const std::string& ref) {
    return opt_account(db.one("SELECT * FROM canvassers WHERE canvasser_tid = ? OR username = ? OR full_name = ?", {ref, ref, ref}));
}

// Checks the name, makes the hash, then inserts. Checking first means a taken name is refused
// without the cost of a hash. When opts.pass_hash is given it is stored as it is and `password` is
// ignored.
std::string create(Registry& reg, const core::Clock& clock, const StationRow& row, const std::string& username,
                   const std::string& password, const std::string& full_name, const CreateOptions& opts) {
    const std::string tid = given(opts.canvasser_tid) ? *opts.canvasser_tid : identity::new_canvasser_id();
    const auto& extra = opts.extra;
    auto db = reg.db_for(row);
    const char* dup = "SELECT 1 FROM canvassers WHERE username = ?";
    if (db->one(dup, {username})) throw Taken(username);
    const std::string hash = given(opts.pass_hash) ? *opts.pass_hash : hash_password(password);
    sql::Value created = extra_of(extra, "created_at");
    // A created_at from `extra` is kept, so an account can carry an earlier creation time;
    // updated_at is the present time regardless.
    if (created.is_null() || (created.is_text() && created.as_text().empty())) created = _now(clock);
    try {
        db->execute(
            "INSERT INTO canvassers (canvasser_tid, username, pass_hash, full_name, campaign_tid, county_code, "
            "constituency_code, ward_code, region, constituency, locality, region_set_at, region_locked_at, "
            "urnwell_user_id, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {tid, username, hash, full_name, or_row(opts.campaign_tid, row.campaign_tid),
             code_or_extra(opts.county_code, extra, "county_code"),
             code_or_extra(opts.constituency_code, extra, "constituency_code"),
             code_or_extra(opts.ward_code, extra, "ward_code"), extra_of(extra, "region"), extra_of(extra, "constituency"),
             extra_of(extra, "locality"), extra_of(extra, "region_set_at"), extra_of(extra, "region_locked_at"),
             extra_of(extra, "urnwell_user_id"), created, _now(clock)});
    } catch (...) {
        // A racing twin may have taken the name between the check and the insert; a remote
        // database reports that as a plain failure, so look once more.
        if (db->one(dup, {username})) throw Taken(username);
        // The name is still free, so the insert failed for another reason and the first error goes
        // on to the caller.
        throw;
    }
    return tid;
}

// Overwrites the three codes together: one passed as nothing is cleared, not left as it was, so a
// caller changing only the ward must pass the other two again. region_locked_at is neither checked
// nor changed.
Statement set_region_statement(const core::Clock& clock, const std::string& canvasser_tid,
                               const std::optional<std::string>& county_code,
                               const std::optional<std::string>& constituency_code,
                               const std::optional<std::string>& ward_code) {
    return {"UPDATE canvassers SET county_code = ?, constituency_code = ?, ward_code = ?, region_set_at = ?, "
            "updated_at = ? WHERE canvasser_tid = ?",
            {county_code, constituency_code, ward_code, _now(clock), _now(clock), canvasser_tid}};
}

void set_region(StationDB& db, const core::Clock& clock, const std::string& canvasser_tid,
                const std::optional<std::string>& county_code, const std::optional<std::string>& constituency_code,
                const std::optional<std::string>& ward_code) {
    const auto [sql, args] = set_region_statement(clock, canvasser_tid, county_code, constituency_code, ward_code);
    db.execute(sql, args);
}

void set_password(StationDB& db, const core::Clock& clock, const std::string& canvasser_tid, const std::string& password) {
    db.execute("UPDATE canvassers SET pass_hash = ?, updated_at = ? WHERE canvasser_tid = ?",
               {hash_password(password), _now(clock), canvasser_tid});
}

// Works both ways: `active` true switches the account on again. Off is written as the integer 0,
// the one value is_active takes as off, and the row itself stays.
void deactivate(StationDB& db, const core::Clock& clock, const std::string& canvasser_tid, bool active) {
    db.execute("UPDATE canvassers SET active = ?, updated_at = ? WHERE canvasser_tid = ?",
               {active ? 1 : 0, _now(clock), canvasser_tid});
}

}  // namespace canvass::store::field
