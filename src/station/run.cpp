#include "station/run.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "app/startup.h"
#include "core/http_client.h"
#include "core/numbers.h"
#include "core/settings.h"
#include "release/release.h"
#include "release/update.h"
#include "station/backups.h"
#include "station/commands.h"
#include "station/hq_copy.h"
#include "station/links.h"
#include "station/phone_front.h"
#include "station/settings_files.h"
#include "web/serve.h"
#include "web/server.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

constexpr double kDay = 86400.0;
// A record this far ahead of the clock still counts as made now (a clock put right by a little).
constexpr double kAheadAllowed = 3600.0;

// Runs one job of the daily loop under its own guard: an error is one line with the job's
// label; a fatal stop has printed its message already and ends only this job.
template <class Job>
void guarded(const Station& s, const char* label, Job job) {
    try {
        job();
    } catch (const FatalStop&) {
    } catch (const std::exception& e) {
        s.say(std::string(label) + " " + e.what());
    }
}

}  // namespace

int port_number(const std::string& text, const std::string& what) {
    const bool digits = !text.empty() && text.size() <= 5 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(text) > 65535) {
        throw std::invalid_argument(what + " \"" + text + "\" is not a port number (a whole number from 0 to 65535).");
    }
    return std::stoi(text);
}

bool health(int port, double timeout_s) {
    try {
        core::HttpRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/manifest.json";
        req.connect_timeout = timeout_s;
        req.timeout = timeout_s;
        return core::http_call(req).status == 200;
    } catch (...) {
        return false;
    }
}

namespace {

// Whether a backup is due at `now`. The newest backup by name can carry a time ahead of the
// clock when the clock was set back since it was made (a computer whose clock battery failed
// starts years in the past, and without internet nothing puts it right): waiting for that time
// would stop the daily backups for as long. Then the backups made while the clock runs where it
// does now decide: a backup is due unless one of them is less than a day old.
bool backup_due(const Folders& f, double now) {
    const auto last = last_backup(f);
    if (!last) return true;
    if (*last <= now + kAheadAllowed) return now - *last > kDay;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(f.backups(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("canvassing-")) continue;
        try {
            const double t = mtime_seconds(entry.path());
            if (t <= now + kAheadAllowed && now - t <= kDay) return false;
        } catch (const std::exception&) {
        }
    }
    return true;
}

}  // namespace

void daily_pass(const Station& s) {
    guarded(s, "backup problem:", [&] {
        if (backup_due(s.f, s.clock.now())) {
            const std::string copy_to = core::setting_text("BACKUP_COPY_TO");
            backup(s, copy_to.empty() ? std::nullopt : std::optional<std::string>(copy_to), true);
        }
    });
    guarded(s, "headquarters copy problem:", [&] {
        const auto last = last_hq_copy(s.f);
        const auto link = jload(s.f.link);
        if (link.is_object() && !link.empty() && (!last || s.clock.now() - *last > kDay)) (void)hq_copy_once(s, true);
    });
    guarded(s, "update check problem:", [&] {
        if (auto off = core::env_get("NO_UPDATE_CHECK"); off && !off->empty()) return;
        const auto last = release::cached(s.f.data);
        // A `checked` that is no finite number counts as none: the check runs and writes it anew.
        std::optional<double> checked;
        if (last.is_object() && last.contains("checked") && last["checked"].is_number()) {
            const double t = last["checked"].get<double>();
            if (std::isfinite(t)) checked = t;
        }
        // The check records its outcome, a failure too, in update.json; the loop does not read it.
        if (!checked || s.clock.now() - *checked > kDay)
            (void)release::check(s.f.app, s.f.data, release::update_url_in(s.f.data), s.clock);
    });
}

std::unique_ptr<core::Worker> daily_backup_loop(const Station& s) {
    auto worker = std::make_unique<core::Worker>("station-daily", std::chrono::hours(1),
                                                 [&s](core::Worker&) { daily_pass(s); });
    worker->start();
    return worker;
}

RunPlan plan_run(const Station& s, const std::optional<std::string>& port_option, bool lan_option) {
    const auto facts = info(s.f);
    RunPlan plan;
    if (port_option && !port_option->empty()) {
        plan.port = port_number(*port_option, "The port");
    } else if (auto env = core::env_get("PORT"); env && !env->empty()) {
        plan.port = port_number(*env, "The setting PORT");
    } else if (auto it = facts.find("port"); it != facts.end() && !it->is_null()) {
        plan.port = it->is_number_integer() ? port_number(std::to_string(it->get<long long>()), "The port of station.json")
                    : it->is_string()       ? port_number(it->get<std::string>(), "The port of station.json")
                                            : throw std::invalid_argument("The port of station.json is not a whole number.");
    }
    const bool lan = lan_option || (facts.contains("lan") && facts["lan"].is_boolean() && facts["lan"].get<bool>());
    plan.host = lan ? "0.0.0.0" : "127.0.0.1";
    plan.https_port = plan.port + 363;
    return plan;
}

void cmd_run(const Station& s, const RunArgs& a) {
    if (!fs::exists(s.f.db)) s.die(NO_DATABASE_YET);
    apply_env(s.f);
    fs::current_path(s.f.app);
    RunPlan plan = plan_run(s, a.port, a.lan);
    core::env_set("PREMISES_MODE", "1");
    core::env_set("HOST", plan.host);
    core::env_set("PORT", std::to_string(plan.port));

    app::Loader loader(s.f.app, s.clock);
    web::App& application = loader.load();
    auto daily = daily_backup_loop(s);

    if (auto env = core::env_get("HTTPS_PORT"); env && !env->empty()) plan.https_port = port_number(*env, "The setting HTTPS_PORT");
    web::App* front_app = &application;
    std::unique_ptr<PhoneFront> front;
    if (plan.host == "0.0.0.0") {
        try {
            if (!s.phone_front) throw std::runtime_error("this build has no HTTPS front for phones");
            front = s.phone_front();
            PhoneFrontConfig config{&application, s.f.data.string(), plan.host, plan.port, plan.https_port,
                                    [&s](const std::string& m) { s.say(m); }, 8};
            front_app = &front->start(config);
            std::string urls;
            for (const auto& u : front->urls()) urls += (urls.empty() ? "" : "   ") + u;
            s.say("Phones on this Wi-Fi use the secure address(es):  " + urls);
            const auto ips = front->ips();
            s.say("A phone installs the station certificate once from  http://" +
                  (ips.empty() ? std::string("this-computer") : ips.front()) + ":" + std::to_string(plan.port) +
                  "/phone-setup");
        } catch (const std::exception& e) {
            front.reset();
            front_app = &application;
            s.say(std::string("WARNING: could not start secure (https) access for phones: ") + e.what() + "\n" +
                  std::string(9, ' ') +
                  "Phones will use plain http, where offline use, GPS and install-to-home-screen are blocked by the "
                  "browser.");
        }
    }
    web::ServerOptions options;
    options.threads = 8;
    options.server_name = SERVICE;
    web::read_server_settings(options);
    {
        web::Server server(*front_app, options);
        try {
            server.bind(plan.host, plan.port);
        } catch (const std::runtime_error& e) {
            front.reset();
            daily->stop();
            s.die(e.what());
        }
        // Said only once it listens: a port in use must not read as a running station.
        s.say("Tallyvox is running at http://localhost:" + std::to_string(plan.port) +
              (plan.host == "0.0.0.0" ? " (and on this network)" : ""));
        web::serve_until_stopped(server, s.wait_for_stop);
    }
    front.reset();
    daily->stop();
}

}  // namespace canvass::station
