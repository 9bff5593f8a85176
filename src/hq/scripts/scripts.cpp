// Reading the published door-step scripts of a station.
#include "hq/scripts/scripts.h"

#include <algorithm>

#include "platform/stations/station_db.h"

namespace canvass::store::scripts {

// Looks languages up in the LANGS table and turns a station's script rows into a labelled, ordered
// list. Lookups compare exactly, so "EN" is unknown: is_lang says false and label_of hands the
// code back.
std::string label_of(const std::string& code) {
    for (const auto& [c, label] : LANGS())
        if (c == code) return label;
    return code;
}

bool is_lang(std::string_view code) {
    for (const auto& [c, label] : LANGS())
        if (c == code) return true;
    return false;
}

std::string lang_codes() {
    std::string out;
    for (const auto& [c, label] : LANGS()) out += (out.empty() ? "" : ", ") + c;
    return out;
}

namespace {

// The sort key for read: en 0, sw 1, luo 2, and 99 for an unknown code or a value that is no
// string.
int lang_position(const nlohmann::json& code) {
    if (code.is_string()) {
        const auto& langs = LANGS();
        for (std::size_t i = 0; i < langs.size(); ++i)
            if (langs[i].first == code.get_ref<const std::string&>()) return static_cast<int>(i);
    }
    return 99;  // after the known languages
}

}  // namespace

nlohmann::json read(StationDB& db) {
    std::vector<nlohmann::json> rows;
    for (const auto& r : db.query("SELECT language, title, body FROM scripts")) rows.push_back(r.to_json());
    // Unknown codes all compare equal at 99, so an unstable sort could shuffle them. Indexing a
    // const object needs the key to exist, which the SELECT's column list ensures.
    std::stable_sort(rows.begin(), rows.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return lang_position(a["language"]) < lang_position(b["language"]);
    });
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : rows) {
        // A code that is no string cannot be looked up and serves as its own name.
        const auto& code = r["language"];
        out.push_back({{"language", code},
                       {"name", code.is_string() ? nlohmann::json(label_of(code.get<std::string>())) : code},
                       {"title", r["title"]},
                       {"body", r["body"]}});
    }
    return out;
}

}  // namespace canvass::store::scripts
