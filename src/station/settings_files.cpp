/*
 * Reads, checks and rewrites the KEY=value settings file, copies its settings into the process
 * environment, and reads and formats the JSON facts file. Settings pass through an ordered map, so
 * a rewrite keeps their order. Reading is lenient and skips what it cannot use, whereas writing
 * checks every non-empty setting before the old file is touched.
 */
#include "station/settings_files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/files.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "core/text.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

// Both lines start with #, so read_env drops them and they do not pile up over rewrites.
constexpr const char* kHeader =
    "# Settings for this polling-station computer. Written by station install; safe to edit, then restart the app.\n"
    "# Keep this file private: it holds the key that signs people in.\n";

}  // namespace

// When a key occurs twice in the file, the later value wins but stays at the first one's place.
void EnvMap::set(const std::string& key, const std::string& value) {
    for (auto& [k, v] : items_) {
        if (k == key) {
            v = value;
            return;
        }
    }
    items_.emplace_back(key, value);
}

void EnvMap::erase(const std::string& key) {
    std::erase_if(items_, [&](const auto& kv) { return kv.first == key; });
}

// The pointer leads into the vector, so it must not be kept across a set or erase.
const std::string* EnvMap::find(const std::string& key) const {
    for (const auto& [k, v] : items_) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::string EnvMap::get(const std::string& key) const {
    const std::string* v = find(key);
    return v ? *v : std::string();
}

void write_private(const fs::path& path, const std::string& text) {
    // A bare file name has an empty parent, for which there is no folder to create.
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
    core::write_private_atomic(path, text);
}

EnvMap read_env(const fs::path& path) {
    EnvMap env;
    std::error_code ec;
    if (!fs::exists(path, ec)) return env;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Could not read " + path.string());
    std::string line;
    while (std::getline(in, line)) {
        line = core::trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Only the first = splits the line, so A = b=c gives key A and value b=c. Quotes are not
        // removed but stay part of the value.
        env.set(core::trim(line.substr(0, eq)), core::trim(line.substr(eq + 1)));
    }
    return env;
}

bool is_variable_name(const std::string& key) {
    if (key.empty()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

void check_env(const EnvMap& env) {
    for (const auto& [key, value] : env.items()) {
        // write_env leaves empty values out, so even an unusable name does no harm here.
        if (value.empty()) continue;
        if (!is_variable_name(key)) {
            throw std::runtime_error("The setting name \"" + key +
                                     "\" in premises.env cannot be saved: use only letters, digits and _ (not first a "
                                     "digit).");
        }
        // The length 3 is given because a plain C string would end at the NUL and leave it out of
        // the search.
        if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            throw std::runtime_error("The setting " + key +
                                     " cannot be saved: its value holds a line break or a NUL character.");
        }
    }
}

void write_env(const Folders& f, const EnvMap& env) {
    check_env(env);
    std::string text = kHeader;
    for (const auto& [key, value] : env.items()) {
        // An empty value is not saved, so after the next read the key is absent rather than empty.
        if (!value.empty()) text += key + "=" + value + "\n";
    }
    write_private(f.env_file, text);
}

void apply_env(const Folders& f) {
    const EnvMap env = read_env(f.env_file);
    for (const auto& [key, value] : env.items()) {
        if (!is_variable_name(key)) continue;
        if (!core::env_get(key)) core::env_set(key, value);
    }
}

nlohmann::json info(const Folders& f) {
    auto text = core::read_file(f.info_file);
    if (!text) return nlohmann::json::object();
    // The false turns exceptions off: broken JSON comes back as a discarded value, handled like a
    // missing file.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return nlohmann::json::object();
    return value;
}

// The ordered type keeps the keys in the order the caller added them; plain json would sort them.
std::string info_text(const nlohmann::ordered_json& value) { return core::py_dumps(value); }

}  // namespace canvass::station
