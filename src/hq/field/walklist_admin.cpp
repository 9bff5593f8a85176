// POST /api/v2/walklists (a walklist with its doors and voters, in one transaction),
// POST /api/v2/walklists/<tid>/assign and POST /api/v2/walklists/<tid>/note.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/text.h"
#include "field/knock_writer.h"
#include "runtime/context.h"
#include "hq/field/canvasser_accounts.h"
#include "hq/field/walklists.h"
#include "platform/database/platform_db.h"

namespace canvass::store::field {
namespace {

constexpr std::size_t kNoteLimit = 2000;  // code points
constexpr const char* kOutsideStation =
    "outside_station: this canvasser belongs to another polling station. Their account lives in that station's "
    "database, so work can only be given to someone in the same station.";

// Absent or null, false, 0, empty text, an empty list or an empty object.
bool is_empty(const Json* v) { return !v || ::canvass::field::is_blank(*v); }

// Being noreturn lets the value-returning readers below end in a call to this without a return
// statement.
[[noreturn]] void bad(const std::string& field, const char* kind) {
    throw Deny(field + " must be " + kind + ".", 400);
}

}  // namespace

// The value rules of the walklist writers, each refusing with a 400 naming the field.
struct Reader {
    // A reference, not a copy: the JSON must outlive the Reader and also the pointers that at()
    // and objects() hand out.
    const Json& obj;

    // Null means the field is absent or the JSON is no object. A field sent as null gives a valid
    // pointer to a null value, so callers test for both.
    const Json* at(const char* field) const {
        if (!obj.is_object()) return nullptr;
        auto it = obj.find(field);
        return it == obj.end() ? nullptr : &*it;
    }
    // Decides where a default is used. Since 0 and false count as empty too, a walklist_tid of 0
    // gets a generated identifier rather than being stored.
    bool empty(const char* field) const { return is_empty(at(field)); }

