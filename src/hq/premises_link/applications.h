// Volunteer applications relayed by a linked station computer: the station's three calls
// (submit, status, activation with the one-time code) and the admins' list, approval with a
// new activation code after the phone call, and rejection.
#pragma once
#include <string>

#include "hq/premises_link/common.h"

namespace canvass::store::premises_link {

inline constexpr std::int64_t APP_DEFAULT_TTL = 2880;  // activation code lifetime, minutes
inline constexpr std::int64_t APP_MAX_TTL = 10080;

// The caller's own application (with `expires_epoch`, the code's end in Unix seconds); an
// unsafe identifier, a missing row and another computer's row are all 404 "not found".
sql::PgRow _app_of(PremisesState& state, const sql::PgRow& computer, const Json& registration_tid);
// The application named in an admin path with its station's `station_campaign_tid`; 404
// "Unknown application" for an unsafe identifier or no such row.
sql::PgRow _app_load(PremisesState& state, const std::string& reg);

// POST /api/v2/premises/applications
web::Response app_submit(PremisesState& state, web::Request& request);
// GET /api/v2/premises/applications/status?registration_tid=
web::Response app_status(PremisesState& state, web::Request& request);
// POST /api/v2/premises/applications/activate
web::Response app_activate(PremisesState& state, web::Request& request);

// GET /api/v2/admin/premises/applications?status=
web::Response admin_applications(PremisesState& state, web::Request& request);
// POST /api/v2/admin/premises/applications/<reg>/approve
web::Response admin_app_approve(PremisesState& state, web::Request& request, const std::string& reg);
// POST /api/v2/admin/premises/applications/<reg>/reject
web::Response admin_app_reject(PremisesState& state, web::Request& request, const std::string& reg);

}  // namespace canvass::store::premises_link
