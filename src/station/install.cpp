/*
 * Sets up a station, or sets it up again over an earlier install. cmd_install merges the options
 * with what earlier_install reads back, writes the settings and the info file, then prepares the
 * database, takes a backup and starts the service. The order matters: the database and service
 * steps come after the settings are on disk, and a join request to headquarters comes last. The
 * small checks on addresses, ports and names stand apart from the command.
 */
#include "station/install.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/url.h"
#include "station/backups.h"
#include "station/bootstrap.h"
#include "station/commands.h"
#include "station/connect.h"
#include "station/run.h"
#include "station/service.h"
#include "station/settings_files.h"
#include "station/system.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

// An option given as empty text counts as not given.
bool given(const Opt& o) { return o && !o->empty(); }

// Turns port_number's exception into a stop of the command with the same sentence.
int whole_port(const Station& s, const std::string& text) {
    try {
        return port_number(text, "--port");
    } catch (const std::invalid_argument& e) {
        s.die(e.what());
    }
}

// What an earlier install chose, as a re-run keeps it where no option says otherwise.
struct Earlier {
    std::optional<std::string> name;
    std::optional<int> port;
    bool lan = false;
};

// Reads each fact on its own, so one that is missing or of the wrong type leaves its default and
// does not spoil the others.
Earlier earlier_install(const Folders& f) {
    const auto facts = info(f);
    Earlier out;
    if (auto it = facts.find("name"); it != facts.end() && it->is_string() && !core::trim(it->get<std::string>()).empty())
        out.name = it->get<std::string>();
    if (auto it = facts.find("port"); it != facts.end()) {
        try {
            // The number goes through text so that port_number applies the same range check to
            // both forms: 70000 is refused whether stored as a number or a string. A negative
            // number is not unsigned and is passed over.
            if (it->is_number_unsigned()) out.port = port_number(std::to_string(it->get<std::uint64_t>()), "port");
            else if (it->is_string()) out.port = port_number(it->get<std::string>(), "port");
        } catch (const std::invalid_argument&) {
            // an unusable port is not kept
        }
    }
    if (auto it = facts.find("lan"); it != facts.end() && it->is_boolean()) out.lan = it->get<bool>();
    return out;
}

}  // namespace

bool valid_url(const std::optional<std::string>& url) {
    if (!url) return false;
    std::string rest;
    if (url->starts_with("http://")) rest = url->substr(7);
    else if (url->starts_with("https://")) rest = url->substr(8);
    else return false;
    // The cast is needed because isspace is undefined for negative char values, which bytes of
    // non-ASCII text can be.
    return !rest.empty() && rest[0] != '/' && !std::isspace(static_cast<unsigned char>(rest[0]));
}

std::optional<std::string> plain_http_refusal(const std::string& url, bool insecure) {
    if (!url.starts_with("http://") || insecure) return std::nullopt;
    const auto parts = core::split_url(url);
    // An address that cannot be split has no host to check and is refused like a remote one.
    if (parts && core::is_loopback_host(parts->host)) return std::nullopt;
    return "Headquarters must be reached with https:// (plain http:// only for this computer itself, or add "
           "--insecure).";
}

// Explicit ranges keep the result free of the locale and drop the bytes of accented letters. "Ward
// 7 North" gives "device_ward7north".
std::string device_id_for(const std::string& station_name) {
    std::string kept;
    for (char c : station_name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept += c;
    }
    kept = kept.substr(0, 24);
    for (char& c : kept) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "device_" + kept;
}

// The pause also follows the last failed probe, so 30 tries with a one-second pause take at least
// 30 seconds to give up.
bool wait_for_app(const std::function<bool()>& probe, const std::function<void()>& pause, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (probe()) return true;
        pause();
    }
    return false;
}

