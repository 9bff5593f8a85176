// Installing a release: the download proved against its signed manifest, the snapshot of the
// running release in the data folder, and the file-by-file installation of an archive into the
// station folder that never writes or removes the database or the data folder. Nothing here
// prints or asks.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "release/update.h"

struct zip;

namespace canvass::release {

inline constexpr double DOWNLOAD_TIMEOUT = 60;  // seconds to connect and per read

// Fetches the archive of the checked manifest `m` (`file`, `size`, `sha256`, `_url`) into
// `dest_dir` (created when missing), asking as the release installed in `app`, and proves its byte count and SHA-256 digest. Returns the
// archive's path. Throws std::runtime_error: the ceiling or checksum sentence, the HTTP client's
// own error, or the conversion error of a `size` that is no whole number.
std::filesystem::path download(const nlohmann::json& m, const std::filesystem::path& dest_dir,
                               const std::filesystem::path& app, const GetOptions& options = {DOWNLOAD_TIMEOUT, {}});

// A relative path in its one accepted form: "\" read as "/", empty and "." components dropped;
// nullopt when nothing is left or a component is "..".
std::optional<std::string> normalised_path(std::string_view relative);
// True when the normalised path's first component is "canvassing.db" or "premises-data".
bool is_protected(std::string_view normalised);

// The `files` of app/RELEASE-FILES.json as they stand (texts only); empty when the file is
// missing, unreadable, not JSON or has no array there. Never throws.
std::vector<std::string> _installed_files(const std::filesystem::path& app);

// The ".zip" names in data_dir/releases, ascending by the version numbers of each name without
// its first 17 and last 4 characters; empty when the folder is missing.
std::vector<std::string> release_archives(const std::filesystem::path& data_dir);

// Saves the installed release's listed files and its list to
// data_dir/releases/tallyvox-station-<version>.zip and prunes the snapshots to the highest three.
// Returns the archive's path, or nullopt when no listed file exists. Errors pass through.
std::optional<std::filesystem::path> snapshot(const std::filesystem::path& app, const std::filesystem::path& data_dir);

// A member name that lies under the top folder, is longer than it and holds no ".." component
// ("\" read as "/").
bool _safe(std::string_view name);

struct ArchiveMember {
    std::uint64_t index = 0;
    std::string name;      // as stored, "\" read as "/"
    std::string relative;  // normalised, without the top folder
    unsigned mode = 0;     // the upper 16 bits of the external attributes
};
// The members that install, in archive order: folder entries and names that are not `_safe` (or
// that name nothing once normalised) left out.
std::vector<ArchiveMember> _files_in(::zip* zf);

// Installs the archive at `zip_path` into `app` and returns the normalised relative paths of its
// accepted members, protected ones included, sorted. Throws std::runtime_error: an unsafe member
// or a missing premises/VERSION before anything is written; the ZIP reader's or the file
// system's error part-way. premises/VERSION is written after every other member, so a folder
// left part-way still names the release it had. A file that already holds its member (the same
// bytes and permission bits) is left as it is.
std::vector<std::string> extract(const std::filesystem::path& zip_path, const std::filesystem::path& app);

// True when app/premises/requirements-premises.txt differs from `before`; false when it cannot
// be read. Throws std::runtime_error when it is not valid UTF-8.
bool requirements_changed(std::string_view before, const std::filesystem::path& app);

}  // namespace canvass::release
