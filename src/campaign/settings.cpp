/*
 * Reads and saves a campaign's settings. _settings merges the stored row with the built-in
 * defaults, and everything else here builds on it: get_config returns it, _issue_keys takes the
 * valid keys from it, and put_config uses it for the members a request leaves out. Saving checks
 * the body first, opens the database next, and writes the complete row in one statement, so a
 * refused request stores nothing.
 */
#include "campaign/settings.h"

#include <string_view>
#include <vector>

#include "campaign/access.h"
#include "campaign/survey.h"
#include "campaign/tables.h"
#include "core/json_text.h"
#include "core/text.h"

namespace canvass::campaign {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxIssues = 25;
constexpr std::size_t kLabelMax = 60;
constexpr std::size_t kKeyMax = 40;
constexpr std::size_t kNameMax = 80;
constexpr std::size_t kScriptMax = 2000;

// Used when a campaign has no stored issues or the stored text gives no filled list.
Json default_issues() {
    Json out = Json::array();
    for (const auto& issue : DEFAULT_ISSUES) out.push_back({{"key", issue.code}, {"label", issue.label}});
    return out;
}

std::string text_or(const sql::Value* v, const char* fallback) {
    // A missing row, NULL, a value that is not text and an empty text all lead to the fallback.
    if (v && v->is_text() && !v->as_text().empty()) return v->as_text();
    return fallback;
}

std::int64_t int_or_zero(const sql::Value* v) {
    if (v && v->is_int()) return v->as_int();
    return 0;
}

// The issue key made from a label or a given key: lower-cased, every run of characters outside
// a-z, 0-9 and "_" turned into one "_", underscores stripped from both ends, cut to 40.
std::string issue_key(const std::string& text) {
    const std::string lower = core::unicode_lower(text);
    std::string out;
    bool in_run = false;
    for (char c : lower) {
        // Works on bytes, so an accented letter counts as outside characters and its bytes merge
        // into one run. "Cost of Living!" becomes cost_of_living: the final mark turns into "_"
        // and is stripped below. A real underscore is kept and ends the run, so "a _b" gives a__b.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) {
            out.push_back(c);
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    const auto first = out.find_first_not_of('_');
    // Nothing usable was left, as with a label written wholly in another script; put_config
    // refuses such an issue.
    if (first == std::string::npos) return "";
    out = out.substr(first, out.find_last_not_of('_') - first + 1);
    return out.substr(0, kKeyMax);  // ASCII only by now
}

web::Response bad(const std::string& message) { return web::Response::error(400, message); }

// Covers null, false, zero and empty text. Empty arrays and objects are not included, nor is the
// text "0".
bool is_false_like(const Json& v) {
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
           (v.is_string() && v.get_ref<const std::string&>().empty());
}

// Carries the name of the offending member from num() to put_config, which puts it into the 400
// answer.
struct GoalError {
    std::string member;
};

// A goal to store: absent keeps the current one, false-like values give 0, true 1, numbers their
// whole part, text a whole number; a negative result becomes 0. Anything else raises GoalError.
std::int64_t num(const Json& body, const char* k, std::int64_t current) {
    auto it = body.find(k);
    if (it == body.end()) return current;
    const Json& v = *it;
    std::optional<std::int64_t> n;
    if (is_false_like(v)) {
        // Handled before the conversion, so an emptied form field stores 0 and is not refused as
        // unreadable text.
        n = 0;
    } else if (v.is_boolean() || v.is_number() || v.is_string()) {
        n = _whole(v);
    }
    // n is still empty for arrays and objects, which are never converted, and for values _whole
    // cannot read.
    if (!n) throw GoalError{k};
    return *n < 0 ? 0 : *n;
}

}  // namespace

Json _settings(sql::Db& db, std::optional<std::int64_t> campaign_id) {
    std::optional<sql::Row> row;
    // No campaign, or id 0, skips the lookup and gives the defaults throughout.
    if (campaign_id && *campaign_id != 0) {
        row = db.one("SELECT * FROM campaign_settings WHERE campaign_id=?", {*campaign_id});
    }
    // The returned pointer refers into row, so it is valid only inside this function; nullptr
    // stands for a missing row.
    auto col = [&](const char* name) -> const sql::Value* { return row ? row->find(name) : nullptr; };

    Json issues;
    if (const auto* stored = col("issues_json"); stored && stored->is_text() && !stored->as_text().empty()) {
        // Parsing with exceptions off yields a discarded value for broken text. That is not an
        // array, so the next check replaces it with the defaults.
        issues = Json::parse(stored->as_text(), nullptr, false);
    }
    if (!issues.is_array() || issues.empty()) issues = default_issues();

    Json scale = Json::array();
    for (const auto& s : SUPPORT_SCALE) scale.push_back({{"v", s.v}, {"label", s.label}});
    Json languages = Json::array();
    for (const auto& l : LANGUAGES) languages.push_back({{"k", l.code}, {"label", l.label}});

    // Unlike text_or, this keeps a stored empty text: a script cleared on purpose stays empty, and
    // only NULL or a missing row brings the default back.
    auto script = [&](const char* name, const char* fallback) -> std::string {
        const auto* v = col(name);
        if (!v || v->is_null()) return fallback;
        return v->is_text() ? v->as_text() : std::string(fallback);
    };

    Json out = Json::object();
    out["campaign_id"] = campaign_id ? Json(*campaign_id) : Json(nullptr);
    out["candidate_name"] = text_or(col("candidate_name"), "");
    out["election_date"] = text_or(col("election_date"), DEFAULT_ELECTION_DATE);
    out["period_start"] = text_or(col("period_start"), DEFAULT_PERIOD[0]);
    out["period_end"] = text_or(col("period_end"), DEFAULT_PERIOD[1]);
    out["issues"] = std::move(issues);
    out["goal_contacts"] = int_or_zero(col("goal_contacts"));
    out["goal_supporters"] = int_or_zero(col("goal_supporters"));
    out["support_scale"] = std::move(scale);
    out["languages"] = std::move(languages);
    out["max_issues"] = MAX_ISSUES;
    out["consent_text"] = CONSENT_TEXT;
    out["script_en"] = script("script_en", DEFAULT_SCRIPT_EN);
    out["script_sw"] = script("script_sw", DEFAULT_SCRIPT_SW);
    out["retry_max_attempts"] = RETRY_MAX_ATTEMPTS;
    out["retry_after_hours"] = RETRY_AFTER_HOURS;
    return out;
}

std::set<std::string> _issue_keys(sql::Db& db, std::optional<std::int64_t> campaign_id) {
    std::set<std::string> keys;
    const Json settings = _settings(db, campaign_id);
    for (const auto& issue : settings["issues"]) {
        // _settings checks only that the list is a filled array, not what its elements are, so
        // elements without a text key are passed over here.
        if (!issue.is_object()) continue;
        auto key = issue.find("key");
        if (key != issue.end() && key->is_string()) keys.insert(key->get<std::string>());
    }
    return keys;
}

web::Response get_config(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request)) return *refusal;
    auto db = _db(ctx);
    std::optional<std::int64_t> campaign_id = _cid(request);
    if (_role(request) == "canvasser") {
        // A canvasser reads his own campaign's settings, whatever the argument names.
        campaign_id.reset();
        if (auto own = request.session->get("campaign_id"); own && own->is_number_integer()) {
            campaign_id = _whole(*own);
        }
    }
    return web::Response::json(200, _settings(db, campaign_id));
}

