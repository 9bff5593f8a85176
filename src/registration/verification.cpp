/*
 * Carries applications to the approval authority over HTTP and brings its verdicts back into
 * `registrations`. mode decides whether the authority is used at all. submit sends a row and marks
 * it 'submitted', refresh later asks for the verdict and stores it, and activate passes on the
 * applicant's code; all three go through _call. The shared state is the row's uw_status: '' means
 * still to be sent, so a failed submission is simply repeated later. Writes to pending rows are
 * committed here, on the caller's connection.
 */
#include "registration/verification.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/http_client.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/url.h"

namespace canvass::registration::verification {
namespace {

// Paths are appended with their own leading slash, so a setting ending in "/" would otherwise give
// "//" in the URL.
std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string row_text(const sql::Row& row, const char* column) {
    const auto* v = row.find(column);
    return v && v->is_text() ? v->as_text() : std::string();
}

// The application as the authority takes it: ten texts, "" where the column is null.
Json application_of(const sql::Row& row) {
    Json out = Json::object();
    for (const char* column : {"registration_tid", "canvasser_tid", "username", "full_name", "phone", "id_number",
                               "region", "constituency", "locality", "install_tid"})
        out[column] = row_text(row, column);
    return out;
}

std::optional<sql::Row> reread(sql::Db& db, const sql::Value& id) {
    return db.one("SELECT * FROM registrations WHERE id=?", {id});
}

// Fixed notation with six decimals, for example 1700000000.5 as "1700000000.500000", which unix_of
// reads back.
std::string unix_text(double seconds) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f", seconds);
    return buf;
}

std::optional<double> unix_of(const sql::Value& v) {
    if (v.is_real()) return v.as_double();
    if (v.is_int()) return static_cast<double>(v.as_int());
    if (!v.is_text()) return std::nullopt;
    const std::string& text = v.as_text();
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "12x" and "" give nothing, which refresh treats as never
    // checked.
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return d;
}

}  // namespace

// A recognised setting wins whatever its case or outer spaces: " Local " means local even when a
// secret is present. With any other text, the presence of the secret decides.
std::string mode() {
    const std::string chosen = core::lower_ascii(core::trim(core::setting_text("APPROVAL_AUTHORITY", "")));
    if (chosen == "urnwell" || chosen == "local") return chosen;
    return core::setting_present("URNWELL_SYNC_SECRET") ? "urnwell" : "local";
}

std::string _apps(std::string_view suffix) {
    return without_trailing_slashes(core::setting_text("APPLICATIONS_PATH", kDefaultApplicationsPath)) +
           std::string(suffix);
}

std::optional<std::string> answer_text(const Json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Every HTTP status comes back as an Answer for the caller to judge; only a failed exchange throws
// UrnwellUnreachable.
Answer _call(const std::string& method, const std::string& path, const std::optional<Json>& body,
             const std::vector<std::pair<std::string, std::string>>& query) {
    core::HttpRequest req;
    req.method = method;
    req.url = without_trailing_slashes(core::urnwell_url_setting()) + path;
    for (std::size_t i = 0; i < query.size(); ++i) {
        req.url += i == 0 ? '?' : '&';
        req.url += core::percent_encode(query[i].first);
        req.url += '=';
        req.url += core::percent_encode(query[i].second);
    }
    req.headers.emplace_back("X-Canvass-Sync-Secret", core::setting_text("URNWELL_SYNC_SECRET", ""));
    if (body) req.json = *body;
    req.connect_timeout = CALL_TIMEOUT_S;
    req.read_timeout = CALL_TIMEOUT_S;
    req.timeout = 0;
    // The request carries the shared secret in a header, and following a redirect could hand it to
    // another host.
    req.follow_redirects = false;
    core::HttpResponse res;
    try {
        res = core::http_call(req);
    } catch (const core::HttpClientError& e) {
        core::warning(std::string("the approval authority could not be reached: ") + e.what());
        throw UrnwellUnreachable(e.what());
    }
    return answer_of(res.status, res.body);
}

Answer answer_of(long status, const std::string& body) {
    Answer answer;
    answer.status = status;
    // Parsing without exceptions: an HTML error page or a JSON array leaves the body at its
    // default and keeps the status.
    auto parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) answer.body = std::move(parsed);
    return answer;
}