    // Text unchanged; absent or null: empty; a number: its JSON text.
    std::string text(const char* field) const {
        // Booleans, lists and objects pass none of these tests and are refused with a 400.
        const Json* v = at(field);
        if (!v || v->is_null()) return {};
        if (v->is_string()) return v->get<std::string>();
        if (v->is_number()) return v->dump();
        bad(field, "text");
    }
    // The stored value as it was sent (text, a number, or null); null when absent. A whole
    // number past 63 bits is kept as its text rather than changed.
    sql::Value given(const char* field) const {
        const Json* v = at(field);
        if (!v || v->is_null()) return {};
        if (v->is_string()) return v->get<std::string>();
        if (v->is_number_integer()) {
            if (auto n = ::canvass::field::read_id(*v)) return *n;
            return v->dump();
        }
        // Whole numbers have already returned above, so only fractions such as 1.5 are stored as a
        // double.
        if (v->is_number()) return v->get<double>();
        bad(field, "text");
    }
    // Read as the knock writer reads ids (nothing past 64 bits); true counts as 1.
    std::int64_t whole(const char* field) const {
        const Json* v = at(field);
        // Empty values leave here as 0, false among them, so the boolean seen on the next line can
        // only be true.
        if (is_empty(v)) return 0;
        if (v->is_boolean()) return 1;
        if (auto n = ::canvass::field::read_id(*v)) return *n;
        bad(field, "a whole number");
    }
    double decimal(const char* field) const {
        const Json* v = at(field);
        if (is_empty(v)) return 0.0;
        if (v->is_boolean()) return 1.0;
        if (v->is_number()) return v->get<double>();
        if (v->is_string()) {
            const std::string s = core::trim(v->get<std::string>());
            // strtod would also accept "inf", "nan" and hexadecimal such as "0x10"; this character
            // set stops them before the call.
            if (!s.empty() && s.find_first_not_of("0123456789+-.eE") == std::string::npos) {
                char* end = nullptr;
                // strtod sets errno only on a range error and does not reset it, so an old value
                // has to be cleared first.
                errno = 0;
                const double d = std::strtod(s.c_str(), &end);
                // The whole text must have been used: "1.5-2" stops after 1.5 and is refused, and
                // "1e999" is refused by its range error.
                if (end == s.c_str() + s.size() && errno != ERANGE && std::isfinite(d)) return d;
            }
        }
        bad(field, "a decimal number");
    }
    // A list of objects; an empty value gives none.
    std::vector<const Json*> objects(const char* field) const {
        // Returns pointers into the request body, valid only while that body lives. One element
        // that is no object refuses the whole list.
        const Json* v = at(field);
        std::vector<const Json*> out;
        if (is_empty(v)) return out;
        if (!v->is_array()) bad(field, "a list of objects");
        for (const auto& e : *v) {
            if (!e.is_object()) bad(field, "a list of objects");
            out.push_back(&e);
        }
        return out;
    }
};

namespace {

struct Voter {
    std::string full_name;
    std::int64_t age;
    int priority;
};
// One address with its voters, already checked, held in memory until the transaction writes it.
// The order of the doors in the request becomes their seq_num.
struct Door {
    std::string street, city;
    sql::Value state, zip;
    double lat, lng;
    std::vector<Voter> voters;
};

}  // namespace

// Reads the whole body into checked values first, so a bad field in the last voter is refused
// before anything is written. The walklist, its doors and their voters are then inserted in one
// transaction, which keeps all of them or none.
web::Response create_walklist(runtime::Context& ctx, web::Request& request) {
    _need(request, {"admin"});
    auto [station, db] = _station(ctx, request);
    const Json body = _object_body(request);
    const Reader in{body};
    // Every value is read and checked before the transaction begins.
    const std::string name = core::trim(in.text("name"));
    if (name.empty()) throw Deny("A walklist needs a name.", 400);
    const auto ids = _tid();
    // A sent identifier keeps its type, so a number is stored as a number; the answer at the end
    // depends on this.
    const sql::Value tid = in.empty("walklist_tid") ? sql::Value(ids.new_walklist_id()) : in.given("walklist_tid");
    const sql::Value campaign = in.empty("campaign_tid") ? sql::Value(station.campaign_tid) : in.given("campaign_tid");
    const sql::Value scope = in.empty("scope_level") ? sql::Value("national") : in.given("scope_level");
    const sql::Value county = in.given("county_code"), constituency = in.given("constituency_code"),
                     ward = in.given("ward_code");
    const std::int64_t target = in.whole("target_voters");
    const sql::Value target_date = in.empty("target_date") ? sql::Value("") : in.given("target_date");
    std::vector<Door> doors;
    for (const Json* d : in.objects("addresses")) {
        const Reader door{*d};
        // Values are matched to Door's members by position, so the order here must follow the
        // struct. Braces also evaluate left to right, so the first bad field in this order is the
        // one named in the refusal.
        Door out{door.text("street"), door.text("city"),
                 door.empty("state") ? sql::Value("") : door.given("state"),
                 door.empty("zip") ? sql::Value("") : door.given("zip"),
                 door.decimal("lat"), door.decimal("lng"), {}};
        for (const Json* v : door.objects("voters")) {
            const Reader voter{*v};
            // Any non-empty value marks the voter as priority, not just true.
            out.voters.push_back({voter.text("full_name"), voter.whole("age"), voter.empty("is_priority") ? 0 : 1});
        }
        doors.push_back(std::move(out));
    }

    // `db` is a structured binding, which a lambda may not capture directly before C++20, hence
    // the explicit `db = db`. It is used only after the transaction has failed, so it looks at
    // what is really stored by then.
    const auto exists = [&, db = db] { return db->one("SELECT 1 FROM walklists WHERE walklist_tid = ?", {tid}).has_value(); };
    try {
        db->transaction([&](StationTx& tx) {
            // Catches the plain duplicate before any insert. A twin that commits at the same
            // moment can slip past this and is handled in the last catch.
            if (!tx.execute("SELECT 1 FROM walklists WHERE walklist_tid = ?", {tid}).rows.empty())
                throw Deny("That walklist already exists.", 409);
            const auto wl = tx.execute(
                "INSERT INTO walklists (walklist_tid, name, campaign_tid, scope_level, county_code, constituency_code, "
                "ward_code, target_voters, target_date) VALUES (?,?,?,?,?,?,?,?,?)",
                {tid, name, campaign, scope, county, constituency, ward, target, target_date});
            // The key of the new row links the addresses to the walklist, just as each address's
            // key links its voters below.
            const std::int64_t wl_id = wl.lastrowid.value_or(0);
            std::int64_t seq = 0;
            for (const auto& d : doors) {
                // Numbering starts at 1, so after the loop `seq` is also the door count: three
                // addresses get 1, 2 and 3, and total_doors becomes 3. Without addresses it stays
                // 0.
                ++seq;
                const auto a = tx.execute(
                    "INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city, state, zip, lat, lng) "
                    "VALUES (?,?,?,?,?,?,?,?,?)",
                    {ids.new_address_id(), wl_id, seq, d.street, d.city, d.state, d.zip, d.lat, d.lng});
                const std::int64_t door_id = a.lastrowid.value_or(0);
                for (const auto& v : d.voters)
                    tx.execute("INSERT INTO voters (voter_tid, address_id, full_name, age, is_priority) VALUES (?,?,?,?,?)",
                               {ids.new_voter_id(), door_id, v.full_name, v.age, v.priority});
            }
            tx.execute("UPDATE walklists SET total_doors = ? WHERE id = ?", {seq, wl_id});
        });
    } catch (const Deny&) {
        // This handler and the next must stand before the general one: a refusal goes out as it
        // is, and a station that cannot be reached is not queried again by exists().
        throw;
    } catch (const StationUnavailable&) {
        throw;
    } catch (const std::exception&) {
        // A racing twin with the same identifier won: nothing of this one was kept.
        if (exists()) throw Deny("That walklist already exists.", 409);
        // Not a duplicate, so the first error goes on unchanged. Should exists() itself throw, its
        // error takes that place.
        throw;
    }
    Json out{{"doors", doors.size()}};
    // Answers the identifier in the type it was sent: "12" as text, 12 as a number. `tid` is other
    // than text only when the body held a number, so at() cannot return null here.
    out["walklist_tid"] = tid.is_text() ? Json(tid.as_text()) : *in.at("walklist_tid");
    return web::Response::json(201, out);
}

// An empty or absent canvasser_tid takes the assignment away. Otherwise the canvasser is looked up
// in this station's own database, and the UPDATE runs only after the walklist and the canvasser
// are both known to exist.
web::Response assign(runtime::Context& ctx, web::Request& request, const std::string& tid) {
    _need(request, {"admin"});
    auto [station, db] = _station(ctx, request);
    const Json body = _object_body(request);
    const Reader in{body};
    std::optional<std::string> canvasser;
    if (!in.empty("canvasser_tid")) canvasser = in.text("canvasser_tid");
    if (!db->one("SELECT 1 FROM walklists WHERE walklist_tid = ?", {tid})) throw Deny("Not found", 404);
    // The platform database is asked only to choose the refusal: 409 when the canvasser is listed
    // there, 404 when not. Clearing an assignment or naming a canvasser of this station works
    // without it.
    if (canvasser && !get(*db, *canvasser)) {
        if (!ctx.platform) throw PlatformUnavailable();
        if (ctx.platform->q1("SELECT 1 FROM field_canvassers WHERE canvasser_tid = $1", {*canvasser}))
            throw Deny(kOutsideStation, 409);
        throw Deny("Unknown canvasser", 404);
    }
    db->execute("UPDATE walklists SET assigned_to_tid = ? WHERE walklist_tid = ?", {canvasser, tid});
    return web::Response::json(Json{{"ok", true}});
}

// Replaces the whole note; an absent or null one stores empty text. A longer text is cut rather
// than refused, so of 2001 code points the first 2000 are kept.
web::Response note(runtime::Context& ctx, web::Request& request, const std::string& tid) {
    _need(request, {"admin"});
    auto [station, db] = _station(ctx, request);
    const Json body = _object_body(request);
    const std::string text = core::cut_code_points(Reader{body}.text("note"), kNoteLimit);
    // One statement both finds and writes the walklist: no matched row means the identifier is
    // unknown, so no separate lookup is needed.
    if (db->execute("UPDATE walklists SET note = ? WHERE walklist_tid = ?", {text, tid}).rowcount == 0)
        throw Deny("Not found", 404);
    return web::Response::json(Json{{"ok", true}});
}

}  // namespace canvass::store::field
