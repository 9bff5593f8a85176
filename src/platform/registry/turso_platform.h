// The campaign's account at the hosted database provider: kept sealed in the platform settings
// (the environment as the fallback), checked, and used on the provider's Platform API to create
// one database per polling station with a token for it, and to delete it again. The API token
// goes out only in the Authorization header of Platform API requests.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.h"

namespace canvass::store {

class Platform;

struct TursoSetup {
    std::string org;
    std::string token;
    std::string group = "default";
};

// A failed provider call; `status` is the provider's HTTP status, 0 when there was no usable answer.
struct TursoError : std::runtime_error {
    explicit TursoError(const std::string& message, int status = 0) : std::runtime_error(message), status(status) {}
    int status;
};

inline constexpr const char* SETTING_KEY = "turso_setup";
// ^[a-z0-9][a-z0-9-]{0,62}[a-z0-9]$
bool name_matches(const std::string& name);
// ^[a-zA-Z0-9][a-zA-Z0-9_-]{0,63}$
bool org_matches(const std::string& org);

// The stored account ("admin") when it opens and reads, else TURSO_ORG / TURSO_API_TOKEN ("env"),
// else nothing. Never fails.
std::optional<std::pair<TursoSetup, std::string>> load_setup(Platform& platform);
void save_setup(Platform& platform, const TursoSetup& s);
void clear_setup(Platform& platform);
// std::invalid_argument for names outside the rule; TursoError for the provider's refusals.
void verify_setup(const TursoSetup& s);

struct ProvisionedDb {
    std::string name;
    std::string url;    // "libsql://" and the provider's host name for it
    std::string token;  // full-access token of that one database
};
// Creates the database and its token; a database created on the way is deleted on failure.
ProvisionedDb provision_station_db(const TursoSetup& s, const std::string& code);
// True when the database is gone (also when the provider no longer knows it); false after its
// own log line. Never fails.
bool delete_station_db(const TursoSetup& s, const std::string& name);

// One Platform API call: the decoded JSON answer, or nothing for an empty or non-JSON body.
std::optional<nlohmann::json> _api(const TursoSetup& s, const std::string& method, const std::string& path,
                                   const std::optional<core::OrderedJson>& body = std::nullopt);
// TURSO_API_BASE when set (even empty), else the provider's origin; trailing "/" removed.
std::string _base();
// How _api reads the provider's answer: below 400 the decoded body (nothing for an empty or
// non-JSON one); otherwise a TursoError with that status and the answer's `error` text, or
// "HTTP <status>" when it has none.
std::optional<nlohmann::json> _read_api_answer(long status, std::string_view body);
// How provision_station_db reads the answers of its two calls: the created database's host name
// and the minted token, or TursoError when either is missing or the host is not one the address
// check of a pasted address would let the token go to.
ProvisionedDb _read_provisioned(const std::string& name, const std::optional<nlohmann::json>& created,
                                const std::optional<nlohmann::json>& minted);

}  // namespace canvass::store
