// Drafting, publishing and listing door-step scripts on the field API v2 group. A draft touches
// no database; a publish checks every value and every named station before its first write,
// then writes each active target station in one transaction of its own.
#include <algorithm>

#include "core/text.h"
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "hq/scripts/scripts.h"
#include "web/session.h"

namespace canvass::store::scripts {
namespace {

using field::Deny;
using web::Json;

// Turns admin requests into script drafts, stores finished texts in station databases and reads
// them back for one station. Handlers begin with the role check, and bad input leaves as Deny
// before any text is stored. Publishing has two phases: texts and stations are first collected
// into kept and targets, then the station loop writes them. In that loop a failure becomes a
// result entry for its station instead of an error for the whole request.
constexpr std::size_t kCampaignCut = 60, kStationCut = 40, kErrorCut = 120;

// ON CONFLICT(language) needs a unique or primary key on that column. The placeholders are bound
// by position, so the values built in scripts_publish must keep the order language, title, body,
// updated_by. Only the update branch sets updated_at; a fresh insert leaves it to the table.
constexpr const char* kUpsert =
    "INSERT INTO scripts (language, title, body, updated_by) VALUES (?,?,?,?) ON CONFLICT(language) DO UPDATE SET "
    "title = excluded.title, body = excluded.body, updated_at = datetime('now'), updated_by = excluded.updated_by";
constexpr const char* kRemove = "DELETE FROM scripts WHERE language = ?";

// An absent key and an explicit null come out the same, so callers need a single check for both.
Json member_or_null(const Json& body, const char* key) {
    const auto it = body.find(key);
    return it == body.end() ? Json(nullptr) : *it;
}

// Empty when there is no session or it holds no such text; scripts_publish then goes on without a
// name rather than refusing.
std::optional<std::string> admin_tid(const web::Request& request) {
    return request.session ? request.session->get_text("admin_tid") : std::nullopt;
}

}  // namespace

web::Response scripts_draft(runtime::Context& ctx, web::Request& request) {
    field::_need(request, {"admin"});
    const Json body = field::_object_body(request);
    // Cutting one past the limit keeps an overlong text detectable: 5000 characters become 1201,
    // which is still over 1200 and gives 413. A cut at exactly MAX_POINTS would shorten the text
    // silently and the check below could not fire.
    const std::string points = _clean(member_or_null(body, "talking_points"), MAX_POINTS + 1);
    const std::size_t n = core::code_points(points);
    // The count is taken after trimming, so ten spaces count as 0 and are refused.
    if (n < MIN_POINTS)
        throw Deny("Write the talking points first (at least " + std::to_string(MIN_POINTS) + " characters).", 400);
    if (n > MAX_POINTS)
        throw Deny("Talking points are too long (limit " + std::to_string(MAX_POINTS) +
                       " characters). Keep to the main message.",
                   413);
    Json languages = member_or_null(body, "languages");
    // A missing, null or empty value means English alone. A non-empty value of another type, such
    // as the string "sw", is kept here and refused by the list check.
    if (!core::truthy(languages)) languages = Json::array({"en"});
    const std::string bad_languages = "languages must be a list from: " + lang_codes();
    if (!languages.is_array()) throw Deny(bad_languages, 400);
    std::vector<std::string> wanted;
    for (const auto& code : languages) {
        // The type is tested first because get_ref throws a JSON type error on anything but a
        // string.
        if (!code.is_string() || !is_lang(code.get_ref<const std::string&>())) throw Deny(bad_languages, 400);
        // Repeats are dropped and the first position counts: ["sw", "en", "sw"] drafts sw, then
        // en. Otherwise a repeated code would be drafted twice.
        if (std::find(wanted.begin(), wanted.end(), code.get<std::string>()) == wanted.end())
            wanted.push_back(code.get<std::string>());
    }
    // Unlike the talking points, an overlong campaign name is not refused but cut to 60
    // characters.
    const std::string campaign = _clean(member_or_null(body, "campaign"), kCampaignCut);
    core::OrderedJson drafts = core::OrderedJson::array();
    // Languages are drafted one after another in the requested order. A language that gets no text
    // still adds an entry, with source "none", so the answer stays ok.
    for (const auto& lang : wanted) drafts.push_back(draft_one(ctx, lang, points, campaign));
    core::OrderedJson out = {{"ok", true},
                             {"drafts", std::move(drafts)},
                             {"note", "These are drafts. Read and edit them before you publish."}};
    return web::Response::json(out);
}

web::Response scripts_publish(runtime::Context& ctx, web::Request& request) {
    field::_need(request, {"admin"});
    field::_object_body(request);  // refuses a body that is JSON but no object
    // The scripts in the order they were sent.
    const core::OrderedJson body = request.json_silent_ordered().value_or(core::OrderedJson::object());
    // A null value that the reference below can bind to when "scripts" is missing. It must live as
    // long as that reference, and being no object it leads to the 400 answer.
    const core::OrderedJson none;
    const auto scripts_it = body.is_object() ? body.find("scripts") : body.end();
    const core::OrderedJson& scripts = body.is_object() && scripts_it != body.end() ? *scripts_it : none;
    if (!scripts.is_object() || scripts.empty())
        throw Deny(R"("scripts" must be an object like {"en": "...", "sw": "..."}.)", 400);
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [code, value] : scripts.items()) {
        if (!is_lang(code)) throw Deny("Unknown language '" + code + "'. Use: " + lang_codes(), 400);
        // The same cut to one past the limit as for talking points, so that the length check can
        // still see an overlong script.
        const std::string text = _clean(value, MAX_SCRIPT + 1);
        const std::size_t n = core::code_points(text);
        const std::string name = label_of(code);
        if (n > MAX_SCRIPT)
            throw Deny("The " + name + " script is too long (limit " + std::to_string(MAX_SCRIPT) + " characters).",
                       413);
        // Length 0 is let through because an empty text means removal. Null, false and white space
        // alone also clean to empty and so remove the script, while 12 characters are refused and
        // 20 are accepted.
        if (n != 0 && n < MIN_SCRIPT)
            throw Deny("The " + name + " script is too short to be useful (at least " + std::to_string(MIN_SCRIPT) +
                           " characters), or leave it empty to remove it.",
                       400);
        kept.emplace_back(code, text);
    }

