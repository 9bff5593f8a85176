// station update: looks for a newer signed release, installs it over the station folder (a
// backup and a snapshot first, the database and data folder never written), or goes back to the
// newest kept snapshot of another version.
#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/text.h"
#include "release/install.h"
#include "release/manifest.h"
#include "release/release.h"
#include "release/update.h"
#include "station/backups.h"
#include "station/commands.h"
#include "station/service.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

// The folder that holds one install attempt's download, removed however the attempt ends.
class UpdateFolder {
public:
    UpdateFolder() {
        std::string pattern = (fs::temp_directory_path() / "tallyvox-update-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("Could not make a temporary folder in " + fs::temp_directory_path().string() + ".");
        path_ = pattern;
    }
    ~UpdateFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    UpdateFolder(const UpdateFolder&) = delete;
    UpdateFolder& operator=(const UpdateFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void roll_back(const Station& s, const std::string& cur) {
    const fs::path rel = s.f.data / "releases";
    const std::string prefix = std::string(release::PRODUCT) + "-";
    std::vector<std::string> kept;
    for (const auto& name : release::release_archives(s.f.data)) {
        if (name.size() < prefix.size() + 4) continue;
        const std::string version = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        if (release::vtuple_of_text(version) != release::vtuple_of_text(cur)) kept.push_back(name);
    }
    if (kept.empty()) s.die("There is no earlier version kept on this computer to go back to.");
    try {
        release::extract(rel / kept.back(), s.f.app);
    } catch (const std::exception& e) {
        s.die(e.what());
    }
    s.say("Went back to version " + release::read_version(s.f.app) + ". " +
          (restart_service(s) ? "Restarted." : "Restart the app (or this computer) to use it."));
}

}  // namespace

void cmd_update(const Station& s, const UpdateArgs& a) {
    const std::string cur = release::read_version(s.f.app);
    if (a.rollback) {
        roll_back(s, cur);
        return;
    }
    // The station's own update address, as the daily check finds it.
    const std::string url = release::update_url_in(s.f.data);
    auto recheck = [&] { (void)release::check(s.f.app, s.f.data, url, s.clock); };

    s.say("This computer runs version " + cur + ". Asking for updates ...");
    nlohmann::json m;
    try {
        m = release::fetch_manifest(url, s.f.app);
    } catch (const std::exception& e) {
        // Without an address nothing was asked of the internet, so its advice would mislead.
        const std::string next =
            url.empty() ? "Nothing was changed. The update address is kept in " + (s.f.data / "update.url").string() +
                              " (the personal install line writes it there); the setting UPDATE_URL, when set, is used "
                              "instead."
                        : "Nothing was changed. (If this keeps happening, check the internet connection.)";
        s.die("Could not get the update information: " + std::string(e.what()) + "\n" + next);
    }
    if (release::vtuple(m["version"]) <= release::vtuple_of_text(cur)) {
        recheck();
        s.say("You already have the newest version (" + cur + ").");
        return;
    }
    const std::string version = m["version"].get<std::string>();
    const std::uint64_t size = m["size"].is_number_unsigned() ? m["size"].get<std::uint64_t>() : 0;
    std::string line = "Version " + version + " is available (" + std::to_string(size / 1024) + " KB).";
    // The notes are not signed: whoever serves the manifest may put anything there. Shown as one
    // line of text, never as control characters the operator's terminal would obey (escape
    // sequences that rewrite the lines above or set the clipboard, line breaks that forge lines).
    const std::string notes =
        m.contains("notes") && m["notes"].is_string() ? core::clean_text(m["notes"].get<std::string>()) : "";
    if (!notes.empty()) line += "  What's new: " + notes;
    s.say(line);
    if (a.check) {
        recheck();
        s.say("To install it:  station update");
        return;
    }
    if (!a.yes && s.console.is_terminal()) {
        std::string answer = core::trim(s.console.ask("Install it now? Your data is not touched. [y/N] "));
        for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (answer != "y" && answer != "yes") {
            s.say("Nothing changed.");
            return;
        }
    }
    {
        UpdateFolder tmp;
        fs::path z;
        try {
            z = release::download(m, tmp.path(), s.f.app);
        } catch (const std::exception& e) {
            s.die(e.what());
        }
        fs::create_directories(s.f.data);
        if (fs::exists(s.f.db)) backup(s, std::nullopt, true);
        // The released executable carries its own packages, so a changed requirements list asks
        // for no package installer here.
        std::optional<fs::path> kept;
        try {
            kept = release::snapshot(s.f.app, s.f.data);
            release::extract(z, s.f.app);
        } catch (const std::exception& e) {
            // An installation that stopped part-way (a full disk, a damaged member) leaves some
            // files of each release: the one it had goes back whole, so that the program and its
            // pages stay of one release.
            std::string why = e.what();
            if (kept) {
                if (!why.empty() && why.back() != '.') why += '.';
                try {
                    release::extract(*kept, s.f.app);
                    why += " Nothing was installed: version " + cur + " is in place as before.";
                } catch (const std::exception& back) {
                    why += " Putting version " + cur + " back did not work either (" + back.what() +
                           "). Free some disk space and run station update again.";
                }
            }
            s.die(why);
        }
    }
    recheck();
    s.say("Now on version " + release::read_version(s.f.app) + ". " +
          (restart_service(s) ? "The app was restarted." : "Restart the app (or this computer) to start using it."));
}

}  // namespace canvass::station
