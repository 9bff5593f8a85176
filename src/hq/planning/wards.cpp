// The ward boundary check: one ward's polygons from the boundary file and the even-odd test.
#include <fstream>
#include <istream>
#include <iterator>
#include <system_error>

#include "core/json_read.h"
#include "core/json_text.h"
#include "core/text.h"
#include "hq/planning/imports.h"

namespace canvass::store::planning {

namespace {

constexpr const char* kWardFile = "kenya_wards.geojson";

// A ward code as compared: its text form left-padded with zeros to 4 characters (after a sign,
// as Python's zfill pads). A missing, null, empty or zero code is "0000".
std::string ward_padded(const Json& code) {
    std::string s;
    if (core::truthy(code)) s = code.is_string() ? code.get<std::string>() : core::py_dumps(code);
    std::size_t at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    const std::size_t len = core::code_points(s);
    if (len < 4) s.insert(at, 4 - len, '0');
    return s;
}

Ring ward_ring(const Json& ring) {
    Ring out;
    out.reserve(ring.size());
    for (const Json& pos : ring) out.push_back({pos.at(0).get<double>(), pos.at(1).get<double>()});
    return out;
}

Polygon ward_polygon(const Json& poly) {
    Polygon out;
    for (const Json& ring : poly) out.push_back(ward_ring(ring));
    return out;
}

}  // namespace

std::optional<Boundary> ward_polys(const std::string& ward_code, const std::filesystem::path& program_dir) {
    if (ward_code.empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::path path = std::filesystem::current_path(ec) / kWardFile;
    if (ec || !std::filesystem::exists(path, ec)) {
        path = program_dir / kWardFile;
        if (!std::filesystem::exists(path, ec)) return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return ward_polys_in(in, ward_code);
}

std::optional<Boundary> ward_polys_in(std::istream& in, const std::string& ward_code) {
    if (ward_code.empty()) return std::nullopt;
    const std::string want = ward_padded(Json(ward_code));
    try {
        // A byte-order mark is not JSON (the parser below would skip it).
        char head[3] = {0, 0, 0};
        in.read(head, 3);
        if (in.gcount() == 3 && head[0] == '\xEF' && head[1] == '\xBB' && head[2] == '\xBF') return std::nullopt;
        in.clear();
        in.seekg(0);
        bool failed = false;
        std::string top_key;  // the member of the top object being read
        // Only features of the ward are kept in the tree; the others are dropped as each ends.
        // A file nested deeper than core::MAX_JSON_DEPTH gives nothing, as JSON from outside is
        // refused elsewhere: padding or copying a code nested so deep would recurse past the stack.
        auto keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
            if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
                depth >= static_cast<int>(core::MAX_JSON_DEPTH)) {
                failed = true;
                return false;
            }
            if (depth == 1 && event == Json::parse_event_t::key) top_key = parsed.get<std::string>();
            if (depth == 2 && event == Json::parse_event_t::object_end && top_key == "features") {
                const auto props = parsed.find("properties");
                if (props == parsed.end() || !props->is_object()) {
                    failed = true;
                    return false;
                }
                const auto code = props->find("wardcode");
                return ward_padded(code == props->end() ? Json() : *code) == want;
            }
            return true;
        };
        const Json doc = Json::parse(in, keep, true, false);
        if (failed || !doc.is_object()) return std::nullopt;
        const auto features = doc.find("features");
        if (features == doc.end() || !features->is_array()) return std::nullopt;
        Boundary out;
        for (const Json& f : *features) {
            if (!f.is_object()) return std::nullopt;
            const auto g = f.find("geometry");
            if (g == f.end() || !core::truthy(*g)) continue;
            const std::string& type = g->at("type").get_ref<const std::string&>();
            const Json& coords = g->at("coordinates");
            if (type == "Polygon") {
                out.push_back(ward_polygon(coords));
            } else if (type == "MultiPolygon") {
                for (const Json& p : coords) out.push_back(ward_polygon(p));
            }
        }
        if (out.empty()) return std::nullopt;
        return out;
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable, not JSON, or a member that is read by name is missing
    }
}

bool _in_ring(double x, double y, const Ring& ring) {
    bool inside = false;
    const std::size_t n = ring.size();
    if (n == 0) return false;
    std::size_t j = n - 1;
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = ring[i][0], yi = ring[i][1], xj = ring[j][0], yj = ring[j][1];
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
        j = i;
    }
    return inside;
}

bool _inside(const Boundary& boundary, double lng, double lat) {
    for (const Polygon& poly : boundary) {
        if (poly.empty() || !_in_ring(lng, lat, poly[0])) continue;
        bool in_hole = false;
        for (std::size_t h = 1; h < poly.size(); ++h) {
            if (_in_ring(lng, lat, poly[h])) {
                in_hole = true;
                break;
            }
        }
        if (!in_hole) return true;
    }
    return false;
}

}  // namespace canvass::store::planning