    // Checked only after the texts, so a faulty script gets its own 400 or 413 even when the
    // platform database is absent.
    if (!ctx.platform) throw PlatformUnavailable();
    ctx.platform->platform_ready();
    auto& registry = ctx.state<Registry>();
    std::vector<StationRow> targets;
    const auto stations_it = body.find("stations");
    // No list, null and an empty list all mean every station in the registry, not none.
    if (stations_it != body.end() && core::truthy(*stations_it)) {
        if (!stations_it->is_array()) throw Deny("stations must be a list of station codes.", 400);
        for (const auto& entry : *stations_it) {
            const std::string code = _clean(entry, kStationCut);
            auto row = registry.get_by_code(code);
            // One unknown code refuses the whole publish, which is why all stations are looked up
            // before the write loop begins.
            if (!row) throw Deny("Unknown polling station: " + code, 404);
            targets.push_back(std::move(*row));
        }
    } else {
        targets = registry.list_stations();
    }
    if (targets.empty()) throw Deny("There are no polling stations to publish to.", 400);

    const std::optional<std::string> by = admin_tid(request);
    Json results = Json::array();
    bool all_ok = true;
    std::int64_t published = 0, skipped = 0;
    for (const auto& row : targets) {
        // A suspended station is reported and counted but does not clear all_ok. With one station
        // written, one suspended and one failing, the answer has published 1, skipped 1 and ok
        // false; the failure shows only in results.
        if (row.status != "active") {
            results.push_back({{"station", row.code}, {"ok", false}, {"skipped", true}, {"error", "station is suspended"}});
            ++skipped;
            continue;
        }
        // Getting the database is inside the try as well, so a station that cannot be opened fails
        // alone. Stations already written stay written, and the loop goes on to the next.
        try {
            std::vector<Statement> statements;
            for (const auto& [code, text] : kept) {
                // All languages of a station go into one batch, removals and upserts together.
                // Languages that were not sent produce no statement and keep their stored text.
                if (text.empty()) statements.push_back({kRemove, {code}});
                else statements.push_back({kUpsert, {code, label_of(code), text, by}});
            }
            registry.db_for(row)->batch(statements);
            results.push_back({{"station", row.code}, {"ok", true}});
            ++published;
        } catch (const std::exception& e) {
            // The message is made valid UTF-8 before it enters the answer, since the JSON library
            // throws when it serialises invalid bytes. It is then cut to 120 characters.
            results.push_back({{"station", row.code},
                               {"ok", false},
                               {"error", core::cut_code_points(core::to_valid_utf8(e.what()), kErrorCut)}});
            all_ok = false;
        }
    }
    return web::Response::json(
        {{"ok", all_ok}, {"published", published}, {"skipped", skipped}, {"results", std::move(results)}});
}

web::Response scripts_list(runtime::Context& ctx, web::Request& request) {
    field::_need(request, {"canvasser", "admin"});
    // The binding keeps the database handle alive while read works through it.
    auto [row, db] = field::_station(ctx, request);
    return web::Response::json({{"station", row.code}, {"scripts", read(*db)}});
}

void add_script_routes(web::RouteGroup& field_bp, runtime::Context& ctx) {
    // The handlers keep this pointer for as long as the routes exist, so the context must outlive
    // the route group.
    runtime::Context* c = &ctx;
    field_bp.route("/scripts/draft", {"POST"}, [c](web::Request& r) { return scripts_draft(*c, r); }, "scripts_draft");
    field_bp.route("/scripts/publish", {"POST"}, [c](web::Request& r) { return scripts_publish(*c, r); },
                   "scripts_publish");
    field_bp.route("/scripts", {"GET"}, [c](web::Request& r) { return scripts_list(*c, r); }, "scripts_list");
}

}  // namespace canvass::store::scripts
