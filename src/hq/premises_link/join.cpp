/*
 * Carries one premises_requests row from a caller's first request to a working computer key.
 * create_request stores a pending row and hands out a secret of which the row keeps just the hash.
 * request_status and link both fetch the row through _own_request, which checks that secret and
 * expires a lapsed approval before anyone reads the status. link then compares the admin's code,
 * counts wrong tries in the row itself, and turns the row to linked together with inserting the
 * computer. Updates repeat the expected status in their WHERE clause, so a call working from an
 * outdated read changes nothing.
 */
#include "hq/premises_link/join.h"

#include "core/crypto.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "platform/database/platform_db.h"

namespace canvass::store::premises_link {

// The declared size has to equal the number of words: a larger size would leave empty entries at
// the end that could be drawn as blanks.
const std::array<std::string_view, 63> _WORDS = {
    "AMBER",  "BASKET",  "BRIDGE",  "CACTUS", "CANDLE",  "CEDAR",  "CLOUD",   "COFFEE",  "COPPER",  "DAISY",
    "DELTA",  "EAGLE",   "EMBER",   "FALCON", "FERRY",   "FLINT",  "GARDEN",  "GINGER",  "HARBOR",  "HAZEL",
    "HONEY",  "IVORY",   "JASPER",  "KETTLE", "LANTERN", "LEMON",  "LION",    "MANGO",   "MAPLE",   "MARBLE",
    "MEADOW", "MILLET",  "NECTAR",  "OLIVE",  "ORCHID",  "PEBBLE", "PLUM",    "POPPY",   "RAVEN",   "RIVER",
    "ROBIN",  "SADDLE",  "SAVANNA", "SILVER", "SPARROW", "SUNSET", "TEAK",    "THISTLE", "TIMBER",  "TULIP",
    "UMBER",  "VELVET",  "WILLOW",  "YARROW", "ZEBRA",   "ACACIA", "BAOBAB",  "CORAL",   "DUNE",    "FIELD",
    "GRAIN",  "KITE",    "LAKE"};

namespace {

// The two hashes are read for comparison here; _public_view picks its fields by name, so they stay
// out of the status answer.
const std::vector<std::string> ROW_COLS = [] {
    std::vector<std::string> cols = _REQ_COLS;
    cols.insert(cols.end(), {"secret_hash", "code_hash"});
    return cols;
}();
const std::vector<std::string> ROW_TIMES = {"code_expires_at", "created_at", "decided_at", "linked_at"};

// The expiry is selected a second time as epoch seconds, so _own_request can compare it with the
// state's clock as a plain number. It is null when the row has no expiry.
std::optional<sql::PgRow> read_request(PremisesState& state, const std::string& tid) {
    return state.platform().q1("SELECT " + _cols(ROW_COLS, ROW_TIMES) +
                                   ", extract(epoch FROM code_expires_at)::float8 AS expires_epoch "
                                   "FROM premises_requests WHERE request_tid = $1",
                               {tid});
}

// Three words drawn apart and uniformly: one random pick among 63 distinct characters each.
std::string read_back_words() {
    std::string alphabet;
    // Each word gets one character by its index, from '!' (33) for AMBER up to '_' (95) for LAKE,
    // all printable ASCII. A draw of "#!%" gives indexes 2, 0 and 4, so BRIDGE-AMBER-CANDLE.
    for (std::size_t i = 0; i < _WORDS.size(); ++i) alphabet += static_cast<char>('!' + i);
    std::string out;
    for (char c : core::random_choice(alphabet, 3)) {
        if (!out.empty()) out += '-';
        out += _WORDS[static_cast<std::size_t>(c - '!')];
    }
    return out;
}

// Counts ASCII digits and ignores signs, spaces and brackets, so "+12 (345) 67" has 7 and just
// passes the phone check in create_request.
std::size_t digits_in(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += c >= '0' && c <= '9';
    return n;
}

// The refusals that a request's status alone decides at link; nothing when it is approved
// with a live code.
void refuse_by_status(const sql::PgRow& row) {
    const std::string status = _text(row, "status");
    if (status == "linked") throw Deny("This request was already used. Ask the admin for a new one.", 409);
    if (status == "rejected") {
        const std::string reason = _text(row, "reject_reason");
        throw Deny("This request was not approved" + (reason.empty() ? std::string(".") : ": " + reason), 403);
    }
    if (status == "expired") throw Deny("The code has expired. Ask the admin to issue a new one.", 410);
    // Catches pending and any status not named above, and also an approved row without a code
    // hash, so link never compares a code with a missing hash.
    if (status != "approved" || !row.contains("code_hash") || !row["code_hash"].is_string())
        throw Deny("Not approved yet. Wait for the admin.", 409);
}

std::string setting_host(const char* name) { return core::unicode_lower(core::trim(core::setting_text(name))); }

}  // namespace

std::string _app_host() { return setting_host("APP_HOST"); }

// A malformed id, an unknown id, an empty secret and a wrong secret all end in the same 404, so
// the caller can't tell which one failed.
sql::PgRow _own_request(PremisesState& state, const std::string& tid, const std::string& secret) {
    ready(state);
    std::optional<sql::PgRow> row;
    // A malformed id leaves the row empty and is never sent to the database.
    if (_TID(tid)) row = read_request(state, tid);
    if (!row || secret.empty() || !_same(_sha(secret), _text(*row, "secret_hash")))
        throw DenyAfterPause("Request not found.", 404);
    const auto& expires = (*row)["expires_epoch"];
    // The comparison is strict: with an expiry of 1000.0 the code still stands at 1000.0 and
    // lapses at 1000.5. A null expiry is not a number and is skipped.
    if (_text(*row, "status") == "approved" && expires.is_number() && expires.get<double>() < state.clock().now()) {
        // Status and expiry are tested again in the statement, so a request linked meanwhile, or
        // given a later expiry, is left alone. The reread below then returns whatever state the
        // row really has.
        state.platform().q(
            "UPDATE premises_requests SET status = 'expired', code_hash = NULL "
            "WHERE request_tid = $1 AND status = 'approved' AND code_expires_at < to_timestamp($2)",
            {tid, state.clock().now()});
        row = read_request(state, tid);
        if (!row) throw DenyAfterPause("Request not found.", 404);
    }
    return std::move(*row);
}

// Pending and expired rows yield just the three base fields; the reject reason is given for a
// rejected row alone.
Json _public_view(const sql::PgRow& row) {
    const std::string status = _text(row, "status");
    Json out{{"request_tid", row["request_tid"]}, {"status", status}, {"read_back", row["read_back"]}};
    if (status == "rejected") out["reason"] = _text(row, "reject_reason");
    if (status == "approved") {
        out["code_expires_at"] = _row(row, {"code_expires_at"})["code_expires_at"];
        out["message"] = "Approved. The admin will give you a code. Enter it on this computer.";
    }
    if (status == "linked") out["message"] = "This computer is already connected.";
    return out;
}

// Each address depends on its own setting, so one can be null while the other is filled; both keys
// are present either way.
Json _addresses(const std::string& station_code) {
    const std::string app_host = _app_host();
    const std::string domain = setting_host("STATION_DOMAIN");
    Json out;
    out["app_url"] = app_host.empty() ? Json(nullptr) : Json("https://" + app_host + "/");
    out["station_url"] =
        domain.empty() ? Json(nullptr) : Json("https://" + core::slug_for(station_code) + "." + domain + "/");
    return out;
}

std::string _campaign_name(PremisesState& state, const std::optional<std::string>& campaign_tid) {
    if (!campaign_tid || campaign_tid->empty()) return {};
    auto row = state.platform().q1("SELECT name FROM campaigns WHERE campaign_tid = $1", {*campaign_tid});
    return row ? _text(*row, "name") : std::string();
}

std::string _campaign_name(PremisesState& state, const StationRow& station) {
    return _campaign_name(state, station.campaign_tid);
}

web::Response create_request(PremisesState& state, web::Request& request) {
    ready(state);
    const Json body = _body(request);
    const std::string address = _client(request);
    auto member = [&](const char* key) { return body.contains(key) ? body[key] : Json(nullptr); };

    const std::string name = _clean(member("officer_name"), 80);
    if (name.empty()) throw Deny("Required: the officer's full name.", 400);
    const std::string phone = _clean(member("officer_phone"), 24);
    if (digits_in(phone) < 7) throw Deny("Required: a phone number the admin can reach you on.", 400);
    const std::string station_code = _clean(member("station_code"), 40);
    if (station_code.empty()) throw Deny("Required: the polling station code.", 400);

    // Comes after the field checks, so a form refused for a missing field never reaches the
    // throttle.
    _throttle(state, state._HITS, address, _MAX_HITS);

    // The count covers all stations and callers together, and a request arriving when it equals
    // MAX_PENDING is already refused.
    auto pending = state.platform().q1("SELECT count(*) AS n FROM premises_requests WHERE status = 'pending'");
    if (pending && (*pending)["n"].get<std::int64_t>() >= MAX_PENDING)
        throw Deny("Requests are temporarily full. Contact headquarters.", 503);

    const std::string tid = _tid("premreq");
    const std::string secret = _secret();
    const std::string words = read_back_words();
    // No status is named, so the column's default supplies it; the "pending" in the answer below
    // relies on that default.
    state.platform().q(
        "INSERT INTO premises_requests (request_tid, secret_hash, officer_name, officer_phone, station_code, "
        "officer_role, computer_name, read_back, created_ip) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
        {tid, _sha(secret), name, phone, station_code, _clean(member("officer_role"), 60),
         _clean(member("computer_name"), 60), words, address});
    // The plain secret leaves the server in this answer alone. A caller who loses it can neither
    // poll nor link this request.
    return web::Response::json(201, Json{{"ok", true},
                                         {"request_tid", tid},
                                         {"request_secret", secret},
                                         {"read_back", words},
                                         {"status", "pending"}});
}

web::Response request_status(PremisesState& state, web::Request& request, const std::string& tid) {
    // A missing header becomes an empty secret, which _own_request refuses.
    const std::string secret = request.header("X-Request-Secret").value_or("");
    return web::Response::json(200, _public_view(_own_request(state, tid, secret)));
}

web::Response link(PremisesState& state, web::Request& request) {
    const Json body = _body(request);
    // Runs before any lookup, so guesses at the secret as well as at the code pass through it. It
    // has its own counter, apart from that of create_request.
    _throttle(state, state._LINK_HITS, _client(request), LINK_MAX_HITS);

    const std::string tid = _text_member(body, "request_tid");
    const sql::PgRow row = _own_request(state, tid, _text_member(body, "request_secret"));
    refuse_by_status(row);

    const Json code = body.contains("code") ? body["code"] : Json(nullptr);
    // The request id goes into the hash with the code, so the hash must be computed with the same
    // id as at approval.
    const std::string hash = _code_hash(tid, code);
    if (!_same(hash, _text(row, "code_hash"))) {
        // Counted, and the fifth cancels, only while the request is still approved: a link that
        // won meanwhile stays linked with its computer.
        auto counted = state.platform().q1(
            "UPDATE premises_requests SET code_attempts = code_attempts + 1, "
            "status = CASE WHEN code_attempts + 1 >= $2 THEN 'expired' ELSE status END, "
            "code_hash = CASE WHEN code_attempts + 1 >= $2 THEN NULL ELSE code_hash END "
            "WHERE request_tid = $1 AND status = 'approved' RETURNING code_attempts",
            {tid, CODE_TRIES});
        // No row came back, so the request stopped being approved after it was read. The reread
        // gives the caller the actual reason; the last refusal covers a row that is gone or
        // approved again.
        if (!counted) {
            if (auto now = read_request(state, tid)) refuse_by_status(*now);
            throw Deny("Not approved yet. Wait for the admin.", 409);
        }
        // RETURNING gives the raised count: with a limit of five, a second wrong code returns 2
        // and reports 3 tries left, and the fifth returns 5 and cancels.
        const std::int64_t n = (*counted)["code_attempts"].get<std::int64_t>();
        if (n >= CODE_TRIES)
            throw Deny("Too many wrong codes. The code was cancelled; ask the admin for a new one.", 403);
        throw Deny("That code is not right. " + std::to_string(CODE_TRIES - n) + " tries left.", 403);
    }

    const std::string station_tid = _text(row, "station_tid");
    std::optional<StationRow> station;
    if (!station_tid.empty()) station = state.registry().get_by_tid(station_tid);
    // Checked before the transaction, so an inactive station refuses the link without using up the
    // code.
    if (!station || station->status != "active")
        throw Deny("That polling station is not active. Tell headquarters.", 409);

    const std::string computer_tid = _tid("computer");
    const std::string key_secret = _secret();
    // Both statements share one transaction, so a request isn't marked linked without its computer
    // row.
    state.platform().tx([&](sql::PgConnection& c) {
        // Only the code just checked, on a request still approved, links.
        auto changed = c.one(
            "UPDATE premises_requests SET status = 'linked', code_hash = NULL, linked_at = now(), computer_tid = $2 "
            "WHERE request_tid = $1 AND status = 'approved' AND code_hash = $3 RETURNING request_tid",
            {tid, computer_tid, hash});
        // Of two callers with the right code, the second finds the row already linked and changes
        // nothing. A code replaced since the read ends here too, because its hash differs.
        if (!changed) throw Deny("This code was just used.", 409);
        c.exec(
            "INSERT INTO premises_computers (computer_tid, station_tid, request_tid, name, officer_name, "
            "officer_phone, token_hash, approved_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
            {computer_tid, station->station_tid, tid, _text(row, "computer_name"), _text(row, "officer_name"),
             _text(row, "officer_phone"), _sha(key_secret), row["decided_by"].is_string() ? row["decided_by"].get<std::string>() : std::optional<std::string>()});
    });

    Json out = _addresses(station->code);
    out["ok"] = true;
    out["computer_tid"] = computer_tid;
    // The part after the dot is stored as a hash only, so this answer is the one chance to save
    // the key.
    out["computer_key"] = computer_tid + "." + key_secret;
    out["station"] = Json{{"code", station->code}, {"name", station->name}};
    out["campaign"] = _campaign_name(state, *station);
    return web::Response::json(200, out);
}

}  // namespace canvass::store::premises_link
