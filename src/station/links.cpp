/*
 * Reads the station's link files and copy folder, and carries its calls to headquarters. The
 * readers treat a missing or broken link file as an empty object, so their callers need no error
 * path for it. http hands back refusals as an HqAnswer, which refusal_text can turn into a
 * sentence, and stops the command when no usable answer came.
 */
#include "station/links.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/http_client.h"
#include "core/json_read.h"
#include "core/json_text.h"
#include "core/text.h"

namespace canvass::station {
namespace fs = std::filesystem;

// Valid JSON of another kind, such as a list, is returned as it is, so callers must test is_object
// before looking up members.
nlohmann::json jload(const fs::path& path) {
    auto text = core::read_file(path);
    if (!text) return nlohmann::json::object();
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return nlohmann::json::object();
    return value;
}

double mtime_seconds(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw fs::filesystem_error("cannot read the time of", path, std::error_code(errno, std::generic_category()));
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::optional<double> last_hq_copy(const Folders& f) {
    std::error_code ec;
    if (!fs::is_directory(f.hqcopy, ec)) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(f.hqcopy, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 9 && name.ends_with(".jsonl.gz")) names.push_back(name);
    }
    if (names.empty()) return std::nullopt;
    // The dated names sort oldest first, so the last is the newest day's copy, whatever the file
    // times say.
    std::sort(names.begin(), names.end());
    return mtime_seconds(f.hqcopy / names.back());
}

std::string canvasser_address(const Folders& f) {
    const auto link = jload(f.link);
    if (!link.is_object()) return "";
    // The order of the keys is the order of preference; a null or empty text falls through to the
    // next.
    for (const char* key : {"station_url", "app_url"}) {
        auto it = link.find(key);
        if (it != link.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return "";
}

HqAnswer http(const Station& s, const std::string& method, const std::string& url,
              const std::optional<nlohmann::ordered_json>& body, const HqHeaders& headers, double timeout_s) {
    core::HttpRequest req;
    req.method = method;
    req.url = url;
    req.connect_timeout = timeout_s;
    req.read_timeout = timeout_s;
    req.timeout = 0;
    // A redirect is not followed, so the caller's secret header goes only to the address asked
    // for.
    req.follow_redirects = false;
    bool own_type = false;
    for (const auto& [name, value] : headers) own_type = own_type || core::iequals_ascii(name, "Content-Type");
    if (!own_type) req.headers.emplace_back("Content-Type", "application/json");
    for (const auto& h : headers) req.headers.push_back(h);
    if (body) req.body = body->dump();
    // Without "/api/" in the URL, find gives npos and the whole URL is shown.
    const std::string address = url.substr(0, url.find("/api/"));
    auto unreachable = [&](const std::string& reason) {
        s.die("Could not reach " + address + ". Check the internet connection and the address.\n(" + reason + ")");
    };
    core::HttpResponse res;
    try {
        res = core::http_call(req);
    } catch (const core::HttpClientError& e) {
        unreachable(e.what());
    }
    HqAnswer out;
    out.status = res.status;
    // An empty body is accepted for any status, 2xx included.
    if (core::trim(res.body).empty()) {
        out.body = nlohmann::ordered_json::object();
        return out;
    }
    // Headquarters' answer, members in the order sent, read in one pass.
    if (auto parsed = core::read_ordered_json(res.body)) {
        out.body = std::move(*parsed);
    } else if (res.status >= 200 && res.status < 300) {
        unreachable("the answer to " + method + " was status " + std::to_string(res.status) + " but not JSON");
    } else {
        // An error page that is not JSON still reaches the caller with its status; for a 503,
        // refusal_text then gives "Headquarters answered 503."
        out.body = nlohmann::ordered_json::object();
    }
    return out;
}

std::string refusal_text(const HqAnswer& answer) {
    std::string error = text_member(answer.body, "error");
    if (!error.empty()) return error;
    return "Headquarters answered " + std::to_string(answer.status) + ".";
}

}  // namespace canvass::station
