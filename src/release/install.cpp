#include "release/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "release/manifest.h"
#include "release/zip_writer.h"

namespace canvass::release {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t INSTALL_PIECE = 65536;

std::string slashes_of(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::vector<std::string_view> components_of(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The folder joined with each component of a normalised path in turn.
fs::path under(const fs::path& base, std::string_view normalised) {
    fs::path out = base;
    for (auto c : components_of(normalised)) out /= std::string(c);
    return out;
}

// Whole number of a manifest's `size`: a JSON integer or a text of decimal digits.
std::uint64_t size_of_manifest(const nlohmann::json& size) {
    if (size.is_number_unsigned()) return size.get<std::uint64_t>();
    if (size.is_number_integer()) {
        const auto v = size.get<std::int64_t>();
        if (v < 0) return UINT64_MAX;  // never the count of bytes received
        return static_cast<std::uint64_t>(v);
    }
    if (size.is_string()) {
        std::string text = core::trim(size.get<std::string>());
        std::string digits = text;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
        bool ok = !digits.empty() && digits.size() <= 19 &&
                  std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
        if (ok) return text[0] == '-' ? UINT64_MAX : std::stoull(digits);
        throw std::runtime_error("The release's size (" + core::to_valid_utf8(size.get<std::string>()) +
                                 ") is not a whole number.");
    }
    throw std::runtime_error("The release's size (" + size.dump() + ") is not a whole number.");
}

std::string text_member(const nlohmann::json& m, const char* key) {
    if (!m.contains(key) || !m[key].is_string())
        throw std::runtime_error(std::string("The release information has no ") + key + ".");
    return m[key].get<std::string>();
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

std::string zip_error_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return why;
}

struct ZipReader {
    ::zip* za = nullptr;
    explicit ZipReader(const fs::path& path) {
        int error = 0;
        za = zip_open(path.c_str(), ZIP_RDONLY, &error);
        if (!za) throw std::runtime_error("Could not read the archive " + path.filename().string() + ": " + zip_error_text(error));
    }
    ~ZipReader() {
        if (za) zip_discard(za);
    }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;
};

unsigned mode_of_member(::zip* za, zip_uint64_t i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) return 0;
    return attributes >> 16;
}

// Why a member may not be in a release at all: an absolute or drive name, a ".." component or a
// symbolic link.
bool unsafe_member(const std::string& name, unsigned mode) {
    if (name.starts_with("/")) return true;
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return true;
    for (auto c : components_of(name))
        if (c == "..") return true;
    return (mode & S_IFMT) == S_IFLNK;
}

std::string shown_name(const std::string& name) {
    std::string cut = name.substr(0, 80);
    std::string out;
    for (unsigned char c : core::to_valid_utf8(cut)) out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    return out;
}

[[noreturn]] void file_failed(const std::string& what, const fs::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Where a symbolic link at `at` finally leads, following further links; nothing when it cannot
// be read or loops. A link that leads nowhere yet still names the place it would write to.
std::optional<fs::path> link_end(fs::path at) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        fs::path to = fs::read_symlink(at, ec);
        if (ec) return std::nullopt;
        if (to.is_relative()) to = at.parent_path() / to;
        at = fs::weakly_canonical(to, ec);  // follows every link that leads somewhere
        if (ec) return std::nullopt;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    }
    return std::nullopt;
}

// The installation writes and removes only inside the program folder and never in the
// station's database or data folder. A link on the way to `rel` (a linked folder, or the file
// itself) may lead elsewhere inside the folder; one that leads out of it, into those, or
// nowhere readable is named in the answer. Nothing when the way is clear.
std::optional<std::string> link_leading_out(const fs::path& app, const fs::path& app_real, std::string_view rel) {
    fs::path at = app;
    for (auto c : components_of(rel)) {
        at /= std::string(c);
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return std::nullopt;  // made afresh from here on
        if (!S_ISLNK(st.st_mode)) continue;
        const auto end = link_end(at);
        const fs::path inside = end ? end->lexically_relative(app_real) : fs::path();
        const std::string first = inside.empty() ? ".." : inside.begin()->string();
        if (first != ".." && !is_protected(first)) continue;
        return at.lexically_relative(app).generic_string() + " is a link to " +
               (end ? end->string() : std::string("a place that cannot be read")) +
               ", outside the program folder or inside its data, so nothing was changed. Put the file or folder itself "
               "in its place and try again.";
    }
    return std::nullopt;
}

// The permission bits an installed member gets.
unsigned bits_of(const ArchiveMember& m) {
    const unsigned bits = m.mode & 0777u;
    return bits == 0 ? 0644u : bits;
}

// True when what is left to read of `fd` is exactly what is left to read of `zf`.
bool same_bytes(zip_file_t* zf, int fd) {
    std::vector<char> want(INSTALL_PIECE), have(INSTALL_PIECE);
    for (;;) {
        const zip_int64_t n = zip_fread(zf, want.data(), want.size());
        if (n < 0) return false;
        // At the member's end one byte is asked for: the file must end there too.
        const std::size_t ask = n == 0 ? 1 : static_cast<std::size_t>(n);
        std::size_t got = 0;
        while (got < ask) {
            const auto r = ::read(fd, have.data() + got, ask - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        if (n == 0) return got == 0;
        if (got != ask || std::memcmp(want.data(), have.data(), got) != 0) return false;
    }
}

// True when `target` is already a regular file holding exactly member `m`'s bytes, with its
// permission bits: the installation leaves it as it is. A full disk then needs room only for the
// files that change, which is what lets an installation that stopped part-way put back the
// release it had. Anything unreadable, or a member that does not read whole, counts as different.
bool holds_member(::zip* za, const ArchiveMember& m, const fs::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777u) != bits_of(m)) return false;
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za, m.index, 0, &zs) != 0 || !(zs.valid & ZIP_STAT_SIZE) ||
        zs.size != static_cast<zip_uint64_t>(st.st_size))
        return false;
    zip_file_t* zf = zip_fopen_index(za, m.index, 0);
    if (!zf) return false;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(zf, zip_fclose);
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool same = same_bytes(zf, fd);
    ::close(fd);
    return same;
}

