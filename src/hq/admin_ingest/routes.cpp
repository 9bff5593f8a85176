/*
 * Builds the admin route group of the platform copy: two POST handlers that run copy work on
 * request, next to the progress and dashboard routes. Both handlers check the admin first, then
 * the station reference, then look the station up in the Registry, and run one station's work
 * through _locked. The AdminIngest state is put on the Context before the routes that depend on it
 * are added.
 */
#include "runtime/context.h"
#include "hq/admin_ingest/admin_ingest.h"
#include "hq/admin_ingest/dashboards.h"
#include "hq/admin_ingest/readers.h"
#include "hq/admin_ingest/state.h"
#include "platform/security/admin_group.h"

namespace canvass::store::admin_ingest {
namespace {

using web::Request;
using web::Response;

Response sync_now(runtime::Context& ctx, Request& request) {
    if (!security::_admin(request)) return security::_deny();
    auto ref = station_ref(request);
    if (ref.refused) return std::move(*ref.refused);
    // Without a station the sweep answers, and no station lock is taken here.
    if (!ref.ref) return Response::json(sweep(ctx));
    const auto row = ctx.state<Registry>().resolve(*ref.ref);
    if (!row) return Response::error(404, "Unknown polling station");
    return Response::json(_locked(ctx, *row, [&] { return drain_all(ctx, *row); }));
}

Response backfill_now(runtime::Context& ctx, Request& request) {
    if (!security::_admin(request)) return security::_deny();
    auto ref = station_ref(request);
    if (ref.refused) return std::move(*ref.refused);
    std::optional<StationRow> row;
    if (ref.ref) row = ctx.state<Registry>().resolve(*ref.ref);
    // A missing reference and one the registry does not know both end here, since a backfill needs
    // one station.
    if (!row) return Response::error(400, "Name the station");
    return Response::json(_locked(ctx, *row, [&] { return backfill(ctx, *row); }));
}

}  // namespace

web::RouteGroup make_admin_bp(runtime::Context& ctx, std::shared_ptr<Platform> platform) {
    if (!ctx.find_state<AdminIngest>()) ctx.emplace_state<AdminIngest>(std::move(platform));
    // The group, with the shared 503 answer to a platform database that cannot be used.
    web::RouteGroup bp = security::make_admin_bp();
    // The handlers keep this pointer, so the Context must outlive the returned group.
    runtime::Context* c = &ctx;
    add_progress_routes(bp, ctx);
    bp.route("/sync", {"POST"}, [c](Request& r) { return sync_now(*c, r); }, "sync_now");
    bp.route("/backfill", {"POST"}, [c](Request& r) { return backfill_now(*c, r); }, "backfill_now");
    add_dashboard_routes(bp, ctx);
    return bp;
}

}  // namespace canvass::store::admin_ingest
