/*
 * Packs a station folder into a zip archive and writes a signed latest.json beside it. The inputs
 * are checked first, then the folder is walked, and only after that is the output folder created.
 * The sorted list from the walk drives both the archive's members and the file list stored inside
 * it. The archive has to be finished before the manifest is built, because the manifest carries
 * its digest and size. The manifest is written last, so a failure before that point leaves an
 * earlier latest.json as it was.
 */
#include "release/make_release.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"
#include "release/manifest.h"
#include "release/zip_writer.h"

namespace canvass::release {
namespace fs = std::filesystem;

namespace {

// What a station or headquarters that once ran in the folder keeps there is no program file:
// the database with its companion files, the station's data folder and the program folder's own
// data folder (the sign-in throttle, the audit spool and, at headquarters, the station databases).
bool left_out(const std::string& rel) {
    const std::string first = rel.substr(0, rel.find('/'));
    if (rel == FILES_LIST || first == "premises-data" || first == "data") return true;
    // Only a top-level name counts here: "canvassing.db-wal" is left out, while
    // "docs/canvassing.db" stays because its first component is "docs".
    return first == rel && rel.starts_with("canvassing.db");
}

// `folder` stays the root through the recursion, so each name is relative to it however deep `dir`
// lies.
void collect(const fs::path& folder, const fs::path& dir, std::vector<std::string>& out) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        const fs::path p = entry.path();
        const std::string rel = p.lexically_relative(folder).generic_string();
        if (!core::valid_utf8(rel)) throw std::runtime_error("The name " + core::to_valid_utf8(rel) + " is not UTF-8; rename it.");
        // Skipped before its type is looked at, so a left-out folder is not entered and a link
        // under such a name does not stop the release.
        if (left_out(rel)) continue;
        // The entry's own type, not that of a link's target; a status that follows links would
        // hide them from the next check.
        const auto st = entry.symlink_status();
        if (fs::is_symlink(st))
            throw std::runtime_error(rel + " is a link; a release holds regular files only, so replace it by the file.");
        if (fs::is_directory(st)) {
            collect(folder, p, out);
        } else if (fs::is_regular_file(st)) {
            out.push_back(rel);
        } else {
            throw std::runtime_error(rel + " is not a regular file; remove it from the folder.");
        }
    }
}

// With "/" refused, the version cannot move the archive into another folder: "1.4-rc1" passes,
// "1/4" does not.
bool archive_safe_version(const std::string& v) {
    if (v.empty() || v == "0") return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

// True when `out`, as the file system resolves it, is `folder` or lies inside it.
bool inside_folder(const fs::path& folder, const fs::path& out) {
    // The output folder may not exist yet, so only the part that does is resolved through its
    // links; on an error the path is tidied as text alone.
    const auto resolved = [](const fs::path& p) {
        std::error_code ec;
        fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
        return ec ? fs::absolute(p).lexically_normal() : r;
    };
    // For the folder /a/st, /a/st/out gives "out" and the folder itself gives ".", both inside;
    // /a/out gives "../out", outside.
    const fs::path rel = resolved(out).lexically_relative(resolved(folder));
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::vector<std::string> release_files(const fs::path& folder) {
    std::vector<std::string> out;
    collect(folder, folder, out);
    // Directory iteration has no set order; sorting makes the list the same for the same files.
    std::sort(out.begin(), out.end());
    return out;
}

ReleaseMade make_release(const ReleaseRequest& r) {
    if (!fs::is_directory(r.folder)) throw std::runtime_error(r.folder.string() + " is not a folder.");
    // The next release of the folder would carry this one's archive inside it.
    if (inside_folder(r.folder, r.out))
        throw std::runtime_error("The output folder " + r.out.string() + " is inside the station folder " +
                                 r.folder.string() + ", so the next release would hold this one. Choose a folder "
                                 "outside it; nothing was written.");
    const std::string version = read_version(r.folder);
    if (!archive_safe_version(version))
        throw std::runtime_error("The version \"" + version + "\" in premises/VERSION cannot name a release archive: use " +
                                 "letters, digits, dots, underscores and hyphens.");
    const auto pem = core::read_file(r.key);
    if (!pem) throw std::runtime_error("Could not read the signing key " + r.key.string() + ".");
    const core::Ed25519Signer signer(*pem);
    const fs::path station_key_file = r.station_key ? *r.station_key : HERE(r.folder) / "release_pubkey.txt";
    const auto station_text = core::read_file(station_key_file);
    if (!station_text) throw std::runtime_error("Could not read the stations' release key " + station_key_file.string() + ".");
    const std::string station_key = parse_release_key(*station_text);
    if (!core::constant_time_equal(signer.public_key, station_key))
        throw std::runtime_error("The signing key does not match the stations' release key in " + station_key_file.string() +
                                 ", so stations would refuse this release. Sign with the matching key; nothing was written.");
    // Walked before anything is created, so a link or a bad name leaves no output behind.
    const std::vector<std::string> files = release_files(r.folder);

    fs::create_directories(r.out);
    ReleaseMade made;
    made.files = files;
    made.archive = r.out / archive_name(version);
    made.manifest = r.out / "latest.json";
    nlohmann::ordered_json list;
    list["files"] = files;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    {
        ZipWriter zip(made.archive);
        for (const auto& rel : files) zip.add_file(std::string(TOP) + rel, r.folder / rel);
        // Added from memory, since the walk skips any such file in the folder; the list therefore
        // does not name itself.
        zip.add_bytes(std::string(TOP) + FILES_LIST, core::py_dumps(list) + "\n", 0644, now.count());
        zip.finish();
    }
    nlohmann::ordered_json m;
    m["version"] = version;
    m["file"] = made.archive.filename().string();
    m["sha256"] = sha256_file(made.archive);
    m["size"] = static_cast<std::uint64_t>(fs::file_size(made.archive));
    if (!r.notes.empty()) m["notes"] = r.notes;
    // The right side is evaluated first, so the signed text comes from a manifest that has no
    // signature member yet.
    m["signature"] = core::base64_encode(signer.sign(sign_text(nlohmann::json(m))));
    // Checked with the stations' key, as a station would, not with the signer's own.
    if (!verify_manifest_with(nlohmann::json(m), station_key))
        throw std::runtime_error("The signed manifest did not verify; nothing was published.");
    core::write_file_atomic(made.manifest, core::py_dumps(m) + "\n", 0644, false);
    made.latest = std::move(m);
    return made;
}

}  // namespace canvass::release
