// The registry of polling stations: the registry row, the station code rule, the lookups that
// read the platform database first and answer from the local registry copy when it fails, and
// the way from a row to the station's open database. Lives on runtime::Context as module state.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/json_text.h"
#include "platform/stations/station_db.h"

namespace canvass::store {

class Platform;
class StationCache;

// The fifteen registry fields in their fixed order, and the select list made of them.
extern const std::vector<std::string> COL_NAMES;
extern const std::string COLS;

// One ASCII letter or digit, then up to 38 letters, digits, ".", "_" or "-".
bool code_matches(const std::string& code);

// A problem the person can fix; the message is shown unchanged (400).
struct StationError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// The station exists but is not active (409).
struct StationSuspended : StationError {
    using StationError::StationError;
};

// One registry row, alike whether it was read from the platform database or from the copy:
// the two date-times are ISO text from the moment they are read.
struct StationRow {
    std::string station_tid;
    std::string code;
    std::string name;
    std::string county_code{};
    std::string constituency_code{};
    std::string ward_code{};
    std::optional<std::string> campaign_tid;
    std::string status{};
    std::string storage;
    std::string db_url;
    std::optional<std::string> db_token_enc;
    std::optional<std::string> db_name;
    std::string created_by;
    std::string created_at;
    std::string updated_at;

    // From a platform row or a stored row of the copy; missing texts read as empty.
    static StationRow from_json(const core::OrderedJson& j);
    static StationRow from_json(const nlohmann::json& j);
    // Every field in COLS order (the copy's stored form).
    core::OrderedJson to_json() const;
    bool operator==(const StationRow&) const = default;
};

struct StationFilters {
    std::string ward_code{};
    std::string constituency_code{};
    std::string county_code{};
    std::string campaign_tid{};
    std::string status{};
};

struct RegisterArgs {
    std::string code{};
    std::string name{};
    std::string county_code{};
    std::string constituency_code{};
    std::string ward_code{};
    std::optional<std::string> campaign_tid{};
    std::string created_by{};
    std::string turso_url{};
    std::string turso_token{};
};

class Registry {
public:
    using Match = std::function<bool(const StationRow&)>;

    Registry(std::shared_ptr<Platform> platform, StationCache& cache, std::filesystem::path program_dir);

    std::optional<StationRow> get_by_code(const std::optional<std::string>& code);
    std::optional<StationRow> get_by_tid(const std::string& tid);
    // "station_" at the very start: by identifier; anything else: by code.
    std::optional<StationRow> resolve(const std::string& ref);
    // Ordered by name; the copy answers only while the platform database was never made ready.
    std::vector<StationRow> list_stations(const StationFilters& filters = {});

    // The row without db_url and db_token_enc: the only form that leaves the server.
    static core::OrderedJson public_form(const StationRow& row);
    // The sealed token is opened here; its failure reaches the caller.
    static StationConn conn_of(const StationRow& row);
    std::shared_ptr<StationDB> db_for(const StationRow& row);
    std::shared_ptr<StationDB> db_for_code(const std::string& code);
    static bool local_allowed();

    // A new station with a database of its own (supplied, made at the provider, or a local
    // file), recorded and opened once; whatever it made is undone when a later step fails.
    StationRow register_station(const RegisterArgs& args);
    void set_status(const std::string& tid, const std::string& status);
    // The row goes only after the database deletion (when asked) succeeded.
    void unregister_station(const std::string& tid, bool delete_database = false);
    // Opens the station's database and counts; never fails (the problem is in "error").
    core::OrderedJson station_health(const StationRow& row);
    std::filesystem::path data_dir() const;

    // The local registry copy.
    std::filesystem::path _cache_path() const;
    core::OrderedJson _cache_load() const;
    static core::OrderedJson _jsonable(const StationRow& row) { return row.to_json(); }
    void _cache_put(const std::vector<StationRow>& rows);
    void _cache_drop(const std::string& tid);
    std::vector<StationRow> _from_copy(const Match& match) const;
    static void _down(std::exception_ptr error);

    // The parsed copy with its rows read once and indexed by station, reloaded when the file's
    // identity, time or size changes; readers share it immutable.
    struct Snapshot {
        core::OrderedJson json = core::OrderedJson::object();
        std::vector<StationRow> rows;                         // member order
        std::unordered_map<std::string, std::size_t> index;  // member name -> position in rows
        // A row's own station_tid -> the position of the first row that holds it.
        std::unordered_map<std::string, std::size_t> first_of_tid;
    };

private:
    // One station by its code, or with `tid` by its station_tid, from PostgreSQL, else (while
    // it is down) from the copy: the first row `match` takes, or with `tid` the first row of
    // that station_tid.
    std::optional<StationRow> lookup_one(const std::string& value, const Match& match, bool tid);
    void merge(std::span<const StationRow> rows);
    std::optional<StationRow> first_from_copy(const Match& match, const std::string* tid) const;
    std::shared_ptr<const Snapshot> snapshot() const;
    bool write_copy(const core::OrderedJson& copy, bool report);
    // _cache_path as text, kept for the DB_DIR it was made from.
    std::string copy_path() const;

    struct CopyPath {
        bool known = false;
        bool db_dir_set = false;
        std::string db_dir;
        std::string path;
    };

    std::shared_ptr<Platform> platform_;
    StationCache& cache_;
    std::filesystem::path program_dir_;

    std::mutex cache_lock_;  // every merge and drop: read, change, write
    mutable std::mutex snap_mu_;  // also guards copy_path_
    mutable CopyPath copy_path_;
    mutable std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t> snap_key_{};
    mutable std::shared_ptr<const Snapshot> snap_;
};

}  // namespace canvass::store
