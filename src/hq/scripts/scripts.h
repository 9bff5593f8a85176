// Door-step scripts: the short texts a canvasser says at a door, published by the campaign into
// each polling station's own database in the campaign's languages.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "web/app.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store {
class StationDB;
}

namespace canvass::store::scripts {

// The script languages in display order (English first): code and the label shown.
inline const std::vector<std::pair<std::string, std::string>>& LANGS() {
    static const std::vector<std::pair<std::string, std::string>> langs = {
        {"en", "English"}, {"sw", "Kiswahili"}, {"luo", "Dholuo"}};
    return langs;
}

// The label of a language code, the code itself when it is not one of LANGS.
std::string label_of(const std::string& code);
// Whether the code is one of LANGS.
bool is_lang(std::string_view code);
// The codes of LANGS joined by ", " ("en, sw, luo"), as messages name them.
std::string lang_codes();

// Lengths in characters (code points): talking points a draft takes, and a usable script.
inline constexpr std::size_t MIN_POINTS = 10;
inline constexpr std::size_t MAX_POINTS = 1200;
inline constexpr std::size_t MIN_SCRIPT = 20;
inline constexpr std::size_t MAX_SCRIPT = 1200;

// The control characters that cleaning makes spaces: every ASCII control but tab and line
// feed, and DEL (C1 controls are not among them).
constexpr bool _CTRL(char32_t cp) { return (cp <= 0x08) || (cp >= 0x0B && cp <= 0x1F) || cp == 0x7F; }

// The system prompt of every script draft.
inline constexpr const char* SYSTEM =
    "You write the opening words a door-to-door canvasser says to a voter in Kenya. You are given the campaign's own "
    "talking points and a language. Write ONE short spoken script in that language: 60 to 90 words, warm and "
    "respectful, plain everyday words. Shape: a greeting; who is speaking, written exactly as [YOUR NAME] from "
    "[CAMPAIGN]; the message, using ONLY the talking points; one open question asking what matters most to the "
    "person; a thank-you. Hard rules: do not add any claim, statistic, promise, date or fact that is not in the "
    "talking points. Do not say anything about any other person, party or candidate, even if the talking points do; "
    "leave that out. No threats, no pressure, no mention of tribe, religion or personal details. Do not mention that "
    "you are an AI. Output only the script text: no title, no quotation marks, no markdown, no notes.";

// The note returned with a language's draft ("" for English and for codes outside LANGS).
std::string REVIEW(std::string_view code);

// A text typed by an admin: "" for a missing or false-like value, a number as its digits, a
// list or object as its JSON text; each control character of _CTRL made one space, Unicode white
// space trimmed at both ends, then cut to `n` code points. Nothing inside is collapsed.
std::string _clean(const nlohmann::json& v, std::size_t n);
std::string _clean(const core::OrderedJson& v, std::size_t n);

// A model's answer made fit to read: the markup characters * _ # ` > deleted wherever they
// stand, trimmed, straight and curly double quotes stripped from both ends, trimmed again, runs
// of spaces and tabs made one space (line breaks kept), cut to MAX_SCRIPT code points.
std::string _tidy(std::string_view text);

// The English script made from the talking points: one sentence per non-empty line (the line
// breaks of Unicode's line splitting; " -*•" and tab stripped at both ends; trailing full stops
// made one), inside the fixed greeting and closing. An empty campaign name writes [CAMPAIGN].
std::string template_en(std::string_view points, std::string_view campaign);

// The draft of one language of LANGS: language, name, text, source ("ai", "template" or "none"),
// review, and error with source "none". The model is asked directly (no cache) with SYSTEM,
// 700 tokens and the facts language (the label), campaign ("[CAMPAIGN]" when empty) and
// talking_points; a tidied answer of fewer than MIN_SCRIPT characters counts as none.
core::OrderedJson draft_one(runtime::Context& ctx, const std::string& lang, const std::string& points,
                            const std::string& campaign);

// The published scripts of one station database: {language, name, title, body} each, English,
// Kiswahili and Dholuo first, then other codes in the order the database gives them. The texts
// come back as stored. Errors of the database reach the caller.
nlohmann::json read(StationDB& db);

// The three routes on the field API v2 group: POST /scripts/draft and /scripts/publish for
// admins, GET /scripts for a canvasser's own or an admin's named station.
web::Response scripts_draft(runtime::Context& ctx, web::Request& request);
web::Response scripts_publish(runtime::Context& ctx, web::Request& request);
web::Response scripts_list(runtime::Context& ctx, web::Request& request);
void add_script_routes(web::RouteGroup& field_bp, runtime::Context& ctx);

}  // namespace canvass::store::scripts
