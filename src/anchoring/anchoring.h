// Result anchoring's ground: its tables in canvassing.db and their migration, the module state
// (the chain factory, the flush lock, the elections' locks), the connection, clock, caller and error helpers every
// anchoring route uses, and the module's constants.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "anchoring/chain.h"
#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::anchoring {

// The largest count-sheet photo taken, in decoded bytes (3 MiB).
inline constexpr std::size_t MAX_PHOTO = 3145728;

// CLIENT_ID_RE, "^[A-Za-z0-9_-]{8,80}$": 8 to 80 ASCII letters, digits, "-" or "_", nothing else
// (no line end either).
bool CLIENT_ID_RE(std::string_view client_id);

// Module state, created by load_anchoring.
class Anchoring {
public:
    Anchoring(std::filesystem::path program_dir, const core::Clock& clock);

    // A chain for one operation, made afresh by the factory (the program's chain file unless a
    // test put another in its place). A factory that throws counts as an unreachable chain.
    std::shared_ptr<Chain> get_chain() const;
    void set_chain_factory(ChainFactory factory);

    const std::filesystem::path& program_dir() const { return program_dir_; }
    // Held around each whole flush of pending submissions, so that no row is anchored twice.
    std::mutex& flush_mutex() const { return flush_mu_; }

    // One lock per election (see ElectionLock); an election's entry lasts only while it is held.
    void lock_election(std::int64_t election_id) const;
    void unlock_election(std::int64_t election_id) const;

private:
    std::filesystem::path program_dir_;
    const core::Clock& clock_;
    mutable std::mutex factory_mu_;
    ChainFactory factory_;
    mutable std::mutex chain_file_mu_;  // appends to the program's chain file
    mutable std::mutex flush_mu_;
    mutable std::mutex elections_mu_;
    mutable std::condition_variable election_freed_;
    mutable std::unordered_set<std::int64_t> elections_held_;
};

// Holds one election's lock for its lifetime. A route that changes an election or its disputes
// holds it from the test of their state to the commit of its write, the chain record between
// them included: a request that another changed the state under would otherwise pass the test,
// put its record on the public chain, and only then be refused by the guarded write.
class ElectionLock {
public:
    ElectionLock(const runtime::Context& ctx, std::int64_t election_id);
    ~ElectionLock();
    ElectionLock(const ElectionLock&) = delete;
    ElectionLock& operator=(const ElectionLock&) = delete;

private:
    const Anchoring& state_;
    std::int64_t election_id_;
};

// Creates the module state. The start-up calls it among the feature loaders.
void load_anchoring(runtime::Context& ctx);

// The chain for one operation (the module state's factory).
std::shared_ptr<Chain> get_chain(const runtime::Context& ctx);

// PHOTO_DIR: the folder anchor_photos in the program folder.
std::filesystem::path PHOTO_DIR(const runtime::Context& ctx);

// A new connection to canvassing.db: rows by name, foreign keys on, a 5-second busy wait. The
// caller commits and closes.
sql::Db db(const runtime::Context& ctx);

// Creates, in order, whatever is missing of anchor_elections, anchor_stations,
// anchor_assignments, anchor_keys, anchor_submissions, ix_anchor_sub_station and
// anchor_disputes on a connection of its own; commits and closes. An existing table is never
// altered. A database error reaches the caller.
void apply_anchoring_migration(const std::filesystem::path& db_path);
// The same on a connection the caller holds, committing at its end.
void apply_anchoring_migration(sql::Db& db);

// The current time in whole Unix seconds.
std::int64_t _now(const runtime::Context& ctx);

// {"error": msg} with status `code`.
web::Response _err(const std::string& msg, int code);

// True exactly when the session's role is "admin".
bool _admin(const web::Request& request);

// A JSON integer within 64 bits (not true/false, not 5.0, not text), or nothing: the only values
// taken as row ids and whole-number settings, so that no text reaches an INTEGER column.
std::optional<std::int64_t> json_int(const Json& v);

// The signed-in agent's canvassers id: the session's role is "canvasser" and its user_id a JSON
// integer within 64 bits (a typed-identifier text from the second-generation sign-in is no agent).
std::optional<std::int64_t> _agent(const web::Request& request);

// The request body as a JSON object, read strictly (415 for another media type, 400 for JSON that
// does not parse, as the web layer answers): a value that counts as false is an empty object,
// any other value that is not an object is refused with 400 "Send the request as a JSON object."
Json read_body(const web::Request& request);

}  // namespace canvass::anchoring
