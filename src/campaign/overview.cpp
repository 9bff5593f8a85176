/*
 * Builds the dashboard answer. The handler settles the window length, and overview_data gathers
 * counts from walklists, results, surveys and the knock log, then derives rates, goals and pace
 * from them in memory. Totals come from canvass_results while the daily figures come from
 * knock_log, so the two need not add up to each other. The walklist scope is appended as text to
 * the queries that join walklists, with its parameters bound in the matching place.
 */
#include "campaign/overview.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "campaign/access.h"
#include "campaign/retry.h"
#include "campaign/settings.h"
#include "campaign/survey.h"
#include "campaign/tables.h"
#include "core/numbers.h"
#include "core/text.h"

namespace canvass::campaign {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;

// Gives the calendar date in the server's time zone. tm_year counts from 1900 and tm_mon from 0,
// hence the two additions; localtime_r fills a local struct, so concurrent requests do not share a
// buffer.
year_month_day local_today(const core::Clock& clock) {
    const std::time_t t = static_cast<std::time_t>(clock.now_seconds());
    std::tm tm{};
    localtime_r(&t, &tm);
    return year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
           day{static_cast<unsigned>(tm.tm_mday)};
}

// Zero padding makes text order equal date order. The lower bound of the knock query, the lookup
// in per_day and the campaign period test rely on it.
std::string date_text(year_month_day d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

// A "YYYY-MM-DD" text that names a real calendar date.
std::optional<year_month_day> parse_date(const std::string& s) {
    // The shape has to be checked first, because stoi throws on text without digits. ok() then
    // refuses impossible dates such as 2023-02-30.
    if (!_date_ok(s)) return std::nullopt;
    const year_month_day d{year{std::stoi(s.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(s.substr(5, 2)))},
                           day{static_cast<unsigned>(std::stoi(s.substr(8, 2)))}};
    if (!d.ok()) return std::nullopt;
    return d;
}

// The condition is glued to the end, so the statement passed in must end inside its WHERE clause.
// That is why callers write WHERE 1=1 and add GROUP BY only afterwards.
std::string with_scope(std::string sql, const WalklistScope& scope) { return sql + scope.cond; }

}  // namespace

// The zero test lets a campaign without knocks or goals show 0.0 instead of dividing by zero. For
// example, 1 of 3 gives 33.3.
double _pct(double a, double b) {
    if (b == 0) return 0.0;
    return core::round_half_even(100.0 * a / b, 1);
}

Json overview_data(sql::Db& db, const core::Clock& clock, std::optional<std::int64_t> campaign_id, int days,
                   std::optional<year_month_day> today_opt) {
    // Fixed once, so the daily window, the days to the election and the period status refer to the
    // same day even if midnight passes during the queries.
    const year_month_day today = today_opt ? *today_opt : local_today(clock);
    const WalklistScope scope = _wl_filter(campaign_id);
    const Json settings = _settings(db, campaign_id);

    // SUM over no walklists yields NULL rather than 0, so the value is read through count_of.
    const std::int64_t doors =
        count_of(db.scalar(with_scope("SELECT SUM(w.total_doors) FROM walklists w WHERE 1=1", scope), scope.params));
    const std::int64_t voters = count_of(db.scalar(
        with_scope("SELECT COUNT(*) FROM voters v JOIN addresses a ON a.id=v.address_id"
                   " JOIN walklists w ON w.id=a.walklist_id WHERE 1=1",
                   scope),
        scope.params));

    Json results = Json::object();
    std::int64_t knocked = 0, conversations = 0;
    for (const auto& row : db.query(with_scope("SELECT cr.result, COUNT(*) AS n FROM canvass_results cr"
                                               " JOIN walklists w ON w.id=cr.walklist_id WHERE 1=1",
                                               scope) +
                                        " GROUP BY cr.result",
                                    scope.params)) {
        const std::int64_t n = row["n"].as_int();
        const std::string result = row["result"].is_text() ? row["result"].as_text() : "";
        results[result] = n;
        // Every result kind adds to knocked, but only the CONVERSATION group sets conversations,
        // so the contact rate is conversations over all recorded results.
        knocked += n;
        if (result == CONVERSATION) conversations = n;
    }

    // Key "0" holds surveys with no support level. A stored value that is neither null nor an
    // integer from 1 to 5 is counted nowhere.
    std::map<std::string, std::int64_t> support{{"1", 0}, {"2", 0}, {"3", 0}, {"4", 0}, {"5", 0}, {"0", 0}};
    Json turnout = Json::object(), registered = Json::object();
    // Seeding with zeros makes each known answer appear even when nobody gave it. The seeded keys
    // also act as the filter below: contains() skips a text that is not among them.
    for (const char* t : TURNOUT) turnout[t] = 0;
    for (const char* r : REGISTERED) registered[r] = 0;
    std::vector<std::string> issue_order;
    std::map<std::string, std::int64_t> issue_counts;
    std::int64_t volunteers = 0, posters = 0, host_events = 0, callbacks_open = 0;
    for (const auto& row : db.query(with_scope("SELECT ds.* FROM door_surveys ds"
                                               " JOIN walklists w ON w.id=ds.walklist_id WHERE 1=1",
                                               scope),
                                    scope.params)) {
        const auto& level = row["support"];
        if (level.is_int() && level.as_int() >= 1 && level.as_int() <= 5) {
            ++support[std::to_string(level.as_int())];
        } else if (level.is_null()) {
            ++support["0"];
        }
        if (const auto& t = row["turnout"]; t.is_text() && turnout.contains(t.as_text())) {
            turnout[t.as_text()] = turnout[t.as_text()].get<std::int64_t>() + 1;
        }
        if (const auto& r = row["registered"]; r.is_text() && registered.contains(r.as_text())) {
            registered[r.as_text()] = registered[r.as_text()].get<std::int64_t>() + 1;
        }
        const auto& stored = row["issues"];
        // Null or empty text counts as a survey without issues, because parsing an empty string
        // would throw.
        const Json issues = (stored.is_text() && !stored.as_text().empty()) ? Json::parse(stored.as_text()) : Json::array();
        for (const auto& key_json : issues) {
            const std::string key = key_json.is_string() ? key_json.get<std::string>() : key_json.dump();
            // The map sorts by key, so the order of first appearance is kept separately; it
            // decides ties in the ranking below.
            if (!issue_counts.count(key)) issue_order.push_back(key);
            ++issue_counts[key];
        }
        volunteers += count_of(row["volunteer"]);
        posters += count_of(row["poster"]);
        host_events += count_of(row["host_event"]);
        const auto& done = row["followup_done_at"];
        // A null or empty done time means still open. The do-not-contact flag is not looked at
        // here, so this number can be higher than the callbacks shown in the follow-up list.
        if (count_of(row["callback"]) != 0 && (done.is_null() || (done.is_text() && done.as_text().empty()))) {
            ++callbacks_open;
        }
    }

    std::map<std::string, std::string> labels;
    for (const auto& issue : settings["issues"]) {
        if (!issue.is_object()) continue;
        auto key = issue.find("key");
        if (key == issue.end() || !key->is_string()) continue;
        auto label = issue.find("label");
        // emplace keeps the first label when a key is repeated in the settings; an entry without a
        // text label is shown by its key.
        labels.emplace(key->get<std::string>(), label != issue.end() && label->is_string() ? label->get<std::string>()
                                                                                          : key->get<std::string>());
    }
    std::vector<std::string> by_count = issue_order;
    // The stable sort leaves equal counts in order of first appearance: housing 3, roads 5, tax 3
    // becomes roads, housing, tax.
    std::stable_sort(by_count.begin(), by_count.end(),
                     [&](const std::string& a, const std::string& b) { return issue_counts[a] > issue_counts[b]; });
    Json top_issues = Json::array();
    for (const auto& key : by_count) {
        auto label = labels.find(key);
        // An issue that surveys mention but the settings do not list is still reported, with its
        // key as the label.
        top_issues.push_back({{"key", key}, {"label", label == labels.end() ? key : label->second}, {"n", issue_counts[key]}});
    }

    const sys_days today_days{today};
    // The window includes today, so it starts days - 1 back. With 14 days ending 2024-03-10 the
    // lower bound is 2024-02-26; going through sys_days takes care of month ends and leap years.
    const std::string lower = date_text(year_month_day{today_days - std::chrono::days{days - 1}});
    // The conversation text belongs to the SELECT part and so comes first, followed by the lower
    // date and then the scope's values, as in the query.
    sql::Params params{CONVERSATION, lower};
    params.insert(params.end(), scope.params.begin(), scope.params.end());
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> per_day;
    // A comparison is 1 or 0 in SQLite, so SUM(k.result=?) counts the conversations of the day.
    // Days without knocks give no row and are filled in below.
    for (const auto& row : db.query(
             with_scope("SELECT substr(k.recorded_at,1,10) AS d, COUNT(*) AS n, SUM(k.result=?) AS c FROM knock_log k"
                        " JOIN walklists w ON w.id=k.walklist_id WHERE substr(k.recorded_at,1,10)>=?",
                        scope) +
                 " GROUP BY substr(k.recorded_at,1,10)",
             params)) {
        per_day[row["d"].as_text()] = {count_of(row["n"]), count_of(row["c"])};
    }
    Json daily = Json::array();
    std::int64_t last7 = 0;
    // Walks from the oldest day to today, so the list has exactly one entry per day, with zeros
    // for quiet days. The last seven entries also feed last7.
    for (int i = 0; i < days; ++i) {
        const std::string d = date_text(year_month_day{today_days - std::chrono::days{days - 1 - i}});
        auto it = per_day.find(d);
        const std::int64_t n = it == per_day.end() ? 0 : it->second.first;
        const std::int64_t c = it == per_day.end() ? 0 : it->second.second;
        daily.push_back({{"date", d}, {"knocks", n}, {"conversations", c}});
        if (i >= days - 7) last7 += n;
    }
    // Divides by seven even when some days had no knocks, so idle days lower the pace. The handler
    // never asks for fewer than seven days; a direct caller that does gets a sum of fewer days
    // over the same seven.
    const double avg7 = static_cast<double>(last7) / 7.0;

    const std::int64_t identified = support["1"] + support["2"] + support["3"] + support["4"] + support["5"];
    const std::int64_t supporters = support["1"] + support["2"];
    // Level 2 belongs to both supporters and persuadable, so the two groups overlap and must not
    // be added together.
    const std::int64_t persuadable = support["2"] + support["3"] + support["4"];
    const std::int64_t retry_doors = _retry_count(db, clock, campaign_id);

    const std::string election = settings["election_date"].get<std::string>();
    Json days_to_election = nullptr;
    // Stays null when the setting is no real date, and turns negative once election day has
    // passed.
    if (auto e = parse_date(election)) days_to_election = (sys_days{*e} - today_days).count();
    const std::string today_text = date_text(today);
    const std::string start = settings["period_start"].get<std::string>();
    const std::string end = settings["period_end"].get<std::string>();
    // Plain text comparison works on YYYY-MM-DD. Both ends are inclusive: the status is still
    // "during" on the end date itself.
    const char* status = today_text < start ? "before" : (today_text > end ? "after" : "during");
    // Held at zero, since there can be more results than voters on the lists.
    const std::int64_t remaining = std::max<std::int64_t>(0, voters - knocked);
    // At 35 knocks in seven days the pace is 5.0, so 12 remaining voters take 2.4 days. Without
    // recent knocks there is no estimate, and null avoids the division by zero.
    const Json days_to_finish =
        avg7 > 0 ? Json(core::round_half_even(static_cast<double>(remaining) / avg7, 1)) : Json(nullptr);
    const std::int64_t opted_out = count_of(db.scalar("SELECT COUNT(*) FROM voter_flags WHERE do_not_contact=1"));

    const auto goal_contacts = settings["goal_contacts"].get<std::int64_t>();
    const auto goal_supporters = settings["goal_supporters"].get<std::int64_t>();
    Json counts = Json::object();
    for (const auto& [level, n] : support) counts[level] = n;
    Json scale = Json::array();
    for (const auto& s : SUPPORT_SCALE) scale.push_back({{"v", s.v}, {"label", s.label}});

    Json out = Json::object();
    out["campaign_id"] = campaign_id ? Json(*campaign_id) : Json(nullptr);
    out["candidate_name"] = settings["candidate_name"];
    out["election_date"] = election;
    out["days_to_election"] = days_to_election;
    out["campaign_period"] = {{"start", start}, {"end", end}, {"status", status}};
    // The result names looked up here must match the stored texts exactly; a name with no rows
    // falls back to 0.
    out["totals"] = {{"doors", doors},
                     {"voters", voters},
                     {"knocked", knocked},
                     {"conversations", conversations},
                     {"contact_rate", _pct(conversations, knocked)},
                     {"not_home", results.value("Not Home", std::int64_t{0})},
                     {"refused", results.value("Canvassed (Refused Survey)", std::int64_t{0})},
                     {"remaining", remaining},
                     {"pct_of_list_knocked", _pct(knocked, voters)}};
    out["results"] = results;
    out["support"] = {{"counts", counts},
                      {"identified", identified},
                      {"supporters", supporters},
                      {"persuadable", persuadable},
                      {"support_rate", _pct(supporters, identified)},
                      {"scale", scale}};
    out["turnout"] = turnout;
    out["registered"] = registered;
    out["top_issues"] = top_issues;
    out["leads"] = {{"volunteers", volunteers},
                    {"poster", posters},
                    {"host_event", host_events},
                    {"callbacks_open", callbacks_open},
                    {"need_registration", registered["no"]},
                    {"retry_doors", retry_doors},
                    {"opted_out", opted_out}};
    out["goals"] = {{"contacts", goal_contacts},
                    {"supporters", goal_supporters},
                    {"contacts_pct", _pct(conversations, goal_contacts)},
                    {"supporters_pct", _pct(supporters, goal_supporters)}};
    out["pace"] = {{"daily", daily},
                   {"avg_knocks_per_day_7d", core::round_half_even(avg7, 1)},
                   {"days_to_finish_list", days_to_finish}};
    return out;
}

web::Response overview(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    int days = 14;
    if (auto arg = request.arg("days")) {
        if (auto n = core::parse_int_trimmed(*arg)) {
            // Numbers are pulled into 7 to 90: "3" becomes 7 and "400" becomes 90. Text that is no
            // whole number, such as "abc", leaves the default of 14.
            days = static_cast<int>(std::clamp<std::int64_t>(*n, 7, 90));
        } else if (const std::string t = core::trim(*arg);
                   t.size() > 1 && (t[0] == '-' || t[0] == '+' || (t[0] >= '0' && t[0] <= '9')) &&
                   std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // A whole number too large for 64 bits is still a number: it lies beyond the range.
            days = t[0] == '-' ? 7 : 90;
        }
    }
    auto db = _db(ctx);
    return web::Response::json(200, overview_data(db, ctx.clock(), _cid(request), days));
}

}  // namespace canvass::campaign
