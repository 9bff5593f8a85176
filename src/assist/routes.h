// The language-model routes on canvassing.db (/api/ai): whether texts are on, a canvasser's
// "where should I start?" and the supervisor's end-of-day note. They read and never write.
#pragma once
#include "sql/db.h"
#include "web/app.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::assist {

// A new connection to the program's canvassing.db; the caller closes it.
sql::Db _db(runtime::Context& ctx);

// GET /status for any signed-in role (else 401 "Sign in required").
web::Response status(runtime::Context& ctx, web::Request& request);
// GET /briefing for canvassers (else 403 "Canvassers only"): his assigned walklists his region
// allows, ranked, with the text. A user_id that is not a JSON integer reads no walklists.
web::Response briefing(runtime::Context& ctx, web::Request& request);
// GET /summary for admins (else 403 "Admin only"), over every walklist or those of
// `campaign_id`; knocks of the last 24 hours count from the context clock's time a day ago.
web::Response summary(runtime::Context& ctx, web::Request& request);

// The group "ai" at /api/ai with the three routes.
web::RouteGroup ai_bp(runtime::Context& ctx);

}  // namespace canvass::assist
