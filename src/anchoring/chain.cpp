/*
 * Keeps the chain as a text file in which each line carries the hash of its own content and the id
 * of the line before. FileChain opens the file anew for each call through LockedFile, whose lock
 * lasts as long as the object. anchor takes the exclusive lock, reads the last complete line to
 * find the next seq and prev, and appends; verify and get take the shared lock and only read. All
 * three split the text with complete_lines and check lines with parse_line, so they agree on what
 * counts as a transaction.
 */
#include "anchoring/chain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/crypto.h"
#include "core/json_text.h"

namespace canvass::anchoring {
namespace {

// An open chain file, locked with flock for as long as it is open.
class LockedFile {
public:
    LockedFile(const std::filesystem::path& path, int flags, int lock) : path_(path) {
        // O_CLOEXEC matters for the lock too: a descriptor inherited by another program would keep
        // the flock alive after this one is closed.
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            // Absence is a normal answer only for a caller that did not ask to create the file.
            // With O_CREAT, ENOENT means that a folder on the path is absent, and that is an
            // error.
            missing_ = errno == ENOENT && !(flags & O_CREAT);
            if (!missing_) fail("open");
            return;
        }
        while (::flock(fd_, lock) != 0) {
            if (errno != EINTR) fail("lock");
        }
    }
    ~LockedFile() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    // A copy would close the same descriptor a second time and drop the lock while the other
    // object still relied on it.
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool missing() const { return missing_; }

