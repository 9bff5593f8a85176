// The station database: the first copy from the starter database, bringing it up to date by
// loading the web application, the first campaign and admin, and new admin passwords.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/startup.h"
#include "station/station.h"

namespace canvass::station {

// Makes canvassing.db from premises/starter.db when it is missing (or empty: a service started
// before install leaves a 0-byte file); never touches a real one.
void ensure_db(const Station& s);
// Loads the web application in this process (settings from premises.env, premises mode), so
// its migrations run. The returned loader keeps the application and its workers alive.
std::unique_ptr<app::Loader> init_tables(const Station& s);
// Argon2id hash text of the password.
std::string hash_pw(const Station& s, const std::string& password);

struct Bootstrapped {
    std::optional<std::string> campaign;        // set when the first campaign was added
    std::optional<std::string> admin_password;  // set when superadmin was added
};
// Adds the first campaign when there is none and "superadmin" when it is missing (with the
// given password, or a generated 12-character one); one transaction.
Bootstrapped ensure_campaign_and_admin(const Station& s, const std::string& campaign,
                                       const std::optional<std::string>& password);

// station admin-password [user]
void cmd_admin_password(const Station& s, const std::optional<std::string>& user);

}  // namespace canvass::station
