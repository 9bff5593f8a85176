#include "roads/pmtiles.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "runtime/map_file.h"

namespace canvass::roads {
namespace {

constexpr char kMagic[] = "PMTiles";
constexpr std::size_t kMaxCachedLeaves = 64;

std::uint64_t u64_at(std::string_view b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::int32_t i32_at(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return static_cast<std::int32_t>(v);
}

std::uint8_t u8_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

// a + b <= limit, without overflowing.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

class Varints {
public:
    explicit Varints(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
    std::uint64_t next() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) throw ArchiveError("a directory ends in the middle of a number");
            const auto byte = static_cast<unsigned char>(*p_++);
            if (shift == 63 && byte > 1) break;
            v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return v;
        }
        throw ArchiveError("a directory holds a number longer than 64 bits");
    }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

private:
    const char* p_;
    const char* end_;
};

std::uint32_t to_u32(std::uint64_t v, const char* what) {
    if (v > 0xffffffffu) throw ArchiveError(std::string("a directory entry's ") + what + " does not fit 32 bits");
    return static_cast<std::uint32_t>(v);
}

const char* compression_name(Compression c) {
    switch (c) {
        case Compression::brotli: return "brotli";
        case Compression::zstd: return "zstd";
        default: return "an unknown method";
    }
}

}  // namespace

Header parse_header(std::string_view b) {
    if (b.size() < kHeaderBytes) throw ArchiveError("the file is shorter than a PMTiles header");
    if (b.substr(0, 7) != std::string_view(kMagic, 7)) throw ArchiveError("the file does not begin with \"PMTiles\"");
    Header h;
    h.version = u8_at(b, 7);
    if (h.version != 3) throw ArchiveError("PMTiles version " + std::to_string(h.version) + " is not version 3");
    h.root_offset = u64_at(b, 8);
    h.root_length = u64_at(b, 16);
    h.metadata_offset = u64_at(b, 24);
    h.metadata_length = u64_at(b, 32);
    h.leaf_offset = u64_at(b, 40);
    h.leaf_length = u64_at(b, 48);
    h.data_offset = u64_at(b, 56);
    h.data_length = u64_at(b, 64);
    h.addressed_tiles = u64_at(b, 72);
    h.tile_entries = u64_at(b, 80);
    h.tile_contents = u64_at(b, 88);
    h.clustered = u8_at(b, 96) == 1;
    const auto internal = u8_at(b, 97), tiles = u8_at(b, 98);
    h.tile_type = u8_at(b, 99);
    if (internal > 4) throw ArchiveError("directory compression code " + std::to_string(internal) + " is not a published one");
    if (tiles > 4) throw ArchiveError("tile compression code " + std::to_string(tiles) + " is not a published one");
    if (h.tile_type > 5) throw ArchiveError("tile type code " + std::to_string(h.tile_type) + " is not a published one");
    h.internal_compression = static_cast<Compression>(internal);
    h.tile_compression = static_cast<Compression>(tiles);
    h.min_zoom = u8_at(b, 100);
    h.max_zoom = u8_at(b, 101);
    h.min_lon_e7 = i32_at(b, 102);
    h.min_lat_e7 = i32_at(b, 106);
    h.max_lon_e7 = i32_at(b, 110);
    h.max_lat_e7 = i32_at(b, 114);
    h.center_zoom = u8_at(b, 118);
    h.center_lon_e7 = i32_at(b, 119);
    h.center_lat_e7 = i32_at(b, 123);
    return h;
}

std::vector<Entry> decode_directory(std::string_view bytes) {
    Varints in(bytes);
    const std::uint64_t count = in.next();
    if (count == 0) throw ArchiveError("a directory has no entries");
    // Every entry takes at least one byte in each of its four columns.
    if (count > in.left() / 4) throw ArchiveError("a directory counts more entries than its bytes can hold");
    std::vector<Entry> entries(static_cast<std::size_t>(count));
    std::uint64_t id = 0;
    for (auto& e : entries) {
        const std::uint64_t delta = in.next();
        if (delta > UINT64_MAX - id) throw ArchiveError("a directory's tile ids run past 64 bits");
        id += delta;
        e.tile_id = id;
    }
    for (auto& e : entries) e.run_length = to_u32(in.next(), "run length");
    for (auto& e : entries) e.length = to_u32(in.next(), "length");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint64_t v = in.next();
        if (v == 0) {
            if (i == 0) throw ArchiveError("a directory's first entry follows on from no entry");
            const auto& prev = entries[i - 1];
            if (prev.offset > UINT64_MAX - prev.length) throw ArchiveError("a directory's offsets run past 64 bits");
            entries[i].offset = prev.offset + prev.length;
        } else {
            entries[i].offset = v - 1;
        }
    }
    return entries;
}

