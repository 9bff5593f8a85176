/*
 * Keeps the polling-station rows in PostgreSQL, mirrors the rows it reads into a local JSON file,
 * and answers lookups from that file when the database cannot be reached. A lookup reads its row,
 * merges it into the copy and returns it; on failure it logs one line and searches a parsed
 * snapshot of the copy. Registering inserts the row before the station's database is first opened,
 * and removing deletes that database inside the row's transaction. Changes to the copy hold
 * cache_lock_ from read to write, and snap_mu_, taken inside it, guards the remembered path and
 * snapshot.
 */
#include "platform/registry/registry.h"

#include <cxxabi.h>
#include <algorithm>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "core/files.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "platform/database/platform_db.h"
#include "identity/typed_id.h"
#include "platform/database/secrets_box.h"
#include "platform/registry/turso_platform.h"
#include "platform/stations/addresses.h"
#include "platform/stations/local_backend.h"
#include "platform/security/common.h"
#include "platform/stations/station_cache.h"
#include "sql/pg.h"

namespace canvass::store {

namespace fs = std::filesystem;
using core::OrderedJson;

// The order is shared with the enum in row_of, which reads fields by position, and the names are
// also the JSON member names in to_json. A column added here needs a place in both.
const std::vector<std::string> COL_NAMES = {
    "station_tid", "code",    "name",   "county_code", "constituency_code", "ward_code",  "campaign_tid", "status",
    "storage",     "db_url",  "db_token_enc", "db_name", "created_by",      "created_at", "updated_at"};

// Built when the program starts, from the list above and for the statements below, so these
// definitions must stay in this order within the file.
const std::string COLS = [] {
    std::string out;
    for (const auto& c : COL_NAMES) out += (out.empty() ? "" : ", ") + c;
    return out;
}();

// Applies the rule of STATION_CODE_RE by hand, so a change to one needs the same change in the
// other. "A-1" passes, "-A1" fails on its first character, and 39 characters pass where 40 fail.
bool code_matches(const std::string& code) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (code.empty() || code.size() > 39 || !alnum(code[0])) return false;
    for (std::size_t i = 1; i < code.size(); ++i)
        if (!alnum(code[i]) && code[i] != '_' && code[i] != '.' && code[i] != '-') return false;
    return true;
}

