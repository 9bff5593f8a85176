#include "app/startup.h"

#include <malloc.h>

#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/hosts.h"
#include "runtime/local_db.h"
#include "app/shell_routes.h"
#include "anchoring/anchoring.h"
#include "anchoring/routes.h"
#include "assist/model.h"
#include "assist/routes.h"
#include "campaign/attach.h"
#include "campaign/extras.h"
#include "campaign/routes.h"
#include "campaign/safety.h"
#include "campaign/tables.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "fieldsync/outbox.h"
#include "fieldsync/routes.h"
#include "fieldsync/worker.h"
#include "geo/covered.h"
#include "geo/geo.h"
#include "geo/optimiser.h"
#include "field/field.h"
#include "geo/migration.h"
#include "identity/backfill.h"
#include "identity/installs.h"
#include "places/routes.h"
#include "regions/eligibility.h"
#include "registration/registration.h"
#include "regions/region_routes.h"
#include "regions/regions.h"
#include "regions/regions_geo.h"
#include "roads/landmarks.h"
#include "roads/nearby.h"
#include "roads/routes.h"
#include "roads/routing.h"
#include "sql/db.h"
#include "hq/headquarters.h"
#include "platform/security/hardening.h"
#include "voting/migration.h"
#include "voting/routes.h"
#include "voting/voting.h"

