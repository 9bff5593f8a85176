// The field sync's route group under /api/sync: status, send-now, check, back-fill, retry,
// prune, queue, pull and device revocation, each behind its access check.
#pragma once
#include "runtime/context.h"
#include "web/app.h"

namespace canvass::fieldsync {

web::RouteGroup sync_bp(runtime::Context& ctx);

}  // namespace canvass::fieldsync
