/*
 * Prepares a station's database and the first records in it, and changes an admin's password from
 * the console. The database file is put in place first, then the loader is run over the app
 * folder, and then a campaign and an admin are added where they are lacking. The setup steps look
 * at what exists before they write, so a rerun keeps existing data. Problems they recognise are
 * reported through the station's die.
 */
#include "station/bootstrap.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <vector>

#include "core/crypto.h"
#include "core/files.h"
#include "core/settings.h"
#include "core/text.h"
#include "identity/typed_id.h"
#include "runtime/local_db.h"
#include "station/settings_files.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

// A regular file of zero bytes counts as absent, so ensure_db puts the starter in its place. If
// the size cannot be read, file_size gives the largest value rather than 0, and the file counts as
// present.
bool present_and_not_empty(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !(fs::is_regular_file(p, ec) && fs::file_size(p, ec) == 0);
}

}  // namespace

void ensure_db(const Station& s) {
    if (present_and_not_empty(s.f.db)) {
        s.say("  The database already exists here: kept exactly as it is.");
        return;
    }
    const fs::path starter = s.f.here / "starter.db";
    if (!fs::exists(starter)) s.die("premises/starter.db is missing from this folder. Download the installer again.");
    // Copied under a side name and renamed, so an interrupted copy never leaves a half file
    // that a rerun would keep.
    const fs::path part = s.f.app / ".canvassing.db.part";
    fs::copy_file(starter, part, fs::copy_options::overwrite_existing);
    fs::rename(part, s.f.db);
    s.say("  Made a clean database for this station.");
}

std::unique_ptr<app::Loader> init_tables(const Station& s) {
    // The working directory and environment belong to the whole process, and both are set before
    // the loader is built. PREMISES_MODE comes after apply_env, so the value 1 stands whatever
    // that call set.
    fs::current_path(s.f.app);
    apply_env(s.f);
    core::env_set("PREMISES_MODE", "1");
    auto loader = std::make_unique<app::Loader>(s.f.app, s.clock);
    try {
        loader->load();
    } catch (const app::StartupError& e) {
        s.die(e.what());
    }
    return loader;
}

std::string hash_pw(const Station& s, const std::string& password) {
    try {
        return runtime::_ph.hash(password);
    } catch (const std::exception&) {
        s.die("The password library (argon2) is not installed. Run the installer script, not this file by itself.");
    }
}

Bootstrapped ensure_campaign_and_admin(const Station& s, const std::string& campaign,
                                       const std::optional<std::string>& password) {
    Bootstrapped made;
    auto db = runtime::get_db(s.f.db);
    // Takes the write lock before the checks, so two runs at once cannot both find the tables
    // empty and both insert.
    db.begin_immediate();
    if (db.scalar("SELECT count(*) FROM campaigns").as_int() == 0) {
        db.execute("INSERT INTO campaigns (name, description, campaign_id) VALUES (?, ?, ?)",
                   {campaign, "Polling station", identity::new_campaign_id()});
        made.campaign = campaign;
    }
    if (!db.one("SELECT 1 FROM admins WHERE username = ?", {"superadmin"})) {
        // An empty password is treated like none. Nine random bytes are 72 bits, which makes 12
        // base64url characters with no padding. When superadmin already exists, the given password
        // is ignored.
        const std::string pw = password && !password->empty() ? *password : core::base64url_encode(core::random_bytes(9));
        db.execute("INSERT INTO admins (username, pass, admin_tid) VALUES (?, ?, ?)",
                   {"superadmin", hash_pw(s, pw), identity::new_admin_id()});
        made.admin_password = pw;
    }
    db.commit();
    return made;
}

void cmd_admin_password(const Station& s, const std::optional<std::string>& user) {
    if (!fs::exists(s.f.db)) s.die("No database here yet.");
    std::vector<std::string> names;
    {
        auto db = runtime::get_db(s.f.db);
        for (const auto& row : db.query("SELECT username FROM admins ORDER BY id")) names.push_back(row[0].as_text());
    }
    std::string choice;
    if (user) {
        choice = *user;
    } else if (!names.empty()) {
        choice = core::trim(s.console.ask("Which admin? [" + names.front() + "] "));
        if (choice.empty()) choice = names.front();
    }
    // Names given by the caller and typed ones both pass this exact, case-sensitive match. With no
    // admins and no name given, the choice stays empty and is refused here.
    if (std::find(names.begin(), names.end(), choice) == names.end()) {
        std::string list;
        for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
        s.die("No admin called '" + choice + "'. Admins: " + list);
    }
    const std::string first = core::trim(s.console.ask_hidden("New password (6+ characters, hidden): "));
    // Counts characters, not bytes: "ééé" takes 6 bytes in UTF-8 but is 3 characters, so it is
    // refused.
    if (core::code_points(first) < 6) s.die("Too short or not the same - nothing changed.");
    const std::string again = core::trim(s.console.ask_hidden("Type it again: "));
    if (again != first) s.die("Too short or not the same - nothing changed.");
    const std::string hashed = hash_pw(s, first);
    auto db = runtime::get_db(s.f.db);
    db.execute("UPDATE admins SET pass = ? WHERE username = ?", {hashed, choice});
    db.commit();
    s.say("Password changed for " + choice + ".");
}

}  // namespace canvass::station
