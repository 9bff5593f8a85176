#include "roads/properties.h"

#include <cmath>

#include "core/json_text.h"
#include "core/numbers.h"
#include "core/text.h"

namespace canvass::roads {
namespace {

std::string remove_all(std::string s, std::string_view what) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
    return s;
}

}  // namespace

bool is_set(const Value& v) {
    switch (v.type) {
        case Value::Type::string: return !v.text.empty();
        case Value::Type::float_value:
        case Value::Type::double_value: return v.real != 0.0;  // NaN counts as set
        case Value::Type::int_value:
        case Value::Type::sint_value: return v.integer != 0;
        case Value::Type::uint_value: return v.unsigned_integer != 0;
        case Value::Type::bool_value: return v.boolean;
    }
    return false;
}

std::string text_form(const Value& v) {
    switch (v.type) {
        case Value::Type::string: return std::string(v.text);
        case Value::Type::float_value:
        case Value::Type::double_value:
            if (std::isnan(v.real)) return "nan";
            if (std::isinf(v.real)) return v.real > 0 ? "inf" : "-inf";
            return core::py_dumps(core::Json(v.real));
        case Value::Type::int_value:
        case Value::Type::sint_value: return std::to_string(v.integer);
        case Value::Type::uint_value: return std::to_string(v.unsigned_integer);
        case Value::Type::bool_value: return v.boolean ? "True" : "False";
    }
    return {};
}

std::optional<double> number_form(const Value& v) {
    switch (v.type) {
        case Value::Type::string: return core::parse_decimal_strict(core::trim(v.text));
        case Value::Type::float_value:
        case Value::Type::double_value: return v.real;
        case Value::Type::int_value:
        case Value::Type::sint_value: return static_cast<double>(v.integer);
        case Value::Type::uint_value: return static_cast<double>(v.unsigned_integer);
        case Value::Type::bool_value: return v.boolean ? 1.0 : 0.0;
    }
    return std::nullopt;
}

Properties::Properties(const Layer& layer, std::initializer_list<std::string_view> names)
    : layer_(layer), found_(names.size(), nullptr) {
    for (auto name : names) keys_.push_back(layer.key_index(name));
}

void Properties::read(const Feature& feature) {
    std::fill(found_.begin(), found_.end(), nullptr);
    layer_.tags_of(feature, tags_);
    for (const auto& [k, v] : tags_) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == k) found_[i] = &layer_.values[v];  // a repeated key: the last one holds
        }
    }
}

const Value* Properties::first_set(std::initializer_list<std::size_t> which) const {
    for (auto i : which) {
        if (found_[i] && is_set(*found_[i])) return found_[i];
    }
    return nullptr;
}

std::string Properties::text_or(std::initializer_list<std::size_t> which, std::string_view fallback) const {
    const Value* v = first_set(which);
    return v ? text_form(*v) : std::string(fallback);
}

RoadReader::RoadReader(const Layer& layer)
    : props_(layer, {"kind", "pmap:kind", "kind_detail", "pmap:kind_detail", "name"}) {}

RoadProperties RoadReader::read(const Feature& feature) {
    props_.read(feature);
    RoadProperties r;
    r.kind = props_.text_or({0, 1}, "other");
    r.detail = remove_all(props_.text_or({2, 3}, ""), "_link");
    r.name = props_.text_or({4}, "");
    return r;
}

PlaceReader::PlaceReader(const Layer& layer)
    : props_(layer, {"name", "kind", "pmap:kind", "kind_detail", "pmap:kind_detail", "population"}) {}

PlaceProperties PlaceReader::read(const Feature& feature) {
    props_.read(feature);
    PlaceProperties p;
    p.name = core::trim(props_.text_or({0}, ""));
    p.kind = props_.text_or({1, 2}, "");
    p.detail = props_.text_or({3, 4}, "");
    if (const Value* pop = props_.first_set({5})) p.population = number_form(*pop).value_or(0.0);
    return p;
}

}  // namespace canvass::roads
