/*
 * Fills the `regions` table from another service's JSON answers. fetch_from_urnwell walks the tree
 * from counties to constituencies to wards, stamping each item with the parent code it was asked
 * for by, and load_reference checks those links and then swaps the whole table in one transaction.
 * sync_from_urnwell runs the two in that order, so the network calls are over before the write
 * lock is taken. Failures travel as exceptions up to the route, which turns them into a 502 answer
 * with the base URL's userinfo removed.
 */
#include "regions/reference_load.h"

#include <set>
#include <stdexcept>

#include "core/http_client.h"
#include "core/settings.h"
#include "core/url.h"
#include "regions/lookups.h"
#include "regions/regions.h"

namespace canvass::regions {
namespace {

// The result refers into `record`, so the record must outlive it. A null value still counts as
// present; only an absent key raises.
const Json& member(const Json& record, const char* key, const char* what) {
    if (!record.is_object()) throw std::runtime_error(std::string("a ") + what + " record is not an object");
    auto it = record.find(key);
    if (it == record.end()) throw std::runtime_error(std::string("a ") + what + " record has no " + key);
    return *it;
}

// A record value as the database takes it: text stays text, numbers stay numbers, null stays
// null (and fails the NOT NULL columns), anything else goes in as its JSON text.
sql::Value column_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return sql::Value();
        case Json::value_t::string: return sql::Value(v.get<std::string>());
        case Json::value_t::boolean: return sql::Value(v.get<bool>());
        case Json::value_t::number_integer: return sql::Value(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return sql::Value(v.get<std::uint64_t>());
        case Json::value_t::number_float: return sql::Value(v.get<double>());
        default: return sql::Value(v.dump());
    }
}

const Json& as_list(const Json& list, const char* what) {
    if (!list.is_array()) throw std::runtime_error(std::string("the ") + what + " list is not a list");
    return list;
}

// A parent code as a query value: a code holding '&', '#', '+' or a blank cannot change the
// call; plain codes go out as they are.
std::string query_value(const Json& code) {
    // A code that arrives as a number is sent as its JSON text, so 47 goes out as "47".
    return core::percent_encode(code.is_string() ? code.get<std::string>() : code.dump());
}

const Json& items_of(const Json& answer, const std::string& url) {
    if (!answer.is_array()) throw std::runtime_error("the answer to " + url_for_display(url) + " is not a list");
    return answer;
}

// Sets the parent code even when the item carries one of its own, so the stored link is always the
// parent that was asked about.
Json copy_with(const Json& item, const char* key, const Json& parent_code) {
    if (!item.is_object()) throw std::runtime_error("an item of a region answer is not an object");
    Json copy = item;
    copy[key] = parent_code;
    return copy;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
    // An empty search text is found at every position and the loop would not end; userinfo_of
    // gives "" for a URL without userinfo, so this case is common. The search resumes after the
    // inserted text, which is therefore not scanned again.
    if (what.empty()) return;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
        text.replace(pos, what.size(), with);
    }
}

// The userinfo of a URL with its "@", or "" when it has none.
std::string userinfo_of(const std::string& url) {
    const auto scheme_end = url.find("://");
    const auto start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) return "";
    return url.substr(start, at + 1 - start);
}

}  // namespace

std::string url_for_display(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    replace_all(out, userinfo_of(out), "");
    return out;
}

