/*
 * Handles one voter's privacy requests: the do-not-contact mark and its removal, search by name,
 * export of the stored data, and erasure. Each handler passes the access check first and opens its
 * database after that; opt_out also serves canvassers, the other handlers ask for the admin role.
 * Opt-out and erasure share mark(), so both leave a voter_flags row. The writes of a request and
 * its audit entry, where it makes one, are stored by the single commit at the end, so an early
 * return before the first write changes nothing.
 */
#include "campaign/privacy.h"

#include <string>

#include "campaign/access.h"
#include "sql/row_json.h"
#include "campaign/tables.h"
#include "core/json_text.h"
#include "core/text.h"

namespace canvass::campaign {
namespace {

using Json = nlohmann::json;

// Doubles as the stored name and as the test for it: voter_erase counts the voters at an address
// whose name differs from this text, so a changed value would make voters erased earlier count as
// named again.
constexpr const char* kErased = "Erased";
constexpr const char* kLimits =
    "Does not reach backups, anything already sent to Urnwell by the earlier sync, or notes on paper. An opt-out "
    "marker (the voter id only) is kept so the person is not contacted again.";
// Counted in code points, as is kSearchMin, so accented letters weigh the same as plain ones.
constexpr std::size_t kReasonMax = 200;
constexpr std::size_t kSearchMin = 3;
constexpr int kSearchMax = 20;
// The longest LIKE pattern SQLite accepts, in bytes (SQLITE_MAX_LIKE_PATTERN_LENGTH).
constexpr std::size_t kLikePatternMax = 50000;

// Marks the voter do-not-contact: a new row records when and by whom; an existing row keeps its
// first marking and only has the flag set again.
void mark(sql::Db& db, const std::string& now, std::int64_t voter_id, const std::string& set_by) {
    // Does not commit; the caller does, together with its own changes. The insert relies on
    // voter_id being unique: a second mark with set_by "erasure" on a row first set by
    // "canvasser:7" still shows "canvasser:7" afterwards.
    db.execute(
        "INSERT INTO voter_flags (voter_id, do_not_contact, set_at, set_by) VALUES (?,1,?,?)"
        " ON CONFLICT(voter_id) DO UPDATE SET do_not_contact=1",
        {voter_id, now, set_by});
}

web::Response not_found() { return web::Response::error(404, "not found"); }

std::string like_pattern(const std::string& q) {
    std::string out = "%";
    for (char c : q) {
        // The three characters with a meaning in the pattern get a backslash, so they match
        // literally: 50%_a becomes %50\%\_a%. This works only together with the ESCAPE clause in
        // voter_search.
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    return out + "%";
}

}  // namespace

web::Response opt_out(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request)) return *refusal;
    const std::int64_t vid = request.int_arg("vid");
    auto db = _db(ctx);
    // Settles unknown ids with a 404 before the ownership check, and keeps mark() from writing a
    // flag for a voter that does not exist.
    if (!db.one("SELECT 1 FROM voters WHERE id=?", {vid})) return not_found();
    const auto role = *_role(request);
    const auto me = *_user_id(request);
    if (role == "canvasser") {
        // A canvasser opts out only the voters behind doors of his own walklists.
        const auto owner = db.one(
            "SELECT w.assigned_to FROM voters v JOIN addresses a ON a.id=v.address_id"
            " JOIN walklists w ON w.id=a.walklist_id WHERE v.id=?",
            {vid});
        // The inner joins give no row when the voter's address or its walklist is not there, and
        // that is refused like another canvasser's walklist.
        if (!owner || (*owner)[0].opt_int() != me) return web::Response::error(403, "not your walklist");
    }
    mark(db, _now(ctx.clock()), vid, role + ":" + std::to_string(me));
    // Opting out also removes the survey answers already collected. Clearing the mark later does
    // not bring them back, while canvass_results and knock_log stay as they are.
    db.execute("DELETE FROM door_surveys WHERE voter_id=?", {vid});
    db.commit();
    return web::Response::json(200, {{"ok", true}});
}

web::Response opt_in(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    const std::int64_t vid = request.int_arg("vid");
    auto db = _db(ctx);
    // Only the flag is lowered; the row with its set_at and set_by remains, so a later mark()
    // finds it and keeps that first marking. A voter without a row matches nothing and the answer
    // is still ok.
    db.execute("UPDATE voter_flags SET do_not_contact=0 WHERE voter_id=?", {vid});
    _audit(db, ctx, request, "opt_out_cleared", "voter " + std::to_string(vid));
    db.commit();
    return web::Response::json(200, {{"ok", true}});
}

