// The registrations table, its migration, and what the routes and the sign-in share.
#include <algorithm>

#include "core/json_text.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "identity/typed_id.h"
#include "registration/registration.h"
#include "registration/verification.h"
#include "runtime/context.h"
#include "runtime/local_db.h"

namespace canvass::registration {
namespace {

// The IF NOT EXISTS clauses leave an existing table as it is, so a column written into this text
// reaches new databases only; one that older databases need too belongs in kLaterColumns. The
// CHECK admits just the three status words that _public and login_block test for.
constexpr const char* kRegistrationsTable =
    "CREATE TABLE IF NOT EXISTS registrations ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "registration_tid TEXT NOT NULL UNIQUE, "
    "username TEXT NOT NULL UNIQUE, "
    "pass TEXT NOT NULL, "
    "full_name TEXT NOT NULL, "
    "region TEXT NOT NULL, "
    "constituency TEXT NOT NULL, "
    "locality TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','approved','rejected')), "
    "reject_reason TEXT NOT NULL DEFAULT '', "
    "install_tid TEXT, "
    "created_at TEXT NOT NULL, "
    "decided_at TEXT, "
    "decided_by INTEGER, "
    "canvasser_id INTEGER);\n"
    "CREATE INDEX IF NOT EXISTS ix_registrations_status ON registrations(status, created_at);";

// Columns added after the first form of the table, in this order.
constexpr std::pair<const char*, const char*> kLaterColumns[] = {
    {"canvasser_tid", "TEXT"},
    {"phone", "TEXT NOT NULL DEFAULT ''"},
    {"id_number", "TEXT NOT NULL DEFAULT ''"},
    {"uw_status", "TEXT NOT NULL DEFAULT ''"},
    {"uw_sent_at", "TEXT"},
    {"uw_campaign", "TEXT NOT NULL DEFAULT ''"},
    {"uw_checked_at", "TEXT"},
};

// Added to canvassers as plain nullable TEXT, so rows that were there before hold NULL in them.
constexpr const char* kCanvasserRegionColumns[] = {"region", "constituency", "locality"};

// A missing column, a NULL and a value that is not text all read as an empty string, so callers
// can compare the result without a null test.
std::string registration_text(const sql::Row& row, const char* column) {
    const auto* v = row.find(column);
    return v && v->is_text() ? v->as_text() : std::string();
}

// Keeps integers, reals and text in their own JSON type; a missing column, a NULL or any other
// kind of value becomes JSON null.
Json registration_value(const sql::Row& row, const char* column) {
    const auto* v = row.find(column);
    if (!v || v->is_null()) return nullptr;
    if (v->is_int()) return v->as_int();
    if (v->is_real()) return v->as_double();
    if (v->is_text()) return v->as_text();
    return nullptr;
}

}  // namespace

bool _TID(std::string_view text) { return identity::is_full_id(text, identity::RegistrationId::kind_prefix); }

// State that is already there is kept, so a repeated call does not reset it.
void load_registration(runtime::Context& ctx) {
    if (!ctx.find_state<RegistrationState>()) ctx.emplace_state<RegistrationState>();
}

void apply_registration_migration(const std::filesystem::path& db_path) {
    auto db = runtime::get_worker_db(db_path);
    apply_registration_migration(db);
    db.close();
}

// Can be run again on a migrated database, since each step adds only what is absent. The
// canvassers table must exist beforehand: it is altered here, not created.
void apply_registration_migration(sql::Db& db) {
    db.execute_script(kRegistrationsTable);
    // Read after the script, so the table is sure to exist. A newly created table lacks all of
    // kLaterColumns and gets them here, in list order. SQLite refuses to add a NOT NULL column
    // without a non-null default, which is why such entries carry DEFAULT ''.
    const auto have = db.columns("registrations");
    for (const auto& [name, declaration] : kLaterColumns)
        if (std::find(have.begin(), have.end(), name) == have.end())
            db.execute(std::string("ALTER TABLE registrations ADD COLUMN ") + name + " " + declaration);
    const auto canvasser_columns = db.columns("canvassers");
    for (const char* name : kCanvasserRegionColumns)
        if (std::find(canvasser_columns.begin(), canvasser_columns.end(), name) == canvasser_columns.end())
            db.execute(std::string("ALTER TABLE canvassers ADD COLUMN ") + name + " TEXT");
    db.commit();
}

std::string _clean(const Json& value, std::size_t n) { return core::clean_value(value, n); }

// Tries the base, then numbered forms, until one is in neither table: with "jane" and "jane_2"
// taken, the result is "jane_3". The name is not reserved here; the UNIQUE constraint on
// registrations.username has the last word at insert.
std::string _username(sql::Db& db, const std::string& name) {
    const std::string base = core::username_base(name, USERNAME_BASE_CUT);
    for (int n = 1; n <= USERNAME_CANDIDATES; ++n) {
        const std::string candidate = n == 1 ? base : base + "_" + std::to_string(n);
        if (!db.one("SELECT 1 FROM canvassers WHERE username=? UNION SELECT 1 FROM registrations WHERE username=?",
                    {candidate, candidate}))
            return candidate;
    }
    // Reached once all USERNAME_CANDIDATES forms are taken.
    throw std::runtime_error("could not allocate a username");
}

std::string _now(const core::Clock& clock) { return core::format_sql_utc(clock.now()); }

// Picks out fields by name, so the password hash, phone and ID number in the row stay out of the
// reply. An approved registration gets the three base fields alone.
Json _public(const sql::Row& row) {
    Json out{{"registration_tid", registration_value(row, "registration_tid")},
             {"status", registration_value(row, "status")},
             {"username", registration_value(row, "username")}};
    const std::string status = registration_text(row, "status");
    if (status == "rejected") {
        out["reason"] = registration_text(row, "reject_reason");
    } else if (status == "pending" && verification::mode() == "urnwell") {
        // The campaign is given only once uw_status is "verified"; any other value, the empty
        // default included, reports "verification".
        if (registration_text(row, "uw_status") == "verified") {
            out["awaiting"] = "code";
            out["campaign"] = registration_text(row, "uw_campaign");
        } else {
            out["awaiting"] = "verification";
        }
    }
    return out;
}

// Gives the message that stops a sign-in, or none when there is no registration, it is approved,
// or the password does not match.
std::optional<std::string> login_block(sql::Db& db, sql::Value username, const std::string& password) {
    sql::Params by_name;  // (a list written in braces would copy the text)
    by_name.push_back(std::move(username));
    const auto row = db.one("SELECT * FROM registrations WHERE username=?", by_name);
    if (!row) return std::nullopt;
    const std::string status = registration_text(*row, "status");
    if (status == "approved") return std::nullopt;
    const auto* stored = row->find("pass");
    // Checked before any message is chosen, so the state of an application is told only to someone
    // who knows its password.
    if (!stored || !stored->is_text() || !runtime::_ph.verify(stored->as_text(), password)) return std::nullopt;
    if (status == "pending") {
        if (verification::mode() == "urnwell") {
            if (registration_text(*row, "uw_status") == "verified")
                return "You have been verified. Enter the activation code you were given to finish setting up your "
                       "account.";
            return "Your application is being verified by Urnwell. When you are given an activation code, enter it "
                   "on the registration screen.";
        }
        return "Your registration is awaiting approval. You will be able to sign in once it is approved.";
    }
    // Only "rejected" is left here, as the table's CHECK allows no fourth status. A reason follows
    // a colon with no full stop added; without one the sentence just ends.
    const std::string reason = registration_text(*row, "reject_reason");
    return "Your registration was not approved" + (reason.empty() ? std::string(".") : ": " + reason);
}

}  // namespace canvass::registration
