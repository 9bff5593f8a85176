// Feeds arbitrary answers of the voting system's region calls to the gathering of the region
// lists and the load into `regions`, as POST /api/admin/regions/sync runs them. Input: the
// answers one a line, handed out in the order the calls are made (the county list first); a
// call past the last line fails as an unreachable service does.
// Every call must stay under the base address with one query member; the lists gathered must
// pass the load's parent tests; a failed load must leave the previous list in place; a loaded
// one must hold every record with its parent; no failure's text may show the base's password;
// the route's answer must be JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "regions/lookups.h"
#include "regions/reference_load.h"
#include "regions/regions.h"
#include "sql/db.h"

using namespace canvass;

namespace {

constexpr std::string_view kBase = "http://sync:s3cret@urnwell.test:3000/";
constexpr std::string_view kBaseBare = "http://sync:s3cret@urnwell.test:3000";

struct Unreachable : std::runtime_error {
    Unreachable() : std::runtime_error("Could not connect to server") {}
};

sql::Db& scratch() {
    static sql::Db db = [] {
        auto d = sql::Db::open(":memory:", sql::OpenOptions{.foreign_keys = false});
        regions::create_regions_table(d);
        d.commit();
        return d;
    }();
    return db;
}

long long count(sql::Db& db, const char* query) { return db.one(query).value()[std::size_t{0}].as_int(); }

// The one query member of a call: what follows "?<name>=" must not reach further into the URL.
void check_url(const std::string& url, std::size_t calls) {
    if (url.rfind(kBaseBare, 0) != 0) std::abort();
    const std::string_view rest = std::string_view(url).substr(kBaseBare.size());
    if (calls == 0) {
        if (rest != "/regions/counties") std::abort();
        return;
    }
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) std::abort();
    const std::string_view path = rest.substr(0, eq + 1);
    if (path != "/regions/constituencies?county_code=" && path != "/regions/wards?constituency_code=") std::abort();
    if (rest.substr(eq + 1).find_first_of("&#? +") != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> answers;
    for (std::size_t at = 0; at <= input.size();) {
        const auto nl = input.find('\n', at);
        const auto end = nl == std::string_view::npos ? input.size() : nl;
        answers.push_back(input.substr(at, end - at));
        at = end + 1;
    }

    std::size_t calls = 0;
    const regions::JsonGetter get = [&](const std::string& url) -> regions::Json {
        check_url(url, calls);
        if (calls >= answers.size()) throw Unreachable();
        core::HttpResponse response;
        response.status = 200;
        response.body = std::string(answers[calls++]);
        auto parsed = response.json();
        if (!parsed) throw std::runtime_error("the answer is not JSON");
        return *parsed;
    };

    auto& db = scratch();
    db.execute("DELETE FROM regions");
    db.execute("INSERT INTO regions VALUES('county','099','Previous',NULL)");
    db.commit();

    std::string why;
    try {
        const auto lists = regions::fetch_from_urnwell(std::string(kBase), get);
        try {
            const auto [counties, constituencies, wards] =
                regions::load_reference(db, lists.counties, lists.constituencies, lists.wards);
            if (counties != lists.counties.size() || constituencies != lists.constituencies.size() ||
                wards != lists.wards.size()) {
                std::abort();
            }
            if (count(db, "SELECT count(*) FROM regions WHERE level='county'") != static_cast<long long>(counties) ||
                count(db, "SELECT count(*) FROM regions WHERE level='constituency'") !=
                    static_cast<long long>(constituencies) ||
                count(db, "SELECT count(*) FROM regions WHERE level='ward'") != static_cast<long long>(wards)) {
                std::abort();
            }
            // Every parent named is loaded.
            if (count(db, "SELECT count(*) FROM regions c WHERE level<>'county' AND NOT EXISTS (SELECT 1 FROM "
                          "regions p WHERE p.level = CASE c.level WHEN 'ward' THEN 'constituency' ELSE 'county' "
                          "END AND p.code = c.parent_code)") != 0) {
                std::abort();
            }
            (void)web::Response::json(200, {{"counties", counties},
                                            {"constituencies", constituencies},
                                            {"wards", wards},
                                            {"source", regions::url_for_display(std::string(kBase))}});
        } catch (const sql::Error& e) {
            why = e.what();
        } catch (const std::runtime_error& e) {
            why = e.what();
            // Every parent code of gathered lists was copied from a gathered parent.
            if (why.find("names an unknown") != std::string::npos) std::abort();
        }
    } catch (const Unreachable& e) {
        why = e.what();
    } catch (const std::exception& e) {
        why = e.what();
        if (why.find("s3cret") != std::string::npos) std::abort();
    }
    if (db.in_transaction()) std::abort();
    if (!why.empty()) {
        // A failed load keeps the previous list whole.
        if (count(db, "SELECT count(*) FROM regions") != 1 ||
            count(db, "SELECT count(*) FROM regions WHERE code='099' AND name='Previous'") != 1) {
            std::abort();
        }
        (void)regions::_err("Could not load regions from Urnwell: " + why, 502);
    }
    return 0;
}
