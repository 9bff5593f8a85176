#include "app/map_routes.h"

#include <optional>
#include <string>

#include "runtime/map_file.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "core/text.h"
#include "web/files.h"

namespace canvass::app {
namespace {

using runtime::_tiles_dir_now;
using runtime::_vector_file;

using core::OrderedJson;

// {"url": ..., "attribution": ...}: the url only when set and not empty, the attribution
// whenever it is set, even empty.
OrderedJson raster_source(const char* url_setting, const char* attribution_setting) {
    OrderedJson src = OrderedJson::object();
    if (auto url = core::setting_text_nonempty(url_setting); !url.empty()) src["url"] = url;
    if (auto attribution = core::env_get(attribution_setting)) src["attribution"] = *attribution;
    return src;
}

std::string map_theme() {
    const auto style = core::unicode_lower(core::setting_text("MAP_STYLE", "light"));
    return style == "dark" ? "dark" : "light";
}

}  // namespace

web::Handler map_config(std::filesystem::path program_dir) {
    return [program_dir = std::move(program_dir)](web::Request&) {
        OrderedJson cfg = OrderedJson::object();
        cfg["cors"] = core::setting_text("MAP_TILE_CORS", "1") != "0";
        cfg["road"] = raster_source("MAP_ROAD_TILES", "MAP_ROAD_ATTRIBUTION");
        cfg["sat"] = raster_source("MAP_SAT_TILES", "MAP_SAT_ATTRIBUTION");
        if (auto vf = _vector_file(program_dir)) {
            const auto theme = map_theme();
            cfg["vector"] = OrderedJson{{"available", true},
                                        {"url", "/tiles/" + vf->name},
                                        {"version", std::to_string(vf->version)},
                                        {"theme", theme},
                                        {"style", "/vendor/maps/style-" + theme + ".json"}};
        } else {
            cfg["vector"] = OrderedJson{{"available", false}};
        }
        auto r = web::Response::json(200, web::Json(cfg));
        r.headers.set("Cache-Control", "no-cache");
        return r;
    };
}

web::Handler map_tiles(std::filesystem::path program_dir) {
    web::FileOptions opts;
    opts.content_type = "application/octet-stream";
    opts.cache_control = "no-cache";
    return [program_dir = std::move(program_dir), opts = std::move(opts)](web::Request& req) {
        const auto& name = req.view_args.at("name");
        if (!core::ends_with(name, ".pmtiles")) return web::Response::empty(404);
        const std::filesystem::path& folder = _tiles_dir_now(program_dir);
        // The file's path as send_file would join it, joined again only when the folder or the
        // name differs from this thread's last request (phones ask for one map file over and
        // over, and copying a joined path costs less than joining it).
        struct Last {
            std::string folder, name;
            std::optional<std::filesystem::path> path;
        };
        thread_local Last last;
        if (!last.path || last.name != name || last.folder != folder.native()) {
            last.path = core::safe_join(folder, name);
            last.folder = last.path ? folder.native() : std::string();
            last.name = last.path ? name : std::string();
        }
        if (!last.path) return web::send_file(req, folder, name, opts);  // refused there as well
        return web::send_file_at(req, *last.path, opts);
    };
}

}  // namespace canvass::app
