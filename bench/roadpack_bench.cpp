// Road extraction over the largest box a phone may ask for: 20 x 20 gzip tiles at zoom 15 around
// Nairobi, each holding "roads" (about 250 lines of 10 vertices with kind, kind_detail and name),
// "buildings" (about 600 rings of 5 vertices) and "places" (20 points), written by the test
// fixture writer. Times extract() over the box of all 400 tiles (no cache). Reference in the same
// run: the same 400 tiles fetched through the same archive reader, inflated with zlib and decoded
// whole by a plain protozero loop (every layer, feature, tag and command to integer vertices,
// summed). Seven rounds taking turns; prints both sides' spread and reference / extract run by
// run; the goal is at least 0.5 (the median).
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <protozero/pbf_reader.hpp>
#include <protozero/varint.hpp>

#include "roads/pmtiles.h"
#include "roads/roadpack.h"
#include "roads/tiles.h"
#include "support/pmtiles_writer.h"
#include "timing.h"

namespace {

using namespace canvass;
using namespace canvass::testing;
namespace fs = std::filesystem;

// Writes a made-up tile archive to a temporary folder, then times two readers of it in turn: the
// application's extract() and a plain loop that fetches, inflates and walks every tile. make_tile
// supplies the content from one seeded generator; gunzip and decode_whole form the reference,
// sharing a single zlib stream and buffer across tiles. The loop's sum is printed at the end, so
// its decoding has a visible result. The run stops with an exception if extract() did not ask for
// the full square of tiles.
constexpr int kZ = 15, kSide = 20, kRuns = 7;
// The first column and row of the square: x runs from 19725 to 19744 and y from 16491 to 16510.
constexpr std::int64_t kX0 = 19735 - 10, kY0 = 16501 - 10;

// Indexed by a draw from 0 to 6, so both tables need seven entries. Repeating minor_road gives it
// three chances in seven. The kind and the detail are drawn separately and need not fit each
// other.
const char* kKinds[] = {"minor_road", "minor_road", "minor_road", "major_road", "path", "highway", "other"};
const char* kDetails[] = {"residential", "service", "unclassified", "primary", "secondary_link", "footway", "track"};

// Draws from the caller's generator and moves it on, so the tiles differ from one another.
std::string make_tile(std::mt19937& rng) {
    std::uniform_int_distribution<int> pos(0, 4095), step(-180, 180), pick(0, 6);
    // A random walk of n points that starts inside the 4096-unit tile but may leave it: ten points
    // make nine steps of at most 180, so up to 1,620 units along an axis.
    auto walk = [&](int n) {
        std::vector<MvtPoint> pts;
        std::int64_t x = pos(rng), y = pos(rng);
        for (int i = 0; i < n; ++i) {
            pts.push_back({x, y});
            x += step(rng);
            y += step(rng);
        }
        return pts;
    };
    MvtLayer roads{.name = "roads"}, buildings{.name = "buildings"}, places{.name = "places"};
    for (int i = 0; i < 250; ++i) {
        const int k = pick(rng);
        // Names come from a pool of 400, so many roads share one, within a tile and across tiles.
        roads.features.push_back(mvt_line(walk(10), {{"kind", std::string(kKinds[k])},
                                                     {"kind_detail", std::string(kDetails[pick(rng)])},
                                                     {"name", "Road " + std::to_string(pos(rng) % 400)}}));
    }
    for (int i = 0; i < 600; ++i) {
        const std::int64_t x = pos(rng), y = pos(rng);
        // The fifth vertex dents the rectangle: from (100, 200) the ring runs (120, 200), (120,
        // 215), (100, 215), (103, 203). The first point is not repeated.
        buildings.features.push_back(
            mvt_polygon({{{x, y}, {x + 20, y}, {x + 20, y + 15}, {x, y + 15}, {x + 3, y + 3}}}, {{"kind", std::string("building")}}));
    }
    // The population is an integer, which gives the reference a value that is not a string to step
    // over.
    for (int i = 0; i < 20; ++i) {
        places.features.push_back(mvt_point({pos(rng), pos(rng)}, {{"name", "Place " + std::to_string(i)},
                                                                    {"kind", std::string("neighbourhood")},
                                                                    {"population", std::int64_t{1000 + i}}}));
    }
    return mvt_tile({roads, buildings, places});
}

// zlib's own inflate into a buffer kept between tiles.
std::string_view gunzip(std::string_view in, std::string& out, z_stream& zs) {
    // Resetting reuses the stream's allocated state, so the caller sets it up once for all tiles.
    // The returned view points into out and holds only until the next call.
    inflateReset(&zs);
    // Eight times the compressed size is a first guess: 30,000 bytes in reserve 240,000 out. The
    // buffer grows but does not shrink, so later tiles seldom allocate.
    if (out.size() < in.size() * 8) out.resize(in.size() * 8);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::size_t done = 0;
    for (;;) {
        // Worked out again on each pass, because the resize below may move the buffer.
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + done);
        zs.avail_out = static_cast<uInt>(out.size() - done);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // Counts all output so far, not just this pass: with 100 bytes filled and the buffer
        // doubled to 200, a pass that leaves 60 free gives 140.
        done = out.size() - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("inflate failed");
        out.resize(out.size() * 2);
    }
    return std::string_view(out.data(), done);
}

