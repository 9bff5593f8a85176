/*
 * Lays a grid of equal steps in degrees over the located doors and counts voters, knocks and
 * survey answers per square. Three grouped queries share the same cell expression, joins and
 * filter, so a voter falls into the same square in each, and a map merges their rows. Only then
 * are squares with too few people held back, which means the thresholds apply to the merged
 * counts. The route checks the role and reads the arguments before it opens the connection.
 */
#include "campaign/coverage.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "campaign/access.h"
#include "campaign/overview.h"
#include "campaign/tables.h"
#include "core/json_text.h"
#include "core/numbers.h"

namespace canvass::campaign {
namespace {

using Json = nlohmann::json;

constexpr double kMetresPerDegreeLat = 110574.0;
constexpr double kMetresPerDegreeLngAtEquator = 111320.0;
// The cosine falls below 0.1 past about 84 degrees of latitude; the floor keeps the longitude step
// from growing without bound towards the poles.
constexpr double kCosineFloor = 0.1;
constexpr std::size_t kMaxCells = 5000;
constexpr int kCentreDecimals = 5;
// Only the pair 0,0 counts as no position. A door on the equator with a real longitude has lat 0
// and stays in.
constexpr const char* kLocated = " AND a.lat IS NOT NULL AND a.lng IS NOT NULL AND NOT (a.lat=0 AND a.lng=0)";

struct Cell {
    std::int64_t voters = 0, knocked = 0, conversations = 0, identified = 0, supporters = 0;
};

}  // namespace

Json coverage_data(sql::Db& db, std::optional<std::int64_t> campaign_id, std::int64_t cell_m) {
    // The size is replaced before the answer is started, so `cell_m` in the answer is the size
    // really used.
    if (std::find(std::begin(CELL_SIZES), std::end(CELL_SIZES), cell_m) == std::end(CELL_SIZES)) cell_m = 500;
    const WalklistScope scope = _wl_filter(campaign_id);
    Json out = {{"cell_m", cell_m}, {"min_people", MIN_CELL_PEOPLE}, {"cells", Json::array()}, {"hidden_cells", 0},
                {"bounds", nullptr}};

    const auto ref = db.scalar(
        std::string("SELECT AVG(a.lat) FROM addresses a JOIN walklists w ON w.id=a.walklist_id WHERE 1=1") + kLocated +
            scope.cond,
        scope.params);
    // The average over no rows is null: without a located door the answer goes out with no cells
    // and null bounds.
    if (ref.is_null()) return out;
    const double dlat = static_cast<double>(cell_m) / kMetresPerDegreeLat;
    // One mean latitude serves the whole answer, so all cells have the same width in degrees. For
    // 500 metres at latitude 60 the cosine is 0.5 and the step is 500 / 55660, about 0.00898
    // degrees.
    const double dlng = static_cast<double>(cell_m) /
                        (kMetresPerDegreeLngAtEquator * std::max(kCosineFloor, std::cos(ref.as_double() * M_PI / 180.0)));
    // Degree sizes enter the statements as literals that read back as the same doubles; they are
    // computed here, never taken from the request.
    const std::string cell_xy = "CAST((a.lng+180.0)/" + core::py_dumps(Json(dlng)) + " AS INTEGER) AS x, CAST((a.lat+90.0)/" +
                                core::py_dumps(Json(dlat)) + " AS INTEGER) AS y";
    const std::string from = " FROM voters v JOIN addresses a ON a.id=v.address_id JOIN walklists w ON w.id=a.walklist_id";
    const std::string where = std::string(" WHERE 1=1") + kLocated + scope.cond + " GROUP BY x, y";

    std::map<std::pair<std::int64_t, std::int64_t>, Cell> cells;  // keyed (y, x): the answer's order
    // The cast cuts towards zero. Adding 180 and 90 first keeps the values from being negative, so
    // cutting is rounding down; without the shift the squares on both sides of 0 degrees would
    // fall together.
    for (const auto& r : db.query("SELECT " + cell_xy + ", COUNT(*) AS n" + from + where, scope.params)) {
        cells[{r["y"].as_int(), r["x"].as_int()}].voters += count_of(r["n"]);
    }
    // The conversation value is bound first because its parameter stands in the SELECT list, ahead
    // of the campaign's in the WHERE part.
    sql::Params knock_params{CONVERSATION};
    knock_params.insert(knock_params.end(), scope.params.begin(), scope.params.end());
    for (const auto& r : db.query("SELECT " + cell_xy + ", COUNT(*) AS n, SUM(cr.result=?) AS c" + from +
                                      " JOIN canvass_results cr ON cr.voter_id=v.id AND cr.walklist_id=a.walklist_id" +
                                      where,
                                  knock_params)) {
        auto& c = cells[{r["y"].as_int(), r["x"].as_int()}];
        c.knocked += count_of(r["n"]);
        c.conversations += count_of(r["c"]);
    }
    // Each comparison yields 1 or 0 and is summed. Any given level counts as identified, only 1
    // and 2 as supporters, and a null level as neither.
    for (const auto& r : db.query("SELECT " + cell_xy +
                                      ", SUM(ds.support IS NOT NULL) AS i, SUM(ds.support IN (1,2)) AS s" + from +
                                      " JOIN door_surveys ds ON ds.voter_id=v.id AND ds.walklist_id=a.walklist_id" + where,
                                  scope.params)) {
        auto& c = cells[{r["y"].as_int(), r["x"].as_int()}];
        c.identified += count_of(r["i"]);
        c.supporters += count_of(r["s"]);
    }

    Json list = Json::array();
    std::int64_t hidden = 0;
    double s = 0, no = 0, w = 0, e = 0;
    for (const auto& [yx, c] : cells) {
        if (c.knocked < MIN_CELL_PEOPLE) {
            // A square nobody was knocked in is left out without being counted as hidden.
            if (c.knocked >= 1) ++hidden;
            continue;
        }
        // The loop goes on after the list is full, so hidden squares further along are still
        // counted.
        if (list.size() >= kMaxCells) continue;
        const auto [y, x] = yx;
        // Half a step is added to get the middle of the square: with 500 metre cells row 20000
        // gives 20000.5 * 500 / 110574 - 90, which rounds to 0.43943.
        const double lat = core::round_half_even((static_cast<double>(y) + 0.5) * dlat - 90.0, kCentreDecimals);
        const double lng = core::round_half_even((static_cast<double>(x) + 0.5) * dlng - 180.0, kCentreDecimals);
        // Too few known levels blank both support figures, while the knock figures of the square
        // remain.
        const bool shown = c.identified >= MIN_CELL_PEOPLE;
        list.push_back({{"x", x},
                        {"y", y},
                        {"lat", lat},
                        {"lng", lng},
                        {"voters", c.voters},
                        {"knocked", c.knocked},
                        {"pct_knocked", _pct(c.knocked, c.voters)},
                        {"conversations", c.conversations},
                        {"identified", shown ? Json(c.identified) : Json(nullptr)},
                        {"support_rate", shown ? Json(_pct(c.supporters, c.identified)) : Json(nullptr)}});
        // The first listed cell sets all four limits; starting from the zeros would stretch the
        // bounds to 0,0.
        if (list.size() == 1) {
            s = no = lat;
            w = e = lng;
        } else {
            s = std::min(s, lat);
            no = std::max(no, lat);
            w = std::min(w, lng);
            e = std::max(e, lng);
        }
    }
    out["hidden_cells"] = hidden;
    if (!list.empty()) {
        // The limits so far are cell centres, so half a step on each side brings them to the outer
        // edges.
        out["bounds"] = {{"s", s - dlat / 2}, {"n", no + dlat / 2}, {"w", w - dlng / 2}, {"e", e + dlng / 2},
                         {"dlat", dlat}, {"dlng", dlng}};
    }
    out["cells"] = std::move(list);
    return out;
}

web::Response coverage(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    std::int64_t cell = 500;
    // Text that is no number falls back here; a number that is not an offered size is replaced in
    // coverage_data.
    if (auto arg = request.arg("cell")) cell = core::parse_int_trimmed(*arg).value_or(500);
    auto db = _db(ctx);
    return web::Response::json(200, coverage_data(db, _cid(request), cell));
}

}  // namespace canvass::campaign