namespace {

// A missing, null or non-string member reads as empty text, so an incomplete entry in the local
// copy gives a blank field and not an exception.
template <class J>
std::string text_of(const J& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return {};
    return it->template get<std::string>();
}

// Keeps null apart from empty text, which matters when the row is written back: to_json turns
// nothing into null again.
template <class J>
std::optional<std::string> opt_text_of(const J& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->template get<std::string>();
}

// A row from its fields in COLS order: `text(i)` gives a text field (empty for null), `opt(i)`
// an optional one (nothing for null).
template <class Text, class Opt>
StationRow row_of(const Text& text, const Opt& opt) {
    // Positions in COL_NAMES, counted from 0; a swap here would silently put one column's value in
    // another field.
    enum : int { tid, code, name, county, constituency, ward, campaign, status, storage, url, token, db_name, by, created, updated };
    StationRow r;
    r.station_tid = text(tid);
    r.code = text(code);
    r.name = text(name);
    r.county_code = text(county);
    r.constituency_code = text(constituency);
    r.ward_code = text(ward);
    r.campaign_tid = opt(campaign);
    r.status = text(status);
    r.storage = text(storage);
    r.db_url = text(url);
    r.db_token_enc = opt(token);
    r.db_name = opt(db_name);
    r.created_by = text(by);
    // Rows from the local copy, already converted once, pass through here again. The conversion
    // has to leave its own output unchanged, or merge would find a difference in every row and
    // lose its quick path.
    r.created_at = core::iso_from_pg_timestamp(text(created));
    r.updated_at = core::iso_from_pg_timestamp(text(updated));
    return r;
}

template <class J>
StationRow row_from(const J& j) {
    return row_of([&](int i) { return text_of(j, COL_NAMES[static_cast<std::size_t>(i)].c_str()); },
                  [&](int i) { return opt_text_of(j, COL_NAMES[static_cast<std::size_t>(i)].c_str()); });
}

// The single-station lookups, each prepared once on every pooled connection: every request of
// a signed-in canvasser makes one, and the server then neither parses nor plans it again.
const std::string BY_CODE_SQL = "SELECT " + COLS + " FROM polling_stations WHERE code = $1";
const std::string BY_TID_SQL = "SELECT " + COLS + " FROM polling_stations WHERE station_tid = $1";

// A row of one of those statements, read where libpq holds it. As from a JSON row, a null text
// reads as empty and a null optional as nothing.
StationRow row_from_pg(const sql::PgRowView& r) {
    // Each text is copied into a string of its own, so the row does not depend on the server's
    // result after the callback returns.
    return row_of([&](int i) { return std::string(r.text(i)); },
                  [&](int i) { return r.is_null(i) ? std::nullopt : std::optional<std::string>(r.text(i)); });
}

OrderedJson opt_json(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

void say(const std::string& line) {
    std::cout << line << std::endl;  // one line, flushed at once
}

// Said at every fall-back, so from every request thread at once while the platform database
// is away: written without stdio's lock.
void down_line(std::string_view kind) {
    std::string line = "[stations] Postgres unreachable (";
    line.append(kind).append("); using the local copy of the registry");
    core::info_unbuffered(line);
}

// Gives the bare name of the exception's dynamic type: std::runtime_error becomes "runtime_error".
// If demangling fails, the raw type name is used. The demangled buffer comes from malloc and must
// be released with free, which accepts null as well.
std::string kind_name(const std::exception& e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
    return name;
}

}  // namespace

StationRow StationRow::from_json(const OrderedJson& j) { return row_from(j); }
StationRow StationRow::from_json(const nlohmann::json& j) { return row_from(j); }

// Member names match COL_NAMES, so from_json can read the result back. The same object is what the
// local copy stores, sealed token included; use public_form for anything shown outside.
OrderedJson StationRow::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["station_tid"] = station_tid;
    j["code"] = code;
    j["name"] = name;
    j["county_code"] = county_code;
    j["constituency_code"] = constituency_code;
    j["ward_code"] = ward_code;
    j["campaign_tid"] = opt_json(campaign_tid);
    j["status"] = status;
    j["storage"] = storage;
    j["db_url"] = db_url;
    j["db_token_enc"] = opt_json(db_token_enc);
    j["db_name"] = opt_json(db_name);
    j["created_by"] = created_by;
    j["created_at"] = created_at;
    j["updated_at"] = updated_at;
    return j;
}

Registry::Registry(std::shared_ptr<Platform> platform, StationCache& cache, fs::path program_dir)
    : platform_(std::move(platform)), cache_(cache), program_dir_(std::move(program_dir)) {}

// ----- lookups -----

std::optional<StationRow> Registry::lookup_one(const std::string& value, const Match& match, bool tid) {
    // Asked, the server would refuse such a value, and that refusal must not pass for an outage.
    if (!sql::pg_text_can_match(value)) return std::nullopt;
    // Without a platform database every lookup ends in PlatformUnavailable: reported as that
    // failure is, without raising it (unwinding it costs more than the rest of the lookup).
    if (!configured()) {
        down_line("PlatformUnavailable");
        // Passing the tid makes the copy use its index; for a code the pointer is null and the
        // rows are scanned with `match`.
        return first_from_copy(match, tid ? &value : nullptr);
    }
    std::optional<StationRow> found;
    try {
        platform_->platform_ready();
        // The code and the station_tid are each unique: one row at most.
        platform_->q_prepared(tid ? "registry_by_tid" : "registry_by_code", tid ? BY_TID_SQL : BY_CODE_SQL, {value},
                              [&](const sql::PgRowView& r) {
                                  if (!found) found = row_from_pg(r);
                              });
    } catch (...) {
        // Whatever was thrown, by the set-up, the query or the reading of the row, is treated as
        // an outage and answered from the copy.
        _down(std::current_exception());
        return first_from_copy(match, tid ? &value : nullptr);
    }
    // Refreshes the copy with what the server just said, so a later outage can still answer for
    // this station.
    if (found) merge(std::span(&*found, 1));
    return found;
}

// Trims like register_station does, so a code typed with blanks around it finds the stored one.
// Nothing at all is looked up as the empty code.
std::optional<StationRow> Registry::get_by_code(const std::optional<std::string>& code_in) {
    const std::string code = core::trim(code_in.value_or(""));
    return lookup_one(code, [&](const StationRow& r) { return r.code == code; }, false);
}

