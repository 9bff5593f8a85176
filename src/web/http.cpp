#include "web/http.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include "core/json_read.h"
#include "core/json_text.h"
#include "core/numbers.h"
#include "core/text.h"
#include "web/errors.h"

namespace canvass::web {

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

using core::iequals_ascii;

// Content type without parameters, lower-cased.
std::string bare_mimetype(const std::optional<std::string>& content_type) {
    if (!content_type) return {};
    std::string_view v = *content_type;
    v = trim_ows(v.substr(0, v.find(';')));
    std::string out(v);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string valid_text(std::string s) {
    if (core::valid_utf8(s)) return s;
    return core::to_valid_utf8(s);
}

}  // namespace

// ---- Headers ----

// Room for the usual lines at once, rather than growing one line at a time: an answer carries
// its own few and the five security headers, in a few hundred bytes.
static constexpr std::size_t kUsualHeaderLines = 16;
static constexpr std::size_t kUsualHeaderBytes = 512;

Headers::Text::Text(const Text& other) : size_(other.size_), capacity_(other.size_) {
    if (size_ == 0) return;
    bytes_.reset(new char[size_]);
    std::memcpy(bytes_.get(), other.bytes_.get(), size_);
}

Headers::Text& Headers::Text::operator=(const Text& other) {
    if (this != &other) *this = Text(other);
    return *this;
}

Headers::Text& Headers::Text::operator=(Text&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
}

char* Headers::Text::append(std::size_t n) {
    if (n > UINT32_MAX - size_) throw std::length_error("header list too long");
    const std::size_t need = size_ + n;
    if (need > capacity_) {
        const std::size_t grown = std::min<std::size_t>(UINT32_MAX, std::max({need, std::size_t{2} * capacity_, kUsualHeaderBytes}));
        std::unique_ptr<char[]> bigger(new char[grown]);
        if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
        bytes_ = std::move(bigger);
        capacity_ = static_cast<std::uint32_t>(grown);
    }
    char* at = bytes_.get() + size_;
    size_ = static_cast<std::uint32_t>(need);
    return at;
}

std::uint32_t Headers::keep(std::string_view bytes) {
    const std::uint32_t at = text_.size();
    char* to = text_.append(bytes.size());
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
    return at;
}

std::optional<std::string> Headers::get(std::string_view name) const {
    if (auto v = find(name)) return std::string(*v);
    return std::nullopt;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const auto& e : entries_)
        if (iequals_ascii(name_of(e), name)) return value_of(e);
    return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : entries_)
        if (iequals_ascii(name_of(e), name)) out.emplace_back(value_of(e));
    return out;
}

bool Headers::has(std::string_view name) const { return find(name).has_value(); }

void Headers::set(std::string_view name, std::string_view value) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals_ascii(name_of(e), name); });
    if (it == entries_.end()) return add(name, value);
    // The value may be a view of this list's own text, which the append may move.
    if (text_.holds(value.data())) {
        const std::string own(value);
        return set(name, own);
    }
    const std::size_t index = static_cast<std::size_t>(it - entries_.begin());
    const std::uint32_t at = keep(value);
    Entry& first = entries_[index];
    first.value_at = at;
    first.value_size = static_cast<std::uint32_t>(value.size());
    const std::string_view first_name = name_of(first);
    entries_.erase(std::remove_if(entries_.begin() + static_cast<std::ptrdiff_t>(index) + 1, entries_.end(),
                                  [&](const Entry& e) { return iequals_ascii(name_of(e), first_name); }),
                   entries_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
    // Either may be a view of this list's own text, which the append may move.
    if (text_.holds(name.data()) || text_.holds(value.data())) {
        const std::string n(name), v(value);
        return add(n, v);
    }
    if (entries_.capacity() == 0) entries_.reserve(kUsualHeaderLines);
    const std::uint32_t at = text_.size();
    char* to = text_.append(name.size() + value.size());
    if (!name.empty()) std::memcpy(to, name.data(), name.size());
    if (!value.empty()) std::memcpy(to + name.size(), value.data(), value.size());
    entries_.push_back(Entry{at, static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(at + name.size()),
                             static_cast<std::uint32_t>(value.size())});
}

void Headers::remove(std::string_view name) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals_ascii(name_of(e), name); }),
                   entries_.end());
}

// ---- Request ----

std::optional<std::string> Request::arg(const std::string& name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> Request::args(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : query)
        if (k == name) out.push_back(v);
    return out;
}

