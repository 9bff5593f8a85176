/*
 * Answers an admin's request for the canvassers with their visits, survey results and two warning
 * flags. One query finds the canvassers with results in the campaign scope and decides who is
 * listed; location checks are gathered into a map beforehand, and survey answers are read for each
 * canvasser in the loop. The flags mark too many equal answers and too many visits recorded away
 * from the door; they are only reported, and change nothing.
 */
#include "campaign/roster.h"

#include <algorithm>
#include <map>
#include <vector>

#include "campaign/access.h"
#include "campaign/overview.h"
#include "campaign/tables.h"
#include "core/numbers.h"

namespace canvass::campaign {
namespace {

using Json = nlohmann::json;

// Nearly every support answer the same: at least this many answers, this share the same.
constexpr std::int64_t kUniformMinAnswers = 25;
// With 25 answers, 24 equal ones give 0.96 and raise the flag, while 23 give 0.92 and do not.
constexpr double kUniformShare = 0.95;

}  // namespace

web::Response canvassers(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    const WalklistScope scope = _wl_filter(_cid(request));
    auto db = _db(ctx);

    // The value for cr.result=? comes first because that placeholder is in the select list, before
    // those of the scope.
    sql::Params params{CONVERSATION};
    params.insert(params.end(), scope.params.begin(), scope.params.end());
    // The inner joins leave out a canvasser without any result in scope. Active days are the
    // different first ten characters of canvassed_at, the date part, so three visits on one date
    // count as one day.
    const auto knocks = db.query(
        "SELECT c.id, c.full_name, COUNT(*) AS knocks, SUM(cr.result=?) AS convos, MAX(cr.canvassed_at) AS last_at,"
        " COUNT(DISTINCT substr(cr.canvassed_at,1,10)) AS active_days FROM canvass_results cr"
        " JOIN canvassers c ON c.id=cr.canvasser_id JOIN walklists w ON w.id=cr.walklist_id WHERE 1=1" +
            scope.cond + " GROUP BY c.id ORDER BY c.id",
        params);

    sql::Params gps_params{NEAR_DOOR_M};
    gps_params.insert(gps_params.end(), scope.params.begin(), scope.params.end());
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> gps;  // checked, near
    // A visit is near when its distance is within the larger of NEAR_DOOR_M and the reported
    // accuracy: 90 with an accuracy of 120 counts as near whatever the constant is. Visits without
    // a distance are not checked at all, so they weigh neither way.
    for (const auto& r : db.query(
             "SELECT k.canvasser_id, COUNT(*) AS checked, SUM(k.gps_m<=MAX(?, COALESCE(k.gps_acc,0))) AS near"
             " FROM knock_log k JOIN walklists w ON w.id=k.walklist_id WHERE k.gps_m IS NOT NULL" +
                 scope.cond + " GROUP BY k.canvasser_id",
             gps_params)) {
        if (!r["canvasser_id"].is_null()) gps[r["canvasser_id"].as_int()] = {count_of(r["checked"]), count_of(r["near"])};
    }

    std::vector<Json> rows;
    for (const auto& r : knocks) {
        const std::int64_t id = r["id"].as_int();
        // Canvassers without a checked visit get zeros, which later give a null percentage instead
        // of a misleading 0.
        const auto [checked, near] = gps.count(id) ? gps[id] : std::pair<std::int64_t, std::int64_t>{0, 0};
        std::int64_t identified = 0, top = 0, supporters = 0;
        for (const auto& s : db.query(
                 "SELECT support, COUNT(*) AS n FROM door_surveys WHERE canvasser_id=? AND support IS NOT NULL"
                 " GROUP BY support",
                 {id})) {
            const std::int64_t count = count_of(s["n"]);
            identified += count;
            // Keeps the size of the largest group of equal answers, whichever answer it is, for
            // the uniformity test.
            top = std::max(top, count);
            if (s["support"].is_int() && (s["support"].as_int() == 1 || s["support"].as_int() == 2)) supporters += count;
        }
        const std::int64_t k = count_of(r["knocks"]);
        const std::int64_t days = count_of(r["active_days"]);
        const std::int64_t convos = count_of(r["convos"]);
        // The minimum is tested first, which also keeps the division away from zero answers.
        const bool uniform = identified >= kUniformMinAnswers &&
                             static_cast<double>(top) / static_cast<double>(identified) >= kUniformShare;
        const bool away = checked >= GPS_MIN_CHECKED &&
                          static_cast<double>(near) / static_cast<double>(checked) < GPS_MIN_NEAR;
        // The pace per day is rounded to one decimal with ties to the even digit: 9 visits on 4
        // days are 2.25 and give 2.2. No active day gives 0 without dividing.
        rows.push_back({{"id", id},
                        {"name", r["full_name"].is_text() ? Json(r["full_name"].as_text()) : Json(nullptr)},
                        {"knocks", k},
                        {"conversations", convos},
                        {"contact_rate", _pct(convos, k)},
                        {"identified", identified},
                        {"supporters", supporters},
                        {"active_days", days},
                        {"knocks_per_active_day",
                         days ? Json(core::round_half_even(static_cast<double>(k) / static_cast<double>(days), 1))
                              : Json(0)},
                        {"last_at", r["last_at"].is_text() ? Json(r["last_at"].as_text()) : Json(nullptr)},
                        {"flag", uniform ? Json("uniform_answers") : Json(nullptr)},
                        {"gps_checked", checked},
                        {"at_door_pct", checked ? Json(_pct(near, checked)) : Json(nullptr)},
                        {"gps_flag", away ? Json("often_away") : Json(nullptr)}});
    }
    db.close();
    // Equal visit counts keep the canvasser id order that the first query set, so the list does
    // not shuffle between requests.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Json& a, const Json& b) { return a["knocks"].get<std::int64_t>() > b["knocks"].get<std::int64_t>(); });
    return web::Response::json(200, {{"canvassers", rows}});
}

}  // namespace canvass::campaign
