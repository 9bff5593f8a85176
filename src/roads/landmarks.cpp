/*
 * Keeps landmarks in one SQL table and serves them through three routes and a name search. An add
 * cleans the name, settles the kind and position, then counts, compares and inserts inside one
 * transaction; a removal only sets the hidden flag. The norm column, written on add, is what both
 * the same-place test and search_landmarks compare, so all of them must go through places::norm.
 * load_landmarks must have run before the first add, which takes its name rules from the context.
 */
#include "roads/landmarks.h"

#ifndef PCRE2_CODE_UNIT_WIDTH
// Must be set before pcre2.h is included: it maps the pcre2_ names to the 8-bit library, which
// reads UTF-8 and matches the pcre2_real_code_8 declared in the header.
#define PCRE2_CODE_UNIT_WIDTH 8
#endif

#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/json_text.h"
#include "core/numbers.h"
#include "core/text.h"
#include "place_names/helpers.h"
#include "runtime/session_rules.h"

namespace canvass::roads::landmarks {
namespace {

// A digit, six or more of digits, white space, - + ( ) . and a digit: a phone number as people
// write it. Any Unicode decimal digit counts.
constexpr const char* kPhonePattern = R"(\d[\d\s\-+().]{6,}\d)";

constexpr const char* kNameTooShort = "Give the place a name, at least 2 letters";
constexpr const char* kNoContacts = "Use the name of the place only. No phone numbers or emails.";
constexpr const char* kZoomIn = "Zoom in to see landmarks.";
constexpr const char* kBadBox = "Give south, west, north and east";
constexpr const char* kNotInKenya = "That position is not in Kenya";
constexpr const char* kAlreadyThere = "That place is already on the map.";
constexpr const char* kNotYours = "Only the person who added it, or HQ, can remove it";

// A hidden row is not found here, so hiding the same landmark again answers 404.
constexpr const char* kSelectVisible = "SELECT * FROM landmarks WHERE id=? AND hidden=0";

double landmark_round(const sql::Value& v, int decimals) { return core::round_half_even(v.as_double(), decimals); }

web::Response landmark_error(int status, const std::string& message, const std::string& code) {
    return web::Response::error(status, message, {{"code", code}});
}

// True when the row was added by this caller (user id and role together).
bool added_by_caller(const sql::Row& r, const places::Caller& me) {
    // A caller lacking a role or an id owns nothing, not even rows whose added_by or added_role is
    // null.
    if (!me.role || !me.uid) return false;
    const auto by = r["added_by"].opt_int();
    const auto role = r["added_role"].opt_text();
    return by && *by == *me.uid && role && *role == *me.role;
}

// The request body as the add route reads it: anything that is not a non-empty object is empty.
web::Json lenient_body(const web::Request& request) {
    auto body = request.json_silent();
    if (!body || !body->is_object()) return web::Json::object();
    return std::move(*body);
}

// A missing key reads as null, so an absent name gets the same "too short" answer as an empty one.
web::Json member_or_null(const web::Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? web::Json(nullptr) : *it;
}

}  // namespace

const Kind* find_kind(std::string_view key) {
    for (const auto& k : KINDS) {
        if (k.key == key) return &k;
    }
    return nullptr;
}

const Kind& kind_or_other(std::string_view key) {
    const Kind* k = find_kind(key);
    // The fallback is taken by position, so "other" has to stay the last entry of KINDS.
    return k ? *k : KINDS.back();
}

void ensure(sql::Db& db) {
    // created_at is filled by the database in UTC, the same clock as the date('now') that the
    // daily limit compares it with.
    db.execute(
        "CREATE TABLE IF NOT EXISTS landmarks(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, norm TEXT NOT "
        "NULL, kind TEXT NOT NULL, lat REAL NOT NULL, lng REAL NOT NULL, added_by INTEGER, added_role TEXT, created_at "
        "TEXT DEFAULT (datetime('now')), hidden INTEGER DEFAULT 0)");
    db.execute("CREATE INDEX IF NOT EXISTS ix_landmarks_pos ON landmarks(lat, lng)");
}

// ---- Names ---------------------------------------------------------------------------------

NameRules::NameRules() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UTF makes the pattern work on code points rather than bytes; PCRE2_UCP widens \d and
    // \s to Unicode digits and spaces.
    phone_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPhonePattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                           &error, &offset, nullptr);
    if (!phone_) throw std::runtime_error("the landmark name pattern does not compile");
}

NameRules::~NameRules() { pcre2_code_free(phone_); }

CleanName NameRules::clean_name(const web::Json& raw) const {
    // Cleaning and cutting come first, so the tests below judge exactly the text that would be
    // stored.
    std::string name = core::clean_value(raw, NAME_CUT);
    if (core::code_points(name) < 2) return {std::nullopt, kNameTooShort};
    if (name.find('@') != std::string::npos) return {std::nullopt, kNoContacts};

    // The compiled pattern is only read while matching, and the scratch data is made per call, so
    // calls can share one NameRules. The unique_ptr frees it on every way out.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(phone_, nullptr), &pcre2_match_data_free);
    if (!match) throw std::bad_alloc();
    // The pattern needs at least 8 characters from digit to digit: "Shop 0712 345 678" is refused,
    // while "Block 2024" passes.
    const int rc = pcre2_match(phone_, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match.get(), nullptr);
    if (rc >= 0) return {std::nullopt, kNoContacts};
    // Only NOMATCH means the name holds no number. Other negative codes, such as a reached match
    // limit, throw instead of letting the name through.
    if (rc != PCRE2_ERROR_NOMATCH) throw std::runtime_error("the landmark name pattern failed: " + std::to_string(rc));
    return {std::move(name), std::nullopt};
}