    // Reads by explicit offset until pread returns 0, so the size need not be known beforehand.
    // Not to be called when missing() is true, as there is no descriptor then.
    std::string read_all() {
        std::string out;
        char buf[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("read");
            if (n == 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }

    void truncate(off_t size) {
        if (::ftruncate(fd_, size) != 0) fail("cut the unfinished last line of");
    }

    // Appends the line and flushes it. On failure the file is cut back to `at`, so a line that
    // was written but not flushed is not left in the chain to be read as anchored.
    void append_at(off_t at, const std::string& bytes, int (*sync)(int)) {
        // pwrite may take only part of the bytes: if 200 of 300 are written, the next round writes
        // the other 100 at `at` + 200.
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes written counts as a failure, since retrying it could loop for ever.
            if (n <= 0) cut_back_and_fail(at, "write");
            done += static_cast<std::size_t>(n);
        }
        if (sync(fd_) != 0) cut_back_and_fail(at, "sync");
    }

    [[noreturn]] void cut_back_and_fail(off_t at, const char* what) const {
        // ftruncate and fsync can overwrite errno, and fail() builds its message from it, so the
        // first error is saved and put back.
        const int err = errno;
        if (::ftruncate(fd_, at) == 0) (void)::fsync(fd_);
        errno = err;
        fail(what);
    }

    // Reads errno, so it must follow the failed call with nothing in between that could change it.
    [[noreturn]] void fail(const char* what) const {
        throw ChainError(std::string("Could not ") + what + " the chain file " + path_.string() + ": " +
                         std::strerror(errno));
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool missing_ = false;
};

// The complete lines of the file; a last line without its line end was never acknowledged.
std::vector<std::string_view> complete_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\nb\nc" gives "a" and
    // "b"; an empty line between two line ends is kept, and parse_line then rejects it.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

// The line's transaction when it parses and holds exactly the six members with their types.
std::optional<Json> parse_line(std::string_view line) {
    // With false as the last argument, bad JSON gives a discarded value and no exception.
    Json tx = Json::parse(line, nullptr, false);
    if (tx.is_discarded() || !tx.is_object() || tx.size() != 6) return std::nullopt;
    // contains() comes first because operator[] on a non-const object would add the absent member
    // as null.
    const auto is_int = [&](const char* k) { return tx.contains(k) && tx[k].is_number_integer(); };
    const auto is_text = [&](const char* k) { return tx.contains(k) && tx[k].is_string(); };
    // Six names found in an object of size 6 leave no room for an extra member. The payload may be
    // of any JSON type.
    if (!is_int("seq") || !is_int("at") || !is_text("kind") || !is_text("prev") || !is_text("tx_id") ||
        !tx.contains("payload")) {
        return std::nullopt;
    }
    return tx;
}

}  // namespace

std::string canon(const Json& record) { return core::canonical_json(record); }

std::string chain_tx_id(std::int64_t seq, const std::string& kind, const Json& payload, const std::string& prev,
                        std::int64_t at) {
    const Json body = {{"seq", seq}, {"kind", kind}, {"payload", payload}, {"prev", prev}, {"at", at}};
    return core::sha256_hex(canon(body));
}

Transaction FileChain::anchor(const std::string& kind, const Json& payload) {
    std::lock_guard lock(mu_);
    // The lock is held until the function returns, so the line read as last is still the last when
    // the new one is written after it.
    LockedFile file(path_, O_RDWR | O_CREAT, LOCK_EX);
    const std::string text = file.read_all();
    // For "AAAA\nBB" the size is 7 and the last line end is at 4, so 5 bytes are kept and "BB" is
    // cut off. Without the cut, a shorter new line written at 5 would leave old bytes behind it.
    const std::size_t kept = text.empty() || text.back() == '\n' ? text.size() : text.rfind('\n') + 1;  // npos+1 = 0
    if (kept != text.size()) file.truncate(static_cast<off_t>(kept));

    std::int64_t seq = 1;
    std::string prev;
    if (kept > 0) {
        const auto lines = complete_lines(std::string_view(text).substr(0, kept));
        // kept > 0 means the text holds at least one line end, so back() has a line to return.
        const auto last = parse_line(lines.back());
        // A line that does not parse gives no seq or prev to continue from, so nothing is
        // appended. Only the last line is looked at here; verify checks the rest.
        if (!last) throw ChainError("The last line of the chain file " + path_.string() + " is damaged");
        seq = (*last)["seq"].get<std::int64_t>() + 1;
        prev = (*last)["tx_id"].get<std::string>();
    }
    // Read once and used for both the hash and the stored line; two readings could differ, and
    // verify would then reject the line.
    const std::int64_t at = clock_.now_seconds();
    Transaction tx{chain_tx_id(seq, kind, payload, prev, at), seq};
    const Json line = {{"seq", seq}, {"kind", kind}, {"payload", payload}, {"prev", prev}, {"at", at}, {"tx_id", tx.tx_id}};
    // JSON escapes line ends inside strings, so the one added here is the only one and a record
    // stays on one line.
    file.append_at(static_cast<off_t>(kept), canon(line) + "\n", sync_);
    return tx;
}

Json FileChain::verify() {
    LockedFile file(path_, O_RDONLY, LOCK_SH);
    // A file not yet created is an empty chain: ok, length 0 and an empty head.
    const std::string text = file.missing() ? std::string() : file.read_all();
    const auto lines = complete_lines(text);
    std::string head;
    Json broken_at = nullptr;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto expected_seq = static_cast<std::int64_t>(i + 1);
        const auto tx = parse_line(lines[i]);
        const bool good = tx && (*tx)["seq"].get<std::int64_t>() == expected_seq && (*tx)["prev"] == head &&
                          (*tx)["tx_id"] == chain_tx_id(expected_seq, (*tx)["kind"].get<std::string>(), (*tx)["payload"],
                                                        head, (*tx)["at"].get<std::int64_t>());
        if (!good) {
            broken_at = expected_seq;
            // Lines after the first bad one are not judged, since there is no checked head to
            // compare their prev with.
            break;
        }
        head = (*tx)["tx_id"].get<std::string>();
    }
    return {{"ok", broken_at.is_null()}, {"length", lines.size()}, {"head", head}, {"broken_at", broken_at}};
}

std::optional<Json> FileChain::get(const std::string& tx_id) {
    LockedFile file(path_, O_RDONLY, LOCK_SH);
    if (file.missing()) return std::nullopt;
    const std::string text = file.read_all();
    for (const auto line : complete_lines(text)) {
        if (line.find(tx_id) == std::string_view::npos) continue;  // cheap test before parsing
        // The text found may sit in another line's prev or payload, so the parsed tx_id has to
        // match exactly. The line is returned as stored, without rechecking its hash.
        if (auto tx = parse_line(line); tx && (*tx)["tx_id"] == tx_id) return tx;
    }
    return std::nullopt;
}

}  // namespace canvass::anchoring