std::uint64_t zxy_to_tile_id(int z, std::uint64_t x, std::uint64_t y) {
    if (z < 0 || z > kMaxReadableZoom) throw ArchiveError("zoom " + std::to_string(z) + " is outside 0 to 30");
    const std::uint64_t n = std::uint64_t{1} << z;
    if (x >= n || y >= n) throw ArchiveError("a tile column or row lies outside its zoom level");
    const std::uint64_t before = ((std::uint64_t{1} << (2 * z)) - 1) / 3;  // tiles of the lower zooms
    std::uint64_t d = 0;
    for (std::uint64_t s = n / 2; s > 0; s /= 2) {
        const std::uint64_t rx = (x & s) ? 1 : 0;
        const std::uint64_t ry = (y & s) ? 1 : 0;
        d += s * s * ((3 * rx) ^ ry);
        // Rotate the quadrant so that the curve inside it runs the right way.
        if (ry == 0) {
            if (rx == 1) {
                x = n - 1 - x;
                y = n - 1 - y;
            }
            std::swap(x, y);
        }
    }
    return before + d;
}

// ---- Inflater --------------------------------------------------------------------------------

struct Inflater::Impl {
    z_stream zs{};
    std::string out;
    Impl() {
        // 15 + 32: a gzip or zlib header, recognised from the bytes.
        if (inflateInit2(&zs, 15 + 32) != Z_OK) throw std::bad_alloc();
    }
    ~Impl() { inflateEnd(&zs); }
};

Inflater::Inflater() : impl_(std::make_unique<Impl>()) {}
Inflater::~Inflater() = default;
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;

std::string_view Inflater::inflate(std::string_view in, const char* what) {
    auto& zs = impl_->zs;
    auto& out = impl_->out;
    if (inflateReset(&zs) != Z_OK) throw GzipError(std::string("cannot restart inflating ") + what);
    if (out.size() < std::max<std::size_t>(64 * 1024, in.size() * 4)) {
        out.resize(std::min(kMaxInflated + 1, std::max<std::size_t>(64 * 1024, in.size() * 4)));
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::size_t done = 0;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + done);
        zs.avail_out = static_cast<uInt>(out.size() - done);
        const int rc = ::inflate(&zs, Z_NO_FLUSH);
        done = out.size() - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (done > kMaxInflated) throw GzipError(std::string(what) + " inflates past 16 MiB");
        if (rc == Z_OK && zs.avail_out == 0) {
            // Room for one byte past the limit tells a stream that goes on from one that ends there.
            out.resize(std::min(kMaxInflated + 1, out.size() * 2));
            continue;
        }
        if (rc == Z_OK || rc == Z_BUF_ERROR) throw GzipError(std::string(what) + " ends before its compressed data does");
        throw GzipError(std::string(what) + " does not inflate: " + (zs.msg ? zs.msg : "damaged data"));
    }
    if (done > kMaxInflated) throw GzipError(std::string(what) + " inflates past 16 MiB");
    return std::string_view(out.data(), done);
}

// ---- Archive ---------------------------------------------------------------------------------

