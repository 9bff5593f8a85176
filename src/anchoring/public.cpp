/*
 * Serves the read side: elections, totals, station details, photos and checks against the chain,
 * without asking for a role. Results and station states are computed from the current rows by
 * rollup and station_state at each request. verify accepts either a ready hash or the values to
 * build one from, and looks for it among the anchored submissions. The chain handlers pass on what
 * the chain returns and turn its exceptions into 503. None of the handlers writes to the database.
 */
#include "anchoring/public.h"

#include <fcntl.h>
#include <unistd.h>

#include "anchoring/agreement.h"
#include "anchoring/anchoring.h"
#include "anchoring/elections.h"
#include "anchoring/records.h"
#include "anchoring/submissions.h"
#include "core/json_text.h"
#include "sql/row_json.h"
#include "web/files.h"

namespace canvass::anchoring {
namespace {

// Differs from the message for writes, since a read has nothing to record.
constexpr const char* kChainDownRead = "Chain unreachable; try again";

}  // namespace

// Newest first by id, with the stored candidate text parsed into a list.
web::Response list_elections(runtime::Context& ctx, web::Request&) {
    auto c = db(ctx);
    Json out = Json::array();
    for (const auto& row : c.query("SELECT id, name, status, candidates FROM anchor_elections ORDER BY id DESC")) {
        out.push_back({{"id", row["id"].as_int()},
                       {"name", row["name"].as_text()},
                       {"status", row["status"].as_text()},
                       {"candidates", Json::parse(row["candidates"].as_text())}});
    }
    return web::Response::json(200, out);
}

// Works in any status, so before finalisation the totals can still change between two calls.
web::Response results(runtime::Context& ctx, web::Request& request) {
    auto c = db(ctx);
    const auto el = _election(c, request.int_arg("eid"));
    if (!el) return _err("No such election", 404);
    return web::Response::json(200, rollup(c, *el));
}

// Shows one station's computed state with its submissions and disputes. Submissions still waiting
// for the chain are included, with a null tx_id.
web::Response station_detail(runtime::Context& ctx, web::Request& request) {
    auto c = db(ctx);
    const auto st = c.one("SELECT * FROM anchor_stations WHERE id=?", {request.int_arg("sid")});
    if (!st) return _err("No such station", 404);
    const auto el = _election(c, (*st)["election_id"].as_int());
    const std::int64_t sid = (*st)["id"].as_int();
    Json submissions = Json::array(), disputes = Json::array();
    // rowid settles the order of submissions that share a received_at.
    for (const auto& row : c.query(
             "SELECT client_id, result_hash, submission_hash, key_id, photo_hash, captured_at, received_at, tx_id, seq, "
             "core_json FROM anchor_submissions WHERE station_id=? ORDER BY received_at, rowid",
             {sid})) {
        Json entry = sql::row_json(row);
        // The full stored core is dropped and only its counts are passed on, as parsed JSON.
        entry.erase("core_json");
        entry["counts"] = Json::parse(row["core_json"].as_text())["counts"];
        submissions.push_back(std::move(entry));
    }
    for (const auto& row : c.query(
             "SELECT id, reason, status, accepted_hash, tx_id, resolution_tx, created_at FROM anchor_disputes "
             "WHERE station_id=? ORDER BY id",
             {sid})) {
        disputes.push_back(sql::row_json(row));
    }
    return web::Response::json(
        200, {{"state", station_state(c, *st, *el)}, {"submissions", submissions}, {"disputes", disputes}});
}

// Tells a caller whether a result was anchored for a station and whether it is the official one.
web::Response verify(runtime::Context& ctx, web::Request& request) {
    const Json body = read_body(request);
    auto c = db(ctx);
    const auto station_id = body.contains("station_id") ? json_int(body["station_id"]) : std::nullopt;
    const auto st = station_id ? c.one("SELECT * FROM anchor_stations WHERE id=?", {*station_id}) : std::nullopt;
    if (!st) return _err("No such station", 404);
    const auto el = _election(c, (*st)["election_id"].as_int());
    const std::int64_t sid = (*st)["id"].as_int();
    std::string result_hash = text_form(body.value("result_hash", Json()));
    // A hash sent by the caller is used as it stands. Without one, the core is built from the body
    // for this election and station and then hashed; values that do not form a core give a 400
    // with the builder's message.
    if (result_hash.empty()) {
        const auto built = build_core(*el, sid, body);
        if (!built.core) return _err(built.message, 400);
        result_hash = result_hash_of(*built.core);
    }
    const Json state = station_state(c, *st, *el);
    Json txs = Json::array();
    // Pending submissions are left out: with three matching rows of which two have a tx_id,
    // attestations is 2 and anchored is true.
    for (const auto& row : c.query(
             "SELECT tx_id, seq, key_id FROM anchor_submissions WHERE station_id=? AND result_hash=? AND tx_id IS NOT NULL "
             "ORDER BY seq",
             {sid, result_hash})) {
        txs.push_back(sql::row_json(row));
    }
    // anchored and official are independent: a hash can be on the chain while the station's
    // official result is another one.
    return web::Response::json(200, {{"result_hash", result_hash},
                                     {"anchored", !txs.empty()},
                                     {"attestations", txs.size()},
                                     {"official", state["official_hash"] == result_hash},
                                     {"station_status", state["status"]},
                                     {"txs", txs}});
}

// A report is answered with 200 whatever it says, so callers must read its content; 503 means that
// no report could be made.
web::Response chain_verify(runtime::Context& ctx, web::Request&) {
    Json report;
    try {
        report = get_chain(ctx)->verify();
    } catch (const std::exception&) {
        return _err(kChainDownRead, 503);
    }
    return web::Response::json(200, report);
}

web::Response chain_tx(runtime::Context& ctx, web::Request& request) {
    std::optional<Json> tx;
    try {
        tx = get_chain(ctx)->get(request.view_args.at("tx_id"));
    } catch (const std::exception&) {
        return _err(kChainDownRead, 503);
    }
    // An empty optional and a JSON value that counts as false both mean that the id is unknown.
    if (!tx || !core::truthy(*tx)) return _err("Unknown transaction", 404);
    return web::Response::json(200, *tx);
}

// Serves a photo stored under its hash as the file name. With no extension to go by, the type is
// read from the content.
web::Response photo(runtime::Context& ctx, web::Request& request) {
    const std::string& h = request.view_args.at("h");
    // h comes from the URL and becomes a file name, so its form is checked before it is joined to
    // the directory.
    if (!is_hash_text(h)) return _err("Bad hash", 400);
    const auto path = PHOTO_DIR(ctx) / h;
    std::error_code ec;
    // The overload with an error code returns false on a file-system error instead of throwing, so
    // that also ends in a 404.
    if (!std::filesystem::is_regular_file(path, ec)) return _err("No such photo", 404);
    // Starts as zeros so that a failed open or an empty read still leaves defined bytes to
    // compare.
    unsigned char head[3] = {0, 0, 0};
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::read(fd, head, sizeof head);
        ::close(fd);
    }
    web::FileOptions opts;
    // FF D8 FF opens a JPEG file; anything else is labelled PNG.
    opts.content_type = head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF ? "image/jpeg" : "image/png";
    web::Response r = web::send_file(request, PHOTO_DIR(ctx), h, opts);
    // The file may vanish between the check above and the sending, and the answer then stays the
    // same.
    if (r.status == 404) return _err("No such photo", 404);
    // Tells browsers to keep to the declared type instead of guessing one from the content.
    r.headers.set("X-Content-Type-Options", "nosniff");
    return r;
}

}  // namespace canvass::anchoring
