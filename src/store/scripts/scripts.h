// Door-step scripts: the short texts a canvasser says at a door, published by the campaign into
// each polling station's own database in the campaign's languages.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace canvass::store {
class StationDB;
}

namespace canvass::store::scripts {

// The script languages in display order (English first): code and the label shown.
inline const std::vector<std::pair<std::string, std::string>>& LANGS() {
    static const std::vector<std::pair<std::string, std::string>> langs = {
        {"en", "English"}, {"sw", "Kiswahili"}, {"luo", "Dholuo"}};
    return langs;
}

// The label of a language code, the code itself when it is not one of LANGS.
std::string label_of(const std::string& code);

// The published scripts of one station database: {language, name, title, body} each, English,
// Kiswahili and Dholuo first, then other codes in the order the database gives them. The texts
// come back as stored. Errors of the database reach the caller.
nlohmann::json read(StationDB& db);

}  // namespace canvass::store::scripts