namespace canvass::app {
namespace {

// Each step of the start-up is one function below, called in order by build_application.
// Where a step works through a fixed list of modules, the list is written out in that step,
// in its fixed order; a module that arrives later takes its one line at its place there.

// ---- Settings the shell itself reads, once -------------------------------------------------

std::vector<std::string> parse_cors_origins(const std::string& text) {
    std::vector<std::string> origins;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string::npos ? text.size() : comma;
        if (auto piece = core::trim(std::string_view(text).substr(start, end - start)); !piece.empty()) {
            origins.push_back(std::move(piece));
        }
        start = end + 1;
    }
    return origins;
}

void read_shell_settings(runtime::Context& ctx) {
    auto& s = ctx.settings();
    s.secret_key_set = core::setting_present("SECRET_KEY");
    s.cors_origins = parse_cors_origins(core::setting_text("CORS_ALLOWED_ORIGINS", ""));
    s.cross_origin_isolate = core::setting_flag("CROSS_ORIGIN_ISOLATE", "1");
    s.premises_mode = core::setting_present("PREMISES_MODE");
}

// ---- Feature modules -----------------------------------------------------------------------

// Fixed order: voting bridge, routes and tracks, field sync, volunteer registration, offline
// shift bundle, result anchoring, campaign, road packs, places, landmarks, regions, phone
// installs, typed identifiers. Each loader reads its own settings and keeps its state in ctx.
void load_features(runtime::Context& ctx) {
    voting::load_voting(ctx);
    geo::load_geo(ctx);
    fieldsync::load_sync(ctx);
    registration::load_registration(ctx);
    // Offline shift bundle and field API, with the names it uses of the modules that stand.
    field::Neighbours field_neighbours;
    field_neighbours.check_canvasser_for_walklist = regions::check_canvasser_for_walklist;
    field_neighbours.lock_region = [&clock = ctx.clock()](sql::Db& db, std::int64_t canvasser_id) {
        regions::lock_region(db, canvasser_id, clock);
    };
    field_neighbours.annotate_walklists = [](sql::Db& db, web::Json& rows, std::optional<std::int64_t> canvasser_id) {
        regions::annotate_walklists(db, rows, canvasser_id);
    };
    field_neighbours.record_extras = [&ctx](sql::Db& db, const web::Json& rec, std::int64_t voter_id,
                                            std::int64_t walklist_id, std::int64_t canvasser_id,
                                            const std::string& result, const std::string& when,
                                            const std::string& outcome) {
        campaign::record_extras(ctx, db, rec, voter_id, walklist_id, canvasser_id, result, when, outcome);
    };
    field_neighbours.attach_surveys = [](sql::Db& db, const campaign::VotersByWalklist& voters_by_walklist) {
        campaign::attach_surveys(db, voters_by_walklist);
    };
    field_neighbours.attach_safety = [&clock = ctx.clock()](sql::Db& db, std::int64_t walklist_id, web::Json& addresses) {
        campaign::attach_safety(db, clock, walklist_id, addresses);
    };
    field_neighbours.optimise_route = [&ctx](const web::Json& doors, const std::optional<web::Json>& origin) {
        auto number = [](const web::Json& obj, const char* key) -> std::optional<double> {
            auto it = obj.find(key);
            return it != obj.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
        };
        std::vector<geo::RouteDoor> route_doors;
        for (const auto& d : doors) {
            geo::DoorId id;
            if (auto it = d.find("id"); it != d.end() && it->is_number_integer()) id = it->get<std::int64_t>();
            else if (it != d.end() && it->is_string()) id = it->get<std::string>();
            route_doors.push_back({id, number(d, "lat"), number(d, "lng")});
        }
        std::optional<geo::LatLng> start;
        if (origin) {
            if (auto lat = number(*origin, "lat"), lng = number(*origin, "lng"); lat && lng) start = geo::LatLng{*lat, *lng};
        }
        const auto route = geo::optimise_route(geo::route_cache(ctx), route_doors, start);
        web::Json ordered = web::Json::array();
        for (auto at : route.order) ordered.push_back(doors[at]);
        return std::pair<web::Json, double>(std::move(ordered), route.km);
    };
    field_neighbours.covered_km = [](sql::Db& db, std::optional<std::int64_t> walklist_id,
                                     std::optional<std::int64_t> canvasser_id) {
        auto covered = geo::covered_km(db, sql::Value(walklist_id), sql::Value(canvasser_id));
        return std::tuple<double, std::string, web::Json>(covered.km, covered.source, covered.detail);
    };
    field_neighbours.login_block = registration::login_block;
    field::load_field(ctx, std::move(field_neighbours));
    anchoring::load_anchoring(ctx);
    roads::load_roadpack(ctx);
    places::load_places(ctx);
    roads::landmarks::load_landmarks(ctx);
    identity::load_installs(ctx);
    // Typed identifiers keep no state: their makers and parser are plain functions.
    // The language model's day budget and answer cache, shared by every user of the model.
    assist::load_assist(ctx);
}

// ---- The application object, its signing key and cross-origin rules -----------------------

void create_app(runtime::Context& ctx) {
    web::AppSettings settings;
    if (ctx.settings().secret_key_set) {
        settings.secret_key = core::setting_text("SECRET_KEY");
    } else {
        settings.secret_key = core::hex_encode(core::random_bytes(32));
        core::warning(
            "SECRET_KEY is not set — using a random key that will not survive a restart. Every canvasser and "
            "admin will be logged out when this process restarts. Set SECRET_KEY before deploying.");
    }
    ctx.set_app(std::make_unique<web::App>("app", std::move(settings)));
    if (!ctx.settings().cors_origins.empty()) ctx.app().enable_cors(ctx.settings().cors_origins);
}

// ---- canvassing.db -------------------------------------------------------------------------

constexpr const char* kBaseTables[] = {"admins", "campaigns", "canvassers", "walklists",
                                       "addresses", "voters", "canvass_results"};

// The migrations change the base tables and never create them; say so plainly instead of
// letting the first migration fail on a missing table.
void require_base_tables(sql::Db& db, const std::filesystem::path& path) {
    std::string missing;
    for (const char* table : kBaseTables) {
        if (!db.table_exists(table)) missing += std::string(missing.empty() ? "" : ", ") + table;
    }
    if (!missing.empty()) {
        throw StartupError(path.string() + " lacks the base tables " + missing +
                           ". Copy premises/starter.db to that place (the station installer does this) and start "
                           "again.");
    }
}

void create_knock_index(sql::Db& db) {
    try {
        db.execute("CREATE UNIQUE INDEX IF NOT EXISTS uix_cr_voter_wl ON canvass_results(voter_id,walklist_id)");
    } catch (const sql::Error& e) {
        if (e.kind != sql::ErrorKind::unique) throw;  // a locked or damaged file says so itself
        throw StartupError(
            "Cannot create the unique index uix_cr_voter_wl on table canvass_results (" + std::string(e.what()) +
            "): some voter has more than one row for the same walklist. Keep one row per voter_id and walklist_id "
            "in canvass_results, then start again.");
    }
}

// One connection stays open for the application's life. Each request opens and closes its own;
// were that one the last open connection, SQLite would checkpoint the write-ahead log into the
// file and remove it at every close (a full sync while the next knock waits its turn). The last
// close, at shutdown, still checkpoints.
struct KeptConnection {
    sql::Db db;
};

// Opening a missing file would create it empty, and that empty file would then fail every later
// start the same way while looking like a database; so a missing file stops the start untouched.
void require_database_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) || ec) return;  // a file we cannot look at fails on opening, saying why
    throw StartupError("There is no " + path.filename().string() + " in " + path.parent_path().string() +
                       ": copy premises/starter.db from that folder to " + path.string() + " and start again.");
}

