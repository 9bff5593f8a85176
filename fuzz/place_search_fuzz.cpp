// The place search and the street stops on outside bytes. The first byte picks the reader:
//   even: the rest is a typed query, searched in a small place index (whole, then part by part);
//   odd:  the rest is a map file whose roads around a point become stops and a nearest street.
// Neither may throw (the index is a good file), and the stops keep their limits.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_folder.h"
#include "place_names/helpers.h"
#include "places/search.h"
#include "places/stops.h"
#include "roads/roadpack.h"
#include "sql/db.h"

using namespace canvass;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr double kLat = -1.2921, kLng = 36.8219;

const fs::path& work_dir() {
    static const canvass::fuzzing::ProcessFolder folder("canvass-fuzz-search");
    static const fs::path dir = [] {
        const fs::path& d = folder.dir;
        auto db = sql::Db::open(d / "places.db");
        db.execute_script(
            "CREATE TABLE places(id INTEGER PRIMARY KEY, name TEXT, norm TEXT, kind TEXT, detail TEXT, lat REAL, "
            "lng REAL, weight REAL);CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT);");
        for (const char* name : {"Moiben", "Kapsoya Estate", "Market Square", "Old Market", "Ngara", "Kibera/Olympic"}) {
            db.execute("INSERT INTO places(name,norm,kind,detail,lat,lng,weight) VALUES(?,?,?,?,?,?,?)",
                       {std::string(name), places::norm(name), std::string("village"), std::string(""), kLat, kLng, 5.0});
        }
        db.commit();
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        const auto found = places::search_index(work_dir() / "places.db", rest, places::Hint{kLat, kLng});
        if (found.size() > 8) __builtin_trap();
        return 0;
    }
    const fs::path map = work_dir() / "map.pmtiles";
    {
        std::ofstream out(map, std::ios::binary | std::ios::trunc);
        out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
    }
    (void)places::nearest_street(map, kLat, kLng);
    (void)places::search_streets(map, "moi", places::Hint{kLat, kLng});
    try {
        const auto pack = roads::extract(map, {kLng - 0.01, kLat - 0.01, kLng + 0.01, kLat + 0.01});
        const auto walk = places::generate_stops(pack, roads::DETAILS, {kLat, kLng}, 800, "Kapsoya");
        if (walk.stops.size() > static_cast<std::size_t>(places::MAX_STOPS) || walk.metres < 0) __builtin_trap();
        for (const auto& s : walk.stops) {
            if (places::hav_m(kLat, kLng, s.lat, s.lng) > 800.01) __builtin_trap();
        }
    } catch (const std::exception&) {
        // the map reader's own refusals
    }
    return 0;
}
