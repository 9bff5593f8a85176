// The map file reader on archives from the fixture writer: directories, runs, leaves,
// compression, refusals of damaged files; the vector-tile decoder and property reading.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <utility>

#include "roads/mvt.h"
#include "roads/pmtiles.h"
#include "roads/properties.h"
#include "roads_fixture.h"
#include "support/temp_dir.h"

namespace canvass::roads {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using canvass::testing::gzip_bytes;
using canvass::testing::mvt_command;
using canvass::testing::mvt_line;
using canvass::testing::mvt_lines;
using canvass::testing::mvt_point;
using canvass::testing::mvt_points;
using canvass::testing::mvt_polygon;
using canvass::testing::mvt_tile;
using canvass::testing::mvt_zigzag;
using canvass::testing::pmtiles_archive;
using canvass::testing::put_le;
using canvass::testing::Sint;
using canvass::testing::TempDir;
using canvass::testing::write_pmtiles;
namespace field = canvass::testing::pmtiles_field;

// Truncates and rewrites the file that is already at the path, so an archive open on it sees the
// change; renaming a new file over the path would not do that. The stream is a temporary, so the
// bytes are flushed and the file is closed before the function returns.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The literal ids pin the numbering itself, since two implementations that only agree with each
// other could share a mistake. Ids run on from zoom to zoom: zoom 0 takes id 0, zoom 1 takes 1 to
// 4, so zoom 2 starts at 5.
TEST(PmtilesIds, HilbertOrderAgreesWithTheWriter) {
    EXPECT_EQ(zxy_to_tile_id(0, 0, 0), 0u);
    EXPECT_EQ(zxy_to_tile_id(1, 0, 0), 1u);
    EXPECT_EQ(zxy_to_tile_id(1, 0, 1), 2u);
    EXPECT_EQ(zxy_to_tile_id(1, 1, 1), 3u);
    EXPECT_EQ(zxy_to_tile_id(1, 1, 0), 4u);
    EXPECT_EQ(zxy_to_tile_id(2, 0, 0), 5u);
    // Zooms 0 to 6 are compared tile by tile, 5461 in all; the deeper zooms below are only
    // sampled.
    for (int z = 0; z <= 6; ++z) {
        const std::uint64_t n = std::uint64_t{1} << z;
        for (std::uint64_t x = 0; x < n; ++x) {
            for (std::uint64_t y = 0; y < n; ++y) ASSERT_EQ(zxy_to_tile_id(z, x, y), canvass::testing::pmtiles_tile_id(z, x, y));
        }
    }
    EXPECT_EQ(zxy_to_tile_id(kZ, kX, kY), canvass::testing::pmtiles_tile_id(kZ, kX, kY));
    // The last column of zoom 30, the deepest zoom accepted; one zoom further must throw.
    const std::uint64_t last = (std::uint64_t{1} << 30) - 1;
    EXPECT_EQ(zxy_to_tile_id(30, last, 0), canvass::testing::pmtiles_tile_id(30, last, 0));
    EXPECT_THROW(zxy_to_tile_id(31, 0, 0), ArchiveError);
}

// Every layout of directories and tiles gives back each tile's bytes: missing tiles nothing,
// empty tiles no bytes.
TEST(PmtilesReader, ReadsEveryLayout) {
    // This content is shared by the four tiles of zoom 1, so that the writer can fold them into
    // one run.
    const std::string a = roads_tile({road({{0, 0}, {10, 10}})});
    std::vector<PmtilesTile> tiles;
    // An 8 by 5 block: i = 13 lands in column 5, row 1. The line's end point moves with i, so the
    // 40 tiles differ from one another and cannot be folded into runs, which the entry count at
    // the end relies on.
    for (std::int64_t i = 0; i < 40; ++i) tiles.push_back({kZ, std::uint64_t(kX + i % 8), std::uint64_t(kY + i / 8), roads_tile({road({{0, 0}, {i, 10}})})});
    tiles.push_back({kZ, kX + 20, kY, ""});  // an empty tile
    // Zoom 1 holds its four tiles in Hilbert order with one content: one entry, a run of 4.
    for (auto [x, y] : {std::pair{0, 0}, {0, 1}, {1, 1}, {1, 0}}) tiles.push_back({1, std::uint64_t(x), std::uint64_t(y), a});
    // In the PMTiles header a compression code of 1 means none and 2 means gzip. Options left out
    // keep the writer's defaults, which the first layout tests as they are.
    const struct {
        const char* what;
        PmtilesOptions options;
    } layouts[] = {
        {"root only, gzip", {}},
        {"root only, raw directories and tiles", {.tile_compression = 1, .internal_compression = 1}},
        {"one level of leaves", {.leaf_size = 5, .leaf_levels = 1}},
        {"four levels of leaves, raw", {.internal_compression = 1, .leaf_size = 2, .leaf_levels = 4}},
    };
    TempDir dir;
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.what);
        write_pmtiles(dir / "m.pmtiles", tiles, l.options);
        auto archive = Archive::open(dir / "m.pmtiles");
        EXPECT_EQ(archive.header().max_zoom, 15);
        EXPECT_EQ(static_cast<int>(archive.header().tile_compression), l.options.tile_compression);
        // Three of the zoom 1 tiles are not the start of a directory entry, so they are found only
        // if the look-up honours run lengths. The empty tile must come back as a value holding no
        // bytes, which has_value tells apart from a missing tile.
        for (const auto& t : tiles) {
            const auto got = archive.tile(t.z, t.x, t.y);
            ASSERT_TRUE(got.has_value()) << t.z << "/" << t.x << "/" << t.y;
            EXPECT_EQ(*got, t.data);
        }
        EXPECT_FALSE(archive.tile(kZ, kX + 30, kY).has_value());
        EXPECT_FALSE(archive.tile(kZ, 0, 0).has_value());
        // Tile 2/0/0 has id 5, straight after the run that covers ids 1 to 4. A look-up that took
        // the run for one longer would wrongly return the zoom 1 content here.
        EXPECT_FALSE(archive.tile(2, 0, 0).has_value());
        // Stored bytes are as compressed as the header says.
        if (l.options.tile_compression == 2) EXPECT_NE(*archive.stored_tile(kZ, kX, kY), tiles[0].data);
        else EXPECT_EQ(*archive.stored_tile(kZ, kX, kY), tiles[0].data);
    }
    const auto bytes = pmtiles_archive(tiles);
    std::uint64_t entries = 0;
    // The header's count of tile entries is a 64-bit little-endian number at byte 80. The loop
    // starts with byte 87, the most significant, and shifts each lower byte in beneath it.
    for (int i = 7; i >= 0; --i) entries = (entries << 8) | static_cast<unsigned char>(bytes[80 + i]);
    EXPECT_EQ(entries, 42u);  // 40 + the empty tile + one run for the four of zoom 1
}

