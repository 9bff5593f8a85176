// The import routes: the preview that shows the plan and the commit that writes it, one atomic
// batch per walklist, the imports row last.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <set>

#include "core/crypto.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "identity/typed_id.h"
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "hq/field/knocks.h"
#include "hq/planning/clean.h"
#include "hq/planning/imports.h"
#include "platform/database/platform_db.h"

namespace canvass::store::planning {

using field::Deny;

namespace {

constexpr const char* kAlreadyImported =
    "This exact file has already been imported into this station. Nothing was changed.";
constexpr const char* kBeingImported =
    "This file is being imported into this station right now. Wait a moment, then check the preview.";

// The commits running in this process, by station and import key.
struct ImportState {
    std::mutex lock;
    std::set<std::string> running;
};

ImportState& import_state(runtime::Context& ctx) {
    if (auto* s = ctx.find_state<ImportState>()) return *s;
    return ctx.emplace_state<ImportState>();
}

// The walklist size: a number cut toward zero, a text spelling a whole number, true as 1.
int routes_per(const Json& v) {
    if (!core::truthy(v)) return DEFAULT_PER_LIST;
    std::optional<long long> n;
    if (v.is_boolean()) {
        n = 1;
    } else if (v.is_number_integer()) {
        n = v.is_number_unsigned() && v.get<std::uint64_t>() > 1000000 ? 1000000 : v.get<long long>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) n = d > 1e6 ? 1000000 : d < -1e6 ? -1000000 : static_cast<long long>(d);
    } else if (v.is_string()) {
        if (auto p = core::parse_int_strict(core::trim(v.get<std::string>()))) n = *p;
    }
    if (!n) throw Deny("doors_per_walklist must be a whole number");
    if (*n < MIN_PER_LIST || *n > MAX_PER_LIST)
        throw Deny("doors_per_walklist must be between " + std::to_string(MIN_PER_LIST) + " and " +
                   std::to_string(MAX_PER_LIST));
    return static_cast<int>(*n);
}

sql::Value routes_text_or_null(const std::string& s) { return s.empty() ? sql::Value() : sql::Value(s); }

// A statement's values, each moved or copied once (a braced list copies every text twice: an
// import binds some 60,000 statements).
template <class... V>
sql::Params routes_params(V&&... values) {
    sql::Params p;
    p.reserve(sizeof...(values));
    (p.emplace_back(std::forward<V>(values)), ...);
    return p;
}

const std::string kWalklistInsert =
    "INSERT INTO walklists (walklist_tid, name, campaign_tid, total_doors, distance_miles, note, scope_level, "
    "county_code, constituency_code, ward_code) VALUES (?,?,?,?,?,?,?,?,?,?)";

// A walklist's doors and then its voters go in inserts of several rows each: SQLite's work for
// a statement (its cursors, the AUTOINCREMENT counter read and written back, its end) was most
// of what a one-row insert cost. Every row still finds its parent's id by its typed identifier
// inside the statement, so a station at the hosted provider needs no read-back either. The rows
// come in the order one-row inserts wrote them, so every row gets the id it got then. Sizes are
// powers of two up to kRowsPerInsert, so that a connection compiles at most six texts a table.
constexpr std::size_t kRowsPerInsert = 32;
constexpr std::size_t kInsertSizes = std::countr_zero(kRowsPerInsert) + 1;
constexpr std::size_t kAddressValues = 7;
constexpr std::size_t kVoterValues = 5;

using InsertTexts = std::array<std::string, kInsertSizes>;

InsertTexts routes_inserts(const std::string& head, const std::string& row) {
    InsertTexts texts;
    for (std::size_t k = 0; k < kInsertSizes; ++k) {
        std::string& t = texts[k];
        t = head;
        for (std::size_t i = 0; i < (std::size_t{1} << k); ++i) t += (i ? ", " : "") + row;
    }
    return texts;
}

const InsertTexts kAddressInserts =
    routes_inserts("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city, lat, lng) VALUES ",
                   "(?, (SELECT id FROM walklists WHERE walklist_tid = ?), ?, ?, ?, ?, ?)");
const InsertTexts kVoterInserts =
    routes_inserts("INSERT INTO voters (voter_tid, address_id, full_name, age, is_priority) VALUES ",
                   "(?, (SELECT id FROM addresses WHERE address_tid = ?), ?, ?, ?)");

// Appends the inserts of `count` rows, `values` a row; `row(i, params)` adds row i's values.
template <class RowValues>
void routes_add_rows(std::vector<Statement>& stmts, const InsertTexts& texts, std::size_t values, std::size_t count,
                     RowValues&& row) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::bit_floor(std::min(count - done, kRowsPerInsert));
        sql::Params p;
        p.reserve(n * values);
        for (std::size_t i = 0; i < n; ++i) row(done + i, p);
        stmts.emplace_back(texts[static_cast<std::size_t>(std::countr_zero(n))], std::move(p));
        done += n;
    }
}

