/*
 * Replaces a file by writing a randomly named sibling, syncing and closing it, renaming it over
 * the target and then syncing the folder. The data is synced before the rename so that a crash
 * cannot leave the target's name on content that never reached the drive. TempFile holds the
 * sibling's descriptor and name in between, so an exception on the way closes and removes it.
 * Writers and make_private_dir throw on failure, flush_to_drive returns an errno, and safe_join
 * and read_file answer nullopt.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace canvass::core {

namespace fs = std::filesystem;

namespace {

// Gives 16 lower-case hex digits from 8 random bytes, high half first: byte 0xA7 becomes "a7".
std::string random_suffix() {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("Could not get random bytes: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// The error code is passed in, since some callers hold a returned code or choose one (EEXIST)
// instead of using errno.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw std::runtime_error("Could not " + what + " " + path.string() + ": " + std::strerror(err));
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
public:
    TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!released_) {
            ::unlink(path_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    void close_checked() {
        const int fd = fd_;
        // Cleared before the result is known: Linux frees the descriptor even when close fails,
        // and a second close in the destructor could hit a number already reused.
        fd_ = -1;
        if (::close(fd) != 0) {
            fail("write", path_, errno);
        }
    }
    // Called once the rename has succeeded, when the temporary name no longer belongs to this
    // object.
    void release() { released_ = true; }

private:
    fs::path path_;
    int fd_;
    bool released_ = false;
};

void fsync_dir(const fs::path& dir) {
    if (const int err = flush_to_drive(dir, true)) {
        fail("sync folder", dir, err);
    }
}

}  // namespace

int flush_to_drive(const fs::path& path, bool folder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) {
        return errno;
    }
    const int rc = ::fsync(fd);
    // Saved at once, because the close below may overwrite errno.
    const int err = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the renames in it have happened all the same.
    if (rc != 0 && !(folder && (err == EINVAL || err == EROFS))) {
        return err;
    }
    return 0;
}

void write_private_atomic(const fs::path& path, std::string_view bytes) { write_file_atomic(path, bytes, 0600, true); }

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode, bool exact_mode) {
    fs::path dir = path.parent_path();
    // A bare name such as "notes.txt" has no parent, yet the folder sync needs one to open.
    if (dir.empty()) {
        dir = ".";
    }
    const std::string base = path.filename().string();
    if (base.empty() || base == "." || base == "..") {
        throw std::runtime_error("Could not write " + path.string() + ": not a file name");
    }

    int fd = -1;
    fs::path tmp;
    // Only a name collision is retried, with a new suffix; other errors throw at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // A sibling, because rename cannot cross file systems.
        tmp = dir / ("." + base + ".tmp-" + random_suffix());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
        if (fd < 0 && errno != EEXIST) {
            fail("create a temporary file for", path, errno);
        }
    }
    if (fd < 0) {
        fail("create a temporary file for", path, EEXIST);
    }
    TempFile temp(tmp, fd);
    // The umask can only take bits away; an exact mode is set explicitly.
    if (exact_mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        fail("set the mode of", tmp, errno);
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked, so it continues from done. Empty input skips the loop
    // and gives an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", tmp, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        fail("sync", tmp, errno);
    }
    // A late write error can surface at close, so this comes before the rename, while the old file
    // is still in place.
    temp.close_checked();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        fail("move into place", path, errno);
    }
    temp.release();
    // A throw from here comes after the new content is already under path.
    fsync_dir(dir);
}

void make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw std::runtime_error("Could not create folder " + dir.string() + ": " + ec.message());
    }
    // Applies to a folder that already existed too; parents created above keep their default
    // modes.
    if (::chmod(dir.c_str(), 0700) != 0) {
        fail("set the mode of folder", dir, errno);
    }
}

std::optional<fs::path> safe_join(const fs::path& base, std::string_view relative) {
    if (relative.empty() || relative.front() == '/') {
        return std::nullopt;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view part =
            relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty part covers "a//b" and also "a/", whose last part starts at the end of the
        // text.
        if (part.empty() || part == "." || part == "..") {
            return std::nullopt;
        }
        for (char c : part) {
            if (c == '\\' || c == '\0') {
                return std::nullopt;
            }
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    // The text joined once and read into a path once (the same path as base / relative, since
    // relative is neither absolute nor ends in a separator): a path's operator/= copies and
    // splits both sides again.
    std::string joined;
    const std::string& b = base.native();
    joined.reserve(b.size() + 1 + relative.size());
    joined.append(b);
    // An empty base gets no slash, which would turn "a/b" into the absolute "/a/b".
    if (!b.empty() && b.back() != '/') joined += '/';
    joined.append(relative);
    return fs::path(std::move(joined));
}

std::optional<std::string> read_file(const fs::path& path) {
    std::error_code ec;
    // Opening a folder as a stream can succeed on Linux, so it is ruled out first. A missing path
    // gives false here and fails at the open.
    if (fs::is_directory(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    // Checks the input stream, not out: an empty file sets out's failbit but still yields an empty
    // string.
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(out).str();
}

}  // namespace canvass::core
