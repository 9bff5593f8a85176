/*
 * Turns the tags of map features, pairs of positions in the layer's key and value tables, into the
 * few properties that roads and places are read by. Properties matches the layer's keys to the
 * wanted names once, at construction; its read() then fills one slot per name for a single
 * feature, and the look-ups by position answer for that feature until the next read(). RoadReader
 * and PlaceReader put their fallback order on top of this. Values are pointed to in the layer, not
 * copied, so the layer must outlive its readers and keep its tables unchanged.
 */
#include "roads/properties.h"

#include <cmath>

#include <protozero/varint.hpp>
#include <protozero/exception.hpp>

#include "core/json_text.h"
#include "core/numbers.h"
#include "core/text.h"
#include "roads/pmtiles.h"

namespace canvass::roads {
namespace {

// The search goes on from the cut, so a match that only forms when the two sides join is kept:
// removing "_link" from "a_li_linknk" leaves "a_link". `what` must not be empty, since an empty
// one is found again without end.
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
            // JSON has no number for NaN or the infinities, so they are spelled out before the
            // JSON writer is used.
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
        // Whole numbers past 2^53 may lose their last digits here: 9007199254740993 becomes
        // 9007199254740992.
        case Value::Type::sint_value: return static_cast<double>(v.integer);
        case Value::Type::uint_value: return static_cast<double>(v.unsigned_integer);
        case Value::Type::bool_value: return v.boolean ? 1.0 : 0.0;
    }
    return std::nullopt;
}

Properties::Properties(const Layer& layer, std::initializer_list<std::string_view> names)
    : layer_(layer), slot_of_key_(layer.keys.size(), -1), found_(names.size(), nullptr) {
    // Every key of that name counts (a layer should hold each key once, but may not).
    for (std::size_t k = 0; k < layer.keys.size(); ++k) {
        // A slot is a signed byte with -1 for "not wanted", so a list may hold at most 128 names.
        // With RoadReader's names, the keys "name", "oneway", "kind" get slots 4, -1, 0.
        std::int8_t slot = 0;
        for (auto name : names) {
            if (layer.keys[k] == name) slot_of_key_[k] = slot;
            ++slot;
        }
    }
}

void Properties::read(const Feature& feature) {
    // Without this reset, a property the feature lacks would keep the value of the feature read
    // before.
    std::fill(found_.begin(), found_.end(), nullptr);
    const char* p = feature.tags.data();
    const char* end = p + feature.tags.size();
    try {
        while (p != end) {
            const std::uint64_t k = protozero::decode_varint(&p, end);
            if (p == end) throw DecodeError("a feature's tags end with a key and no value");
            const std::uint64_t v = protozero::decode_varint(&p, end);
            // Checked before either table is indexed, and for keys nobody asked for too, so a bad
            // tag fails the feature wherever it stands.
            if (k >= slot_of_key_.size() || v >= layer_.values.size()) {
                throw DecodeError("a feature's tag points past the layer's tables");
            }
            // A repeated key: the last one holds.
            if (const auto slot = slot_of_key_[k]; slot >= 0) found_[slot] = &layer_.values[v];
        }
    } catch (const protozero::exception& e) {
        throw DecodeError(std::string("a feature's tags are malformed: ") + e.what());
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
    : layer_(layer), props_(layer, {"kind", "pmap:kind", "kind_detail", "pmap:kind_detail", "name"}) {}

RoadReader::Chosen RoadReader::choose(const Feature& feature) {
    props_.read(feature);
    auto index = [&](const Value* v) { return v ? std::optional<std::uint32_t>(props_.index_of(v)) : std::nullopt; };
    // These positions follow the order of the names given in the constructor; change both
    // together.
    return {index(props_.first_set({0, 1})), index(props_.first_set({2, 3})), index(props_.first_set({4}))};
}

// A text is returned as a view into the layer, and only other types are written to `scratch`.
// Kind, detail and name each have their own scratch, so the three views of one read() can be held
// together. `value` is not checked: it must come from choose() on this layer.
std::string_view RoadReader::text(std::optional<std::uint32_t> value, std::string_view fallback, std::string& scratch) {
    if (!value) return fallback;
    const Value& v = layer_.values[*value];
    if (v.type == Value::Type::string) return v.text;
    scratch = text_form(v);
    return scratch;
}

std::string_view RoadReader::kind_text(std::optional<std::uint32_t> value) { return text(value, "other", kind_); }

std::string_view RoadReader::detail_text(std::optional<std::uint32_t> value) {
    const auto t = text(value, "", detail_);
    if (t.find("_link") == std::string_view::npos) return t;
    // The copy is made before detail_ is assigned, as `t` may be a view of detail_ itself.
    // "primary_link" becomes "primary".
    detail_ = remove_all(std::string(t), "_link");
    return detail_;
}

std::string_view RoadReader::name_text(std::optional<std::uint32_t> value) { return text(value, "", name_); }

RoadProperties RoadReader::read(const Feature& feature) {
    const auto chosen = choose(feature);
    return {kind_text(chosen.kind), detail_text(chosen.detail), name_text(chosen.name)};
}

PlaceReader::PlaceReader(const Layer& layer)
    : props_(layer, {"name", "kind", "pmap:kind", "kind_detail", "pmap:kind_detail", "population"}) {}

PlaceProperties PlaceReader::read(const Feature& feature) {
    props_.read(feature);
    PlaceProperties p;
    // Trimming comes after the choice, so a name of blanks alone counts as set and ends up empty.
    p.name = core::trim(props_.text_or({0}, ""));
    p.kind = props_.text_or({1, 2}, "");
    p.detail = props_.text_or({3, 4}, "");
    // A text such as "unknown" is set but gives no number, hence the second default.
    if (const Value* pop = props_.first_set({5})) p.population = number_form(*pop).value_or(0.0);
    return p;
}

}  // namespace canvass::roads