std::int64_t Request::int_arg(const std::string& view_arg) const {
    auto it = view_args.find(view_arg);
    if (it == view_args.end())
        throw std::out_of_range("no route parameter named " + view_arg);
    auto value = core::parse_uint_strict(it->second);
    if (!value) throw std::out_of_range("route parameter " + view_arg + " is not a whole number");
    return *value;
}

const std::string& Request::body() const {
    if (body_too_large_) throw HttpError(413, BODY_TOO_LARGE_MESSAGE);
    return body_;
}

void Request::set_body_too_large() {
    std::string().swap(body_);
    body_too_large_ = true;
}

std::string Request::mimetype() const { return bare_mimetype(headers.get("Content-Type")); }

bool Request::is_json() const {
    std::string mt = mimetype();
    if (mt == "application/json") return true;
    return mt.size() > 17 && mt.compare(0, 12, "application/") == 0 && mt.compare(mt.size() - 5, 5, "+json") == 0;
}

// Every JSON reader of Request reads the body through core's readers: in one pass, in time and
// memory in proportion to the body, with their nesting limit.
namespace {

constexpr const char* kNotJsonType = "Send the request body as JSON with Content-Type: application/json.";
constexpr const char* kNotJson = "The request body is not valid JSON. Send a well-formed JSON document.";
// Whole numbers past 64 bits come as the digits sent, never as a rounded or negative number.
constexpr core::WideIntegers kWide = core::WideIntegers::digits;

// What the value read from a body may hold: twelve times the body's bytes, and 8 MiB whatever
// its size. The bodies the routes take hold some two to ten times their text as a value (doors
// and voters, knocks, rows of small members, a CSV file's text); a body of tiny elements or empty
// containers would hold sixteen to thirty times, many times the budget of body bytes in flight.
// Such a body is refused as too large.
constexpr std::size_t kValueBytesPerBodyByte = 12;
constexpr std::size_t kValueBytesAtLeast = std::size_t{8} << 20;

template <class Read>
auto read_within_budget(const std::string& body, Read read) {
    core::JsonBudget budget;
    budget.bytes = std::max(kValueBytesAtLeast, kValueBytesPerBodyByte * body.size());
    auto value = read(body, budget);
    if (budget.exceeded) throw HttpError(413, BODY_TOO_LARGE_MESSAGE);
    return value;
}

std::optional<Json> read_body_json(const std::string& body) {
    return read_within_budget(body, [](const std::string& text, core::JsonBudget& b) { return core::read_json(text, kWide, b); });
}

}  // namespace

Json Request::json_strict() const {
    if (!is_json()) throw HttpError(415, kNotJsonType);
    auto value = read_body_json(body());
    if (!value) throw HttpError(400, kNotJson);
    return std::move(*value);
}

std::optional<Json> Request::json_silent() const {
    if (!is_json()) return std::nullopt;
    return read_body_json(body());
}

std::optional<OrderedJson> Request::json_silent_ordered() const {
    if (!is_json()) return std::nullopt;
    return read_within_budget(body(), [](const std::string& text, core::JsonBudget& b) {
        return core::read_ordered_json(text, kWide, b);
    });
}

std::optional<core::JsonMembers> Request::json_members(std::span<const std::string_view> names) const {
    if (!is_json()) return std::nullopt;
    return core::read_members(body(), names, core::JSON_MEMBER_TEXT_MAX, kWide);
}

core::JsonMembers Request::json_members_strict(std::span<const std::string_view> names) const {
    if (!is_json()) throw HttpError(415, kNotJsonType);
    auto members = core::read_members(body(), names, core::JSON_MEMBER_TEXT_MAX, kWide);
    if (!members) throw HttpError(400, kNotJson);
    return std::move(*members);
}

// ---- Response ----

namespace {

// The library's own text for one value (made as UTF-8, with invalid UTF-8 replaced so that
// dump() does not throw), with its few characters beyond printable ASCII escaped afterwards:
// this costs far less than the library's escaping through printf.
void append_library_text(std::string& out, const Json& value) {
    const std::string text = value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x7F) ++i;
    out.append(text, 0, i);
    if (i < text.size()) core::append_ascii_escaped(out, std::string_view(text).substr(i));
}

// Printable ASCII without a quote or backslash stands in JSON as it is.
bool is_plain_text(std::string_view s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    return true;
}

// `node` is the value holding `s`, when there is one (a key has none). Broken UTF-8 is left to
// the library, which replaces it.
void append_answer_string(std::string& out, std::string_view s, const Json* node = nullptr) {
    if (is_plain_text(s)) {
        out.push_back('"');
        out.append(s);
        out.push_back('"');
    } else if (core::valid_utf8(s)) {
        core::append_json_string_ascii(out, s);  // the library's escapes, written directly
    } else {
        append_library_text(out, node ? *node : Json(std::string(s)));
    }
}