void load_landmarks(runtime::Context& ctx) { ctx.emplace_state<Landmarks>(); }

// ---- Records and search --------------------------------------------------------------------

web::Json _row(const sql::Row& r) {
    const auto stored = r["kind"].opt_text().value_or("");
    const Kind& k = kind_or_other(stored);
    return {{"id", r["id"].as_int()},
            {"name", r["name"].opt_text().value_or("")},
            {"kind", stored},
            {"label", k.label},
            {"emoji", k.emoji},
            {"lat", landmark_round(r["lat"], 6)},
            {"lng", landmark_round(r["lng"], 6)}};
}

std::vector<web::Json> search_landmarks(sql::Db& db, std::string_view q, std::optional<Hint> hint, std::size_t limit) {
    ensure(db);
    const std::string f = places::norm(q);
    const auto tokens = places::words_of(f);
    // With no words the statement would end in "hidden=0 AND" with no condition after it.
    if (tokens.empty()) return {};

    std::string sql = "SELECT * FROM landmarks WHERE hidden=0 AND ";
    sql::Params params;
    // Each word adds one condition and one bound value, in the same order. The % on both sides
    // finds a word inside a longer one, so "mark" finds "market".
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i) sql += " AND ";
        sql += "norm LIKE ?";
        params.emplace_back("%" + tokens[i] + "%");
    }
    // The cap applies before scoring and the statement has no ORDER BY, so the scores rank only
    // the rows the database happened to return.
    sql += " LIMIT " + std::to_string(SEARCH_READ);

    struct Scored {
        double score;
        web::Json match;
    };
    std::vector<Scored> scored;
    for (const auto& r : db.query(sql, params)) {
        const std::string row_norm = r["norm"].opt_text().value_or("");
        double score = row_norm == f ? 90 : core::starts_with(row_norm, f) ? 70 : 50;
        const double lat = r["lat"].as_double(), lng = r["lng"].as_double();
        // 10 km costs 3 points, and the cap of 25 is reached at about 83 km. A whole-form match
        // that far away scores 65 and ranks below a nearby match on the beginning, at 70.
        if (hint) score -= std::min(places::hav_m(hint->first, hint->second, lat, lng) / 1000 * 0.3, 25.0);
        const Kind& k = kind_or_other(r["kind"].opt_text().value_or(""));
        scored.push_back({score,
                          {{"name", r["name"].opt_text().value_or("")},
                           {"kind", k.label},
                           {"lat", landmark_round(r["lat"], 5)},
                           {"lng", landmark_round(r["lng"], 5)},
                           {"source", "landmark"}}});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    std::vector<web::Json> out;
    for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(std::move(scored[i].match));
    return out;
}

// ---- Routes --------------------------------------------------------------------------------

web::Response list_landmarks(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    const auto south = places::_num(request, "south", -90, 90);
    const auto west = places::_num(request, "west", -180, 180);
    const auto north = places::_num(request, "north", -90, 90);
    const auto east = places::_num(request, "east", -180, 180);
    // A box of zero height or width is allowed. One crossing the 180th meridian has east below
    // west and is refused.
    if (!south || !west || !north || !east || *north < *south || *east < *west) {
        return landmark_error(400, kBadBox, "bad_box");
    }
    // Too wide a box is a normal answer with an empty list and a note, not an error, and it is
    // given before the database is opened.
    if (*north - *south > MAX_SPAN_DEG || *east - *west > MAX_SPAN_DEG) {
        return web::Response::json({{"landmarks", web::Json::array()}, {"note", kZoomIn}});
    }
    const auto me = places::_me(request);
    auto db = places::_db(ctx);
    ensure(db);
    web::Json out = web::Json::array();
    for (const auto& r : db.query("SELECT * FROM landmarks WHERE hidden=0 AND lat BETWEEN ? AND ? AND lng BETWEEN ? "
                                  "AND ? LIMIT ?",
                                  {*south, *north, *west, *east, MAX_BOX})) {
        auto record = _row(r);
        // This marks who added it, not who may hide it: an admin sees false on other people's
        // landmarks, yet hide_landmark accepts the request.
        record["mine"] = added_by_caller(r, me);
        out.push_back(std::move(record));
    }
    return web::Response::json({{"landmarks", std::move(out)}});
}

