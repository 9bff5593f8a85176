// The station's two settings files: premises.env (settings handed to the web application
// through the environment) and station.json (the facts of the installation), and the one
// writer of every private file of the station program.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "station/station.h"

namespace canvass::station {

// Keys in the order they were first set; setting a key again keeps its place.
class EnvMap {
public:
    void set(const std::string& key, const std::string& value);
    void erase(const std::string& key);
    const std::string* find(const std::string& key) const;
    std::string get(const std::string& key) const;  // empty when absent
    bool has(const std::string& key) const { return find(key) != nullptr; }
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Creates the missing folders, then writes the text as an owner-only (0600) file through a
// unique temporary file and a rename, so a reader never sees half a file.
void write_private(const std::filesystem::path& path, const std::string& text);

// The settings of premises.env; empty when the file does not exist. Unusable lines are skipped.
EnvMap read_env(const std::filesystem::path& path);
// Replaces premises.env with the two comment lines and the settings. Refuses, before writing
// anything, a key that is no variable name or a value holding CR, LF or NUL, naming the key.
void write_env(const Folders& f, const EnvMap& env);
// What write_env would refuse of these settings, thrown the same way; writes nothing. A command
// that has something to lose when its rewrite fails (a one-time code, a link file) asks first.
void check_env(const EnvMap& env);
// The environment names the settings file may hold: [A-Za-z_][A-Za-z0-9_]*.
bool is_variable_name(const std::string& key);
// Puts the saved settings into the environment where no variable of that name is set yet
// (even an empty one wins). Keys that are no variable name are skipped.
void apply_env(const Folders& f);

// station.json as written by install; an empty object when it cannot be had.
nlohmann::json info(const Folders& f);
// The text of station.json: one line, ", " and ": " separators, ASCII escapes, no final newline.
std::string info_text(const nlohmann::ordered_json& value);

}  // namespace canvass::station
