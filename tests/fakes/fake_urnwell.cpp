/*
 * Answers a voting system's HTTP calls from in-memory state, so client code can be tested against
 * it. Region lists and the applications API have their own routes on the FakePeer, and calls that
 * no route takes go to ballot_call. Tests fill and read the state through public methods while
 * handlers run on the peer's thread, so both sides guard it with mu_. That mutex is not recursive:
 * code that already holds it must use the members directly, not call a public method that locks. A
 * ballot client signs in first, then returns its session id as the JSESSIONID cookie.
 */
#include "fakes/fake_urnwell.h"

#include "core/timefmt.h"

#include <algorithm>
#include <thread>

namespace canvass::testing {

using nlohmann::json;

// The handlers registered here capture this, so the object must stay at one address for as long as
// peer_ can deliver a call.
FakeUrnwell::FakeUrnwell() {
    answer_from_list();
    serve_applications(applications_path_);
    peer_.otherwise(PeerHandler([this](const PeerRequest& req) { return ballot_call(req); }));
}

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

// A request without the parent parameter, or with a code that has no items, gets 200 and an empty
// array, not an error.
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
// The list is made on first use and the county code is not checked against counties_, so items may
// be added in whatever order suits the test.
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

// ---- Ballot interface ----

namespace {

PeerAnswer json_answer(int status, const json& body) { return PeerAnswer::json(status, body.dump()); }

// Splits the header at semicolons, drops the spaces before each item and compares the whole name.
// With "a=1; JSESSIONID=SID-2" the first item ends at 3, the search resumes at 4, and the second
// item yields "SID-2". A cookie with an empty value gives "", which differs from the nullopt of an
// absent one.
std::optional<std::string> cookie_value(const PeerRequest& req, const std::string& name) {
    auto header = req.header("cookie");
    if (!header) return std::nullopt;
    std::size_t at = 0;
    while (at < header->size()) {
        auto end = header->find(';', at);
        if (end == std::string::npos) end = header->size();
        std::string item = header->substr(at, end - at);
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        if (auto eq = item.find('='); eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::int64_t FakeUrnwell::add_voter(const std::string& username, const std::string& pass) {
    std::lock_guard lock(mu_);
    voters_.push_back({next_voter_++, username, pass});
    return voters_.back().id;
}

std::int64_t FakeUrnwell::add_poll(Poll poll) {
    std::lock_guard lock(mu_);
    // An id of 0 asks for the next number, starting at 900; another id is kept and leaves the
    // counter alone. Candidates likewise keep an id they already have.
    if (poll.id == 0) poll.id = next_poll_++;
    for (std::size_t i = 0; i < poll.candidates.size(); ++i) {
        auto& c = poll.candidates[i];
        if (!c.contains("id")) c["id"] = next_candidate_++;
    }
    polls_.push_back(std::move(poll));
    return polls_.back().id;
}

std::optional<FakeUrnwell::Poll> FakeUrnwell::poll(std::int64_t id) const {
    std::lock_guard lock(mu_);
    for (const auto& p : polls_)
        if (p.id == id) return p;
    return std::nullopt;
}

std::vector<FakeUrnwell::Voter> FakeUrnwell::voters() const {
    std::lock_guard lock(mu_);
    return voters_;
}

std::vector<FakeUrnwell::Ballot> FakeUrnwell::ballots() const {
    std::lock_guard lock(mu_);
    return ballots_;
}

void FakeUrnwell::require_session(bool on) {
    std::lock_guard lock(mu_);
    require_session_ = on;
}

void FakeUrnwell::lists_as_object(bool on) {
    std::lock_guard lock(mu_);
    lists_as_object_ = on;
}

void FakeUrnwell::taken_error(const std::string& text) {
    std::lock_guard lock(mu_);
    taken_error_ = text;
}

// Reads sessions_ without locking, so the caller must hold mu_. The marker -1 cannot clash with a
// voter, because voter ids count up from 41.
std::optional<std::int64_t> FakeUrnwell::session_voter(const PeerRequest& req) const {
    auto sid = cookie_value(req, "JSESSIONID");
    if (!sid) return std::nullopt;
    auto it = sessions_.find(*sid);
    return it == sessions_.end() ? -1 : it->second;
}

json FakeUrnwell::summary(const Poll& p) const {
    return {{"id", p.id}, {"title", p.title}, {"until", p.lasts_until}, {"poll_type", p.poll_type}};
}

// The result members are null until a test sets them. poll_config, start_ms and end_ms are left
// out of the answer, and a test reads them through poll().
json FakeUrnwell::detail(const Poll& p) const {
    return {{"status", p.status},
            {"poll",
             {{"id", p.id}, {"title", p.title}, {"secretkey", p.secretkey}, {"lasts_from", p.lasts_from},
              {"lasts_until", p.lasts_until}}},
            {"candidates", p.candidates},
            {"result", p.result},
            {"encryptedResult", p.encrypted_result},
            {"poll_type", p.poll_type}};
}

// Holds mu_ from start to end, so a call sees and changes the store as one step. The branches run
// in order: sign-in and registration, then the session check, then the calls that depend on it.
PeerAnswer FakeUrnwell::ballot_call(const PeerRequest& req) {
    std::lock_guard lock(mu_);
    // With exceptions off, a body that is not JSON becomes a discarded value, for which
    // is_object() is false. A GET with an empty body therefore passes through here without harm.
    const json body = json::parse(req.body, nullptr, false);
    // The order of the tests matters: body is const, and operator[] on a const object is undefined
    // for a missing key, so contains() has to come first.
    const auto credentials_ok = [&]() {
        return body.is_object() && body.contains("username") && body["username"].is_string() &&
               body.contains("pass") && body["pass"].is_string();
    };
    if (req.method == "POST" && req.path == "/login") {
        if (!credentials_ok()) return json_answer(422, {{"detail", "username and pass required"}});
        for (const auto& v : voters_) {
            if (v.username == body["username"].get<std::string>() && v.pass == body["pass"].get<std::string>()) {
                // Each sign-in opens a new session (SID-1, SID-2, ...) and leaves earlier ones
                // valid. The id travels in the answer body; no cookie is set here.
                const std::string sid = "SID-" + std::to_string(next_session_++);
                sessions_[sid] = v.id;
                return json_answer(200, {{"id", v.id}, {"username", v.username}, {"session_id", sid}});
            }
        }
        return json_answer(401, {{"detail", "Invalid username or password"}});
    }
    if (req.method == "POST" && req.path == "/register") {
        if (!credentials_ok()) return json_answer(422, {{"error", "username and pass required"}});
        for (const auto& v : voters_)
            if (v.username == body["username"].get<std::string>()) return json_answer(409, {{"error", taken_error_}});
        // Registration only stores the voter. It opens no session, so the client still has to call
        // /login.
        voters_.push_back({next_voter_++, body["username"], body["pass"]});
        return json_answer(200, {{"id", voters_.back().id}});
    }

    // The rest carries the session of a signed-in voter.
    const auto voter = session_voter(req);
    // This stands ahead of the remaining routes, so a request with an unknown session gets 401
    // even for a path that would otherwise end in 404.
    if ((voter && *voter < 0) || (!voter && require_session_))
        return json_answer(401, {{"detail", "Not signed in"}});

    if (req.method == "POST" && req.path == "/create-poll") {
        if (!body.is_object() || !body.value("title", json()).is_string())
            return json_answer(422, {{"detail", "title required"}});
        Poll p;
        p.id = next_poll_++;
        p.title = body["title"];
        // The type is tested before the text is read because value() with a string default throws
        // on a member of another type. A missing poll_type gives "election", a non-string one
        // gives "".
        p.poll_type = body.value("poll_type", json("election")).is_string() ? body.value("poll_type", "election") : "";
        p.poll_config = body.value("poll_config", json::object());
        // The times are kept as sent, null when absent, so a test can check exactly what the
        // client posted.
        p.start_ms = body.value("startTime", json());
        p.end_ms = body.value("endTime", json());
        // Its own texts of the times, as its poll details give them.
        if (p.start_ms.is_number()) p.lasts_from = core::format_utc_z(p.start_ms.get<double>() / 1000);
        // The posted times are in milliseconds, hence the division by 1000. A value that is not a
        // number leaves the text at "".
        if (p.end_ms.is_number()) p.lasts_until = core::format_utc_z(p.end_ms.get<double>() / 1000);
        int ord = 0;
        // Candidates come from the "contacts" member. Unlike in add_poll, an id sent by the client
        // is overwritten, and ord counts from 0 in the order sent.
        for (const auto& c : body.value("contacts", json::array())) {
            json cand = c;
            cand["id"] = next_candidate_++;
            cand["ord"] = ord++;
            p.candidates.push_back(cand);
        }
        // The status is still the default "active", so the new poll shows up in /get-active-polls
        // at once.
        polls_.push_back(p);
        return json_answer(200, {{"id", p.id}});
    }
    if (req.method == "GET" && (req.path == "/get-active-polls" || req.path == "/get-finished-polls")) {
        const bool active = req.path == "/get-active-polls";
        json list = json::array();
        for (const auto& p : polls_)
            if ((p.status == "active") == active) list.push_back(summary(p));
        return json_answer(200, lists_as_object_ ? json{{"polls", list}} : list);
    }
    if (req.method == "POST" && req.path == "/submit-vote") {
        if (!body.is_object() || !body.contains("poll") || !body.contains("user") || !body.value("vote", json()).is_string())
            return json_answer(422, {{"detail", "poll, user and vote required"}});
        bool known = false;
        // This compares JSON values, so the type counts: a poll sent as the number 900 matches,
        // the string "900" does not and ends in 404.
        for (const auto& p : polls_) known = known || json(p.id) == body["poll"];
        if (!known) return json_answer(404, {{"detail", "Poll not found"}});
        // The body is stored whole for ballots() to return. An empty session here means that no
        // cookie came, since an unknown or empty one was refused above.
        ballots_.push_back({body, cookie_value(req, "JSESSIONID").value_or("")});
        return json_answer(200, {{"ok", true}});
    }
    if (req.method == "GET" && req.path.rfind("/poll/", 0) == 0) {
        // 6 is the length of "/poll/". For "/poll/900/text-responses" the rest is
        // "900/text-responses", 18 characters; cutting the 15 of the tail leaves "900".
        std::string rest = req.path.substr(6);
        bool texts = false;
        if (const std::string tail = "/text-responses";
            rest.size() > tail.size() && rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0) {
            texts = true;
            rest.resize(rest.size() - tail.size());
        }
        for (const auto& p : polls_) {
            // Comparing as text avoids parsing the id, so a rest that is not a number simply
            // matches no poll and reaches the 404 below.
            if (std::to_string(p.id) != rest) continue;
            if (!texts) return json_answer(200, detail(p));
            // Gathers the texts of this poll's ballots into one flat list, in the order the
            // ballots arrived. Reading body["poll"] is sound because /submit-vote stores no ballot
            // without it.
            json responses = json::array();
            for (const auto& b : ballots_)
                if (b.body["poll"] == json(p.id))
                    for (const auto& t : b.body.value("text_responses", json::array())) responses.push_back(t);
            return json_answer(200, {{"poll_id", p.id}, {"responses", responses}});
        }
        return json_answer(404, {{"detail", "Poll not found"}});
    }
    return json_answer(404, {{"error", "not scripted"}});
}

// ---- Applications API ----

namespace {

// Turns "ab-12 c" into "AB12C". Both the code given to verify() and the code typed at activation
// pass through here, so they must keep using the same form to match.
std::string application_code_form(const std::string& code) {
    std::string out;
    for (char c : code) {
        if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

PeerAnswer application_answer(int status, const json& body) { return PeerAnswer::json(status, body.dump()); }

}  // namespace

// The constructor calls this with the default path, and a test calls it again to move the API or
// to restore the store's answers after answer_applications. mu_ is released before the routes are
// registered.
void FakeUrnwell::serve_applications(const std::string& path) {
    {
        std::lock_guard lock(mu_);
        applications_path_ = path;
    }
    // The suffix is copied into each handler, because the handler outlives the loop variable.
    for (const std::string suffix : {"", "/status", "/activate"})
        peer_.on(applications_method(suffix), path + suffix,
                 PeerHandler([this, suffix](const PeerRequest& req) { return application_call(suffix, req); }));
    // The controls over HTTP, for trying the service by hand with the stand-in program:
    // {registration_tid, campaign, code}, {registration_tid, reason} and {registration_tid}.
    const auto control = [this](void (FakeUrnwell::*act)(const json&)) {
        // Checks registration_tid once for the three controls, which then read it unchecked. mu_
        // must not be held here, as verify, reject and forget lock it themselves.
        return PeerHandler([this, act](const PeerRequest& req) {
            const json body = json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body.value("registration_tid", json()).is_string())
                return application_answer(400, {{"error", "registration_tid required"}});
            (this->*act)(body);
            return application_answer(200, {{"ok", true}});
        });
    };
    peer_.on("POST", "/_control/applications/verify", control(&FakeUrnwell::control_verify));
    peer_.on("POST", "/_control/applications/reject", control(&FakeUrnwell::control_reject));
    peer_.on("POST", "/_control/applications/forget", control(&FakeUrnwell::control_forget));
}

void FakeUrnwell::control_verify(const json& body) {
    verify(body["registration_tid"], body.value("campaign", std::string()), body.value("code", std::string()));
}
void FakeUrnwell::control_reject(const json& body) {
    reject(body["registration_tid"], body.value("reason", std::string()));
}
void FakeUrnwell::control_forget(const json& body) { forget(body["registration_tid"]); }

PeerAnswer FakeUrnwell::application_call(const std::string& suffix, const PeerRequest& req) {
    // The wait comes before the lock, so a slow answer does not block a test that reads or changes
    // the store meanwhile. The delay is atomic because it is read without mu_.
    if (const long long ms = applications_delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lock(mu_);
    if (suffix == "/status") {
        const auto tid = req.param("registration_tid");
        // A request without registration_tid is treated like an unknown one, 404.
        auto it = tid ? applications_.find(*tid) : applications_.end();
        if (it == applications_.end()) return application_answer(404, {{"error", "not found"}});
        const Application& a = it->second;
        return application_answer(200, {{"status", a.status}, {"reason", a.reason}, {"campaign", a.campaign},
                                        {"attempts", a.attempts}, {"locked", a.attempts >= 5},
                                        {"code_expired", a.expired}});
    }
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("registration_tid", json()).is_string())
        return application_answer(400, {{"error", "bad application"}});
    const std::string tid = body["registration_tid"];
    if (suffix.empty()) {
        auto [it, fresh] = applications_.try_emplace(tid);
        // The first application posted is kept and a repeat does not replace it. The second
        // condition covers an entry that verify, reject or expire_code created before an
        // application arrived, whose sent is still null.
        if (fresh || !it->second.sent.is_object()) it->second.sent = body;
        return application_answer(200, {{"ok", true}, {"status", it->second.status}});
    }
    auto it = applications_.find(tid);
    if (it == applications_.end()) return application_answer(404, {{"error", "not found"}});
    Application& a = it->second;
    // A missing or non-string code becomes "" and is then compared like another code.
    const std::string code = application_code_form(body.value("code", json("")).is_string() ? body.value("code", std::string()) : "");
    const json invalid = {{"error", "That code is not valid."}, {"code", "code_invalid"}};
    // Falls back to "" when no application was posted, since value() throws on a null.
    const auto sent = [&](const char* name) { return a.sent.is_object() ? a.sent.value(name, json("")) : json(""); };
    const json success = {{"ok", true},
                          {"canvasser_tid", sent("canvasser_tid")},
                          {"campaign", a.campaign},
                          {"username", sent("username")},
                          {"full_name", sent("full_name")}};
    // Tested before the attempt count and expiry, so a client that lost the first answer can
    // repeat its activation. A wrong code here is not counted.
    if (a.status == "activated") return code == a.code ? application_answer(200, success) : application_answer(403, invalid);
    if (a.status == "rejected")
        return application_answer(409, {{"error", "This application was not approved."}, {"code", "rejected"}});
    if (a.status != "approved") return application_answer(409, {{"error", "not approved"}, {"code", "not_approved"}});
    if (a.attempts >= 5)
        return application_answer(429, {{"error", "Too many wrong codes. Ask HQ for a new one."}, {"code", "locked"}});
    if (a.expired)
        return application_answer(410, {{"error", "The code has expired. Ask HQ for a new one."}, {"code", "code_expired"}});
    // The first wrong code answers attempts_left 4, the fifth 0. From the sixth call on, the check
    // above answers 429, even for the right code.
    if (code != a.code) {
        ++a.attempts;
        json refused = invalid;
        refused["attempts_left"] = std::max(0, 5 - a.attempts);
        return application_answer(403, refused);
    }
    a.status = "activated";
    return application_answer(200, success);
}

// Works before the application is posted too: the entry is created here, and the later post fills
// in sent.
void FakeUrnwell::verify(const std::string& registration_tid, const std::string& campaign, const std::string& code) {
    std::lock_guard lock(mu_);
    Application& a = applications_[registration_tid];
    a.status = "approved";
    a.campaign = campaign;
    a.code = application_code_form(code);
}

void FakeUrnwell::reject(const std::string& registration_tid, const std::string& reason) {
    std::lock_guard lock(mu_);
    Application& a = applications_[registration_tid];
    a.status = "rejected";
    a.reason = reason;
}

// Forgetting an unknown identifier does nothing. Afterwards the status call gives 404 until the
// application is posted again.
void FakeUrnwell::forget(const std::string& registration_tid) {
    std::lock_guard lock(mu_);
    applications_.erase(registration_tid);
}

// The flag shows in the status answer at once, but activation looks at it only for an approved
// application that is not locked.
void FakeUrnwell::expire_code(const std::string& registration_tid) {
    std::lock_guard lock(mu_);
    applications_[registration_tid].expired = true;
}

std::optional<FakeUrnwell::Application> FakeUrnwell::application(const std::string& registration_tid) const {
    std::lock_guard lock(mu_);
    auto it = applications_.find(registration_tid);
    if (it == applications_.end()) return std::nullopt;
    return it->second;
}

// A replaced answer does not reach application_call, so the call changes nothing in the store and
// the slow_applications delay does not apply.
void FakeUrnwell::answer_applications(const std::string& suffix, PeerAnswer answer) {
    peer_.on(applications_method(suffix), applications_path() + suffix, std::move(answer));
}

void FakeUrnwell::answer_applications_next(const std::string& suffix, PeerAnswer answer) {
    peer_.then(applications_method(suffix), applications_path() + suffix, std::move(answer));
}

std::vector<PeerRequest> FakeUrnwell::application_calls(const std::string& suffix) const {
    return peer_.requests_to(applications_method(suffix), applications_path() + suffix);
}

}  // namespace canvass::testing
