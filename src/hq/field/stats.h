// GET /api/v2/stats: knocks per result and walked-distance credits per canvasser of a station.
#pragma once
#include "hq/field/frame.h"

namespace canvass::store::field {

web::Response stats(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::store::field