// Looks only at the body's status text. Anything unrecognised keeps the default kind, for which
// refresh stores no verdict.
Verdict verdict_of(const Answer& answer) {
    const std::string said = answer_text(answer.body, "status").value_or("");
    Verdict v;
    if (said == "rejected") {
        v.kind = Verdict::Kind::rejected;
        v.reason = core::cut_code_points(answer_text(answer.body, "reason").value_or(""), 200);
    } else if (said == "approved" || said == "activated") {
        v.kind = Verdict::Kind::verified;
        v.campaign = answer_text(answer.body, "campaign").value_or("");
    }
    return v;
}

web::Response activation_refusal(const Answer& answer) {
    const long status = answer.status;
    // These statuses concern the applicant's code and pass through. Any other, such as 401 or 500,
    // becomes 502, as a problem between the two servers.
    const bool passed_on = status == 403 || status == 404 || status == 409 || status == 410 || status == 429;
    const std::string error = answer_text(answer.body, "error").value_or("");
    Json extra{{"code", answer_text(answer.body, "code").value_or("failed")}};
    if (auto it = answer.body.find("attempts_left"); it != answer.body.end()) extra["attempts_left"] = *it;
    return web::Response::error(passed_on ? static_cast<int>(status) : 502,
                                error.empty() ? "That code did not work." : error, extra);
}

// Only digits count: "+44 (12) 345" has seven and passes.
bool phone_ok(const std::string& phone) { return core::count_digit_chars(phone) >= 7; }

bool submit(sql::Db& db, const sql::Row& row, const core::Clock& clock) {
    Answer answer;
    try {
        answer = _call("POST", _apps(), application_of(row));
    } catch (const UrnwellUnreachable&) {
        return false;
    }
    if (answer.status != 200) return false;
    // The condition on uw_status keeps a late answer from setting a row that has moved on back to
    // 'submitted'. The commit also ends any transaction the caller has open.
    db.execute("UPDATE registrations SET uw_status='submitted', uw_sent_at=? WHERE id=? AND uw_status=''",
               {core::format_sql_utc(clock.now()), row["id"]});
    db.commit();
    return true;
}

std::optional<sql::Row> refresh(sql::Db& db, const sql::Row& row, std::optional<double> min_interval,
                                const core::Clock& clock) {
    // A caller can shorten the wait between checks but not lengthen it past CHECK_EVERY_S.
    const double gap = min_interval ? std::min(*min_interval, CHECK_EVERY_S) : CHECK_EVERY_S;
    const sql::Value id = row["id"];
    // Each read may find the application gone: an admin can delete it while its phone asks.
    const auto current = reread(db, id);
    if (!current) return std::nullopt;
    const sql::Row& before = *current;
    if (row_text(before, "status") != "pending") return before;
    if (row_text(before, "uw_status").empty()) {
        if (!submit(db, before, clock)) return before;
        return reread(db, id);
    }
    const double now = clock.now();
    if (const auto checked = unix_of(before["uw_checked_at"]); checked && now - *checked < gap) return before;
    // Stamped and committed before the call, so an unreachable authority is not asked again at
    // once and no write lock is held during the wait.
    db.execute("UPDATE registrations SET uw_checked_at=? WHERE id=?", {unix_text(now), id});
    db.commit();

    Answer answer;
    try {
        answer = _call("GET", _apps("/status"), std::nullopt, {{"registration_tid", row_text(before, "registration_tid")}});
    } catch (const UrnwellUnreachable&) {
        return before;
    }
    if (answer.status == 404) {
        // The authority does not know this application. Clearing uw_status makes the next refresh
        // submit it again.
        db.execute("UPDATE registrations SET uw_status='' WHERE id=? AND status='pending'", {id});
        db.commit();
        return before;
    }
    const Verdict verdict = verdict_of(answer);
    if (verdict.kind == Verdict::Kind::rejected) {
        db.execute(
            "UPDATE registrations SET status='rejected', reject_reason=?, decided_at=?, uw_status='rejected' "
            "WHERE id=? AND status='pending'",
            {verdict.reason, core::format_sql_utc(clock.now()), id});
    } else if (verdict.kind == Verdict::Kind::verified) {
        // Verified is not accepted: status stays 'pending' until the person activates with the
        // code. The pending condition keeps a decision made during the call.
        db.execute("UPDATE registrations SET uw_status='verified', uw_campaign=? WHERE id=? AND status='pending'",
                   {verdict.campaign, id});
    }
    db.commit();
    return reread(db, id);
}

Answer activate(const sql::Row& row, const std::string& code) {
    return _call("POST", _apps("/activate"), Json{{"registration_tid", row_text(row, "registration_tid")}, {"code", code}});
}

}  // namespace canvass::registration::verification
