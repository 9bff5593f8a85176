// The voting system as the region-list load meets it: its three region calls answered from an
// in-memory list, on a FakePeer (127.0.0.1, ephemeral port). Every call is recorded, and a test
// can replace any answer (status, body that is not JSON, object instead of array, delay).
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "support/fake_peer.h"

namespace canvass::testing {

class FakeUrnwell {
public:
    FakeUrnwell();

    // The region list it hands out; items keep the order they were added in.
    void add_county(const std::string& code, const std::string& name);
    void add_constituency(const std::string& county_code, const std::string& code, const std::string& name);
    void add_ward(const std::string& constituency_code, const std::string& code, const std::string& name);
    // Any item as it should appear in an answer (extra members, a missing name, ...).
    void add_county_item(nlohmann::json item);
    void add_constituency_item(const std::string& county_code, nlohmann::json item);
    void add_ward_item(const std::string& constituency_code, nlohmann::json item);

    // Replace the answer of one call path ("/regions/counties", "/regions/constituencies",
    // "/regions/wards") for every query, or for the next call only.
    void answer(const std::string& path, PeerAnswer answer) { peer_.on("GET", path, std::move(answer)); }
    void answer(const std::string& path, PeerHandler handler) { peer_.on("GET", path, std::move(handler)); }
    void answer_next(const std::string& path, PeerAnswer answer) { peer_.then("GET", path, std::move(answer)); }
    // Back to answering from the list.
    void answer_from_list();

    std::string url() const { return peer_.url(); }
    // Every call received, in order ("path?query").
    std::vector<std::string> calls() const;
    std::vector<PeerRequest> requests() const { return peer_.requests(); }
    FakePeer& peer() { return peer_; }

private:
    PeerAnswer children(const std::map<std::string, std::vector<nlohmann::json>>& lists, const PeerRequest& req,
                        const char* parent_param) const;

    mutable std::mutex mu_;
    std::vector<nlohmann::json> counties_;
    std::map<std::string, std::vector<nlohmann::json>> constituencies_;  // by county code
    std::map<std::string, std::vector<nlohmann::json>> wards_;           // by constituency code
    FakePeer peer_;  // last: its thread stops before the lists go
};

}  // namespace canvass::testing
