// Reading the CSV file of doors and voters.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "core/csv.h"
#include "core/numbers.h"
#include "core/text.h"
#include "hq/field/frame.h"
#include "hq/planning/clean.h"
#include "hq/planning/imports.h"

namespace canvass::store::planning {

using field::Deny;

namespace {

constexpr std::size_t kListedInvalid = 50;
constexpr const char* kNoStreet = "no street";
constexpr const char* kNotNumbers = "latitude/longitude must be numbers (use both or neither)";
constexpr const char* kNotAPlace = "coordinates are not a real place";

// The delimiter of the first line: the most frequent of comma, semicolon and tab, ties in that order.
char parse_delimiter(std::string_view text) {
    const std::string_view first = text.substr(0, text.find('\n'));
    std::size_t counts[3] = {0, 0, 0};
    const char cands[3] = {',', ';', '\t'};
    for (char c : first)
        for (int k = 0; k < 3; ++k)
            if (c == cands[k]) ++counts[k];
    int best = 0;
    for (int k = 1; k < 3; ++k)
        if (counts[k] > counts[best]) best = k;
    return cands[best];
}

bool parse_is_digit(char c) { return c >= '0' && c <= '9'; }

// A coordinate as written: sign, digits with at most one point, an optional exponent, or the
// words nan, inf and infinity. Nothing when it is not a number; a value that is not finite
// (the words, an overflow) is a number that no place has.
std::optional<double> parse_coord(std::string& text) {
    for (char& c : text)
        if (c == ',') c = '.';
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!s.empty() && !parse_is_digit(s.front()) && s.front() != '.') {
        const std::string word = core::lower_ascii(s);
        if (word == "nan") return std::nan("");
        if (word == "inf" || word == "infinity") return negative ? -INFINITY : INFINITY;
    }
    std::size_t i = 0, digits = 0;
    while (i < s.size() && parse_is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && parse_is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && parse_is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
        v = std::strtod(std::string(s).c_str(), nullptr);  // an overflow reads as infinite
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// 1..120 when the text is ASCII digits only, else 0.
int parse_age(const std::string& text) {
    if (text.empty()) return 0;
    for (char c : text)
        if (!parse_is_digit(c)) return 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);  // at most 6 digits
    return v >= 1 && v <= 120 ? static_cast<int>(v) : 0;
}

int parse_priority(const std::string& text) {
    const std::string t = core::unicode_lower(text);
    return t == "1" || t == "y" || t == "yes" || t == "true" || t == "t" || t == "x" ? 1 : 0;
}

// A rounded coordinate appended to a door's key; -0 and 0 are one place. Printing with five decimals rounds
// the exact value half to even, as core::round_half_even does, and the double nearest that text
// prints back to the same text, so one printing serves (coordinates are finite and within 180).
void parse_key_coord(std::string& key, double v) {
    if (const auto q = core::scaled_digits(v, 5)) {
        // The same digits, worked out without printing (a file has up to 50,000 rows).
        char buf[32];
        char* at = buf + sizeof buf;
        std::uint64_t rest = *q;
        for (int k = 0; k < 5; ++k, rest /= 10) *--at = static_cast<char>('0' + rest % 10);
        *--at = '.';
        do *--at = static_cast<char>('0' + rest % 10); while ((rest /= 10) > 0);
        if (std::signbit(v) && *q != 0) *--at = '-';
        key.append(at, buf + sizeof buf);
        return;
    }
    char buf[64];
    // to_chars prints the exact value correctly rounded, as "%.5f" does, without the locale.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 5);
    const std::string_view s(buf, static_cast<std::size_t>((ec == std::errc() ? end : buf) - buf));
    key.append(s == "-0.00000" ? "0.00000" : s);
}

}  // namespace

// Nothing but white space (Unicode white space included); the usual text answers at its first byte.
bool _blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r') || (text[i] >= '\x1c' && text[i] <= '\x1f')))
        ++i;
    if (i == text.size()) return true;
    if (static_cast<unsigned char>(text[i]) < 0x80) return false;
    return core::trim(text.substr(i)).empty();
}


const std::vector<Alias>& _ALIASES() {
    static const std::vector<Alias> table = {
        {"street", {"street", "address", "address_line", "plot", "house", "location", "door"}},
        {"city", {"city", "village", "town", "area", "estate", "locality", "sublocation"}},
        {"lat", {"lat", "latitude", "y"}},
        {"lng", {"lng", "lon", "long", "longitude", "x"}},
        {"name", {"voter_name", "name", "full_name", "voter", "resident"}},
        {"age", {"age"}},
        {"priority", {"is_priority", "priority", "vip", "target"}},
    };
    return table;
}

