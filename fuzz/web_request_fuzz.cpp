// Feeds arbitrary request lines, headers and bodies (up to 1 MB: run with -max_len=1048576)
// through the real application as the start-up builds it, the security layer and every module's
// routes included: target parsing, cookies, proxy hops, session opening, the sign-in guard and
// throttle, the audit, routing and the JSON readers.
//
// With TEST_DATABASE_URL set (scripts/run-tests sets it, or eval "$(scripts/pg-test-cluster
// start)"), the headquarters part runs on a PostgreSQL database of its own with one polling
// station (a local station file), so the platform, station and admin routes answer as they do in
// service; without it they answer that no platform database is configured.
//
// Bad input must never be a server error: an answer of 500 is a finding, as is a status outside
// 100-599. Nothing here injects a fault, so no 500 is expected of any route.
//
// Input: line 1 the method; line 2 the target; then "Name: value" header lines up to an empty
// line; the rest is the body. Two header names are the harness's own and never reach the
// application:
//   X-Fuzz-As: who the request is signed in as, one of the fixture's people: "admin" and
//     "canvasser" (the premises field API on canvassing.db), "hq-admin" and "hq-canvasser" (the
//     headquarters' v2 sign-ins, the canvasser at station ABC), "computer" (the key of a premises
//     computer linked to station ABC);
//   X-Fuzz-Mode: "v2" turns station mode on for this request.
// The application keeps what earlier inputs wrote (accounts, knocks, stations), as a service does.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup.h"
#include "fuzz_folder.h"
#include "hq/field/canvasser_accounts.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "runtime/context.h"
#include "sql/db.h"
#include "support/pg_database.h"
#include "web/app.h"
#include "web/session.h"

using namespace canvass;
using namespace canvass::web;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr const char* kSecret = "fuzz";

// The people of the premises fixture, written into canvassing.db before the start-up so that its
// back-fill gives them their typed identifiers.
void seed_premises(const fs::path& db_path) {
    sql::Db db = sql::Db::open(db_path.string());
    db.execute("INSERT INTO campaigns (id, name) VALUES (1, 'Harambee')");
    db.execute("INSERT INTO admins (id, username, pass) VALUES (1, 'boss', NULL)");
    db.execute("INSERT INTO canvassers (id, username, full_name, campaign_id) VALUES (1, 'amina', 'Amina W', 1)");
    db.execute("INSERT INTO walklists (id, name, campaign_id, assigned_to, total_doors) VALUES (1, 'Kibra A', 1, 1, 1)");
    db.execute("INSERT INTO addresses (id, walklist_id, seq_num, street, city, lat, lng) "
               "VALUES (1, 1, 1, 'Moi Ave', 'Nairobi', -1.3117, 36.7876)");
    db.execute("INSERT INTO voters (id, address_id, full_name) VALUES (1, 1, 'Voter One')");
    db.commit();
}

// A program folder like a station's: the assets beside the program and canvassing.db made from
// the starter database. The folder (and the PostgreSQL database) live as long as the process,
// the folder going last.
struct RealApp {
    fuzzing::ProcessFolder folder{"canvass-fuzz"};
    fs::path dir = folder.dir;
    std::optional<testing::PgDatabase> pg;
    std::unique_ptr<app::Loader> loader;
    App* app = nullptr;
    std::string hq_canvasser_tid, computer_key;

    RealApp() {
        fuzzing::copy_station_folder(dir);
        seed_premises(dir / "canvassing.db");
        ::setenv("SECRET_KEY", kSecret, 1);
        ::setenv("TRUST_PROXY_HOPS", "2", 1);
        ::setenv("CORS_ALLOWED_ORIGINS", "https://ok.example", 1);
        // Every outside service is a closed port on loopback: refused at once, never waited for.
        ::setenv("URNWELL_URL", "http://127.0.0.1:1", 1);
        ::setenv("ROUTING_URL", "http://127.0.0.1:1", 1);
        ::unsetenv("ANTHROPIC_API_KEY");
        ::unsetenv("URNWELL_SYNC_SECRET");
        ::setenv("ADMIN_INGEST_KICK", "0", 1);  // no copy thread behind a knock's answer
        ::setenv("PASSWORD_HASH_MEMORY_KIB", "64", 1);
        ::setenv("DB_DIR", (dir / "stations").c_str(), 1);
        ::setenv("SECRETS_KEY", "fuzz secrets key", 1);
        ::unsetenv("APP_ENV");
        const char* server = std::getenv("TEST_DATABASE_URL");
        if (server && *server) {
            pg.emplace();
            ::setenv("DATABASE_URL", pg->url().c_str(), 1);
        } else {
            ::unsetenv("DATABASE_URL");  // an outside database is never contacted
        }
        loader = std::make_unique<app::Loader>(dir);
        app = &loader->load();
        if (pg) seed_headquarters(loader->context());
    }

