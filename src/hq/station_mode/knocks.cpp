// Door knocks from the phone page (one, or its offline queue) and the result counts.
#include "hq/station_mode/compat.h"

#include <cstdint>
#include <limits>

#include "field/knock_writer.h"
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "hq/field/knocks.h"

namespace canvass::store::station_mode {
namespace {

using ::canvass::field::is_blank;

// Returns a reference, either into `rec` or to the shared null, so `rec` must outlive its use. A
// value that is not an object reads as having no members, which spares the callers a type test.
const Json& knock_member(const Json& rec, const char* name) {
    static const Json absent;  // constant: an absent member reads as null
    if (!rec.is_object()) return absent;
    auto it = rec.find(name);
    return it == rec.end() ? absent : *it;
}

// The voter_id as the page sent it, bound unchanged: a number or text. Anything else (true, a
// list, an object, a number beyond 64 bits) names no voter.
std::optional<sql::Value> voter_id_param(const Json& v) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values. Without it 9223372036854775808 would be converted to a signed 64-bit number and turn
    // negative; here it yields no parameter.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return sql::Value(static_cast<std::int64_t>(u));
    }
    if (v.is_number_integer()) return sql::Value(v.get<std::int64_t>());
    if (v.is_number_float()) return sql::Value(v.get<double>());
    if (v.is_string()) return sql::Value(v.get<std::string>());
    return std::nullopt;
}

// The record handed to the knock writer: the same members, voter_tid resolved.
Json with_voter(const Json& rec, const Json& voter_tid) {
    // Works on a copy, so the caller's record keeps its own voter_tid. A record that is not an
    // object becomes an object holding only the resolved identifier.
    Json out = rec.is_object() ? rec : Json::object();
    out["voter_tid"] = voter_tid;
    return out;
}

// Null, and other values that are neither text nor integer, become the empty string, so stats
// always has a key to count under.
std::string sql_text(const sql::Value& v) {
    if (v.is_text()) return v.as_text();
    if (v.is_int()) return std::to_string(v.as_int());
    return "";
}

}  // namespace

// A voter_tid that is not blank is returned as sent, without a query here. An empty result
// therefore comes from the voter_id path: a blank id, a value that cannot be bound, no matching
// row, or a row whose voter_tid is not text.
std::optional<Json> _voter_tid(StationDB& db, const Json& rec) {
    const Json& tid = knock_member(rec, "voter_tid");
    if (!is_blank(tid)) return tid;
    const Json& id = knock_member(rec, "voter_id");
    if (is_blank(id)) return std::nullopt;
    const auto param = voter_id_param(id);
    if (!param) return std::nullopt;
    const auto found = db.scalar("SELECT voter_tid FROM voters WHERE id = ?", {*param});
    if (!found || !found->is_text()) return std::nullopt;
    return Json(found->as_text());
}

// Stores one knock for the signed-in canvasser. Refusals thrown by the knock writer are not caught
// here and pass to the caller, unlike in canvass_batch, which turns them into entries of its
// answer.
web::Response canvass(runtime::Context& ctx, web::Request& request, PathId) {
    Caller caller = _me(ctx, request);
    const Json rec = field::_object_body(request);
    // Tested apart from the lookup below, so that a record naming no voter at all gets a different
    // message from one whose voter cannot be found.
    if (is_blank(knock_member(rec, "voter_id")) && is_blank(knock_member(rec, "voter_tid")))
        return _no("Missing fields", 400);
    const auto voter = _voter_tid(*caller.db, rec);
    if (!voter) return _no("Unknown voter for this station", 400);
    field::apply_knock(*caller.db, field::text_of(caller.me, "canvasser_tid").value_or(""), field::_cv_codes(caller.me),
                       with_voter(rec, *voter), ctx.clock());
    // Reached only after the knock writer has returned; a refused knock leaves the method before
    // this call.
    field::_tell_admins(ctx, caller.station);
    return web::Response::json(Json{{"ok", true}});
}