std::string _norm(std::string_view header) {
    const std::string lowered = core::unicode_lower(core::trim(header));
    std::string out;
    bool gap = false;
    for (char c : lowered) {
        if ((c >= 'a' && c <= 'z') || parse_is_digit(c)) {
            if (gap && !out.empty()) out += '_';
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out;
}

std::map<std::string, Column> _header_map(const std::vector<std::string>& fields) {
    std::unordered_map<std::string, std::size_t> by_norm;  // normalised name -> its last column
    for (std::size_t i = 0; i < fields.size(); ++i) by_norm[_norm(fields[i])] = i;
    std::map<std::string, Column> out;
    for (const Alias& a : _ALIASES()) {
        for (const char* name : a.names) {
            auto it = by_norm.find(name);
            if (it != by_norm.end()) {
                out.emplace(a.field, Column{fields[it->second], it->second});
                break;
            }
        }
    }
    return out;
}

std::pair<std::vector<Door>, Report> parse(std::string_view text) {
    while (core::starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    if (_blank(text)) throw Deny("The file is empty.");
    core::CsvReader reader(text, parse_delimiter(text));
    std::vector<std::string> cells;
    long row_no = 1;  // the number of the record last read
    auto read = [&]() -> bool {
        try {
            return reader.next(cells);
        } catch (const core::CsvError& e) {
            const std::string n = std::to_string(row_no + 1);
            if (e.kind == core::CsvError::Kind::unclosed_quote)
                throw Deny("A quoted cell that starts on row " + n + " is never closed. Check the quotes in the file.");
            throw Deny("Row " + n +
                       " has a line break the importer cannot read. Save the file with ordinary line ends and try again.");
        }
    };
    row_no = 0;
    std::vector<std::string> header;
    if (read()) header = cells;
    row_no = 1;
    const auto columns = _header_map(header);
    if (!columns.count("street")) {
        std::string found;
        for (std::size_t i = 0; i < header.size() && i < 10; ++i) {
            if (i) found += ", ";
            found += _clean(std::string_view(header[i]), 30);
        }
        throw Deny("The first row must be a header with a 'street' (or address/plot) column. Found: " + found);
    }
    auto col = [&](const char* field) -> std::optional<std::size_t> {
        auto it = columns.find(field);
        if (it == columns.end()) return std::nullopt;
        return it->second.index;
    };
    const auto c_street = col("street"), c_city = col("city"), c_lat = col("lat"), c_lng = col("lng"),
               c_name = col("name"), c_age = col("age"), c_priority = col("priority");
    auto cell = [&](const std::optional<std::size_t>& c, std::size_t n) -> std::string {
        if (!c || *c >= cells.size()) return {};
        return _clean(std::string_view(cells[*c]), n);
    };

    std::vector<Door> doors;
    Report report;
    std::unordered_map<std::string, std::size_t> by_key;  // door key -> position in doors
    // Per door, the voters taken so far as their age and lower-cased name. A door of a few
    // voters is searched in turn; once it holds many, a set of them finds a repeat in one look-up,
    // so that a file of many voters at one door reads in time in proportion to its size.
    struct DoorNames {
        std::vector<std::pair<int, std::string>> list;
        std::unordered_set<std::string> index;  // "age\x1fname", filled once the list is long
    };
    constexpr std::size_t kIndexFrom = 16;
    std::vector<DoorNames> names_at;
    const auto index_key = [](int age, const std::string& low) { return std::to_string(age) + '\x1f' + low; };
    auto reject = [&](const char* reason) {
        ++report.invalid_count;
        if (report.invalid.size() < kListedInvalid) report.invalid.push_back({row_no, reason});
    };
    while (read()) {
        if (cells.empty()) continue;  // a blank line: no row, no number
        ++row_no;
        if (++report.rows > MAX_ROWS)
            throw Deny("Too many rows (limit " + std::to_string(MAX_ROWS) +
                       "). Split the file by ward and import each part.");
        std::string street = cell(c_street, 200);
        if (street.empty()) {
            reject(kNoStreet);
            continue;
        }
        std::string lat_text = cell(c_lat, 30), lng_text = cell(c_lng, 30);
        std::optional<double> lat, lng;
        if (!lat_text.empty() || !lng_text.empty()) {
            lat = parse_coord(lat_text);
            lng = parse_coord(lng_text);
            if (!lat || !lng) {
                reject(kNotNumbers);
                continue;
            }
            if (!core::in_range(*lat, -90, 90) || !core::in_range(*lng, -180, 180) ||
                (std::abs(*lat) < 1e-9 && std::abs(*lng) < 1e-9)) {
                reject(kNotAPlace);
                continue;
            }
        } else {
            ++report.no_coordinates;
        }
        const std::string age_text = cell(c_age, 6);
        const int age = parse_age(age_text);
        if (!age_text.empty() && age == 0) ++report.age_ignored;
        std::string name = cell(c_name, 120);
        if (name.empty()) name = "Resident";
        const int priority = parse_priority(cell(c_priority, 8));

        std::string key = core::unicode_lower(street);
        key.reserve(key.size() + 32);
        key += '\x1f';
        if (lat) {
            parse_key_coord(key, *lat);
            key += ',';
            parse_key_coord(key, *lng);
        }
        auto [it, fresh] = by_key.emplace(std::move(key), doors.size());
        if (fresh) {
            doors.push_back(Door{street, cell(c_city, 80), lat, lng, {}, row_no});
            names_at.emplace_back();
        }
        Door& door = doors[it->second];
        DoorNames& names = names_at[it->second];
        std::string low = core::unicode_lower(name);
        if (name != "Resident") {
            bool repeat = false;
            if (names.index.empty()) {
                for (const auto& [a, n] : names.list) {
                    if (a == age && n == low) {
                        repeat = true;
                        break;
                    }
                }
            } else {
                repeat = names.index.contains(index_key(age, low));
            }
            if (repeat) {
                ++report.duplicate_voters;
                continue;
            }
        }
        if (!names.index.empty()) {
            names.index.insert(index_key(age, low));
        } else if (names.list.size() + 1 < kIndexFrom) {
            names.list.emplace_back(age, std::move(low));
        } else {
            for (const auto& [a, n] : names.list) names.index.insert(index_key(a, n));
            names.index.insert(index_key(age, low));
            names.list.clear();
        }
        door.voters.push_back(Voter{std::move(name), age, priority});
        ++report.voters;
    }
    return {std::move(doors), std::move(report)};
}

}  // namespace canvass::store::planning
