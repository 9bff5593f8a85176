/*
 * Shared rules for the request hooks and the throttle: which paths and methods count, where the
 * data folder lies, what text a body member stands for, and how private files are opened. A
 * sign-in body passes through sign_in_members, and member_text then turns each member into bounded
 * text for keys. The functions keep no state between calls; only FileLock holds something, its
 * descriptor, from construction to destruction.
 */
#include "platform/security/common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/numbers.h"
#include "core/settings.h"
#include "core/text.h"

namespace canvass::store::security {

namespace fs = std::filesystem;

bool is_login_path(const std::string& path) {
    for (const char* p : LOGIN_PATHS)
        if (path == p) return true;
    return false;
}

bool is_safe_method(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

std::int64_t _int(const char* name, std::int64_t def) {
    return core::setting_int_or_default(name, def, INT64_MIN, INT64_MAX);
}

fs::path data_folder(const fs::path& program_dir) {
    auto db_dir = core::env_get("DB_DIR");
    fs::path base = (db_dir && !db_dir->empty()) ? fs::path(*db_dir) : program_dir / "data";
    // Made absolute and normalised the way the station registry names its own folder
    // (DB_DIR/stations); the data folder is that folder's parent.
    fs::path stations = fs::absolute(base / "stations").lexically_normal();
    return stations.parent_path();
}

std::optional<OrderedJson> json_body(const web::Request& request) { return request.json_silent_ordered(); }

SignInMembers sign_in_members(const web::Request& request) {
    static constexpr std::string_view kNames[] = {"station", "username"};
    auto read = request.json_members(kNames);
    if (!read) return {};
    // The indexes follow the order of kNames, so the two must change together.
    return {std::move(read->members[0]), std::move(read->members[1])};
}

std::string member_text(const core::JsonMember& member, std::size_t max_bytes, bool trimmed) {
    using Kind = core::JsonMember::Kind;
    // Trimming comes before cutting, so leading blanks use up none of the limit: with max_bytes 4,
    // "  abcdef" gives "abcd".
    auto cut = [&](std::string_view text) {
        return std::string(core::utf8_prefix(trimmed ? core::trim_view(text) : text, max_bytes));
    };
    switch (member.kind()) {
        case Kind::string: return cut(member.text());
        case Kind::boolean: return member.flag() ? cut("True") : "";
        case Kind::array:
        case Kind::object: return member.empty_container() ? "" : cut(member.text());
        case Kind::number: {
            const core::Json& n = member.number();
            if (!truthy(n)) return "";
            // (An unsigned number answers is_number_integer() too.)
            if (n.is_number_unsigned()) return cut(std::to_string(n.get<std::uint64_t>()));
            // Must stay after the unsigned test: 18446744073709551615 read as int64_t would come
            // out as -1.
            if (n.is_number_integer()) return cut(std::to_string(n.get<std::int64_t>()));
            return cut(n.dump());
        }
        default: return "";
    }
}

FileLock::FileLock(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    while (::flock(fd_, LOCK_EX) != 0) {
        // A signal can interrupt the wait for the lock; that is no failure, so it waits again.
        if (errno == EINTR) continue;
        // Saved because close may overwrite errno. The close is needed here, as no destructor runs
        // when a constructor throws.
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::system_error(err, std::generic_category(), "cannot lock " + path.string());
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

void ensure_private_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    struct stat st {};
    // Works on the open descriptor, so the file checked is the file changed, even if the name is
    // replaced meanwhile.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
    ::close(fd);
}

}  // namespace canvass::store::security
