// The sync worker: every poll interval it probes the receiver, delivers the due outbox rows and
// pulls changes and commands back; and the pull itself, which applies them under the echo guard.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "fieldsync/sync.h"
#include "identity/installs.h"
#include "sql/db.h"
#include "web/app.h"

namespace canvass::fieldsync {

// GET <URNWELL_URL><SYNC_PATH>/health with no secret: (true, "") for a status below 400, else
// (false, the reason). Never throws for a failed request.
std::pair<bool, std::string> is_online(const FieldSync& fs, double timeout = 5);

// The pull cursor `name`: read (no value) or upsert (never commits).
std::string _cursor(sql::Db& db, const std::string& name, const std::optional<std::string>& value = std::nullopt);

// One pull of assignments, roster, blocked phones and commands; returns the pull summary.
nlohmann::ordered_json pull_once(FieldSync& fs, const identity::Installs& installs);
// What one pull answer did: the pull summary, and the results of the commands it carried out,
// for the acknowledgement (none when it carried no command with an id, or the pull failed).
struct PullApplied {
    nlohmann::ordered_json summary;
    nlohmann::json results = nlohmann::json::array();
};
// The part of pull_once after the answer came (a status below 400): reads its text and applies
// it to canvassing.db, the changes and the cursor (asked from `since`) in one transaction under
// the echo guard, then the commands. A text that is not a JSON object fails as the network does.
PullApplied apply_pull_answer(FieldSync& fs, const identity::Installs& installs, const std::string& since,
                              std::string_view body);
// Carries out each command with a command id (each committed or rolled back by itself). An
// element that is not an object stops there with an error; the commands before it stay done.
nlohmann::json _apply_commands(FieldSync& fs, sql::Db& db, const nlohmann::json& commands);
// Posts the command acknowledgement once; ignores every outcome.
void _ack_commands(const FieldSync& fs, const nlohmann::json& results);

// One cycle of the worker: probe, then delivery and pull, or pull only, or nothing.
void run_cycle(FieldSync& fs, const identity::Installs& installs);

// Starts the worker thread "urnwell-sync" (owned by `app`); false when one is still alive or
// no secret is set. stop_worker asks it to end after its cycle and returns at once.
bool start_worker(FieldSync& fs, const identity::Installs& installs, web::App& app);
void stop_worker(FieldSync& fs);
bool worker_running(FieldSync& fs);

}  // namespace canvass::fieldsync
