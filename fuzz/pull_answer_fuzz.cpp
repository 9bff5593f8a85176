// Feeds arbitrary bytes, as the text of headquarters' (or the voting system's) answer to a pull,
// to the station's reader that applies it to canvassing.db: the walklists, the roster, the phone
// revocations, the cursor and the password commands. The station is one application built once
// per process as the tests build one (a program folder, canvassing.db from the starter database,
// a campaign, two canvassers, two walklists and a phone), and every input starts from that state.
// Whatever the answer, the file stays whole and keeps the rules the station relies on; a pull
// that fails says why in whole UTF-8 and with one of the reader's own reasons. A finding is:
// the echo guard left up, a pulled write queued for sync, a row pointing at nothing, a new
// walklist, two canvassers with one typed id, a password that is not a hash, a phone row with a
// bad id or flag, a cursor that moved to anything but the answer's time, a cursor moved by an
// answer refused before its changes were committed, or a failure of another kind.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "core/clock.h"
#include "core/json_read.h"
#include "core/text.h"
#include "fieldsync/worker.h"
#include "fuzz_folder.h"
#include "identity/installs.h"
#include "sql/db.h"

using namespace canvass;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInput = 1 << 16;
constexpr const char* kPhone = "install_2222222222222222222222";
constexpr const char* kSince = "2024-06-01T12:00:00Z";

// The rows every input starts from; the reset writes them under the echo guard and then clears
// the outbox, so that nothing of one input reaches the next.
constexpr const char* kReset = R"SQL(
UPDATE sync_control SET applying = 1 WHERE id = 1;
DELETE FROM canvassers WHERE id > 2;
UPDATE canvassers SET username = CASE id WHEN 1 THEN 'wanjiru' ELSE 'otieno' END,
    pass = CASE id WHEN 1 THEN '$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA' ELSE '' END,
    full_name = CASE id WHEN 1 THEN 'Wanjiru K' ELSE 'Otieno P' END, campaign_id = id,
    canvasser_tid = CASE id WHEN 1 THEN 'canvasser_A' ELSE 'canvasser_B' END;
DELETE FROM walklists WHERE id > 2;
UPDATE walklists SET assigned_to = CASE id WHEN 1 THEN 1 ELSE NULL END, target_voters = 0,
    walklist_tid = CASE id WHEN 1 THEN 'walklist_A' ELSE 'walklist_B' END;
DELETE FROM app_installs WHERE install_tid <> 'install_2222222222222222222222';
UPDATE app_installs SET revoked = 0;
DELETE FROM sync_cursor;
INSERT INTO sync_cursor(name, value, updated_at) VALUES ('pull_since', '2024-06-01T12:00:00Z', '2024-06-01T12:00:00Z');
UPDATE sync_control SET applying = 0 WHERE id = 1;
DELETE FROM sync_outbox;
)SQL";

// The reasons of a refused answer that the reader gives itself.
bool own_reason(const std::string& e) {
    for (const char* start : {"the pull answer is not JSON", "the pull answer is not a JSON object",
                              "walklists must be a list", "canvassers must be a list", "installs must be a list",
                              "commands must be a list", "a walklist element must be an object",
                              "a canvasser element must be an object", "a command element must be an object",
                              "target_voters is out of range", "target_voters must be a number",
                              "invalid literal for target_voters: '"})
        if (e.rfind(start, 0) == 0) return true;
    return false;
}

struct Station {
    fuzzing::ProcessFolder folder{"canvass-fuzz-pull"};
    std::unique_ptr<app::Loader> loader;
    fieldsync::FieldSync* sync = nullptr;
    const identity::Installs* installs = nullptr;
    std::optional<sql::Db> db;

    Station() {
        const fs::path& dir = folder.dir;
        fuzzing::copy_station_folder(dir);
        ::setenv("SECRET_KEY", "fuzz-secret-key", 1);
        // A receiver on this computer: its commands are carried out. Nothing listens there, so the
        // start-up and the worker-less application never reach anything.
        ::setenv("URNWELL_URL", "http://127.0.0.1:1", 1);
        ::setenv("URNWELL_SYNC_SECRET", "fuzz-sync-secret", 1);
        ::setenv("ROUTING_URL", "http://127.0.0.1:1", 1);
        ::setenv("DB_DIR", (dir / "stations").c_str(), 1);
        ::unsetenv("DATABASE_URL");
        ::unsetenv("ANTHROPIC_API_KEY");
        ::unsetenv("PREMISES_MODE");
        loader = std::make_unique<app::Loader>(dir, core::system_clock(), app::StartOptions{.workers = false});
        loader->load();
        sync = &loader->context().state<fieldsync::FieldSync>();
        installs = &loader->context().state<identity::Installs>();
        db.emplace(sql::Db::open(dir / "canvassing.db"));
        db->execute("PRAGMA synchronous = OFF");
        db->execute("INSERT INTO campaigns(id, name) VALUES (1, 'Nairobi Central'), (2, 'Kisumu East')");
        db->execute("INSERT INTO canvassers(id, username, full_name, campaign_id, canvasser_tid) VALUES "
                    "(1, 'wanjiru', 'Wanjiru K', 1, 'canvasser_A'), (2, 'otieno', 'Otieno P', 2, 'canvasser_B')");
        db->execute("INSERT INTO walklists(id, name, campaign_id, assigned_to, total_doors, walklist_tid) VALUES "
                    "(1, 'Kilimani 1', 1, 1, 1, 'walklist_A'), (2, 'Kondele 1', 2, NULL, 0, 'walklist_B')");
        db->execute("INSERT INTO app_installs(install_tid, first_seen_at, last_seen_at) VALUES (?, ?, ?)",
                    {kPhone, kSince, kSince});
        db->commit();
    }
};

