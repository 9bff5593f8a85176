/*
 * Takes an agent's signed count from request to stored row and answers with a receipt. submit
 * checks the agent, station, assignment and key, rebuilds the hashes from the body, and tests the
 * signature before it looks for an earlier submission with the same client_id. A new one has its
 * photo written, its row inserted and committed, and then flush_pending run; a repeat skips to
 * flush_pending. Both end in _receipt, which reads the row back from the table, so the answer
 * shows what is stored after the flush.
 */
#include "anchoring/submissions.h"

#include <filesystem>

#include "anchoring/agreement.h"
#include "anchoring/anchoring.h"
#include "anchoring/elections.h"
#include "anchoring/flush.h"
#include "anchoring/records.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/log.h"
#include "sql/row_json.h"

namespace canvass::anchoring {
namespace {

constexpr const char* kUsed = "client_id already used for a different submission";
// Used by the early status test and by the guarded insert, so a submission overtaken by a close
// gets the same answer as one that came late.
constexpr const char* kClosed = "Submissions are closed for this election";

// Looks at the opening bytes only; the rest of the image is not decoded.
bool jpeg_or_png(std::string_view bytes) {
    return bytes.starts_with("\xFF\xD8\xFF") || bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8));
}

// The answer to a client_id already stored: the same agent's same submission is a repeat.
std::optional<web::Response> repeat_answer(runtime::Context& ctx, sql::Db& c, const std::string& client_id,
                                           std::int64_t agent, const std::string& submission_hash, const sql::Row& st,
                                           const sql::Row& el) {
    const auto stored = c.one("SELECT canvasser_id, submission_hash FROM anchor_submissions WHERE client_id=?", {client_id});
    if (!stored) return std::nullopt;
    // The hash covers the count, photo_hash, client_id and captured_at, so resending with just a
    // new captured_at is a 409. The signature is not compared, since signing the same text again
    // with ECDSA can give different bytes.
    if ((*stored)["submission_hash"].as_text() != submission_hash || (*stored)["canvasser_id"].as_int() != agent) {
        return _err(kUsed, 409);
    }
    flush_pending(ctx, c);
    return web::Response::json(200, _receipt(c, client_id, st, el, true));
}

}  // namespace

std::string text_form(const web::Json& v) {
    if (!core::truthy(v)) return "";
    if (v.is_string()) return v.get<std::string>();
    // Canonical text, so the same value gives the same string, and so the same submission hash,
    // each time it is sent.
    return canon(v);
}

web::Json _receipt(sql::Db& c, const std::string& cid, const sql::Row& st, const sql::Row& el, bool duplicate) {
    // The submission is read afresh, but st and el are the rows the caller read earlier.
    const auto row = c.one("SELECT * FROM anchor_submissions WHERE client_id=?", {cid});
    if (!row) throw std::runtime_error("the submission " + cid + " is not stored");
    // A null tx_id is reported as null with anchored false; anchored turns true only for text that
    // is not empty.
    const auto& tx = (*row)["tx_id"];
    return {{"client_id", cid},
            {"duplicate", duplicate},
            {"result_hash", (*row)["result_hash"].as_text()},
            {"submission_hash", (*row)["submission_hash"].as_text()},
            {"tx_id", sql::value_json(tx)},
            {"seq", sql::value_json((*row)["seq"])},
            {"anchored", tx.is_text() && !tx.as_text().empty()},
            {"station_status", station_state(c, st, el)["status"]}};
}

