// GET /quality on the admin group: the quality rules over every canvasser's knocks in the admin
// copy (one station's, and from a time on, when asked), as one list of flags.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "runtime/context.h"
#include "sql/pg.h"
#include "hq/admin_ingest/dashboards.h"
#include "hq/admin_ingest/state.h"
#include "hq/quality/quality.h"
#include "platform/registry/registry.h"
#include "platform/security/admin_group.h"

namespace canvass::store::quality {
namespace {

using Json = nlohmann::json;

constexpr const char* kNote =
    "These are prompts for a person to look at, not proof. Wrong door coordinates, poor GPS and shared phones "
    "all cause flags.";

// Station times are stored with "T" and "Z" or with a blank; both sides of the `since`
// comparison are brought to the blank form so that the two compare alike.
constexpr const char* kStoredAsBlankForm = "replace(replace(r.canvassed_at, 'T', ' '), 'Z', '')";

// Positions are not checked against the length, so the caller must first make sure that the text
// reaches the highest one.
bool digits_at(const std::string& s, std::initializer_list<std::size_t> at) {
    for (std::size_t i : at)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "YYYY-MM-DDT..." has its "T" made a blank and a final "Z" dropped; other texts stay as sent.
std::string since_as_blank_form(std::string s) {
    // The length test comes first because the tests after it index up to position 10.
    // "2026-11-01T08:00:00Z" becomes "2026-11-01 08:00:00"; a bare "2026-11-01" is returned as
    // sent and sorts before the times of that day, so the whole day is included.
    if (s.size() < 11 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || !digits_at(s, {0, 1, 2, 3, 5, 6, 8, 9}))
        return s;
    s[10] = ' ';
    if (s.back() == 'Z') s.pop_back();
    return s;
}

// The whole seconds and the fraction are converted apart, so the large part stays exact and only
// the fraction is rounded. Because of the floor the fraction is not negative even before 1970:
// -0.25 splits into -1 and 0.75, giving -250000.
std::optional<Micros> time_of(const Json& value) {
    const auto t = admin_ingest::_parse_ts(value);
    if (!t) return std::nullopt;
    const double whole = std::floor(*t);
    return static_cast<Micros>(whole) * 1000000 + std::llround((*t - whole) * 1e6);
}

std::optional<double> number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The knocks and fixes of one canvasser, gathered across all stations the query covers. The name
// and station are overwritten by each row, so they end as those of the last row read.
struct Group {
    std::string tid;
    std::string name;
    std::string station;
    std::vector<Knock> knocks;
    std::vector<Fix> fixes;
};

// The texts are built from the constants, so they follow a change there. The casts to int cut and
// do not round: 0.95 gives 95, but a share of 0.29 would show as 28.
Json thresholds() {
    return {{"speed_kmh", SPEED_KMH},
            {"burst", std::to_string(BURST_N) + " in " + std::to_string(BURST_WINDOW_S) + "s"},
            {"night", std::to_string(NIGHT_FROM) + ":00-0" + std::to_string(NIGHT_TO) + ":00 EAT"},
            {"uniform", std::to_string(UNIFORM_MIN) + "+ knocks, " + std::to_string(static_cast<int>(UNIFORM_SHARE * 100)) +
                            "% same"},
            {"far_from_door_m", static_cast<int>(FAR_KM * 1000)}};
}

}  // namespace

web::Response quality(runtime::Context& ctx, web::Request& request) {
    if (!security::_admin(request)) return security::_deny();
    admin_ingest::Filters f;
    if (auto ref = admin_ingest::given(request, "station")) {
        const auto row = ctx.state<Registry>().resolve(*ref);
        // An unknown station is refused, so that it cannot be mistaken for a station with no
        // flags.
        if (!row) return web::Response::error(404, "Unknown polling station");
        f.add("r.station_tid = $n", row->station_tid);
    }
    if (auto since = admin_ingest::given(request, "since"))
        f.add(std::string(kStoredAsBlankForm) + " >= $n", since_as_blank_form(*since));
    Platform& platform = admin_ingest::platform_of(ctx);
    // A result whose station has no row is dropped by the inner join, while one whose canvasser
    // has no row is kept and later named "Unknown".
    const auto rows = platform.q(
        "SELECT r.canvasser_tid, r.result_tid, r.result, r.canvassed_at, r.lat, r.lng, c.full_name, "
        "p.code AS station FROM field_results r JOIN polling_stations p ON p.station_tid = r.station_tid "
        "LEFT JOIN field_canvassers c ON c.canvasser_tid = r.canvasser_tid" +
            f.where() + " ORDER BY r.canvasser_tid, r.canvassed_at",
        f.args);

    std::vector<Group> groups;
    std::map<std::string, std::size_t> at;
    std::size_t checked = 0;
    for (const auto& row : rows) {
        const auto t = time_of(row["canvassed_at"]);
        // A knock with an unreadable time, or below with no canvasser, is left out of both the
        // rules and the `checked` count.
        if (!t) continue;
        const std::string tid = text_of(row["canvasser_tid"]);
        if (tid.empty()) continue;
        // The map holds positions in `groups`, not pointers, because adding a group can move the
        // others in memory. A new canvasser gets the current size, which is where the next line
        // puts the group.
        auto [it, fresh] = at.emplace(tid, groups.size());
        if (fresh) groups.push_back({tid, "", "", {}, {}});
        Group& g = groups[it->second];
        g.knocks.push_back({*t, text_of(row["result"]), number_of(row["lat"]), number_of(row["lng"]),
                            text_of(row["result_tid"])});
        const std::string name = text_of(row["full_name"]);
        g.name = name.empty() ? "Unknown" : name;
        g.station = text_of(row["station"]);
        ++checked;
    }

    if (!groups.empty()) {
        std::vector<sql::PgValue> tids;
        for (const auto& g : groups) tids.emplace_back(g.tid);
        // The fixes are not limited by the station or `since` filters, so the rules see all of a
        // canvasser's accurate enough fixes even when the knocks cover a short time. A fix with a
        // null accuracy fails the SQL comparison and is left out.
        const auto fixes = platform.q(
            "SELECT canvasser_tid, recorded_at, lat, lng FROM field_track_points "
            "WHERE canvasser_tid = ANY($1::text[]) AND accuracy_m <= $2 ORDER BY recorded_at",
            {sql::pg_array(tids), MAX_ACCURACY_M});
        for (const auto& row : fixes) {
            const auto t = time_of(row["recorded_at"]);
            if (!t) continue;
            const auto it = at.find(text_of(row["canvasser_tid"]));
            if (it == at.end()) continue;
            groups[it->second].fixes.push_back({*t, number_of(row["lat"]).value_or(0), number_of(row["lng"]).value_or(0)});
        }
    }

    // Points into `groups`, which must not grow or be reordered from here on.
    struct Flag {
        const Group* group;
        Finding finding;
    };
    std::vector<Flag> flags;
    for (auto& g : groups) {
        // The database sorted by the stored text, where a blank sorts differently from a "T", so
        // rows in mixed forms can arrive out of time order. The rules need true time order: gaps
        // between knocks must not be negative, and the fixes are searched by halving.
        std::stable_sort(g.knocks.begin(), g.knocks.end(), [](const Knock& a, const Knock& b) { return a.t < b.t; });
        std::stable_sort(g.fixes.begin(), g.fixes.end(), [](const Fix& a, const Fix& b) { return a.t < b.t; });
        for (auto& finding : analyse(g.knocks, g.fixes)) flags.push_back({&g, std::move(finding)});
    }
    // Largest count first, then name, then rule, so the order is the same from one call to the
    // next for the same data. Counts of different rules are compared as plain numbers, although
    // they count different things.
    std::stable_sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) {
        if (a.finding.count != b.finding.count) return a.finding.count > b.finding.count;
        if (a.group->name != b.group->name) return a.group->name < b.group->name;
        return a.finding.rule < b.finding.rule;
    });

