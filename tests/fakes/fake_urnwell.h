// The voting system on a FakePeer (127.0.0.1, ephemeral port): its three region calls answered
// from an in-memory list, and its ballot interface (voters, sign-in sessions, polls with their
// candidates, ballots and text answers) from an in-memory store. Every call is recorded with its
// cookies and raw path, and a test can replace any answer (status, body that is not JSON,
// another shape, delay, dropped connection).
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <mutex>
#include <optional>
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

    // ---- Ballot interface ----
    struct Voter {
        std::int64_t id = 0;
        std::string username, pass;
    };
    struct Poll {
        std::int64_t id = 0;
        std::string title, poll_type = "election";
        nlohmann::json poll_config = nlohmann::json::object();
        std::string status = "active";     // "active" polls are listed as active, others as finished
        std::string secretkey = "UFVCS0VZ";  // the poll's public key (base64)
        nlohmann::json lasts_from = "", lasts_until = "", start_ms{}, end_ms{};
        nlohmann::json candidates = nlohmann::json::array();  // each with id, name, ord, ...
        nlohmann::json result{}, encrypted_result{};
    };
    struct Ballot {
        nlohmann::json body;        // as posted
        std::string session;        // the JSESSIONID it came with ("" when none)
    };
    // Voters registered beforehand (POST /register makes more); the id is returned.
    std::int64_t add_voter(const std::string& username, const std::string& pass);
    // A poll held by the voting system; its id (and its candidates' ids when they have none) are given here.
    std::int64_t add_poll(Poll poll);
    std::optional<Poll> poll(std::int64_t id) const;
    std::vector<Voter> voters() const;
    std::vector<Ballot> ballots() const;
    // Calls of the ballot interface without a known JSESSIONID are refused 401 (off: a cookie
    // that is sent must still be known).
    void require_session(bool on);
    // The poll lists answered as {"polls": [...]} instead of a bare array.
    void lists_as_object(bool on);
    // The error text of a registration whose name is taken.
    void taken_error(const std::string& text);

    // ---- Applications API (volunteers sent for verification) ----
    // Served under `path` (default "/api/canvass/applications"): POST path stores an application
    // (200 for a new one and a repeat), GET path/status?registration_tid= (404 when unknown) and
    // POST path/activate {registration_tid, code}, which checks in this order: unknown 404,
    // activated (the same code 200 again, another 403), rejected 409, not approved 409, five wrong
    // codes 429, expired 410, a wrong code 403 with attempts_left, the right one 200. Codes are
    // compared upper-cased with everything but A-Z and 0-9 dropped.
    struct Application {
        nlohmann::json sent;                 // the application as last posted
        std::string status = "pending";      // pending, approved, activated, rejected
        std::string reason, campaign, code;
        int attempts = 0;                    // wrong codes so far
        bool expired = false;
    };
    void serve_applications(const std::string& path);
    const std::string& applications_path() const { return applications_path_; }
    // Controls: verify (approved, with the campaign and code), reject with a reason, forget one,
    // let its code expire. The first three also answer POST /_control/applications/verify,
    // /reject and /forget (JSON bodies with registration_tid and the other values).
    void verify(const std::string& registration_tid, const std::string& campaign, const std::string& code);
    void reject(const std::string& registration_tid, const std::string& reason);
    void forget(const std::string& registration_tid);
    void expire_code(const std::string& registration_tid);
    std::optional<Application> application(const std::string& registration_tid) const;
    // Replace the answer of one applications call ("" send, "/status", "/activate"), standing or
    // for the next call only; back to the store with serve_applications.
    void answer_applications(const std::string& suffix, PeerAnswer answer);
    void answer_applications_next(const std::string& suffix, PeerAnswer answer);
    // Every applications call waits this long before it is answered from the store.
    void slow_applications(std::chrono::milliseconds delay) { applications_delay_ms_ = delay.count(); }
    // Calls received by the applications API, with their headers.
    std::vector<PeerRequest> application_calls(const std::string& suffix) const;

    std::string url() const { return peer_.url(); }
    // Every call received, in order ("path?query").
    std::vector<std::string> calls() const;
    std::vector<PeerRequest> requests() const { return peer_.requests(); }
    FakePeer& peer() { return peer_; }

private:
    void answer_ballot_interface();
    PeerAnswer ballot_call(const PeerRequest& req);
    // The voter id of the request's session, nullopt when it sent none, -1 when it is unknown.
    std::optional<std::int64_t> session_voter(const PeerRequest& req) const;
    nlohmann::json summary(const Poll& p) const;
    nlohmann::json detail(const Poll& p) const;

    PeerAnswer application_call(const std::string& suffix, const PeerRequest& req);
    void control_verify(const nlohmann::json& body);
    void control_reject(const nlohmann::json& body);
    void control_forget(const nlohmann::json& body);
    static std::string applications_method(const std::string& suffix) { return suffix == "/status" ? "GET" : "POST"; }

    PeerAnswer children(const std::map<std::string, std::vector<nlohmann::json>>& lists, const PeerRequest& req,
                        const char* parent_param) const;

    mutable std::mutex mu_;
    std::vector<nlohmann::json> counties_;
    std::map<std::string, std::vector<nlohmann::json>> constituencies_;  // by county code
    std::map<std::string, std::vector<nlohmann::json>> wards_;           // by constituency code
    std::vector<Voter> voters_;
    std::map<std::string, std::int64_t> sessions_;  // JSESSIONID -> voter id
    std::vector<Poll> polls_;
    std::vector<Ballot> ballots_;
    std::int64_t next_voter_ = 41, next_poll_ = 900, next_candidate_ = 7000, next_session_ = 1;
    bool require_session_ = false, lists_as_object_ = false;
    std::string taken_error_ = "User already exists";
    std::map<std::string, Application> applications_;  // by registration_tid
    std::string applications_path_ = "/api/canvass/applications";
    std::atomic<long long> applications_delay_ms_{0};
    FakePeer peer_;  // last: its thread stops before the lists go
};

}  // namespace canvass::testing
