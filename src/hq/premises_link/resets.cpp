/*
 * Gives admins the canvasser roster, a password reset and a view of the command queue. No password
 * is changed here: admin_reset_password inserts a premises_commands row addressed to one computer,
 * and admin_commands shows that row's status and result. Each handler checks the admin role before
 * it touches the database.
 */
#include "hq/premises_link/resets.h"

#include "core/crypto.h"
#include "platform/database/platform_db.h"

namespace canvass::store::premises_link {

namespace {

// The payload column is left out on purpose to keep password hashes out of the command list.
const std::vector<std::string> kCommandCols = {"command_tid", "kind", "label", "status", "created_at", "applied_at",
                                               "result"};
const std::vector<std::string> kCommandTimes = {"created_at", "applied_at"};

}  // namespace

// A station whose computers are all inactive is still listed, with a count of 0; a reset for its
// canvassers is refused with 409. The limit cuts after sorting, so rows beyond 1000 are lost from
// the highest station codes.
web::Response admin_canvassers(PremisesState& state, web::Request& request) {
    field::_need(request, {"admin"});
    ready(state);
    // Stations that ever had a computer; `computers` counts the active ones.
    const auto rows = state.platform().q(
        "SELECT f.canvasser_tid, f.username, f.full_name, s.code AS station_code, s.name AS station_name, "
        "(SELECT count(*) FROM premises_computers a WHERE a.station_tid = f.station_tid AND a.status = 'active') "
        "AS computers FROM field_canvassers f JOIN polling_stations s ON s.station_tid = f.station_tid "
        "WHERE EXISTS (SELECT 1 FROM premises_computers p WHERE p.station_tid = f.station_tid) "
        "ORDER BY s.code, f.full_name, f.canvasser_tid LIMIT 1000");
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(r);
    return web::Response::json(200, out);
}

web::Response admin_reset_password(PremisesState& state, web::Request& request, const std::string& tid) {
    field::_need(request, {"admin"});
    ready(state);
    const Json body = _body(request);
    auto verified = body.find("identity_verified");
    // Only a JSON true passes; a missing member, 1 or the text "true" is refused.
    if (verified == body.end() || !verified->is_boolean() || !verified->get<bool>())
        throw Deny("Confirm you phoned the canvasser and checked it is them.", 400);

    std::optional<sql::PgRow> canvasser;
    if (_SAFE_ID(tid))
        canvasser = state.platform().q1(
            "SELECT canvasser_tid, username, station_tid FROM field_canvassers WHERE canvasser_tid = $1", {tid});
    if (!canvasser) throw Deny("Unknown canvasser", 404);
    const std::string station_tid = _text(*canvasser, "station_tid");
    // A single computer receives the command, the newest active one; the id settles equal creation
    // times.
    auto computer = state.platform().q1(
        "SELECT computer_tid FROM premises_computers WHERE station_tid = $1 AND status = 'active' "
        "ORDER BY created_at DESC, computer_tid DESC LIMIT 1",
        {station_tid});
    if (!computer) throw Deny("This station has no connected computer to carry out the reset.", 409);

    // The plain password exists in this call and its answer only. The queued payload carries the
    // Argon2 hash, so the admin has to pass the password on from the answer.
    const std::string temp_password = core::random_choice(_PW_ALPHA, 8);
    const std::string command_tid = _tid("command");
    const std::string username = _text(*canvasser, "username");
    const Json payload{{"canvasser_tid", tid}, {"pass_hash", core::argon2id_hash(temp_password)}};
    state.platform().q(
        "INSERT INTO premises_commands (command_tid, computer_tid, station_tid, kind, label, payload, created_by) "
        "VALUES ($1, $2, $3, 'set_password', $4, $5::jsonb, $6)",
        {command_tid, _text(*computer, "computer_tid"), station_tid, "Password reset for " + username,
         payload.dump(), _admin_tid(request)});
    // The command_tid lets the admin find this reset again in the list from admin_commands.
    return web::Response::json(200, Json{{"ok", true},
                                         {"temp_password", temp_password},
                                         {"command_tid", command_tid},
                                         {"username", username}});
}

web::Response admin_commands(PremisesState& state, web::Request& request) {
    field::_need(request, {"admin"});
    ready(state);
    // Newest first, so once more than 100 commands exist the oldest drop out of view though their
    // rows remain.
    const auto rows = state.platform().q("SELECT " + _cols(kCommandCols, kCommandTimes, "c") +
                                         ", s.code AS station_code FROM premises_commands c "
                                         "JOIN polling_stations s ON s.station_tid = c.station_tid "
                                         "ORDER BY c.created_at DESC, c.command_tid DESC LIMIT 100");
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(_row(r, kCommandTimes));
    return web::Response::json(200, out);
}

}  // namespace canvass::store::premises_link
