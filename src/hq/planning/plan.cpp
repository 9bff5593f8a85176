// The import plan: the file's doors checked against the ward, cut into compact walklists of
// nearly equal size, each put into a walking order with its length and extent.
#include <algorithm>

#include "core/numbers.h"
#include "geo/constants.h"
#include "geo/geo.h"
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "hq/planning/imports.h"
#include "hq/planning/turf.h"

namespace canvass::store::planning {

// Halves the number of lists, not the doors: each call gives the left side k / 2 lists and passes
// cut the matching share of the doors. With k = 5 the left gets 2 lists and a share of 0.4, the
// right 3, which split again as 1 and 2. Left lists come before right ones in the result.
std::vector<Group> rec(const Group& doors, long k) {
    if (k <= 1 || doors.size() <= 1) return {doors};
    const long kl = k / 2;
    auto [left, right] = cut(doors, static_cast<double>(kl) / static_cast<double>(k));
    std::vector<Group> out = rec(left, kl);
    std::vector<Group> more = rec(right, k - kl);
    for (auto& g : more) out.push_back(std::move(g));
    return out;
}

std::vector<Group> split(const std::vector<const Door*>& doors, int max_per) {
    // A size below 1 would divide by zero below, or keep the loop over the unlocated doors from
    // advancing.
    if (max_per < 1) max_per = 1;
    Group located, unlocated;
    for (const Door* d : doors) (d->lat ? located : unlocated).push_back(d);
    std::vector<Group> out;
    if (!located.empty()) {
        const long n = static_cast<long>(located.size());
        // Rounds the number of lists up: 101 doors at 50 a list give (101 + 49) / 50 = 3.
        out = rec(located, (n + max_per - 1) / max_per);
    }
    // Doors without a position can't be cut by place, so they are sliced in file order into lists
    // of their own, after the located ones.
    for (std::size_t i = 0; i < unlocated.size(); i += static_cast<std::size_t>(max_per)) {
        const std::size_t end = std::min(unlocated.size(), i + static_cast<std::size_t>(max_per));
        out.emplace_back(unlocated.begin() + static_cast<std::ptrdiff_t>(i),
                         unlocated.begin() + static_cast<std::ptrdiff_t>(end));
    }
    std::erase_if(out, [](const Group& g) { return g.empty(); });
    return out;
}

double _miles(double km) { return core::round_half_even(km * geo::MI_PER_KM, 2); }

std::pair<Group, double> _order(runtime::Context& ctx, const Group& group) {
    std::vector<std::size_t> located;  // positions in the group of the doors with a position
    for (std::size_t i = 0; i < group.size(); ++i)
        if (group[i]->lat) located.push_back(i);
    std::vector<std::size_t> routed = located;
    double km = 0.0;
    if (located.size() >= 2) {
        std::vector<geo::RouteDoor> addrs;
        addrs.reserve(located.size());
        // The identifier stays blank because the route's order is read back as positions in addrs.
        for (std::size_t i : located) addrs.push_back({geo::DoorId{}, group[i]->lat, group[i]->lng});
        const geo::Route route = geo::optimise_route(geo::route_cache(ctx), addrs);
        routed.clear();
        // Maps a position in addrs back to one in the group. If door 1 of four has no position,
        // located is {0, 2, 3}, and an order of {2, 0, 1} becomes {3, 0, 2}.
        for (std::size_t p : route.order) routed.push_back(located[p]);
        km = route.km;
    }
    Group out;
    out.reserve(group.size());
    std::vector<bool> placed(group.size(), false);
    for (std::size_t i : routed) {
        out.push_back(group[i]);
        placed[i] = true;
    }
    // Doors the route doesn't hold follow in group order, so none is lost from the walklist.
    for (std::size_t i = 0; i < group.size(); ++i)
        if (!placed[i]) out.push_back(group[i]);
    return {std::move(out), km};
}

ImportPlan plan(runtime::Context& ctx, const StationRow& s, const std::string& text, int per,
                const std::string& prefix, bool drop_outside) {
    (void)prefix;  // part of the import's identity, not of its plan
    ImportPlan p;
    auto parsed = parse(text);
    // Kept doors and walklists point into p.all, so it must be filled before the loop below and
    // not resized afterwards. A copied plan would still point at the original's doors.
    p.all = std::move(parsed.first);
    Report& report = p.report;
    report = std::move(parsed.second);
    const auto boundary = ward_polys(s.ward_code, ctx.program_dir());
    std::vector<const Door*> kept;
    kept.reserve(p.all.size());
    long outside = 0;
    for (const Door& d : p.all) {
        // Longitude goes before latitude here. A door without a position, or a ward without a
        // boundary, never counts as outside.
        if (boundary && d.lat && !_inside(*boundary, *d.lng, *d.lat)) {
            ++outside;
            if (drop_outside) continue;
        }
        kept.push_back(&d);
    }
    if (kept.empty()) {
        std::string msg = "No usable doors in the file.";
        if (report.invalid_count > 0) msg += " Check the first problems listed.";
        throw field::Deny(msg);
    }
    for (const Group& g : split(kept, per)) {
        Planned w;
        std::tie(w.doors, w.km) = _order(ctx, g);
        for (const Door* d : w.doors) {
            w.voters += static_cast<long>(d->voters.size());
            if (!d->lat) continue;
            if (!w.bbox) {
                // The order is least latitude, least longitude, greatest latitude, greatest
                // longitude. A list with no located door keeps an empty box.
                w.bbox = std::array<double, 4>{*d->lat, *d->lng, *d->lat, *d->lng};
            } else {
                auto& b = *w.bbox;
                b[0] = std::min(b[0], *d->lat);
                b[1] = std::min(b[1], *d->lng);
                b[2] = std::max(b[2], *d->lat);
                b[3] = std::max(b[3], *d->lng);
            }
        }
        w.miles = _miles(w.km);
        p.walklists.push_back(std::move(w));
    }
    auto& warn = report.warnings;
    if (outside > 0 && !drop_outside)
        warn.push_back(std::to_string(outside) +
                       " door(s) are outside this station's ward. They will be loaded unless you choose to drop them.");
    if (outside > 0 && drop_outside)
        warn.push_back(std::to_string(outside) + " door(s) outside this station's ward were dropped.");
    if (!boundary && !s.ward_code.empty())
        warn.push_back("This station's ward boundary is not available, so the ward check was skipped.");
    if (report.no_coordinates > 0)
        warn.push_back(std::to_string(report.no_coordinates) +
                       " row(s) have no coordinates: they are kept, but cannot be routed or mapped.");
    if (report.age_ignored > 0)
        warn.push_back(std::to_string(report.age_ignored) +
                       " age value(s) were not a number between 1 and 120 and were ignored.");
    report.outside_ward = outside;
    // Counts the doors left after any drop: with 5 of 100 outside, 95 when dropping and 100
    // otherwise, while outside_ward is 5 both times.
    report.doors = static_cast<long>(kept.size());
    return p;
}

}  // namespace canvass::store::planning
