/*
 * Reduces a phone's raw survey JSON to an object holding acceptable values, testing each member by
 * itself so that one bad member costs only itself. clean_survey drives the rest: the helpers copy
 * a member into the result or leave it out, and the phone goes through phone_text, strip_phone,
 * the prefix rules and _phone_ok in that order. The order inside clean_survey matters, because the
 * phone depends on a flag written earlier and the opt-out test at the end throws away what was
 * gathered before it.
 */
#include "campaign/survey.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <utf8proc.h>

#include "core/json_text.h"
#include "core/numbers.h"
#include "core/text.h"

namespace canvass::campaign {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text too, so the callers check the length themselves.
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!digit(c)) return false;
    }
    return true;
}

// Copies `raw[name]` when it is exactly one of the texts of `vocabulary`.
template <class List>
void copy_choice(const Json& raw, const char* name, const List& vocabulary, Json& out) {
    auto it = raw.find(name);
    if (it == raw.end() || !it->is_string()) return;
    const auto& text = it->get_ref<const std::string&>();
    for (const auto& word : vocabulary) {
        if (text == word) {
            out[name] = text;
            return;
        }
    }
}

// Compares only the `code` of each entry: "sw" is kept, while the label "Kiswahili" is not.
template <class List>
void copy_code(const Json& raw, const char* name, const List& vocabulary, Json& out) {
    auto it = raw.find(name);
    if (it == raw.end() || !it->is_string()) return;
    const auto& text = it->get_ref<const std::string&>();
    for (const auto& entry : vocabulary) {
        if (text == entry.code) {
            out[name] = text;
            return;
        }
    }
}

// White space (Unicode), hyphens and parentheses removed.
std::string strip_phone(const std::string& s) {
    std::string out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // not UTF-8: keep the byte, the number cannot match anyway
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        if (!(cp == '-' || cp == '(' || cp == ')' || core::is_unicode_space(static_cast<char32_t>(cp)))) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        }
        p += n;
        left -= n;
    }
    return out;
}

// The phone member as text: absent or false-like values give "", a text as it is, a whole
// number written without fraction as its decimal digits; anything else gives nothing.
std::optional<std::string> phone_text(const Json& raw) {
    auto it = raw.find("phone");
    if (it == raw.end()) return std::string();
    const Json& v = *it;
    if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return std::string();
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();  // also covers 0, which then cannot match
    // Only a zero counts as empty among the fractional numbers; 7.5, like true, an array or an
    // object, falls through to nothing.
    if (v.is_number_float() && v.get<double>() == 0.0) return std::string();
    return std::nullopt;
}

// Brings the local and the international spelling to one form: "0712 345-678" is stripped to
// "0712345678" and becomes "+254712345678", and "254712345678" gives the same text. An empty text
// gets as far as _phone_ok and fails there on its length.
std::optional<std::string> clean_phone(const Json& raw) {
    auto text = phone_text(raw);
    if (!text) return std::nullopt;
    std::string s = strip_phone(*text);
    if (s.size() == 10 && s[0] == '0') {
        s = "+254" + s.substr(1);
    } else if (core::starts_with(s, "254")) {
        s = "+" + s;
    }
    if (!_phone_ok(s)) return std::nullopt;
    return s;
}

}  // namespace

bool _phone_ok(const std::string& s) {
    std::string_view d = s;
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    return d.size() >= 9 && d.size() <= 13 && all_digits(d);
}

// The length is tested first, which keeps the positions 4 and 7 and the three substr calls inside
// the text.
bool _date_ok(const std::string& s) {
    return s.size() == 10 && all_digits(std::string_view(s).substr(0, 4)) && s[4] == '-' &&
           all_digits(std::string_view(s).substr(5, 2)) && s[7] == '-' && all_digits(std::string_view(s).substr(8, 2));
}

// The texts are matched exactly, so "TRUE" or " 1" gives 0, as do null, arrays and objects.
int _flag(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) return v.get<double>() == 1.0 ? 1 : 0;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        return (s == "1" || s == "true" || s == "True" || s == "yes") ? 1 : 0;
    }
    return 0;
}

std::optional<std::int64_t> _whole(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return core::json_truncated_int64(v);
}

// Texts are returned before dump() is reached, since dump() would put quotes around them.
std::string _text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number()) return core::py_dumps(v);
    return v.dump();
}

Json clean_survey(const Json& raw, const std::set<std::string>& allowed_issues) {
    Json out = Json::object();
    if (!raw.is_object()) return out;

    if (auto it = raw.find("support"); it != raw.end()) {
        // The range is tested on the whole number that _whole returns, so 6 or an unreadable value
        // leaves `support` out rather than being pulled into range.
        if (auto level = _whole(*it); level && *level >= 1 && *level <= 5) out["support"] = *level;
    }
    copy_choice(raw, "turnout", TURNOUT, out);
    copy_choice(raw, "registered", REGISTERED, out);
    copy_code(raw, "language", LANGUAGES, out);

    if (auto it = raw.find("issues"); it != raw.end() && it->is_array()) {
        Json kept = Json::array();
        for (const auto& element : *it) {
            if (!element.is_string()) continue;
            const auto& key = element.get_ref<const std::string&>();
            if (!allowed_issues.count(key)) continue;
            // Repeats go before the list is cut, so they use up no place: with all keys allowed,
            // jobs, jobs, land, water, roads is kept as jobs, land, water.
            if (std::find(kept.begin(), kept.end(), element) != kept.end()) continue;
            kept.push_back(key);
        }
        if (kept.size() > MAX_ISSUES) kept.erase(kept.begin() + MAX_ISSUES, kept.end());
        // An array that held nothing acceptable still gives an empty `issues`, which differs from
        // the member being absent.
        out["issues"] = kept;
    }

    for (const char* name : {"callback", "volunteer", "poster", "host_event", "consent_contact", "do_not_contact"}) {
        auto it = raw.find(name);
        out[name] = it == raw.end() ? 0 : _flag(*it);
    }

    if (auto it = raw.find("followup_due"); it != raw.end() && it->is_string() && _date_ok(it->get<std::string>())) {
        out["followup_due"] = *it;
    }

    // Must stay below the flag loop, which guarantees that `consent_contact` exists; without
    // consent a valid number is dropped.
    if (auto phone = clean_phone(raw); phone && out["consent_contact"] == 1) out["phone"] = *phone;

    // Tested last so that it overrides everything gathered above, a consented phone number
    // included.
    if (out["do_not_contact"] == 1) return Json{{"do_not_contact", 1}};
    return out;
}

}  // namespace canvass::campaign
