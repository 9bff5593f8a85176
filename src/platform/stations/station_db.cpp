/*
 * Implements result rows that are read by position or by name, the single-row and single-value
 * queries built on them, and the reading of the cache's settings. Column names live in an
 * immutable shape that the rows of one result share, while each row owns its values. Name lookups
 * go through the shape to a position in the values; a row without a shape behaves as one without
 * named columns.
 */
#include "platform/stations/station_db.h"

#include <algorithm>
#include <unordered_map>

#include "core/crypto.h"
#include "core/settings.h"

namespace canvass::store {

struct Row::Shape {
    std::vector<std::string> names;                     // distinct, first-occurrence order
    std::unordered_map<std::string, std::size_t> last;  // name -> position of its last column
    // The distinct names in sorted order with the position of their last column: a JSON object
    // is built from them by appending at its end.
    std::vector<std::pair<std::string, std::size_t>> sorted;
};

namespace {

// For columns a, b, a the names are a, b, and `last` maps a to 2 and b to 1: a repeated name keeps
// its first place in the order but reads the value of its last column.
std::shared_ptr<const Row::Shape> make_shape(const std::vector<std::string>& cols) {
    auto shape = std::make_shared<Row::Shape>();
    for (std::size_t i = 0; i < cols.size(); ++i) {
        auto [it, fresh] = shape->last.insert_or_assign(cols[i], i);
        if (fresh) shape->names.push_back(cols[i]);
    }
    shape->sorted.assign(shape->last.begin(), shape->last.end());
    std::sort(shape->sorted.begin(), shape->sorted.end());
    return shape;
}

}  // namespace

nlohmann::json Row::value_json(const sql::Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    if (v.is_text()) return v.as_text();
    // What remains is a blob; JSON has no binary type, so it becomes an object holding base64
    // text.
    return nlohmann::json{{"blob", core::base64_encode(v.as_blob().bytes)}};
}

const std::vector<std::pair<std::string, std::size_t>>& Row::sorted_columns() const {
    // A static empty list, because the function returns a reference that must outlive the call.
    static const std::vector<std::pair<std::string, std::size_t>> none;
    return shape_ ? shape_->sorted : none;
}

Row::Row(const std::vector<std::string>& cols, std::vector<sql::Value> values)
    : Row(make_shape(cols), std::move(values)) {}

Row::Row(std::shared_ptr<const Shape> shape, std::vector<sql::Value> values)
    : shape_(std::move(shape)), vals_(std::move(values)) {}

std::vector<Row> make_rows(const std::vector<std::string>& cols, std::vector<std::vector<sql::Value>> rows) {
    std::vector<Row> out;
    // Without rows nothing would use the shape, so it is not built.
    if (rows.empty()) return out;
    auto shape = make_shape(cols);
    out.reserve(rows.size());
    for (auto& values : rows) out.emplace_back(Row(shape, std::move(values)));
    return out;
}

const sql::Value& Row::operator[](long long position) const {
    const auto n = static_cast<long long>(vals_.size());
    // Negative positions count from the end: in a row of 3, -1 reads position 2, while -4 becomes
    // -1 and throws.
    const long long at = position < 0 ? n + position : position;
    if (at < 0 || at >= n)
        throw std::out_of_range("row position " + std::to_string(position) + " is outside a row of " +
                                std::to_string(n) + " columns");
    return vals_[static_cast<std::size_t>(at)];
}

const sql::Value& Row::operator[](const std::string& name) const {
    if (shape_) {
        if (auto it = shape_->last.find(name); it != shape_->last.end()) return vals_.at(it->second);
    }
    throw std::out_of_range("the row has no column named " + name);
}

// The fallback stands in only for a missing column; a column that holds NULL returns that null.
sql::Value Row::get(const std::string& name, sql::Value fallback) const {
    if (shape_) {
        if (auto it = shape_->last.find(name); it != shape_->last.end()) return vals_.at(it->second);
    }
    return fallback;
}

bool Row::contains(const std::string& name) const { return shape_ && shape_->last.count(name) > 0; }

const std::vector<std::string>& Row::names() const {
    static const std::vector<std::string> none;
    return shape_ ? shape_->names : none;
}

nlohmann::json Row::to_json() const {
    nlohmann::json::object_t out;
    // The shape's names are already in the order of the JSON object's map, so each hint at the end
    // is right and insertion needs no search. A repeated column name appears once, with its last
    // value.
    if (shape_)
        for (const auto& [name, at] : shape_->sorted) out.emplace_hint(out.end(), name, value_json(vals_.at(at)));
    return nlohmann::json(std::move(out));
}

bool Row::operator==(const Row& other) const {
    if (size() != other.size()) return false;
    // Values are matched by name, so the order of the columns does not matter.
    for (const auto& name : names()) {
        if (!other.contains(name) || !((*this)[name] == other[name])) return false;
    }
    return true;
}

// Runs the whole query and keeps its first row; a statement that may match many rows should carry
// its own LIMIT.
std::optional<Row> StationDB::one(const std::string& sql, const sql::Params& args) {
    auto rows = query(sql, args);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::optional<sql::Value> StationDB::scalar(const std::string& sql, const sql::Params& args) {
    auto row = one(sql, args);
    // No row, a row without columns and a NULL value all give nullopt, so callers cannot tell them
    // apart. The emptiness test comes first because position 0 of an empty row throws.
    if (!row || row->values().empty() || (*row)[0].is_null()) return std::nullopt;
    return (*row)[0];
}

std::int64_t _env_int(const std::string& name, std::int64_t def, std::int64_t lo, std::int64_t hi) {
    return core::setting_int_or_default(name, def, lo, hi);
}

StationDbSettings read_station_db_settings() {
    StationDbSettings s;
    s.max_open = _env_int("STATION_CLIENT_CACHE", 200, 2, 5000);
    s.idle_s = _env_int("STATION_CLIENT_IDLE_SECONDS", 900, 5, 86400);
    s.min_idle_s = _env_int("STATION_CLIENT_MIN_IDLE_SECONDS", 60, 0, 3600);
    // Read in milliseconds and kept in seconds; converting to double before dividing preserves
    // fractions, so 2500 gives 2.5.
    s.remote_timeout_s = static_cast<double>(_env_int("TURSO_TIMEOUT_MS", 15000, 1000, 120000)) / 1000.0;
    return s;
}

}  // namespace canvass::store
