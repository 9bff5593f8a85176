// Poll creation with its mirror at the voting system, and the links of polls to campaigns.
#include "voting/polls.h"

#include <ctime>

#include "core/json_text.h"
#include "core/text.h"
#include "sql/row_json.h"
#include "voting/routes.h"
#include "voting/urnwell.h"

namespace canvass::voting {
namespace {

// Reads n ASCII digits at position at, building the number from the left: "2024" goes 2, 20, 202,
// 2024. The bounds test comes first, and out is written only when all n characters were digits, so
// a false return leaves it as it was.
bool read_digits(const std::string& s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// The century rule is what the second half is for: 1900 is no leap year, 2000 is one, 2024 is one
// by the first half.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table directly.
int month_days(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// The poll-definition member checks: a member of the wrong type is refused before anything is stored.
struct DefinitionError {
    // Goes out unchanged as the text of the 400 answer.
    std::string message;
};

// An absent key passes, but an explicit null is refused, because null is not a text. The where
// prefix names the place, as in "candidates[0]." before "name".
void need_text(const OrderedJson& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it != obj.end() && !it->is_string())
        throw DefinitionError{where + key + " must be a text: send the poll definition again with it as one."};
}

// Relies on need_text having checked the same key before: get<std::string>() throws on any other
// type. The default stands in for an absent key only, so a member sent as "" stays empty.
std::string text_member(const OrderedJson& obj, const char* key, const std::string& def) {
    auto it = obj.find(key);
    return it == obj.end() ? def : it->get<std::string>();
}

}  // namespace

// Strips one trailing Z, checks the shape by fixed positions, checks the ranges, then lets the C
// library count the seconds. For example "1970-01-02T00:00Z" loses its Z, has 16 characters, gives
// 86400 seconds and returns 86400000.
std::int64_t _iso_to_ms(const std::string& dt_str) {
    const auto fail = [&]() { return TimeFormError("Cannot parse datetime: '" + dt_str + "'"); };
    std::string s = dt_str;
    const bool utc = !s.empty() && s.back() == 'Z';
    if (utc) s.pop_back();
    // YYYY-MM-DD, then T or a space, then HH:MM and optionally :SS.
    if (s.size() != 16 && s.size() != 19) throw fail();
    // The 16-character form carries no seconds, so second needs its starting value of 0.
    int year, month, day, hour, minute, second = 0;
    // The length test above makes these fixed indexes valid for both accepted lengths.
    if (!read_digits(s, 0, 4, year) || s[4] != '-' || !read_digits(s, 5, 2, month) || s[7] != '-' ||
        !read_digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != ' ') || !read_digits(s, 11, 2, hour) ||
        s[13] != ':' || !read_digits(s, 14, 2, minute))
        throw fail();
    if (s.size() == 19 && (s[16] != ':' || !read_digits(s, 17, 2, second))) throw fail();
    // The ranges are checked here because timegm and mktime do not refuse odd dates but carry them
    // over: 31 April would quietly become 1 May. The month tests must stand before month_days,
    // which indexes its table by month.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        throw fail();
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out for itself whether daylight saving time applies at
    // that local time.
    tm.tm_isdst = -1;
    const std::time_t t = utc ? timegm(&tm) : mktime(&tm);
    // The value -1 means failure, yet it is also the true count for 1969-12-31T23:59:59Z. A UTC
    // time in 1969 is therefore let through, while any other -1 is refused.
    if (t == static_cast<std::time_t>(-1) && !(utc && year == 1969)) throw fail();
    return static_cast<std::int64_t>(t) * 1000;
}

// Stores the poll and its candidates locally, commits, and then tries to create the same poll at
// the voting system. The local poll is the lasting result: a failed mirror is reported in the
// answer and does not undo it.
web::Response create_poll(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request)) return web::Response::error(403, "Admin required");
    const OrderedJson data = body_lenient_ordered(request);
    try {
        // All type checks run before a connection is opened, so a refused definition leaves no row
        // behind. poll_config, required and options are not checked and may hold any JSON value.
        for (const char* key : {"title", "lasts_from", "lasts_until", "poll_type"}) need_text(data, key, "");
        if (auto it = data.find("candidates"); it != data.end()) {
            if (!it->is_array())
                throw DefinitionError{"candidates must be a list: send the poll definition again with it as one."};
            for (std::size_t i = 0; i < it->size(); ++i) {
                const auto& c = (*it)[i];
                const std::string where = "candidates[" + std::to_string(i) + "]";
                if (!c.is_object())
                    throw DefinitionError{where + " must be an object: send each candidate as one."};
                need_text(c, "name", where + ".");
                need_text(c, "question_type", where + ".");
                // 1.0, true and null are refused as well, since none of them is an integer in JSON
                // terms here. The get<std::int64_t>() further down counts on this check.
                if (auto ord = c.find("ord"); ord != c.end() && !ord->is_number_integer())
                    throw DefinitionError{where + ".ord must be a whole number: send the poll definition again with it as one."};
            }
        }
    } catch (const DefinitionError& e) {
        return web::Response::error(400, e.message);
    }
    const std::string title = core::trim(text_member(data, "title", ""));
    const std::string lasts_from = text_member(data, "lasts_from", "");
    const std::string lasts_until = text_member(data, "lasts_until", "");
    const std::string poll_type = text_member(data, "poll_type", "election");
    // data is const, and operator[] on a const JSON object needs the key to exist, hence the
    // contains test before each such read.
    const OrderedJson candidates = data.contains("candidates") ? data["candidates"] : OrderedJson::array();
    const OrderedJson poll_config = data.contains("poll_config") ? data["poll_config"] : OrderedJson::object();
    // The times are tested only for being present. Their form is first read for the mirror, after
    // the commit, so a time in another form is stored as sent and its error comes back as
    // urnwell_error.
    if (title.empty() || lasts_from.empty() || lasts_until.empty())
        return web::Response::error(400, "title, lasts_from, lasts_until required");

    auto db = get_db(ctx);
    // The poll row and its candidate rows go into one transaction, so other connections see the
    // whole poll or none of it.
    db.begin_immediate();
    const auto poll_id =
        db.execute("INSERT INTO poll (title, lasts_from, lasts_until, secretkey, votes, poll_type, poll_config) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)",
                   {title, lasts_from, lasts_until, sql::Blob{}, sql::Blob{}, poll_type, core::py_dumps(poll_config)})
            .lastrowid;
    // Gathers the candidates for the mirror while the rows are written, so both sides get the same
    // names, types and options after defaults.
    OrderedJson contacts = OrderedJson::array();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        const std::string name = text_member(c, "name", "Item " + std::to_string(i + 1));
        // The default order counts from 0 and the default name from 1: a third candidate with
        // neither becomes "Item 3" with ord 2.
        const std::int64_t ord = c.contains("ord") ? c["ord"].get<std::int64_t>() : static_cast<std::int64_t>(i);
        const std::string question_type = text_member(c, "question_type", "choice");
        // An absent required means true. The table gets 1 or 0 by truthiness, while the mirror
        // gets the value as it was sent.
        const OrderedJson required = c.contains("required") ? c["required"] : OrderedJson(true);
        const OrderedJson options = c.contains("options") ? c["options"] : OrderedJson::array();
        db.execute("INSERT INTO candidate (name, ord, poll, question_type, required, options) VALUES (?, ?, ?, ?, ?, ?)",
                   {name, ord, poll_id, question_type, core::truthy(required) ? 1 : 0, core::py_dumps(options)});
        OrderedJson contact;
        contact["name"] = name;
        contact["question_type"] = question_type;
        contact["required"] = required;
        contact["options"] = options;
        contacts.push_back(std::move(contact));
    }
    // Committed and closed before the network call, so a slow voting system does not hold the
    // database's write lock.
    db.commit();
    db.close();

    Json urnwell_poll_id;
    Json urnwell_error;
    try {
        // Both times are converted before the request is built. If either cannot be read,
        // TimeFormError goes to the handler below and nothing is sent.
        const auto start = _iso_to_ms(lasts_from);
        const auto end = _iso_to_ms(lasts_until);
        OrderedJson mirror;
        mirror["title"] = title;
        mirror["poll_type"] = poll_type;
        mirror["poll_config"] = poll_config;
        mirror["startTime"] = start;
        mirror["endTime"] = end;
        mirror["contacts"] = contacts;
        const auto answer = _try_urnwell(ctx, "POST", "/create-poll", _urnwell_session_cookie(request), mirror);
        // A good status without an id does not count as synced, because there would be nothing to
        // store in the poll row.
        if (answer.ok && answer.has("id")) {
            urnwell_poll_id = answer.data["id"];
            // The first connection is closed by now, and the voting system's id is known only
            // after its answer, so this is a second, separate write.
            auto update = get_db(ctx);
            update.execute("UPDATE poll SET urnwell_poll_id=? WHERE id=?", {bound(urnwell_poll_id), poll_id});
            update.commit();
            update.close();
        } else {
            urnwell_error = answer.value();
        }
    } catch (const std::exception& e) {
        // The poll is already committed at this point, so the error becomes part of a normal
        // answer instead of failing the request.
        urnwell_error = e.what();
    }
    // ok speaks for the local poll alone; urnwell_synced says whether the voting system returned
    // an id.
    return web::Response::json(Json{{"ok", true},
                                    {"poll_id", poll_id},
                                    {"urnwell_poll_id", urnwell_poll_id},
                                    {"urnwell_synced", !urnwell_poll_id.is_null()},
                                    {"urnwell_error", urnwell_error}});
}