std::int64_t count(sql::Db& db, const std::string& sql) { return db.scalar(sql).as_int(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    static Station station;
    sql::Db& db = *station.db;
    db.execute_script(kReset);
    db.commit();
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    const fieldsync::PullApplied done = fieldsync::apply_pull_answer(*station.sync, *station.installs, kSince, body);

    // The summary and the acknowledgement are sent and shown as JSON text.
    (void)done.summary.dump();
    (void)done.results.dump();
    const bool ok = done.summary.at("ok").get<bool>();
    if (!ok) {
        const std::string error = done.summary.at("error").get<std::string>();
        if (!own_reason(error)) __builtin_trap();
        if (!done.results.empty()) __builtin_trap();  // a failed pull acknowledges nothing
    } else {
        for (const auto& [k, v] : done.summary.at("applied").items())
            if (!v.is_number_integer() || v.get<std::int64_t>() < 0) __builtin_trap();
        if (done.summary.at("applied").at("commands").get<std::size_t>() != done.results.size()) __builtin_trap();
    }
    for (const auto& r : done.results) {
        if (!r.contains("command_tid") || !r.at("ok").is_boolean()) __builtin_trap();
        if (r.contains("error") && core::code_points(r["error"].get<std::string>()) > 150) __builtin_trap();
    }

    // The file is whole, the guard is down and nothing pulled was queued back to the sender.
    if (db.scalar("PRAGMA quick_check").as_text() != "ok") __builtin_trap();
    if (!db.query("PRAGMA foreign_key_check").empty()) __builtin_trap();
    if (count(db, "SELECT applying FROM sync_control WHERE id = 1") != 0) __builtin_trap();
    if (count(db, "SELECT COUNT(*) FROM sync_outbox") != 0) __builtin_trap();
    // The pull writes walklists it has, never makes one; canvassers keep one row per typed id.
    if (count(db, "SELECT COUNT(*) FROM walklists") != 2) __builtin_trap();
    if (count(db, "SELECT COUNT(*) FROM walklists WHERE walklist_tid <> CASE id WHEN 1 THEN 'walklist_A' ELSE 'walklist_B' END") != 0)
        __builtin_trap();
    if (count(db, "SELECT COUNT(*) - COUNT(DISTINCT canvasser_tid) FROM canvassers") != 0) __builtin_trap();
    if (count(db, "SELECT COUNT(*) FROM canvassers WHERE canvasser_tid IS NULL OR canvasser_tid = ''") != 0) __builtin_trap();
    // A pulled canvasser has no password; a command sets a hash only; the two here keep theirs
    // but for a hash, and their names and campaigns.
    if (count(db, "SELECT COUNT(*) FROM canvassers WHERE id > 2 AND pass <> ''") != 0) __builtin_trap();
    if (count(db, "SELECT COUNT(*) FROM canvassers WHERE pass <> '' AND pass NOT LIKE '$argon2%'") != 0) __builtin_trap();
    if (count(db, "SELECT COUNT(*) FROM canvassers WHERE id <= 2 AND (username <> CASE id WHEN 1 THEN 'wanjiru' "
                  "ELSE 'otieno' END OR campaign_id <> id)") != 0)
        __builtin_trap();
    // Phones: valid ids, a flag of 0 or 1.
    for (const auto& r : db.query("SELECT install_tid, revoked FROM app_installs")) {
        if (!identity::valid_install_tid(r[0].as_text())) __builtin_trap();
        if (r[1].as_int() != 0 && r[1].as_int() != 1) __builtin_trap();
    }
    // The cursor: the answer's time when the changes were committed, else where it was.
    const std::optional<nlohmann::json> answer = core::read_json(body);
    std::optional<std::string> next;  // the cursor after a committed apply
    if (answer && answer->is_object()) {
        const auto it = answer->find("server_time");
        if (it == answer->end()) next = kSince;
        else if (it->is_null()) next = kSince;
        else next = it->is_string() ? it->get<std::string>() : it->dump();
    }
    const auto row = db.one("SELECT value FROM sync_cursor WHERE name = 'pull_since'");
    if (!row) __builtin_trap();
    const std::string cursor = (*row)[0].as_text();
    if (ok) {
        if (!next || cursor != *next) __builtin_trap();
        // The summary's cursor is null for a null time, else the cursor's value.
        const auto& said = done.summary.at("cursor");
        const bool null_time = answer->contains("server_time") && answer->at("server_time").is_null();
        if (null_time ? !said.is_null() : said != cursor) __builtin_trap();
    } else {
        const std::string error = done.summary.at("error").get<std::string>();
        const bool in_commands = error.rfind("a command element", 0) == 0 || error.rfind("commands must", 0) == 0;
        if (cursor != kSince && !(in_commands && next && cursor == *next)) __builtin_trap();
    }
    return 0;
}