// Streams member `m` into target.new, sets its permission bits and renames it over target (a
// link there is replaced, not followed).
void install_member(::zip* za, const ArchiveMember& m, const fs::path& target) {
    fs::create_directories(target.parent_path());
    const fs::path fresh = target.string() + ".new";
    zip_file_t* zf = zip_fopen_index(za, m.index, 0);
    if (!zf) throw std::runtime_error("Could not read " + m.name + " from the archive: " + zip_strerror(za));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(zf, zip_fclose);
    // Whatever an interrupted installation left under the temporary name goes first, so the file
    // written is always a new one of its own and never what a link there names.
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) file_failed("Could not replace", fresh);
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) file_failed("Could not write", fresh);
    std::vector<char> buf(INSTALL_PIECE);
    try {
        for (;;) {
            const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
            if (n < 0) throw std::runtime_error("Could not read " + m.name + " from the archive: " + zip_file_strerror(zf));
            if (n == 0) break;
            std::size_t done = 0;
            while (done < static_cast<std::size_t>(n)) {
                const auto w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n) - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    file_failed("Could not write", fresh);
                }
                done += static_cast<std::size_t>(w);
            }
        }
        (void)::fchmod(fd, bits_of(m));  // a refusal leaves the bits the file has
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) file_failed("Could not write", fresh);
    } catch (...) {
        // A part-written file goes: it may be as large as the program, on a disk that is full.
        if (fd >= 0) ::close(fd);
        ::unlink(fresh.c_str());
        throw;
    }
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(fresh.c_str());
        errno = err;
        file_failed("Could not install", target);
    }
}

}  // namespace

