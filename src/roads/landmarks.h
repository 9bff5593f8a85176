// Field landmarks: public places (schools, churches, markets, matatu stages, water points...)
// that canvassers save with a name and the phone's position where the map file knows none. Every
// signed-in user lists them inside a box of the map, the adder or an admin hides one, and the
// place search finds them by name through search_landmarks.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/context.h"
#include "sql/db.h"
#include "web/app.h"
#include "web/http.h"

struct pcre2_real_code_8;

namespace canvass::roads::landmarks {

// One kind of landmark: the key as stored and sent by phones, its label and its emoji.
struct Kind {
    std::string_view key, label, emoji;
};

// The kinds, in their fixed order; keys match exactly, in lower case.
inline constexpr std::array<Kind, 10> KINDS = {{
    {"school", "School", "\U0001F3EB"},
    {"church", "Church", "\U000026EA"},
    {"mosque", "Mosque", "\U0001F54C"},
    {"market", "Market", "\U0001F6D2"},
    {"clinic", "Clinic or hospital", "\U0001F3E5"},
    {"shop", "Shop or centre", "\U0001F3EA"},
    {"stage", "Matatu stage", "\U0001F690"},
    {"office", "Chief or government office", "\U0001F3DB\U0000FE0F"},
    {"water", "Water point", "\U0001F4A7"},
    {"other", "Other place", "\U0001F4CD"},
}};

// The kind under `key`, or nothing when it is not a key.
const Kind* find_kind(std::string_view key);
// The kind under `key`, or "other" for a key that is none of KINDS.
const Kind& kind_or_other(std::string_view key);

inline constexpr int PER_DAY = 30;             // landmarks one adder may add per UTC day
inline constexpr double SAME_PLACE_M = 60;     // a visible one of the same search form this near is the same place
inline constexpr int MAX_BOX = 400;            // most landmarks one box listing returns
inline constexpr double MAX_SPAN_DEG = 0.6;    // largest height or width of a listed box, degrees
inline constexpr std::size_t NAME_CUT = 60;    // code points a name keeps
inline constexpr std::size_t SEARCH_READ = 100;  // most rows one search scores

// Creates the landmarks table and its position index when missing, on the caller's connection,
// with no transaction of its own.
void ensure(sql::Db& db);

// What a name came to: the cleaned name, or the message to show.
struct CleanName {
    std::optional<std::string> name;
    std::optional<std::string> error;
};

// The name rules, with the phone-number pattern compiled once.
class NameRules {
public:
    NameRules();
    ~NameRules();
    NameRules(const NameRules&) = delete;
    NameRules& operator=(const NameRules&) = delete;

    // `raw` as the request carried it (null when missing). A text stays itself, a number reads as
    // its decimal text, and null, false, zero, true, lists and objects read as empty. White space
    // runs become one space, the ends are trimmed, the first 60 code points kept; fewer than 2 is
    // refused, and so is "@" or a run written like a phone number.
    CleanName clean_name(const web::Json& raw) const;

private:
    pcre2_real_code_8* phone_ = nullptr;
};

// Module state on the application context.
struct Landmarks {
    NameRules names;
};

// Compiles the name rules into the module state.
void load_landmarks(runtime::Context& ctx);

// The landmark record of one table row: id, name, kind (as stored), label and emoji of its kind
// (those of "other" for a kind that is no key), lat and lng at 6 decimals.
web::Json _row(const sql::Row& r);

// A point (latitude, longitude) in degrees.
using Hint = std::pair<double, double>;

// The visible landmarks whose search form holds every word of the query's, at most 100 read and
// scored (90 the whole form, 70 its beginning, 50 otherwise, less 0.3 a kilometre from the hint
// up to 25), best first with ties in the order read, cut to `limit`. Each match: name, kind (the
// label), lat and lng at 5 decimals, source "landmark". Creates the table when missing; reads
// only, on the caller's connection, and lets database errors through.
std::vector<web::Json> search_landmarks(sql::Db& db, std::string_view q, std::optional<Hint> hint = std::nullopt,
                                        std::size_t limit = 5);

web::Response list_landmarks(runtime::Context& ctx, web::Request& request);
web::Response add_landmark(runtime::Context& ctx, web::Request& request);
web::Response hide_landmark(runtime::Context& ctx, web::Request& request);

// Route group "landmarks" under /api: GET and POST /landmarks, DELETE /landmarks/<int:lid>.
web::RouteGroup landmarks_bp(runtime::Context& ctx);

}  // namespace canvass::roads::landmarks
