// The import of real doors and voters from a CSV file into one polling station's database:
// the file's parser, the ward boundary check, the equal-size split into compact walklists, the
// import plan (walking order, length, extent) and the preview and commit routes on field_bp.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/registry/registry.h"
#include "web/app.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store::planning {

using Json = nlohmann::json;

inline constexpr std::size_t MAX_BYTES = 8388608;  // CSV text, bytes of UTF-8
inline constexpr long MAX_ROWS = 50000;            // data rows of one file
inline constexpr int MIN_PER_LIST = 5;
inline constexpr int MAX_PER_LIST = 300;
inline constexpr int DEFAULT_PER_LIST = 40;

// The fields of a row and their header names, most preferred first.
struct Alias {
    const char* field;
    std::vector<const char*> names;
};
const std::vector<Alias>& _ALIASES();

struct Voter {
    std::string name;  // 1..120 characters, "Resident" when the file gives none
    int age = 0;       // 1..120, 0 when unknown
    int priority = 0;  // 1 or 0
};

struct Door {
    std::string street;  // 1..200 characters
    std::string city;    // 0..80 characters
    std::optional<double> lat, lng;  // both or neither
    std::vector<Voter> voters;       // never empty
    long line = 0;                   // row number of the door's first row (the header is row 1)
};

struct Invalid {
    long line;
    std::string reason;
};

// What the parser counted and rejected, and what the plan adds to it.
struct Report {
    long rows = 0;
    std::vector<Invalid> invalid;  // the first 50
    long invalid_count = 0;
    long duplicate_voters = 0;
    long no_coordinates = 0;
    long age_ignored = 0;
    long voters = 0;
    // Added by the plan.
    long outside_ward = 0;
    std::vector<std::string> warnings;
    long doors = 0;
};

// Header name normalised: trimmed, lower-cased, runs of anything but a-z and 0-9 made one "_",
// underscores trimmed.
std::string _norm(std::string_view header);
// Field -> its column: the header as written and the column's position. Of two headers alike
// once normalised, the later one counts.
struct Column {
    std::string header;
    std::size_t index;
};
std::map<std::string, Column> _header_map(const std::vector<std::string>& fields);

// Nothing but white space, Unicode white space included.
bool _blank(std::string_view text);

// Doors in first-seen order and the report. Refuses with Deny 400 an empty file, a file
// without a street header, more than MAX_ROWS data rows and a text the CSV reader cannot read.
std::pair<std::vector<Door>, Report> parse(std::string_view text);

// ---- Ward boundary ----------------------------------------------------------------------

using Ring = std::vector<std::array<double, 2>>;  // [lng, lat] positions
using Polygon = std::vector<Ring>;                // outline first, then holes
using Boundary = std::vector<Polygon>;

// The ward's polygons from kenya_wards.geojson in the working folder, else in `program_dir`;
// nothing for an empty code, a missing or unreadable file or an unknown ward. Read afresh at
// every call; only the matching features are kept while it is read.
std::optional<Boundary> ward_polys(const std::string& ward_code, const std::filesystem::path& program_dir);
// The same on the text of a boundary file, read from its start.
std::optional<Boundary> ward_polys_in(std::istream& in, const std::string& ward_code);
// Inside the outline of some polygon and none of that polygon's holes.
bool _inside(const Boundary& boundary, double lng, double lat);
// The even-odd test of one ring.
bool _in_ring(double x, double y, const Ring& ring);

// ---- Split --------------------------------------------------------------------------------

using Group = std::vector<const Door*>;

// Located doors cut into ceil(n / max_per) compact groups of sizes differing by at most one,
// then the doors without a position in runs of max_per, in the order given.
std::vector<Group> split(const std::vector<const Door*>& doors, int max_per);
// k groups of the located doors by repeated halving with the turf cut.
std::vector<Group> rec(const Group& doors, long k);

// ---- Plan ---------------------------------------------------------------------------------

struct Planned {
    Group doors;  // in walking order
    double km = 0.0;
    std::optional<std::array<double, 4>> bbox;  // [min lat, min lng, max lat, max lng]
    long voters = 0;
    double miles = 0.0;
};

struct ImportPlan {
    std::vector<Door> all;  // owns the records the walklists point at
    std::vector<Planned> walklists;
    Report report;
};

// Parse, ward check, split and walking order; writes nothing. Deny 400 when no door is left.
ImportPlan plan(runtime::Context& ctx, const StationRow& s, const std::string& text, int per,
                const std::string& prefix, bool drop_outside);
// km in miles, to the nearest hundredth (an exact half to the even one).
double _miles(double km);
// The group in walking order (located doors routed, the rest after them) and the length in km.
std::pair<Group, double> _order(runtime::Context& ctx, const Group& group);

// ---- Routes -------------------------------------------------------------------------------

struct ImportOptions {
    StationRow row;
    std::string text;
    int per = DEFAULT_PER_LIST;
    std::string prefix;
    bool drop_outside = false;
    std::string filename;
};

ImportOptions _body(runtime::Context& ctx, const web::Request& request);
std::string _key(const StationRow& row, const std::string& text, int per, const std::string& prefix,
                 bool drop_outside);
std::vector<std::string> _names(const StationRow& row, StationDB& db, const std::string& prefix, std::size_t count);
Json _summary(const ImportPlan& p, const StationRow& row, const std::string& prefix,
               const std::vector<std::string>& names);

web::Response imports_preview(runtime::Context& ctx, web::Request& request);
web::Response imports_commit(runtime::Context& ctx, web::Request& request);

// Adds POST /imports/preview and POST /imports/commit to the field group; creates the state.
void add_import_routes(web::RouteGroup& field_bp, runtime::Context& ctx);

}  // namespace canvass::store::planning