bool routes_unique_violation(const std::exception& e) {
    if (auto* op = dynamic_cast<const OperationalError*>(&e)) return op->kind == sql::ErrorKind::unique;
    if (auto* se = dynamic_cast<const sql::Error*>(&e)) return se->kind == sql::ErrorKind::unique;
    return false;
}

// The positions of the plan an earlier run of this import wrote, as its tags write them: the
// walklists whose note's first word is the run's marker, "#" and the position. One read finds
// them all, where a read of each tag (note LIKE tag || ' %') was compiled afresh for every
// walklist, SQLite planning a LIKE anew for each pattern bound; the marker's LIKE brings the
// same notes (ASCII letters in either case), whose first word is then compared as LIKE would.
std::set<std::string> routes_written(StationDB& db, const std::string& marker) {
    const std::string stem = core::lower_ascii(marker + "#");
    std::set<std::string> out;
    for (const Row& r : db.query("SELECT note FROM walklists WHERE note LIKE ?", {marker + "#%"})) {
        const sql::Value& v = r[0];
        const std::string* note = v.is_text() ? &v.as_text() : v.is_blob() ? &v.as_blob().bytes : nullptr;
        if (!note || note->size() <= stem.size() || core::lower_ascii(note->substr(0, stem.size())) != stem) continue;
        std::size_t end = stem.size();
        while (end < note->size() && (*note)[end] >= '0' && (*note)[end] <= '9') ++end;
        if (end > stem.size() && end < note->size() && (*note)[end] == ' ')
            out.insert(note->substr(stem.size(), end - stem.size()));
    }
    return out;
}

bool routes_imported(StationDB& db, const std::string& key) {
    return db.one("SELECT 1 FROM imports WHERE import_key = ?", {key}).has_value();
}

// Runs `fn` holding this import: the in-process claim, and across processes the platform's
// advisory lock when a platform database is configured and reachable. False when another
// commit of the same import holds either.
bool routes_claimed(runtime::Context& ctx, const std::string& station_tid, const std::string& key,
                    const std::function<void()>& fn) {
    ImportState& st = import_state(ctx);
    const std::string name = station_tid + ":" + key;
    {
        std::lock_guard lock(st.lock);
        if (!st.running.insert(name).second) return false;
    }
    struct Release {
        ImportState& st;
        const std::string& name;
        ~Release() {
            std::lock_guard lock(st.lock);
            st.running.erase(name);
        }
    } release{st, name};
    if (!store::configured() || !ctx.platform) {
        fn();
        return true;
    }
    bool entered = false;
    try {
        return ctx.platform->run_locked("import:" + name, [&] {
            entered = true;
            fn();
        });
    } catch (const std::exception& e) {
        if (entered || !platform_unreachable(e)) throw;
        core::warning(std::string("import: the platform lock could not be taken, this process alone guards the "
                                  "import: ") + e.what());
    }
    fn();
    return true;
}

}  // namespace

