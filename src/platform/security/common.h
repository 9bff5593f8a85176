// Small rules shared by the request hardening, the sign-in throttle and the audit: integer
// settings without bounds, the data folder, lenient JSON bodies, and owner-only files with
// an advisory lock that also holds between processes sharing one data folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json_read.h"
#include "core/json_text.h"
#include <nlohmann/json.hpp>
#include "web/http.h"

namespace canvass::store::security {

using core::truthy;

using OrderedJson = nlohmann::ordered_json;

inline constexpr const char* LOGIN_PATHS[] = {"/api/login", "/api/v2/login"};
bool is_login_path(const std::string& path);
bool is_safe_method(const std::string& method);  // GET, HEAD, OPTIONS

// The environment setting as a whole number (blanks around it and a sign allowed); unset or
// not a whole number gives `def`. No bounds: zero and negative values pass unchanged.
std::int64_t _int(const char* name, std::int64_t def);

// The folder that holds the throttle store and the audit spool: DB_DIR made absolute, or
// the folder "data" inside the program's folder when DB_DIR is unset or empty.
std::filesystem::path data_folder(const std::filesystem::path& program_dir);

// The request body as JSON, member order kept, only when the request says it is JSON
// (application/json or application/...+json); anything unusable gives nullopt. Read by the web
// layer's one reader of bodies, with its nesting limit.
std::optional<OrderedJson> json_body(const web::Request& request);

// The two members of a sign-in body that the throttle and the audit read, and nothing else of
// it (a sign-in body is anyone's to send): both absent when the request does not say JSON, the
// body does not parse or is no JSON object. A text member is a view of the body.
struct SignInMembers {
    core::JsonMember station, username;
};
SignInMembers sign_in_members(const web::Request& request);

// The text form of a body member for keys and audit details: missing, null, false, 0, 0.0
// and empty texts, arrays and objects give ""; a text stays as it is (with `trimmed`, without
// the white space at both ends); a whole number is its decimal text; true is "True"; anything
// else is its compact JSON text. Whatever it is, it is cut to its first `max_bytes` bytes
// (never inside a character) before anything is copied: keys and details keep no more.
inline constexpr std::size_t MEMBER_TEXT_MAX_BYTES = 4096;
std::string member_text(const core::JsonMember& member, std::size_t max_bytes = MEMBER_TEXT_MAX_BYTES,
                        bool trimmed = false);

// Opens (creating with mode 0600 when missing) and holds an exclusive flock on `path` for
// the life of the object. Throws std::system_error when the file cannot be opened or locked.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// Creates the file with mode 0600 when it is missing (never follows a dangling name into
// place with wider rights) and narrows an existing file to 0600. Throws std::system_error.
void ensure_private_file(const std::filesystem::path& path);

}  // namespace canvass::store::security