std::optional<StationRow> Registry::get_by_tid(const std::string& tid) {
    return lookup_one(tid, [&](const StationRow& r) { return r.station_tid == tid; }, true);
}

// The prefix alone decides: "station_9" is looked up as a station_tid and not tried as a code
// afterwards, while "WARD-9" is looked up as a code.
std::optional<StationRow> Registry::resolve(const std::string& ref) {
    if (ref.rfind("station_", 0) == 0) return get_by_tid(ref);
    return get_by_code(ref);
}

std::vector<StationRow> Registry::list_stations(const StationFilters& f) {
    // Each name serves as an SQL column and as a member name of to_json, so both branches below
    // filter alike. The names are fixed here and go into the SQL text; the values travel as
    // parameters.
    const std::vector<std::pair<const char*, const std::string*>> fields = {
        {"ward_code", &f.ward_code},
        {"constituency_code", &f.constituency_code},
        {"county_code", &f.county_code},
        {"campaign_tid", &f.campaign_tid},
        {"status", &f.status},
    };
    try {
        platform_->platform_ready();
    } catch (...) {
        _down(std::current_exception());
        auto rows = _from_copy([&](const StationRow& r) {
            const OrderedJson j = r.to_json();
            // An empty filter value is no filter. A null campaign_tid is not a string, so it fails
            // a campaign filter, just as NULL fails the SQL comparison.
            for (const auto& [name, value] : fields)
                if (!value->empty() && !(j[name].is_string() && j[name].get<std::string>() == *value)) return false;
            return true;
        });
        // Orders by the bytes of the name; rows with equal names keep the order they have in the
        // copy.
        std::stable_sort(rows.begin(), rows.end(), [](const StationRow& a, const StationRow& b) { return a.name < b.name; });
        return rows;
    }
    // With ward_code "W1" and status "active" this becomes " WHERE ward_code = $1 AND status =
    // $2". The number is args.size() + 1, so each value must be appended after its own condition
    // is written.
    std::string where;
    sql::PgParams args;
    for (const auto& [name, value] : fields) {
        if (value->empty()) continue;
        where += std::string(where.empty() ? " WHERE " : " AND ") + name + " = $" + std::to_string(args.size() + 1);
        args.emplace_back(*value);
    }
    std::vector<StationRow> rows;
    for (const auto& r : platform_->q("SELECT " + COLS + " FROM polling_stations" + where + " ORDER BY name", args))
        rows.push_back(StationRow::from_json(r));
    // Adds or replaces just the listed rows; stations that the filters left out stay in the copy.
    _cache_put(rows);
    return rows;
}

// Removes the database address and the sealed token by name. A new secret field in to_json would
// show up here until it is erased too.
OrderedJson Registry::public_form(const StationRow& row) {
    OrderedJson j = row.to_json();
    j.erase("db_url");
    j.erase("db_token_enc");
    return j;
}

// Unsealing happens at each call, and a missing key or an altered token throws from here. A row
// without a token, such as a local station's, needs no key.
StationConn Registry::conn_of(const StationRow& row) {
    std::optional<std::string> token;
    if (row.db_token_enc && !row.db_token_enc->empty()) token = decrypt_secret(*row.db_token_enc);
    return StationConn{row.station_tid, row.db_url, token};
}

std::shared_ptr<StationDB> Registry::db_for(const StationRow& row) {
    // Checked here and not in conn_of, so station_health can still open a suspended station.
    if (row.status != "active") throw StationSuspended("This polling station is suspended.");
    return cache_.get_station_db(conn_of(row));
}

std::shared_ptr<StationDB> Registry::db_for_code(const std::string& code) {
    auto row = get_by_code(code);
    // During an outage this also covers a station that exists but is not in the local copy.
    if (!row) throw StationError("Unknown polling station.");
    return db_for(*row);
}

// In production the setting must be exactly "true"; unset, "TRUE" or "1" all leave local databases
// refused.
bool Registry::local_allowed() {
    if (!is_production()) return true;
    return core::env_get("ALLOW_LOCAL_STATION_DB") == std::optional<std::string>("true");
}

// The copy's file sits one level up, beside this folder and not among the station databases.
fs::path Registry::data_dir() const { return security::data_folder(program_dir_) / "stations"; }

