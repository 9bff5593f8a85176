/*
 * Records sign-ins, admin changes and refused canvasser requests, and lists them for an admin.
 * After each answer the hook decides from method, path, status and session whether there is an
 * event, reduces the body to a short summary without secret values and hands it to the store. The
 * list route asks the store to flush what is pending, then queries the table. Both sides reach one
 * Audit object in the context, whichever is installed first, and its database functions look the
 * platform up at each use.
 */
#include "platform/security/audit.h"

#include <algorithm>

#include "core/numbers.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "platform/database/platform_db.h"
#include "platform/security/admin_group.h"
#include "platform/security/common.h"
#include "sql/pg.h"

namespace canvass::store::security {

namespace {

// Turns a missing platform into an exception the callers already have to handle, instead of a null
// pointer.
store::Platform& platform_of(runtime::Context& ctx) {
    if (!ctx.platform) throw store::PlatformUnavailable();
    return *ctx.platform;
}

std::int64_t spool_cap() {
    return core::setting_int_or_default("AUDIT_SPOOL_MAX_BYTES", DEFAULT_SPOOL_MAX_BYTES, 1, INT64_MAX);
}

}  // namespace

// The lambdas keep this and run later, so the object must stay at its address; load_audit builds
// it in place in the context. Nothing here touches the platform yet, so an Audit can be made while
// ctx.platform is still null. The log interval and the spool limit, in contrast, are read now and
// stay fixed for the life of the object.
Audit::Audit(runtime::Context& c)
    : ctx(c),
      database([this] { platform_of(ctx).platform_ready(); },
               [this](const std::function<void(sql::PgConnection&)>& fn) { platform_of(ctx).tx(fn); },
               [this](const std::string& sql, const sql::PgParams& params) { return platform_of(ctx).q(sql, params); }),
      store([this]() -> AuditDatabase* { return &database; },
            [this] { return data_folder(ctx.program_dir()); }, c.log_every(), spool_cap()) {}

// Creates the state on the first call and returns the same object afterwards, so install_audit and
// add_audit_route may run in either order.
Audit& load_audit(runtime::Context& ctx) {
    if (Audit* a = ctx.find_state<Audit>()) return *a;
    return ctx.emplace_state<Audit>(ctx);
}

// ---------------------------------------------------------------------------------------------
// Summaries.

namespace {

// The redaction pattern: matched anywhere in a member name.
constexpr const char* SECRET_WORDS[] = {"pass", "secret", "token", "hash", "csv", "talking", "script", "key"};

// Further secrets the routes accept or could be sent: one-time codes, PINs, cookies, credentials.
// These are common letter runs ("footprint" holds "otp"), so they count only as the word that
// names the member, its last word: "new_pin", "activation_code", "sessionCookie", "credentials"
// are hidden, "pin_colour" and "cookie_consent" are not.
constexpr const char* SECRET_LAST_WORDS[] = {"pwd", "otp", "credential", "cookie", "pin", "code"};

// Codes that name a place, not a secret.
constexpr const char* PLACE_CODES[] = {"station_code", "county_code", "constituency_code", "ward_code",
                                       "parent_code",  "region_code", "country_code",      "zip_code",
                                       "postal_code"};

bool contains(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

// The last word of a member name, lower-cased: words are runs of ASCII letters and digits, and a
// capital after a small letter or digit starts a new one ("newPin").
std::string last_word(const std::string& name) {
    std::string word;
    bool boundary = false;
    char prev = 0;
    for (char c : name) {
        const bool upper = c >= 'A' && c <= 'Z';
        const bool small = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // The word is not cleared at the separator but at the next letter or digit, so a name that
        // ends in one keeps its word: "pin_" still gives "pin". Non-ASCII bytes count as
        // separators.
        if (!upper && !small) {
            boundary = true;
        } else {
            const bool after_small = (prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9');
            if (boundary || (upper && after_small)) word.clear();
            boundary = false;
            word.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
        }
        prev = c;
    }
    return word;
}

// Expects a lower-cased name, since the words are in small letters. A match inside a longer word
// counts too, so "monkey" is hidden because of "key"; the test leans towards hiding too much.
bool secret_in(const std::string& lower) {
    for (const char* w : SECRET_WORDS)
        if (contains(lower, w)) return true;
    return false;
}

bool secret_last_word(const std::string& name) {
    std::string word = last_word(name);
    // The length test leaves words of three letters or fewer whole, while "pins" becomes "pin" and
    // "codes" becomes "code".
    if (word.size() > 3 && word.back() == 's') word.pop_back();  // "credentials", "codes"
    for (const char* w : SECRET_LAST_WORDS) {
        if (word != w) continue;
        if (word == "code") {
            const std::string lower = core::lower_ascii(name);
            // The whole name is compared, not its last word: "ward_code" is shown, but
            // "home_ward_code", "wardCode" and "ward_codes" are hidden. A new place code must be
            // listed in full to be shown.
            for (const char* p : PLACE_CODES)
                if (lower == p) return false;
        }
        return true;
    }
    return false;
}

}  // namespace

bool is_secret_name(const std::string& name) {
    // Letter case is ignored the Unicode way too, so "PASSWORD" written with a long s or a
    // Kelvin sign is caught as well.
    const std::string folded = core::nfkd(name);
    // Both the written and the folded form are tested. The last-word tests get the name with its
    // capitals, because lower-casing first would remove the word boundary in "newPin".
    return secret_in(core::lower_ascii(name)) || secret_in(core::unicode_lower(folded)) || secret_last_word(name) ||
           secret_last_word(folded);
}

OrderedJson summarise(const OrderedJson& v, int depth) {
    if (v.is_object()) {
        // A nested object is reduced to its first eight member names, such as "{name, phone}", so
        // no value below the top level reaches the log and the recursion ends here.
        if (depth >= 1) {
            std::string text = "{";
            std::size_t n = 0;
            for (const auto& [k, _] : v.items()) {
                if (n == 8) break;
                if (n++) text += ", ";
                text += k;
            }
            return text + "}";
        }
        OrderedJson out = OrderedJson::object();
        std::size_t n = 0;
        for (const auto& [k, member] : v.items()) {
            // Members after the twenty-fifth are left out.
            if (n++ == 25) break;
            std::string name = core::cut_code_points(k, 40);
            // The secrecy test uses the full name and not the cut one, so a telling word after the
            // fortieth character still hides the value. Names alike in their first 40 characters
            // share one member, and the later value stays.
            out[name] = is_secret_name(k) ? OrderedJson("[redacted]") : summarise(member, 1);
        }
        return out;
    }
    // Only the count is kept: three elements give "[3 items]", whatever they hold.
    if (v.is_array()) return "[" + std::to_string(v.size()) + " items]";
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // Length is counted in code points, so a cut never splits a character. A text of 80 stays
        // whole; one of 81 keeps 80 and gains the ellipsis.
        if (core::code_points(s) <= 80) return s;
        return core::cut_code_points(s, 80) + "\u2026";
    }
    // Numbers, booleans and null are short enough to keep as they are.
    return v;
}

std::optional<std::string> _target(const std::string& path) {
    // An identifier is small letters, one underscore and at least ten ASCII letters or digits.
    // "usr_0123456789" fits; "usr_12345" is too short, and "a_b_0123456789" fails on its second
    // underscore.
    auto matches = [](const std::string& seg) {
        std::size_t i = 0;
        while (i < seg.size() && seg[i] >= 'a' && seg[i] <= 'z') ++i;
        if (i == 0 || i >= seg.size() || seg[i] != '_') return false;
        std::size_t rest = seg.size() - i - 1;
        if (rest < 10) return false;
        for (std::size_t j = i + 1; j < seg.size(); ++j) {
            char c = seg[j];
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!ok) return false;
        }
        return true;
    };
    std::vector<std::string> segments;
    std::size_t start = 0;
    // Runs until start passes the end of the path, so the last segment is taken without a closing
    // slash; empty segments are skipped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    // Searches from the end, so the innermost identifier wins and a trailing verb is passed over:
    // "/users/usr_0123456789/disable" gives "usr_0123456789".
    for (auto it = segments.rbegin(); it != segments.rend(); ++it)
        if (matches(*it)) return it->substr(0, 80);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The hook.

namespace {

// Gives nothing for a missing session, key or null, and JSON text for a value that is not a
// string, so callers can compare the result directly with a role name.
std::optional<std::string> session_text(const web::Request& request, const std::string& key) {
    if (!request.session) return std::nullopt;
    const web::Json* v = request.session->find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    return v->dump();
}

OrderedJson sign_in_detail(const web::Request& request) {
    // Each cut to what the detail keeps before it is copied.
    const SignInMembers body = sign_in_members(request);
    OrderedJson d = OrderedJson::object();
    // A code point takes at most four bytes in UTF-8, so 160 bytes have room for the 40 that are
    // kept and 240 for the 60 of the user name. No other member of the body is copied, the
    // password included.
    d["station"] = core::cut_code_points(member_text(body.station, 40 * 4), 40);
    d["username"] = core::cut_code_points(member_text(body.username, 60 * 4), 60);
    return d;
}

}  // namespace

namespace {

// What `audit_after` does, reading the answer where it is (the hook on every request moves nothing).
void audit_answer(const Recorder& record, web::Request& request, const web::Response& response) {
    try {
        const std::string& path = request.path;
        const std::string& method = request.method;
        const int status = response.status;
        // The role is read only for the requests recorded (never for a plain read).
        auto role_of = [&request] { return session_text(request, "role"); };

        // Sign-ins are handled first and return, so one never appears as an admin_action as well,
        // even if its path begins with /api/v2/.
        if (method == "POST" && is_login_path(path)) {
            RecordArgs args;
            args.status = status;
            // A locked or failed attempt has no signed-in person, so no actor is set and the
            // detail carries the station and user name that were tried.
            if (status == 429) {
                args.detail = sign_in_detail(request);
                record(request, "login_locked", args);
            } else if (status == 401) {
                args.detail = sign_in_detail(request);
                record(request, "login_failed", args);
            } else if (status == 200 && role_of() == "admin") {
                args.detail = sign_in_detail(request);
                args.actor = session_text(request, "admin_tid");
                args.role = "admin";
                record(request, "login_ok", args);
            }
            return;
        }
        // Only requests that can change something under this prefix go on; the rest leave before
        // the session is read.
        if (!core::starts_with(path, "/api/v2/") || is_safe_method(method)) return;

        const std::optional<std::string> role = role_of();
        // Refused admin requests, such as a 400 or 404, are recorded too, but not server errors
        // from 500 up. A request without a role compares unequal to both role names and leaves no
        // event.
        if (role == "admin" && status < 500 && path != "/api/v2/logout") {
            RecordArgs args;
            args.actor = session_text(request, "admin_tid");
            args.role = "admin";
            args.status = status;
            args.target = _target(path);
            // A JSON null is what a reader of bodies gives for "no body" too; both leave {}.
            auto body = json_body(request);
            if (body && !body->is_null()) {
                OrderedJson detail = OrderedJson::object();
                detail["request"] = summarise(*body, 0);
                args.detail = std::move(detail);
            }
            // A refusal keeps the actor, status and target but not the body, so the body is not
            // read for it.
            record(request, "admin_action", args);
        } else if (role == "canvasser" && status == 403) {
            RecordArgs args;
            args.actor = session_text(request, "canvasser_tid");
            args.role = "canvasser";
            args.status = status;
            args.target = _target(path);
            record(request, "denied", args);
        }
    } catch (...) {
        // The audit never changes or fails the answer.
    }
}

}  // namespace

// Hands the answer back unchanged; audit_answer catches what the recorder throws, so recording
// cannot replace it with an error.
web::Response audit_after(const Recorder& record, web::Request& request, web::Response response) {
    audit_answer(record, request, response);
    return response;
}

void install_audit(web::App& app, runtime::Context& ctx) {
    // The hook keeps this pointer for as long as the app serves requests, so the context that owns
    // the Audit must live at least as long.
    Audit* audit = &load_audit(ctx);
    Recorder record = [audit](const web::Request& request, const std::string& event, const RecordArgs& args) {
        audit->store.record(request, event, args);
    };
    app.after_request([record](web::Request& request, web::Response& response) {
        audit_answer(record, request, response);
    });
}

// ---------------------------------------------------------------------------------------------
// The read route.

namespace {

// Missing or unreadable text gives 100, and numbers are held to 1 through 500: "0" gives 1 and
// "900" gives 500.
std::int64_t limit_of(const web::Request& request) {
    auto text = request.arg("limit");
    if (!text) return 100;
    auto n = core::parse_int_trimmed(*text);
    if (!n) {
        // A whole number too long for 64 bits is still a whole number: clamp it.
        std::string t = core::trim(*text);
        // Reached when the text did not parse. Twenty nines in a row give 500, and the same with a
        // minus sign gives 1; a sign alone or "12x" has no run of digits and gives 100.
        bool neg = !t.empty() && t[0] == '-';
        std::string_view digits = t;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        bool all = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!all) return 100;
        return neg ? 1 : 500;
    }
    return std::clamp<std::int64_t>(*n, 1, 500);
}

web::Json event_json(const sql::PgRow& row) {
    auto text_or_null = [&](const char* k) -> web::Json {
        auto it = row.find(k);
        return it == row.end() ? web::Json(nullptr) : *it;
    };
    web::Json e = web::Json::object();
    e["id"] = text_or_null("id");
    // The query delivers the time as seconds since the epoch, and it leaves as an HTTP date text.
    // Anything that is not a number becomes null.
    const auto& at = row.at("at");
    e["at"] = at.is_number() ? web::Json(core::format_imf_fixdate(at.get<double>())) : web::Json(nullptr);
    for (const char* k : {"actor_tid", "actor_role", "event", "method", "path", "status", "ip", "target"})
        e[k] = text_or_null(k);
    const auto& detail = row.at("detail");
    if (detail.is_string()) {
        // Parsing runs without exceptions, so one unreadable detail becomes an empty object
        // instead of failing the whole list.
        auto parsed = web::Json::parse(detail.get<std::string>(), nullptr, false);
        e["detail"] = parsed.is_discarded() ? web::Json::object() : parsed;
    } else {
        e["detail"] = detail;
    }
    return e;
}

}  // namespace

web::Response audit_list(Audit& audit, web::Request& request) {
    if (!_admin(request)) return _deny();
    try {
        // Writes out events still waiting in the store first, so that the list can include the
        // most recent ones.
        audit.store.flush_pending();
    } catch (...) {
        // The read goes on with what the table holds.
    }
    std::vector<std::string> where;
    sql::PgParams params;
    auto add = [&](const std::string& condition, std::string value) {
        // The value is added before the placeholder is numbered, so the size of params is its own
        // number: the first filter becomes $1. Request text travels only as a parameter, and the
        // condition is fixed text from the calls below.
        params.emplace_back(std::move(value));
        where.push_back(condition + "$" + std::to_string(params.size()));
    };
    auto first = [&](const char* name) -> std::string { return request.arg(name).value_or(""); };
    if (auto v = first("actor"); !v.empty()) add("actor_tid = ", v);
    if (auto v = first("event"); !v.empty()) add("event = ", v);
    if (auto v = first("path"); !v.empty()) {
        // Percent signs are taken out so that the two added here are the only ones and the filter
        // means "contains".
        v.erase(std::remove(v.begin(), v.end(), '%'), v.end());
        add("path LIKE ", "%" + v + "%");
    }
    if (auto v = first("since"); !v.empty()) {
        // Written out instead of using add, because the cast must follow the placeholder.
        params.emplace_back(v);
        where.push_back("at >= $" + std::to_string(params.size()) + "::timestamptz");
    }
    // The time is selected as a number and the detail as text because event_json tests for exactly
    // these forms.
    std::string sql =
        "SELECT id, EXTRACT(EPOCH FROM at)::float8 AS at, actor_tid, actor_role, event, method, path, status, "
        "ip, target, detail::text AS detail FROM audit_log";
    for (std::size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + where[i];
    // The limit is added last, after the filters: with two filters they are $1 and $2 and the
    // limit is $3.
    params.emplace_back(static_cast<long long>(limit_of(request)));
    sql += " ORDER BY id DESC LIMIT $" + std::to_string(params.size());

    std::vector<sql::PgRow> rows;
    try {
        rows = audit.database.query(sql, params);
    } catch (const sql::PgError& e) {
        // Besides text no database holds (the application's one answer), a data exception (class
        // 22) here can only be a `since` the server cannot read as a time.
        if (e.sqlstate == sql::PG_TEXT_REFUSED || e.sqlstate.rfind("22", 0) != 0 || first("since").empty()) throw;
        return web::Response::error(400, "Give since as a date and time, such as 2026-11-01T08:00:00Z, and try again.");
    }
    web::Json events = web::Json::array();
    for (const auto& row : rows) events.push_back(event_json(row));
    web::Json answer = web::Json::object();
    // Must be read before the array is moved on the next line. It counts the events in this
    // answer, at most the limit, and not all that match in the table.
    answer["count"] = events.size();
    answer["events"] = std::move(events);
    return web::Response::json(200, answer);
}

void add_audit_route(web::RouteGroup& admin_bp, runtime::Context& ctx) {
    // The handler shares this object with the recording hook, so the flush in audit_list reaches
    // the events that hook left pending. The access check is made inside audit_list, not by the
    // group.
    Audit* audit = &load_audit(ctx);
    admin_bp.route("/audit", {"GET"}, [audit](web::Request& request) { return audit_list(*audit, request); },
                   "audit_list");
}

}  // namespace canvass::store::security
