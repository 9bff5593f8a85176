/*
 * Guards a database by two stored generation numbers: a check reads the compatibility floor and
 * refuses a database that needs newer code, and a later step raises both numbers once migration is
 * done. Both go through one strict reader, so a damaged value stops either with SchemaValueError.
 */
#include "platform/database/schema_version.h"

#include "core/numbers.h"

namespace canvass::store {
namespace {

// Nothing or the empty text gives `absent`; anything else must be a whole number.
std::int64_t stored_number(KeyValue& kv, const std::string& key, std::int64_t absent) {
    auto value = kv.get(key);
    if (!value || value->empty()) return absent;
    auto n = core::parse_int_strict(*value);
    if (!n) throw SchemaValueError("The stored " + key + " is not a whole number.");
    return *n;
}

void raise_to(KeyValue& kv, const std::string& key, std::int64_t target) {
    // A stored 3 with a target of 1 is left alone, and a missing value counts as 0, so it is
    // written.
    if (stored_number(kv, key, 0) < target) kv.set(key, std::to_string(target));
}

}  // namespace

SchemaTooNewError::SchemaTooNewError(const std::string& what, std::int64_t floor)
    : std::runtime_error(what + " was upgraded by a newer version of this app (it needs schema generation " +
                         std::to_string(floor) + " or newer; this code is generation " +
                         std::to_string(SCHEMA_VERSION) +
                         "). Deploy the newer version again, or restore a backup taken before the upgrade.") {}

void check_schema(KeyValue& kv, const std::string& what) {
    // Without a stored floor the database counts as floor 1, so a new one passes.
    const auto floor = stored_number(kv, "schema_compat_floor", 1);
    if (floor > SCHEMA_VERSION) throw SchemaTooNewError(what, floor);
}

void record_schema(KeyValue& kv) {
    raise_to(kv, "schema_version", SCHEMA_VERSION);
    raise_to(kv, "schema_compat_floor", SCHEMA_COMPAT_FLOOR);
}

}  // namespace canvass::store
