// A reader of PMTiles version 3 archives, written after the published format: a 127-byte
// little-endian header, then directories (raw or gzip), metadata and tile data. The file is read
// piece by piece with pread and never whole, and never mapped: a map file cut short or rewritten
// in place while it is read (cp onto it does both) is an error of its own, never a signal that
// ends the process. A damaged or hostile file is an error, never a read outside the file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "roads/tiles.h"

namespace canvass::roads {

// A failure while reading the map file. kind() is a short stable name for the kind of failure,
// fit to show; what() is the detail for the log.
class MapReadError : public std::runtime_error {
public:
    MapReadError(const char* kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    const char* kind() const { return kind_; }

private:
    const char* kind_;
};

// The file cannot be opened or read, is not a regular file of at least a header's length, or was
// cut short or changed since it was opened.
struct FileError : MapReadError {
    explicit FileError(const std::string& message) : MapReadError("file_error", message) {}
};
// The header or a directory is not what the format allows, or points outside its section.
struct ArchiveError : MapReadError {
    explicit ArchiveError(const std::string& message) : MapReadError("archive_error", message) {}
};
// Compressed bytes that do not inflate, or inflate past the limit.
struct GzipError : MapReadError {
    explicit GzipError(const std::string& message) : MapReadError("gzip_error", message) {}
};
// A tile that is not a well-formed vector tile.
struct DecodeError : MapReadError {
    explicit DecodeError(const std::string& message) : MapReadError("decode_error", message) {}
};

inline constexpr std::size_t kHeaderBytes = 127;
// No directory or tile is read or inflates past this.
inline constexpr std::size_t kMaxInflated = 16u << 20;
// Leaf directories below the root nest at most this deep.
inline constexpr int kMaxLeafDepth = 4;
// Entries of leaf directories an open archive keeps for later look-ups (24 bytes each). One leaf
// may hold millions of entries (a directory inflates up to kMaxInflated), so the kept leaves are
// bounded by their entries as well as by their number.
inline constexpr std::size_t kMaxCachedLeafEntries = std::size_t{1} << 20;

struct Header {
    std::uint8_t version = 0;
    std::uint64_t root_offset = 0, root_length = 0;
    std::uint64_t metadata_offset = 0, metadata_length = 0;
    std::uint64_t leaf_offset = 0, leaf_length = 0;
    std::uint64_t data_offset = 0, data_length = 0;
    std::uint64_t addressed_tiles = 0, tile_entries = 0, tile_contents = 0;
    bool clustered = false;
    Compression internal_compression = Compression::unknown;
    Compression tile_compression = Compression::unknown;
    std::uint8_t tile_type = 0;  // 0 unknown, 1 vector tiles, 2 PNG, 3 JPEG, 4 WebP, 5 AVIF
    std::uint8_t min_zoom = 0, max_zoom = 0;
    std::int32_t min_lon_e7 = 0, min_lat_e7 = 0, max_lon_e7 = 0, max_lat_e7 = 0;
    std::uint8_t center_zoom = 0;
    std::int32_t center_lon_e7 = 0, center_lat_e7 = 0;
};

// The header of the first 127 bytes; refuses a wrong magic, a version other than 3 and codes
// outside the published ones (ArchiveError).
Header parse_header(std::string_view bytes);

struct Entry {
    std::uint64_t tile_id = 0;
    std::uint64_t offset = 0;       // in the tile data section, or in the leaf section (run_length 0)
    std::uint32_t length = 0;
    std::uint32_t run_length = 0;   // 0: a leaf directory whose first tile is tile_id
};

// One directory's entries from its uncompressed bytes: a varint count, then the tile-id deltas,
// run lengths, lengths and offsets as columns (an offset of 0 follows on from the entry before,
// any other is the offset + 1).
std::vector<Entry> decode_directory(std::string_view bytes);

// The archive's id of tile (z, x, y): the tiles of all lower zooms, (4^z − 1) / 3, plus the
// position of (x, y) on the Hilbert curve of zoom z. z at most kMaxReadableZoom, x and y < 2^z.
std::uint64_t zxy_to_tile_id(int z, std::uint64_t x, std::uint64_t y);

// Gunzips (or inflates a zlib stream) into a buffer kept between calls, refusing output past
// kMaxInflated with GzipError. The view lasts until the next call.
class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(Inflater&&) noexcept;
    Inflater& operator=(Inflater&&) noexcept;
    std::string_view inflate(std::string_view in, const char* what);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Archive {
public:
    // Opens the file without blocking, checks that it is a regular file of at least 127 bytes and
    // reads the header and root directory. FileError when the file cannot be opened or read;
    // ArchiveError for a header or root the format does not allow. The file is closed with the
    // archive, also when opening fails. Every later read checks that the opened file still has
    // the size and modification time it had, and ends with FileError when it has not (a file
    // cut short or rewritten in place); a file renamed over the path leaves the opened one read.
    static Archive open(const std::filesystem::path& path);
    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    const Header& header() const;

    // The tile's bytes as stored (compressed as the header's tile_compression says): nothing
    // when the archive holds no such tile, an empty view for an entry of no bytes. The view
    // lasts until the next call. A zoom above kMaxReadableZoom is refused.
    std::optional<std::string_view> stored_tile(int z, std::uint64_t x, std::uint64_t y);
    // The same made ready for the decoder: gunzipped when tile_compression is gzip, else as stored.
    // The view lasts until the next call.
    std::optional<std::string_view> tile(int z, std::uint64_t x, std::uint64_t y);

    // How many tiles this archive has been asked for (absent ones included).
    std::uint64_t tiles_asked() const;
    // Entries of the leaf directories kept now.
    std::size_t cached_leaf_entries() const;
    // The modification time of the file this archive opened, whole seconds, as its descriptor
    // told at open: a file put in the path's place later does not change it.
    std::int64_t modified() const;

private:
    struct Impl;
    explicit Archive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace canvass::roads