// ----- the local registry copy -----

fs::path Registry::_cache_path() const { return data_dir().parent_path() / "station_registry.json"; }

std::string Registry::copy_path() const {
    // Making the data folder absolute and normal costs more than the rest of a lookup from the
    // copy, so the path is kept for the DB_DIR text it was made from. A relative folder depends
    // on the working folder as well, so its path is made afresh each time.
    const char* db_dir = core::env_peek("DB_DIR");
    // An empty DB_DIR counts as unset, and the program folder then decides whether the path can be
    // kept.
    const bool set = db_dir && *db_dir;
    const bool absolute = set ? db_dir[0] == '/' : program_dir_.is_absolute();
    {
        std::lock_guard lock(snap_mu_);
        if (copy_path_.known && copy_path_.db_dir_set == set && (!set || copy_path_.db_dir == db_dir))
            return copy_path_.path;
    }
    // Worked out without the lock: two threads may both do it, and each then stores the path it
    // found.
    std::string path = _cache_path().string();
    if (absolute) {
        std::lock_guard lock(snap_mu_);
        copy_path_ = CopyPath{true, set, set ? std::string(db_dir) : std::string(), path};
    }
    return path;
}

// Returns the parsed copy as a shared, unchanging object. A caller keeps its own snapshot alive
// while another thread puts a newer one in place, so rows can be read without holding snap_mu_.
std::shared_ptr<const Registry::Snapshot> Registry::snapshot() const {
    static const auto empty = std::make_shared<const Snapshot>();
    const std::string path = copy_path();
    struct stat st {};
    // No file yet is the normal first state and gives an empty registry, not an error.
    if (::stat(path.c_str(), &st) != 0) return empty;
    // Device, inode, modification time and size stand for the file's content; a change in one of
    // them causes a new parse. The time is in nanoseconds: 5 s and 20 ns give 5000000020.
    const auto key = std::make_tuple(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                     static_cast<std::int64_t>(st.st_size));
    {
        std::lock_guard lock(snap_mu_);
        if (snap_ && snap_key_ == key) return snap_;
    }
    // Stays empty if the file cannot be opened, is not UTF-8 or is not a JSON object. That result
    // is remembered too, so a damaged file is not parsed again until it changes.
    std::shared_ptr<const Snapshot> parsed = empty;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::string text;
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
        if (core::valid_utf8(text)) {
            // One member per station: the library's ordered parse would look each up among all before it.
            auto read = core::read_ordered_json(text);
            if (read && read->is_object()) {
                OrderedJson& j = *read;
                auto snap = std::make_shared<Snapshot>();
                for (const auto& [tid, stored] : j.items()) {
                    if (!stored.is_object()) continue;
                    // The size before the push is the new row's position, so the first row gets 0.
                    // This index goes by the member's key, whereas first_of_tid goes by the
                    // station_tid stored inside the row and keeps the first of duplicates.
                    snap->index[tid] = snap->rows.size();
                    snap->rows.push_back(StationRow::from_json(stored));
                    snap->first_of_tid.emplace(snap->rows.back().station_tid, snap->rows.size() - 1);
                }
                // Moved only after the loop, which still refers into it. Members skipped above
                // remain in this JSON, so a later merge writes them back unchanged.
                snap->json = std::move(j);
                parsed = std::move(snap);
            }
        }
    }
    // The key was taken before the file was read. If the file is replaced in between, the next
    // call sees another key and parses again, so old content is not kept under a new key.
    std::lock_guard lock(snap_mu_);
    snap_key_ = key;
    snap_ = parsed;
    return parsed;
}

OrderedJson Registry::_cache_load() const { return snapshot()->json; }

std::vector<StationRow> Registry::_from_copy(const Match& match) const {
    const auto copy = snapshot();
    std::vector<StationRow> out;
    for (const auto& row : copy->rows)
        if (match(row)) out.push_back(row);
    return out;
}

// A non-null `tid` goes through the index and `match` is not called; otherwise the first matching
// row in file order wins.
std::optional<StationRow> Registry::first_from_copy(const Match& match, const std::string* tid) const {
    const auto copy = snapshot();
    if (tid) {
        auto it = copy->first_of_tid.find(*tid);
        if (it == copy->first_of_tid.end()) return std::nullopt;
        return copy->rows[it->second];
    }
    for (const auto& row : copy->rows)
        if (match(row)) return row;
    return std::nullopt;
}

