// Building and signing a release: the station folder as a zip archive under "tallyvox-station/"
// with its installed-file list last, and latest.json signed with the release key the stations
// hold.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace canvass::release {

struct ReleaseRequest {
    std::filesystem::path folder;        // the station folder to release
    std::filesystem::path key;           // Ed25519 private key, PEM
    std::filesystem::path out;           // where the archive and latest.json go
    std::string notes;                   // shown to operators; not signed
    // The release key the stations hold (hex, as release_pubkey.txt); default: the folder's own
    // premises/release_pubkey.txt. A release that brings a new key is signed with the old one.
    std::optional<std::filesystem::path> station_key;
};

struct ReleaseMade {
    std::filesystem::path archive;
    std::filesystem::path manifest;      // out/latest.json
    std::vector<std::string> files;      // relative paths in the archive, sorted (the list itself aside)
    nlohmann::ordered_json latest;
};

// The relative paths a release of `folder` holds, sorted: every regular file except the folder's
// own RELEASE-FILES.json, canvassing.db* and anything under premises-data or data. Throws
// std::runtime_error for a link or any other kind of entry, or a name that is not UTF-8.
std::vector<std::string> release_files(const std::filesystem::path& folder);

// Checks everything first (version, key against the stations' key, the files) and writes nothing
// when anything is wrong; then the archive and latest.json, each through a temporary name and a
// rename. Throws std::runtime_error with a sentence saying what to do.
ReleaseMade make_release(const ReleaseRequest& request);

}  // namespace canvass::release