std::optional<std::string> normalised_path(std::string_view relative) {
    const std::string slashed = slashes_of(relative);
    std::string out;
    for (auto c : components_of(slashed)) {
        if (c.empty() || c == ".") continue;
        if (c == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += c;
    }
    if (out.empty() || out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

bool is_protected(std::string_view normalised) {
    const auto first = normalised.substr(0, normalised.find('/'));
    return first == "canvassing.db" || first == "premises-data";
}

fs::path download(const nlohmann::json& m, const fs::path& dest_dir, const fs::path& app, const GetOptions& options) {
    const std::string file = text_member(m, "file");
    const std::string url = text_member(m, "_url");
    const std::string sha = text_member(m, "sha256");
    if (!m.contains("size")) throw std::runtime_error("The release information has no size.");
    fs::create_directories(dest_dir);
    const auto target = core::safe_join(dest_dir, file);
    if (!target || file.find('/') != std::string::npos)
        throw std::runtime_error("The release's file name is not a plain file name.");

    std::unique_ptr<std::FILE, FileCloser> out;
    core::Sha256Stream digest;
    std::uint64_t received = 0;
    auto open_target = [&] {
        out.reset(std::fopen(target->c_str(), "wb"));
        if (!out) file_failed("Could not write", *target);
        std::setvbuf(out.get(), nullptr, _IONBF, 0);  // each piece is on disk once handed over
    };
    _get(
        url, app,
        [&](std::string_view piece) {
            if (!out) open_target();  // only once the server answered with success
            received += piece.size();
            digest.update(piece);
            if (received > MAX_ZIP) throw std::runtime_error("The download is far larger than expected, so it was stopped.");
            if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) file_failed("Could not write", *target);
            return true;
        },
        options);
    if (!out) open_target();  // an empty body
    if (std::fclose(out.release()) != 0) file_failed("Could not write", *target);

    const std::uint64_t expected = size_of_manifest(m["size"]);
    if (received != expected || digest.hex() != sha) {
        std::error_code ignored;
        fs::remove(*target, ignored);
        throw std::runtime_error(
            "The download is damaged or has been changed on the way (checksum does not match). Nothing was changed.");
    }
    return *target;
}

std::vector<std::string> _installed_files(const fs::path& app) {
    std::vector<std::string> out;
    try {
        const auto text = core::read_file(app / FILES_LIST);
        if (!text) return out;
        const auto doc = nlohmann::json::parse(*text, nullptr, false);
        if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) return out;
        for (const auto& f : doc["files"])
            if (f.is_string()) out.push_back(f.get<std::string>());
    } catch (...) {
        out.clear();
    }
    return out;
}

std::vector<std::string> release_archives(const fs::path& data_dir) {
    std::vector<std::pair<VTuple, std::string>> found;
    std::error_code ec;
    const fs::path folder = data_dir / "releases";
    if (!fs::is_directory(folder, ec)) return {};
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".zip")) continue;
        const std::string middle = name.size() > 21 ? name.substr(17, name.size() - 21) : std::string();
        found.emplace_back(vtuple_of_text(middle), name);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (auto c = a.first <=> b.first; c != 0) return c < 0;
        return a.second < b.second;
    });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::optional<fs::path> snapshot(const fs::path& app, const fs::path& data_dir) {
    const std::string version = read_version(app);
    auto is_regular = [](const fs::path& p) {
        std::error_code ec;
        return fs::symlink_status(p, ec).type() == fs::file_type::regular;
    };
    std::vector<std::string> present;
    for (const auto& entry : _installed_files(app)) {
        const auto rel = normalised_path(entry);
        if (!rel || is_protected(*rel) || *rel == FILES_LIST) continue;
        if (is_regular(under(app, *rel))) present.push_back(*rel);
    }
    if (present.empty()) return std::nullopt;

    const fs::path folder = data_dir / "releases";
    fs::create_directories(folder);
    const fs::path path = folder / archive_name(version);
    ZipWriter writer(path);
    present.push_back(FILES_LIST);
    for (const auto& rel : present) {
        const fs::path source = under(app, rel);
        if (is_regular(source)) writer.add_file(std::string(TOP) + rel, source);
    }
    writer.finish();

    const auto names = release_archives(data_dir);
    if (names.size() > static_cast<std::size_t>(KEEP_RELEASES))
        for (std::size_t i = 0; i + KEEP_RELEASES < names.size(); ++i) fs::remove(folder / names[i]);
    return path;
}

