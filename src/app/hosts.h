// Sorting a request by its host name: the application's own host (APP_HOST), one address per
// polling station under STATION_DOMAIN, or anything else. GET /api/where tells the page which
// kind of address it was opened at. Only the two configured names are trusted.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <nlohmann/json.hpp>
#include "core/text.h"
#include "runtime/context.h"
#include "web/app.h"

namespace canvass::store {
class Platform;
}

namespace canvass::app {

enum class HostKind { app, station, other };
const char* host_kind_name(HostKind kind);

// A polling station's address label (core::slug_for).
using core::slug_for;
// One to 39 lower-case ASCII letters, digits and hyphens, the first not a hyphen.
bool valid_label(const std::string& label);
// The kind of a Host header value, with the station slug when the kind is station.
std::pair<HostKind, std::optional<std::string>> classify(const std::string& host);
// {"code", "name"} of the one active station with this slug; nothing when there is none, when
// two share it, or when the platform database cannot answer (no error: no stations to find).
std::optional<nlohmann::json> station_for_slug(store::Platform* platform, const std::string& slug);

// The "hosts" group (no prefix): GET /api/where.
web::RouteGroup hosts_bp(runtime::Context& ctx);

}  // namespace canvass::app
