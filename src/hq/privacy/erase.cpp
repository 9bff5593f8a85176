// Erasing one voter of one polling station: first in the station's own database (one atomic
// batch), then in the admin copy (one transaction). Safe to repeat.
#include "core/log.h"
#include "core/text.h"
#include "runtime/context.h"
#include "hq/admin_ingest/state.h"
#include "hq/field/frame.h"
#include "platform/database/platform_db.h"
#include "hq/privacy/privacy.h"

namespace canvass::store::privacy {
namespace {

constexpr const char* kNotCopied =
    "The station was erased but Postgres was unreachable, so the admin copy was NOT. Run this again when it is back.";

std::int64_t count_of(const std::optional<sql::Value>& v) { return v && !v->is_null() ? v->as_int() : 0; }

}  // namespace

web::Response erase_voter(runtime::Context& ctx, web::Request& request) {
    using field::Deny;
    field::_need(request, {"admin"});
    const Json body = field::_object_body(request);
    auto [row, db] = field::_station(ctx, request);
    const std::string tid = _clean(body.value("voter_tid", Json()), 80);
    if (tid.empty()) throw Deny("Name the voter (\"voter_tid\").", 400);
    const std::string reason = _clean(body.value("reason", Json()), 200);
    if (core::code_points(reason) < 5)
        throw Deny("Say why (for example: 'request from the data subject, 12 Nov'). It goes in the audit trail.", 400);
    // The reason reaches the audit trail through the request summary; nothing else uses it.
    const Row voter = _load(*db, tid);
    const sql::Value id = voter["id"];
    const sql::Value aid = voter["aid"];

    // The door's text goes only when nobody else, erased or not, is recorded there, and only
    // when its row still exists.
    const bool address_erased =
        !aid.is_null() &&
        count_of(db->scalar("SELECT COUNT(*) FROM voters WHERE address_id = ? AND voter_tid != ?", {aid, tid})) == 0;
    std::vector<Statement> statements = {
        {"UPDATE voters SET full_name = ?, age = 0, is_priority = 0 WHERE voter_tid = ?", {ERASED, tid}},
        {"UPDATE canvass_results SET notes = '' WHERE voter_id = ?", {id}},
    };
    if (address_erased)
        statements.push_back({"UPDATE addresses SET street = ?, city = '', lat = 0, lng = 0 WHERE id = ?", {ERASED, aid}});
    const std::int64_t notes_cleared =
        count_of(db->scalar("SELECT COUNT(*) FROM canvass_results WHERE voter_id = ? AND notes != ''", {id}));
    db->batch(statements);

    Json out = {{"ok", true}, {"voter_erased", true}, {"notes_cleared", notes_cleared},
                {"address_erased", address_erased}, {"note", _LIMITATIONS}};
    try {
        Platform& platform = admin_ingest::platform_of(ctx);
        platform.platform_ready();
        const std::int64_t updated = platform.tx([&](sql::PgConnection& c) {
            return c.exec("UPDATE field_results SET voter_name = $1, notes = '', "
                          "street = CASE WHEN $2 THEN $3 ELSE street END, "
                          "lat = CASE WHEN $4 THEN NULL ELSE lat END, lng = CASE WHEN $5 THEN NULL ELSE lng END "
                          "WHERE voter_tid = $6 AND station_tid = $7",
                          {ERASED, address_erased, ERASED, address_erased, address_erased, tid, row.station_tid})
                .affected;
        });
        out["partial"] = false;
        out["admin_copy_updated"] = updated;
    } catch (const std::exception& e) {
        // The station's erasure stands; the answer says the copy is still to do.
        core::warning(std::string("privacy: a voter was erased in station ") + row.code +
                      " but not in the admin copy: " + e.what());
        out["partial"] = true;
        out["admin_copy_updated"] = nullptr;
        out["warning"] = kNotCopied;
    }
    return web::Response::json(out);
}

}  // namespace canvass::store::privacy