// Looks the poll up itself, but leaves an unknown campaign and a repeated link to the table's
// constraints, whose errors it turns into 404 and 409.
web::Response link_poll_to_campaign(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request)) return web::Response::error(403, "Admin required");
    const Json data = body_lenient(request);
    const Json campaign_id = data.value("campaign_id", Json());
    const Json poll_id = data.value("poll_id", Json());
    Json label = data.value("label", Json(""));
    // The default given to value() covers an absent key only; an explicit null has to be replaced
    // here.
    if (label.is_null()) label = "";
    if (!core::truthy(campaign_id) || !core::truthy(poll_id))
        return web::Response::error(400, "campaign_id and poll_id required");

    auto db = get_db(ctx);
    auto poll = db.one("SELECT id, urnwell_poll_id FROM poll WHERE id=?", {bound(poll_id)});
    if (!poll) {
        db.close();
        return web::Response::error(404, "Poll " + shown(poll_id) + " not found");
    }
    try {
        // The voting system's id is copied from the poll row as it stands now, so linking a poll
        // that was never mirrored stores null.
        db.execute("INSERT INTO campaign_polls (campaign_id, poll_id, urnwell_poll_id, label) VALUES (?, ?, ?, ?)",
                   {bound(campaign_id), (*poll)["id"], (*poll)["urnwell_poll_id"], bound(label)});
        db.commit();
    } catch (const sql::Error& e) {
        db.close();
        // The connection is closed before the error is sorted, which covers both answers and the
        // rethrow. A foreign key error is read as a missing campaign because the poll was found
        // just above.
        if (e.kind == sql::ErrorKind::unique) return web::Response::error(409, "Poll already linked to this campaign");
        if (e.kind == sql::ErrorKind::foreign_key)
            return web::Response::error(404, "Campaign " + shown(campaign_id) + " not found");
        throw;
    }
    db.close();
    return web::Response::json(Json{{"ok", true}});
}

// Removes the link row and leaves the poll itself. The answer is ok even when no row matched or
// the path gave no id, so repeating the call does no harm.
web::Response unlink_poll(runtime::Context& ctx, web::Request& request) {
    if (!_is_admin(request)) return web::Response::error(403, "Admin required");
    if (const auto link_id = path_id(request, "link_id")) {
        auto db = get_db(ctx);
        db.execute("DELETE FROM campaign_polls WHERE id=?", {*link_id});
        db.commit();
        db.close();
    }
    return web::Response::json(Json{{"ok", true}});
}

}  // namespace canvass::voting
