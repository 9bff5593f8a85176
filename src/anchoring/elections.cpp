/*
 * Sets up what the rest of the group works on: elections with their candidates, stations and the
 * agents assigned to them. The handlers turn JSON into checked values through the small helpers
 * first and write to the database afterwards, so input errors are answered with 400 before any row
 * is stored. Conflicts the database itself detects are caught as sql::Error, rolled back and
 * turned into 409 or 404, while other kinds are rethrown. admin_flush stands apart: it runs
 * flush_pending on request and reports what is left.
 */
#include "anchoring/elections.h"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "anchoring/anchoring.h"
#include "anchoring/flush.h"
#include "core/json_text.h"
#include "core/numbers.h"
#include "core/text.h"

namespace canvass::anchoring {
namespace {

// One message serves every fault in the name or the candidate list, including entries that are not
// text, are blank or repeat.
constexpr const char* kNames = "name and at least two distinct candidate names are required";
constexpr const char* kQuorum = "quorum must be 1 or more and veto_window_seconds 0 or more";
constexpr const char* kStations = "stations must be a list of objects with a code";
constexpr const char* kRegistered = "registered must be a whole number";

// A whole JSON number of at least `least`, or `def` when the member is absent.
std::optional<std::int64_t> whole_at_least(const Json& body, const char* key, std::int64_t def, std::int64_t least) {
    const auto it = body.find(key);
    if (it == body.end()) return def;
    const auto n = json_int(*it);
    // A member that is present but unusable is refused instead of falling back to def: a missing
    // quorum becomes 2, a quorum of 0 is an error.
    if (!n || *n < least) return std::nullopt;
    return n;
}

// A station's code or name given as text (as it stands) or as a whole number (its digits).
std::optional<std::string> text_or_digits(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    // The number 12 gives the same code as the text "12", whereas the text "012" keeps its zero.
    // Fractions and booleans are not integers here and are refused.
    if (v.is_number_integer()) return v.dump();  // unsigned too
    return std::nullopt;
}

// Registered voters: a value that counts as false is 0, a fraction is cut toward zero, text is read
// as a whole decimal number (sign and blanks around allowed); anything else, or beyond 64 bits, is
// refused.
std::optional<std::int64_t> registered_of(const Json& v) {
    if (!core::truthy(v)) return 0;
    if (v.is_number_integer()) return json_int(v);
    if (v.is_number_float()) {
        // 12.9 becomes 12 and -0.5 becomes 0.
        const double cut = std::trunc(v.get<double>());
        // The upper bound is exclusive because 2^63 exists as a double but not as a 64-bit
        // integer, and casting an out-of-range double is undefined. Written as a negation, the
        // test also refuses NaN.
        if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) return std::nullopt;
        return static_cast<std::int64_t>(cut);
    }
    if (v.is_string()) return core::parse_int_trimmed(v.get<std::string>());
    // Reached by true and by lists or objects that do not count as false.
    return std::nullopt;
}

// One station, checked and ready to insert. code is trimmed for storage, while code_sent points at
// the value in the request body, so the body must outlive the entries.
struct StationEntry {
    const Json* code_sent;
    std::string code, name;
    std::int64_t registered = 0;
};

}  // namespace

// Takes no lock itself: handlers that decide on the status call it after taking the ElectionLock.
std::optional<sql::Row> _election(sql::Db& c, std::int64_t eid) {
    return c.one("SELECT * FROM anchor_elections WHERE id=?", {eid});
}

// Checks and stores a new election. No status is written, so the column's default applies.
web::Response create_election(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403);
    const Json body = read_body(request);

    const auto name_it = body.find("name");
    const std::string name = name_it != body.end() && name_it->is_string() ? core::trim(name_it->get<std::string>()) : "";
    const auto cands_it = body.find("candidates");
    if (name.empty() || cands_it == body.end() || !cands_it->is_array() || cands_it->size() < 2) return _err(kNames, 400);
    Json candidates = Json::array();
    std::set<std::string> seen;
    for (const auto& c : *cands_it) {
        if (!c.is_string()) return _err(kNames, 400);
        std::string trimmed = core::trim(c.get<std::string>());
        // Duplicates are judged after trimming, so "A" and " A " clash while "a" and "A" do not.
        // insert copies the text, which leaves trimmed intact for the move below.
        if (trimmed.empty() || !seen.insert(trimmed).second) return _err(kNames, 400);
        candidates.push_back(std::move(trimmed));
    }

    // Without these members two matching parties and a window of one day (86,400 seconds) apply; a
    // window of 0 is allowed, a quorum of 0 is not.
    const auto quorum = whole_at_least(body, "quorum", 2, 1);
    const auto window = whole_at_least(body, "veto_window_seconds", 86400, 0);
    if (!quorum || !window) return _err(kQuorum, 400);

    auto c = db(ctx);
    // Candidates are kept as JSON text in the order given; readers parse the column back into a
    // list.
    const auto made = c.execute(
        "INSERT INTO anchor_elections (name, candidates, quorum, veto_window_seconds, created_at) VALUES (?,?,?,?,?)",
        {name, core::py_dumps(candidates), *quorum, *window, _now(ctx)});
    c.commit();
    return web::Response::json(201, {{"id", made.lastrowid}});
}

