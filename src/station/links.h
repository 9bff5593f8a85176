// The link files of a station (pending-link.json, link.json) and the headquarters copies'
// folder, as the other commands read them, and the one routine through which the station
// program calls headquarters.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "station/station.h"

namespace canvass::station {

// The file's JSON value; an empty object when it is missing, unreadable or not JSON.
nlohmann::json jload(const std::filesystem::path& path);
// Modification time (seconds since the epoch) of the newest "*.jsonl.gz" in the hq-copy folder
// by name; nothing when there is none.
std::optional<double> last_hq_copy(const Folders& f);
// The address canvassers open: station_url of link.json, else its app_url, else empty.
std::string canvasser_address(const Folders& f);
// A file's modification time in seconds since the epoch.
double mtime_seconds(const std::filesystem::path& path);

// The seconds a call to headquarters may wait for its connection and for each read.
inline constexpr double HQ_TIMEOUT = 30;

struct HqAnswer {
    long status = 0;
    // The decoded answer, members in the order sent; an empty object for an empty or non-JSON
    // error body.
    nlohmann::ordered_json body;
};
using HqHeaders = std::vector<std::pair<std::string, std::string>>;

// One JSON call to headquarters: the body (when given) as JSON text, Content-Type
// application/json under the caller's headers, certificates always checked and redirects never
// followed (a 3xx is an answer like any other status). Any status comes back to the caller; no
// answer at all, or a 2xx answer that is not JSON, stops the command with "Could not reach
// {address}. ..." and the reason on the next line, {address} being the URL up to "/api/".
HqAnswer http(const Station& s, const std::string& method, const std::string& url,
              const std::optional<nlohmann::ordered_json>& body = std::nullopt, const HqHeaders& headers = {},
              double timeout_s = HQ_TIMEOUT);
// The `error` sentence of a refusal when it is a non-empty text, else "Headquarters answered {status}."
std::string refusal_text(const HqAnswer& answer);
// The member's text when it is a text; empty otherwise.
template <class J>
std::string text_member(const J& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return "";
    return it->template get<std::string>();
}

}  // namespace canvass::station
