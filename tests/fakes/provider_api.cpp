/*
 * Plays a database hosting API for one organization: it looks up groups and creates databases,
 * issues their tokens and deletes them. FakePeer passes the calls to handle, which checks queued
 * faults, the bearer token and the organization before the route. The setters and handle share
 * their state under mu_, so a test can change the hostname or token between calls.
 */
#include "fakes/provider_api.h"

#include <nlohmann/json.hpp>

namespace canvass::testing {

using json = nlohmann::json;

ProviderApi::ProviderApi(std::string org, std::string api_token, std::set<std::string> groups)
    : org_(std::move(org)), api_token_(std::move(api_token)), groups_(std::move(groups)) {
    peer_.otherwise(PeerHandler([this](const PeerRequest& r) { return handle(r); }));
}

void ProviderApi::set_hostname(std::string host) {
    std::lock_guard lock(mu_);
    hostname_ = std::move(host);
}

void ProviderApi::set_jwt(std::string jwt) {
    std::lock_guard lock(mu_);
    jwt_ = std::move(jwt);
}

// Faults are served oldest first, one per call, whatever the call is.
void ProviderApi::fault_once(PeerAnswer answer) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(answer));
}

std::set<std::string> ProviderApi::databases() const {
    std::lock_guard lock(mu_);
    return databases_;
}

PeerAnswer ProviderApi::handle(const PeerRequest& r) {
    std::lock_guard lock(mu_);
    if (!faults_.empty()) {
        // A fault comes before the token check and leaves databases_ untouched.
        PeerAnswer a = faults_.front();
        faults_.pop_front();
        return a;
    }
    auto error = [](int status, const std::string& message) { return PeerAnswer::json(status, json{{"error", message}}.dump()); };
    // A missing header compares unequal too, so it also gets 401.
    if (r.header("authorization") != "Bearer " + api_token_) return error(401, "invalid token");
    const std::string prefix = "/v1/organizations/" + org_;
    // The added slash keeps an organization "acme" from matching "acme2".
    if (r.path.rfind(prefix + "/", 0) != 0) return error(404, "organization not found");
    const std::string rest = r.path.substr(prefix.size());
    if (r.method == "GET" && rest.rfind("/groups/", 0) == 0) {
        const std::string group = rest.substr(8);
        if (!groups_.count(group)) return error(404, "group not found");
        return PeerAnswer::json(200, json{{"group", {{"name", group}}}}.dump());
    }
    if (r.method == "POST" && rest == "/databases") {
        auto body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) return error(400, "name required");
        const std::string name = body["name"];
        // A missing group reads as "" and is refused unless that is in groups_.
        if (!groups_.count(body.value("group", ""))) return error(400, "group not found");
        if (databases_.count(name)) return error(409, "database already exists");
        databases_.insert(name);
        return PeerAnswer::json(200, json{{"database", {{"Name", name}, {"Hostname", hostname_}}}}.dump());
    }
    const std::string dbs = "/databases/";
    if (rest.rfind(dbs, 0) == 0) {
        std::string name = rest.substr(dbs.size());
        // 12 is the length of "/auth/tokens": "db1/auth/tokens" has 15 characters and is cut to
        // "db1".
        const bool tokens = name.size() > 12 && name.compare(name.size() - 12, 12, "/auth/tokens") == 0;
        if (tokens) name.resize(name.size() - 12);
        if (!databases_.count(name)) return error(404, "database not found");
        // Other methods or authorization values fall through to the last 404.
        if (r.method == "POST" && tokens && r.param("authorization") == "full-access")
            return PeerAnswer::json(200, json{{"jwt", jwt_}}.dump());
        if (r.method == "DELETE" && !tokens) {
            databases_.erase(name);
            return PeerAnswer::json(200, json{{"database", name}}.dump());
        }
    }
    return error(404, "not found");
}

}  // namespace canvass::testing
