// A folder under the temporary directory for the files of one fuzzing process: made once, and
// removed with everything in it when the process ends (a static object's destructor; libFuzzer
// ends by exit). A crash, a time-out or a kill leaves it, beside the input that caused it.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace canvass::fuzzing {

struct ProcessFolder {
    std::filesystem::path dir;
    // `prefix` names the target: /tmp/<prefix>-XXXXXX.
    explicit ProcessFolder(const std::string& prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + tmpl);
        dir = tmpl;
    }
    ~ProcessFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ProcessFolder(const ProcessFolder&) = delete;
    ProcessFolder& operator=(const ProcessFolder&) = delete;
};

#ifdef CANVASS_STATION_DIR
// Makes `dir` a program folder like a station's: the build's station folder without its
// programs, and canvassing.db made from the starter database.
inline void copy_station_folder(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(CANVASS_STATION_DIR); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), CANVASS_STATION_DIR);
        if (it->is_directory()) fs::create_directories(dir / rel);
        else if (it->is_regular_file() && (it->status().permissions() & fs::perms::owner_exec) == fs::perms::none)
            fs::copy_file(it->path(), dir / rel, fs::copy_options::overwrite_existing);
    }
    fs::copy_file(dir / "premises" / "starter.db", dir / "canvassing.db");
}
#endif

}  // namespace canvass::fuzzing