// Every layer, key, value, feature, tag and geometry command of the tile, summed.
std::uint64_t decode_whole(std::string_view tile) {
    std::uint64_t sum = 0;
    protozero::pbf_reader t(tile.data(), tile.size());
    // Field 3 of a tile is a layer. In a layer, 1 is its name, 2 a feature, 3 a key and 4 a value.
    // Every field has to be read or skipped before the reader can move to the next.
    while (t.next(3)) {
        protozero::pbf_reader layer = t.get_message();
        while (layer.next()) {
            switch (layer.tag()) {
                case 1: sum += layer.get_view().size(); break;
                case 3: sum += layer.get_view().size(); break;
                case 4: {
                    protozero::pbf_reader v = layer.get_message();
                    while (v.next()) {
                        // A string adds its length; a value of another type is skipped and adds
                        // one.
                        if (v.tag() == 1) sum += v.get_view().size();
                        else v.skip(), ++sum;
                    }
                    break;
                }
                case 2: {
                    protozero::pbf_reader f = layer.get_message();
                    while (f.next()) {
                        if (f.tag() == 2) {
                            for (auto tag : f.get_packed_uint32()) sum += tag;
                        } else if (f.tag() == 4) {
                            // Coordinates are stored as steps from the previous point, so the
                            // position carries over from command to command and starts at zero for
                            // each feature.
                            std::int64_t x = 0, y = 0;
                            auto cmds = f.get_packed_uint32();
                            for (auto it = cmds.begin(); it != cmds.end();) {
                                const std::uint32_t c = *it++;
                                // The low three bits are the command and the rest its repeat
                                // count: 9 is one move (1, 1) and 74 is nine line steps (2, 9),
                                // together a line of ten vertices.
                                const std::uint32_t id = c & 7, count = c >> 3;
                                // Closing a ring carries no coordinates; without this, the next
                                // command would be read as a step.
                                if (id == 7) continue;
                                for (std::uint32_t i = 0; i < count; ++i) {
                                    x += protozero::decode_zigzag32(*it++);
                                    y += protozero::decode_zigzag32(*it++);
                                    // A negative position wraps around in unsigned arithmetic,
                                    // which is well defined, so the sum stays repeatable.
                                    sum += static_cast<std::uint64_t>(x + y);
                                }
                            }
                        } else {
                            f.skip();
                        }
                    }
                    break;
                }
                default: layer.skip();
            }
        }
    }
    return sum;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / "canvass-roadpack-bench";
    fs::create_directories(dir);
    const fs::path file = dir / "nairobi.pmtiles";
    // A fixed seed, so that runs of the same build measure the same tiles.
    std::mt19937 rng(20260501);
    std::vector<PmtilesTile> tiles;
    for (std::int64_t dx = 0; dx < kSide; ++dx) {
        for (std::int64_t dy = 0; dy < kSide; ++dy) {
            tiles.push_back({kZ, std::uint64_t(kX0 + dx), std::uint64_t(kY0 + dy), make_tile(rng)});
        }
    }
    write_pmtiles(file, std::move(tiles));
    // Rows count southwards, so the first tile gives north and west and the last one south and
    // east. Both corners lie one unit inside their tiles, which keeps the box from touching a
    // neighbouring tile.
    const auto [west, north] = roads::tile_point_to_lnglat(kX0, kY0, kZ, 1, 1, 4096);
    const auto [east, south] = roads::tile_point_to_lnglat(kX0 + kSide - 1, kY0 + kSide - 1, kZ, 4095, 4095, 4096);
    const roads::Box box{west, south, east, north};

    std::size_t rows = 0;
    std::uint64_t sum = 0;
    std::vector<double> extract_s, reference_s;
    z_stream zs{};
    // 15 is the largest window, and adding 32 lets zlib recognise a gzip or zlib header by itself.
    inflateInit2(&zs, 15 + 32);
    std::string buffer;
    for (int run = 0; run < kRuns; ++run) {  // interleaved, so that a passing load weighs on both
        extract_s.push_back(bench::seconds_of([&] {
            roads::ExtractStats stats;
            rows = roads::extract(file, box, std::nullopt, &stats).roads.size();
            if (stats.tiles_asked != kSide * kSide) throw std::runtime_error("the box did not cover 400 tiles");
        }));
        reference_s.push_back(bench::seconds_of([&] {
            // Opened anew in each run, so the reference pays for opening the file too; extract()
            // is likewise handed just the path.
            auto archive = roads::Archive::open(file);
            // Starts over in each run, so the printed checksum is that of one pass.
            sum = 0;
            for (std::int64_t dx = 0; dx < kSide; ++dx) {
                for (std::int64_t dy = 0; dy < kSide; ++dy) {
                    const auto stored = archive.stored_tile(kZ, kX0 + dx, kY0 + dy);
                    sum += decode_whole(gunzip(*stored, buffer, zs));
                }
            }
        }));
    }
    inflateEnd(&zs);
    std::printf("roadpack_bench: 400 tiles at zoom 15 (%ju bytes), %zu road rows, reference checksum %ju\n",
                static_cast<std::uintmax_t>(fs::file_size(file)), rows, static_cast<std::uintmax_t>(sum));
    bench::print_spread("extract", extract_s, "ms", 1e3, 2);
    bench::print_spread("reference (fetch, zlib, whole protozero decode)", reference_s, "ms", 1e3, 2);
    // At the goal of 0.5 extract() takes twice as long as the reference: 200 ms against 400 ms.
    bench::print_goal("reference / extract", bench::per_run(reference_s, extract_s), bench::Goal::at_least, 0.5);
    bench::print_load_average();
    fs::remove_all(dir);
    return 0;
}