bool _safe(std::string_view name) {
    const std::string slashed = slashes_of(name);
    if (!slashed.starts_with(TOP) || slashed.size() <= std::string_view(TOP).size()) return false;
    for (auto c : components_of(slashed))
        if (c == "..") return false;
    return true;
}

std::vector<ArchiveMember> _files_in(::zip* zf) {
    std::vector<ArchiveMember> out;
    const zip_int64_t count = zip_get_num_entries(zf, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(zf, static_cast<zip_uint64_t>(i), 0);
        if (!raw) continue;
        const std::string name = slashes_of(raw);
        if (name.ends_with("/") || !_safe(name)) continue;
        auto rel = normalised_path(std::string_view(name).substr(std::string_view(TOP).size()));
        if (!rel) continue;
        out.push_back({static_cast<std::uint64_t>(i), name, *rel, mode_of_member(zf, static_cast<zip_uint64_t>(i))});
    }
    return out;
}

std::vector<std::string> extract(const fs::path& zip_path, const fs::path& app) {
    ZipReader archive(zip_path);
    const zip_int64_t count = zip_get_num_entries(archive.za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive.za, static_cast<zip_uint64_t>(i), 0);
        const std::string name = raw ? slashes_of(raw) : std::string();
        if (!raw || unsafe_member(name, mode_of_member(archive.za, static_cast<zip_uint64_t>(i))))
            throw std::runtime_error("This release holds an unsafe file (" + shown_name(name) +
                                     "), so nothing was changed.");
    }
    const auto members = _files_in(archive.za);
    const std::string version_member = std::string(TOP) + "premises/VERSION";
    if (std::none_of(members.begin(), members.end(), [&](const auto& m) { return m.name == version_member; }))
        throw std::runtime_error("This is not a Tallyvox station release.");

    std::vector<std::string> fresh;
    for (const auto& m : members) fresh.push_back(m.relative);
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    const auto previous = _installed_files(app);

    std::error_code ec;
    const fs::path app_real = fs::weakly_canonical(fs::absolute(app), ec);
    if (ec) throw std::runtime_error("Could not find the program folder " + app.string() + ": " + ec.message());
    for (const auto& m : members) {
        if (is_protected(m.relative)) continue;
        if (auto refusal = link_leading_out(app, app_real, m.relative)) throw std::runtime_error(*refusal);
    }
    // The version file goes in after every other file: until the whole release is in place the
    // folder goes on naming the release it had, so an installation that stops part-way (a full
    // disk, a damaged member) is offered and made again by the next update instead of counting
    // as done.
    std::vector<const ArchiveMember*> version_files;
    for (const auto& m : members) {
        if (is_protected(m.relative)) continue;
        if (m.relative == "premises/VERSION") {
            version_files.push_back(&m);
            continue;
        }
        const fs::path target = under(app, m.relative);
        if (!holds_member(archive.za, m, target)) install_member(archive.za, m, target);
    }
    for (const auto* m : version_files) {
        const fs::path target = under(app, m->relative);
        if (!holds_member(archive.za, *m, target)) install_member(archive.za, *m, target);
    }
    for (const auto& entry : previous) {
        const auto rel = normalised_path(entry);
        if (!rel || is_protected(*rel) || std::binary_search(fresh.begin(), fresh.end(), *rel)) continue;
        if (link_leading_out(app, app_real, *rel)) continue;  // not this folder's to remove
        (void)::unlink(under(app, *rel).c_str());  // already gone, refused or a folder: left as it is
    }
    return fresh;
}

bool requirements_changed(std::string_view before, const fs::path& app) {
    const auto text = core::read_file(HERE(app) / "requirements-premises.txt");
    if (!text) return false;
    if (!core::valid_utf8(*text))
        throw std::runtime_error("The requirements file of the installed release is not valid UTF-8 text.");
    return *text != before;
}

}  // namespace canvass::release
