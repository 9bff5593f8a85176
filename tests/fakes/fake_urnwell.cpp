#include "fakes/fake_urnwell.h"

namespace canvass::testing {

using nlohmann::json;

FakeUrnwell::FakeUrnwell() { answer_from_list(); }

void FakeUrnwell::answer_from_list() {
    peer_.on("GET", "/regions/counties", PeerHandler([this](const PeerRequest&) {
                 std::lock_guard lock(mu_);
                 return PeerAnswer::json(200, json(counties_).dump());
             }));
    peer_.on("GET", "/regions/constituencies", PeerHandler([this](const PeerRequest& req) {
                 return children(constituencies_, req, "county_code");
             }));
    peer_.on("GET", "/regions/wards",
             PeerHandler([this](const PeerRequest& req) { return children(wards_, req, "constituency_code"); }));
}

PeerAnswer FakeUrnwell::children(const std::map<std::string, std::vector<json>>& lists, const PeerRequest& req,
                                 const char* parent_param) const {
    std::lock_guard lock(mu_);
    json out = json::array();
    if (auto parent = req.param(parent_param)) {
        if (auto it = lists.find(*parent); it != lists.end()) out = json(it->second);
    }
    return PeerAnswer::json(200, out.dump());
}

void FakeUrnwell::add_county(const std::string& code, const std::string& name) {
    add_county_item({{"code", code}, {"name", name}});
}
void FakeUrnwell::add_constituency(const std::string& county_code, const std::string& code, const std::string& name) {
    add_constituency_item(county_code, {{"code", code}, {"name", name}});
}
void FakeUrnwell::add_ward(const std::string& constituency_code, const std::string& code, const std::string& name) {
    add_ward_item(constituency_code, {{"code", code}, {"name", name}});
}
void FakeUrnwell::add_county_item(json item) {
    std::lock_guard lock(mu_);
    counties_.push_back(std::move(item));
}
void FakeUrnwell::add_constituency_item(const std::string& county_code, json item) {
    std::lock_guard lock(mu_);
    constituencies_[county_code].push_back(std::move(item));
}
void FakeUrnwell::add_ward_item(const std::string& constituency_code, json item) {
    std::lock_guard lock(mu_);
    wards_[constituency_code].push_back(std::move(item));
}

std::vector<std::string> FakeUrnwell::calls() const {
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) out.push_back(r.query.empty() ? r.path : r.path + "?" + r.query);
    return out;
}

}  // namespace canvass::testing