// Walks the value and writes the common parts (plain text, whole numbers, containers) itself;
// anything else (escapes, fractions) is the library's text for that one part.
void append_answer_text(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get_ref<const Json::boolean_t&>() ? "true" : "false"; return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            char buf[24];
            const auto end = value.is_number_unsigned()
                                 ? std::to_chars(buf, buf + sizeof buf, value.get_ref<const Json::number_unsigned_t&>()).ptr
                                 : std::to_chars(buf, buf + sizeof buf, value.get_ref<const Json::number_integer_t&>()).ptr;
            out.append(buf, end);
            return;
        }
        case Json::value_t::string: return append_answer_string(out, value.get_ref<const std::string&>(), &value);
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out.push_back(',');
                first = false;
                append_answer_text(out, item);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                append_answer_string(out, it.key());
                out.push_back(':');
                append_answer_text(out, it.value());
            }
            out.push_back('}');
            return;
        }
        default: return append_library_text(out, value);
    }
}

}  // namespace

std::string json_answer_text(const Json& value) {
    std::string out;
    out.reserve(128);
    append_answer_text(out, value);
    return out;
}

void append_json_answer(std::string& out, const Json& value) { append_answer_text(out, value); }

void append_json_answer_string(std::string& out, std::string_view text) { append_answer_string(out, text); }

Response Response::json_text(int status, std::string text) {
    Response r;
    r.status = status;
    r.headers.add("Content-Type", "application/json");
    r.body = std::move(text);
    r.body += '\n';
    return r;
}

Response Response::json(int status, const Json& value) {
    Response r;
    r.status = status;
    r.headers.add("Content-Type", "application/json");
    r.body.reserve(128);
    append_answer_text(r.body, value);
    r.body += '\n';
    return r;
}

Response Response::text(int status, std::string body, const std::string& content_type) {
    Response r;
    r.status = status;
    r.headers.add("Content-Type", content_type);
    r.body = std::move(body);
    return r;
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

// The usual error answer has no member but its sentence, and is written without building a
// value first (the same bytes as json() of that object).
Response Response::error(int status, const std::string& message) {
    Response r;
    r.status = status;
    r.headers.add("Content-Type", "application/json");
    r.body.reserve(message.size() + 16);
    r.body += "{\"error\":";
    append_answer_string(r.body, message);
    r.body += "}\n";
    return r;
}

Response Response::error(int status, const std::string& message, const Json& extra) {
    if (!extra.is_object() || extra.empty()) return error(status, message);
    Json body = extra;
    body["error"] = message;
    return json(status, body);
}

std::string Response::mimetype() const { return bare_mimetype(headers.get("Content-Type")); }

// ---- Targets, queries, cookies ----

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string url_decode(std::string_view text, bool plus_as_space) {
    // Most text holds nothing to decode: it is taken whole, and otherwise the part before the
    // first escape is.
    const std::size_t first = plus_as_space ? text.find_first_of("%+") : text.find('%');
    if (first == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    out.append(text.data(), first);
    for (std::size_t i = first; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_as_space && c == '+') ? ' ' : c;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (part.empty()) continue;
        std::size_t eq = part.find('=');
        std::string_view key = part.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
        out.emplace_back(valid_text(url_decode(key, true)), valid_text(url_decode(value, true)));
    }
    return out;
}

void set_target(Request& request, std::string target) {
    std::string_view t = target;
    std::size_t q = t.find('?');
    std::string_view raw_path = t.substr(0, q);
    std::size_t hash = raw_path.find('#');
    if (hash != std::string_view::npos) raw_path = raw_path.substr(0, hash);
    request.path = valid_text(url_decode(raw_path, false));
    if (request.path.empty()) request.path = "/";
    request.query.clear();
    if (q != std::string_view::npos) {
        std::string_view qs = t.substr(q + 1);
        qs = qs.substr(0, qs.find('#'));
        request.query = parse_query(qs);
    }
    request.target = std::move(target);
}

std::map<std::string, std::string> parse_cookie_header(std::string_view header) {
    std::map<std::string, std::string> out;
    while (!header.empty()) {
        std::size_t semi = header.find(';');
        std::string_view part = trim_ows(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim_ows(part.substr(0, eq));
        std::string_view value = trim_ows(part.substr(eq + 1));
        if (name.empty()) continue;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        out.emplace(std::string(name), std::string(value));
    }
    return out;
}

}  // namespace canvass::web
