// The knock writer: stores one door knock as the single canvass_results row of its voter and
// walklist, the later device time winning. The caller owns the connection and the transaction;
// the writer never commits. Station mode applies RESULT_TYPES and _when to its own databases.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "field/neighbours.h"
#include "sql/db.h"

namespace canvass::field {

// The eleven allowed results, in the order callers list them.
inline constexpr std::array<std::string_view, 11> RESULT_TYPES = {
    "Canvassed", "Canvassed (Refused Survey)", "Not Home", "Deceased", "Address Not Found", "No Soliciting",
    "Gated",     "Vacant",                     "Apartment", "Retirement Home", "Moved"};

inline constexpr std::size_t MAX_BATCH = 500;
inline constexpr double CLOCK_SKEW = 5 * 60;  // seconds a device clock may run ahead
inline constexpr std::size_t NOTES_LIMIT = 2000;  // code points

bool is_result_type(std::string_view result);

// A knock that can never be accepted; raised before anything is written. The message is the
// one shown to the phone ("invalid result", "outside_region", ...).
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The stored device time "YYYY-MM-DD HH:MM:SS" of a recorded_at value (null or absent: `v`
// null): ISO 8601 converted to UTC, the fraction cut off; the current time when it does not
// parse, falls outside the years 1 to 9999 or lies more than CLOCK_SKEW ahead. Never fails.
std::string _when(const Json& v, const core::Clock& clock);

// True when `text` is "result_" and exactly 22 Base58 characters.
bool _TID(std::string_view text);

// An id member read as the writer reads it: a whole JSON number within 64 bits, the integer
// part of a finite fraction, or decimal text (sign and surrounding blanks allowed). Booleans and
// everything else give none.
std::optional<std::int64_t> read_id(const Json& v);

// JSON values that a form would count as empty: null, false, 0, "", [] and {}.
bool is_blank(const Json& v);

class KnockWriter {
public:
    KnockWriter(const Neighbours& neighbours, const core::Clock& clock) : n_(neighbours), clock_(clock) {}

    // "created", "updated" or "stale". Throws Refusal before any write; database failures pass
    // through (the caller rolls back).
    std::string apply_result(sql::Db& db, const Json& rec, const std::optional<std::string>& install) const;

    void _lock(sql::Db& db, std::int64_t canvasser_id) const;
    void _extras(sql::Db& db, const Json& rec, std::int64_t voter_id, std::int64_t walklist_id,
                 std::int64_t canvasser_id, const std::string& result, const std::string& when,
                 const std::string& outcome) const;

private:
    const Neighbours& n_;
    const core::Clock& clock_;
};

}  // namespace canvass::field