// What tells one version of the opened file's bytes from another: a file cut short or rewritten in
// place moves its size or modification time. (The change time is left out: another file renamed
// over the path moves it, as the opened file loses its name, though the bytes read stay as they
// were.)
struct FileVersion {
    off_t size = 0;
    timespec mtime{};
    FileVersion() = default;
    explicit FileVersion(const struct stat& st) : size(st.st_size), mtime(st.st_mtim) {}
    bool operator==(const FileVersion& o) const {
        return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

struct Archive::Impl {
    int fd = -1;
    std::uint64_t size = 0;
    FileVersion opened;
    Header header;
    std::vector<Entry> root;
    std::unordered_map<std::uint64_t, std::vector<Entry>> leaves;  // by offset in the leaf section
    std::size_t leaf_entries = 0;                                    // held in `leaves`
    Inflater inflater;
    std::string buffer;  // the piece read last; only its first `length` bytes are that piece
    std::uint64_t tiles_asked = 0;
    std::int64_t modified = 0;

    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    // `length` bytes at `offset` of a section, refused unless they lie inside the section and the
    // section inside the file as it was opened. Read with pread, never through a mapping: a file
    // cut short or rewritten in place while it is read (cp onto it does both) then gives an
    // error here instead of ending the process with SIGBUS, and bytes read once the file's size
    // or modification time moved are refused rather than taken for this version's (a rewrite of
    // the same size within one tick of the file system's clock goes unseen, as everywhere that
    // tells files apart by their times). The piece is held in memory, so it may not be longer
    // than any tile or directory may inflate to. The view lasts until the next read.
    std::string_view read(std::uint64_t section_offset, std::uint64_t section_length, std::uint64_t offset,
                          std::uint64_t length, const char* what) {
        if (!fits(section_offset, section_length, size) || !fits(offset, length, section_length)) {
            throw ArchiveError(std::string(what) + " lies outside its section or past the end of the file");
        }
        if (length > kMaxInflated) throw ArchiveError(std::string(what) + " is longer than 16 MiB");
        const auto n = static_cast<std::size_t>(length);
        if (buffer.size() < n) buffer.resize(std::max(n, std::min<std::size_t>(2 * buffer.size(), kMaxInflated)));
        const std::uint64_t at = section_offset + offset;
        for (std::size_t got = 0; got < n;) {
            const ssize_t r = ::pread(fd, buffer.data() + got, n - got, static_cast<off_t>(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw FileError(std::string("cannot read the map file: ") + std::strerror(errno));
            if (r == 0) throw FileError("the map file became shorter while it was read");
            got += static_cast<std::size_t>(r);
        }
        // After the read: a write that changed the bytes read has moved the time by now.
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw FileError(std::string("cannot check the map file: ") + std::strerror(errno));
        if (!(FileVersion(st) == opened)) throw FileError("the map file changed while it was read");
        return std::string_view(buffer.data(), n);
    }

    std::vector<Entry> read_directory(std::string_view stored) {
        switch (header.internal_compression) {
            case Compression::unknown:
            case Compression::none: return decode_directory(stored);
            case Compression::gzip: return decode_directory(inflater.inflate(stored, "a directory"));
            default:
                throw ArchiveError(std::string("directories compressed with ") +
                                   compression_name(header.internal_compression) + " cannot be read");
        }
    }

    const std::vector<Entry>& leaf(const Entry& e) {
        if (auto it = leaves.find(e.offset); it != leaves.end()) return it->second;
        auto entries = read_directory(read(header.leaf_offset, header.leaf_length, e.offset, e.length, "a leaf directory"));
        // A leaf larger than the whole allowance is still kept alone: the caller reads it next.
        if (leaves.size() >= kMaxCachedLeaves || leaf_entries + entries.size() > kMaxCachedLeafEntries) {
            leaves.clear();
            leaf_entries = 0;
        }
        leaf_entries += entries.size();
        return leaves.emplace(e.offset, std::move(entries)).first->second;
    }
};

namespace {

// The entry that holds `id`: the last one whose tile id is at most `id`, when it is a leaf or its
// run reaches `id`.
const Entry* find_entry(const std::vector<Entry>& dir, std::uint64_t id) {
    auto it = std::upper_bound(dir.begin(), dir.end(), id, [](std::uint64_t v, const Entry& e) { return v < e.tile_id; });
    if (it == dir.begin()) return nullptr;
    const Entry& e = *(it - 1);
    if (e.run_length == 0 || id - e.tile_id < e.run_length) return &e;
    return nullptr;
}

}  // namespace

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Archive Archive::open(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    struct stat st {};
    impl->fd = runtime::open_map_file(path, st);
    if (impl->fd < 0) {
        if (errno == EINVAL) throw FileError(path.string() + " is not a regular file of at least 127 bytes");
        throw FileError("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    impl->size = static_cast<std::uint64_t>(st.st_size);
    impl->opened = FileVersion(st);
    impl->modified = static_cast<std::int64_t>(st.st_mtime);
    impl->header = parse_header(impl->read(0, kHeaderBytes, 0, kHeaderBytes, "the header"));
    const auto& h = impl->header;
    if (!fits(h.leaf_offset, h.leaf_length, impl->size)) throw ArchiveError("the leaf directories lie past the end of the file");
    if (!fits(h.data_offset, h.data_length, impl->size)) throw ArchiveError("the tile data lies past the end of the file");
    impl->root = impl->read_directory(impl->read(h.root_offset, h.root_length, 0, h.root_length, "the root directory"));
    return Archive(std::move(impl));
}

const Header& Archive::header() const { return impl_->header; }

std::uint64_t Archive::tiles_asked() const { return impl_->tiles_asked; }

std::int64_t Archive::modified() const { return impl_->modified; }

std::size_t Archive::cached_leaf_entries() const { return impl_->leaf_entries; }

std::optional<std::string_view> Archive::stored_tile(int z, std::uint64_t x, std::uint64_t y) {
    auto& s = *impl_;
    ++s.tiles_asked;
    const std::uint64_t id = zxy_to_tile_id(z, x, y);
    const std::vector<Entry>* dir = &s.root;
    for (int depth = 0;; ++depth) {
        const Entry* found = find_entry(*dir, id);
        if (!found) return std::nullopt;
        const Entry e = *found;  // the leaf cache may drop `dir` below
        if (e.run_length > 0) {
            if (e.length == 0) return std::string_view();
            return s.read(s.header.data_offset, s.header.data_length, e.offset, e.length, "a tile");
        }
        if (depth == kMaxLeafDepth) throw ArchiveError("leaf directories nest deeper than 4 levels");
        dir = &s.leaf(e);
    }
}

std::optional<std::string_view> Archive::tile(int z, std::uint64_t x, std::uint64_t y) {
    auto stored = stored_tile(z, x, y);
    if (!stored || stored->empty() || impl_->header.tile_compression != Compression::gzip) return stored;
    return impl_->inflater.inflate(*stored, "a tile");
}

}  // namespace canvass::roads