    Json out_flags = Json::array();
    // A canvasser caught by three rules gives three flags but counts once here.
    std::set<std::string> flagged;
    for (const auto& fl : flags) {
        flagged.insert(fl.group->tid);
        // `knocks` is the canvasser's total in this query, to be read beside `count`, which
        // belongs to the finding.
        out_flags.push_back({{"canvasser_tid", fl.group->tid},
                             {"name", fl.group->name},
                             {"station", fl.group->station},
                             {"rule", fl.finding.rule},
                             {"count", fl.finding.count},
                             {"why", fl.finding.why},
                             {"examples", fl.finding.samples},
                             {"knocks", fl.group->knocks.size()}});
    }
    return web::Response::json({{"checked", {{"canvassers", groups.size()}, {"knocks", checked}}},
                                {"flags", std::move(out_flags)},
                                {"flagged_canvassers", flagged.size()},
                                {"note", kNote},
                                {"thresholds", thresholds()}});
}

void add_quality_route(web::RouteGroup& admin_bp, runtime::Context& ctx) {
    // The route's handler keeps this pointer, so the context must outlive the route group.
    runtime::Context* c = &ctx;
    admin_bp.route("/quality", {"GET"}, [c](web::Request& r) { return quality(*c, r); }, "quality");
}

}  // namespace canvass::store::quality
