// The knock writer of the station databases and POST /api/v2/canvass, /api/v2/canvass/batch.
#include "hq/field/knocks.h"

#include <exception>
#include <optional>

#include "core/text.h"
#include "runtime/context.h"
#include "hq/field/sign_in.h"

namespace canvass::store::field {
namespace {

const Json& member(const Json& rec, const char* name) {
    static const Json absent;  // constant: an absent member reads as null
    if (!rec.is_object()) return absent;
    auto it = rec.find(name);
    return it == rec.end() ? absent : *it;
}

// What a record says, read and checked before any database work.
struct Knock {
    std::string result;
    std::string voter;
    std::string when;
    std::string notes;
    std::string result_tid;
    std::optional<std::string> walklist;  // only when given as non-empty text
    std::optional<std::string> install;
};

// The note as text: a text as sent, the empty text for a missing or null member, and any other
// value as its JSON text, so that a note that came in another shape is kept, never dropped.
std::string notes_text(const Json& rec) {
    const Json& v = member(rec, "notes");
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Knock read_knock(const Json& rec, const core::Clock& clock) {
    const auto [result_types, when] = _types();
    Knock k;
    k.result = "Not Home";
    if (rec.is_object())
        if (auto it = rec.find("result"); it != rec.end()) {
            bool known = false;
            if (it->is_string())
                for (auto t : result_types) known = known || t == it->get_ref<const std::string&>();
            if (!known) throw Deny("invalid result", 400);
            k.result = it->get<std::string>();
        }
    k.voter = body_text(rec, "voter_tid");
    if (k.voter.empty()) throw Deny("voter_tid is required", 400);
    k.when = when(member(rec, "recorded_at"), clock);
    k.notes = core::cut_code_points(notes_text(rec), KNOCK_NOTES_LIMIT);
    const Json& sent = member(rec, "result_tid");
    if (sent.is_string() && sent.get_ref<const std::string&>().rfind("result_", 0) == 0)
        k.result_tid = sent.get<std::string>();
    else
        k.result_tid = _tid().new_result_id();
    if (auto w = body_member(rec, "walklist_tid"); w && !w->empty()) k.walklist = std::move(w);
    k.install = body_member(rec, "install_tid");
    return k;
}

std::string stored_time(const sql::Value& v) {
    if (v.is_text()) return v.as_text();
    if (v.is_int()) return std::to_string(v.as_int());
    return "";
}

// Steps 6 to 11 in one transaction. `writing` turns true once the INSERT or UPDATE is sent (and
// stays so through COMMIT). With `first` set this is the second round after a failed write: it
// takes the write lock before reading (a hosted database begins deferred, and the winner's
// COMMIT may still be on its way), tries no INSERT again, refuses a result_tid another row
// holds and otherwise gives the first error back.
std::string decide(StationDB& db, const std::string& canvasser_tid, const regions::Codes& cv, const Knock& k,
                   bool& writing, std::exception_ptr first) {
    std::string outcome;
    db.transaction([&](StationTx& tx) {
        if (first) tx.execute("UPDATE sync_control SET applying = applying WHERE id = 1");
        const auto found = tx.execute(
            "SELECT v.id, a.walklist_id, w.walklist_tid, w.scope_level, w.county_code, w.constituency_code, "
            "w.ward_code FROM voters v JOIN addresses a ON a.id = v.address_id JOIN walklists w ON w.id = "
            "a.walklist_id WHERE v.voter_tid = ? LIMIT 1",
            {k.voter});
        if (found.rows.empty()) throw Deny("Unknown voter for this station", 400);
        const Row& v = found.rows.front();
        if (k.walklist && *k.walklist != v["walklist_tid"].opt_text().value_or("")) {
            throw Deny("That voter is not on that walklist", 400);
        }
        const regions::Codes wl{v["county_code"].opt_text(), v["constituency_code"].opt_text(),
                                v["ward_code"].opt_text()};
        const std::string verdict = regions::eligibility(v["scope_level"].opt_text(), wl, cv);
        if (verdict != "eligible") throw Deny(verdict, 400);

        const sql::Value voter_id = v["id"], walklist_id = v["walklist_id"];
        const auto stored = tx.execute("SELECT id, canvassed_at FROM canvass_results WHERE voter_id = ? AND walklist_id = ?",
                                       {voter_id, walklist_id});
        if (stored.rows.empty()) {
            if (first) {
                if (!tx.execute("SELECT 1 FROM canvass_results WHERE result_tid = ?", {k.result_tid}).rows.empty())
                    throw Deny("This result_tid already belongs to another knock.", 400);
                std::rethrow_exception(first);
            }
            writing = true;
            tx.execute(
                "INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, notes, "
                "canvassed_at, install_tid) VALUES (?,?,?,?,?,?,?,?)",
                {k.result_tid, voter_id, walklist_id, canvasser_tid, k.result, k.notes, k.when, k.install});
            outcome = "created";
            return;
        }
        const Row& row = stored.rows.front();
        if (k.when < stored_time(row["canvassed_at"])) {
            outcome = "stale";
            return;
        }
        writing = true;
        tx.execute(
            "UPDATE canvass_results SET canvasser_tid = ?, result = ?, notes = ?, canvassed_at = ?, "
            "install_tid = COALESCE(?, install_tid) WHERE id = ?",
            {canvasser_tid, k.result, k.notes, k.when, k.install, row["id"]});
        outcome = "updated";
    });
    return outcome;
}

}  // namespace

AdminCopySlot& admin_copy_slot(runtime::Context& ctx) {
    if (auto* slot = ctx.find_state<AdminCopySlot>()) return *slot;
    return ctx.emplace_state<AdminCopySlot>();
}

std::string apply_knock(StationDB& db, const std::string& canvasser_tid, const regions::Codes& cv_codes,
                        const Json& rec, const core::Clock& clock) {
    const Knock k = read_knock(rec, clock);
    bool writing = false;
    try {
        return decide(db, canvasser_tid, cv_codes, k, writing, nullptr);
    } catch (const OperationalError&) {
        // The write lost a race (a hosted database begins deferred, so two first knocks for one
        // voter can both find no row) or met a result_tid another row holds. Look again.
        if (!writing) throw;
        bool again = false;
        return decide(db, canvasser_tid, cv_codes, k, again, std::current_exception());
    }
}

regions::Codes _cv_codes(StationDB& db, const web::Request& request) {
    auto c = codes(db, _session_text(request, "canvasser_tid"));
    return {c["county"], c["constituency"], c["ward"]};
}

regions::Codes _cv_codes(const Account& account) {
    return {text_of(account, "county_code"), text_of(account, "constituency_code"), text_of(account, "ward_code")};
}

void _tell_admins(runtime::Context& ctx, const StationRow& row) {
    try {
        auto* slot = ctx.find_state<AdminCopySlot>();
        if (slot && slot->kick) slot->kick(row);
    } catch (...) {
        // The knocks are committed; the admin copy's next sweep takes them.
    }
}

Json _knock_key(const Json& rec) {
    const Json& tid = member(rec, "result_tid");
    if (tid.is_string() && !tid.get_ref<const std::string&>().empty()) return tid;
    const Json& voter = member(rec, "voter_tid");
    if ((voter.is_string() || voter.is_number()) && !::canvass::field::is_blank(voter)) return voter;
    return nullptr;
}

web::Response canvass(runtime::Context& ctx, web::Request& request) {
    _need(request, {"canvasser"});
    auto [row, db] = _station(ctx, request);
    const auto cv = _cv_codes(_account(request, *db));
    const Json rec = _object_body(request);
    const std::string outcome = apply_knock(*db, _session_text(request, "canvasser_tid"), cv, rec, ctx.clock());
    _tell_admins(ctx, row);
    return web::Response::json(Json{{"ok", true}, {"status", outcome}});
}

web::Response canvass_batch(runtime::Context& ctx, web::Request& request) {
    _need(request, {"canvasser"});
    auto [row, db] = _station(ctx, request);
    const auto cv = _cv_codes(_account(request, *db));
    const Json body = _object_body(request);
    const auto it = body.find("results");
    if (it == body.end() || !it->is_array()) throw Deny("results must be a list", 400);
    if (it->size() > MAX_BATCH) throw Deny("At most " + std::to_string(MAX_BATCH) + " per batch.", 413);
    const std::string me = _session_text(request, "canvasser_tid");
    Json entries = Json::array();
    long applied = 0;
    for (const Json& element : *it) {
        if (!::canvass::field::is_blank(element) && !element.is_object()) {
            entries.push_back(Json{{"key", nullptr}, {"status", "error"}, {"error", "Each knock must be a JSON object."}});
            continue;
        }
        const Json rec = element.is_object() ? element : Json::object();
        const Json key = _knock_key(rec);
        try {
            const std::string outcome = apply_knock(*db, me, cv, rec, ctx.clock());
            if (outcome != "stale") ++applied;
            entries.push_back(Json{{"key", key}, {"status", outcome}});
        } catch (const Deny& refused) {
            entries.push_back(Json{{"key", key}, {"status", "error"}, {"error", refused.what()}});
        }
    }
    _tell_admins(ctx, row);
    return web::Response::json(Json{{"results", std::move(entries)}, {"applied", applied}});
}

}  // namespace canvass::store::field
