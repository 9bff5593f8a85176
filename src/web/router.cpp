/*
 * Routes a request path to a registered rule through a tree with one level per pattern segment.
 * Adding a rule splits its pattern at the slashes, follows or creates nodes, and leaves the rule's
 * index on the last one; matching splits the path the same way and searches depth first, gathering
 * converter values as it goes. When no rule takes the method, a second, exhaustive traversal
 * gathers the methods for the Allow value, which also separates method_not_allowed from not_found.
 * Adding changes the tree without a lock, so registration has to be over before other threads
 * match.
 */
#include "web/router.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include "core/numbers.h"

namespace canvass::web {

// The compiled route tree. Router::Impl holds it, and a class with linkage holds types with
// linkage: they have a namespace of their own instead of this file's anonymous one.
namespace route_tree {

enum class Conv { integer, text, path };

// Together with std::equal_to<>, is_transparent lets literals.find take a string_view, so a lookup
// builds no temporary std::string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Node;

struct DynamicEdge {
    int rank;                 // lower is tried first
    Conv conv;
    std::string prefix, suffix;
    std::unique_ptr<Node> node;
};

struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> literals;
    std::vector<DynamicEdge> dynamics;   // kept sorted by rank, stable
    // Indexes into Impl::rules. Several rules can end at one node, such as the same pattern
    // registered once for GET and once for POST.
    std::vector<std::size_t> rules;      // rules that end here, in registration order
};

struct CompiledRule {
    std::vector<std::string> methods;    // upper case, HEAD added for GET
    bool auto_options = true;
    // Names belong to the rule and not to the edge, because patterns such as "/<a>" and "/<b>/x"
    // share one edge.
    std::vector<std::string> arg_names;  // one per captured converter, in order
};

struct PatternPart {
    bool literal = true;
    std::string text;                    // literal text
    Conv conv = Conv::text;
    std::string prefix, suffix, name;
};

}  // namespace route_tree