web::Response submit(runtime::Context& ctx, web::Request& request) {
    const auto agent = _agent(request);
    if (!agent) return _err("Only a signed-in agent can submit a result", 403);
    const Json body = read_body(request);

    const Json client_json = body.contains("client_id") ? body["client_id"] : Json("");
    if (!client_json.is_string() || !CLIENT_ID_RE(client_json.get_ref<const std::string&>())) {
        return _err("client_id must be 8-80 letters, digits, - or _", 400);
    }
    const std::string client_id = client_json.get<std::string>();

    auto c = db(ctx);
    const auto station_id = body.contains("station_id") ? json_int(body["station_id"]) : std::nullopt;
    const auto st = station_id ? c.one("SELECT * FROM anchor_stations WHERE id=?", {*station_id}) : std::nullopt;
    // A station_id that is absent, not an integer or unknown ends in this one 404.
    if (!st) return _err("No such station", 404);
    const auto el = _election(c, (*st)["election_id"].as_int());
    // A station row without its election is broken data, not a bad request, hence an exception
    // rather than a 4xx answer.
    if (!el) throw std::runtime_error("a station's election is missing");
    const std::int64_t sid = (*st)["id"].as_int();

    if (!c.one("SELECT 1 FROM anchor_assignments WHERE station_id=? AND canvasser_id=?", {sid, *agent})) {
        return _err("You are not assigned to this station", 403);
    }
    const auto key_id = body.contains("key_id") ? json_int(body["key_id"]) : std::nullopt;
    // Looked up by id and agent together, so another agent's key gets the same 403 as one that
    // does not exist.
    const auto key = key_id ? c.one("SELECT * FROM anchor_keys WHERE id=? AND canvasser_id=?", {*key_id, *agent}) : std::nullopt;
    if (!key || (*key)["status"].as_text() != "approved") return _err("Your signing key is not approved", 403);

    const auto built = build_core(*el, sid, body);
    if (!built.core) return _err(built.message, 400);
    // An absent member and a null one give the same text here, so both are signed alike.
    const std::string photo_hash = text_form(body.value("photo_hash", Json()));
    const std::string captured_at = text_form(body.value("captured_at", Json()));
    const std::string result_hash = result_hash_of(*built.core);
    const std::string submission_hash = submission_hash_of(result_hash, photo_hash, client_id, captured_at);

    const Json signature = body.contains("signature") ? body["signature"] : Json("");
    // The message is the hash's 64 hex characters as text, not its 32 bytes. The server computed
    // it from the body, so a count altered after signing fails here.
    if (!verify_sig((*key)["public_key"].as_text(), submission_hash, signature)) {
        return _err("Signature does not match this submission", 400);
    }
    // Before the open test, so an agent who missed the first answer still gets a receipt after the
    // election closes. The checks above apply to repeats too: one sent with a key no longer
    // approved gets 403.
    if (auto answer = repeat_answer(ctx, c, client_id, *agent, submission_hash, *st, *el)) return std::move(*answer);
    if ((*el)["status"].as_text() != "open") return _err(kClosed, 409);

    const Json photo_b64 = body.value("photo_b64", Json());
    // A photo_hash sent without photo bytes passes and is stored as signed.
    if (!photo_hash.empty() && core::truthy(photo_b64)) {
        const auto bytes = photo_b64.is_string() ? core::base64_decode(photo_b64.get_ref<const std::string&>()) : std::nullopt;
        if (!bytes) return _err("photo_b64 is not valid base64", 400);
        // The limit applies to the decoded bytes, not to the longer base64 text.
        if (bytes->size() > MAX_PHOTO) return _err("photo too large (3 MB max)", 413);
        if (sha(*bytes) != photo_hash) return _err("photo does not match photo_hash", 400);
        if (!jpeg_or_png(*bytes)) return _err("photo must be JPEG or PNG", 400);
        // Written whole or not at all (a temporary file renamed onto the hash), under a name that
        // is 64 lowercase hex characters whatever the checks above proved.
        try {
            if (!is_hash_text(photo_hash)) throw std::runtime_error("not a hash name");
            std::filesystem::create_directories(PHOTO_DIR(ctx));
            // Done before the insert, so a failed write leaves no row behind. If the insert fails
            // instead, the file stays, and a resend writes the same bytes under the same name.
            core::write_private_atomic(PHOTO_DIR(ctx) / photo_hash, *bytes);
        } catch (const std::exception& e) {
            ctx.log_every().warning("anchoring-photo", std::string("A count-sheet photo could not be stored: ") + e.what());
            return _err("The photo could not be stored. Send the submission again.", 503);
        }
    }

    try {
        // Stored only while the election is still open: a close (and a finalising after it) that
        // committed since the test above would otherwise be followed by a count that its totals,
        // already anchored, do not hold.
        const auto stored = c.execute(
            "INSERT INTO anchor_submissions (client_id, election_id, station_id, canvasser_id, key_id, result_hash, "
            "submission_hash, core_json, photo_hash, captured_at, signature, received_at) "
            "SELECT ?,?,?,?,?,?,?,?,?,?,?,? WHERE EXISTS (SELECT 1 FROM anchor_elections WHERE id=? AND status='open')",
            {client_id, (*el)["id"].as_int(), sid, *agent, *key_id, result_hash, submission_hash, canon(*built.core),
             photo_hash, captured_at, signature.get<std::string>(), _now(ctx), (*el)["id"].as_int()});
        // No row means the EXISTS test found the election no longer open.
        if (stored.rowcount == 0) {
            c.rollback();
            return _err(kClosed, 409);
        }
        c.commit();
    } catch (const sql::Error& e) {
        if (e.kind != sql::ErrorKind::unique) throw;
        // Ends the failed transaction before the table is read again.
        c.rollback();
        // Another request stored this client_id since the repeat test: answer as that test would.
        if (auto answer = repeat_answer(ctx, c, client_id, *agent, submission_hash, *st, *el)) return std::move(*answer);
        // No row has this client_id, so the unique error has some other cause and is passed on.
        throw;
    }
    // Runs after the commit, so an error here does not lose the submission; a resend then takes
    // the repeat path.
    flush_pending(ctx, c);
    return web::Response::json(201, _receipt(c, client_id, *st, *el));
}

}  // namespace canvass::anchoring
