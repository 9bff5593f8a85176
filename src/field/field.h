// The first-generation field API on canvassing.db: its state on the application context, the
// offline route group and the routes the start-up binds on the application itself.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "field/knock_group.h"
#include "field/knock_writer.h"
#include "field/neighbours.h"
#include "runtime/context.h"
#include "runtime/db_pool.h"
#include "sql/db.h"
#include "sql/log_sync.h"
#include "web/app.h"

namespace canvass::field {

struct FieldState {
    FieldState(Neighbours n, const core::Clock& clock, std::filesystem::path db_path, std::mutex& write_turn);
    FieldState(const FieldState&) = delete;
    FieldState& operator=(const FieldState&) = delete;

    Neighbours neighbours;  // filled at load; a test may replace a member before any request
    const core::Clock& clock;
    const std::filesystem::path db_path;
    const KnockWriter writer;  // refers to neighbours and clock above
    // The batch upload and the shift bundle: the workers' opener (30-second wait for the lock).
    std::function<sql::Db()> open_worker_db;
    // The single-knock route's connections (open_knock_connection), kept between requests so
    // that a knock does not read the schema and compile its statements and their triggers again.
    // On a file in write-ahead-log mode they commit without syncing the log: each group's log
    // is synced through knock_syncs after the write lock is let go, and before any of its knocks
    // is answered.
    runtime::DbPool knock_connections;
    sql::LogSync knock_syncs;
    // Single knocks wait here to be written together, one commit for each group (write_knocks),
    // and for the disk (settle_knocks).
    KnockQueue knocks;
    // The context's writers' turn on canvassing.db, taken by both knock routes before the write
    // lock (see runtime::Context::write_turn).
    std::mutex& write_turn;
};

// A connection of the single-knock route (FieldState::knock_connections): the shell's, committing
// without syncing the log on a file in write-ahead-log mode (see sql::defer_log_syncs; whoever
// commits on it syncs the log before reporting the commit), and keeping its statement and
// savepoint journals in memory: a group's savepoints and statements journal some fifteen pages a
// knock, which SQLite would otherwise spill to a temporary file on disk once past 64 KiB, write
// page by page and throw away at the commit.
sql::Db open_knock_connection(const std::filesystem::path& db_path);

// The single-knock queue's writer and settle (see KnockQueue): a group in one transaction under
// the writers' turn, and the wait until its commit is on disk.
void write_knocks(FieldState& state, std::vector<KnockJob*>& group);
void settle_knocks(FieldState& state, std::vector<KnockJob*>& group);

// Loads the field API into the context with the neighbours the start-up gathered.
FieldState& load_field(runtime::Context& ctx, Neighbours neighbours);

// "offline", prefix /api: POST /api/canvass/batch (and the shift bundle).
web::RouteGroup offline_bp(runtime::Context& ctx);

// The field API routes bound on the application itself, in their fixed order.
void bind_field_api(runtime::Context& ctx);

// Who the caller is: signed in, the session's canvasser id (role "canvasser"), admin.
struct Me {
    bool signed_in = false;
    std::optional<Json> canvasser_id;
    bool admin = false;
};
Me _me(const web::Request& request);

// The install identifier the request's phone was identified by, or none.
std::optional<std::string> request_install(const web::Request& request);

// Handlers (each reads the field state from the context).
web::Response save_canvass(runtime::Context& ctx, web::Request& request);
web::Response canvass_batch(runtime::Context& ctx, web::Request& request);
web::Response login(runtime::Context& ctx, web::Request& request);
web::Response logout(runtime::Context& ctx, web::Request& request);
web::Response list_canvassers(runtime::Context& ctx, web::Request& request);
web::Response get_canvasser(runtime::Context& ctx, web::Request& request);
web::Response create_canvasser(runtime::Context& ctx, web::Request& request);
web::Response set_canvasser_password(runtime::Context& ctx, web::Request& request);
web::Response change_my_password(runtime::Context& ctx, web::Request& request);
web::Response bulk_create_canvassers(runtime::Context& ctx, web::Request& request);
web::Response get_campaigns(runtime::Context& ctx, web::Request& request);
web::Response get_walklists(runtime::Context& ctx, web::Request& request);
web::Response get_walklist(runtime::Context& ctx, web::Request& request);
web::Response walklist_distance(runtime::Context& ctx, web::Request& request);
web::Response walklist_progress(runtime::Context& ctx, web::Request& request);
web::Response get_stats(runtime::Context& ctx, web::Request& request);
web::Response create_walklist(runtime::Context& ctx, web::Request& request);
web::Response assign_walklist(runtime::Context& ctx, web::Request& request);
web::Response set_walklist_note(runtime::Context& ctx, web::Request& request);
web::Response bulk_assign_walklists(runtime::Context& ctx, web::Request& request);
web::Response add_address(runtime::Context& ctx, web::Request& request);
web::Response bundle(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::field
