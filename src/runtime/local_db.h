// The shell's local database services: connections to canvassing.db, the sign-in password
// check, and the one password hasher used to store new passwords.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sql/db.h"

namespace canvass::runtime {

// A new connection to the database at `db_path` (created empty when missing), owned by the
// caller: rows by name and position, foreign keys on, a 5-second wait for another connection's
// lock. Nothing is cached or shared between calls. Changes stay in the caller's transaction
// until it commits. Failure to open raises sql::Error.
sql::Db get_db(const std::filesystem::path& db_path);

// The workers' connection to canvassing.db (the field sync, phone installs and batch uploads):
// rows by name and position, a 30-second wait for another connection's write lock, and no
// foreign-key enforcement. Like get_db it is new on every call and owned by the caller.
sql::Db get_worker_db(const std::filesystem::path& db_path);

// True when the typed password `given` matches the stored `pass` text: text beginning "$argon2"
// is verified as an Argon2 hash of the variant it names (any failure is no match, nothing is
// raised); any other text is an older plain-text password, compared in constant time. A NULL
// stored value never matches.
bool verify_password(const std::optional<std::string>& stored, std::string_view given);

// True when a stored value should be replaced by a fresh hash after a successful sign-in: plain
// text, or Argon2 text with other than the standard parameters.
bool needs_rehash(std::string_view stored);

// The password hasher: Argon2id, v=19, m=65536 KiB, t=3, p=4, 16-byte salt, 32-byte hash, in
// the standard "$argon2id$..." text form.
struct PasswordHasher {
    std::string hash(std::string_view password) const;
    // Hash text only (any Argon2 variant); plain text and damaged text are no match.
    bool verify(std::string_view stored, std::string_view given) const;
    bool needs_rehash(std::string_view stored) const;
};

// The one hasher of the shell. It has no state, so a constant serves every caller and thread.
inline constexpr PasswordHasher _ph{};

}  // namespace canvass::runtime