// Handles each queued knock by itself: a refused one is noted and the loop goes on, so the answer
// can hold both applied and rejected entries. Only a bad sign-in, a bad list or an unexpected
// error ends the whole call.
web::Response canvass_batch(runtime::Context& ctx, web::Request& request, PathId) {
    Caller caller = _me(ctx, request);
    const Json body = field::_object_body(request);
    const Json& results = knock_member(body, "results");
    if (!results.is_array() || results.empty()) return _no("results must be a non-empty list", 400);
    // A batch of exactly MAX_BATCH records passes. One more refuses the whole upload before any
    // knock is stored.
    if (results.size() > field::MAX_BATCH) return _no("Too many records in one batch (max 500)", 413);
    const std::string me = field::text_of(caller.me, "canvasser_tid").value_or("");
    const regions::Codes cv = field::_cv_codes(caller.me);  // once for the whole batch
    Json applied = Json::array(), rejected = Json::array();
    for (const Json& element : results) {
        // No result_tid can be read from such an element, so it is reported with null. A blank
        // element is not stopped here; unless it is an object, its members read as null in the
        // steps below.
        if (!element.is_object() && !is_blank(element)) {
            rejected.push_back(Json{{"result_tid", nullptr}, {"error", "Each knock must be a JSON object."}});
            continue;
        }
        // Echoed back in either list so that the sender can match each outcome to its own record;
        // null when the record has none.
        const Json& noted = knock_member(element, "result_tid");
        // Only field::Deny becomes a rejected entry. Any other exception leaves the loop and the
        // method, and no lists are answered.
        try {
            const auto voter = _voter_tid(*caller.db, element);
            if (!voter) throw field::Deny("Unknown voter for this station", 400);
            field::apply_knock(*caller.db, me, cv, with_voter(element, *voter), ctx.clock());
            applied.push_back(noted);
        } catch (const field::Deny& refused) {
            rejected.push_back(Json{{"result_tid", noted}, {"error", refused.what()}});
        }
    }
    // Called once after the loop, not per knock, and also when every record was rejected.
    field::_tell_admins(ctx, caller.station);
    return web::Response::json(Json{{"applied", std::move(applied)}, {"rejected", std::move(rejected)}});
}

web::Response stats(runtime::Context& ctx, web::Request& request, PathId) {
    Caller caller = _me(ctx, request);
    const auto& result_types = field::_types().first;
    Json out = Json::object();
    // The inner join leaves out canvassers without results, and results whose canvasser_tid has no
    // account row. The ordering decides which row creates an entry first.
    for (const auto& r : caller.db->query(
             "SELECT c.full_name AS full_name, c.canvasser_tid AS canvasser_tid, r.result AS result, COUNT(*) AS n "
             "FROM canvass_results r JOIN canvassers c ON c.canvasser_tid = r.canvasser_tid "
             "GROUP BY c.full_name, c.canvasser_tid, r.result ORDER BY c.full_name, c.canvasser_tid, r.result")) {
        const std::string name = sql_text(r["full_name"]);
        Json& member = out[name];
        // Indexing `out` inserts null for a new name, and that null marks the first row of an
        // entry. Later rows with the same name add to it, while typed_id keeps the value of the
        // first row.
        if (member.is_null()) {
            member = Json::object();
            // Known result types start at 0, so a canvasser with a single kind of result still
            // shows the others.
            for (auto t : result_types) member[std::string(t)] = 0;
            member["TOTAL"] = 0;
            member["typed_id"] = r["canvasser_tid"].is_text() ? Json(r["canvasser_tid"].as_text()) : Json(nullptr);
            member["distance_miles"] = 0.0;
        }
        const std::int64_t n = r["n"].as_int();
        // A result outside the known types has no slot yet; indexing creates a null, which counts
        // as 0. Rows of 3 and 2 for two results give slots of 3 and 2 and a TOTAL of 5.
        Json& slot = member[sql_text(r["result"])];
        slot = (slot.is_number_integer() ? slot.get<std::int64_t>() : 0) + n;
        member["TOTAL"] = member["TOTAL"].get<std::int64_t>() + n;
    }
    return web::Response::json(out);
}

}  // namespace canvass::store::station_mode
