/*
 * Answers one admin route with one of two tables, both passed to the same writer as rows of JSON
 * cells. A cell first becomes text, with the formula guard for stored texts, and is then quoted
 * where needed as its record is written. Both branches read all their rows, make the audit entry,
 * commit, and only then build the answer.
 */
#include "campaign/csv_export.h"

#include "campaign/access.h"
#include "campaign/region_dashboard.h"
#include "sql/row_json.h"
#include "campaign/tables.h"
#include "core/json_text.h"
#include "core/text.h"

namespace canvass::campaign {
namespace {

using Json = nlohmann::json;

// Cells are matched to these names by position alone, so a change here needs the same change in
// the array export_csv builds.
const std::vector<std::string> kSummaryHeader = {"name",       "code",       "walklists",  "voters",       "knocked",
                                                 "conversations", "contact_rate", "identified", "supporters", "undecided",
                                                 "opposed",    "support_rate", "volunteers"};
// The same holds here for the column order of the contacts query.
const std::vector<std::string> kContactsHeader = {"name",     "phone",      "language",     "support", "volunteer",
                                                  "callback", "host_event", "followup_due", "walklist"};

// Quotes are added only when a comma, quote or line break makes them necessary, and inner quotes
// are doubled: Ann "Bo" Lee becomes "Ann ""Bo"" Lee".
std::string field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

// Text that a spreadsheet could take for a formula (or that hides one behind a tab or a carriage
// return) gets an apostrophe in front.
std::string guarded(const std::string& text) {
    // Only the first character decides: =1+1 becomes '=1+1, and a phone stored as text with a
    // leading plus gets the apostrophe too.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos) return "'" + text;
    return text;
}

std::string cell_text(const Json& v) {
    if (v.is_null()) return "";
    // The file is UTF-8: bytes of a stored text that are not become U+FFFD.
    if (v.is_string()) return guarded(core::to_valid_utf8(v.get<std::string>()));
    // Numbers skip the guard, so a negative one keeps its bare minus sign and stays a number.
    return core::py_dumps(v);
}

void record(std::string& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out.push_back(',');
        // Quoting comes after the guard, so an added apostrophe ends up inside the quotes.
        out += field(fields[i]);
    }
    out += "\r\n";
}

}  // namespace

web::Response _csv(const std::vector<Json>& rows, const std::vector<std::string>& header) {
    std::string out;
    record(out, header);
    for (const auto& row : rows) {
        std::vector<std::string> fields;
        for (const auto& cell : row) fields.push_back(cell_text(cell));
        record(out, fields);
    }
    auto response = web::Response::text(200, std::move(out), "text/csv; charset=utf-8");
    response.headers.set("Content-Disposition", "attachment; filename=campaign_export.csv");
    return response;
}

web::Response export_csv(runtime::Context& ctx, web::Request& request) {
    if (auto refusal = _need(request, "admin")) return *refusal;
    const std::string kind = request.arg("kind").value_or("summary");
    // An unknown kind is refused before a connection is opened or an audit entry made.
    if (kind != "summary" && kind != "contacts") return web::Response::error(400, "kind must be summary or contacts");
    const auto campaign = _cid(request);
    auto db = _db(ctx);
    std::vector<Json> rows;
    if (kind == "summary") {
        // Only the exact word "constituency" selects that level; a missing or different value
        // means county.
        const std::string level = request.arg("level") == "constituency" ? "constituency" : "county";
        for (const auto& r : regions_data(db, campaign, level)) {
            rows.push_back(Json::array({r.name, r.code, r.walklists, r.voters, r.knocked, r.conversations, r.contact_rate,
                                        r.identified, r.supporters, r.undecided, r.opposed, r.support_rate,
                                        r.volunteers}));
        }
        // An error thrown by the audit entry or the commit ends the request before any download is
        // built.
        _audit(db, ctx, request, "export", "summary " + level);
        db.commit();
        return _csv(rows, kSummaryHeader);
    }
    const WalklistScope scope = _wl_filter(campaign);
    // Consent and the opt-out are tested separately. record_extras deletes a survey only on the
    // walklist where the voter opted out, so his survey on another walklist may still carry
    // consent; the NOT EXISTS part keeps him out by voter id.
    for (const auto& r : db.query(
             "SELECT v.full_name, ds.phone, ds.language, ds.support, ds.volunteer, ds.callback, ds.host_event,"
             " ds.followup_due, w.name FROM door_surveys ds JOIN voters v ON v.id=ds.voter_id"
             " JOIN walklists w ON w.id=ds.walklist_id WHERE ds.consent_contact=1 AND ds.phone IS NOT NULL" +
                 scope.cond +
                 " AND NOT EXISTS (SELECT 1 FROM voter_flags f WHERE f.voter_id=ds.voter_id AND f.do_not_contact=1)"
                 " ORDER BY w.name, v.full_name",
             scope.params)) {
        Json row = Json::array();
        for (const auto& v : r.values()) row.push_back(sql::value_json(v));
        rows.push_back(std::move(row));
    }
    // The entry needs the row count, so it follows the reading; its detail text holds the number
    // of rows and none of the contacts.
    _audit(db, ctx, request, "export", "contacts " + std::to_string(rows.size()) + " rows");
    db.commit();
    return _csv(rows, kContactsHeader);
}

}  // namespace canvass::campaign
