// Station databases kept as SQLite files on the headquarters server ("file:" addresses): the
// folder preparation and the back end that opens a connection of its own for every call.
#pragma once
#include <atomic>
#include <filesystem>
#include <string>

#include "sql/db.h"
#include "store/stations/station_db.h"

namespace canvass::store {

// True for an address beginning exactly (case-sensitively) "file:".
bool is_local_url(const std::string& url);
// The database file of a local address: the rest after "file:", made absolute against the
// working folder and normalised as text (links are not followed).
std::filesystem::path local_path(const std::string& url);

// Creates the missing folders above a local address's file, at most 12 levels, one
// non-recursive mkdir per level, outermost first; folders made here are owner-only (0700).
// Other addresses: nothing. Fails with "<path> is not a folder", "no existing base folder for
// <file>", or the system's error of a failing mkdir (a folder made meanwhile is accepted).
void ensure_local_dir(const std::string& url);

class LocalBackend final : public StationBackend {
public:
    explicit LocalBackend(const std::string& url);

    std::string kind() const override { return "local"; }
    Result execute(const std::string& sql, const sql::Params& args) override;
    std::vector<Result> batch(const std::vector<Statement>& stmts) override;
    void transaction(const std::function<void(StationTx&)>& block) override;
    // Holds nothing between calls; calls after close work as before.
    void close() override {}

    const std::filesystem::path& path() const { return path_; }
    bool wal() const { return wal_.load(); }

    // One statement on an open connection; statement errors come out as OperationalError.
    static Result _run(sql::Db& c, const std::string& sql, const sql::Params& args);

private:
    sql::Db _connect();

    std::filesystem::path path_;
    std::atomic<bool> wal_{false};
};

}  // namespace canvass::store