ImportOptions _body(runtime::Context& ctx, const web::Request& request) {
    Json body = field::_object_body(request);
    static const Json none;
    auto member = [&](const char* k) -> const Json& {
        auto it = body.find(k);
        return it == body.end() ? none : *it;
    };
    const Json& csv = member("csv");
    if (!csv.is_string() || _blank(csv.get_ref<const std::string&>()))
        throw Deny("Send the file's text as \"csv\".");
    if (csv.get_ref<const std::string&>().size() > MAX_BYTES)
        throw Deny("File too large (8 MB limit). Split it by ward.", 413);
    ImportOptions o;
    o.per = routes_per(member("doors_per_walklist"));
    const Json station = member("station");
    if (!core::truthy(station)) throw Deny("Name an existing polling station.");
    auto row = ctx.state<Registry>().get_by_code(_clean(station, 40));
    if (!row) throw Deny("Name an existing polling station.", 404);
    if (row->status != "active") throw Deny("That polling station is suspended.", 409);
    o.row = std::move(*row);
    o.text = std::move(body["csv"].get_ref<std::string&>());  // the file's text is taken, not copied
    o.prefix = _clean(member("name_prefix"), 60);
    o.drop_outside = core::truthy(member("drop_outside"));
    o.filename = _clean(member("filename"), 120);
    return o;
}

std::string _key(const StationRow& row, const std::string& text, int per, const std::string& prefix,
                 bool drop_outside) {
    std::string_view t = text;
    while (core::starts_with(t, "\xEF\xBB\xBF")) t.remove_prefix(3);
    // Trailing white space, Unicode white space included: step back over whole characters.
    std::size_t end = t.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        const std::string_view ch = t.substr(start, end - start);
        const auto b0 = static_cast<unsigned char>(ch[0]);
        if (b0 < 0x80) cp = b0;
        else if (ch.size() == 2) cp = ((b0 & 0x1F) << 6) | (ch[1] & 0x3F);
        else if (ch.size() == 3) cp = ((b0 & 0x0F) << 12) | ((ch[1] & 0x3F) << 6) | (ch[2] & 0x3F);
        else break;
        if (!core::is_unicode_space(cp)) break;
        end = start;
    }
    t = t.substr(0, end);
    std::string norm;
    norm.reserve(t.size());
    for (std::size_t from = 0; from < t.size();) {
        const std::size_t cr = t.find("\r\n", from);
        if (cr == std::string_view::npos) {
            norm.append(t.substr(from));
            break;
        }
        norm.append(t.substr(from, cr - from));
        from = cr + 1;  // the CR goes, the LF stays
    }
    const Json arr = Json::array({row.station_tid, per, prefix, drop_outside, std::move(norm)});
    return core::sha256_hex(core::py_dumps(arr, core::PyJsonOptions{.ensure_ascii = false}));
}

std::vector<std::string> _names(const StationRow& row, StationDB& db, const std::string& prefix, std::size_t count) {
    std::string base = prefix;
    if (base.empty()) {
        for (char c : row.name)
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) base += c;
        if (base.empty()) base = row.code;
        base += "_Import";
    }
    const std::string stem = base + "_";
    // The numbers are kept as their decimal digits (leading zeros dropped), so that a name
    // numbered beyond what a machine integer holds still counts and the next one follows it.
    std::string high = "0";
    auto greater = [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a > b;
    };
    for (const Row& r : db.query("SELECT name FROM walklists WHERE name LIKE ?", {stem + "%"})) {
        const sql::Value& v = r[0];
        if (!v.is_text()) continue;
        const std::string& name = v.as_text();
        if (!core::starts_with(name, stem) || name.size() == stem.size()) continue;
        const std::string_view digits = std::string_view(name).substr(stem.size());
        if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::size_t lead = digits.find_first_not_of('0');
        const std::string n(lead == std::string_view::npos ? std::string_view("0") : digits.substr(lead));
        if (greater(n, high)) high = n;
    }
    // high + k, both in decimal digits.
    auto plus = [](const std::string& a, std::size_t k) {
        const std::string b = std::to_string(k);
        std::string sum;
        unsigned carry = 0;
        for (std::size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
            unsigned d = carry;
            if (i < a.size()) d += static_cast<unsigned>(a[a.size() - 1 - i] - '0');
            if (i < b.size()) d += static_cast<unsigned>(b[b.size() - 1 - i] - '0');
            sum.push_back(static_cast<char>('0' + d % 10));
            carry = d / 10;
        }
        return std::string(sum.rbegin(), sum.rend());
    };
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 1; i <= count; ++i) names.push_back(stem + plus(high, i));
    return names;
}