    // One active polling station on a local file, its canvasser, and an admin.
    void seed_headquarters(runtime::Context& ctx) {
        store::Platform& platform = *ctx.platform;
        platform.platform_ready();
        auto& reg = ctx.state<store::Registry>();
        const std::string url = "file:" + (reg.data_dir() / "station_A.db").string();
        platform.q("INSERT INTO polling_stations (station_tid, code, name, ward_code, status, storage, db_url, "
                   "created_at) VALUES ('station_A', 'ABC', 'Alpha', '1441', 'active', 'local', $1, now())",
                   {url});
        platform.q("INSERT INTO admins (admin_tid, username, pass_hash) VALUES ('admin_1', 'boss', $1)",
                   {store::field::hash_password("adminpw")});
        const auto row = *reg.get_by_code("ABC");
        hq_canvasser_tid = store::field::create(reg, ctx.clock(), row, "jo", "pw1234", "Jo Kamau");
        auto station = reg.db_for(row);
        const auto wl = station->execute("INSERT INTO walklists (walklist_tid, name, assigned_to_tid, scope_level) "
                                         "VALUES ('walklist_A', 'Alpha 1', ?, 'national')",
                                         {hq_canvasser_tid});
        const auto door = station->execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city, lat, lng) "
                                           "VALUES ('address_A', ?, 1, 'Moi Ave', 'Nairobi', -1.28, 36.8)",
                                           {*wl.lastrowid});
        station->execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES ('voter_A', ?, 'Voter A')",
                         {*door.lastrowid});
        // A premises computer of station ABC, linked as one links: it asks to join, an admin
        // approves, it links with the code.
        const Json joined = call("POST", "/api/v2/premises/requests",
                                 {{"officer_name", "Amina Otieno"}, {"officer_phone", "+254 712 345 678"},
                                  {"station_code", "ABC"}, {"officer_role", "Presiding officer"},
                                  {"computer_name", "Desk 1"}});
        const std::string request_tid = joined.value("request_tid", "");
        const Json approved = call("POST", "/api/v2/admin/premises/requests/" + request_tid + "/approve",
                                   {{"read_back_confirmed", true}, {"station_code", "ABC"}}, session_of("hq-admin"));
        const Json linked = call("POST", "/api/v2/premises/link",
                                 {{"request_tid", request_tid}, {"request_secret", joined.value("request_secret", "")},
                                  {"code", approved.value("code", "")}});
        computer_key = linked.value("computer_key", "");
        if (computer_key.empty()) __builtin_trap();  // the fixture must be whole, or the inputs test less than they say
    }

    // One request of the fixture's own, answered as JSON (an empty object for anything else).
    Json call(const std::string& method, const std::string& target, const Json& body,
              const std::optional<std::string>& cookie = std::nullopt) {
        Request req;
        req.method = method;
        set_target(req, target);
        req.headers.add("Host", "localhost");
        req.headers.add("Content-Type", "application/json");
        if (cookie) req.headers.add("Cookie", *cookie);
        req.set_body(body.dump());
        req.peer_addr = req.local_addr = "127.0.0.1";
        req.local_port = 8080;
        const Response res = app->handle(req);
        auto parsed = Json::parse(res.body, nullptr, false);
        return parsed.is_object() ? parsed : Json::object();
    }

    // The signed session cookie of one of the fixture's people; nothing for another name.
    std::optional<std::string> session_of(std::string_view who) const {
        Json data;
        if (who == "admin") data = {{"role", "admin"}, {"user_id", 1}, {"campaign_id", nullptr}};
        else if (who == "canvasser") data = {{"role", "canvasser"}, {"user_id", 1}, {"campaign_id", 1}};
        else if (who == "hq-admin") data = {{"role", "admin"}, {"user_id", "admin_1"}, {"admin_tid", "admin_1"}};
        else if (who == "hq-canvasser")
            data = {{"role", "canvasser"}, {"user_id", hq_canvasser_tid}, {"canvasser_tid", hq_canvasser_tid},
                    {"station_tid", "station_A"}};
        else return std::nullopt;
        return "session=" + sign_session(kSecret, data);
    }
};

std::string_view take_line(std::string_view& rest) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return line;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    // libFuzzer calls this millions of times in one process: the application is built once.
    static RealApp real;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    Request req;
    req.method = std::string(take_line(rest));
    set_target(req, std::string(take_line(rest)));
    bool station_mode = false;
    while (!rest.empty()) {
        std::string_view line = take_line(rest);
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        if (name == "X-Fuzz-As") {
            if (trimmed(value) == "computer") req.headers.add("X-Canvass-Sync-Secret", real.computer_key);
            else if (auto cookie = real.session_of(trimmed(value))) req.headers.add("Cookie", *cookie);
            continue;
        }
        if (name == "X-Fuzz-Mode") {
            station_mode = trimmed(value) == "v2";
            continue;
        }
        req.headers.add(std::string(name), std::string(value));
    }
    req.set_body(std::string(rest));
    req.peer_addr = "127.0.0.1";
    req.local_addr = "127.0.0.1";
    req.local_port = 8080;
    // Station mode is read at every request, as the service reads it.
    if (station_mode) ::setenv("FIELD_API", "v2", 1);
    else ::unsetenv("FIELD_API");
    Response res = real.app->handle(req);
    if (res.status < 100 || res.status > 599) __builtin_trap();
    // A server error for what a caller sent: the input names a route that does not answer bad
    // input by its rules.
    if (res.status == 500) __builtin_trap();
    // A session cookie the application signs must open again to what it holds; only the
    // removal line carries an empty value.
    for (const auto& line : res.headers.get_all("Set-Cookie")) {
        std::string_view cookie = line;
        if (cookie.substr(0, 8) != "session=") continue;
        cookie = cookie.substr(8, cookie.find(';') - 8);
        if (!cookie.empty() && open_session(kSecret, std::string(cookie)).empty()) __builtin_trap();
    }
    return 0;
}
