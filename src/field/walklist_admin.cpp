// Walklist administration: create, assign, note, bulk assign and add a door. Every write of a
// request is one transaction committed last; a refused request leaves the file unchanged.
#include <algorithm>
#include <string>

#include "core/text.h"
#include "field/field.h"
#include "field/rows.h"
#include "identity/typed_id.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::field {
namespace {

// `whole`: an id or a count, read as the knock writer reads ids (a whole number within 64 bits,
// the integer part of a fraction, or decimal text); `id` is a code kept as it was sent.
enum class Kind { text, number, whole, id, list_of_objects };

// A member of the wrong shape, answered 400 before anything is read or written.
struct Shape : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The member when it is not empty (absent, null, false, 0, "", [] and {} are empty), checked
// against the shape the route reads it as.
std::optional<Json> member(const Json& obj, const std::string& name, Kind kind, const std::string& where = "") {
    auto it = obj.find(name);
    // Emptiness is tested before the shape, so false or [] sent for a text member counts as absent
    // and is not refused. A number sent as 0 is absent too and takes the caller's fallback.
    if (it == obj.end() || is_blank(*it)) return std::nullopt;
    const Json& v = *it;
    // With a `where` of "each voter's" and the name age, the refusal reads "Send each voter's age
    // as a whole number that fits in 64 bits."
    const std::string label = where.empty() ? name : where + " " + name;
    switch (kind) {
        case Kind::text:
            if (!v.is_string()) throw Shape("Send " + label + " as text.");
            break;
        case Kind::number:
            if (!v.is_number()) throw Shape("Send " + label + " as a number.");
            break;
        case Kind::whole:
            // Only checks that the value can be read; the JSON is returned as it was sent, and
            // whole_or does the conversion when the value is bound.
            if (!read_id(v)) throw Shape("Send " + label + " as a whole number that fits in 64 bits.");
            break;
        case Kind::id:
            if (!v.is_number() && !v.is_string()) throw Shape("Send " + label + " as a number or text.");
            break;
        case Kind::list_of_objects:
            if (!v.is_array()) throw Shape("Send " + label + " as a list of objects.");
            for (const auto& item : v) {
                if (!item.is_object()) throw Shape("Send every item of " + label + " as an object.");
            }
            break;
    }
    return v;
}

// Absent and whitespace-only text both come back as "", so a caller needs one empty() test for a
// required member.
std::string trimmed_text(const Json& obj, const char* name) {
    auto v = member(obj, name, Kind::text);
    return v ? core::trim(v->get_ref<const std::string&>()) : "";
}

// An empty body becomes {}, so the request goes on to the route's own rules: set_walklist_note
// then clears the note, while create_walklist answers that name and campaign are required.
Json admin_body(const web::Request& request) {
    Json body = request.json_strict();
    if (is_blank(body)) return Json::object();
    if (!body.is_object()) throw Shape("Send the request body as a JSON object.");
    return body;
}

sql::Value param_or(const std::optional<Json>& v, sql::Value fallback) {
    return v ? json_param(*v) : std::move(fallback);
}

// A member read as Kind::whole, bound as the whole number it reads as.
sql::Value whole_or(const std::optional<Json>& v, sql::Value fallback) {
    // The dereference relies on `v` coming from member() with Kind::whole, which has already
    // refused anything read_id cannot read.
    return v ? sql::Value(*read_id(*v)) : std::move(fallback);
}

// Runs one admin write: the caller check, shape refusals as 400, a foreign key or other
// constraint refused by the database as 409 with its message. Nothing is stored on a refusal.
template <class Fn>
web::Response admin_write(runtime::Context& ctx, web::Request& request, Fn fn) {
    // Comes before the database is opened and the body is parsed, so a caller who is not an admin
    // learns nothing about the shape of the request.
    if (!runtime::_is_admin(request)) return runtime::_deny("Admin only");
    try {
        // Nothing here calls rollback. A route must return or throw before its commit to refuse a
        // request, and `db` has gone out of scope by the time a handler below runs.
        auto db = runtime::get_db(ctx.state<FieldState>().db_path);
        return fn(db, admin_body(request));
    } catch (const Shape& s) {
        return web::Response::error(400, s.what());
    } catch (const sql::Error& e) {
        // Other database errors are not the caller's doing and pass on unchanged.
        if (!sql::is_constraint(e)) throw;
        return web::Response::error(409, e.what());
    }
}

const Json kOk = {{"ok", true}};

}  // namespace

