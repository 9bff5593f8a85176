/*
 * Keeps the provider account and makes the HTTP calls that create and delete station databases.
 * load_setup yields a TursoSetup, from the sealed setting or else the environment, and the other
 * functions take it as an argument, so no state is held between calls. Requests go through _api,
 * which turns transport failures and error statuses into TursoError; callers then decide by its
 * status. Provisioning takes two calls, create and then mint a token, and deletes the database
 * again if anything after the first one fails.
 */
#include "platform/registry/turso_platform.h"

#include <iostream>

#include "core/crypto.h"
#include "core/http_client.h"
#include "core/json_read.h"
#include "core/settings.h"
#include "platform/database/platform_db.h"
#include "platform/database/secrets_box.h"
#include "platform/stations/addresses.h"

namespace canvass::store {

namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes of
// non-ASCII letters are refused.
bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool any_alnum(char c) { return lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

const char* kOrgRule = "Organization and group may only contain letters, digits, '_' and '-'.";
const char* kUnexpected = "Unexpected response from Turso.";

}  // namespace

bool name_matches(const std::string& name) {
    // The size test must come first, because front() and back() need a non-empty text. "a" and
    // "ab-" are refused, "a--b" passes.
    if (name.size() < 2 || name.size() > 64 || !lower_alnum(name.front()) || !lower_alnum(name.back())) return false;
    for (char c : name)
        if (!lower_alnum(c) && c != '-') return false;
    return true;
}

bool org_matches(const std::string& org) {
    if (org.empty() || org.size() > 64 || !any_alnum(org.front())) return false;
    for (char c : org)
        if (!any_alnum(c) && c != '_' && c != '-') return false;
    return true;
}

// Trailing slashes go because _api appends a path that begins with one.
std::string _base() {
    auto set = core::env_get("TURSO_API_BASE");
    std::string base = set ? *set : std::string(TURSO_API_ORIGIN);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::optional<nlohmann::json> _api(const TursoSetup& s, const std::string& method, const std::string& path,
                                   const std::optional<core::OrderedJson>& body) {
    // The organization is a path segment: one outside its rule never reaches the provider,
    // whether it came from the admin's form or from the environment.
    if (!org_matches(s.org)) throw TursoError(kOrgRule, 0);
    core::HttpRequest req;
    req.method = method;
    req.url = _base() + "/v1/organizations/" + s.org + path;
    req.headers.emplace_back("Authorization", "Bearer " + s.token);
    // An empty object counts as no body, so neither the content type nor "{}" is sent.
    if (body && !body->empty()) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body->dump();
    }
    req.connect_timeout = 20;
    req.timeout = 20;
    core::HttpResponse res;
    try {
        res = core::http_call(req);
    } catch (const core::HttpClientError&) {
        // Status 0 keeps a transport failure apart from the provider's refusals: the tests for
        // 401, 403 and 404 in verify_setup and delete_station_db do not match it.
        throw TursoError("Could not reach the Turso API. Try again in a moment.", 0);
    }
    return _read_api_answer(res.status, res.body);
}

std::optional<nlohmann::json> _read_api_answer(long status, std::string_view body) {
    std::optional<nlohmann::json> decoded;
    if (!body.empty()) decoded = core::read_json(body);
    if (status < 400) return decoded;
    std::string message = "HTTP " + std::to_string(status);
    if (decoded && decoded->is_object()) {
        auto it = decoded->find("error");
        if (it != decoded->end() && !it->is_null()) {
            // An error that is not a text is shown as its JSON, so {"error": {"code": 5}} gives
            // the message {"code":5}. A missing, null or empty error leaves "HTTP 502" for status
            // 502.
            std::string text = it->is_string() ? it->get<std::string>() : it->dump();
            if (!text.empty()) message = text;
        }
    }
    throw TursoError(message, static_cast<int>(status));
}

std::optional<std::pair<TursoSetup, std::string>> load_setup(Platform& platform) {
    try {
        auto stored = platform.get_setting(SETTING_KEY);
        if (stored && !stored->empty()) {
            auto j = nlohmann::json::parse(decrypt_secret(*stored));
            if (j.is_object() && j.contains("org") && j["org"].is_string() && j.contains("token") &&
                j["token"].is_string()) {
                // The stored object must hold org and token as texts and nothing unknown besides
                // group. One extra member makes the whole account unusable and sends the search on
                // to the environment; a missing group reads as "default".
                bool only_known = true;
                for (const auto& [k, v] : j.items()) only_known = only_known && (k == "org" || k == "token" || k == "group");
                if (only_known && (!j.contains("group") || j["group"].is_string())) {
                    TursoSetup s{j["org"].get<std::string>(), j["token"].get<std::string>(),
                                 j.contains("group") ? j["group"].get<std::string>() : "default"};
                    return std::make_pair(s, std::string("admin"));
                }
            }
        }
    } catch (...) {
        // An unusable stored account counts as none: the environment decides.
    }
    const auto org = core::env_get("TURSO_ORG");
    const auto token = core::env_get("TURSO_API_TOKEN");
    // Both variables are needed, and an empty one counts as unset. The organization's spelling is
    // not tested here; _api does that before each call.
    if (!org || org->empty() || !token || token->empty()) return std::nullopt;
    const std::string group = core::setting_text_nonempty("TURSO_GROUP", "default");
    return std::make_pair(TursoSetup{*org, *token, group}, std::string("env"));
}

// The three members are exactly those load_setup accepts. A new member written here must be added
// to its list of known names too, or the saved account will be passed over.
void save_setup(Platform& platform, const TursoSetup& s) {
    core::OrderedJson j = core::OrderedJson::object();
    j["org"] = s.org;
    j["token"] = s.token;
    j["group"] = s.group;
    platform.set_setting(SETTING_KEY, encrypt_secret(j.dump()));
}

void clear_setup(Platform& platform) { platform.delete_setting(SETTING_KEY); }

void verify_setup(const TursoSetup& s) {
    // The group is held to the organization's rule because it also becomes a path segment.
    if (!org_matches(s.org) || !org_matches(s.group)) throw std::invalid_argument(kOrgRule);
    try {
        // The answer is dropped: that the call returns without throwing is the proof that token,
        // organization and group fit together.
        _api(s, "GET", "/groups/" + s.group);
    } catch (const TursoError& e) {
        if (e.status == 401 || e.status == 403)
            throw TursoError("Turso rejected the API token (or it has no access to that organization).", e.status);
        if (e.status == 404)
            throw TursoError("Turso could not find group \"" + s.group + "\" in organization \"" + s.org +
                                 "\". Create it first (turso group create " + s.group + ").",
                             404);
        // Other failures, such as status 0 or 500, keep their own message and status.
        throw;
    }
}

ProvisionedDb provision_station_db(const TursoSetup& s, const std::string& code) {
    std::string slug;
    bool gap = false;
    for (char c : code) {
        const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower_alnum(l)) {
            // A separator is written only when a letter or digit follows and the slug has begun,
            // so runs collapse and none stands at either end: "KE.._047-" becomes "ke-047".
            if (gap && !slug.empty()) slug.push_back('-');
            gap = false;
            slug.push_back(l);
        } else {
            gap = true;
        }
    }
    if (slug.empty()) slug = "station";
    // Three random bytes add six hex digits, so two stations whose codes give the same slug still
    // get different names in practice. The longest code of 39 characters gives at most 4 + 39 + 1
    // + 6 = 50 characters.
    std::string name = "cvs-" + slug + "-" + core::hex_encode(core::random_bytes(3));
    // Cutting can leave a "-" at the end, which name_matches refuses, so trailing ones are removed
    // before the check.
    if (name.size() > 64) name.resize(64);
    while (!name.empty() && name.back() == '-') name.pop_back();
    if (!name_matches(name)) throw std::invalid_argument("Could not derive a valid database name.");

