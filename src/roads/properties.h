// Reading the properties of map features by the map's fallback rules: a property that is
// missing, or holds an empty text, zero or false, gives way to the next name and last to a
// default; values of other kinds than text are read in their text form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "roads/mvt.h"

namespace canvass::roads {

// False for an empty text, a zero number and false; true for everything else.
bool is_set(const Value& v);
// The value as text: texts as they are, whole numbers in decimal, fractions in their shortest
// round-trip form ("1.5", "2.0", "1e+20"), booleans as "True" and "False".
std::string text_form(const Value& v);
// The value as a number: numbers as they are, booleans as 0 and 1, a text that reads as a
// decimal number (blanks around it allowed); nothing otherwise.
std::optional<double> number_form(const Value& v);

// The named properties of one layer's features. Built once per layer (names resolved to the
// layer's keys), then read() scans each feature's tags once.
class Properties {
public:
    Properties(const Layer& layer, std::initializer_list<std::string_view> names);
    void read(const Feature& feature);
    // The value of the i-th name for the feature last read, or nullptr when it has none.
    const Value* get(std::size_t i) const { return found_[i]; }
    // The first of the given names (by position) whose value is set, or nullptr.
    const Value* first_set(std::initializer_list<std::size_t> which) const;
    // That value's text form, or `fallback`.
    std::string text_or(std::initializer_list<std::size_t> which, std::string_view fallback) const;
    // The position of a value in the layer's values.
    std::uint32_t index_of(const Value* v) const { return static_cast<std::uint32_t>(v - layer_.values.data()); }

private:
    const Layer& layer_;
    std::vector<std::int8_t> slot_of_key_;  // each key of the layer: the name it is, or -1
    std::vector<const Value*> found_;
};

// A feature of the "roads" layer: kind (else pmap:kind, else "other"), kind_detail (else
// pmap:kind_detail, else "", with every "_link" removed) and name ("" when missing or empty).
// The views last until the reader's next read (or the layer's end).
struct RoadProperties {
    std::string_view kind, detail, name;
};
class RoadReader {
public:
    explicit RoadReader(const Layer& layer);
    RoadProperties read(const Feature& feature);

    // The same in two steps, for callers that work once per distinct value: which values the
    // feature's kind, detail and name are (their positions in the layer's values; nothing where
    // the default applies), then the texts of such positions.
    struct Chosen {
        std::optional<std::uint32_t> kind, detail, name;
    };
    Chosen choose(const Feature& feature);
    std::string_view kind_text(std::optional<std::uint32_t> value);
    std::string_view detail_text(std::optional<std::uint32_t> value);
    std::string_view name_text(std::optional<std::uint32_t> value);

private:
    std::string_view text(std::optional<std::uint32_t> value, std::string_view fallback, std::string& scratch);
    const Layer& layer_;
    Properties props_;
    std::string kind_, detail_, name_;  // text forms of values that are not texts
};

// A feature of the "places" layer: name (trimmed text), kind (else pmap:kind, else ""),
// kind_detail (else pmap:kind_detail, else "") and population (a number; missing, empty or a
// text that does not read as a number is 0).
struct PlaceProperties {
    std::string name, kind, detail;
    double population = 0;
};
class PlaceReader {
public:
    explicit PlaceReader(const Layer& layer);
    PlaceProperties read(const Feature& feature);

private:
    Properties props_;
};

}  // namespace canvass::roads