web::Response create_walklist(runtime::Context& ctx, web::Request& request) {
    return admin_write(ctx, request, [](sql::Db& db, const Json& body) {
        const std::string name = trimmed_text(body, "name");
        // Every member is read before the required check, so a misshaped optional member is
        // reported first: an empty name sent with a text distance_miles gets the message about
        // distance_miles.
        const auto campaign_id = member(body, "campaign_id", Kind::whole);
        const auto assigned_to = member(body, "assigned_to", Kind::whole);
        const auto total_doors = member(body, "total_doors", Kind::whole);
        const auto distance = member(body, "distance_miles", Kind::number);
        const auto note = member(body, "note", Kind::text);
        if (name.empty() || !campaign_id) return web::Response::error(400, "Name and campaign required");
        const std::string tid = identity::new_walklist_id();
        db.begin_immediate();
        // Without assigned_to the column is NULL, meaning unassigned. The count and the distance
        // start at 0 and not NULL, which add_address needs for its total_doors+1.
        db.execute(
            "INSERT INTO walklists(name,campaign_id,assigned_to,total_doors,distance_miles,note,created_at,"
            "walklist_tid) VALUES(?,?,?,?,?,?,datetime('now'),?)",
            {name, whole_or(campaign_id, {}), whole_or(assigned_to, {}), whole_or(total_doors, 0),
             param_or(distance, 0.0), param_or(note, ""), tid});
        db.commit();
        return web::Response::json(Json{{"ok", true}, {"typed_id", tid}});
    });
}

web::Response assign_walklist(runtime::Context& ctx, web::Request& request) {
    const std::int64_t wid = request.int_arg("wid");
    auto& n = ctx.state<FieldState>().neighbours;
    return admin_write(ctx, request, [&](sql::Db& db, const Json& body) {
        const auto canvasser_id = member(body, "canvasser_id", Kind::whole);
        // Any non-empty value turns the override on: true or 1 does, while false, 0, "" and an
        // absent member do not.
        const bool override_rule = body.contains("override") && !is_blank(body["override"]);
        // The transaction starts before the check so that the check and the update see the same
        // data, with no other writer between them.
        db.begin_immediate();
        // Skipped when canvasser_id is empty, since that request removes the assignment and there
        // is nobody to check. Without the hook, assignments are made unchecked.
        if (canvasser_id && n.check_canvasser_for_walklist) {
            const auto cid = read_id(*canvasser_id);
            std::optional<std::string> code;
            if (cid) code = n.check_canvasser_for_walklist(db, *cid, wid);
            // The check runs even with an override; only its refusal is ignored. This return
            // leaves before the update and the commit.
            if (code && !override_rule) {
                std::string words = *code;
                // The message shows the code with spaces for underscores, so too_far would read
                // "too far"; the `code` member keeps the original spelling for programs.
                std::replace(words.begin(), words.end(), '_', ' ');
                return web::Response::error(409, "That canvasser cannot work this walklist (" + words + ")",
                                            Json{{"code", *code}});
            }
        }
        db.execute("UPDATE walklists SET assigned_to=? WHERE id=?", {whole_or(canvasser_id, {}), wid});
        db.commit();
        return web::Response::json(kOk);
    });
}

web::Response set_walklist_note(runtime::Context& ctx, web::Request& request) {
    const std::int64_t wid = request.int_arg("wid");
    return admin_write(ctx, request, [&](sql::Db& db, const Json& body) {
        const auto note = member(body, "note", Kind::text);
        // An absent or empty note stores "", which is how a note is cleared.
        db.execute("UPDATE walklists SET note=? WHERE id=?", {param_or(note, ""), wid});
        db.commit();
        return web::Response::json(kOk);
    });
}

