#include "app/shell_routes.h"

#include "app/map_routes.h"
#include "app/pages.h"
#include "app/premises_info.h"
#include "app/shell_hooks.h"

namespace canvass::app {

// Routes and hooks in their fixed order. The hooks' places matter: after-request hooks run in
// the reverse order of adding, so _isolate (added after _compress) sees each answer first.
void bind_shell_routes(runtime::Context& ctx) {
    auto& app = ctx.app();
    const auto dir = ctx.program_dir();
    const HeaderList no_cache = {{"Cache-Control", "no-cache"}};
    const HeaderList a_day = {{"Cache-Control", "public, max-age=86400"}};
    const auto get = [&app](const std::string& pattern, web::Handler h, const std::string& endpoint) {
        app.route(pattern, {"GET"}, std::move(h), endpoint);
    };

    get("/", send_fixed(dir, "index.html"), "index");
    get("/sw.js", send_fixed(dir, "sw.js", {{"Service-Worker-Allowed", "/"}, {"Cache-Control", "no-cache"}}),
        "service_worker");
    get("/localstore.js", send_fixed(dir, "localstore.js", no_cache), "localstore_js");
    get("/vendor/turso/<path:name>", send_from(dir / "vendor" / "turso", "name", a_day), "vendor_turso");
    app.after_request(_compress);
    get("/livemap.js", send_fixed(dir, "livemap.js", no_cache), "livemap_js");
    get("/drive3d.js", send_fixed(dir, "drive3d.js", no_cache), "drive3d_js");
    get("/i18n.js", send_fixed(dir, "i18n.js", no_cache), "i18n_js");
    get("/roadgraph.js", send_fixed(dir, "roadgraph.js", no_cache), "roadgraph_js");
    get("/maps.js", send_fixed(dir, "maps.js", no_cache), "maps_js");
    get("/vendor/maps/<path:name>", send_from(dir / "vendor" / "maps", "name", a_day), "vendor_maps");
    get("/api/map-config", map_config(dir), "map_config");
    get("/tiles/<name>", map_tiles(dir), "map_tiles");
    if (ctx.settings().cross_origin_isolate) app.after_request(_isolate);
    get("/install-id.js", send_fixed(dir, "install-id.js", no_cache), "install_id_js");
    get("/api/premises/info", premises_info(dir), "premises_info");
    get("/manifest.json", send_fixed(dir, "manifest.json"), "manifest");
    get("/icon.svg", send_fixed(dir, "icon.svg"), "icon");
    // Any digits, not the router's 64-bit int: a longer number is still the route's empty 404.
    get("/icon-<size>.png", send_icon(dir), "icon_png");
    get("/anchor", send_fixed(dir, "anchor.html"), "anchor_page");
    get("/hq", send_fixed(dir, "hq.html"), "hq_page");
    get("/ops", send_fixed(dir, "ops.html"), "ops");
    get("/static/<path:path>", send_from(dir / "static", "path"), "static_files");
}

}  // namespace canvass::app