// A failed write returns false and does not throw, since the copy is only a fall-back and must not
// fail the lookup that refreshed it. `report` chooses whether the failure is printed.
bool Registry::write_copy(const OrderedJson& copy, bool report) {
    const fs::path path = _cache_path();
    try {
        fs::create_directories(path.parent_path());
        core::write_private_atomic(path, core::py_dumps(copy));
        return true;
    } catch (const std::exception& e) {
        if (report) say(std::string("[stations] could not write the registry copy: ") + e.what());
        return false;
    }
}

void Registry::_cache_put(const std::vector<StationRow>& rows) { merge(rows); }

void Registry::merge(std::span<const StationRow> rows) {
    // Held from the read to the write. Otherwise two threads could start from the same copy, and
    // the later write would lose the row the earlier one added.
    std::lock_guard lock(cache_lock_);
    // The common case, rows the copy already holds unchanged, reads the snapshot and copies nothing.
    const auto current = snapshot();
    // Also true for an empty list, so a listing that found nothing writes nothing.
    const bool all_same = std::all_of(rows.begin(), rows.end(), [&](const StationRow& row) {
        auto it = current->index.find(row.station_tid);
        return it != current->index.end() && current->rows[it->second] == row;
    });
    if (all_same) return;
    // The snapshot is shared with other threads, so the change is made on a copy of its JSON.
    OrderedJson copy = current->json;
    bool changed = false;
    for (const auto& row : rows) {
        OrderedJson stored = _jsonable(row);
        auto it = copy.find(row.station_tid);
        if (it != copy.end() && *it == stored) continue;
        copy[row.station_tid] = std::move(stored);  // a replaced row keeps its place
        changed = true;
    }
    // One write covers the whole batch: three rows with one changed rewrite the file once.
    if (changed) write_copy(copy, true);
}

// Takes the same lock as merge, for the same reason. A station the copy does not hold leaves the
// file untouched, and a failed write is not printed.
void Registry::_cache_drop(const std::string& tid) {
    std::lock_guard lock(cache_lock_);
    OrderedJson copy = _cache_load();
    if (!copy.contains(tid)) return;
    copy.erase(tid);
    write_copy(copy, false);
}

// Rethrowing is how the type inside an exception_ptr is reached. Only the type's name is logged,
// not its message; something that is not a std::exception is reported as "Error".
void Registry::_down(std::exception_ptr error) {
    std::string kind = "Error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        kind = kind_name(e);
    } catch (...) {
    }
    down_line(kind);
}

}  // namespace canvass::store

// ----- registering, suspending and removing -----

namespace canvass::store {

namespace {

// The local file of a station and its companions; missing ones are skipped.
void remove_local_files(const fs::path& file) {
    // The two endings are SQLite's write-ahead log and its shared-memory index, which belong to
    // the main file and must go with it.
    for (const char* ending : {"", "-wal", "-shm"}) {
        const fs::path p = file.string() + ending;
        std::error_code ec;
        // Looks at the entry itself, so a link whose target is gone is still removed. A status
        // that cannot be read is not "not found" and goes on to remove, which throws instead of
        // passing over the file.
        if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) continue;
        fs::remove(p);  // throws on failure
    }
}

}  // namespace