// Each item is checked and written on its own, and items the check refuses are listed in `skipped`
// while the others go through. There is no override here, unlike assign_walklist. A constraint
// error on one item still ends the whole request before the commit.
web::Response bulk_assign_walklists(runtime::Context& ctx, web::Request& request) {
    auto& n = ctx.state<FieldState>().neighbours;
    return admin_write(ctx, request, [&](sql::Db& db, const Json& body) {
        const auto assignments = member(body, "assignments", Kind::list_of_objects);
        if (!assignments) return web::Response::error(400, "assignments[] required");
        // This pass is run only for the Shape that member() throws; its results are dropped. A bad
        // fifth item is thus refused before the first four are written.
        for (const auto& item : *assignments) {
            member(item, "walklist_id", Kind::whole, "each assignment's");
            member(item, "canvasser_id", Kind::whole, "each assignment's");
        }
        std::int64_t updated = 0;
        Json skipped = Json::array();
        db.begin_immediate();
        for (const auto& item : *assignments) {
            const auto walklist_id = member(item, "walklist_id", Kind::whole);
            // An item without a walklist_id counts in neither `updated` nor `skipped`.
            if (!walklist_id) continue;
            const auto canvasser_id = member(item, "canvasser_id", Kind::whole);
            if (canvasser_id && n.check_canvasser_for_walklist) {
                const auto cid = read_id(*canvasser_id), wid = read_id(*walklist_id);
                std::optional<std::string> code;
                if (cid && wid) code = n.check_canvasser_for_walklist(db, *cid, *wid);
                if (code) {
                    skipped.push_back(Json{{"walklist_id", *walklist_id}, {"canvasser_id", *canvasser_id}, {"code", *code}});
                    continue;
                }
            }
            // An item without a canvasser_id sets NULL and so unassigns the walklist.
            db.execute("UPDATE walklists SET assigned_to=? WHERE id=?",
                       {whole_or(canvasser_id, {}), whole_or(walklist_id, {})});
            // Counts the updates run, not the rows they changed.
            ++updated;
        }
        db.commit();
        return web::Response::json(Json{{"ok", true}, {"updated", updated}, {"skipped", skipped}});
    });
}

web::Response add_address(runtime::Context& ctx, web::Request& request) {
    const std::int64_t wid = request.int_arg("wid");
    return admin_write(ctx, request, [&](sql::Db& db, const Json& body) {
        const std::string street = trimmed_text(body, "street"), city = trimmed_text(body, "city");
        const auto seq_num = member(body, "seq_num", Kind::whole);
        // Kind::id keeps a zip sent as "01234" as that text; reading it as a whole number would
        // lose the leading zero.
        const auto zip = member(body, "zip", Kind::id);
        const auto lat = member(body, "lat", Kind::number), lng = member(body, "lng", Kind::number);
        const auto voters = member(body, "voters", Kind::list_of_objects);
        // Voters are checked here, before the transaction, so that the insert loop below does not
        // meet a misshaped member after the door is written.
        if (voters) {
            for (const auto& v : *voters) {
                member(v, "full_name", Kind::text, "each voter's");
                member(v, "age", Kind::whole, "each voter's");
            }
        }
        if (street.empty() || city.empty()) return web::Response::error(400, "Street and city required");
        const std::string tid = identity::new_address_id();
        db.begin_immediate();
        // The result is kept because its lastrowid links each voter to this door and is also the
        // address_id of the answer.
        const auto door = db.execute(
            "INSERT INTO addresses(walklist_id,seq_num,street,city,zip,lat,lng,address_tid) VALUES(?,?,?,?,?,?,?,?)",
            {wid, whole_or(seq_num, 1), street, city, param_or(zip, ""), param_or(lat, 0.0), param_or(lng, 0.0), tid});
        if (voters) {
            for (const auto& v : *voters) {
                // A voter without a name or age is stored with "" and 0. is_priority follows the
                // same emptiness rule as the other members, and each voter gets a new id.
                db.execute("INSERT INTO voters(address_id,full_name,age,is_priority,voter_tid) VALUES(?,?,?,?,?)",
                           {door.lastrowid, param_or(member(v, "full_name", Kind::text), ""),
                            whole_or(member(v, "age", Kind::whole), 0),
                            v.contains("is_priority") && !is_blank(v["is_priority"]) ? 1 : 0, identity::new_voter_id()});
            }
        }
        // Keeps the stored count in step with the new door, in the same transaction as its insert.
        // NULL+1 would stay NULL, so this relies on the column holding a number.
        db.execute("UPDATE walklists SET total_doors=total_doors+1 WHERE id=?", {wid});
        db.commit();
        return web::Response::json(Json{{"ok", true}, {"address_id", door.lastrowid}, {"typed_id", tid}});
    });
}

}  // namespace canvass::field