void cmd_install(const Station& s, const InstallArgs& a) {
    // A re-run (to add the map file, say) keeps the name, port and LAN choice of the earlier
    // install unless an option says otherwise: the station's phones know it by them.
    const Earlier earlier = earlier_install(s.f);
    std::vector<std::string> kept;
    // A name of blanks only counts as none; the earlier name comes next, then the computer's host
    // name.
    std::string name = core::trim(a.name.value_or(""));
    if (name.empty() && earlier.name) {
        name = *earlier.name;
        kept.push_back("name \"" + name + "\"");
    }
    if (name.empty()) name = s.platform.host_name();
    std::string port_text = "8080";
    if (given(a.port)) {
        port_text = *a.port;
    } else if (earlier.port) {
        port_text = std::to_string(*earlier.port);
        kept.push_back("port " + port_text);
    }
    // Either source turns access on, so a re-run without --lan keeps it.
    const bool lan = a.lan || earlier.lan;
    if (!a.lan && earlier.lan) kept.push_back("access from the station Wi-Fi (--lan)");
    fs::create_directories(s.f.data);

    s.say("1/4  Settings ...");
    if (!kept.empty()) {
        std::string list;
        for (const auto& k : kept) list += (list.empty() ? "" : ", ") + k;
        s.say("  Kept from the earlier install (an option given now changes it): " + list + ".");
    }
    // Starts from the existing settings, so those not set below are written back with the rest.
    EnvMap env = read_env(s.f.env_file);
    // An existing key survives a re-run; only a missing or empty one is made, from 48 random
    // bytes, which give 64 characters.
    if (!env.has("SECRET_KEY") || env.get("SECRET_KEY").empty())
        env.set("SECRET_KEY", core::base64url_encode(core::random_bytes(48)));
    env.set("MAP_TILES_DIR", (s.f.data / "tiles").string());
    env.set("BACKUP_DIR", s.f.backups().string());
    // Either option alone enters this block and is then refused, so the address and the secret are
    // stored as a pair or not at all.
    if (given(a.urnwell_url) || given(a.sync_secret)) {
        if (!given(a.urnwell_url) || !given(a.sync_secret) || !valid_url(a.urnwell_url)) {
            s.die("To send results to headquarters give both --urnwell-url (starting with http:// or https://) and "
                  "--sync-secret.");
        }
        if (auto refusal = plain_http_refusal(*a.urnwell_url, a.insecure)) s.die(*refusal);
        std::string url = *a.urnwell_url;
        while (!url.empty() && url.back() == '/') url.pop_back();
        env.set("URNWELL_URL", url);
        env.set("URNWELL_SYNC_SECRET", *a.sync_secret);
        env.set("DOORSTEAD_DEVICE_ID", given(a.device_id) ? *a.device_id : device_id_for(name));
    }
    if (given(a.copy_backups_to)) env.set("BACKUP_COPY_TO", *a.copy_backups_to);
    write_env(s.f, env);
    // An unusable port stops the command here, before it can reach the info file.
    const int port = whole_port(s, port_text);
    nlohmann::ordered_json facts;
    facts["v"] = 1;
    facts["name"] = name;
    facts["port"] = port;
    facts["lan"] = lan;
    facts["installedAt"] = core::format_local(s.clock.now(), "%Y-%m-%dT%H:%M:%S");
    write_private(s.f.info_file, info_text(facts));
    if (given(a.tiles)) {
        // With the error code form, a path that cannot be examined reads as not found instead of
        // throwing.
        std::error_code ec;
        if (!fs::is_regular_file(*a.tiles, ec)) s.die("Map file not found: " + *a.tiles);
        const fs::path tiles = s.f.data / "tiles";
        fs::create_directories(tiles);
        s.say("  Copying the map file (large, may take a few minutes) ...");
        // The part file sits in the target folder, so the rename stays on one file system and a
        // broken-off copy never carries the final name. A leftover part file is overwritten by the
        // next run.
        const fs::path part = tiles / ".kenya.pmtiles.part";
        fs::copy_file(*a.tiles, part, fs::copy_options::overwrite_existing);
        fs::rename(part, tiles / "kenya.pmtiles");
    }

    s.say("2/4  Database ...");
    ensure_db(s);
    auto loader = init_tables(s);
    const auto made = ensure_campaign_and_admin(s, given(a.campaign) ? *a.campaign : name, a.admin_password);
    // Shown only when the operator did not choose the password, since this is the one chance to
    // read it.
    if (made.admin_password && !given(a.admin_password)) {
        s.say();
        s.say("  First sign-in:  username  superadmin   password  " + *made.admin_password);
        s.say("  After your first sign-in, change it with:  ./station admin-password   (it is not kept anywhere else)");
    }

    s.say("3/4  Backup ...");
    backup(s);

    if (a.no_service) {
        s.say("4/4  Not set to start by itself. To start it yourself:  " + run_cmd_text(s.f));
        return;
    }
    s.say("4/4  Starting the app ...");
    service(s, "install", a.at_boot, true);
    // No answer in time is only reported; the install carries on.
    if (!wait_for_app([&] { return health(port); }, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); })) {
        s.say("  It has not answered yet. Look at " + (s.f.data / "app.log").string() + " or run:  ./station status");
    }

    if (given(a.platform)) {
        if (given(a.officer) && given(a.phone) && given(a.station_code)) {
            // A computer that already has link.json sends no new join request on a re-run.
            if (!fs::exists(s.f.link))
                connect_request(s, a.platform, *a.officer, *a.phone, *a.station_code, a.officer_role.value_or(""),
                                a.insecure);
        } else {
            s.say();
            s.say("  To ask headquarters to connect this computer, also give --officer, --phone and --station-code.");
        }
    }
    s.say();
    s.say("Done. Open  http://localhost:" + port_text + "  and sign in.");
}

}  // namespace canvass::station