// Checks the input, chooses where the station's database lives, inserts the row and then opens the
// database for the first time. Failures meant for the user are thrown as StationError; other
// platform errors pass through as they are.
StationRow Registry::register_station(const RegisterArgs& a) {
    const std::string code = core::trim(a.code);
    const std::string name = core::trim(a.name);
    if (!code_matches(code)) throw StationError("Station code may use letters, digits, '.', '_' and '-' (max 39 characters).");
    if (name.empty()) throw StationError("A polling station needs a name.");
    // Comes before the code check so that an outage ends the registration here, instead of
    // get_by_code answering from the local copy.
    platform_->platform_ready();
    // Gives an early answer before a database is made. Two registrations at the same moment can
    // both pass it; the unique code settles that at the INSERT.
    if (get_by_code(code)) throw StationError("That polling station is already registered.");
    if (a.campaign_tid && !a.campaign_tid->empty() &&
        !platform_->q1("SELECT 1 FROM campaigns WHERE campaign_tid = $1", {*a.campaign_tid}))
        throw StationError("Unknown campaign.");

    // Needed before storage is chosen, because a local database file is named after it.
    const std::string tid = identity::new_station_id();
    std::string storage = "local", url;
    std::optional<std::string> token_enc, db_name;
    std::optional<TursoSetup> pending;  // the provider database this registration made
    // Acts only on a database made by this call. One whose address the user pasted leaves
    // `pending` unset and is not deleted. db_name is set together with `pending`, so it has a
    // value here.
    auto rollback = [&] {
        if (pending) delete_station_db(*pending, *db_name);
    };

    // The order is the preference: a pasted database, then one made in the connected account, then
    // a local file if that is allowed.
    if (!a.turso_url.empty()) {
        try {
            url = validate_turso_url(a.turso_url);
        } catch (const std::invalid_argument& e) {
            throw StationError(e.what());
        }
        if (a.turso_token.empty()) throw StationError("Paste the database's auth token too.");
        try {
            // Tries the address and token before anything is stored, so a mistyped one is reported
            // while there is nothing to undo.
            probe(url, a.turso_token);
        } catch (const std::exception& e) {
            throw StationError("Could not connect to that Turso database: " + core::cut_code_points(e.what(), 160));
        }
        storage = "turso";
        token_enc = encrypt_secret(a.turso_token);
    } else if (auto account = load_setup(*platform_)) {
        ProvisionedDb made;
        try {
            made = provision_station_db(account->first, code);
        } catch (const TursoError& e) {
            say(std::string("[register] provisioning failed: ") + e.what());
            // These codes mean the provider refused the account itself, so trying again would not
            // help and the user is sent to support; other failures ask for a retry.
            if (e.status == 401 || e.status == 403)
                throw StationError(
                    "Registration is temporarily unavailable (platform database account problem). Please contact support.");
            throw StationError("We couldn't create the station's database just now. Please try again in a minute.");
        }
        pending = account->first;
        db_name = made.name;
        url = made.url;
        token_enc = encrypt_secret(made.token);
        storage = "turso";
    } else if (local_allowed()) {
        // unregister_station builds this same path to recognise the file, so the two must change
        // together.
        url = "file:" + (data_dir() / (tid + ".db")).string();
        ensure_local_dir(url);
    } else {
        throw StationError("Registration isn't open yet: the campaign's Turso account hasn't been connected.");
    }

    try {
        // Status and the two timestamps are not given, so the table's defaults fill them. An empty
        // campaign_tid is stored as NULL.
        platform_->q("INSERT INTO polling_stations (station_tid, code, name, county_code, constituency_code, ward_code, "
                     "campaign_tid, storage, db_url, db_token_enc, db_name, created_by) "
                     "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
                     {tid, code, name, a.county_code, a.constituency_code, a.ward_code,
                      a.campaign_tid && !a.campaign_tid->empty() ? sql::PgValue(*a.campaign_tid) : sql::PgValue(),
                      storage, url, token_enc, db_name, a.created_by});
    } catch (const sql::PgError& e) {
        rollback();
        // 23505 is PostgreSQL's unique violation: another registration took the code after the
        // check above.
        if (e.sqlstate == "23505") throw StationError("That polling station is already registered.");
        throw;
    } catch (...) {
        rollback();
        throw;
    }

    // Reads back the values the server filled in. The lookup also puts the row into the local
    // copy, which is why the failure path below has to drop it.
    auto row = get_by_tid(tid);
    try {
        if (!row) throw std::runtime_error("the new station's row could not be read back");
        // Opens the database now, so a set-up problem fails the registration and not the station's
        // first use.
        cache_.get_station_db(conn_of(*row));
    } catch (const std::exception& e) {
        platform_->q("DELETE FROM polling_stations WHERE station_tid = $1", {tid});
        rollback();
        // Nothing of the failed registration stays: its stored row and a local file it made.
        _cache_drop(tid);
        if (storage == "local") {
            // The clean-up must not replace the error the user gets below, so its own failure is
            // swallowed.
            try {
                remove_local_files(local_path(url));
            } catch (...) {
            }
        }
        say(std::string("[register] schema setup failed: ") + e.what());
        throw StationError("We couldn't finish setting up the station's database. Please try again.");
    }
    return *row;
}