void migrate_database(runtime::Context& ctx) {
    require_database_file(ctx.db_path());
    // Every migration runs on this one connection, which then stays open as the kept one: each
    // connection reads the whole schema before its first statement (about a millisecond on this
    // file), and a start used to open ten.
    auto db = runtime::get_db(ctx.db_path());
    require_base_tables(db, ctx.db_path());
    // The migrations add columns with references, which SQLite refuses while it enforces foreign
    // keys, and a start waits as long as the most patient of them for another writer.
    const std::string opened_with = "PRAGMA foreign_keys = " + std::to_string(db.scalar("PRAGMA foreign_keys").as_int()) +
                                    "; PRAGMA busy_timeout = " + std::to_string(db.scalar("PRAGMA busy_timeout").as_int());
    db.execute_script("PRAGMA foreign_keys = OFF; PRAGMA busy_timeout = 30000");
    // In this fixed order: voting bridge, routes and tracks (track_points), field sync (outbox
    // tables and triggers on track_points, WAL), phone installs (triggers into the outbox),
    // volunteer registration, result anchoring, regions (columns on registrations), campaign.
    const std::vector<void (*)(sql::Db&)> migrations = {
        voting::apply_integration_migration,
        geo::apply_geo_migration,
        fieldsync::apply_sync_migration,
        identity::apply_install_migration,
        registration::apply_registration_migration,
        anchoring::apply_anchoring_migration,
        regions::apply_region_migration,
        campaign::apply_campaign_migration,
    };
    for (auto migrate : migrations) migrate(db);
    db.commit();
    // Back to the settings of runtime::get_db, which opened it.
    db.execute_script(opened_with);
    create_knock_index(db);
    identity::ensure_typed_ids(db);
    // A new knock looks its result_tid up among the others' (see KnockWriter::apply_result).
    db.execute("CREATE INDEX IF NOT EXISTS ix_cr_result_tid ON canvass_results(result_tid)");
    // A pull from headquarters finds each walklist and canvasser it names by typed id.
    db.execute("CREATE INDEX IF NOT EXISTS ix_wl_tid ON walklists(walklist_tid)");
    db.execute("CREATE INDEX IF NOT EXISTS ix_cv_tid ON canvassers(canvasser_tid)");
    db.commit();
    auto& kept = ctx.emplace_state<KeptConnection>(std::move(db));
    kept.db.one("SELECT 1 FROM sqlite_master LIMIT 1");  // the first read takes the file's shared lock
}

// ---- Route groups --------------------------------------------------------------------------

// Fixed order: hosts, voting, geo, routing, sync, installs (which also adds the install
// identification and recording hooks), offline, registration, anchoring, regions, campaign,
// roadpack, places, landmarks, regions_geo, nearby.
void register_route_groups(runtime::Context& ctx) {
    auto& app = ctx.app();
    app.register_group(hosts_bp(ctx));
    app.register_group(voting::voting_bp(ctx));
    app.register_group(geo::geo_bp(ctx));
    // The routing engine's settings and caches are made right before its routes.
    roads::routing::load_routing(ctx);
    app.register_group(roads::routing::routing_bp(ctx));
    app.register_group(fieldsync::sync_bp(ctx));
    const auto& sync = ctx.state<fieldsync::FieldSync>().settings();
    app.register_group(identity::installs_bp(ctx, {sync.SYNC_SECRET, sync.URNWELL_URL, sync.HTTP_TIMEOUT}));
    app.register_group(field::offline_bp(ctx));
    app.register_group(registration::registration_bp(ctx));
    app.register_group(anchoring::anchoring_bp(ctx));
    app.register_group(regions::regions_bp(ctx));
    app.register_group(campaign::campaign_bp(ctx));
    app.register_group(roads::roadpack_bp(ctx));
    app.register_group(places::places_bp(ctx));
    app.register_group(roads::landmarks::landmarks_bp(ctx));
    app.register_group(regions::geo::regions_geo_bp(ctx));
    app.register_group(roads::nearby::nearby_bp(ctx));
    app.register_group(assist::ai_bp(ctx));  // the language-model texts on canvassing.db
}

