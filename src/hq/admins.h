// Headquarters admin accounts (the platform table admins) as the operator console sets them:
// canvass-admin add-admin. Sign-in only reads the table; this is the one place that writes it.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace canvass::store {

class Platform;

// The longest username kept: the sign-in log keeps the first 60 characters of the name tried,
// so two longer names would be logged as one.
inline constexpr std::size_t ADMIN_USERNAME_MAX = 60;
// The longest password read (bytes, before trimming).
inline constexpr std::size_t ADMIN_PASSWORD_MAX_BYTES = 1024;

// The username as sign-in looks it up (blanks at both ends trimmed).
std::string admin_username(const std::string& typed);
// What is wrong with a username (as admin_username makes it), as a sentence saying what to do;
// nothing when it can be used.
std::optional<std::string> admin_username_problem(const std::string& username);
// The same for a password, judged as sign-in uses it (trimmed).
std::optional<std::string> admin_password_problem(const std::string& password);

struct AdminChange {
    enum class What { added, password_changed, left_alone } what = What::left_alone;
    std::string admin_tid;  // empty when left alone
};

// Adds the admin, or sets a new password for the admin of that username, with the password
// trimmed and hashed as sign-in checks it, and writes the audit row of the change (the console as actor)
// in the same transaction. With `only_if_none`, adds the admin only when there is no admin at
// all and otherwise changes nothing. Prepares the platform schema first. Throws the platform's
// errors (not configured, unreachable) as they are; the username and password must have passed
// the checks above.
AdminChange set_admin(Platform& platform, const std::string& username, const std::string& password,
                      bool only_if_none = false);

}  // namespace canvass::store