Json _summary(const ImportPlan& p, const StationRow& row, const std::string& prefix,
               const std::vector<std::string>& names) {
    (void)prefix;
    const Report& r = p.report;
    Json out = Json::object();
    out["ok"] = true;
    out["station"] = row.code;
    out["rows"] = r.rows;
    out["doors"] = r.doors;
    out["voters"] = r.voters;
    Json lists = Json::array();
    for (std::size_t i = 0; i < p.walklists.size(); ++i) {
        const Planned& w = p.walklists[i];
        Json o = Json::object();
        o["name"] = i < names.size() ? names[i] : std::string();
        o["doors"] = w.doors.size();
        o["voters"] = w.voters;
        o["route_miles"] = w.miles;
        o["bbox"] = w.bbox ? Json::array({(*w.bbox)[0], (*w.bbox)[1], (*w.bbox)[2], (*w.bbox)[3]}) : Json();
        lists.push_back(std::move(o));
    }
    out["walklists"] = std::move(lists);
    Json invalid = Json::array();
    for (const Invalid& v : r.invalid) invalid.push_back(Json{{"line", v.line}, {"reason", v.reason}});
    out["invalid"] = std::move(invalid);
    out["invalid_count"] = r.invalid_count;
    out["duplicate_voters"] = r.duplicate_voters;
    out["no_coordinates"] = r.no_coordinates;
    out["outside_ward"] = r.outside_ward;
    out["warnings"] = r.warnings;
    return out;
}

web::Response imports_preview(runtime::Context& ctx, web::Request& request) {
    field::_need(request, {"admin"});
    const ImportOptions o = _body(ctx, request);
    const ImportPlan p = plan(ctx, o.row, o.text, o.per, o.prefix, o.drop_outside);
    auto db = ctx.state<Registry>().db_for(o.row);
    const bool already = routes_imported(*db, _key(o.row, o.text, o.per, o.prefix, o.drop_outside));
    const auto names = _names(o.row, *db, o.prefix, p.walklists.size());
    Json out = _summary(p, o.row, o.prefix, names);
    out["already_imported"] = already;
    return web::Response::json(200, out);
}