std::tuple<std::size_t, std::size_t, std::size_t> load_reference(sql::Db& db, const Json& counties,
                                                                  const Json& constituencies, const Json& wards) {
    as_list(counties, "county");
    as_list(constituencies, "constituency");
    as_list(wards, "ward");
    // Codes are compared as JSON values, so a parent code sent as the number 1 does not match a
    // code sent as the text "1".
    std::set<Json> county_codes, constituency_codes;
    // A code repeated within a level passes these checks, because the set keeps one copy; the
    // primary key on (level, code) is what refuses the second insert.
    for (const auto& c : counties) county_codes.insert(member(c, "code", "county"));
    for (const auto& c : constituencies) constituency_codes.insert(member(c, "code", "constituency"));
    for (const auto& c : constituencies) {
        if (!county_codes.count(member(c, "county_code", "constituency"))) {
            throw std::runtime_error("a constituency names an unknown county");
        }
    }
    for (const auto& w : wards) {
        if (!constituency_codes.count(member(w, "constituency_code", "ward"))) {
            throw std::runtime_error("a ward names an unknown constituency");
        }
    }
    // Nothing is written before here. The write lock is taken before the deletion, so readers
    // see the old list or the new one, and a failure leaves the old one.
    db.begin_immediate();
    try {
        db.execute("DELETE FROM regions");
        for (const auto& c : counties) {
            // The values are positional and rely on the table's column order: level, code, name,
            // parent_code. A county has no parent, hence the NULL.
            db.execute("INSERT INTO regions VALUES('county',?,?,NULL)",
                       {column_value(member(c, "code", "county")), column_value(member(c, "name", "county"))});
        }
        for (const auto& c : constituencies) {
            db.execute("INSERT INTO regions VALUES('constituency',?,?,?)",
                       {column_value(member(c, "code", "constituency")),
                        column_value(member(c, "name", "constituency")),
                        column_value(member(c, "county_code", "constituency"))});
        }
        for (const auto& w : wards) {
            db.execute("INSERT INTO regions VALUES('ward',?,?,?)",
                       {column_value(member(w, "code", "ward")), column_value(member(w, "name", "ward")),
                        column_value(member(w, "constituency_code", "ward"))});
        }
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
    return {counties.size(), constituencies.size(), wards.size()};
}

Json urnwell_get(const std::string& url) {
    core::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = 20.0;
    request.connect_timeout = 20.0;
    core::HttpResponse response;
    try {
        response = core::http_call(request);
    } catch (const core::HttpClientError& e) {
        std::string text = e.what();
        // Keeps userinfo out of the error should the client's message quote the URL.
        replace_all(text, userinfo_of(url), "");
        throw std::runtime_error(text);
    }
    // An error status with a JSON body comes back as an ordinary value; it is the array checks in
    // fetch_from_urnwell that turn such an object away.
    auto parsed = response.json();
    if (!parsed) throw std::runtime_error("the answer to " + url_for_display(url) + " is not JSON");
    return *parsed;
}

RegionLists fetch_from_urnwell(const std::string& base_in, const JsonGetter& get) {
    std::string base = base_in;
    while (!base.empty() && base.back() == '/') base.pop_back();
    RegionLists out;
    out.counties = get(base + "/regions/counties");
    // An empty county list with no constituencies or wards would pass load_reference's checks and
    // leave the table empty, so it is stopped here. Empty constituency or ward answers are
    // accepted.
    if (!out.counties.is_array() || out.counties.empty()) {
        throw std::runtime_error("Urnwell returned no counties (is kenya_counties loaded?)");
    }
    out.constituencies = Json::array();
    out.wards = Json::array();
    // One call is made for the counties, one per county and one per constituency: 2 counties with
    // 3 constituencies each take 1 + 2 + 6 = 9 calls. Any failed call abandons the whole
    // gathering.
    for (const auto& county : out.counties) {
        const Json& county_code = member(county, "code", "county");
        const std::string cons_url = base + "/regions/constituencies?county_code=" + query_value(county_code);
        // The answer is kept in a named variable because items_of returns a reference to its
        // argument, which has to live through the loop.
        const Json cons_answer = get(cons_url);
        for (const auto& item : items_of(cons_answer, cons_url)) {
            Json cons = copy_with(item, "county_code", county_code);
            // cons_code refers into the local `cons`; push_back stores a copy, so the reference
            // stays good for the ward calls below.
            const Json& cons_code = member(cons, "code", "constituency");
            out.constituencies.push_back(cons);
            const std::string ward_url = base + "/regions/wards?constituency_code=" + query_value(cons_code);
            const Json ward_answer = get(ward_url);
            for (const auto& w : items_of(ward_answer, ward_url)) {
                out.wards.push_back(copy_with(w, "constituency_code", cons_code));
            }
        }
    }
    return out;
}

web::Response sync_from_urnwell(runtime::Context& ctx, web::Request& request) {
    if (!_me(request).second) return _err("Admin only", 403);
    const std::string base = core::urnwell_url_setting();
    auto db = _db(ctx.db_path());
    try {
        const auto lists = fetch_from_urnwell(base);
        const auto [counties, constituencies, wards] =
            load_reference(db, lists.counties, lists.constituencies, lists.wards);
        return web::Response::json(200, {{"counties", counties},
                                         {"constituencies", constituencies},
                                         {"wards", wards},
                                         {"source", url_for_display(base)}});
    } catch (const std::exception& e) {
        db.close();
        std::string why = e.what();
        replace_all(why, userinfo_of(base), "");
        return _err("Could not load regions from Urnwell: " + why, 502);
    }
}

}  // namespace canvass::regions
