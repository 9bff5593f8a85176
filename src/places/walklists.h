// "My area" walklists: a canvasser (or an admin) names an area and a point, stops are laid along
// the walkable streets around it and stored as doors with a placeholder voter; walking it, the
// real doors are added one by one. Limits keep one phone from flooding the database.
#pragma once
#include <cstddef>

#include "runtime/context.h"
#include "web/http.h"

namespace canvass::places {

inline constexpr std::size_t kAreaNameChars = 60;
inline constexpr std::size_t kStreetChars = 80;
inline constexpr std::size_t kVoterNameChars = 80;

// POST /api/places/walklist {name, lat, lng, radius_m?, campaign_id? (admins)}
web::Response make_walklist(runtime::Context& ctx, web::Request& request);
// POST /api/walklists/<int:wid>/doors {lat, lng, street?, voter_name?}
web::Response add_door(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::places
