// URL rules compiled into a segment tree, matched the way Werkzeug's router chooses.
//
// Patterns: literal segments, `<name>` (one non-empty segment), `<int:name>` (ASCII digits only,
// no sign, fits in 64 bits; leading zeros are read as the number, so "007" gives "7"),
// `<path:name>` (the rest of the path, slashes included; only as the last part of a pattern).
// A segment may put literal text around one converter ("/icon-<int:size>.png").
// At each segment a literal beats a converter, a converter with literal text around it beats a
// bare one, `int` beats a plain `<name>`, and `path` comes last; equal candidates keep
// registration order. A request without the trailing slash of a "/x/" rule gets a 308 to the
// slashed address (as strict slashes do); "/x/" against a "/x" rule is simply not found.
// Repeated slashes are not merged.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace canvass::web {

struct RouteMatch {
    enum class Kind { found, options, not_found, method_not_allowed, redirect };
    Kind kind = Kind::not_found;
    std::size_t rule = 0;   // registration index (found, options)
    std::string allow;      // "GET, HEAD, OPTIONS" (options, method_not_allowed)
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Returns the rule's registration index. Throws std::invalid_argument for a pattern it
    // cannot read. An empty method list means GET. GET implies HEAD; OPTIONS is answered
    // automatically unless the rule names it.
    std::size_t add(const std::string& pattern, const std::vector<std::string>& methods);

    // Fills view_args for found/options. A redirect means: the same target with a "/" added
    // to the path.
    RouteMatch match(std::string_view path, std::string_view method,
                     std::map<std::string, std::string>& view_args) const;

    std::size_t size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace canvass::web
