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

private:
    const Layer& layer_;
    std::vector<std::optional<std::uint32_t>> keys_;  // each name's key index in the layer
    std::vector<const Value*> found_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tags_;
};

// A feature of the "roads" layer: kind (else pmap:kind, else "other"), kind_detail (else
// pmap:kind_detail, else "", with every "_link" removed) and name ("" when missing or empty).
struct RoadProperties {
    std::string kind, detail, name;
};
class RoadReader {
public:
    explicit RoadReader(const Layer& layer);
    RoadProperties read(const Feature& feature);

private:
    Properties props_;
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