namespace {

using namespace route_tree;

// Gives 0 for int with literal text, 1 for text with literal text, 2 for bare int, 3 for bare text
// and 4 for path, with or without a prefix.
int rank_of(Conv conv, bool has_literal_text) {
    int base = conv == Conv::integer ? 0 : conv == Conv::text ? 1 : 4;
    if (conv == Conv::path) return base;
    return has_literal_text ? base : base + 2;
}

// Splits one segment around its converter: "icon-<int:size>.png" gives prefix "icon-", integer,
// name "size" and suffix ".png". A segment without angle brackets is a literal, and so is the
// empty one left by a trailing slash.
PatternPart parse_segment(const std::string& pattern, std::string_view seg) {
    PatternPart part;
    std::size_t open = seg.find('<');
    if (open == std::string_view::npos) {
        if (seg.find('>') != std::string_view::npos)
            throw std::invalid_argument("stray '>' in route pattern " + pattern);
        part.text = std::string(seg);
        return part;
    }
    std::size_t close = seg.find('>', open);
    if (close == std::string_view::npos) throw std::invalid_argument("unclosed '<' in route pattern " + pattern);
    part.literal = false;
    part.prefix = std::string(seg.substr(0, open));
    part.suffix = std::string(seg.substr(close + 1));
    // The first '<' and the '>' after it are already taken, so a bracket left in the suffix, as in
    // "<a><b>", or a '>' in the prefix is refused here.
    if (part.suffix.find_first_of("<>") != std::string::npos || part.prefix.find('>') != std::string::npos)
        throw std::invalid_argument("one converter per segment in route pattern " + pattern);
    std::string_view inner = seg.substr(open + 1, close - open - 1);
    std::string_view conv = "default";
    std::size_t colon = inner.find(':');
    if (colon != std::string_view::npos) {
        conv = inner.substr(0, colon);
        inner = inner.substr(colon + 1);
    }
    if (inner.empty()) throw std::invalid_argument("unnamed converter in route pattern " + pattern);
    part.name = std::string(inner);
    if (conv == "int") part.conv = Conv::integer;
    else if (conv == "path") part.conv = Conv::path;
    else if (conv == "default" || conv == "string") part.conv = Conv::text;
    else throw std::invalid_argument("unknown converter '" + std::string(conv) + "' in route pattern " + pattern);
    // A path converter runs to the end of the request path. A prefix is allowed, as in
    // "v-<path:rest>".
    if (part.conv == Conv::path && !part.suffix.empty())
        throw std::invalid_argument("nothing may follow <path:> in route pattern " + pattern);
    return part;
}

// The segments of a path that begins with '/', into `out` (emptied first).
void split_path_into(std::string_view path, std::vector<std::string_view>& out) {
    // The views written here point into the caller's text, which must outlive them. Path must not
    // be empty, since its first character is removed unchecked.
    out.clear();
    path.remove_prefix(1);  // the leading '/'
    while (true) {
        std::size_t slash = path.find('/');
        // Empty segments are kept: "/a/" gives "a" and "", and "/" gives a single "". That is how
        // a trailing slash becomes a tree level of its own.
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
}

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    // A path that begins with '/' has exactly as many segments as slashes, so the vector never
    // regrows.
    out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
    split_path_into(path, out);
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The part of `text` between prefix and suffix, or nothing when they do not fit around a
// non-empty middle.
std::optional<std::string_view> strip_around(std::string_view text, const std::string& prefix,
                                             const std::string& suffix) {
    // Also keeps prefix and suffix from overlapping: with "ab" and "ba", the text "aba" has 3
    // characters against 4 and is refused. Callers rely on the non-empty result when they read
    // front().
    if (text.size() <= prefix.size() + suffix.size()) return std::nullopt;
    if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// The comparison is exact and rule methods are stored in upper case, so a request method in lower
// case matches none of them.
bool allows(const CompiledRule& rule, std::string_view method) {
    if (rule.auto_options && method == "OPTIONS") return true;
    for (const auto& m : rule.methods)
        if (m == method) return true;
    return false;
}

}  // namespace

struct Router::Impl {
    Node root;
    std::vector<CompiledRule> rules;

    struct Search {
        const std::vector<std::string_view>& segs;
        std::string_view method;
        // Used as a stack: a branch that fails pops what it pushed, so on success it holds just
        // the values along the chosen route, in pattern order.
        std::vector<std::string> captures;
        std::size_t found = SIZE_MAX;
        bool slash_required = false;
    };

    // Depth-first, literal before converters in rank order: the first rule found is the one
    // Werkzeug's matcher would choose.
    bool walk(const Node& node, std::size_t i, Search& s) const {
        if (i == s.segs.size()) {
            for (std::size_t r : node.rules) {
                if (allows(rules[r], s.method)) {
                    s.found = r;
                    return true;
                }
            }
            // The path is used up, but a child under the empty literal means a pattern with one
            // more slash. For "/x" against the rule "/x/", the node of "x" has such a child. It is
            // consulted only after this node's own rules, and only for a rule that takes the
            // method.
            auto slash = node.literals.find(std::string_view{});
            if (slash != node.literals.end()) {
                for (std::size_t r : slash->second->rules) {
                    if (allows(rules[r], s.method)) {
                        s.slash_required = true;
                        return true;
                    }
                }
            }
            return false;
        }
        std::string_view seg = s.segs[i];
        auto lit = node.literals.find(seg);
        // A failed literal branch falls through to the converters: with rules "/a/b" and "/<n>/c",
        // the path "/a/c" enters "a", finds no "c" there and then matches through <n>.
        if (lit != node.literals.end() && walk(*lit->second, i + 1, s)) return true;
        for (const auto& edge : node.dynamics) {
            if (edge.conv == Conv::path) {
                // The rest of the path: from this segment to the end, slashes included.
                std::string_view first = s.segs[i];
                std::string_view last = s.segs.back();
                // All segments are views into one buffer, so the span from the first to the end of
                // the last restores the slashes between them: "a" and "b" of "/files/a/b" become
                // "a/b". Copied segments would break this pointer arithmetic.
                std::string_view rest(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
                auto middle = strip_around(rest, edge.prefix, edge.suffix);
                // A value may not begin with a slash, so "/files//a" does not match
                // "/files/<path:p>".
                if (!middle || middle->front() == '/') continue;
                s.captures.emplace_back(*middle);
                // Passing the segment count as the position marks the whole path as used, so the
                // edge's node is treated as an end.
                if (walk(*edge.node, s.segs.size(), s)) return true;
                s.captures.pop_back();
                continue;
            }
            auto middle = strip_around(seg, edge.prefix, edge.suffix);
            if (!middle) continue;
            if (edge.conv == Conv::integer) {
                if (!all_digits(*middle)) continue;
                auto value = core::parse_uint_strict(*middle);
                if (!value) continue;  // does not fit in 64 bits
                // Stores the number written afresh, not the text of the request.
                s.captures.push_back(std::to_string(*value));
            } else {
                s.captures.emplace_back(*middle);
            }
            if (walk(*edge.node, i + 1, s)) return true;
            s.captures.pop_back();
        }
        return false;
    }

    // Every method of every rule whose pattern matches the path.
    void collect(const Node& node, const std::vector<std::string_view>& segs, std::size_t i,
                 std::set<std::string>& methods, bool& any_auto) const {
        // Unlike walk, this does not stop at the first hit, but it must apply the same segment
        // tests, or Allow would name methods that walk can't reach.
        if (i == segs.size()) {
            for (std::size_t r : node.rules) {
                methods.insert(rules[r].methods.begin(), rules[r].methods.end());
                // Automatic OPTIONS is not in a rule's method list, so it is carried in a flag and
                // added once by allow_header.
                any_auto = any_auto || rules[r].auto_options;
            }
            return;
        }
        std::string_view seg = segs[i];
        auto lit = node.literals.find(seg);
        if (lit != node.literals.end()) collect(*lit->second, segs, i + 1, methods, any_auto);
        for (const auto& edge : node.dynamics) {
            if (edge.conv == Conv::path) {
                std::string_view first = segs[i];
                std::string_view last = segs.back();
                std::string_view rest(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
                auto middle = strip_around(rest, edge.prefix, edge.suffix);
                if (middle && middle->front() != '/') collect(*edge.node, segs, segs.size(), methods, any_auto);
                continue;
            }
            auto middle = strip_around(seg, edge.prefix, edge.suffix);
            if (!middle) continue;
            if (edge.conv == Conv::integer && (!all_digits(*middle) || !core::parse_uint_strict(*middle))) continue;
            collect(*edge.node, segs, i + 1, methods, any_auto);
        }
    }

    std::string allow_header(const std::vector<std::string_view>& segs) const {
        std::set<std::string> methods;
        bool any_auto = false;
        collect(root, segs, 0, methods, any_auto);
        // An empty string means that no rule ends at this path, which match reads as not_found.
        // The set below gives a sorted list without duplicates.
        if (methods.empty() && !any_auto) return {};
        if (any_auto) methods.insert("OPTIONS");
        std::string out;
        for (const auto& m : methods) {
            if (!out.empty()) out += ", ";
            out += m;
        }
        return out;
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl. A moved-from Router
// holds a null impl_ and must be assigned to before further use.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

std::size_t Router::size() const { return impl_->rules.size(); }

std::size_t Router::add(const std::string& pattern, const std::vector<std::string>& methods) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("route pattern must begin with '/': " + pattern);
    CompiledRule rule;
    for (std::string m : methods) {
        for (char& c : m)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (std::find(rule.methods.begin(), rule.methods.end(), m) == rule.methods.end()) rule.methods.push_back(m);
    }
    if (rule.methods.empty()) rule.methods.push_back("GET");
    auto has = [&](const char* m) { return std::find(rule.methods.begin(), rule.methods.end(), m) != rule.methods.end(); };
    if (has("GET") && !has("HEAD")) rule.methods.push_back("HEAD");
    // Checked once the list is complete: {"get"} becomes GET and HEAD with automatic OPTIONS,
    // while {"OPTIONS"} stays as it is and turns the automatic answer off.
    rule.auto_options = !has("OPTIONS");

    auto segs = split_path(pattern);
    Node* node = &impl_->root;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        // Parsing goes along with building, so a throw on a later segment leaves the earlier nodes
        // in place. They carry no rule and match nothing.
        PatternPart part = parse_segment(pattern, segs[i]);
        if (part.literal) {
            auto& child = node->literals[part.text];
            if (!child) child = std::make_unique<Node>();
            node = child.get();
            continue;
        }
        // The search jumps from a path edge straight to the end, so nodes below one would never be
        // reached.
        if (part.conv == Conv::path && i + 1 != segs.size())
            throw std::invalid_argument("<path:> must be the last part of route pattern " + pattern);
        rule.arg_names.push_back(part.name);
        // Equal converter, prefix and suffix share an edge whatever the name, which keeps the
        // search from trying the same test twice.
        auto same = std::find_if(node->dynamics.begin(), node->dynamics.end(), [&](const DynamicEdge& e) {
            return e.conv == part.conv && e.prefix == part.prefix && e.suffix == part.suffix;
        });
        if (same != node->dynamics.end()) {
            node = same->node.get();
            continue;
        }
        DynamicEdge edge{rank_of(part.conv, !part.prefix.empty() || !part.suffix.empty()), part.conv, part.prefix,
                         part.suffix, std::make_unique<Node>()};
        // Taken before the move; the node lives on the heap, so the pointer holds while the vector
        // shifts its edges.
        Node* next = edge.node.get();
        // upper_bound inserts after edges of equal rank, which keeps registration order among
        // them.
        auto pos = std::upper_bound(node->dynamics.begin(), node->dynamics.end(), edge.rank,
                                    [](int rank, const DynamicEdge& e) { return rank < e.rank; });
        node->dynamics.insert(pos, std::move(edge));
        node = next;
    }
    std::size_t index = impl_->rules.size();
    node->rules.push_back(index);
    impl_->rules.push_back(std::move(rule));
    return index;
}

RouteMatch Router::match(std::string_view path, std::string_view method,
                         std::map<std::string, std::string>& view_args) const {
    RouteMatch result;
    if (path.empty() || path.front() != '/') return result;
    // Each thread reuses its own room for the segments of the requests it matches.
    thread_local std::vector<std::string_view> segs;
    // The views left in segs go stale once the caller's path is gone; split_path_into clears them
    // before the next use.
    split_path_into(path, segs);
    Impl::Search search{segs, method, {}, SIZE_MAX, false};
    if (impl_->walk(impl_->root, 0, search)) {
        if (search.slash_required) {
            result.kind = RouteMatch::Kind::redirect;
            return result;
        }
        const CompiledRule& rule = impl_->rules[search.found];
        result.rule = search.found;
        // Captures and names run in the same order. If a pattern repeats a name, the later value
        // replaces the earlier one.
        for (std::size_t i = 0; i < rule.arg_names.size() && i < search.captures.size(); ++i)
            view_args[rule.arg_names[i]] = std::move(search.captures[i]);
        if (method == "OPTIONS" && rule.auto_options) {
            result.kind = RouteMatch::Kind::options;
            // Lists the methods of every rule that matches the path, not only those of the rule
            // found.
            result.allow = impl_->allow_header(segs);
        } else {
            result.kind = RouteMatch::Kind::found;
        }
        return result;
    }
    result.allow = impl_->allow_header(segs);
    result.kind = result.allow.empty() ? RouteMatch::Kind::not_found : RouteMatch::Kind::method_not_allowed;
    return result;
}

}  // namespace canvass::web
