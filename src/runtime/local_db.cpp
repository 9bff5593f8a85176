/*
 * Opens SQLite connections with per-caller settings and checks sign-in passwords, where the stored
 * text's prefix alone picks Argon2 or a digest comparison.
 */
#include "runtime/local_db.h"

#include "core/crypto.h"

namespace canvass::runtime {
namespace {

constexpr std::string_view kArgonPrefix = "$argon2";

}  // namespace

sql::Db get_db(const std::filesystem::path& db_path) {
    sql::OpenOptions options;
    options.busy_ms = 5000;
    options.foreign_keys = true;
    return sql::Db::open(db_path, options);
}

sql::Db get_worker_db(const std::filesystem::path& db_path) {
    sql::OpenOptions options;
    options.busy_ms = 30000;
    options.foreign_keys = false;
    return sql::Db::open(db_path, options);
}

bool verify_password(const std::optional<std::string>& stored, std::string_view given) {
    if (!stored) return false;
    if (stored->starts_with(kArgonPrefix)) return core::argon2_verify(*stored, given);
    // Older accounts keep the password itself. Comparing digests keeps the time independent of
    // where the texts differ and of their lengths.
    return core::constant_time_equal(core::sha256(*stored), core::sha256(given));
}

bool needs_rehash(std::string_view stored) {
    // Plain text carries no Argon2 parameters to compare, so it is answered before the parameter
    // check.
    if (!stored.starts_with(kArgonPrefix)) return true;
    return core::argon2_needs_rehash(stored);
}

std::string PasswordHasher::hash(std::string_view password) const { return core::argon2id_hash(password); }

bool PasswordHasher::verify(std::string_view stored, std::string_view given) const {
    return core::argon2_verify(stored, given);
}

// The namespace qualifier is needed: the bare name would find this method itself and recurse
// without end.
bool PasswordHasher::needs_rehash(std::string_view stored) const { return runtime::needs_rehash(stored); }

}  // namespace canvass::runtime
