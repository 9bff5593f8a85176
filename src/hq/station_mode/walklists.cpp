// The walklist list, one walklist with its doors and voters, and the offline bundle of a shift.
#include "hq/station_mode/compat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <unordered_map>

#include "core/json_read.h"
#include "core/timefmt.h"
#include "field/route_distance.h"
#include "runtime/context.h"
#include "runtime/local_db.h"
#include "hq/field/frame.h"
#include "hq/field/knocks.h"

namespace canvass::store::station_mode {

// Ends after the join so that callers can append their own WHERE and ORDER BY using the aliases w
// and c. The LEFT JOIN keeps walklists with no canvasser, whose joined columns are then null. The
// count takes distinct voters, so two results for one voter add 1.
const std::string _LIST_SQL =
    "SELECT w.*, c.id AS assigned_to, c.full_name AS canvasser_name, c.canvasser_tid AS canvasser_typed_id, "
    "(SELECT COUNT(DISTINCT r.voter_id) FROM canvass_results r WHERE r.walklist_id = w.id) AS completed_doors "
    "FROM walklists w LEFT JOIN canvassers c ON c.canvasser_tid = w.assigned_to_tid";

namespace {

// Gives a code as text whether it was stored as text or as a number: 12 becomes "12". A missing or
// null member gives none, but an empty text comes back as an empty text.
std::optional<std::string> code_text(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Reads a count leniently: a fraction is truncated, so 7.9 gives 7, and null, text or a non-finite
// number gives 0.
std::int64_t count_of(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<std::int64_t>(v.get<double>());
    return 0;
}

Json row_json(const Row& r) { return r.to_json(); }

}  // namespace

// Any finite number is kept. Null, numeric text, NaN and infinity become 0.0, so the answers
// always carry a real number here.
double stored_miles(const Json& value) {
    if (value.is_number()) {
        const double d = value.get<double>();
        return std::isfinite(d) ? d : 0.0;
    }
    return 0.0;
}

// Changes the rows in place and returns the same reference. A value that is not an array is
// returned untouched, and elements that are not objects are passed over. Eligibility is written
// only when the canvasser's codes are given, so readers must allow for its absence.
Json& _annotate(runtime::Context& ctx, Json& rows, const std::optional<regions::Codes>& cv_codes) {
    sql::Db names_db = runtime::get_db(ctx.db_path());  // one connection for the whole list, closed on every path
    if (!rows.is_array()) return rows;
    for (Json& w : rows) {
        if (!w.is_object()) continue;
        const auto stored = code_text(w, "scope_level");
        // A missing, null or empty scope level counts as national, for the label and the
        // eligibility check alike.
        const std::string scope = stored && !stored->empty() ? *stored : std::string("national");
        const regions::Codes codes{code_text(w, "county_code"), code_text(w, "constituency_code"),
                                   code_text(w, "ward_code")};
        w["scope_label"] = regions::label_scope(names_db, scope, codes);
        if (cv_codes) w["eligibility"] = regions::eligibility(scope, codes, *cv_codes);
    }
    return rows;
}

web::Response walklists(runtime::Context& ctx, web::Request& request, PathId) {
    Caller caller = _me(ctx, request);
    const std::string me = field::text_of(caller.me, "canvasser_tid").value_or("");
    const std::string tab = request.arg("tab").value_or("assigned");
    std::string sql = _LIST_SQL;
    sql::Params args;
    // An unrecognised tab matches no branch and so adds no condition, which lists every walklist
    // of the station. Leaving the argument out means "assigned".
    if (tab == "assigned") {
        sql += " WHERE w.assigned_to_tid = ?";
        args.push_back(me);
    } else if (tab == "unassigned") {
        sql += " WHERE w.assigned_to_tid IS NULL";
    } else if (tab == "offline") {
        sql += " WHERE w.assigned_to_tid IS NOT NULL AND w.assigned_to_tid <> ?";
        args.push_back(me);
    }
    sql += " ORDER BY w.name";
    Json rows = Json::array();
    for (const auto& r : caller.db->query(sql, args)) {
        Json w = row_json(r);
        const std::int64_t total = count_of(w.value("total_doors", Json(nullptr)));
        const std::int64_t done = count_of(w.value("completed_doors", Json(nullptr)));
        // Held at 0 because results can outnumber the stored total: 10 doors with 12 done gives 0,
        // not -2.
        w["remaining"] = std::max<std::int64_t>(0, total - done);
        w["distance_miles"] = stored_miles(w.value("distance_miles", Json(nullptr)));
        w["campaign_id"] = nullptr;
        rows.push_back(std::move(w));
    }
    // Has to come before the eligible filter, which reads what this sets. If the caller has no
    // codes, asking for eligible=1 therefore gives an empty list.
    _annotate(ctx, rows, field::_cv_codes(caller.me));
    if (request.arg("eligible") == "1") {
        Json kept = Json::array();
        for (auto& w : rows)
            if (w.value("eligibility", "") == "eligible") kept.push_back(std::move(w));
        rows = std::move(kept);
    }
    return web::Response::json(rows);
}

namespace {

// The walklist detail and the bundle are written as answer text straight from the rows, in the
// form web::Response::json gives a value (members in ascending name order, the same numbers and
// escapes): turning every row into a Row and then a JSON object, and that into text, cost more
// than the queries themselves on a bundle of thousands of doors.

// A value as Row::to_json holds it, written.
void append_value(std::string& out, const sql::Value& v) {
    if (v.is_null()) {
        out += "null";
    } else if (v.is_int()) {
        // The longest 64-bit integer takes 20 characters with its sign, so to_chars cannot run out
        // of room and its error code needs no check.
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr);
    } else if (v.is_text()) {
        web::append_json_answer_string(out, v.as_text());
    } else {
        web::append_json_answer(out, Row::value_json(v));  // reals and blobs as the library writes them
    }
}

// A member written beside a row's columns; it takes the place of a column of the same name.
struct Member {
    // Only a view of the name is held, so the text behind it must outlive the call. The string
    // literals used below do.
    std::string_view name;
    std::function<void(std::string&)> write;
};

// The row's columns and the members as one object, every name in ascending order.
void append_object(std::string& out, const Row& row, std::vector<Member> members = {}) {
    // Sorting the members lets the loop merge them with the already sorted columns in one pass.
    // Two members must not share a name, as both would be written.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    const auto& columns = row.sorted_columns();
    auto c = columns.begin();
    auto m = members.begin();
    out += '{';
    bool first = true;
    auto name = [&](std::string_view n) {
        if (!first) out += ',';
        first = false;
        web::append_json_answer_string(out, n);
        out += ':';
    };
    while (c != columns.end() || m != members.end()) {
        // On equal names the member goes first and the column is stepped over, so the name appears
        // once. With columns id and name and a member name, the output is id from the row, then
        // name from the member.
        if (m != members.end() && (c == columns.end() || m->name <= std::string_view(c->first))) {
            if (c != columns.end() && m->name == std::string_view(c->first)) ++c;
            name(m->name);
            m->write(out);
            ++m;
        } else {
            name(c->first);
            // The sorted list pairs each name with its position in the row, so the value is looked
            // up by that position and not by the sorted order.
            append_value(out, row.values()[c->second]);
            ++c;
        }
    }
    out += '}';
}

void append_real(std::string& out, double d) { web::append_json_answer(out, Json(d)); }

// Campaign names read for one answer: walklists of one campaign ask the platform database once.
using CampaignNames = std::map<std::string, std::string>;

std::string campaign_name(runtime::Context& ctx, const std::optional<std::string>& tid, CampaignNames& names) {
    // An absent or empty id goes straight through and leaves the map alone, whose keys are real
    // campaign ids only.
    if (!tid || tid->empty()) return _campaign_name(ctx, tid);
    auto it = names.find(*tid);
    if (it == names.end()) it = names.emplace(*tid, _campaign_name(ctx, tid)).first;
    return it->second;
}

// Appends the detail of walklist row `w`.
void append_detail(runtime::Context& ctx, StationDB& db, const Row& w, std::string& out, CampaignNames& names) {
    const sql::Value wid = w["id"];
    // The id breaks ties between doors with the same seq_num, so the order is stable. Both the
    // written address list and the computed route follow it.
    const std::vector<Row> addresses = db.query("SELECT * FROM addresses WHERE walklist_id = ? ORDER BY seq_num, id", {wid});
    // Each address's voter objects, written in voter order and joined by commas.
    std::unordered_map<std::int64_t, std::string> voters_by_address;
    // The walklist test on the results stands in the join condition, not in WHERE. A voter with no
    // result in this walklist therefore stays, with null canvass fields, and results from another
    // walklist are not shown.
    for (const auto& v : db.query("SELECT v.*, r.result AS canvass_result, r.notes AS canvass_notes, r.result_tid "
                                  "FROM voters v JOIN addresses a ON a.id = v.address_id "
                                  "LEFT JOIN canvass_results r ON r.voter_id = v.id AND r.walklist_id = ? "
                                  "WHERE a.walklist_id = ? ORDER BY v.id",
                                  {wid, wid})) {
        // Every voter read here has an address of this walklist, whose id is an integer.
        const sql::Value& address = v["address_id"];
        // One query serves all doors: each voter's object is appended to the text of its address,
        // which is pasted in whole when that address is written further down.
        std::string& group = voters_by_address[address.is_int() ? address.as_int() : 0];
        if (!group.empty()) group += ',';
        append_object(group, v);
    }

    // Both stay null when the walklist is unassigned or its canvasser is not found in the station
    // database.
    Json name = nullptr, assigned = nullptr;
    if (const auto tid = w["assigned_to_tid"].opt_text(); tid && !tid->empty()) {
        if (const auto c = field::get(db, *tid)) {
            if (auto it = c->find("full_name"); it != c->end() && it->second.is_text()) name = it->second.as_text();
            if (auto it = c->find("id"); it != c->end() && it->second.is_int()) assigned = it->second.as_int();
        }
    }
    const std::string campaign = campaign_name(ctx, w["campaign_tid"].opt_text(), names);
    const double miles = stored_miles(Row::value_json(w.get("distance_miles")));
    // Starts as the stored distance, so if the route computation throws, the assignment is skipped
    // and this value remains.
    double computed = miles;
    try {
        // The route reads only the doors' positions.
        Json doors = Json::array();
        for (const Row& a : addresses) {
            Json door = Json::object();
            // A column the row lacks is left out of the door, while a null one is passed on as
            // null.
            for (const char* key : {"lat", "lng"})
                if (a.contains(key)) door[key] = Row::value_json(a[key]);
            doors.push_back(std::move(door));
        }
        computed = ::canvass::field::compute_route_distance(doors);
    } catch (const std::exception&) {
        // A door without a usable position: the stored distance stands in.
    }
    // The writers borrow the locals above by reference. That holds because append_object runs
    // every one of them before it returns; they must not be kept for later. The distance_miles
    // member replaces the row's own column, so the answer shows the normalised number.
    append_object(out, w,
                  {{"canvasser_name", [&](std::string& o) { web::append_json_answer(o, name); }},
                   {"assigned_to", [&](std::string& o) { web::append_json_answer(o, assigned); }},
                   {"campaign_name", [&](std::string& o) { web::append_json_answer_string(o, campaign); }},
                   {"distance_miles", [&](std::string& o) { append_real(o, miles); }},
                   {"computed_distance_miles", [&](std::string& o) { append_real(o, computed); }},
                   {"addresses", [&](std::string& o) {
                        o += '[';
                        bool first = true;
                        for (const Row& a : addresses) {
                            if (!first) o += ',';
                            first = false;
                            const sql::Value id = a.get("id");
                            // An address without voters has no group and is written with an empty
                            // list, so the voters member is present on every door.
                            const auto group = id.is_int() ? voters_by_address.find(id.as_int()) : voters_by_address.end();
                            append_object(o, a, {{"voters", [&](std::string& v) {
                                                      v += '[';
                                                      if (group != voters_by_address.end()) v += group->second;
                                                      v += ']';
                                                  }}});
                        }
                        o += ']';
                    }}});
}

}  // namespace

std::string _detail_text(runtime::Context& ctx, StationDB& db, const Row& w) {
    std::string out;
    CampaignNames names;
    append_detail(ctx, db, w, out, names);
    return out;
}

// Parses the written text back into a value, so both forms come from one writer and cannot drift
// apart. Text that cannot be read gives a null value.
Json _detail(runtime::Context& ctx, StationDB& db, const Row& w) {
    return core::read_json(_detail_text(ctx, db, w)).value_or(Json());
}

web::Response walklist(runtime::Context& ctx, web::Request& request, PathId wid) {
    Caller caller = _me(ctx, request);
    // An id beyond 64 bits names no walklist.
    const auto w = wid ? caller.db->one("SELECT * FROM walklists WHERE id = ?", {*wid}) : std::nullopt;
    if (!w) return _no("Not found", 404);
    return web::Response::json_text(200, _detail_text(ctx, *caller.db, *w));
}

// Builds the walklists first and the frame around them afterwards. The campaign name map is shared
// by all of them, so ten walklists of one campaign cost one name lookup.
std::string _bundle_text(runtime::Context& ctx, StationDB& db, const field::Account& me) {
    const std::string tid = field::text_of(me, "canvasser_tid").value_or("");
    std::string lists;
    CampaignNames names;
    bool first = true;
    for (const auto& w : db.query("SELECT * FROM walklists WHERE assigned_to_tid = ? ORDER BY id", {tid})) {
        if (!first) lists += ',';
        first = false;
        append_detail(ctx, db, w, lists, names);
    }
    const auto id = me.find("id");
    // The frame is written by hand, so its members must be kept in ascending name order to match
    // the other answers: canvasser_id, generated_at, walklists.
    std::string out = "{\"canvasser_id\":";
    out.reserve(lists.size() + 80);
    web::append_json_answer(out, id != me.end() && id->second.is_int() ? Json(id->second.as_int()) : Json(nullptr));
    // The time is taken after the details are built.
    out += ",\"generated_at\":";
    web::append_json_answer_string(out, core::format_utc_z(static_cast<double>(ctx.clock().now_seconds())));
    out += ",\"walklists\":[";
    out += lists;
    out += "]}";
    return out;
}

Json _bundle(runtime::Context& ctx, StationDB& db, const field::Account& me) {
    return core::read_json(_bundle_text(ctx, db, me)).value_or(Json());
}

web::Response offline_bundle(runtime::Context& ctx, web::Request& request, PathId) {
    Caller caller = _me(ctx, request);
    return web::Response::json_text(200, _bundle_text(ctx, *caller.db, caller.me));
}

}  // namespace canvass::store::station_mode