web::Response voter_search(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    const std::string q = core::trim(request.arg("q").value_or(""));
    // Measured after trimming, so spaces around the text do not help to reach the minimum.
    if (core::code_points(q) < kSearchMin) return web::Response::error(400, "type at least 3 letters");
    auto db = _db(ctx);
    // SQLite refuses a LIKE pattern longer than its limit; such a text is looked for as the same
    // substring with ASCII letters folded, which is what the pattern matches.
    const std::string pattern = like_pattern(q);
    // The size includes the two outer percent signs and each added backslash: 49,998 bytes with
    // nothing to escape give exactly 50,000 and still fit.
    const bool fits = pattern.size() <= kLikePatternMax;
    // Both forms hold one placeholder, so the parameter list keeps its shape. instr has no
    // wildcards, which is why it is given the raw text q and not the escaped pattern.
    const std::string match = fits ? "v.full_name LIKE ? ESCAPE '\\'" : "instr(lower(v.full_name), lower(?)) > 0";
    Json found = Json::array();
    for (const auto& r : db.query(
             "SELECT v.id, v.full_name, v.age, a.street, a.city, w.name AS walklist FROM voters v"
             " JOIN addresses a ON a.id=v.address_id JOIN walklists w ON w.id=a.walklist_id"
             " WHERE " + match + " ORDER BY v.full_name LIMIT ?",
             {fits ? pattern : q, kSearchMax})) {
        found.push_back(sql::row_json(r));
    }
    // The entry holds the number of hits, not the text searched for. That number stops at
    // kSearchMax even when more voters match.
    _audit(db, ctx, request, "voter_search", std::to_string(found.size()) + " results");
    db.commit();
    return web::Response::json(200, {{"voters", found}});
}

web::Response voter_export(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    const std::int64_t vid = request.int_arg("vid");
    auto db = _db(ctx);
    // Takes every column of voters, so a column added to that table appears in the export without
    // a change here.
    const auto voter = db.one("SELECT v.*, a.street, a.city FROM voters v JOIN addresses a ON a.id=v.address_id WHERE v.id=?",
                              {vid});
    if (!voter) return not_found();
    Json results = Json::array(), surveys = Json::array();
    for (const auto& r : db.query("SELECT result, notes, canvassed_at, walklist_id FROM canvass_results WHERE voter_id=?",
                                  {vid})) {
        results.push_back(sql::row_json(r));
    }
    for (const auto& r : db.query("SELECT * FROM door_surveys WHERE voter_id=?", {vid})) surveys.push_back(sql::row_json(r));
    // A row whose flag was cleared by opt_in counts as not flagged, hence the test on the value
    // and not just on the row.
    const bool flagged = db.one("SELECT 1 FROM voter_flags WHERE voter_id=? AND do_not_contact=1", {vid}).has_value();
    const auto visits = db.scalar("SELECT COUNT(*) FROM knock_log WHERE voter_id=?", {vid}).as_int();
    _audit(db, ctx, request, "voter_export", "voter " + std::to_string(vid));
    db.commit();
    return web::Response::json(200, {{"voter", sql::row_json(*voter)},
                                     {"results", results},
                                     {"surveys", surveys},
                                     {"do_not_contact", flagged},
                                     {"visits", visits}});
}

web::Response voter_erase(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    const std::int64_t vid = request.int_arg("vid");
    const Json body = _body(request);
    const Json given = body.value("reason", Json());
    // A reason that is not text is kept as its JSON text.
    const std::string text = given.is_string() ? given.get<std::string>() : given.dump();
    // Trimming comes before the cut, so leading spaces do not use up the 200 characters. The
    // number 42 becomes the text "42", which is too short and is refused below.
    const std::string reason = core::truthy(given) ? core::cut_code_points(core::trim(text), kReasonMax) : "";
    if (core::code_points(reason) < 3) return web::Response::error(400, "a reason is required");
    auto db = _db(ctx);
    const auto voter = db.one("SELECT address_id FROM voters WHERE id=?", {vid});
    if (!voter) return not_found();
    const sql::Value address_id = (*voter)["address_id"];
    // The row is kept with its id, so results and visits that refer to it still join. This update
    // must run before the count of named voters below, or the voter would count himself.
    db.execute("UPDATE voters SET full_name=?, age=NULL, is_priority=0 WHERE id=?", {kErased, vid});
    db.execute("UPDATE canvass_results SET notes='' WHERE voter_id=?", {vid});
    db.execute("DELETE FROM door_surveys WHERE voter_id=?", {vid});
    mark(db, _now(ctx.clock()), vid, "erasure");
    const auto named = db.scalar(
        "SELECT COUNT(*) FROM voters WHERE address_id=? AND full_name IS NOT NULL AND full_name<>?", {address_id, kErased});
    // The address is shared by its household, so it is blanked only once nobody named is left.
    // With two named voters, erasing the first gives a count of 1 and keeps the street; erasing
    // the second gives 0 and clears street, city and position.
    if (named.as_int() == 0) {
        db.execute("UPDATE addresses SET street=?, city='', lat=NULL, lng=NULL WHERE id=?", {kErased, address_id});
    }
    _audit(db, ctx, request, "voter_erase", "voter " + std::to_string(vid) + ": " + reason);
    db.commit();
    return web::Response::json(200, {{"ok", true}, {"limits", kLimits}});
}

}  // namespace canvass::campaign
