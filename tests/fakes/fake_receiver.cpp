/*
 * Plays the receiving end of a sync protocol over a FakePeer, keeping pushed records in memory so
 * that a test can inspect them. A push goes through the secret check, the scripted fault, the hook
 * and the refused keys before commit() merges it into the store and the answer is built. Pull,
 * ack, health and revoke return whatever answer was set beforehand. Handlers and setters share
 * their state under one mutex, which is not recursive, so no method may call another that locks
 * while holding it.
 */
#include "fakes/fake_receiver.h"

#include <utility>

#include "support/test_certs.h"

namespace canvass::testing {
namespace {

// Track points are absent here because they have no single id field; key_of() builds their key
// from two fields.
const std::map<std::string, std::string>& list_keys() {
    static const std::map<std::string, std::string> keys = {{"canvassers", "canvasser_tid"},
                                                            {"walklists", "walklist_tid"},
                                                            {"results", "result_tid"},
                                                            {"installs", "install_tid"}};
    return keys;
}

// A missing field and one that is not a string both give "", so an id sent as the number 7 counts
// as no id.
std::string text_of(const nlohmann::json& rec, const char* key) {
    auto it = rec.find(key);
    return it != rec.end() && it->is_string() ? it->get<std::string>() : "";
}

// A record's key in the store.
std::string key_of(const std::string& list, const nlohmann::json& rec) {
    // Canvasser "c1" at "10:05" becomes "c1@10:05", so the same point sent twice fills one slot.
    if (list == "track_points") return text_of(rec, "canvasser_tid") + "@" + text_of(rec, "recorded_at");
    return text_of(rec, list_keys().at(list).c_str());
}

}  // namespace

FakeReceiver::FakeReceiver(std::string sync_path, std::string secret)
    : path_(std::move(sync_path)), secret_(std::move(secret)) {
    start();
}

FakeReceiver::FakeReceiver(const TestCerts& certs, std::string sync_path, std::string secret)
    : certs_(&certs), path_(std::move(sync_path)), secret_(std::move(secret)) {
    start();
}

// The handlers capture this and use the mutex and the stored state, so the peer goes first, while
// those members still exist.
FakeReceiver::~FakeReceiver() { peer_.reset(); }

void FakeReceiver::start() {
    peer_ = certs_ ? std::make_unique<FakePeer>(*certs_, port_) : std::make_unique<FakePeer>(port_);
    // Kept so that a start() after stop_listening() asks for the same port again.
    port_ = peer_->port();
    peer_->on("GET", path_ + "/health", [this](const PeerRequest&) {
        std::lock_guard lock(mu_);
        return health_;
    });
    peer_->on("POST", path_, [this](const PeerRequest& req) { return handle_push(req); });
    peer_->on("GET", path_ + "/pull", [this](const PeerRequest& req) {
        std::lock_guard lock(mu_);
        sinces_.push_back(req.param("since").value_or("<none>"));
        if (!pull_once_.empty()) {
            auto a = pull_once_.front();
            pull_once_.erase(pull_once_.begin());
            return a;
        }
        return pull_;
    });
    peer_->on("POST", path_ + "/ack", [this](const PeerRequest&) {
        std::lock_guard lock(mu_);
        return ack_;
    });
    peer_->on("POST", path_ + "/devices/revoke", [this](const PeerRequest&) {
        std::lock_guard lock(mu_);
        return revoke_;
    });
}

std::string FakeReceiver::url() const { return peer_ ? peer_->url() : ""; }

// Merges a batch into the store and fills accepted with a count per list. Returns false, leaving
// accepted untouched, when the batch is not a JSON object. It takes the mutex itself, so the
// caller must not hold it.
bool FakeReceiver::commit(const nlohmann::json& batch, nlohmann::json& accepted) {
    if (!batch.is_object()) return false;
    std::lock_guard lock(mu_);
    accepted = nlohmann::json::object();
    for (const char* list : {"canvassers", "walklists", "results", "track_points", "installs"}) {
        auto it = batch.find(list);
        // A list that is absent gets no entry in accepted, while an empty array gets 0.
        if (it == batch.end() || !it->is_array()) continue;
        auto& kind = store_[list];
        std::int64_t n = 0;
        for (const auto& rec : *it) {
            const std::string key = key_of(list, rec);
            if (key.empty()) continue;
            auto old = kind.find(key);
            // Times are compared as text, which follows time order only if they share one
            // fixed-width format. With "10:05" stored, an incoming "10:01" is counted but not
            // written; an equal time overwrites.
            if (std::string(list) == "results" && old != kind.end() &&
                text_of(old->second, "device_recorded_at") > text_of(rec, "device_recorded_at")) {
                ++n;  // an older version of a newer record: kept as it is
                continue;
            }
            kind[key] = rec;
            ++n;
        }
        accepted[list] = n;
    }
    // A set, so a batch sent again under the same id is listed once.
    batches_.insert(text_of(batch, "batch_id"));
    return true;
}

PeerAnswer FakeReceiver::handle_push(const PeerRequest& req) {
    if (req.header("x-canvass-sync-secret").value_or("") != secret_) {
        return PeerAnswer::json(401, R"({"ok": false, "error": "bad sync secret"})");
    }
    // One-shot scripts are used up in order before the standing one applies. A push with a bad
    // secret has already returned and uses none.
    PushScript script;
    std::function<void()> hook;
    {
        std::lock_guard lock(mu_);
        if (!once_.empty()) {
            script = once_.front();
            once_.erase(once_.begin());
        } else if (always_) {
            script = *always_;
        }
        hook = hook_;
    }
    // Runs without the lock, so the hook may call this object's setters and readers. This push's
    // script is already taken, so a script added by the hook serves a later push, but newly
    // refused keys or rejected ids still affect this one.
    if (hook) hook();
    if (script.mode == Push::drop_before_commit) return PeerAnswer::dropped();
    // Parsing without exceptions turns a malformed body into a value that is not an object, which
    // commit() rejects and which ends in the 400 below.
    nlohmann::json batch = nlohmann::json::parse(req.body, nullptr, false);
    // A scripted answer bypasses the refused keys and is sent even if commit() fails; the counts
    // are discarded.
    if (script.answer) {
        nlohmann::json accepted;
        if (script.commit) commit(batch, accepted);
        auto a = *script.answer;
        a.delay = script.delay;
        return a;
    }
    {
        std::lock_guard lock(mu_);
        // One refused key turns away the whole batch before anything is stored. The block ends
        // before commit() because that locks the same mutex.
        for (const char* list : {"canvassers", "walklists", "results", "track_points", "installs"}) {
            if (refused_keys_.empty() || !batch.is_object() || !batch.contains(list) || !batch[list].is_array()) continue;
            for (const auto& rec : batch[list])
                if (refused_keys_.count(key_of(list, rec))) return refusal_;
        }
    }
    nlohmann::json accepted;
    if (!commit(batch, accepted)) return PeerAnswer::json(400, R"({"ok": false, "error": "not a batch"})");
    // The records are already stored when the connection drops, so a client that retries
    // overwrites the same keys and adds no duplicates.
    if (script.mode == Push::drop_after_commit) {
        auto a = PeerAnswer::dropped();
        a.delay = script.delay;
        return a;
    }
    nlohmann::json answer;
    {
        std::lock_guard lock(mu_);
        // The rejected ids are only reported here; their records were stored like the others.
        answer = {{"ok", true},
                  {"accepted", accepted},
                  {"rejected_installs", rejected_installs_},
                  {"rejected_canvassers", rejected_canvassers_}};
    }
    auto a = PeerAnswer::json(200, answer.dump());
    a.delay = script.delay;
    return a;
}

void FakeReceiver::push_once(PushScript script) {
    std::lock_guard lock(mu_);
    once_.push_back(std::move(script));
}
void FakeReceiver::push_always(PushScript script) {
    std::lock_guard lock(mu_);
    always_ = std::move(script);
}
// Drops the scripts only; the hook, the refused keys and the rejected ids stay in force.
void FakeReceiver::push_normal() {
    std::lock_guard lock(mu_);
    once_.clear();
    always_.reset();
}
void FakeReceiver::set_rejected_installs(std::vector<std::string> tids) {
    std::lock_guard lock(mu_);
    rejected_installs_ = std::move(tids);
}
void FakeReceiver::set_rejected_canvassers(std::vector<std::string> tids) {
    std::lock_guard lock(mu_);
    rejected_canvassers_ = std::move(tids);
}
void FakeReceiver::refuse_batches_with(std::set<std::string> keys, PeerAnswer answer) {
    std::lock_guard lock(mu_);
    refused_keys_ = std::move(keys);
    refusal_ = std::move(answer);
}
void FakeReceiver::on_push(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}
void FakeReceiver::set_health(PeerAnswer answer) {
    std::lock_guard lock(mu_);
    health_ = std::move(answer);
}
void FakeReceiver::set_pull(PeerAnswer answer) {
    std::lock_guard lock(mu_);
    pull_ = std::move(answer);
}
void FakeReceiver::pull_once(PeerAnswer answer) {
    std::lock_guard lock(mu_);
    pull_once_.push_back(std::move(answer));
}
void FakeReceiver::set_ack(PeerAnswer answer) {
    std::lock_guard lock(mu_);
    ack_ = std::move(answer);
}
void FakeReceiver::set_revoke(PeerAnswer answer) {
    std::lock_guard lock(mu_);
    revoke_ = std::move(answer);
}

void FakeReceiver::stop_listening() {
    if (!peer_) return;
    // The log is copied out first because it goes away with the peer. The lock is taken only after
    // the reset, since a handler still running may need it to finish.
    auto log = peer_->requests();
    peer_.reset();
    std::lock_guard lock(mu_);
    old_log_.insert(old_log_.end(), log.begin(), log.end());
}

// Does nothing while already listening. The store, scripts and earlier log carry over from before
// the stop.
void FakeReceiver::listen_again() {
    if (!peer_) start();
}

std::map<std::string, std::map<std::string, nlohmann::json>> FakeReceiver::store() const {
    std::lock_guard lock(mu_);
    return store_;
}
std::set<std::string> FakeReceiver::committed_batches() const {
    std::lock_guard lock(mu_);
    return batches_;
}
std::vector<std::string> FakeReceiver::pull_sinces() const {
    std::lock_guard lock(mu_);
    return sinces_;
}
std::vector<PeerRequest> FakeReceiver::requests() const {
    std::vector<PeerRequest> out;
    {
        std::lock_guard lock(mu_);
        // Requests from before a stop come first, which keeps the whole list in order of arrival.
        out = old_log_;
    }
    if (peer_) {
        auto now = peer_->requests();
        out.insert(out.end(), now.begin(), now.end());
    }
    return out;
}
std::vector<PeerRequest> FakeReceiver::requests_to(const std::string& method, const std::string& suffix) const {
    std::vector<PeerRequest> out;
    for (auto& r : requests()) {
        // The path must match exactly, so an empty suffix selects pushes and leaves out "/ack" and
        // "/devices/revoke".
        if (r.method == method && r.path == path_ + suffix) out.push_back(r);
    }
    return out;
}
// Counts push requests, not commits: a batch sent twice adds two here but one to
// committed_batches().
std::size_t FakeReceiver::push_count() const { return requests_to("POST", "").size(); }

}  // namespace canvass::testing
