// Signed release manifests: the release constants, version ordering, the exact text a release
// key signs, the station's release key and the check of a manifest against it.
#pragma once
#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "release/release.h"

namespace canvass::release {

inline constexpr const char* DEFAULT_URL = "";                 // no built-in update server
inline constexpr const char* TOP = "tallyvox-station/";        // the folder inside a release archive
inline constexpr const char* FILES_LIST = "RELEASE-FILES.json";
inline constexpr int KEEP_RELEASES = 3;
inline constexpr std::uint64_t MAX_ZIP = 209715200;            // 200 MiB
inline constexpr std::size_t MAX_MANIFEST_BYTES = 100000;

// The station software's own folder inside the app folder (VERSION, release_pubkey.txt).
inline std::filesystem::path HERE(const std::filesystem::path& app) { return app / "premises"; }
// "tallyvox-station-<version>.zip"
std::string archive_name(std::string_view version);

// The comparable form of a version: its first four runs of decimal digits as whole numbers of
// any length (kept as digits without leading zeros, so nothing overflows). A value that is not
// text is (0); a text without digits is ().
class VTuple {
public:
    VTuple() = default;
    explicit VTuple(std::vector<std::string> parts) : parts_(std::move(parts)) {}
    const std::vector<std::string>& parts() const { return parts_; }
    std::strong_ordering operator<=>(const VTuple& other) const;
    bool operator==(const VTuple& other) const = default;

private:
    std::vector<std::string> parts_;
};
VTuple vtuple_of_text(std::string_view text);
VTuple vtuple(const nlohmann::json& value);

// The five lines a release key signs: product, version, file, sha256, size, joined by "\n"
// without a final one. Throws std::invalid_argument when one of the four members is missing.
std::string sign_text(const nlohmann::json& m);

// The raw 32-byte release key of the release installed in `app` (premises/release_pubkey.txt:
// 64 hex digits in either case, blanks at the ends and between pairs allowed), read anew on
// every call. Throws std::runtime_error when the file is missing, unreadable or malformed.
std::string _pub(const std::filesystem::path& app);
// The same reading of key text, for a key file outside a station folder.
std::string parse_release_key(std::string_view text);

// True only for a well-formed manifest signed with the key of the release installed in `app`:
// version, file, sha256 and signature text, size a non-negative whole number, notes text when
// present, sha256 64 lower-case hex digits, file a plain archive name ending in ".zip". Never
// throws.
bool verify_manifest(const nlohmann::json& m, const std::filesystem::path& app);
// The same check against a given raw key.
bool verify_manifest_with(const nlohmann::json& m, std::string_view public_key);

// SHA-256 of the file's bytes as 64 lower-case hex digits, read 1 MiB at a time. Throws
// std::runtime_error when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace canvass::release
