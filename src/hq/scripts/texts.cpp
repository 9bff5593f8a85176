// The texts behind door-step scripts: cleaning what an admin typed, tidying what the model
// wrote, the English template and the draft of one language.
#include <optional>

#include "assist/model.h"
#include "core/text.h"
#include "hq/scripts/scripts.h"

namespace canvass::store::scripts {
namespace {

// Prepares text on both sides of the model: typed values are cleaned before use, and the model's
// answer is tidied before its length is judged. draft_one asks the model when it is enabled, falls
// back to template_en for English, and otherwise returns an entry with an error. Text is handled
// as UTF-8 bytes, so characters of several bytes are matched as whole strings and length cuts are
// made in code points.
constexpr std::string_view kLeftQuote = "\xE2\x80\x9C", kRightQuote = "\xE2\x80\x9D", kBullet = "\xE2\x80\xA2";

// One body serves both JSON types, so a value of either kind is turned into text by the same
// rules.
template <class J>
std::string typed_text(const J& v) {
    // This comes before the type tests, so null, false, 0, an empty list and an empty object all
    // give "" instead of their JSON text.
    if (!core::truthy(v)) return {};
    if (v.is_string()) return v.template get<std::string>();
    if (v.is_number()) return core::value_text(v);
    // Letters outside ASCII stay as they are; escapes would lengthen the text that is later
    // counted and cut.
    return core::py_dumps(v, core::PyJsonOptions{.ensure_ascii = false});  // true, a list or an object
}

std::string cleaned(std::string text, std::size_t n) {
    // Going byte by byte is sound because every byte of a multi-byte UTF-8 character is 0x80 or
    // above, which _CTRL does not match. A carriage return is replaced but a line feed is not, so
    // "a\r\nb" becomes "a \nb".
    for (char& c : text)
        if (_CTRL(static_cast<unsigned char>(c))) c = ' ';
    // Trimming follows the replacement, so control characters at the ends disappear too.
    return core::cut_code_points(core::trim(text), n);
}

// Removes, from both ends and as often as they stand there, any of the given characters.
std::string strip_ends(std::string_view s, std::initializer_list<std::string_view> chars) {
    // Passes repeat until one removes nothing, because taking one string away can expose another.
    // With the bullet characters, "- * Water" loses "-", then the space and "*", then the last
    // space, leaving "Water".
    bool more = true;
    while (more && !s.empty()) {
        more = false;
        for (const auto c : chars) {
            if (s.starts_with(c)) {
                s.remove_prefix(c.size());
                more = true;
            }
            if (!s.empty() && s.ends_with(c)) {
                s.remove_suffix(c.size());
                more = true;
            }
        }
    }
    return std::string(s);
}

// The length in bytes of a line break starting at `i`, 0 when none starts there.
std::size_t line_break_at(std::string_view s, std::size_t i) {
    switch (s[i]) {
        // A carriage return and line feed count as one break of two bytes, so they do not produce
        // an empty line between them.
        case '\r': return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
        case '\n': case '\x0b': case '\x0c': case '\x1c': case '\x1d': case '\x1e': return 1;
        default: break;
    }
    // The remaining breaks, U+0085, U+2028 and U+2029, take two or three bytes and are compared
    // whole, since their single bytes also occur in other characters.
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

}  // namespace

std::string REVIEW(std::string_view code) {
    if (code == "sw") return "AI-drafted Kiswahili: have a fluent speaker read it before you publish.";
    if (code == "luo")
        return "AI-drafted Dholuo: AI writes Dholuo less reliably than English or Kiswahili. Do not publish it "
               "without a native speaker's check.";
    return "";
}

std::string _clean(const nlohmann::json& v, std::size_t n) { return cleaned(typed_text(v), n); }
std::string _clean(const core::OrderedJson& v, std::size_t n) { return cleaned(typed_text(v), n); }

std::string _tidy(std::string_view text) {
    std::string bare;
    bare.reserve(text.size());
    for (char c : text)
        if (c != '*' && c != '_' && c != '#' && c != '`' && c != '>') bare.push_back(c);
    // Markup must be gone by now: in **"Habari"** the quotes reach the ends only once the
    // asterisks are deleted. The inner trim uncovers quotes behind spaces, and the outer one
    // removes spaces that stood inside them.
    const std::string unquoted = core::trim(strip_ends(core::trim(bare), {"\"", kLeftQuote, kRightQuote}));
    std::string out;
    out.reserve(unquoted.size());
    for (char c : unquoted) {
        const bool blank = c == ' ' || c == '\t';
        // The test looks at what was written, where a tab is already a space, so "a", space, tab,
        // "b" gives "a b".
        if (blank && !out.empty() && out.back() == ' ') continue;
        out.push_back(blank ? ' ' : c);
    }
    // A run at the very start is one space too, but the text is trimmed, so none stands there.
    return core::cut_code_points(out, MAX_SCRIPT);
}

std::string template_en(std::string_view points, std::string_view campaign) {
    std::vector<std::string> sentences;
    const auto take = [&](std::string_view line) {
        std::string s = strip_ends(line, {" ", "-", "*", kBullet, "\t"});
        // An empty line, or one of bullets and blanks only, adds no sentence.
        if (s.empty()) return;
        while (!s.empty() && s.back() == '.') s.pop_back();
        sentences.push_back(s + ".");
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < points.size();) {
        if (const std::size_t n = line_break_at(points, i)) {
            take(points.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    // The last line has no break after it and is taken here. If the text ends with a break, this
    // piece is empty and take drops it. "- Clean water\n* Better roads" becomes "Clean water.
    // Better roads."
    take(points.substr(start));
    std::string message;
    for (const auto& s : sentences) message += (message.empty() ? "" : " ") + s;
    return "Hello, my name is [YOUR NAME] from " + std::string(campaign.empty() ? "[CAMPAIGN]" : campaign) + ". " +
           message + " What matters most to you and your family in this area? Thank you very much for your time.";
}

core::OrderedJson draft_one(runtime::Context& ctx, const std::string& lang, const std::string& points,
                            const std::string& campaign) {
    const std::string review = REVIEW(lang);
    const std::string name = label_of(lang);
    if (assist::enabled()) {
        const core::OrderedJson facts = {{"language", name},
                                         {"campaign", campaign.empty() ? "[CAMPAIGN]" : campaign},
                                         {"talking_points", points}};
        const std::optional<std::string> answer = assist::ask_claude(ctx, SYSTEM, facts, 700);
        // No answer is treated as an empty text, so it fails the same length test as an answer
        // that is too short, and both go on to the fallbacks below.
        const std::string text = answer ? _tidy(*answer) : std::string();
        if (core::code_points(text) >= MIN_SCRIPT)
            return {{"language", lang}, {"name", name}, {"text", text}, {"source", "ai"}, {"review", review}};
    }
    // Only English has a template. The review line mentions the AI only when it is enabled,
    // meaning it was asked and gave nothing usable.
    if (lang == "en")
        return {{"language", lang},
                {"name", name},
                {"text", template_en(points, campaign)},
                {"source", "template"},
                {"review", std::string("Built from your talking points by a template") +
                               (assist::enabled() ? " (the AI draft was unavailable)" : "") +
                               ". Edit it so it sounds like a person."}};
    // The failure is returned as an entry, not thrown, so the other languages of the same request
    // keep their drafts.
    return {{"language", lang},
            {"name", name},
            {"text", ""},
            {"source", "none"},
            {"review", review},
            {"error", "A " + name + " draft needs the AI, which is " +
                          (assist::enabled() ? "unavailable right now." : "not switched on (no ANTHROPIC_API_KEY).") +
                          " You can type the script yourself."}};
}

}  // namespace canvass::store::scripts