web::Response put_config(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    const Json body = _body(request);

    const auto cid_it = body.find("campaign_id");
    // An id sent as text or as a fraction is refused, and so is an integer that _whole cannot
    // convert.
    if (cid_it == body.end() || !cid_it->is_number_integer() || !_whole(*cid_it)) {
        return bad("campaign_id required");
    }
    const std::int64_t campaign_id = *_whole(*cid_it);

    std::optional<std::string> dates[3];
    const char* const date_names[] = {"election_date", "period_start", "period_end"};
    for (int i = 0; i < 3; ++i) {
        auto it = body.find(date_names[i]);
        // An absent or empty date leaves dates[i] unset, so the current date is kept; a date
        // cannot be cleared this way.
        if (it == body.end() || is_false_like(*it)) continue;
        if (!it->is_string() || !_date_ok(it->get<std::string>())) {
            return bad(std::string(date_names[i]) + " must be YYYY-MM-DD");
        }
        dates[i] = it->get<std::string>();
    }

    std::optional<Json> new_issues;
    // Absent or null keeps the current issues, whereas an empty list is refused. A given list
    // replaces the old one as a whole.
    if (auto it = body.find("issues"); it != body.end() && !it->is_null()) {
        if (!it->is_array() || it->empty() || it->size() > kMaxIssues) return bad("issues: 1 to 25 items");
        Json list = Json::array();
        std::vector<std::string> seen;
        for (const auto& element : *it) {
            std::string label;
            Json given_key;
            if (element.is_object()) {
                if (auto l = element.find("label"); l != element.end() && !is_false_like(*l)) {
                    label = core::cut_code_points(core::trim(_text(*l)), kLabelMax);
                }
                if (auto k = element.find("key"); k != element.end()) given_key = *k;
            }
            std::string key;
            // A given key goes through the same clean-up as a label. Uniqueness is judged on the
            // result, so "Water" and "water!" both give water and the second is refused.
            if (!label.empty()) key = issue_key(is_false_like(given_key) ? label : _text(given_key));
            if (label.empty() || key.empty() || std::find(seen.begin(), seen.end(), key) != seen.end()) {
                return bad("each issue needs a unique label");
            }
            seen.push_back(key);
            list.push_back({{"key", key}, {"label", label}});
        }
        new_issues = std::move(list);
    }

    std::optional<std::string> scripts[2];
    const char* const script_names[] = {"script_en", "script_sw"};
    for (int i = 0; i < 2; ++i) {
        auto it = body.find(script_names[i]);
        if (it == body.end()) continue;
        // The length is checked before trimming, so surrounding spaces count towards the limit.
        // Null is refused here, while for issues and the name it means no change.
        if (!it->is_string() || core::code_points(it->get_ref<const std::string&>()) > kScriptMax) {
            return bad(std::string(script_names[i]) + ": text up to 2000 characters");
        }
        scripts[i] = core::trim(it->get<std::string>());
    }

    std::optional<std::string> name;
    if (auto it = body.find("candidate_name"); it != body.end() && !it->is_null()) {
        // A number is accepted and stored as its text.
        if (!it->is_string() && !it->is_number()) return bad("candidate_name must be text.");
        name = core::cut_code_points(_text(*it), kNameMax);
    }

    auto db = _db(ctx);
    if (!db.one("SELECT 1 FROM campaigns WHERE id=?", {campaign_id})) {
        return web::Response::error(404, "no such campaign");
    }
    // Read only now because the goals need the stored values for absent members; that is why they
    // are checked after the database is open and the other members are not.
    const Json current = _settings(db, campaign_id);
    std::int64_t goal_contacts = 0, goal_supporters = 0;
    try {
        goal_contacts = num(body, "goal_contacts", current["goal_contacts"].get<std::int64_t>());
        goal_supporters = num(body, "goal_supporters", current["goal_supporters"].get<std::int64_t>());
    } catch (const GoalError& e) {
        return web::Response::error(
            400, e.member + " could not be read as a whole number; send a whole number such as 250 and save again.");
    }

    // A given value wins even when it is empty, which lets a script be cleared. Current values
    // already include the defaults, so the first save writes those into the row, and a later
    // change of a default constant does not reach that campaign.
    auto pick = [&](const std::optional<std::string>& given, const char* member) {
        return given ? *given : current[member].get<std::string>();
    };
    // On conflict the columns listed here are overwritten, which is right only because each value
    // was either given or taken from the current settings.
    db.execute(
        "INSERT INTO campaign_settings (campaign_id, candidate_name, election_date, period_start, period_end,"
        " issues_json, goal_contacts, goal_supporters, updated_at, script_en, script_sw)"
        " VALUES (?,?,?,?,?,?,?,?,?,?,?)"
        " ON CONFLICT(campaign_id) DO UPDATE SET candidate_name=excluded.candidate_name,"
        " election_date=excluded.election_date, period_start=excluded.period_start, period_end=excluded.period_end,"
        " issues_json=excluded.issues_json, goal_contacts=excluded.goal_contacts,"
        " goal_supporters=excluded.goal_supporters, updated_at=excluded.updated_at, script_en=excluded.script_en,"
        " script_sw=excluded.script_sw",
        {campaign_id, core::cut_code_points(pick(name, "candidate_name"), kNameMax), pick(dates[0], "election_date"),
         pick(dates[1], "period_start"), pick(dates[2], "period_end"),
         core::py_dumps(new_issues ? *new_issues : current["issues"]), goal_contacts, goal_supporters, _now(ctx.clock()),
         pick(scripts[0], "script_en"), pick(scripts[1], "script_sw")});
    _audit(db, ctx, request, "config", "campaign " + std::to_string(campaign_id));
    db.commit();
    // Reads the settings back, so the answer shows what was stored, with cut names and cleaned
    // keys.
    return web::Response::json(200, _settings(db, campaign_id));
}

}  // namespace canvass::campaign