web::Response imports_commit(runtime::Context& ctx, web::Request& request) {
    field::_need(request, {"admin"});
    const ImportOptions o = _body(ctx, request);
    const StationRow& row = o.row;
    auto db = ctx.state<Registry>().db_for(row);
    const std::string key = _key(row, o.text, o.per, o.prefix, o.drop_outside);
    if (routes_imported(*db, key)) throw Deny(kAlreadyImported, 409);
    const std::string created_by = field::_session_text(request, "admin_tid");
    Json out;
    const bool ran = routes_claimed(ctx, row.station_tid, key, [&] {
        // Another commit of this import may have finished while this one waited for the file.
        if (routes_imported(*db, key)) throw Deny(kAlreadyImported, 409);
        const ImportPlan p = plan(ctx, row, o.text, o.per, o.prefix, o.drop_outside);
        const auto names = _names(row, *db, o.prefix, p.walklists.size());
        const std::string marker = "import:" + key.substr(0, 16);
        const std::string scope = row.ward_code.empty() ? "national" : "ward";
        std::string note_tail = " Imported " + core::format_local(ctx.clock().now(), "%Y-%m-%d");
        if (!o.filename.empty()) note_tail += " from " + o.filename;
        Json created = Json::array();
        long resumed = 0;
        std::size_t i = 0;
        const std::set<std::string> written = routes_written(*db, marker);
        // The typed identifiers of the run's doors and of its voters, minted at once and handed
        // out in ascending order, which is their unique indexes' order: each insert into those
        // indexes then lands at or after the one before it, on pages already at hand, where
        // identifiers in the order drawn landed all over the index (most of SQLite's work on
        // them). They are as random as ever; only the order they are handed out in follows
        // the rows'.
        std::size_t doors = 0, voters = 0;
        for (std::size_t k = 0; k < p.walklists.size(); ++k) {
            if (written.count(std::to_string(k + 1))) continue;
            doors += p.walklists[k].doors.size();
            for (const Door* d : p.walklists[k].doors) voters += d->voters.size();
        }
        std::vector<std::string> addr_tids = identity::new_address_ids_ascending(doors);
        std::vector<std::string> voter_tids = identity::new_voter_ids_ascending(voters);
        std::size_t next_door = 0, next_voter = 0;
        // One batch per walklist not written yet; the back end may commit several together.
        db->batches([&](std::vector<Statement>& stmts) {
            for (; i < p.walklists.size(); ++i) {
                if (!written.count(std::to_string(i + 1))) break;
                ++resumed;
            }
            if (i == p.walklists.size()) return false;
            const Planned& w = p.walklists[i];
            const std::string tag = marker + "#" + std::to_string(i + 1);
            const std::string wl_tid = identity::new_walklist_id();
            // Each voter with its door's position, in the order of the doors and of their voters.
            std::vector<std::pair<std::size_t, const Voter*>> door_voters;
            for (std::size_t d = 0; d < w.doors.size(); ++d)
                for (const Voter& v : w.doors[d]->voters) door_voters.emplace_back(d, &v);
            const std::size_t first_door = next_door, first_voter = next_voter;
            next_door += w.doors.size();
            next_voter += door_voters.size();
            stmts.reserve(1 + (w.doors.size() + door_voters.size()) / kRowsPerInsert + 2 * kInsertSizes);
            stmts.emplace_back(kWalklistInsert,
                               routes_params(wl_tid, names[i], row.campaign_tid, static_cast<long>(w.doors.size()),
                                             core::round_half_even(w.miles, 3), tag + note_tail, scope,
                                             routes_text_or_null(row.county_code),
                                             routes_text_or_null(row.constituency_code),
                                             routes_text_or_null(row.ward_code)));
            routes_add_rows(stmts, kAddressInserts, kAddressValues, w.doors.size(), [&](std::size_t k, sql::Params& p) {
                const Door& d = *w.doors[k];
                p.emplace_back(addr_tids.at(first_door + k));
                p.emplace_back(wl_tid);
                p.emplace_back(static_cast<long>(k + 1));
                p.emplace_back(d.street);
                p.emplace_back(d.city.empty() ? row.name : d.city);
                p.emplace_back(d.lat.value_or(0.0));
                p.emplace_back(d.lng.value_or(0.0));
            });
            routes_add_rows(stmts, kVoterInserts, kVoterValues, door_voters.size(), [&](std::size_t k, sql::Params& p) {
                const auto& [door, v] = door_voters[k];
                p.emplace_back(std::move(voter_tids.at(first_voter + k)));
                p.emplace_back(addr_tids.at(first_door + door));
                p.emplace_back(v->name);
                p.emplace_back(v->age);
                p.emplace_back(v->priority);
            });
            created.push_back(Json{{"walklist_tid", wl_tid}, {"name", names[i]}, {"doors", w.doors.size()}});
            ++i;
            return true;
        });
        try {
            db->execute("INSERT INTO imports (import_key, filename, doors, voters, walklists, created_by) "
                        "VALUES (?,?,?,?,?,?)",
                        {key, o.filename, p.report.doors, p.report.voters, static_cast<long>(p.walklists.size()),
                         routes_text_or_null(created_by)});
        } catch (const std::exception& e) {
            if (routes_unique_violation(e)) throw Deny(kAlreadyImported, 409);
            throw;
        }
        field::_tell_admins(ctx, row);
        out = _summary(p, row, o.prefix, names);
        out["created"] = std::move(created);
        out["resumed"] = resumed;
    });
    if (!ran) throw Deny(kBeingImported, 409);
    return web::Response::json(201, out);
}

void add_import_routes(web::RouteGroup& field_bp, runtime::Context& ctx) {
    import_state(ctx);
    runtime::Context* c = &ctx;
    field_bp.route("/imports/preview", {"POST"}, [c](web::Request& r) { return imports_preview(*c, r); },
                   "imports_preview");
    field_bp.route("/imports/commit", {"POST"}, [c](web::Request& r) { return imports_commit(*c, r); },
                   "imports_commit");
}

}  // namespace canvass::store::planning