web::Response add_landmark(runtime::Context& ctx, web::Request& request) {
    const auto me = places::_me(request);
    if (!me.role) return runtime::_deny();
    const web::Json body = lenient_body(request);

    auto cleaned = ctx.state<Landmarks>().names.clean_name(member_or_null(body, "name"));
    if (cleaned.error) return landmark_error(400, *cleaned.error, "bad_name");
    const std::string name = std::move(*cleaned.name);

    const std::string kind_text = core::value_text(member_or_null(body, "kind"));
    // An unknown or missing kind is not refused but stored as "other", so this route writes only
    // keys of KINDS.
    const std::string kind(kind_or_other(kind_text).key);

    const auto lat = places::_num(request, "lat", -90, 90);
    const auto lng = places::_num(request, "lng", -180, 180);
    if (!lat || !lng || !places::in_kenya(*lat, *lng)) return landmark_error(400, kNotInKenya, "bad_point");

    auto db = places::_db(ctx);
    ensure(db);
    // The daily count, the same-place test, the insert and its audit line are one unit, so two
    // adds at the same moment cannot both pass the limit or the same-place test.
    db.begin_immediate();
    // Hidden rows count too, so removing a landmark does not give back part of the day's
    // allowance. The day turns at midnight UTC, 03:00 in Kenya.
    const auto today = db.scalar(
        "SELECT COUNT(*) FROM landmarks WHERE added_by=? AND added_role=? AND date(created_at)=date('now')",
        {*me.uid, *me.role});
    if (today.as_int() >= PER_DAY) {
        return landmark_error(429, "You have already added " + std::to_string(PER_DAY) + " landmarks today.",
                              "daily_limit");
    }
    const std::string nm = places::norm(name);
    // A coarse box that narrows the rows before the exact distance. 0.001 degrees is about 111 m
    // in latitude and nearly that in longitude this close to the equator, so it covers the 60 m of
    // SAME_PLACE_M; a radius above about 110 m would need a wider box.
    const auto near = db.query(
        "SELECT * FROM landmarks WHERE hidden=0 AND norm=? AND lat BETWEEN ? AND ? AND lng BETWEEN ? AND ?",
        {nm, *lat - 0.001, *lat + 0.001, *lng - 0.001, *lng + 0.001});
    for (const auto& r : near) {
        // A corner of the box lies about 157 m away, so the true distance decides. Landmarks with
        // different search forms may share a spot.
        if (places::hav_m(*lat, *lng, r["lat"].as_double(), r["lng"].as_double()) <= SAME_PLACE_M) {
            return landmark_error(409, kAlreadyThere, "already_there");
        }
    }
    // Six decimals keep the position to about 0.1 m.
    const auto inserted =
        db.execute("INSERT INTO landmarks(name,norm,kind,lat,lng,added_by,added_role) VALUES(?,?,?,?,?,?,?)",
                   {name, nm, kind, core::round_half_even(*lat, 6), core::round_half_even(*lng, 6), *me.uid, *me.role});
    places::_audit(db, ctx.clock(), *me.uid, "landmark_added", "kind " + kind);
    db.commit();

    // The answer is built from the stored row, so the phone sees the same rounded values that
    // later listings give.
    const auto row = db.one("SELECT * FROM landmarks WHERE id=?", {inserted.lastrowid});
    if (!row) throw std::runtime_error("the landmark just added cannot be read back");
    auto record = _row(*row);
    record["mine"] = true;
    return web::Response::json(201, {{"ok", true}, {"landmark", std::move(record)}});
}

web::Response hide_landmark(runtime::Context& ctx, web::Request& request) {
    const auto me = places::_me(request);
    if (!me.role) return runtime::_deny();
    const auto lid = request.int_arg("lid");
    auto db = places::_db(ctx);
    ensure(db);
    // The read and the change are one unit: of two hides at the same moment one finds it gone.
    db.begin_immediate();
    const auto row = db.one(kSelectVisible, {lid});
    // A missing or already hidden landmark answers 404 before ownership is looked at.
    if (!row) return web::Response::error(404, "Not found");
    if (*me.role != "admin" && !added_by_caller(*row, me)) return landmark_error(403, kNotYours, "not_yours");
    // The row stays in the table: it still counts towards its adder's daily limit but no longer
    // blocks a new landmark at that place.
    db.execute("UPDATE landmarks SET hidden=1 WHERE id=?", {lid});
    places::_audit(db, ctx.clock(), *me.uid, "landmark_hidden", "kind " + (*row)["kind"].opt_text().value_or(""));
    db.commit();
    return web::Response::json({{"ok", true}});
}

// The handlers hold ctx by reference, so the context must outlive the route group. The name in
// <int:lid> must match the one hide_landmark passes to int_arg.
web::RouteGroup landmarks_bp(runtime::Context& ctx) {
    web::RouteGroup bp("landmarks", "/api");
    bp.route("/landmarks", {"GET"}, [&ctx](web::Request& r) { return list_landmarks(ctx, r); }, "list_landmarks");
    bp.route("/landmarks", {"POST"}, [&ctx](web::Request& r) { return add_landmark(ctx, r); }, "add_landmark");
    bp.route("/landmarks/<int:lid>", {"DELETE"}, [&ctx](web::Request& r) { return hide_landmark(ctx, r); },
             "hide_landmark");
    return bp;
}

}  // namespace canvass::roads::landmarks
