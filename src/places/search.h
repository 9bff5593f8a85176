// The place search: the saved landmarks first, then the place index, then the named streets of
// the map file around the person, as one list of place matches (name, kind, lat, lng, source).
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/context.h"
#include "web/http.h"

namespace canvass::places {

// Where the person stands: (lat, lng) in degrees.
using Hint = std::pair<double, double>;

// One row of the index's places table.
struct IndexRow {
    std::string name, norm, kind, detail;
    double lat = 0, lng = 0, weight = 0;
};

struct ScoredMatch {
    double score = 0;
    web::Json match;  // name, kind, lat, lng (5 decimals), source "place"
};

inline constexpr std::size_t kQueryChars = 60;
inline constexpr std::size_t kIndexRead = 400;
inline constexpr std::size_t kMaxResults = 10;

// One scored match per row, in the order of `rows`: 100 when the row's search form is `nq`, 80
// when it begins with it, 60 when one of its words begins with the first query word, else 30;
// plus the weight; less 0.3 a kilometre from the hint, at most 25.
std::vector<ScoredMatch> _rank(const std::vector<IndexRow>& rows, std::string_view nq,
                               const std::vector<std::string>& toks, const std::optional<Hint>& hint);

// The index's best `limit` matches for `q`: every word as a substring; when the whole query finds
// nothing, each comma/semicolon/slash part (or, lacking two parts, each word of 3 letters or
// more) on its own, merged once by name and position. Errors of the index file pass.
std::vector<web::Json> search_index(const std::filesystem::path& db_path, std::string_view q,
                                    const std::optional<Hint>& hint = std::nullopt, std::size_t limit = 8);

// Named roads within STREET_SEARCH_DEG of the hint whose search form holds the query's as one
// piece, one per name at its point nearest the hint, nearest first. Never throws: a map file that
// cannot be read gives no streets.
std::vector<web::Json> search_streets(const std::filesystem::path& pmtiles_path, std::string_view q,
                                      const std::optional<Hint>& hint, std::size_t limit = 5);

// GET /api/places/search?q=&lat=&lng=
web::Response search(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::places
