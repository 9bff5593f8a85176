/*
 * Sorts a host name into application, station or other, and serves that answer at /api/where.
 * classify brings the request's host and the configured names to one form before comparing them,
 * and yields a slug only for a station. The route then looks that slug up in the platform
 * database, so a well-formed station address can still be answered with a null station.
 */
#include "app/hosts.h"

#include "core/settings.h"
#include "core/text.h"
#include "platform/database/platform_db.h"

namespace canvass::app {
namespace {

std::string strip_trailing_dots(std::string s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// A host setting as compared: trimmed, lower-cased, without trailing dots.
std::string host_setting(const std::string& name) {
    return strip_trailing_dots(core::unicode_lower(core::trim(core::setting_text(name))));
}

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

const char* host_kind_name(HostKind kind) {
    switch (kind) {
        case HostKind::app: return "app";
        case HostKind::station: return "station";
        default: return "other";
    }
}

// The last character may be a hyphen; only the first may not.
bool valid_label(const std::string& label) {
    if (label.empty() || label.size() > 39 || label.front() == '-') return false;
    for (char c : label)
        if (!label_char(c)) return false;
    return true;
}

std::pair<HostKind, std::optional<std::string>> classify(const std::string& host) {
    std::string h = core::lower_ascii(host);
    // The port goes first, as a trailing dot stands before it; without a colon, find gives npos
    // and substr keeps the whole name.
    h = strip_trailing_dots(h.substr(0, h.find(':')));
    const auto app_host = host_setting("APP_HOST");
    const auto station_domain = host_setting("STATION_DOMAIN");
    // Tested before the station domain, so an application host lying under that domain is still
    // app. The empty test keeps an unset name from matching an empty host.
    if (!app_host.empty() && h == app_host) return {HostKind::app, std::nullopt};
    if (!station_domain.empty()) {
        // The leading dot stops a longer domain that merely ends in the same letters. With a
        // 10-character domain the suffix is 11, so a 16-character host leaves a label of 5.
        const auto suffix = "." + station_domain;
        if (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) {
            auto label = h.substr(0, h.size() - suffix.size());
            // A label that itself holds a dot fails here, so deeper names fall through to other.
            if (valid_label(label)) return {HostKind::station, label};
        }
    }
    return {HostKind::other, std::nullopt};
}

std::optional<nlohmann::json> station_for_slug(store::Platform* platform, const std::string& slug) {
    if (!platform) return std::nullopt;
    std::vector<sql::PgRow> rows;
    try {
        // The codes A_1 and A.1 both become a-1; LIMIT 2 is enough to notice such a clash.
        rows = platform->q(
            "SELECT code, name FROM polling_stations WHERE status = 'active' "
            "AND lower(regexp_replace(code, '[_.]', '-', 'g')) = $1 LIMIT 2",
            {slug});
    } catch (...) {
        return std::nullopt;
    }
    // Two active stations on one address: neither is served from it.
    if (rows.size() != 1) return std::nullopt;
    return nlohmann::json{{"code", rows[0]["code"]}, {"name", rows[0]["name"]}};
}

web::RouteGroup hosts_bp(runtime::Context& ctx) {
    web::RouteGroup group("hosts");
    // The handler keeps a reference to ctx, which must outlive the group.
    group.route(
        "/api/where", {"GET"},
        [&ctx](web::Request& request) {
            auto [kind, slug] = classify(request.host);
            nlohmann::json station = nullptr;
            if (kind == HostKind::station) {
                if (auto found = station_for_slug(ctx.platform.get(), *slug)) station = *found;
            }
            const auto app_host = host_setting("APP_HOST");
            auto response = web::Response::json(
                200, {{"kind", host_kind_name(kind)},
                      {"slug", slug ? nlohmann::json(*slug) : nlohmann::json(nullptr)},
                      {"station", station},
                      {"brand", "Tallyvox"},
                      {"app_host", app_host.empty() ? nlohmann::json(nullptr) : nlohmann::json(app_host)}});
            response.headers.set("Cache-Control", "no-store");
            return response;
        },
        "where");
    return group;
}

}  // namespace canvass::app
