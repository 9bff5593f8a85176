// station status: a short report of this station, read from its files, its database and a
// probe of its own service. It writes nothing and contacts nothing outside this computer.
#include <exception>
#include <filesystem>
#include <string>

#include "core/json_text.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "release/release.h"
#include "sql/db.h"
#include "station/backups.h"
#include "station/commands.h"
#include "station/links.h"
#include "station/run.h"
#include "station/settings_files.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

// Strings are handled first because dump() would print them with their quotes. Null becomes "?",
// and the number 7 comes out as "7".
std::string text_of(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "?";
    return v.dump();
}

// Answers "?" for a value that is no object or lacks the key, so a link or update file of another
// shape still gives a readable line.
std::string member_text(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return "?";
    auto it = obj.find(key);
    return it == obj.end() ? std::string("?") : text_of(*it);
}

// A missing or null port means 8080. Text such as "8090" is converted to 8090, while text like
// "abc", or a number too large for int, makes stoi throw and ends at 8080 too, as does a value of
// another type (a fraction, true or false).
int port_of(const nlohmann::json& facts) {
    auto it = facts.find("port");
    if (it == facts.end() || it->is_null()) return 8080;
    if (it->is_number_integer()) return static_cast<int>(it->get<long long>());
    if (it->is_string()) {
        try {
            return std::stoi(it->get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return 8080;
}

bool lan_of(const nlohmann::json& facts) {
    auto it = facts.find("lan");
    return it != facts.end() && core::truthy(*it);
}

}  // namespace

// Says each part as soon as it is known. The parts that may fail have their own fallback, so that
// a damaged file or database costs one line or one number and the rest of the report still
// appears.
void cmd_status(const Station& s) {
    const auto facts = info(s.f);
    const auto env = read_env(s.f.env_file);
    const int port = port_of(facts);

    auto name = facts.find("name");
    // A name that is present but not text counts as not installed.
    s.say("Station:      " + (name != facts.end() && name->is_string() ? name->get<std::string>() : std::string("(not installed)")));

    // The line is said last, once both lookups have worked: if either throws, the whole Version
    // line is left out and the report goes on.
    try {
        std::string line = "Version:      " + release::read_version(s.f.app);
        const auto update = release::cached(s.f.data);
        // update is const, and operator[] on a const object must not be given a missing key, so
        // contains() has to come first.
        if (update.is_object() && update.contains("available") && core::truthy(update["available"]))
            line += "   -> " + member_text(update, "latest") + " is available. Install it with:  station update";
        s.say(line);
    } catch (const std::exception&) {
    }

    s.say(health(port) ? "Running:      yes, at http://localhost:" + std::to_string(port)
                       : "Running:      NO (not answering on port " + std::to_string(port) + ")");

    const auto link = jload(s.f.link);
    // Decides the wording for headquarters here and for canvassers further down, and whether the
    // HQ copy line is shown at all.
    const bool linked = core::truthy(link);
    std::string hq;
    if (linked) {
        // A link without a station member gives null here, which member_text turns into "?".
        const auto station = link.is_object() && link.contains("station") ? link["station"] : nlohmann::json();
        hq = "connected as station " + member_text(station, "code") + " (" + member_text(link, "platform") + ")";
    } else if (core::truthy(jload(s.f.pending))) {
        // Looked at after the link, so a pending request left beside a finished link is not
        // reported.
        hq = "request sent, waiting for approval (run: station connect status)";
    } else {
        hq = "not connected";
    }
    s.say("Headquarters:  " + hq);

    std::error_code ec;
    // The error_code form does not throw on a failed check; it answers false, and the data and
    // sending lines are skipped.
    if (fs::exists(s.f.db, ec)) {
        std::optional<sql::Db> db;
        try {
            // With create off, asking for the status cannot leave a new, empty database behind. If
            // opening fails, db stays empty and the counts below read "?".
            db = sql::Db::open(s.f.db, sql::OpenOptions{.busy_ms = 5000, .foreign_keys = true, .create = false});
        } catch (const std::exception&) {
        }
        // Runs one count query. A missing table, a result that is no integer or a database that
        // did not open gives "?" for that number alone.
        auto n = [&](const std::string& sql) -> std::string {
            try {
                if (!db) return "?";
                const auto v = db->scalar(sql);
                return v.is_int() ? std::to_string(v.as_int()) : "?";
            } catch (const std::exception&) {
                return "?";
            }
        };
        // Bytes, shown as whole KB rounded down: 1536 bytes give 1 KB. On failure file_size
        // returns a huge value, so ec is tested before size is used.
        const auto size = fs::file_size(s.f.db, ec);
        s.say("Data:         " + n("select count(*) from canvassers") + " canvassers, " + n("select count(*) from walklists") +
              " walklists, " + n("select count(*) from canvass_results") + " results (" +
              std::to_string(ec ? 0 : size / 1024) + " KB)");
        // Whether the secret is set picks the line; its value is never printed.
        if (!env.get("URNWELL_SYNC_SECRET").empty()) {
            // Null and the empty string both mean not yet sent, so the query has to test for both.
            s.say("Sending to HQ: " + n("select count(*) from sync_outbox where synced_at is null or synced_at = ''") +
                  " item(s) waiting (they wait safely while there is no internet)");
        } else {
            s.say("Sending to HQ: not set up (this station works on its own; nothing is sent anywhere)");
        }
    }

    const std::string address = canvasser_address(s.f);
    std::string canvassers;
    // A known address wins, whether or not the station is linked; the link then tells apart the
    // two reasons for having none.
    if (!address.empty())
        canvassers = address + "   (their own phones, mobile data; not this computer. Print the card: station card)";
    else if (linked)
        canvassers = "no address yet (headquarters gave none when this station joined; ask them for it and print the "
                     "card with: station card --address <it>)";
    else
        canvassers = "not set up yet (connect to headquarters first)";
    s.say("Canvassers:   " + canvassers);

    if (lan_of(info(s.f))) {
        // Listing addresses, reading the port setting or the certificate may throw; that ends as a
        // Phones line giving the reason, and the backup and map lines still follow.
        try {
            if (!fs::exists(s.f.data / "tls" / "ca.der.crt")) {
                s.say("Phones:       secure access is made the first time the app runs");
            } else {
                const auto ips = release::lan_ips();
                const auto hp_env = core::env_get("HTTPS_PORT");
                // An empty HTTPS_PORT counts as unset. The default is derived from the plain port,
                // so 8080 gives 8443.
                const int hp = hp_env && !hp_env->empty() ? port_number(*hp_env, "The setting HTTPS_PORT") : port + 363;
                std::string urls;
                for (const auto& ip : ips) urls += (urls.empty() ? "" : "  ") + ("https://" + ip + ":" + std::to_string(hp) + "/");
                s.say("Phones:       " + (ips.empty() ? std::string("no Wi-Fi/network address found") : urls));
                // The first visit goes to the plain http port, not to hp.
                s.say("              first time on a phone: open http://" + (ips.empty() ? std::string("this-computer") : ips.front()) +
                      ":" + std::to_string(port) + "/phone-setup  (certificate fingerprint " +
                      release::ca_fingerprint(s.f.data).substr(0, 23) + "...)");
            }
        } catch (const std::exception& e) {
            s.say(std::string("Phones:       secure access unavailable (") + e.what() + ")");
        }
    }

    if (linked) {
        const auto copy = last_hq_copy(s.f);
        s.say("HQ copy:      " + (copy ? core::format_local(*copy, "%Y-%m-%d %H:%M") +
                                            "  (this station's own data as held at headquarters)"
                                      : std::string("none yet (one is taken within an hour once there is internet; or "
                                                    "run: station copy)")));
    }
    const auto last = last_backup(s.f);
    s.say("Last backup:  " + (last ? core::format_local(*last, "%Y-%m-%d %H:%M")
                                   : std::string("none yet (one is made within an hour of starting)")));
    // A check that fails through ec reads as not installed.
    s.say(std::string("Map tiles:   ") + (fs::exists(s.f.data / "tiles" / "kenya.pmtiles", ec)
                                             ? "present"
                                             : "not installed (the plain map still works; see README-INSTALL.txt)"));
}

}  // namespace canvass::station
