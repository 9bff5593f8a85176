#include "station/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <sqlite3.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/timefmt.h"
#include "sql/db.h"
#include "station/links.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

constexpr double kSideFileDays = 1.0;

bool is_backup_name(const std::string& name) { return name.starts_with("canvassing-") && name.ends_with(".db"); }

// Moves `from` to `dir/stem.db`, or stem_2.db, stem_3.db ... when a file of that name exists,
// never replacing anything (a hard link fails on an existing name). Returns the final path.
fs::path place_without_replacing(const fs::path& from, const fs::path& dir, const std::string& stem) {
    for (int n = 1;; ++n) {
        std::string name = stem;
        if (n > 1) {
            name += '_';
            name += std::to_string(n);
        }
        name += ".db";
        const fs::path target = dir / name;
        if (::link(from.c_str(), target.c_str()) == 0) {
            ::unlink(from.c_str());
            return target;
        }
        if (errno != EEXIST || n > 1000) {
            const int err = errno;
            ::unlink(from.c_str());
            throw std::runtime_error("Could not save the backup as " + target.string() + ": " + std::strerror(err));
        }
    }
}

fs::path side_name(const fs::path& dir) { return dir / (".backup-" + core::hex_encode(core::random_bytes(8)) + ".tmp"); }

// A side file of a backup or copy: ".backup-" and 16 hex digits, ".tmp", then what SQLite adds
// while it writes one (".part" and its "-journal", "-wal" or "-shm").
bool is_side_name(const std::string& name) {
    constexpr std::size_t kHex = 16;
    const std::string prefix = ".backup-";
    if (!name.starts_with(prefix) || name.size() < prefix.size() + kHex + 4) return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + kHex; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    const std::string rest = name.substr(prefix.size() + kHex);
    for (const char* end : {".tmp", ".tmp.part", ".tmp.part-journal", ".tmp.part-wal", ".tmp.part-shm"}) {
        if (rest == end) return true;
    }
    return false;
}

// Removes the side files that a backup or copy cut short (the process killed, the power gone)
// left in `dir`: each is as large as the database and nothing else ever removes it. Only those
// untouched for a day go, so that a backup another process is making now keeps its own.
void remove_left_over_side_files(const fs::path& dir, double now) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!is_side_name(name)) continue;
        try {
            if (now - mtime_seconds(entry.path()) <= kSideFileDays * 86400.0) continue;
        } catch (const std::exception&) {
            continue;
        }
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
}

// Copies the backup into `folder` (made when missing) under its own name and with its time;
// answers why it could not, or nothing. A failed copy leaves no part of itself behind.
std::optional<std::string> copy_keeping_time(const fs::path& file, const fs::path& folder, double now) {
    std::error_code ec, ignored;
    fs::create_directories(folder, ec);
    if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return ec.message();
    remove_left_over_side_files(folder, now);
    const fs::path part = side_name(folder);
    fs::copy_file(file, part, ec);
    if (!ec) {
        ::chmod(part.c_str(), 0600);
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            const timespec times[2] = {st.st_atim, st.st_mtim};
            ::utimensat(AT_FDCWD, part.c_str(), times, 0);
        }
        // On the drive before it is called copied: a USB stick is pulled out as soon as the
        // line says so, and a write the drive fails shows only here.
        if (const int err = core::flush_to_drive(part, false)) ec = std::error_code(err, std::generic_category());
    }
    if (!ec) {
        fs::rename(part, folder / file.filename(), ec);
        if (!ec) (void)core::flush_to_drive(folder, true);
    }
    if (!ec) return std::nullopt;
    fs::remove(part, ignored);
    return ec.message();
}

}  // namespace

fs::path backup(const Station& s, const std::optional<std::string>& copy_to, bool quiet) {
    // Checked before anything is made: a folder that was never installed stays as it was.
    std::error_code ec;
    if (!fs::exists(s.f.db, ec)) throw std::runtime_error(NO_DATABASE_YET);
    const fs::path dir = s.f.backups();
    core::make_private_dir(dir);  // the copies hold password hashes and voter data
    const std::string stem = "canvassing-" + core::format_local(s.clock.now(), "%Y%m%d-%H%M%S");
    remove_left_over_side_files(dir, s.clock.now());
    const fs::path part = side_name(dir);
    {
        auto db = sql::Db::open(s.f.db, sql::OpenOptions{.busy_ms = 30000, .foreign_keys = false, .create = false});
        bool damaged = false;
        try {
            db.backup_to(part);
        } catch (const sql::IntegrityError&) {
            damaged = true;
        } catch (const sql::Error& e) {
            // SQLite may notice a damaged page while copying, before its own check runs.
            if ((e.code & 0xff) != SQLITE_CORRUPT) throw;
            damaged = true;
        }
        if (damaged) {
            std::error_code ec;
            fs::remove(part, ec);
            s.die("The backup did not pass its own check, so it was removed. Nothing was lost; tell the person who "
                  "supports you.");
        }
    }
    ::chmod(part.c_str(), 0600);
    const fs::path saved = place_without_replacing(part, dir, stem);
    (void)core::flush_to_drive(dir, true);  // the new name, on the drive before it is reported

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (is_backup_name(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    // The copy just made is never pruned, also when its name sorts before the others (the clock
    // was set back since they were made): the oldest names among the others go instead.
    std::erase(names, saved.filename().string());
    for (std::size_t i = 0; i + KEEP_BACKUPS - 1 < names.size(); ++i) fs::remove(dir / names[i]);

    const bool copying = copy_to && !copy_to->empty();
    const auto copy_failed = copying ? copy_keeping_time(saved, *copy_to, s.clock.now()) : std::nullopt;
    if (!quiet) {
        std::string line = "Backup saved: " + saved.string();
        if (copying && !copy_failed) line += " (and copied to " + *copy_to + ")";
        s.say(line);
    }
    if (copy_failed)
        throw std::runtime_error("The backup was saved as " + saved.string() + ", but it could not be copied to " +
                                 *copy_to + ": " + *copy_failed + ".");
    return saved;
}

std::optional<double> last_backup(const Folders& f) {
    std::error_code ec;
    const fs::path dir = f.backups();
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("canvassing-")) names.push_back(name);
    }
    if (names.empty()) return std::nullopt;
    std::sort(names.begin(), names.end());
    return mtime_seconds(dir / names.back());
}

}  // namespace canvass::station
