// Schema generations shared by the platform database and every station database: a refusal of a
// database that a newer release changed in a way this code cannot survive, and the record of
// the generation after a successful migration. Stored values never go down.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace canvass::store {

inline constexpr std::int64_t SCHEMA_VERSION = 1;
inline constexpr std::int64_t SCHEMA_COMPAT_FLOOR = 1;

// The two-operation view through which a database's generation keys are read and written.
class KeyValue {
public:
    virtual ~KeyValue() = default;
    virtual std::optional<std::string> get(const std::string& key) = 0;
    // Insert or replace.
    virtual void set(const std::string& key, const std::string& value) = 0;
};

struct SchemaTooNewError : std::runtime_error {
    // `what` names the database as a sentence subject ("The platform database").
    SchemaTooNewError(const std::string& what, std::int64_t floor);
};

// A stored generation value that is not a whole number.
struct SchemaValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Refuses (SchemaTooNewError) a database whose compatibility floor is above SCHEMA_VERSION.
// Only reads; call it before any migration statement.
void check_schema(KeyValue& kv, const std::string& what);
// Raises "schema_version" and "schema_compat_floor" to this code's numbers, never lowering them.
// Call only after every migration step succeeded.
void record_schema(KeyValue& kv);

}  // namespace canvass::store
