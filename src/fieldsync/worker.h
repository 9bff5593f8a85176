// The sync worker: every poll interval it probes the receiver, delivers the due outbox rows and
// pulls changes and commands back; and the pull itself, which applies them under the echo guard.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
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
