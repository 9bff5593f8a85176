// Many canvasser accounts from a list of names: usernames made from the names, one-time
// passwords shown once.
#include <set>

#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "runtime/context.h"
#include "hq/admin_ingest/roster.h"
#include "hq/field/canvasser_accounts.h"
#include "hq/field/frame.h"
#include "hq/planning/bulk.h"
#include "hq/planning/clean.h"
#include "platform/database/platform_db.h"

namespace canvass::store::planning {

using field::Deny;
using nlohmann::json;

namespace {

constexpr const char* kNoPeople =
    "Give the people to add: \"people\": [{\"full_name\": ...}] or \"text\" with one name per line.";
// Sent with a partly failed run too, since the accounts made before the failure have passwords to
// hand out.
constexpr const char* kNote =
    "These passwords are shown once and cannot be recovered. Hand them out now; a lost one can be reset.";
constexpr std::size_t kNameLen = 80;
// Limits the base only: a number added by people_claim comes on top, so a 30-character base can
// become a 32-character username such as base_2.
constexpr std::size_t kBaseLen = 30;

// The lines of a text, split at every line break (LF, CR, CR LF, VT, FF, U+001C-U+001E, U+0085,
// U+2028, U+2029).
std::vector<std::string> people_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t brk = 0;
        if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) brk = 1;
        else if (c == '\r') brk = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) brk = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            brk = 3;
        if (brk) {
            // A break directly after another one yields an empty line here; _people skips those.
            lines.push_back(std::move(cur));
            cur.clear();
            i += brk;
        } else {
            cur += text[i++];
        }
    }
    // Catches a last line without a break, while a closing break adds no empty line: "Ann\nBen"
    // and "Ann\nBen\n" both give two lines.
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

// The base of a username: lower-cased, runs of anything but a-z and 0-9 made one "_", the
// underscores at the ends removed, cut to 30; "canvasser" when nothing is left.
std::string people_base(const std::string& name) {
    const std::string low = core::unicode_lower(name);
    std::string out;
    bool run = false;
    // Works on bytes, so each byte of a non-ASCII letter falls into the current run: "José Núñez"
    // becomes "jos_n_ez".
    for (char ch : low) {
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
        if (keep) {
            out += ch;
            run = false;
        } else if (!run) {
            out += '_';
            run = true;
        }
    }
    const auto b = out.find_first_not_of('_');
    out = b == std::string::npos ? std::string() : out.substr(b, out.find_last_not_of('_') - b + 1);
    // The cut comes after the trimming, so a long name may still end in "_". Only ASCII is left by
    // now, so cutting at a byte cannot split a character.
    out = out.substr(0, kBaseLen);
    return out.empty() ? "canvasser" : out;
}

// The base itself when free, else base_2, base_3, ... the first not in `used`; taken into `used`.
std::string people_claim(const std::string& base, std::set<std::string>& used) {
    std::string candidate = base;
    // With "ann_lee" and "ann_lee_2" in `used`, the next "ann_lee" becomes "ann_lee_3".
    for (long n = 2; used.count(candidate); ++n) candidate = base + "_" + std::to_string(n);
    used.insert(candidate);
    return candidate;
}

// The result runs parallel to `names`, and earlier names get the lower numbers. Names later in the
// list see the claims of earlier ones through `used`, so two alike in one request never collide.
std::vector<std::string> people_claim_all(const std::vector<std::string>& names, std::set<std::string>& used) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(people_claim(people_base(n), used));
    return out;
}

// A snapshot that reserves nothing: another request can still take a name before the account is
// created, which canvassers_bulk handles when field::create throws Taken.
std::set<std::string> people_used(StationDB& db) {
    std::set<std::string> used;
    for (const Row& r : db.query("SELECT username FROM canvassers"))
        if (r[0].is_text()) used.insert(r[0].as_text());
    return used;
}

// The status and message a failure would have been answered with by the route group.
std::pair<int, std::string> people_failure(const std::exception& e) {
    if (auto* d = dynamic_cast<const Deny*>(&e)) return {d->code, d->what()};
    if (dynamic_cast<const StationSuspended*>(&e)) return {409, e.what()};
    if (dynamic_cast<const StationError*>(&e)) return {400, e.what()};
    if (dynamic_cast<const StationUnavailable*>(&e)) return {503, e.what()};
    if (auto sentence = platform_outage_answer(e, "field")) return {503, *sentence};
    // The exception's own text is kept out of this answer; the caller writes it to the log.
    return {500, "The server could not finish creating the accounts. Hand out the passwords shown, then add the "
                 "remaining people again."};
}

}  // namespace

