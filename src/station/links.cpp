#include "station/links.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json_text.h"

namespace canvass::station {
namespace fs = std::filesystem;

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
    std::sort(names.begin(), names.end());
    return mtime_seconds(f.hqcopy / names.back());
}

std::string canvasser_address(const Folders& f) {
    const auto link = jload(f.link);
    if (!link.is_object()) return "";
    for (const char* key : {"station_url", "app_url"}) {
        auto it = link.find(key);
        if (it != link.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return "";
}

}  // namespace canvass::station
