// Automatic assignment by door-weighted regions and the explicit bulk assignment.
#include <algorithm>
#include <set>

#include "core/json_text.h"
#include "runtime/context.h"
#include "hq/field/canvasser_accounts.h"
#include "hq/field/frame.h"
#include "hq/field/knocks.h"
#include "hq/planning/bulk.h"
#include "hq/planning/turf.h"

namespace canvass::store::planning {

using field::Deny;
using nlohmann::json;

namespace {

// A door counts in its walklist's position only with both coordinates and not at (0, 0).
constexpr const char* kPlanQuery =
    "SELECT w.id, w.walklist_tid, w.name, w.total_doors AS doors, w.assigned_to_tid, "
    "AVG(CASE WHEN a.lat IS NULL OR a.lng IS NULL OR (a.lat = 0 AND a.lng = 0) THEN NULL ELSE a.lat END) AS lat, "
    "AVG(CASE WHEN a.lat IS NULL OR a.lng IS NULL OR (a.lat = 0 AND a.lng = 0) THEN NULL ELSE a.lng END) AS lng, "
    "(SELECT COUNT(DISTINCT cr.voter_id) FROM canvass_results cr WHERE cr.walklist_id = w.id) AS done, "
    "(SELECT COUNT(*) FROM canvass_results cr WHERE cr.walklist_id = w.id) AS knocks "
    "FROM walklists w LEFT JOIN addresses a ON a.walklist_id = w.id GROUP BY w.id ORDER BY w.id";

// The canvasser comes first and the walklist second. A NULL canvasser clears the assignment, which
// is how bulk_assign takes a walklist away from someone.
constexpr const char* kAssignSql = "UPDATE walklists SET assigned_to_tid = ? WHERE walklist_tid = ?";

// NULL counts as 0 so that the door and knock sums need no special case.
long long assign_int(const sql::Value& v) { return v.is_null() ? 0 : v.as_int(); }
std::string assign_text(const sql::Value& v) { return v.is_text() ? v.as_text() : std::string(); }

PlanRecord assign_record(const Row& r) {
    PlanRecord p;
    p.id = r["id"].as_int();
    p.walklist_tid = assign_text(r["walklist_tid"]);
    p.name = assign_text(r["name"]);
    p.doors = assign_int(r["doors"]);
    // Only NULL leaves this unset, and the plan reads unset as free to move. A value that is not
    // text becomes an empty string, which still counts as assigned.
    if (const auto& a = r["assigned_to_tid"]; !a.is_null()) p.assigned_to_tid = a.is_text() ? a.as_text() : std::string();
    if (const auto& la = r["lat"]; !la.is_null()) p.lat = la.as_double();
    if (const auto& ln = r["lng"]; !ln.is_null()) p.lng = ln.as_double();
    // A position is whole or absent. plan_auto_assign relies on this when it tests `lat` alone to
    // tell located walklists from the others.
    if (!p.lat || !p.lng) p.lat = p.lng = std::nullopt;
    p.done = assign_int(r["done"]);
    p.knocks = assign_int(r["knocks"]);
    return p;
}

}  // namespace

// Halves the canvassers, cuts the walklists in the ratio of the two halves' quotas, and repeats on
// each side until one canvasser or at most one walklist is left. Quotas of 10, 20 and 30 first
// split as 10 against 50, so the left side aims at 1/6 of the doors; the right side then splits 20
// against 30, a fraction of 0.4.
Lists _partition(const std::vector<const PlanRecord*>& items, const Share& quotas) {
    Lists out;
    // Everyone gets an entry up front, so a canvasser who ends up with no walklists still appears
    // in the result.
    for (const auto& [tid, q] : quotas) out.emplace_back(tid, std::vector<const PlanRecord*>());
    const std::size_t n = quotas.size();
    if (n == 0) return out;
    // This ends the recursion. A single walklist goes to the first canvasser of the group and the
    // others keep empty lists. From two canvassers up, `half` is at least 1, so both sides get
    // smaller at each step.
    if (n == 1 || items.size() <= 1) {
        out.front().second = items;
        return out;
    }
    const std::size_t half = n / 2;
    const Share left(quotas.begin(), quotas.begin() + static_cast<std::ptrdiff_t>(half));
    const Share right(quotas.begin() + static_cast<std::ptrdiff_t>(half), quotas.end());
    double wl = 0.0, wr = 0.0;
    for (const auto& [t, q] : left) wl += q;
    for (const auto& [t, q] : right) wr += q;
    // When both sides' quotas are zero the cut goes by head count, which avoids 0/0: three
    // canvassers give 1/3 for the left side.
    const double frac =
        wl + wr > 0.0 ? wl / (wl + wr) : static_cast<double>(half) / static_cast<double>(n);
    // Walklists weigh by their doors and not by their number, so one of 80 doors counts as much as
    // four of 20.
    auto [li, ri] = cut(items, frac, [](const PlanRecord* p) { return static_cast<double>(p->doors); });
    Lists a = _partition(li, left), b = _partition(ri, right);
    // The left results go before the right ones to keep the order of `quotas`; plan_auto_assign
    // matches the two lists by index.
    out.clear();
    for (auto& e : a) out.push_back(std::move(e));
    for (auto& e : b) out.push_back(std::move(e));
    return out;
}

// Sorts walklists into a movable pool and the load that stays, then derives quotas that even out
// old and new doors together. Located walklists are split by region; those without a position then
// fill the largest gaps. `cv_tids` must not be empty, since its size is a divisor; auto_assign
// refuses an empty list first.
AutoPlan plan_auto_assign(StationDB& db, const std::vector<std::string>& cv_tids, bool include_unstarted) {
    const auto rows = db.query(kPlanQuery);
    AutoPlan plan;
    std::map<std::string, long long> existing;
    for (const auto& t : cv_tids) existing[t] = 0;
    plan.pool.reserve(rows.size());
    for (const Row& r : rows) {
        PlanRecord p = assign_record(r);
        // One knock is enough to keep an assigned walklist in place, even with include_unstarted.
        // A walklist that is not movable must have an assignee, which is why the branch below can
        // read assigned_to_tid without a test.
        const bool movable = !p.assigned_to_tid || (include_unstarted && p.knocks == 0);
        if (movable) {
            plan.pool.push_back(std::move(p));
        } else if (auto it = existing.find(*p.assigned_to_tid); it != existing.end()) {
            // Only doors still to be done count as load, so 50 doors with 20 done add 30.
            // Walklists that stay with canvassers outside the chosen set are left out of the sums.
            it->second += std::max<long long>(0, p.doors - p.done);
        }
    }
    if (plan.pool.empty())
        throw Deny(std::string("There is nothing to assign: every walklist is already assigned") +
                       (include_unstarted ? "" : " (tick 'also reassign walklists nobody has started' to include those)") +
                       ".",
                   400);
    const double k = static_cast<double>(cv_tids.size());
    long long new_total = 0, held = 0;
    for (const auto& p : plan.pool) new_total += p.doors;
    for (const auto& t : cv_tids) held += existing[t];
    // Take two canvassers holding 100 and 0 doors, with 60 new ones: the target is 80 and the raw
    // needs are 0 and 80. Together these exceed the 60 doors there are, so the scaling below turns
    // them into 0 and 60.
    const double target = static_cast<double>(new_total + held) / k;
    Share quota;
    double qs = 0.0;
    for (const auto& t : cv_tids) {
        const double raw = std::max(0.0, target - static_cast<double>(existing[t]));
        quota.emplace_back(t, raw);
        qs += raw;
    }
    // If nobody has a need left, as when the pool has no doors and all hold equal loads, the new
    // doors are shared equally instead of dividing by zero.
    for (auto& [t, q] : quota) q = qs > 0.0 ? q * static_cast<double>(new_total) / qs : static_cast<double>(new_total) / k;

    std::vector<const PlanRecord*> located, unlocated;
    // These pointers are taken only once the pool is complete. Adding to the pool after this point
    // could move its records and leave `got` pointing at nothing valid.
    for (const auto& p : plan.pool) (p.lat ? located : unlocated).push_back(&p);
    if (!located.empty()) {
        plan.got = _partition(located, quota);
    } else {
        for (const auto& t : cv_tids) plan.got.emplace_back(t, std::vector<const PlanRecord*>());
    }
    std::vector<double> load(plan.got.size(), 0.0);
    for (std::size_t i = 0; i < plan.got.size(); ++i)
        for (const PlanRecord* p : plan.got[i].second) load[i] += static_cast<double>(p->doors);
    // Placing the largest first leaves the small ones to even out the gaps. The stable sort keeps
    // equal sizes in ascending id, so the same data gives the same plan.
    std::stable_sort(unlocated.begin(), unlocated.end(),
                     [](const PlanRecord* a, const PlanRecord* b) { return a->doors > b->doors; });
    // got keeps the given order, so its index is the admin's order and the quota's.
    for (const PlanRecord* p : unlocated) {
        // The walklist goes to whoever is furthest below quota. With quotas 40 and 20 and loads 30
        // and 5 the gaps are 10 and 15, so the second canvasser gets it. On a tie the earlier one
        // wins, because the comparison is strict.
        std::size_t best = 0;
        for (std::size_t i = 1; i < plan.got.size(); ++i)
            if (quota[i].second - load[i] > quota[best].second - load[best]) best = i;
        plan.got[best].second.push_back(p);
        load[best] += static_cast<double>(p->doors);
    }
    for (const auto& t : cv_tids) plan.existing.emplace_back(t, existing[t]);
    return plan;
}

json _summary(const Lists& got, const std::vector<std::pair<std::string, long long>>& existing,
              const std::map<std::string, std::string>& names) {
    json out = json::array();
    for (const auto& [tid, list] : got) {
        long long had = 0, new_doors = 0;
        // A canvasser without an entry in `existing` is reported with 0 doors held.
        for (const auto& [t, e] : existing)
            if (t == tid) had = e;
        json examples = json::array();
        for (const PlanRecord* p : list) {
            new_doors += p->doors;
            if (examples.size() < 3) examples.push_back(p->name);
        }
        const auto nm = names.find(tid);
        out.push_back(json{{"canvasser_tid", tid},
                           {"name", nm == names.end() ? std::string() : nm->second},
                           {"walklists", list.size()},
                           {"new_doors", new_doors},
                           {"already_had_doors", had},
                           {"total_doors", had + new_doors},
                           {"examples", std::move(examples)}});
    }
    return out;
}

void _write_slices(StationDB& db, const std::vector<Statement>& stmts) {
    // 1,200 statements go out as batches of 500, 500 and 200; an empty list writes nothing.
    for (std::size_t at = 0; at < stmts.size(); at += WRITE_SLICE) {
        const auto end = std::min(stmts.size(), at + WRITE_SLICE);
        db.batch(std::vector<Statement>(stmts.begin() + static_cast<std::ptrdiff_t>(at),
                                        stmts.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

// Without `apply` this is a preview that writes nothing. The plan is worked out afresh on each
// request, so an applying call can differ from an earlier preview if the station changed in
// between.
web::Response auto_assign(runtime::Context& ctx, web::Request& request) {
    field::_need(request, {"admin"});
    const json body = field::_object_body(request);
    const BulkStation st = _station(ctx, request, body);
    // A missing key reads as JSON null, the same as an explicit null.
    auto member = [&](const char* k) -> json {
        auto it = body.find(k);
        return it == body.end() ? json() : *it;
    };
    const json given = member("canvasser_tids");
    if (core::truthy(given) && !given.is_array()) throw Deny("Choose at least one canvasser (\"canvasser_tids\").", 400);
    std::vector<std::string> cv;
    std::set<std::string> seen;
    // Entries that are not strings, empty ones and repeats are skipped without an error. The first
    // occurrence fixes the order, which decides how regions are divided and who wins ties. The
    // limit on people counts what remains.
    if (given.is_array())
        for (const json& v : given)
            if (v.is_string() && !v.get_ref<const std::string&>().empty() && seen.insert(v.get<std::string>()).second)
                cv.push_back(v.get<std::string>());
    if (cv.empty()) throw Deny("Choose at least one canvasser (\"canvasser_tids\").", 400);
    if (cv.size() > MAX_PEOPLE) throw Deny("At most " + std::to_string(MAX_PEOPLE) + " canvassers at a time.", 400);
    std::vector<std::optional<field::Account>> accounts;
    accounts.reserve(cv.size());
    for (const auto& t : cv) accounts.push_back(field::get(*st.db, t));
    std::map<std::string, std::string> names;
    // All chosen accounts are checked before planning, so one unknown or switched-off canvasser
    // refuses the whole request.
    for (std::size_t i = 0; i < cv.size(); ++i) {
        if (!accounts[i])
            throw Deny(cv[i] + " is not a canvasser in station " + st.row.code +
                           ". Work can only go to someone in the same station.",
                       409);
        const std::string full = field::text_of(*accounts[i], "full_name").value_or("");
        if (!field::is_active(*accounts[i])) throw Deny(full + "'s account is switched off.", 409);
        names[cv[i]] = full;
    }
    const AutoPlan plan = plan_auto_assign(*st.db, cv, core::truthy(member("include_unstarted")));
    long long doors = 0;
    for (const auto& p : plan.pool) doors += p.doors;
    json out{{"ok", true}, {"station", st.row.code}, {"applied", false}, {"walklists", plan.pool.size()},
             {"doors", doors}, {"canvassers", _summary(plan.got, plan.existing, names)}};
    // Only a real boolean true writes; 1 or "true" still gives a preview. include_unstarted is
    // looser and accepts any truthy value.
    if (const json apply = member("apply"); apply.is_boolean() && apply.get<bool>()) {
        std::vector<Statement> stmts;
        for (const auto& [tid, list] : plan.got)
            for (const PlanRecord* p : list) stmts.push_back({kAssignSql, {tid, p->walklist_tid}});
        _write_slices(*st.db, stmts);
        // Set only after the last slice is written, since a failure there leaves by exception. The
        // admins are likewise told only after a real change.
        out["applied"] = true;
        field::_tell_admins(ctx, st.row);
    }
    return web::Response::json(200, out);
}

web::Response bulk_assign(runtime::Context& ctx, web::Request& request) {
    field::_need(request, {"admin"});
    const json body = field::_object_body(request);
    const BulkStation st = _station(ctx, request, body);
    const auto it = body.find("assignments");
    if (it == body.end() || !it->is_array() || it->empty())
        throw Deny("\"assignments\" must be a non-empty list.", 400);
    const json& list = *it;
    if (list.size() > MAX_ASSIGN) throw Deny("At most " + std::to_string(MAX_ASSIGN) + " assignments at a time.", 413);
    // Both sets are read once, so checking up to 2,000 pairs takes two queries and not one or more
    // per pair.
    std::set<std::string> walklists, active;
    for (const Row& r : st.db->query("SELECT walklist_tid FROM walklists"))
        if (r[0].is_text()) walklists.insert(r[0].as_text());
    for (const Row& r : st.db->query("SELECT canvasser_tid FROM canvassers WHERE active = 1"))
        if (r[0].is_text()) active.insert(r[0].as_text());
    json invalid = json::array();
    long bad = 0;
    std::vector<Statement> stmts;
    stmts.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& el = list[i];
        const char* reason = nullptr;
        const json* wl = nullptr;
        const json* cv = nullptr;
        if (el.is_object()) {
            if (auto w = el.find("walklist_tid"); w != el.end()) wl = &*w;
            if (auto c = el.find("canvasser_tid"); c != el.end()) cv = &*c;
        }
        // A falsy element that is no object, such as null or 0, passes this test but has no
        // walklist and gets the same reason from the next one.
        if (core::truthy(el) && !el.is_object()) {
            reason = "no such walklist in this station";
        } else if (!wl || !wl->is_string() || !walklists.count(wl->get<std::string>())) {
            reason = "no such walklist in this station";
        } else if (cv && !cv->is_null() && (!cv->is_string() || !active.count(cv->get<std::string>()))) {
            reason = "no such active canvasser in this station";
        }
        if (reason) {
            ++bad;
            // The detail list stops at 50 while `bad` goes on counting: 80 bad pairs give a
            // message saying 80 and 50 entries.
            if (invalid.size() < 50) invalid.push_back(json{{"index", i}, {"reason", reason}});
            continue;
        }
        // A missing or null canvasser_tid is valid and binds NULL, which unassigns the walklist.
        stmts.push_back({kAssignSql,
                         {cv && cv->is_string() ? sql::Value(cv->get<std::string>()) : sql::Value(),
                          wl->get<std::string>()}});
    }
    // Every pair is judged before the first write, so one bad pair stops the whole request with
    // the station untouched.
    if (bad > 0)
        throw Deny(std::to_string(bad) + " assignment(s) are not valid. Nothing was changed.", 400,
                   json{{"invalid", std::move(invalid)}});
    _write_slices(*st.db, stmts);
    field::_tell_admins(ctx, st.row);
    // `changed` is the number of pairs sent, including any that name the canvasser a walklist
    // already had.
    return web::Response::json(200, json{{"ok", true}, {"changed", list.size()}});
}

}  // namespace canvass::store::planning
