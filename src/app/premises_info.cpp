#include "app/premises_info.h"

#include <optional>

#include "core/files.h"
#include "core/json_text.h"
#include "core/settings.h"

namespace canvass::app {
namespace {

using core::OrderedJson;

// A file being rewritten, missing or damaged, or holding anything but an object, counts as
// absent: the page shows what it can.
std::optional<OrderedJson> read_json_object(const std::filesystem::path& path) {
    const auto text = core::read_file(path);
    if (!text) return std::nullopt;
    auto value = OrderedJson::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Truth as the files' writer means it: null, false, 0, "" and empty containers are false.
OrderedJson member(const OrderedJson& obj, const char* name) {
    auto it = obj.find(name);
    return it == obj.end() ? OrderedJson() : *it;
}

std::filesystem::path data_folder(const std::filesystem::path& program_dir) {
    if (auto d = core::setting_text_nonempty("PREMISES_DATA"); !d.empty()) return d;
    if (auto d = core::setting_text_nonempty("PREMISES_DIR"); !d.empty()) return d;
    return program_dir / "premises-data";
}

}  // namespace

web::Handler premises_info(std::filesystem::path program_dir) {
    return [program_dir = std::move(program_dir)](web::Request&) {
        OrderedJson answer = OrderedJson::object();
        if (!core::setting_present("PREMISES_MODE")) {
            answer["premises"] = false;
            return web::Response::json(200, web::Json(answer));
        }
        const auto folder = data_folder(program_dir);
        const OrderedJson link = read_json_object(folder / "link.json").value_or(OrderedJson::object());

        // A station member that is not an object (never written by the station program)
        // names no station.
        OrderedJson station_name;
        if (const auto station = member(link, "station"); station.is_object()) station_name = member(station, "name");

        OrderedJson canvasser_url = member(link, "station_url");
        if (!core::truthy(canvasser_url)) canvasser_url = member(link, "app_url");

        OrderedJson update = OrderedJson::object();
        if (const auto u = read_json_object(folder / "update.json")) {
            update["current"] = member(*u, "current");
            update["latest"] = member(*u, "latest");
            update["available"] = core::truthy(member(*u, "available"));
        }

        answer["premises"] = true;
        answer["station"] = station_name;
        answer["canvasser_url"] = canvasser_url;
        answer["update"] = update;
        return web::Response::json(200, web::Json(answer));
    };
}

}  // namespace canvass::app