// ---- Headquarters part ---------------------------------------------------------------------

// The note names what to do when the part cannot be loaded at all.
constexpr const char* kRequirementsHint = "Install the packages listed in premises/requirements-premises.txt";

void load_headquarters_part(runtime::Context& ctx, const StartOptions& options) {
    store::Headquarters hq;
    try {
        hq = store::load_headquarters(ctx);
    } catch (const core::SettingError&) {
        throw;  // a bad setting stops the start-up; it must not pass for a missing part
    } catch (const std::logic_error&) {
        throw;  // a fault in the program, not a part that is unavailable
    } catch (const std::exception& e) {
        // Without the headquarters part the service runs without its groups, hardening, audit
        // and station mode.
        if (!ctx.settings().premises_mode) {
            core::note(std::string("polling-station databases are off (") + e.what() + "). " + kRequirementsHint +
                       " to enable them.");
        }
        return;
    }
    auto& app = ctx.app();
    ctx.platform = hq.platform;
    // Route groups in their fixed order: stations, field_v2, admin_v2, premises.
    for (const auto& group : {hq.stations_bp, hq.field_bp, hq.admin_bp, hq.premises_bp}) {
        if (group) app.register_group(*group);
    }
    store::security::install(app, ctx);  // session rules, guard, security headers, then the audit
    if (hq.install_station_mode) hq.install_station_mode(app);  // station mode's before-request gate
    if (hq.sync_stations_bp) app.register_group(*hq.sync_stations_bp);
    if (hq.configured && hq.configured()) {
        try {
            if (hq.platform_ready) hq.platform_ready();
            if (hq.start_station_sync && options.workers) hq.start_station_sync();
        } catch (const std::exception& e) {
            core::warning(std::string("PostgreSQL platform database not ready: ") + e.what());
        }
    }
}

// ---- Workers -------------------------------------------------------------------------------

// The field sync worker (urnwell-sync) starts here; it decides itself whether to run.
void start_workers(runtime::Context& ctx) {
    fieldsync::start_worker(ctx.state<fieldsync::FieldSync>(), ctx.state<identity::Installs>(), ctx.app());
}

// ---- Field API on the application itself ---------------------------------------------------

// /api/typed/<typed_id>, /api/login, /api/logout, /api/campaigns, /api/walklists ... in the
// field API's own order.
void bind_field_api(runtime::Context& ctx) {
    ctx.app().route("/api/typed/<typed_id>", {"GET"}, [&ctx](web::Request& r) {
        return identity::resolve_typed_id(ctx, r, r.view_args.at("typed_id"));
    });
    field::bind_field_api(ctx);
}

}  // namespace

void build_application(runtime::Context& ctx, const StartOptions& options) {
    // OpenSSL's first use reads its configuration and loads its algorithms; done beside the
    // start-up, the first request does not wait for it.
    std::jthread crypto(core::warm_up_crypto);
    read_shell_settings(ctx);
    load_features(ctx);
    create_app(ctx);
    migrate_database(ctx);
    register_route_groups(ctx);
    load_headquarters_part(ctx, options);
    if (options.workers) start_workers(ctx);
    bind_field_api(ctx);
    bind_shell_routes(ctx);
}

Loader::Loader(std::filesystem::path program_dir, const core::Clock& clock, StartOptions options)
    : program_dir_(std::move(program_dir)), clock_(clock), options_(options) {}

void keep_answer_sized_blocks() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        (void)::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    });
}

web::App& Loader::load() {
    keep_answer_sized_blocks();
    std::lock_guard lock(mu_);
    if (!ctx_) {
        auto ctx = std::make_unique<runtime::Context>(clock_, program_dir_);
        build_application(*ctx, options_);  // on failure the half-built context (and any worker) goes away
        ctx_ = std::move(ctx);
    }
    return ctx_->app();
}

runtime::Context& Loader::context() {
    std::lock_guard lock(mu_);
    if (!ctx_) throw std::logic_error("the application has not been loaded");
    return *ctx_;
}

bool Loader::loaded() const {
    std::lock_guard lock(mu_);
    return ctx_ != nullptr;
}

}  // namespace canvass::app
