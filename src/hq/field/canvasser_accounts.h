// Canvasser accounts: they live only in the `canvassers` table of their polling station's own
// database. Plain operations on one station's accounts, the password rule (Argon2 hashing and
// checking) and the equalised timing of failed sign-ins.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql/db.h"
#include "platform/registry/registry.h"
#include "platform/stations/station_db.h"

namespace canvass::core {
class Clock;
}
namespace canvass::runtime {
class Context;
}

namespace canvass::store::field {

// Every column of a `canvassers` row by name, pass_hash included: it never leaves the server.
using Account = std::map<std::string, sql::Value>;

// The username is already in use in that station. No message of its own: callers word it.
struct Taken : std::exception {
    explicit Taken(std::string username) : username(std::move(username)) {}
    const char* what() const noexcept override { return "username taken"; }
    std::string username;
};

// Module state: the clock and the dummy hash behind burn_time. Hashing costs as much memory and
// time as a sign-in, so the dummy is made by the first check that needs it (once per application),
// never while the application loads.
struct AccountsState {
    explicit AccountsState(const core::Clock& clock);
    const core::Clock& clock;
    // The dummy hash, made on first use; safe to call from several threads.
    const std::string& dummy() const;
    bool dummy_made() const { return made_.load(std::memory_order_acquire); }
    // Argon2 checks run by this application's sign-ins, burn_time's included: the tests read it
    // to see that each answer costs exactly one check, whichever way it fails.
    std::atomic<long> sign_in_checks{0};

private:
    mutable std::once_flag once_;
    mutable std::string dummy_;
    mutable std::atomic<bool> made_{false};
};
AccountsState& accounts_state(runtime::Context& ctx);

std::string _now(const core::Clock& clock);  // "%Y-%m-%d %H:%M:%S", UTC
// A new Argon2id hash of the password trimmed as the sign-in trims it.
std::string hash_password(const std::string& p);
// Never fails: any error of the check is false.
bool verify(const std::string& stored, const std::string& given);
void burn_time(AccountsState& st, const std::string& given);

std::optional<Account> find(Registry& reg, const std::optional<StationRow>& row, const std::string& username);
// What of the row a read brings: every column, or only those of the account answer and the
// switched-off check (canvasser_tid, username, full_name, campaign_tid, active), which is all a
// signed-in canvasser's GET /api/v2/me needs: the password hash and the rest stay in the file.
enum class AccountColumns { all, answer };
std::optional<Account> get(StationDB& db, const std::string& canvasser_tid, AccountColumns columns = AccountColumns::all);
// At most this many identifiers are bound in one statement.
inline constexpr std::size_t NAMES_CHUNK = 500;
std::map<std::string, std::string> names(StationDB& db, const std::vector<std::string>& tids);
// "county", "constituency", "ward": each the code or null.
std::map<std::string, std::optional<std::string>> codes(StationDB& db, const std::string& canvasser_tid);
std::optional<Account> lookup(StationDB& db, const std::string& ref);

struct CreateOptions {
    std::optional<std::string> campaign_tid{};
    std::optional<std::string> county_code{};
    std::optional<std::string> constituency_code{};
    std::optional<std::string> ward_code{};
    std::optional<std::string> canvasser_tid{};
    std::optional<std::string> pass_hash{};
    std::map<std::string, sql::Value> extra{};
};
// The new account's canvasser_tid; Taken when the username is in use in that station.
std::string create(Registry& reg, const core::Clock& clock, const StationRow& row, const std::string& username,
                   const std::string& password, const std::string& full_name, const CreateOptions& opts = {});
void set_region(StationDB& db, const core::Clock& clock, const std::string& canvasser_tid,
                const std::optional<std::string>& county_code, const std::optional<std::string>& constituency_code,
                const std::optional<std::string>& ward_code);
// The statement set_region runs, for a caller that runs it inside its own transaction.
Statement set_region_statement(const core::Clock& clock, const std::string& canvasser_tid,
                               const std::optional<std::string>& county_code,
                               const std::optional<std::string>& constituency_code,
                               const std::optional<std::string>& ward_code);
void set_password(StationDB& db, const core::Clock& clock, const std::string& canvasser_tid, const std::string& password);
void deactivate(StationDB& db, const core::Clock& clock, const std::string& canvasser_tid, bool active = false);

// Switched on: `active` missing, null or anything but the integer 0.
bool is_active(const Account& a);

// The value of a column as optional text (null and missing read as nothing).
std::optional<std::string> text_of(const Account& a, const std::string& column);

}  // namespace canvass::store::field
