// The premises route group ("premises", no prefix): every route of the link in its fixed order,
// with the group's refusal handlers and the platform rule.
#pragma once
#include "web/app.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store::premises_link {

web::RouteGroup make_premises_bp(runtime::Context& ctx);

}  // namespace canvass::store::premises_link
