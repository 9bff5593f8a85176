#include "hq/headquarters.h"

#include "runtime/context.h"
#include "hq/admin_ingest/admin_ingest.h"
#include "hq/field/frame.h"
#include "hq/field/knocks.h"
#include "hq/field/sign_in.h"
#include "hq/planning/bulk.h"
#include "hq/planning/imports.h"
#include "platform/database/platform_db.h"
#include "hq/premises_link/routes.h"
#include "hq/privacy/privacy.h"
#include "hq/quality/quality.h"
#include "hq/registrations/pending_hint.h"
#include "hq/registrations/registrations.h"
#include "hq/scripts/scripts.h"
#include "platform/security/admin_group.h"
#include "platform/security/audit.h"
#include "platform/registry/registry.h"
#include "platform/registry/routes.h"
#include "hq/station_mode/compat.h"
#include "platform/stations/station_cache.h"
#include "hq/station_sync/station_sync.h"
#include "web/app.h"

namespace canvass::store {

Headquarters load_headquarters(runtime::Context& ctx) {
    Headquarters hq;
    hq.platform = std::make_shared<Platform>(ctx.clock());
    // The cache of open station databases, with the station database settings read once here.
    auto& station_cache = ctx.emplace_state<StationCache>(ctx.clock(), read_station_db_settings());
    // The registry of polling stations: lookups with the local copy, and each station's database.
    ctx.emplace_state<Registry>(hq.platform, station_cache, ctx.program_dir());
    // Each module of the headquarters part takes its place here, in this order: the registry
    // (stations_bp), the field API v2 (field_bp), registrations, imports, scripts and bulk tools
    // (routes on field_bp), the admin copy (admin_bp), the premises link (premises_bp), quality
    // flags and the audit listing (routes on admin_bp), privacy (routes on field_bp), station
    // sync (sync_stations_bp, start_station_sync). A group exists before anything attaches to it.
    hq.stations_bp = std::make_shared<web::RouteGroup>(make_stations_bp(ctx));
    hq.field_bp = std::make_shared<web::RouteGroup>(field::make_field_bp(ctx));  // the field API v2
    // Volunteer registrations: their routes on field_bp, and the sign-in's hint for applicants.
    add_registration_routes(*hq.field_bp, ctx);
    field::registration_hint_slot(ctx).hint = [weak = std::weak_ptr<Platform>(hq.platform)](
                                                  const std::string& station, std::string username,
                                                  const std::string& password) -> std::optional<std::string> {
        auto p = weak.lock();
        return p ? pending_hint(*p, station, std::move(username), password) : std::nullopt;
    };
    station_mode::registration_slot(ctx) = {register_, register_status};  // station mode's registration calls
    planning::add_import_routes(*hq.field_bp, ctx);  // the CSV import of doors and voters
    scripts::add_script_routes(*hq.field_bp, ctx);    // door-step scripts: draft, publish, list
    planning::add_bulk_routes(*hq.field_bp, ctx);    // the bulk tools of one station
    // The admin copy: the admin group with its copy routes, and the background copy the knock
    // routes ask for after new work.
    hq.admin_bp = std::make_shared<web::RouteGroup>(admin_ingest::make_admin_bp(ctx, hq.platform));
    field::admin_copy_slot(ctx).kick = [c = &ctx](const StationRow& row) { admin_ingest::kick(*c, row); };
    quality::add_quality_route(*hq.admin_bp, ctx);  // quality flags on admin_bp
    security::add_audit_route(*hq.admin_bp, ctx);  // the audit listing on admin_bp
    privacy::add_privacy_routes(*hq.field_bp, ctx);  // privacy requests and track retention on field_bp
    hq.premises_bp = std::make_shared<web::RouteGroup>(premises_link::make_premises_bp(ctx));  // the premises link
    hq.install_station_mode = [c = &ctx](web::App& app) { station_mode::install(app, *c); };
    // The station sync: the operator routes and the worker the start-up starts.
    hq.sync_stations_bp = std::make_shared<web::RouteGroup>(station_sync::make_sync_stations_bp(ctx, hq.platform));
    hq.start_station_sync = [c = &ctx] { return station_sync::start_worker(*c); };
    std::weak_ptr<Platform> weak = hq.platform;
    hq.configured = [] { return store::configured(); };
    hq.platform_ready = [weak] {
        auto p = weak.lock();
        if (!p) throw PlatformUnavailable();
        p->platform_ready();
    };
    return hq;
}

}  // namespace canvass::store
