#include "hq/admins.h"

#include "core/text.h"
#include "hq/field/canvasser_accounts.h"
#include "identity/typed_id.h"
#include "platform/database/platform_db.h"
#include "platform/security/audit_store.h"

namespace canvass::store {

std::string admin_username(const std::string& typed) { return core::trim(typed); }

std::optional<std::string> admin_username_problem(const std::string& username) {
    if (username.empty()) return "The username is blank: give the new admin's name, for example add-admin alice.";
    if (!core::valid_utf8(username)) return "The username is not valid UTF-8 text: type it again.";
    if (core::code_points(username) > ADMIN_USERNAME_MAX)
        return "The username is longer than " + std::to_string(ADMIN_USERNAME_MAX) +
               " characters: choose a shorter one.";
    return std::nullopt;
}

std::optional<std::string> admin_password_problem(const std::string& password) {
    // Sign-in trims the password it is given, so one of blanks only could never be typed back.
    if (core::trim(password).empty()) return "The password is empty: give a password that is not only blanks.";
    if (password.size() > ADMIN_PASSWORD_MAX_BYTES)
        return "The password is longer than " + std::to_string(ADMIN_PASSWORD_MAX_BYTES) +
               " bytes: choose a shorter one.";
    return std::nullopt;
}

AdminChange set_admin(Platform& platform, const std::string& username, const std::string& password,
                      bool only_if_none) {
    platform.platform_ready();
    // Hashed before the transaction: the hash costs as much as a sign-in, and no row waits on it.
    // Sign-in compares the trimmed password, so the trimmed one is what is kept (blanks typed
    // around it would otherwise make a password that never signs in).
    const std::string pass_hash = field::hash_password(core::trim(password));
    const std::string new_tid = identity::new_admin_id();
    return platform.tx([&](sql::PgConnection& c) {
        AdminChange change;
        if (only_if_none) {
            // Two first starts at once must not both add a first admin.
            c.exec("LOCK TABLE admins IN SHARE ROW EXCLUSIVE MODE");
            if (c.one("SELECT 1 FROM admins LIMIT 1")) return change;
        }
        const auto row = c.one(
            "INSERT INTO admins (admin_tid, username, pass_hash) VALUES ($1, $2, $3) "
            "ON CONFLICT (username) DO UPDATE SET pass_hash = EXCLUDED.pass_hash "
            "RETURNING admin_tid, (xmax = 0) AS added",
            {new_tid, username, pass_hash});
        change.admin_tid = row->at("admin_tid").get<std::string>();
        const bool added = row->at("added").get<bool>();
        change.what = added ? AdminChange::What::added : AdminChange::What::password_changed;
        security::RecordArgs audit;
        audit.actor = "console";
        audit.role = "console";
        audit.target = change.admin_tid;
        audit.detail = security::OrderedJson{{"username", username}};
        security::insert_audit_row(c, security::console_row(added ? "admin_added" : "admin_password_changed", audit));
        return change;
    });
}

}  // namespace canvass::store
