#include "web/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "core/files.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace canvass::web {
namespace {

struct FileFacts {
    std::shared_ptr<const OpenFile> open;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::shared_ptr<const std::string> bytes;  // the whole of a small file (then no descriptor)
};

// Small files (the manifest, the shell's pages and icons) are kept in memory while they stay as
// they were: a request then costs one stat instead of open, fstat, read and close. "As they were"
// is the same device, inode, size, modification and change time: a file replaced by a rename
// gets a new inode, and a write or a change of mode moves the change time. A file rewritten in
// place to the same size within one tick of the file-system clock would keep its entity tag as
// well, so keeping its bytes promises no more than the tag already does.
//
// A larger file (the map, whose ranges a phone asks for by the hundred) keeps its open
// descriptor instead, on the same terms: a range then costs one stat instead of open, fstat and
// close. The descriptor is the file the name still resolves to (same device and inode), so what
// is sent is what opening it again would send; a change of mode moves the change time, so that
// a file made unreadable is opened (and refused) again. Descriptors are few, as every one of
// them is one a connection cannot have.
constexpr std::uint64_t kKeptFileBytes = 16 * 1024;
constexpr std::size_t kKeptFiles = 256;
constexpr std::size_t kKeptDescriptors = 16;

}  // namespace

// What an application keeps of its small files (KeptFiles holds it, so its types have a namespace
// with a name rather than the anonymous one).
namespace file_memory {

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    explicit Identity(const struct stat& st)
        : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
    bool operator==(const Identity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// A small file's bytes, or a larger file's open descriptor.
struct KeptFile {
    Identity id;
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const OpenFile> open;
};

class Store {
public:
    std::optional<KeptFile> find(const std::string& path) const {
        std::shared_lock lock(mu_);
        auto it = files_.find(path);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    void keep(const std::string& path, KeptFile file) {
        std::unique_lock lock(mu_);
        const auto it = files_.find(path);
        if (it != files_.end()) {
            descriptors_ -= it->second.open ? 1 : 0;
            files_.erase(it);
        }
        // Bounds on memory and on descriptors: past either, what is kept starts afresh.
        if (files_.size() >= kKeptFiles || (file.open && descriptors_ >= kKeptDescriptors)) {
            files_.clear();
            descriptors_ = 0;
        }
        descriptors_ += file.open ? 1 : 0;
        files_.emplace(path, std::move(file));
    }
    void forget(const std::string& path) {
        std::unique_lock lock(mu_);
        const auto it = files_.find(path);
        if (it == files_.end()) return;
        descriptors_ -= it->second.open ? 1 : 0;
        files_.erase(it);
    }

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, KeptFile> files_;
    std::size_t descriptors_ = 0;  // entries of files_ holding one
};

}  // namespace file_memory

KeptFiles::KeptFiles() : store_(std::make_unique<file_memory::Store>()) {}
KeptFiles::~KeptFiles() = default;

namespace {

using file_memory::Identity;

FileFacts facts_of(const struct stat& st) {
    FileFacts f;
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.mtime_sec = st.st_mtim.tv_sec;
    f.mtime_nsec = st.st_mtim.tv_nsec;
    return f;
}

// The whole of a small file through its descriptor, or nullptr when it changed while being read.
std::shared_ptr<const std::string> read_small(int fd, const struct stat& before) {
    auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(before.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes->size()) {
        const ssize_t n = ::pread(fd, bytes->data() + got, bytes->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        got += static_cast<std::size_t>(n);
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !(Identity(after) == Identity(before))) return nullptr;
    return bytes;
}

// Opens the file to prove it is a readable regular file (a name that exists but cannot be read
// would otherwise fail only after the headers had gone out); the body is read through the same
// descriptor, or comes from memory for a small file that `kept_files` (when there are any) keeps
// as it still is.
std::optional<FileFacts> inspect(const std::filesystem::path& path, file_memory::Store* kept_files) {
    struct stat st {};
    // Only a name kept before costs a stat ahead of the open.
    const auto kept = kept_files ? kept_files->find(path.native()) : std::nullopt;
    if (kept) {
        if (::stat(path.c_str(), &st) == 0 && Identity(st) == kept->id) {
            FileFacts f = facts_of(st);
            f.bytes = kept->bytes;
            f.open = kept->open;
            return f;
        }
        // Changed or gone: a descriptor kept of a removed file would hold its space.
        kept_files->forget(path.native());
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    auto open = std::make_shared<const OpenFile>(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileFacts f = facts_of(st);
    if (f.size <= kKeptFileBytes) {
        if (auto bytes = read_small(fd, st)) {
            if (kept_files) kept_files->keep(path.native(), {Identity(st), bytes, nullptr});
            f.bytes = std::move(bytes);
            return f;
        }
    } else if (kept_files) {
        kept_files->keep(path.native(), {Identity(st), nullptr, open});
    }
    f.open = std::move(open);
    return f;
}

// "<modification time in ns, hex>-<size, hex>", quoted, written into its own small buffer.
class EntityTag {
public:
    explicit EntityTag(const FileFacts& f) {
        auto ns = static_cast<std::uint64_t>(f.mtime_sec) * 1000000000ull + static_cast<std::uint64_t>(f.mtime_nsec);
        char* at = text_;
        char* const end = text_ + sizeof text_;
        *at++ = '"';
        at = std::to_chars(at, end, ns, 16).ptr;  // lower-case, without leading zeros
        *at++ = '-';
        at = std::to_chars(at, end, f.size, 16).ptr;
        *at++ = '"';
        size_ = static_cast<std::size_t>(at - text_);
    }
    EntityTag(const EntityTag&) = delete;
    EntityTag& operator=(const EntityTag&) = delete;
    std::string_view view() const { return {text_, size_}; }

private:
    char text_[2 * 16 + 3];
    std::size_t size_;
};

// Last-Modified for a modification time: each thread keeps the text of the last time it wrote,
// as the same few files are asked for over and over. Valid until the thread's next call.
const std::string& last_modified(std::int64_t mtime_sec) {
    struct Last {
        std::int64_t sec = 0;
        std::string text;
    };
    thread_local Last last;
    if (last.text.empty() || last.sec != mtime_sec) {
        last.text = core::format_imf_fixdate(static_cast<double>(mtime_sec));
        last.sec = mtime_sec;
    }
    return last.text;
}

std::string_view strip_weak(std::string_view tag) {
    if (tag.size() >= 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/') tag.remove_prefix(2);
    return tag;
}

// If-None-Match uses the weak comparison: "W/" prefixes are ignored on both sides.
bool none_match_hits(std::string_view header, std::string_view etag) {
    std::size_t start = 0;
    while (start <= header.size()) {
        auto comma = header.find(',', start);
        auto item = trim_ows(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (item == "*" || strip_weak(item) == etag) return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

std::optional<std::uint64_t> parse_digits(std::string_view s) {
    s = trim_ows(s);
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

struct RangeAnswer {
    enum Kind { Ignore, Partial, Unsatisfiable } kind = Ignore;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// One byte range "a-b", "a-" or "-n". Anything else (other units, several ranges, a > b,
// garbage) is ignored and the whole file is sent, as a server may do with a Range it does not
// serve.
RangeAnswer parse_range(std::string_view header, std::uint64_t size) {
    auto eq = header.find('=');
    if (eq == std::string_view::npos) return {};
    if (!core::iequals_ascii(trim_ows(header.substr(0, eq)), "bytes")) return {};
    auto range_set = trim_ows(header.substr(eq + 1));
    if (range_set.find(',') != std::string_view::npos) return {};
    auto dash = range_set.find('-');
    if (dash == std::string_view::npos) return {};
    auto first_text = trim_ows(range_set.substr(0, dash));
    auto last_text = trim_ows(range_set.substr(dash + 1));
    if (first_text.empty()) {
        auto n = parse_digits(last_text);
        if (!n) return {};
        if (*n == 0) return {RangeAnswer::Unsatisfiable};
        auto len = std::min(*n, size);
        return {RangeAnswer::Partial, size - len, len};
    }
    auto first = parse_digits(first_text);
    if (!first) return {};
    std::uint64_t last = size ? size - 1 : 0;
    if (!last_text.empty()) {
        auto l = parse_digits(last_text);
        if (!l || *l < *first) return {};
        last = std::min(*l, last);
    }
    if (*first >= size) return {RangeAnswer::Unsatisfiable};
    return {RangeAnswer::Partial, *first, last - *first + 1};
}

// If-Range: a strong entity tag or the exact modification date; anything else means the
// client's copy is stale and it gets the whole file.
bool if_range_holds(std::string_view value, std::string_view etag, std::int64_t mtime_sec) {
    value = trim_ows(value);
    if (value.empty()) return false;
    if (value.front() == '"' || value.substr(0, 2) == "W/") return value == etag;
    auto when = core::parse_imf_fixdate(std::string(value));
    return when && static_cast<std::int64_t>(*when) == mtime_sec;
}

Response not_found(const FileOptions& opts) {
    if (opts.empty_404) return Response::empty(404);
    return Response::error(404, "No file was found at this address. Check the address and try again.");
}

}  // namespace

std::string content_type_for(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"json", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"pmtiles", "application/octet-stream"},
    }};
    auto slash = file_name.find_last_of('/');
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    auto dot = file_name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const auto ext = file_name.substr(dot + 1);
    for (const auto& [e, type] : types)
        if (core::iequals_ascii(e, ext)) return std::string(type);
    return "application/octet-stream";
}

namespace {

// "bytes <first>-<last>/<size>" of a Content-Range, written into its own small buffer.
class ContentRange {
public:
    ContentRange(std::uint64_t first, std::uint64_t length, std::uint64_t size) {
        char* at = text_;
        std::memcpy(at, "bytes ", 6);
        at += 6;
        at = std::to_chars(at, text_ + sizeof text_, first).ptr;
        *at++ = '-';
        at = std::to_chars(at, text_ + sizeof text_, first + length - 1).ptr;
        *at++ = '/';
        at = std::to_chars(at, text_ + sizeof text_, size).ptr;
        size_ = static_cast<std::size_t>(at - text_);
    }
    std::string_view view() const { return {text_, size_}; }

private:
    char text_[6 + 3 * 20 + 2];
    std::size_t size_;
};

// The answer for a path already joined and vetted, which it keeps (moved in by the callers that
// made it for this request).
Response answer_file(const Request& req, std::filesystem::path full_path, const FileOptions& opts) {
    auto facts = inspect(full_path, req.kept_files ? &req.kept_files->store() : nullptr);
    if (!facts) return not_found(opts);

    const EntityTag tag(*facts);
    const std::string_view etag = tag.view();
    const std::string_view cache = opts.cache_control ? std::string_view(*opts.cache_control) : "no-cache";
    auto stamp = [&](Response& r) {
        r.headers.set("ETag", etag);
        r.headers.set("Last-Modified", last_modified(facts->mtime_sec));
        r.headers.set("Cache-Control", cache);
        r.headers.set("Accept-Ranges", "bytes");
    };

    const bool readish = req.method == "GET" || req.method == "HEAD";
    if (readish) {
        bool fresh = false;
        if (const auto inm = req.headers.find("If-None-Match")) {
            fresh = none_match_hits(*inm, strip_weak(etag));
        } else if (const auto ims = req.headers.find("If-Modified-Since")) {
            auto since = core::parse_imf_fixdate(std::string(*ims));
            fresh = since && facts->mtime_sec <= static_cast<std::int64_t>(*since);
        }
        if (fresh) {
            Response r = Response::empty(304);
            stamp(r);
            return r;
        }
    }

    // The whole file, or the one range asked for when the client's copy is still this file.
    RangeAnswer range;
    if (const auto range_header = req.headers.find("Range"); range_header && readish && facts->size > 0) {
        const auto if_range = req.headers.find("If-Range");
        if (!if_range || if_range_holds(*if_range, etag, facts->mtime_sec)) range = parse_range(*range_header, facts->size);
    }
    if (range.kind == RangeAnswer::Unsatisfiable) {
        Response bad = Response::error(416, "The requested byte range lies outside the file, which is " +
                                                std::to_string(facts->size) +
                                                " bytes long. Ask for a range inside it.");
        stamp(bad);
        bad.headers.set("Content-Range", "bytes */" + std::to_string(facts->size));
        return bad;
    }

    // A new answer holds no header yet, so its lines are added without looking for earlier ones.
    Response r;
    if (opts.content_type) r.headers.add("Content-Type", *opts.content_type);
    else r.headers.add("Content-Type", content_type_for(full_path.native()));
    r.headers.add("ETag", etag);
    r.headers.add("Last-Modified", last_modified(facts->mtime_sec));
    r.headers.add("Cache-Control", cache);
    r.headers.add("Accept-Ranges", "bytes");
    if (range.kind == RangeAnswer::Partial) {
        r.status = 206;
        r.headers.add("Content-Range", ContentRange(range.start, range.length, facts->size).view());
        r.file = FileBody{std::move(full_path), range.start, range.length, std::move(facts->open), std::move(facts->bytes)};
    } else {
        r.status = 200;
        r.file = FileBody{std::move(full_path), 0, facts->size, std::move(facts->open), std::move(facts->bytes)};
    }
    return r;
}

}  // namespace

Response send_file(const Request& req, const std::filesystem::path& folder, std::string_view name,
                   const FileOptions& opts) {
    auto path = core::safe_join(folder, name);
    if (!path) return not_found(opts);
    return answer_file(req, std::move(*path), opts);
}

Response send_file_at(const Request& req, const std::filesystem::path& full_path, const FileOptions& opts) {
    return answer_file(req, full_path, opts);
}

}  // namespace canvass::web
