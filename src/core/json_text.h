// JSON text forms. nlohmann::json for parsing and building; this writer reproduces Python's
// json.dumps byte for byte where files and hashes depend on the exact text.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace canvass::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct PyJsonOptions {
    bool ensure_ascii = true;      // \uXXXX escapes (surrogate pairs) for non-ASCII
    bool sort_keys = false;
    const char* item_sep = ", ";
    const char* key_sep = ": ";
};

// json.dumps(value) with the given options. Floats are written as Python's repr writes them
// (shortest round trip, "1.0" for whole floats, "1e+16" forms).
std::string py_dumps(const Json& value, const PyJsonOptions& opts = {});
std::string py_dumps(const OrderedJson& value, const PyJsonOptions& opts = {});
// The canonical form of signed records: sorted keys, "," and ":" separators, ASCII escapes.
std::string canonical_json(const Json& value);
std::string canonical_json(const OrderedJson& value);

}  // namespace canvass::core
