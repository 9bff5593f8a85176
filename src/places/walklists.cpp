#include "places/walklists.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "core/json_text.h"
#include "core/numbers.h"
#include "core/text.h"
#include "identity/typed_id.h"
#include "places/build.h"
#include "place_names/helpers.h"
#include "places/index.h"
#include "places/stops.h"
#include "roads/routes.h"
#include "sql/row_json.h"

namespace canvass::places {
namespace {

constexpr const char* kMyArea = " (my area)";
constexpr double kMetresPerMile = 1609.344;

web::Response refuse(int status, const std::string& message, const std::string& code, web::Json extra = web::Json::object()) {
    extra["code"] = code;
    return web::Response::error(status, message, extra);
}

// The body as these routes read it: anything but a JSON object is an empty object.
web::Json object_body(const web::Request& request) {
    auto body = request.json_silent();
    if (!body || !body->is_object()) return web::Json::object();
    return std::move(*body);
}

const web::Json& member(const web::Json& obj, const char* key) {
    static const web::Json null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// Free text of the body: its text form, control characters as spaces, white space runs as one
// blank, trimmed, cut to `chars` code points.
std::string cleaned(const web::Json& obj, const char* key, std::size_t chars) {
    return core::clean_text_c0(core::value_text(member(obj, key)), chars);
}

// Every " (my area)" taken out of a walklist's name.
std::string without_my_area(std::string name) {
    const std::string tag = kMyArea;
    for (auto at = name.find(tag); at != std::string::npos; at = name.find(tag, at)) name.erase(at, tag.size());
    return name;
}

// The area radius: the body's radius_m when set, else the default, held within MIN_R..MAX_R.
double radius_of(const web::Json& body) {
    const auto& raw = member(body, "radius_m");
    double r = DEFAULT_R;
    if (core::truthy(raw)) {
        std::optional<double> v;
        if (raw.is_boolean()) v = raw.get<bool>() ? 1.0 : 0.0;
        else if (raw.is_number()) v = raw.get<double>();
        else if (raw.is_string()) v = core::parse_float(core::trim(raw.get_ref<const std::string&>()));
        if (v && !std::isnan(*v)) r = *v;
    }
    return std::clamp(r, MIN_R, MAX_R);
}

// The body's campaign as a value to store, or nothing when it is missing, empty, zero, false or
// not a number or text.
std::optional<sql::Value> body_campaign(const web::Json& body) {
    const auto& raw = member(body, "campaign_id");
    if (!core::truthy(raw)) return std::nullopt;
    if (auto i = core::json_int64(raw)) return sql::Value(*i);
    if (raw.is_number_float()) return sql::Value(raw.get<double>());
    if (raw.is_string()) return sql::Value(raw.get<std::string>());
    return std::nullopt;
}

bool value_truthy(const sql::Value& v) {
    if (v.is_null()) return false;
    if (v.is_int()) return v.as_int() != 0;
    if (v.is_real()) return v.as_double() != 0;
    if (v.is_text()) return !v.as_text().empty();
    return true;
}

std::int64_t areas_today(sql::Db& db, std::int64_t uid) {
    return db.scalar("SELECT COUNT(*) FROM walklists WHERE assigned_to=? AND note LIKE ? AND date(created_at)=date('now')",
                     {uid, std::string(FIELD_TAG) + "%"})
        .as_int();
}

// Inserts one door with its one voter and returns the door's id.
std::int64_t insert_door(sql::Db& db, std::int64_t wid, const sql::Value& seq, const std::string& street,
                         const std::string& city, double lat, double lng, const std::string& voter) {
    db.execute(
        "INSERT INTO addresses(walklist_id,seq_num,street,city,state,zip,lat,lng,address_tid) VALUES(?,?,?,?,?,?,?,?,?)",
        {wid, seq, street, city, "Kenya", "", lat, lng, identity::new_address_id()});
    const std::int64_t aid = db.scalar("SELECT last_insert_rowid()").as_int();
    db.execute("INSERT INTO voters(address_id,full_name,age,is_priority,voter_tid) VALUES(?,?,?,?,?)",
               {aid, voter, 0, 0, identity::new_voter_id()});
    return aid;
}

}  // namespace

web::Response make_walklist(runtime::Context& ctx, web::Request& request) {
    const auto me = _me(request);
    if (!me.role) return web::Response::error(403, "Sign in required");
    const bool canvasser = *me.role == "canvasser";
    const std::int64_t uid = *me.uid;
    const web::Json body = object_body(request);
    const std::string name = cleaned(body, "name", kAreaNameChars);
    const auto lat = _num(request, "lat", -90, 90);
    const auto lng = _num(request, "lng", -180, 180);
    if (core::code_points(name) < 2) return refuse(400, "Give the area a name, at least 2 letters", "bad_name");
    if (!lat || !lng || !in_kenya(*lat, *lng)) return refuse(400, "That place is not in Kenya", "bad_point");
    const double r = radius_of(body);

    auto db = _db(ctx);
    // A canvasser's campaign is his own row's; only an admin names one in the body.
    std::optional<sql::Value> campaign;
    if (canvasser) {
        if (auto row = db.one("SELECT campaign_id FROM canvassers WHERE id=?", {uid})) campaign = (*row)[0];
    } else {
        campaign = body_campaign(body);
    }
    // A campaign named in the body that is not one of the campaigns is no campaign either: the
    // walklist could not refer to it.
    auto no_campaign = [&] {
        return !campaign || !value_truthy(*campaign) || !db.one("SELECT 1 FROM campaigns WHERE id=?", {*campaign});
    };
    if (no_campaign()) return refuse(400, "No campaign for this account", "no_campaign");

    const std::int64_t per_day = ctx.state<Places>().settings.MAX_PER_DAY;
    auto limit_reached = [&] { return canvasser && per_day > 0 && areas_today(db, uid) >= per_day; };
    auto daily_limit = [&] {
        return refuse(429,
                      "You have already made " + std::to_string(per_day) + " areas today. Use one of them, or ask HQ.",
                      "daily_limit");
    };
    if (limit_reached()) return daily_limit();

    const double dlat = r / 110574.0 * 1.15;
    const double dlng = r / (111320.0 * std::max(std::cos(*lat * 3.141592653589793 / 180.0), 0.01)) * 1.15;
    const auto pack = roads::_pack(ctx, {*lng - dlng, *lat - dlat, *lng + dlng, *lat + dlat});
    if (!pack->available || !pack->pack) {
        return refuse(503, "The map roads are not available on this server: " + pack->reason, "no_roads");
    }
    const auto walk = generate_stops(*pack->pack, roads::DETAILS, {*lat, *lng}, r, name);
    if (walk.stops.empty()) return refuse(422, "No streets found there. Try a bigger area, or a different place.", "no_streets");

    // The count is taken again under the write lock, so two areas at once cannot both pass it.
    db.begin_immediate();
    if (limit_reached()) return daily_limit();
    if (no_campaign()) return refuse(400, "No campaign for this account", "no_campaign");  // removed meanwhile
    const double miles = core::round_half_even(walk.metres / kMetresPerMile, 2);
    const std::string stored_name = name + kMyArea;
    db.execute(
        "INSERT INTO walklists(name,campaign_id,assigned_to,total_doors,distance_miles,note,created_at,walklist_tid) "
        "VALUES(?,?,?,?,?,?,datetime('now'),?)",
        {stored_name, *campaign, canvasser ? sql::Value(uid) : sql::Value(), static_cast<std::int64_t>(walk.stops.size()),
         miles, std::string(FIELD_NOTE), identity::new_walklist_id()});
    const std::int64_t wid = db.scalar("SELECT last_insert_rowid()").as_int();
    std::set<std::string> streets;
    std::int64_t seq = 0;
    for (const auto& stop : walk.stops) {
        insert_door(db, wid, sql::Value(++seq), stop.street, name, stop.lat, stop.lng, "Resident");
        streets.insert(stop.street);
    }
    _audit(db, ctx.clock(), uid, "place_walklist",
           name + ": " + std::to_string(walk.stops.size()) + " stops, radius " +
               std::to_string(static_cast<std::int64_t>(r)) + " m");
    db.commit();
    return web::Response::json({{"ok", true},
                                {"walklist_id", wid},
                                {"name", stored_name},
                                {"doors", walk.stops.size()},
                                {"miles", miles},
                                {"streets", streets.size()},
                                {"lat", *lat},
                                {"lng", *lng}});
}

web::Response add_door(runtime::Context& ctx, web::Request& request) {
    const auto me = _me(request);
    if (!me.role) return web::Response::error(403, "Sign in required");
    const std::int64_t uid = *me.uid;
    const web::Json body = object_body(request);
    const auto lat = _num(request, "lat", -90, 90);
    const auto lng = _num(request, "lng", -180, 180);
    if (!lat || !lng || !in_kenya(*lat, *lng)) return refuse(400, "Could not read the position", "bad_point");
    const std::int64_t wid = request.int_arg("wid");

    auto db = _db(ctx);
    // Everything from the walklist's doors to the insert is one unit: two doors at once can share
    // neither the door limit, the same-door test nor a place in the walk.
    db.begin_immediate();
    const auto wl = db.one("SELECT id,name,assigned_to,note FROM walklists WHERE id=?", {wid});
    if (!wl) return web::Response::error(404, "No such walklist");
    if (*me.role == "canvasser") {
        const auto& assigned = (*wl)["assigned_to"];
        if (!assigned.is_int() || assigned.as_int() != uid) return refuse(403, "This is not your walklist", "not_yours");
    }
    const auto& note = (*wl)["note"];
    if (!note.is_text() || !core::starts_with(note.as_text(), FIELD_TAG)) {
        return refuse(409, "Doors can only be added to a walklist you built from a place name", "not_field_built");
    }
    const auto doors = db.query("SELECT id,lat,lng,seq_num FROM addresses WHERE walklist_id=?", {wid});
    if (doors.size() >= static_cast<std::size_t>(MAX_DOORS)) {
        return refuse(409, "This walklist is full (" + std::to_string(MAX_DOORS) + " doors). Make another area.", "full");
    }
    for (const auto& d : doors) {
        const auto& dlat = d["lat"];
        const auto& dlng = d["lng"];
        const bool placed = (dlat.is_int() || dlat.is_real()) && dlat.as_double() != 0 && (dlng.is_int() || dlng.is_real());
        if (placed && hav_m(*lat, *lng, dlat.as_double(), dlng.as_double()) <= SAME_DOOR_M) {
            return refuse(409, "There is already a door here", "already_there", {{"address_id", d["id"].as_int()}});
        }
    }
    // The next place in the walk, one after the largest number there, as SQLite's own arithmetic
    // gives it: a number past the largest integer becomes a real rather than wrapping round to
    // the front of the walk.
    const sql::Value seq = db.scalar(
        "SELECT MAX(0, COALESCE(MAX(CASE WHEN typeof(seq_num) IN ('integer', 'real') THEN seq_num END), 0)) + 1 "
        "FROM addresses WHERE walklist_id=?",
        {wid});

    const std::string wl_name = (*wl)["name"].is_text() ? (*wl)["name"].as_text() : std::string();
    const std::string city = without_my_area(wl_name);
    std::string street = cleaned(body, "street", kStreetChars);
    if (street.empty()) {
        std::optional<std::string> near;
        if (const auto file = _tiles_file(ctx)) near = nearest_street(file->first, *lat, *lng);
        street = near ? *near : "Door in " + city;
    }
    std::string voter = cleaned(body, "voter_name", kVoterNameChars);
    if (voter.empty()) voter = "Resident";

    const std::int64_t aid = insert_door(db, wid, seq, street, city, core::round_half_even(*lat, 6),
                                         core::round_half_even(*lng, 6), voter);
    db.execute("UPDATE walklists SET total_doors=total_doors+1 WHERE id=?", {wid});
    _audit(db, ctx.clock(), uid, "door_added", "walklist " + std::to_string(wid));
    db.commit();
    return web::Response::json({{"ok", true},
                                {"address_id", aid},
                                {"street", street},
                                {"seq", sql::value_json(seq)},
                                {"doors", doors.size() + 1}});
}

}  // namespace canvass::places