// Adds a list of stations as a whole or not at all: all entries are checked before the first
// INSERT, and a duplicate rolls back the rows before it.
web::Response add_stations(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403);
    const std::int64_t eid = request.int_arg("eid");
    auto c = db(ctx);
    if (!_election(c, eid)) return _err("No such election", 404);
    const Json body = read_body(request);

    const auto list = body.find("stations");
    if (list == body.end() || !list->is_array() || list->empty()) return _err(kStations, 400);
    std::vector<StationEntry> entries;
    for (const auto& entry : *list) {
        // The is_object tests come first because an entry may be any JSON value.
        const auto code_it = entry.is_object() ? entry.find("code") : entry.end();
        const auto code = entry.is_object() && code_it != entry.end() ? text_or_digits(*code_it) : std::nullopt;
        if (!code || core::trim(*code).empty()) return _err(kStations, 400);
        entries.push_back({&*code_it, core::trim(*code), "", 0});
    }
    // A second pass, so a bad code anywhere in the list is reported before a bad name or
    // registered number, even one in an earlier entry.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Json& entry = (*list)[i];
        // An absent or null name stays empty. Unlike the code, a name is stored untrimmed.
        if (const auto it = entry.find("name"); it != entry.end() && !it->is_null()) {
            const auto name = text_or_digits(*it);
            if (!name) return _err(kStations, 400);
            entries[i].name = *name;
        }
        const auto reg = entry.find("registered");
        const auto registered = reg == entry.end() ? std::optional<std::int64_t>(0) : registered_of(*reg);
        if (!registered) return _err(kRegistered, 400);
        entries[i].registered = *registered;
    }

    Json ids = Json::array();
    for (const auto& e : entries) {
        try {
            // Ids are collected in list order, so the caller can match them to the stations sent.
            ids.push_back(c.execute("INSERT INTO anchor_stations (election_id, code, name, registered) VALUES (?,?,?,?)",
                                    {eid, e.code, e.name, e.registered})
                              .lastrowid);
        } catch (const sql::Error& err) {
            // A code repeated within the list fails here as well, because the earlier rows of this
            // transaction already count.
            if (err.kind != sql::ErrorKind::unique) throw;
            c.rollback();
            // Quotes the code as the caller wrote it, blanks included, not the trimmed form; a
            // number appears as bare digits.
            const std::string as_sent =
                e.code_sent->is_string() ? core::python_repr(e.code_sent->get<std::string>()) : e.code_sent->dump();
            return _err("duplicate station code " + as_sent, 409);
        }
    }
    c.commit();
    return web::Response::json(201, {{"ids", ids}});
}

// Assigns an agent to a station. A missing or unusable canvasser_id gets the same 404 as an
// unknown station or agent.
web::Response assign(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403);
    const std::int64_t sid = request.int_arg("sid");
    const Json body = read_body(request);
    const auto it = body.find("canvasser_id");
    const auto canvasser_id = it == body.end() ? std::nullopt : json_int(*it);
    auto c = db(ctx);
    if (!canvasser_id || !c.one("SELECT 1 FROM anchor_stations WHERE id=?", {sid}) ||
        !c.one("SELECT 1 FROM canvassers WHERE id=?", {*canvasser_id})) {
        return _err("No such station or agent", 404);
    }
    try {
        // OR IGNORE skips a row that breaks a unique key, and the answer is still ok. In SQLite it
        // does not cover foreign keys, which is why those are caught below.
        c.execute("INSERT OR IGNORE INTO anchor_assignments (station_id, canvasser_id) VALUES (?,?)", {sid, *canvasser_id});
        c.commit();
    } catch (const sql::Error& err) {
        if (err.kind != sql::ErrorKind::foreign_key) throw;
        c.rollback();  // the station or the canvasser went in the meantime
        return _err("No such station or agent", 404);
    }
    return web::Response::json(200, {{"ok", true}});
}

// With five rows pending and a chain that fails on the third, this answers anchored 2 and
// still_pending 3. The count is taken after the flush, so submissions stored meanwhile are
// included.
web::Response admin_flush(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403);
    auto c = db(ctx);
    const std::int64_t anchored = flush_pending(ctx, c);
    const std::int64_t still = c.scalar("SELECT COUNT(*) FROM anchor_submissions WHERE tx_id IS NULL").as_int();
    return web::Response::json(200, {{"anchored", anchored}, {"still_pending", still}});
}

}  // namespace canvass::anchoring