// Each case names the kind of error expected and whether open itself must refuse the file. Where
// on_open is false, the damage may come to light only when a tile is read.
TEST(PmtilesReader, RefusesDamagedArchives) {
    const std::string tile = roads_tile({road({{0, 0}, {10, 10}})});
    const std::string good = pmtiles_archive({{kZ, kX, kY, tile}, {kZ, kX + 1, kY, tile + "x"}});
    // 17 MiB of zeros, one more than the limit the case below is about, yet small once compressed.
    const std::string zeros(17u << 20, '\0');
    // The lambdas called in place patch a copy of the good archive, so each case carries one kind
    // of damage and the shared original stays intact for the check after the loop.
    const struct {
        const char* what;
        std::string bytes;
        const char* kind;
        bool on_open;
    } cases[] = {
        {"bad magic", "PMTilez" + good.substr(7), "archive_error", true},
        {"version 2", [&] { auto b = good; b[field::version] = 2; return b; }(), "archive_error", true},
        {"shorter than a header", good.substr(0, 126), "file_error", true},
        {"truncated tile data", good.substr(0, good.size() - 10), "archive_error", true},
        {"root directory past the end", [&] { auto b = good; put_le(b, field::root_offset, 1u << 30, 8); return b; }(),
         "archive_error", true},
        {"offsets past the tile section", [&] { auto b = good; put_le(b, field::data_length, 5, 8); return b; }(),
         "archive_error", false},
        {"unpublished compression code", [&] { auto b = good; b[field::tile_compression] = 9; return b; }(),
         "archive_error", true},
        {"brotli directories", [&] { auto b = good; b[field::internal_compression] = 3; return b; }(), "archive_error",
         true},
        {"a directory that is not gzip", [&] { auto b = good; b[good.size() - 1] = b[127] = 'x'; return b; }(),
         "gzip_error", true},
        {"a tile inflating past 16 MiB", pmtiles_archive({{kZ, kX, kY, gzip_bytes(zeros), true}}), "gzip_error", false},
        {"a tile that is not gzip", pmtiles_archive({{kZ, kX, kY, "not gzip at all", true}}), "gzip_error", false},
        {"leaves nested five deep", [&] {
             // Four levels of leaves are read in ReadsEveryLayout, so five is the first depth that
             // has to be refused.
             std::vector<PmtilesTile> many;
             for (std::uint64_t i = 0; i < 64; ++i) many.push_back({kZ, kX + i % 8, kY + i / 8, tile});
             return pmtiles_archive(many, {.leaf_size = 2, .leaf_levels = 5});
         }(),
         "archive_error", false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(dir / "m.pmtiles", c.bytes);
        try {
            auto archive = Archive::open(dir / "m.pmtiles");
            // Reaching this line means open succeeded, which is a failure for a case whose damage
            // open has to notice.
            ASSERT_FALSE(c.on_open) << "opened";
            // The 8 by 8 block covers the positions used by all the cases above. The first tile
            // that throws ends the sweep, and tiles that are merely missing pass without an error.
            for (std::uint64_t dx = 0; dx < 8; ++dx) {
                for (std::uint64_t dy = 0; dy < 8; ++dy) archive.tile(kZ, kX + dx, kY + dy);
            }
            FAIL() << "read without error";
        } catch (const MapReadError& e) {
            // Catching the common base and comparing the kind shows that the right category was
            // raised, not just some error.
            EXPECT_STREQ(e.kind(), c.kind) << e.what();
        }
    }
    // A zoom above 30 is refused rather than overflowing.
    write_bytes(dir / "m.pmtiles", good);
    auto archive = Archive::open(dir / "m.pmtiles");
    EXPECT_THROW(archive.tile(31, 0, 0), ArchiveError);
    EXPECT_THROW(Archive::open(dir / "missing.pmtiles"), FileError);
    // On POSIX systems a directory can be opened for reading without an error, so a successful
    // open call alone does not prove there is a file to read.
    EXPECT_THROW(Archive::open(dir.path()), FileError);
}

// The file under an open archive cut short or rewritten in place (cp onto it does both): the next
// read is a FileError, never a signal (as a read through a mapping past the new end would be),
// and never bytes of another version taken for this one's. A file renamed over the path leaves
// the open archive reading the file it opened.
TEST(PmtilesReader, FileChangedUnderAnOpenArchive) {
    std::vector<PmtilesTile> tiles;
    for (std::int64_t i = 0; i < 40; ++i) {
        std::vector<MvtPoint> line;
        // Many points make each tile large, and adding i to y makes the tiles differ. With p at
        // most 299, x reaches 3887 and y at most 2132, so neither wraps at 4096.
        for (std::int64_t p = 0; p < 300; ++p) line.push_back({p * 13 % 4096, (p * 7 + i) % 4096});
        tiles.push_back({kZ, std::uint64_t(kX + i % 8), std::uint64_t(kY + i / 8), roads_tile({road(line)})});
    }
    // Tiles are stored uncompressed so that the archive keeps the size the next check asks for.
    const std::string bytes = pmtiles_archive(tiles, {.tile_compression = 1, .leaf_size = 5, .leaf_levels = 1});
    ASSERT_GT(bytes.size(), 4u * 4096);  // the last tile lies pages past a cut at the header
    TempDir dir;
    const fs::path path = dir / "m.pmtiles";
    // Sets the modification time to a fixed moment in the past. After a rewrite with the same
    // bytes, the length and contents match the old file, and a rewrite within one tick of the file
    // system's clock could even keep the same time; this makes the change certain to show.
    const auto move_mtime = [&] {
        const timespec t{1700000000, 0}, times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // still_reads is true where the open archive must go on giving the old tile, and false where
    // the next read must raise a file_error.
    const struct {
        const char* what;
        std::function<void()> change;
        bool still_reads;
    } cases[] = {
        {"cut to its header", [&] { fs::resize_file(path, 127); }, false},
        {"cut to nothing", [&] { fs::resize_file(path, 0); }, false},
        {"rewritten in place with the same bytes", [&] { write_bytes(path, bytes), move_mtime(); }, false},
        {"rewritten in place, longer", [&] { write_bytes(path, bytes + std::string(5000, 'x')); }, false},
        {"renamed over",
         [&] {
             // The replacement has other content for the first tile and lacks the last one
             // altogether, so an archive that went back to the path could not return the expected
             // bytes.
             write_bytes(dir / "next.pmtiles", pmtiles_archive({{kZ, kX, kY, roads_tile({road({{1, 1}, {2, 2}})})}}));
             fs::rename(dir / "next.pmtiles", path);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the original back, since the case before left the path changed. That case's archive
        // has already been destroyed, so it does not see this write.
        write_bytes(path, bytes);
        auto archive = Archive::open(path);
        // Proves that the archive reads properly before the change, so an error afterwards can be
        // put down to the change.
        ASSERT_EQ(archive.tile(kZ, kX, kY).value_or(""), tiles.front().data);
        c.change();
        // The last tile has not been asked for yet, so the answer cannot simply repeat the result
        // of the read above.
        const auto& last = tiles.back();
        try {
            const auto got = archive.tile(last.z, last.x, last.y);
            EXPECT_TRUE(c.still_reads) << "read a changed file";
            EXPECT_EQ(got.value_or(""), last.data);
        } catch (const MapReadError& e) {
            EXPECT_FALSE(c.still_reads) << e.what();
            EXPECT_STREQ(e.kind(), "file_error") << e.what();
        }
    }
}

TEST(PmtilesReader, NamedPipeIsRefusedWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "m.pmtiles").c_str(), 0600), 0);
    // The open runs on a thread of its own so that the wait can be timed. The async policy has to
    // be explicit: a deferred task would make wait_for return deferred rather than ready. Map
    // errors are turned into their kind inside the task, which leaves a plain string to compare.
    auto opened = std::async(std::launch::async, [&] {
        try {
            Archive::open(dir / "m.pmtiles");
            return std::string("opened");
        } catch (const MapReadError& e) {
            return std::string(e.kind());
        }
    });
    // No writer ever comes: a blocking open would never return.
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(opened.get(), "file_error");
}

// Leaf directories of a great many entries each (a damaged or hostile file can make every leaf
// inflate to millions): the leaves an archive keeps stay within their allowance of entries, and
// each look-up still finds its tile.
TEST(PmtilesReader, KeptLeavesAreBoundedByTheirEntries) {
    // Writes the variable-length integers of a directory: seven bits a byte, lowest first, with
    // the top bit set while more follow. 300 becomes 0xac 0x02.
    const auto varint = [](std::string& out, std::uint64_t v) {
        for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
        out += static_cast<char>(v);
    };
    // With an allowance of 100 entries n would be 51, and two leaves would hold 102. Keeping a
    // second leaf therefore always breaks the limit, while a single one fits.
    const std::size_t n = kMaxCachedLeafEntries / 2 + 1;  // two leaves are more than the allowance
    std::vector<std::uint64_t> ids;
    for (std::uint64_t dx = 0; dx < 3; ++dx) ids.push_back(zxy_to_tile_id(kZ, kX + dx, kY));
    // A directory stores ids as differences from the one before, so they must ascend, and
    // neighbours along x need not be in order along the Hilbert curve.
    std::sort(ids.begin(), ids.end());
    // Each leaf: n entries of the one tile id, each a run of one tile of no bytes.
    std::string leaves, root;
    varint(root, ids.size());
    std::vector<std::pair<std::size_t, std::size_t>> placed;
    for (const auto id : ids) {
        // A directory is stored in columns: the count, then all id deltas, all run lengths, all
        // lengths and all offsets. With one byte for nearly every value, a leaf takes about 4n
        // bytes.
        std::string leaf;
        varint(leaf, n);
        varint(leaf, id);
        leaf.append(n - 1, '\0');  // tile id deltas
        leaf.append(n, '\1');      // run lengths
        leaf.append(n, '\0');      // lengths
        leaf += '\1';              // the first offset (0 + 1), the rest following on
        leaf.append(n - 1, '\0');
        // Records where the leaf starts within the leaf section and how long it is; this must be
        // done before the leaf is appended, while leaves.size() is still its start.
        placed.emplace_back(leaves.size(), leaf.size());
        leaves += leaf;
    }
    std::uint64_t last = 0;
    // exchange returns the previous id and stores the current one, so the first delta is counted
    // from 0. Ids 5 and 9 would be written as 5 and 4.
    for (const auto id : ids) varint(root, id - std::exchange(last, id));
    // A run length of 0 marks an entry that points to a leaf directory instead of a tile.
    for (std::size_t i = 0; i < ids.size(); ++i) root += '\0';  // leaves
    for (const auto& p : placed) varint(root, p.second);
    // Offsets are stored one higher than they are, because a stored 0 means that the entry follows
    // on from the one before.
    for (const auto& p : placed) varint(root, p.first + 1);
    // Fields not set below stay 0. That includes the length of the tile data, which fits here
    // because the tiles have no bytes.
    std::string bytes(kHeaderBytes, '\0');
    bytes.replace(0, 7, "PMTiles");
    bytes[field::version] = 3;
    // The sections lie end to end as header, root and leaves, with the empty tile data after them.
    // These offsets have to match the order in which root and leaves are appended below.
    put_le(bytes, field::root_offset, kHeaderBytes, 8);
    put_le(bytes, field::root_length, root.size(), 8);
    put_le(bytes, field::leaf_offset, kHeaderBytes + root.size(), 8);
    put_le(bytes, field::leaf_length, leaves.size(), 8);
    put_le(bytes, field::data_offset, kHeaderBytes + root.size() + leaves.size(), 8);
    bytes[field::internal_compression] = 1;
    bytes[field::tile_compression] = 1;
    bytes[field::max_zoom] = kZ;
    bytes += root + leaves;

    TempDir dir;
    write_bytes(dir / "m.pmtiles", bytes);
    auto archive = Archive::open(dir / "m.pmtiles");
    // Only one leaf fits the allowance, so moving from tile to tile pushes out the leaf kept
    // before. The second round shows that a leaf which was dropped is read again correctly.
    for (int round = 0; round < 2; ++round) {
        for (std::uint64_t dx = 0; dx < 3; ++dx) {
            const auto got = archive.tile(kZ, kX + dx, kY);
            ASSERT_TRUE(got.has_value()) << dx;
            EXPECT_TRUE(got->empty());
            EXPECT_LE(archive.cached_leaf_entries(), kMaxCachedLeafEntries) << dx;
            EXPECT_GE(archive.cached_leaf_entries(), n) << dx;  // the leaf just read is kept
        }
    }
    EXPECT_FALSE(archive.tile(kZ, kX + 3, kY + 1).has_value());
}

TEST(PmtilesReader, DirectoryEncoding) {
    // count 3; id deltas 5, 1, 10; runs 1, 2, 0; lengths 7, 3, 40; offsets 0+1, follow-on, 99+1.
    const std::string raw("\x03\x05\x01\x0a\x01\x02\x00\x07\x03\x28\x01\x00\x64", 13);
    const auto entries = decode_directory(raw);
    ASSERT_EQ(entries.size(), 3u);
    // Ids are running sums of the deltas: 5, then 5 + 1 = 6, then 6 + 10 = 16.
    EXPECT_EQ(entries[1].tile_id, 6u);
    EXPECT_EQ(entries[2].tile_id, 16u);
    // The second entry stores offset 0, so it starts where the first ends, at 0 + 7 = 7. The third
    // stores 100, which stands for 99.
    EXPECT_EQ(entries[1].offset, 7u);
    EXPECT_EQ(entries[2].offset, 99u);
    EXPECT_EQ(entries[2].run_length, 0u);
    // In order: no bytes at all, a count of 0, a count of 5 with data for two ids, the last offset
    // cut off, a number running past 64 bits, and a first entry whose offset says to follow on
    // although nothing precedes it. The explicit lengths keep the zero bytes, which would
    // otherwise end the literal.
    for (std::string bad : {std::string(""), std::string("\x00", 1), std::string("\x05\x01\x01"), raw.substr(0, 12),
                            std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"),
                            std::string("\x01\x01\x01\x01\x00", 5)}) {
        EXPECT_THROW(decode_directory(bad), ArchiveError) << bad.size();
    }
}

TEST(VectorTiles, LayersValuesAndExtent) {
    // One property for each value type of the vector tile format. Sint is a type of its own
    // because a plain signed integer is already written as the int type.
    MvtProperties all = {{"s", std::string("text")}, {"f", 1.5f},          {"d", 2.25},
                         {"i", std::int64_t{-7}},    {"u", std::uint64_t{9}}, {"z", Sint{-3}},
                         {"b", true}};
    const auto tile = mvt_tile({
        {.name = "buildings", .features = {mvt_polygon({{{0, 0}, {5, 0}, {5, 5}}})}},
        {.name = "roads", .extent = std::nullopt, .features = {mvt_point({1, 2}, all)}},
        {.name = "places", .extent = 512, .features = {}},
    });
    // A layer that is absent is an empty result, not an error.
    EXPECT_FALSE(decode_layer(tile, "water").has_value());
    EXPECT_EQ(decode_layer(tile, "places")->extent, 512u);
    const auto layer = decode_layer(tile, "roads");
    ASSERT_TRUE(layer.has_value());
    // A layer that leaves its extent out gets the format's default of 4096, and extent_given
    // records that the number was not in the file.
    EXPECT_EQ(layer->extent, 4096u);
    EXPECT_FALSE(layer->extent_given);
    ASSERT_EQ(layer->features.size(), 1u);
    // The names fix the slots: get(i) answers for the i-th name in this list. read has to come
    // first, as it fills the slots from one feature, and a name the feature lacks gives a null
    // pointer.
    Properties props(*layer, {"s", "f", "d", "i", "u", "z", "b", "missing"});
    props.read(layer->features[0]);
    EXPECT_EQ(text_form(*props.get(0)), "text");
    // 1.5 and 2.25 are exact in binary, so the float and the double print without stray digits.
    EXPECT_EQ(text_form(*props.get(1)), "1.5");
    EXPECT_EQ(text_form(*props.get(2)), "2.25");
    EXPECT_EQ(text_form(*props.get(3)), "-7");
    EXPECT_EQ(text_form(*props.get(4)), "9");
    EXPECT_EQ(text_form(*props.get(5)), "-3");
    EXPECT_EQ(text_form(*props.get(6)), "True");
    EXPECT_EQ(props.get(7), nullptr);
    // The int and sint values look alike as text, so their types are checked separately.
    EXPECT_EQ(props.get(5)->type, Value::Type::sint_value);
    EXPECT_EQ(props.get(3)->type, Value::Type::int_value);
}

TEST(VectorTiles, Geometry) {
    const auto tile = mvt_tile({{.name = "roads",
                                 .features = {
                                     mvt_point({3, 4}),
                                     mvt_points({{1, 1}, {2, -2}}),
                                     mvt_line({{10, 10}, {20, 5}, {4000, 5000}}),
                                     mvt_lines({{{0, 0}, {1, 1}}, {{-5, 7}, {8, 9}, {10, 12}}}),
                                     mvt_polygon({{{0, 0}, {5, 0}, {5, 5}}}),
                                 }}});
    const auto layer = decode_layer(tile, "roads");
    ASSERT_EQ(layer->features.size(), 5u);
    // The same object takes every feature in turn, so each decode has to replace the points and
    // parts of the one before; leftovers would break the exact comparisons.
    Geometry g;
    decode_geometry(layer->features[0], g);
    EXPECT_STREQ(type_name(g.kind), "Point");
    EXPECT_EQ(g.points, (std::vector<TilePoint>{{3, 4}}));
    decode_geometry(layer->features[1], g);
    EXPECT_STREQ(type_name(g.kind), "MultiPoint");
    EXPECT_EQ(g.points, (std::vector<TilePoint>{{1, 1}, {2, -2}}));
    decode_geometry(layer->features[2], g);
    EXPECT_STREQ(type_name(g.kind), "LineString");
    // The y of 5000 lies beyond the extent of 4096 and is kept, not clipped.
    EXPECT_EQ(g.points, (std::vector<TilePoint>{{10, 10}, {20, 5}, {4000, 5000}}));
    // The cursor carries from one part to the next; y stays as written.
    decode_geometry(layer->features[3], g);
    EXPECT_STREQ(type_name(g.kind), "MultiLineString");
    ASSERT_EQ(g.part_count(), 2u);
    // Positions are stored as steps from the last point. The second part starts at (-5, 7), stored
    // as (-6, 6) from the (1, 1) that ended the first part; a cursor reset to 0 would give (-6, 6)
    // instead.
    EXPECT_EQ(std::vector<TilePoint>(g.part(1).begin(), g.part(1).end()), (std::vector<TilePoint>{{-5, 7}, {8, 9}, {10, 12}}));
    decode_geometry(layer->features[4], g);
    // A polygon is not an error here: it decodes to the kind none, which callers can skip.
    EXPECT_EQ(g.kind, Geometry::Kind::none);
}

TEST(VectorTiles, MalformedIsADecodeError) {
    // Hands the writer raw command integers, so that a tile can carry geometry the ordinary
    // helpers would not produce.
    auto with_geometry = [](std::vector<std::uint32_t> commands) {
        MvtFeature f = road({});
        f.raw_geometry = std::move(commands);
        return roads_tile({f});
    };
    // A command packs its id in the low three bits and its count above them, so a MoveTo of 2 is
    // 17 and needs four parameters, but the first case gives two. The case cut short has an x and
    // no y. The bytes that are no message announce a layer of 4,294,967,295 bytes and then end.
    const struct {
        const char* what;
        std::string tile;
    } cases[] = {
        {"a MoveTo running past its data", with_geometry({mvt_command(1, 2), mvt_zigzag(1), mvt_zigzag(1)})},
        {"a LineTo before any MoveTo", with_geometry({mvt_command(2, 1), mvt_zigzag(1), mvt_zigzag(1)})},
        {"an unknown command", with_geometry({mvt_command(3, 1), mvt_zigzag(1), mvt_zigzag(1)})},
        {"a parameter cut short", with_geometry({mvt_command(1, 1), 0x80})},
        {"bytes that are no message", std::string("\x1a\xff\xff\xff\xff\x0f", 6)},
        {"a layer cut short", roads_tile({road({{0, 0}, {1, 1}})}).substr(0, 20)},
        {"an extent of 0", mvt_tile({{.name = "roads", .extent = 0u, .features = {}}})},
    };
    for (const auto& c : cases) {
        try {
            Geometry g;
            // The error may come from finding the layer or from decoding its geometry; either
            // counts. A layer reported as absent would reach the failure below.
            if (auto layer = decode_layer(c.tile, "roads")) {
                for (const auto& f : layer->features) decode_geometry(f, g);
            }
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const DecodeError&) {
        }
    }
    // Another layer's damaged features are never decoded.
    std::string bad_layer = mvt_tile({{.name = "roads", .features = {road({{0, 0}, {1, 1}})}}});
    std::string other;
    other += '\x1a';  // field 3, a layer
    const std::string body = std::string("\x0a\x05water") + std::string("\x12\x03\xff\xff\xff");  // name, a broken feature
    // The body is 12 bytes long, under 128, so its length fits in a single byte.
    other += static_cast<char>(body.size());
    other += body;
    // Joining two protobuf messages end to end merges their repeated fields, so this is one tile
    // with the broken water layer first and the roads layer after it.
    EXPECT_EQ(decode_layer(other + bad_layer, "roads")->features.size(), 1u);
}

TEST(Properties, FallbacksAndTextForms) {
    // The first of the plain and the pmap: key with a non-empty, non-zero, non-false value wins.
    // With neither, kind becomes "other" while detail and name stay empty. A detail also loses its
    // "_link" ending, and numbers are turned into text, with 2.0 keeping its decimal.
    const struct {
        const char* what;
        MvtProperties props;
        std::string kind, detail, name;
    } cases[] = {
        {"empty kind falls through", {{"kind", std::string()}, {"pmap:kind", std::string("minor_road")}}, "minor_road", "", ""},
        {"neither kind", {}, "other", "", ""},
        {"zero and false fall through", {{"kind", std::int64_t{0}}, {"pmap:kind", false}, {"name", 0.0}}, "other", "", ""},
        {"a link counts as its road", {{"kind_detail", std::string("primary_link")}}, "other", "primary", ""},
        {"pmap detail", {{"kind_detail", std::string()}, {"pmap:kind_detail", std::string("ferry_link")}}, "other", "ferry", ""},
        {"numbers as text", {{"kind", std::int64_t{12}}, {"name", 2.0}}, "12", "", "2.0"},
        {"true as text", {{"name", true}}, "other", "", "True"},
    };
    for (const auto& c : cases) {
        const auto tile = roads_tile({road({{0, 0}, {1, 1}}, c.props)});
        const auto layer = decode_layer(tile, "roads");
        RoadReader reader(*layer);
        const auto got = reader.read(layer->features[0]);
        EXPECT_EQ(got.kind, c.kind) << c.what;
        EXPECT_EQ(got.detail, c.detail) << c.what;
        EXPECT_EQ(got.name, c.name) << c.what;
    }
    // The first place checks that spaces around a name are trimmed, that the kind comes from the
    // pmap: key, and that a population given as text is read as a number.
    const auto places = mvt_tile({{.name = "places",
                                   .features = {mvt_point({1, 1}, {{"name", std::string("  Kibera ")},
                                                                   {"pmap:kind", std::string("neighbourhood")},
                                                                   {"population", std::string("1200")}}),
                                                mvt_point({2, 2}, {{"population", std::int64_t{0}}})}}});
    const auto layer = decode_layer(places, "places");
    PlaceReader reader(*layer);
    const auto kibera = reader.read(layer->features[0]);
    EXPECT_EQ(kibera.name, "Kibera");
    EXPECT_EQ(kibera.kind, "neighbourhood");
    EXPECT_EQ(kibera.population, 1200);
    // The same reader has just read Kibera, so the empty name also shows that nothing is carried
    // over from the feature before.
    const auto unnamed = reader.read(layer->features[1]);
    EXPECT_EQ(unnamed.name, "");
    EXPECT_EQ(unnamed.population, 0);
}

}  // namespace
}  // namespace canvass::roads