void Registry::set_status(const std::string& tid, const std::string& status) {
    if (status != "active" && status != "suspended") throw StationError("Bad status.");
    platform_->q("UPDATE polling_stations SET status = $1, updated_at = now() WHERE station_tid = $2", {status, tid});
    // Called for its side effect: it brings the new status into the local copy, so a suspension
    // also holds during an outage.
    get_by_tid(tid);
    if (status == "suspended") cache_.evict(tid);
}

void Registry::unregister_station(const std::string& tid, bool delete_database) {
    // Read from the platform database itself: during an outage the removal fails here, before
    // anything is closed or deleted.
    platform_->platform_ready();
    auto found = platform_->q1("SELECT " + COLS + " FROM polling_stations WHERE station_tid = $1", {tid});
    // A station that is already gone is no error, so a removal can be repeated.
    if (!found) return;
    const StationRow row = StationRow::from_json(*found);

    std::optional<fs::path> local_file;
    if (delete_database && row.storage == "local") {
        const fs::path file = local_path(row.db_url);
        // Only the path that register_station would have chosen is accepted, so a row pointing
        // elsewhere cannot cause another file to be deleted. The refusal comes before the station
        // is evicted or changed. A row made under a different DB_DIR is refused as well.
        if (file != (data_dir() / (row.station_tid + ".db")).lexically_normal())
            throw StationError(
                "This station's database file is not in the stations folder; remove the station without deleting its "
                "database.");
        local_file = file;
    }
    // Dropped from the cache before its files or its provider database are deleted.
    cache_.evict(tid);
    std::optional<TursoSetup> account;
    // db_name is set only for a database that registration made in the connected account, so one
    // the user pasted is left in place.
    if (delete_database && row.storage == "turso" && row.db_name && !row.db_name->empty()) {
        if (auto loaded = load_setup(*platform_)) account = loaded->first;
    }
    // The row's deletion commits only after the database is gone, so a row never outlives it.
    platform_->tx([&](sql::PgConnection& c) {
        c.exec("DELETE FROM polling_stations WHERE station_tid = $1", {tid});
        // Throwing out of the transaction keeps the row, which is what the message promises.
        if (account && !delete_station_db(*account, *row.db_name))
            throw StationError("Could not delete the station's Turso database; the station was not removed.");
        if (local_file) remove_local_files(*local_file);
    });
    // Runs only once the transaction has succeeded; after a failed removal the copy still lists
    // the station.
    _cache_drop(tid);
}

// Reports a failure in the result instead of throwing, including a token that cannot be unsealed,
// so one broken station does not stop a caller that goes through many.
OrderedJson Registry::station_health(const StationRow& row) {
    OrderedJson h = OrderedJson::object();
    h["station_tid"] = row.station_tid;
    h["code"] = row.code;
    h["name"] = row.name;
    h["storage"] = row.storage;
    h["status"] = row.status;
    h["ok"] = false;
    // Nothing, NULL and a value that is neither number nor text all become null.
    auto json_of = [](const std::optional<sql::Value>& v) -> OrderedJson {
        if (!v || v->is_null()) return nullptr;
        if (v->is_int()) return v->as_int();
        if (v->is_real()) return v->as_double();
        if (v->is_text()) return v->as_text();
        return nullptr;
    };
    try {
        auto db = cache_.get_station_db(conn_of(row));
        // The queries fill the result one by one, so if a later one fails, the values before it
        // stay beside the error.
        h["schema_version"] = json_of(db->scalar("SELECT value FROM meta WHERE key = 'schema_version'"));
        h["walklists"] = json_of(db->scalar("SELECT count(*) FROM walklists"));
        h["results"] = json_of(db->scalar("SELECT count(*) FROM canvass_results"));
        h["pending_sync"] = json_of(db->scalar("SELECT count(*) FROM sync_outbox WHERE synced_at IS NULL"));
        // Set last: true means that the database opened and every query above succeeded.
        h["ok"] = true;
    } catch (const std::exception& e) {
        // Cut by code points and not bytes, so a character is not split in the JSON text.
        h["error"] = core::cut_code_points(e.what(), 200);
    } catch (...) {
        h["error"] = "unknown error";
    }
    return h;
}

}  // namespace canvass::store