    core::OrderedJson create = core::OrderedJson::object();
    create["name"] = name;
    create["group"] = s.group;
    // Stands outside the try block: when the creation itself is refused there is no database to
    // delete.
    auto created = _api(s, "POST", "/databases", create);
    try {
        auto minted = _api(s, "POST", "/databases/" + name + "/auth/tokens?authorization=full-access");
        // Reading the answers belongs inside the try block, so an answer without a host or token
        // also removes the new database.
        return _read_provisioned(name, created, minted);
    } catch (...) {
        // The result is ignored, and a TursoError of the deletion is logged there and not thrown,
        // so the caller receives the first failure.
        delete_station_db(s, name);
        throw;
    }
}

ProvisionedDb _read_provisioned(const std::string& name, const std::optional<nlohmann::json>& created,
                                const std::optional<nlohmann::json>& minted) {
    // A missing member, a wrong type and an empty text all leave these empty and end in the same
    // error.
    std::string host, jwt;
    if (created && created->is_object() && created->contains("database") && (*created)["database"].is_object()) {
        const auto& db = (*created)["database"];
        if (db.contains("Hostname") && db["Hostname"].is_string()) host = db["Hostname"].get<std::string>();
    }
    if (minted && minted->is_object() && minted->contains("jwt") && (*minted)["jwt"].is_string())
        jwt = (*minted)["jwt"].get<std::string>();
    if (host.empty() || jwt.empty()) throw TursoError(kUnexpected, 0);
    // The token goes only where the address check would let a pasted address go.
    std::string url;
    try {
        url = validate_turso_url("libsql://" + host);
    } catch (const std::invalid_argument&) {
        throw TursoError(kUnexpected, 0);
    }
    // The address check may return a changed address, so the result must equal the input; a host
    // name it would alter is refused.
    if (url != "libsql://" + host) throw TursoError(kUnexpected, 0);
    return ProvisionedDb{name, url, jwt};
}

bool delete_station_db(const TursoSetup& s, const std::string& name) {
    try {
        // The name becomes part of the path, so one outside the rule is refused before a request
        // is made and takes the same log line and false result as a failed call.
        if (!name_matches(name)) throw TursoError("not a station database name", 0);
        _api(s, "DELETE", "/databases/" + name);
        return true;
    } catch (const TursoError& e) {
        // A database the provider does not know counts as deleted, so a removal can be repeated.
        if (e.status == 404) return true;
        std::cout << "[turso] delete failed for " << name << ": " << e.what() << std::endl;
        return false;
    }
}

}  // namespace canvass::store
