/*
 * Lets canvassers share a rough position and lets admins see who is out. presence_set rounds the
 * coordinates and keeps one row per canvasser, presence_clear removes it, and presence_list reads
 * the rows still inside the freshness window. Age works in two stages: a row past that window is
 * no longer listed, and one older than a day is deleted the next time some canvasser shares a
 * position.
 */
#include <cmath>
#include <string>

#include "campaign/access.h"
#include "campaign/safety.h"
#include "campaign/survey.h"
#include "campaign/tables.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace canvass::campaign {
namespace {

using Json = nlohmann::json;

// Only reported to the client. The real precision comes from rounding to three decimals in
// presence_set, where 0.001 degree of latitude is about 111 metres, so the two should change
// together.
constexpr int kPrecisionM = 100;
constexpr double kPurgeAfterS = 24 * 3600.0;

// A coordinate as a number: JSON numbers, true/false as 1/0, and texts holding a decimal number
// (or nan/inf, which then fail the place check).
std::optional<double> coordinate(const Json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    if (!it->is_string()) return std::nullopt;
    std::string t = core::lower_ascii(core::trim(it->get<std::string>()));
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        // The sign is dropped for these words, so "-inf" becomes plus infinity; either one lies
        // outside the coordinate ranges. Returning a value at all leads to the "not a place"
        // answer instead of "lat and lng required".
        const std::string rest = t.substr(1);
        if (rest == "nan" || rest == "inf" || rest == "infinity") return rest == "nan" ? NAN : INFINITY;
    }
    if (t == "nan") return NAN;
    if (t == "inf" || t == "infinity") return INFINITY;
    return core::parse_decimal_strict(t);
}

// A walklist id: a JSON whole number of zero or more, or a text of digits; anything else none.
std::optional<std::int64_t> walklist_of(const Json& body) {
    auto it = body.find("walklist_id");
    if (it == body.end()) return std::nullopt;
    // The JSON type decides, not the value: 5 is accepted, but 5.0 is a floating-point number and
    // gives none.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) return _whole(*it);
    if (it->is_string()) return core::parse_uint_strict(it->get<std::string>());
    return std::nullopt;
}

}  // namespace

// Gives the oldest update time that still counts as fresh; the TTL is in minutes, _before takes
// seconds.
std::string _fresh_cut(const core::Clock& clock) { return _before(clock, PRESENCE_TTL_MIN * 60.0); }

web::Response presence_set(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need_canvasser(request)) return *refusal;
    const Json body = _body(request);
    const auto lat = coordinate(body, "lat");
    const auto lng = coordinate(body, "lng");
    if (!lat || !lng) return web::Response::error(400, "lat and lng required");
    // Zero alone is a valid latitude or longitude, on the equator or the prime meridian; only the
    // pair 0, 0 is refused.
    if (!core::in_range(*lat, -90, 90) || !core::in_range(*lng, -180, 180) || (*lat == 0 && *lng == 0)) {
        return web::Response::error(400, "not a place");
    }
    const std::int64_t me = *_user_id(request);
    // An unusable walklist id does not fail the request; the position is stored without a
    // walklist.
    const auto wl = walklist_of(body);
    auto db = _db(ctx);
    const auto campaign = db.scalar("SELECT campaign_id FROM canvassers WHERE id=?", {me});
    // Rounded before the insert, so the table and the answer hold the coarse values only: 51.50735
    // is kept as 51.507.
    const double rlat = core::round_half_even(*lat, 3);
    const double rlng = core::round_half_even(*lng, 3);
    // The conflict clause needs a unique canvasser_id. It replaces the whole row, so sharing again
    // without a walklist clears the earlier one.
    db.execute(
        "INSERT INTO team_presence (canvasser_id, campaign_id, lat, lng, walklist_id, updated_at) VALUES (?,?,?,?,?,?)"
        " ON CONFLICT(canvasser_id) DO UPDATE SET campaign_id=excluded.campaign_id, lat=excluded.lat, lng=excluded.lng,"
        " walklist_id=excluded.walklist_id, updated_at=excluded.updated_at",
        {me, campaign, rlat, rlng, wl, _now(ctx.clock())});
    // Clears out old rows of all canvassers in the same transaction; the row just written carries
    // the current time and stays.
    db.execute("DELETE FROM team_presence WHERE updated_at<?", {_before(ctx.clock(), kPurgeAfterS)});
    db.commit();
    return web::Response::json(200, {{"ok", true}, {"shared_as", {{"lat", rlat}, {"lng", rlng}}}});
}

web::Response presence_clear(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need_canvasser(request)) return *refusal;
    auto db = _db(ctx);
    // Deleting when nothing is shared is no error, so the call can be repeated.
    db.execute("DELETE FROM team_presence WHERE canvasser_id=?", {*_user_id(request)});
    db.commit();
    return web::Response::json(200, {{"ok", true}});
}

web::Response presence_list(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    const auto campaign = _cid(request);
    // The walklist is a left join because a shared position may have none; a row whose canvasser
    // no longer exists drops out.
    std::string sql =
        "SELECT p.canvasser_id, c.full_name, p.lat, p.lng, p.updated_at, w.name AS walklist FROM team_presence p"
        " JOIN canvassers c ON c.id=p.canvasser_id LEFT JOIN walklists w ON w.id=p.walklist_id WHERE p.updated_at>=?";
    sql::Params params{_fresh_cut(ctx.clock())};
    if (campaign && *campaign != 0) {
        sql += " AND p.campaign_id=?";
        params.push_back(*campaign);
    }
    sql += " ORDER BY c.full_name";
    auto db = _db(ctx);
    const double now = ctx.clock().now();
    Json team = Json::array();
    for (const auto& r : db.query(sql, params)) {
        Json minutes = nullptr;
        if (r["updated_at"].is_text()) {
            if (auto at = core::parse_sql_utc(r["updated_at"].as_text())) {
                // An update 90 seconds old shows as 1.5. A time slightly ahead of this clock is
                // held at 0.0, and one that cannot be parsed leaves the minutes null.
                minutes = std::max(0.0, core::round_half_even((now - *at) / 60.0, 1));
            }
        }
        team.push_back({{"canvasser_id", r["canvasser_id"].as_int()},
                        {"name", r["full_name"].is_text() ? Json(r["full_name"].as_text()) : Json(nullptr)},
                        {"lat", r["lat"].as_double()},
                        {"lng", r["lng"].as_double()},
                        {"minutes_ago", minutes},
                        {"walklist", r["walklist"].is_text() ? Json(r["walklist"].as_text()) : Json(nullptr)}});
    }
    // The audit call uses the same connection, so the commit has to come after it even though the
    // handler otherwise only reads.
    _audit(db, ctx, request, "presence_view", std::to_string(team.size()) + " sharing");
    db.commit();
    return web::Response::json(200, {{"ttl_minutes", PRESENCE_TTL_MIN}, {"precision_m", kPrecisionM}, {"team", team}});
}

}  // namespace canvass::campaign