// Reads "people" first and turns to "text" only when it is missing or null, so an empty "people"
// list is refused even if "text" holds names. The names come back cleaned, none empty and in the
// order given, which the usernames rely on.
std::vector<std::string> _people(const json& body) {
    json people;
    if (auto it = body.find("people"); it != body.end()) people = *it;
    if (people.is_null()) {
        if (auto t = body.find("text"); t != body.end() && t->is_string()) {
            people = json::array();
            for (const std::string& line : people_lines(t->get<std::string>())) {
                if (core::trim(line).empty()) continue;
                // Only the part before the first comma is the name: "Ann Lee, 0700" gives "Ann
                // Lee". A line that starts with a comma gives an empty name and is refused below.
                people.push_back(line.substr(0, line.find(',')));
            }
        }
    }
    if (!people.is_array() || people.empty()) throw Deny(kNoPeople, 400);
    if (people.size() > MAX_PEOPLE)
        throw Deny("At most " + std::to_string(MAX_PEOPLE) + " people at a time.", 413);
    std::vector<std::string> names;
    std::vector<std::size_t> empty;
    for (std::size_t i = 0; i < people.size(); ++i) {
        const json& el = people[i];
        json value = el;
        // An element may be an object with "full_name" or the bare name itself; an object without
        // that member becomes null, which cleans to "".
        if (el.is_object()) {
            auto f = el.find("full_name");
            value = f == el.end() ? json() : *f;
        }
        names.push_back(_clean(value, kNameLen));
        // Positions count from 1, and for "text" they count the lines that are not blank.
        if (names.back().empty()) empty.push_back(i + 1);
    }
    if (!empty.empty()) {
        std::string msg = "Every person needs a name; empty at position(s): ";
        // Names at most the first ten positions, which keeps the message short for a long list.
        for (std::size_t k = 0; k < empty.size() && k < 10; ++k) msg += (k ? ", " : "") + std::to_string(empty[k]);
        throw Deny(msg, 400);
    }
    return names;
}

std::vector<std::string> _usernames(StationDB& db, const std::vector<std::string>& names) {
    std::set<std::string> used = people_used(db);
    return people_claim_all(names, used);
}

// Checks the role, station and names before writing anything, then creates the accounts one at a
// time with no transaction around them. A failure midway therefore leaves the earlier accounts in
// place, and the answer must still deliver their passwords.
web::Response canvassers_bulk(runtime::Context& ctx, web::Request& request) {
    field::_need(request, {"admin"});
    const json body = field::_object_body(request);
    const BulkStation st = _station(ctx, request, body);
    const std::vector<std::string> names = _people(body);
    // Kept for the whole run, because the retry below needs every name already taken or planned.
    std::set<std::string> used = people_used(*st.db);
    const std::vector<std::string> usernames = people_claim_all(names, used);
    const auto pv = body.find("preview");
    // Returns before any password is drawn or account created. The usernames shown are a forecast:
    // the real request works them out again and may get others.
    if (pv != body.end() && core::truthy(*pv)) {
        json people = json::array();
        for (std::size_t i = 0; i < names.size(); ++i)
            people.push_back(json{{"full_name", names[i]}, {"username", usernames[i]}});
        return web::Response::json(
            200, json{{"ok", true}, {"created", false}, {"station", st.row.code}, {"people", std::move(people)}});
    }
    auto& reg = ctx.state<Registry>();
    json people = json::array();
    std::optional<std::pair<int, std::string>> failure;
    for (std::size_t i = 0; i < names.size() && !failure; ++i) {
        const std::string password = core::random_choice(_PW_CHARS, PW_LEN);
        std::string username = usernames[i];
        try {
            for (;;) {
                try {
                    field::create(reg, ctx.clock(), st.row, username, password, names[i],
                                  {.campaign_tid = st.row.campaign_tid});
                    break;
                } catch (const field::Taken&) {
                    // Someone took it since the usernames were read: the next free number.
                    used.insert(username);
                    // `used` also holds the names planned for people still to come, so the new one
                    // cannot clash with them. With ann_lee to ann_lee_3 planned and ann_lee_2 lost
                    // to someone else, the second person gets ann_lee_4 and keeps the same
                    // password.
                    username = people_claim(people_base(names[i]), used);
                }
            }
        } catch (const std::exception& e) {
            // With no account made yet there are no passwords to lose, so the error goes on to the
            // caller as it is. From the second person on it is turned into part of the answer
            // instead.
            if (people.empty()) throw;
            failure = people_failure(e);
            core::warning(std::string("bulk accounts stopped after ") + std::to_string(people.size()) +
                          " of " + std::to_string(names.size()) + " in station " + st.row.code + ": " + e.what());
            break;
        }
        // Reached only after a successful create, so the list holds no password without an
        // account.
        people.push_back(json{{"full_name", names[i]}, {"username", username}, {"password", password}});
    }
    // Runs after a partial failure as well, since those accounts exist. An error here is only
    // logged: failing the request now would lose the passwords.
    try {
        admin_ingest::replicate_roster(ctx, st.row);
    } catch (const std::exception& e) {
        ctx.log_every().warning("bulk:roster:" + st.row.station_tid,
                                std::string("the new roster waits for the admin copy's next run: ") + e.what());
    }
    json out;
    int status = 201;
    if (failure) {
        // The failure's status is sent, yet the body carries "created" and the people made so far,
        // so a client must read it on an error too.
        status = failure->first;
        out = json{{"error", failure->second}, {"created", true}, {"station", st.row.code}, {"people", std::move(people)},
                   {"note", kNote}};
    } else {
        out = json{{"ok", true}, {"created", true}, {"station", st.row.code}, {"people", std::move(people)},
                   {"note", kNote}};
    }
    auto resp = web::Response::json(status, out);
    // The body holds passwords in plain text, so browsers and proxies are told not to store it.
    resp.headers.set("Cache-Control", "no-store");
    return resp;
}

}  // namespace canvass::store::planning
