// The import routes through the field group: the body's refusals, the import key, walklist
// names, what a commit writes, its refusal when repeated, its resumption after a failure, the
// guard between two commits of one file, and a station at the hosted provider.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "core/timefmt.h"
#include "fakes/fake_pipeline.h"
#include "geo/geo.h"
#include "hq/field/frame.h"
#include "hq/field/knocks.h"
#include "hq/planning/imports.h"
#include "hq/field/field_fixture.h"
#include "support/sessions.h"
#include "support/ward_geojson.h"
#include "web/test_client.h"

namespace canvass::store::planning {
namespace {

using web::Json;

// n doors in a small grid north of Nairobi's centre, two voters each, the last `unlocated` without a position.
std::string doors_csv(int n, int unlocated = 0) {
    // Each door gives two rows, the second with an empty age, so n doors are 2n rows and 2n
    // voters.
    std::string s = "street,lat,lng,name,age\n";
    for (int i = 0; i < n; ++i) {
        const std::string st = "Road " + std::to_string(i);
        // With n = 12 and unlocated = 2, doors 10 and 11 take this branch: their lat and lng
        // fields stay empty but the columns remain, so the rows still line up with the header.
        if (i >= n - unlocated) {
            s += st + ",,,A" + std::to_string(i) + ",30\n" + st + ",,,B" + std::to_string(i) + ",\n";
            continue;
        }
        // Ten doors share a longitude, then the next column begins: door 13 lies at -1.28 + 3 *
        // 0.0011 = -1.2767 and 36.81 + 1 * 0.0013 = 36.8113. No two doors share a position.
        const std::string lat = std::to_string(-1.28 + (i % 10) * 0.0011), lng = std::to_string(36.81 + (i / 10) * 0.0013);
        s += st + "," + lat + "," + lng + ",A" + std::to_string(i) + ",30\n" + st + "," + lat + "," + lng + ",B" +
             std::to_string(i) + ",\n";
    }
    return s;
}

// One application context of headquarters with the field group and the import routes, on the
// fixture's platform database and station files.
struct Hq {
    // Both references are borrowed: the fixture and the context have to outlive this object.
    field::FieldDb& f;
    runtime::Context& ctx;
    // Declared before the client, which is built from it; members are initialised in this order.
    web::App app{"hq", [] {
                     web::AppSettings s;
                     s.secret_key = "import test key";
                     return s;
                 }()};
    web::TestClient client{app};
    // Counts the calls of the admin copy's kick. Atomic because commits also run on two threads at
    // once in the test of concurrent commits.
    std::atomic<int> kicks{0};
    Hq(field::FieldDb& f, runtime::Context& ctx) : f(f), ctx(ctx) {
        geo::load_geo(ctx);
        web::RouteGroup bp = field::make_field_bp(ctx);
        add_import_routes(bp, ctx);
        app.register_group(bp);
        // The real kick is replaced by a counter, so a test can tell how often a commit asked for
        // the admin copy. The lambda keeps `this`, so the object must stay at its address while
        // the context can still call it.
        field::admin_copy_slot(ctx).kick = [this](const StationRow&) { ++kicks; };
        as_admin();
    }
    // The admin_tid set here is what a commit stores as created_by in its imports row.
    void as_admin() { testing::set_session(client, {{"role", "admin"}, {"admin_tid", "admin_1"}}); }
    web::TestResponse post(const std::string& route, const Json& body) { return client.post("/api/v2/imports/" + route, body); }
};

// The fixture for every test here: four stations whose differences matter (one without a ward
// code, one with, one whose name has no letter or digit, one suspended) and one application logged
// in as admin.
struct ImportRoutes : field::FieldDb {
    // A pointer, because the application can be built only in SetUp, once the context has its
    // platform and the stations exist.
    std::unique_ptr<Hq> hq;
    void SetUp() override {
        FieldDb::SetUp();
        ctx.platform = platform;
        add("station_M", "STM", "St. Mary's Primary", "c1", "k1", "", "campaign_1");
        add("station_W", "W7", "Ward Seven", "c1", "k1", "0007");
        // Nothing of this name can be used in a walklist name, so the default names fall back to
        // the station's code: QQ_Import_1.
        add("station_Q", "QQ", "!!! ???");
        add("station_S", "SUS", "Suspended", "", "", "", std::nullopt, "suspended");
        hq = std::make_unique<Hq>(*this, ctx);
    }
    // Fields in `more` are set last and so replace the defaults: passing a "station" there
    // overrides STM, which is how the unknown and suspended stations are sent.
    Json body(const std::string& csv, Json more = Json::object()) {
        Json b{{"station", "STM"}, {"csv", csv}};
        for (auto& [k, v] : more.items()) b[k] = v;
        return b;
    }
    // The result is dereferenced unchecked, so the query has to return a row; COUNT and MAX
    // without GROUP BY always do.
    long n(const std::string& code, const std::string& sql) { return db(code)->scalar(sql)->as_int(); }
};

// Some cases carry two faults at once, and the error they get fixes the order of the checks: a
// missing csv is reported before a missing station, and so is a file that is too large.
TEST_F(ImportRoutes, TheBodyIsCheckedInItsOrder) {
    // Thirteen doors tell the sizes apart: the default of 40 gives one walklist, 12 gives two (12
    // and 1), and 5 gives three (5, 5 and 3).
    const std::string csv13 = doors_csv(13);
    const std::string big(MAX_BYTES, 'a');
    struct Case {
        std::string name;
        Json body;
        int status;
        std::string error;  // or, for a 200, the number of walklists as text
    };
    // Empty values of any JSON type (null, 0, false, "", []) mean the default size. A text is
    // trimmed and must be a whole number, while a JSON number is cut: 12.9 becomes 12, hence two
    // walklists, where rounding to 13 would give one. The value true passes as a number and fails
    // only the range. The limits 5 and 300 are themselves allowed.
    const std::vector<Case> cases = {
        {"nothing", Json::object(), 400, "Send the file's text as \"csv\"."},
        {"a number as csv", {{"csv", 5}, {"station", "STM"}}, 400, "Send the file's text as \"csv\"."},
        {"a blank csv", {{"csv", " \r\n\t"}, {"station", "STM"}}, 400, "Send the file's text as \"csv\"."},
        {"not an object", Json::array({1}), 400, "Send the request as a JSON object."},
        {"8388608 bytes pass the size test", {{"csv", big}}, 400, "Name an existing polling station."},
        {"one byte more", {{"csv", big + "a"}}, 413, "File too large (8 MB limit). Split it by ward."},
        {"size absent", body(csv13), 200, "1"},
        {"size null", body(csv13, {{"doors_per_walklist", nullptr}}), 200, "1"},
        {"size 0", body(csv13, {{"doors_per_walklist", 0}}), 200, "1"},
        {"size false", body(csv13, {{"doors_per_walklist", false}}), 200, "1"},
        {"size empty text", body(csv13, {{"doors_per_walklist", ""}}), 200, "1"},
        {"size empty list", body(csv13, {{"doors_per_walklist", Json::array()}}), 200, "1"},
        {"size \"12\"", body(csv13, {{"doors_per_walklist", " 12 "}}), 200, "2"},
        {"size 12.9", body(csv13, {{"doors_per_walklist", 12.9}}), 200, "2"},
        {"size 5", body(csv13, {{"doors_per_walklist", 5}}), 200, "3"},
        {"size 300", body(csv13, {{"doors_per_walklist", 300}}), 200, "1"},
        {"size \"12.5\"", body(csv13, {{"doors_per_walklist", "12.5"}}), 400, "doors_per_walklist must be a whole number"},
        {"size true", body(csv13, {{"doors_per_walklist", true}}), 400, "doors_per_walklist must be between 5 and 300"},
        {"size 4", body(csv13, {{"doors_per_walklist", 4}}), 400, "doors_per_walklist must be between 5 and 300"},
        {"size 301", body(csv13, {{"doors_per_walklist", 301}}), 400, "doors_per_walklist must be between 5 and 300"},
        {"no station", {{"csv", csv13}}, 400, "Name an existing polling station."},
        {"an unknown station", body(csv13, {{"station", "NOPE"}}), 404, "Name an existing polling station."},
        {"a suspended station", body(csv13, {{"station", "SUS"}}), 409, "That polling station is suspended."},
        {"a refusal of the parser", body("name\nx\n"), 400,
         "The first row must be a header with a 'street' (or address/plot) column. Found: name"},
        {"no usable door", body("street\n\n"), 400, "No usable doors in the file."},
    };
    for (const auto& c : cases) {
        // Names the case in every failure message below, since all cases share the same lines.
        SCOPED_TRACE(c.name);
        // Both routes read the body alike; the 8 MiB bodies, slow to decode, go through one.
        const bool big_body = c.body.is_object() && c.body.contains("csv") && c.body["csv"].is_string() &&
                              c.body["csv"].get_ref<const std::string&>().size() >= MAX_BYTES;
        for (const char* route : {"preview", "commit"}) {
            // Accepted bodies go through the preview alone: a commit would answer 201 rather than
            // 200 and write walklists, and the count of zero after the loop would no longer hold.
            if ((c.status == 200 || big_body) && std::string(route) == "commit") continue;
            const auto r = hq->post(route, c.body);
            ASSERT_EQ(r.status, c.status) << route << " " << r.body.substr(0, 300);
            if (c.status == 200) EXPECT_EQ(std::to_string(r.json()["walklists"].size()), c.error);
            else EXPECT_EQ(r.json()["error"], c.error) << route;
        }
    }
    // Neither a refused commit nor an accepted preview may leave a walklist behind or wake the
    // admin copy.
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM walklists"), 0);
    EXPECT_EQ(hq->kicks, 0);
    // Only admins.
    testing::set_session(hq->client, {{"role", "canvasser"}});
    EXPECT_EQ(hq->post("commit", body(csv13)).status, 403);
    // Without a session the answer is 401, not logged in; the canvasser above was logged in with
    // the wrong role and got 403.
    hq->client.clear_cookies();
    EXPECT_EQ(hq->post("preview", body(csv13)).status, 401);
}

// The key decides whether a file counts as already imported. It has to survive a file being saved
// again by another program, yet change with everything that alters the result: the station's text,
// the size, the name prefix and the final flag.
TEST_F(ImportRoutes, TheKeyIgnoresLineEndsMarksAndTrailingBlanks) {
    StationRow r;
    r.station_tid = "station_BarsZThreeAAAAAAAAAAAA";
    const std::string text = "street,lat,lng,name\nMoi Ave,-1.28,36.82,Wanjik\xC5\xA9";
    // A fixed value, not one computed by the code under test. Keys are stored in the imports table
    // and their first 16 characters in walklist notes, so a change in how they are made would
    // leave earlier imports unrecognised.
    const std::string want = "edc383ac95198c5a6ecee547931b5421826d69e665b03ca0e4aa52c0f5d724b2";
    EXPECT_EQ(_key(r, text, 40, "", false), want);
    // The same text with a byte-order mark, CR LF line ends and trailing blank lines, one of them
    // holding a no-break space, which must count as blank too.
    EXPECT_EQ(_key(r, "\xEF\xBB\xBF" "street,lat,lng,name\r\nMoi Ave,-1.28,36.82,Wanjik\xC5\xA9\r\n\r\n \xC2\xA0\n", 40, "",
                   false),
              want);
    // Each of the next four lines changes just one input, so an input left out of the key would
    // show up on its own line.
    EXPECT_NE(_key(r, text + " x", 40, "", false), want);
    EXPECT_NE(_key(r, text, 41, "", false), want);
    EXPECT_NE(_key(r, text, 40, "W", false), want);
    EXPECT_NE(_key(r, text, 40, "", true), want);
    EXPECT_NE(_key(r, "a\rb", 40, "", false), _key(r, "a\nb", 40, "", false));  // a lone CR stays
}

TEST_F(ImportRoutes, ACommitWritesEachWalklistWholeOnceAndTellsTheAdminCopy) {
    // 24 rows for 12 doors plus one for Tail Lane: 25 rows, 13 doors, 25 voters. Ten doors have a
    // position; the other three account for 2 * 2 + 1 = 5 rows without coordinates.
    const std::string csv = doors_csv(12, 2) + "Tail Lane,,,Solo,\n";
    // The blanks around the file name are to be trimmed and the tab inside it turned into a blank,
    // giving "doors .csv" in both the note and the imports row.
    const Json b = body(csv, {{"doors_per_walklist", 5}, {"filename", " doors\t.csv "}});
    auto p = hq->post("preview", b);
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.json()["already_imported"], false);
    // A second preview proposes the same names, so the first one reserved no numbers.
    EXPECT_EQ(hq->post("preview", b).json()["walklists"], p.json()["walklists"]);  // the preview writes nothing
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM walklists"), 0);

    auto c = hq->post("commit", b);
    ASSERT_EQ(c.status, 201) << c.body;
    const Json j = c.json();
    EXPECT_EQ(j["station"], "STM");
    EXPECT_EQ(j["rows"], 25);
    EXPECT_EQ(j["doors"], 13);
    EXPECT_EQ(j["voters"], 25);
    EXPECT_EQ(j["resumed"], 0);
    ASSERT_EQ(j["created"].size(), 3u);  // 10 located doors: 5 and 5; then the 3 without a position
    // The commit carries out what the preview showed: same names, order and routes, as nothing was
    // written in between.
    EXPECT_EQ(j["walklists"], p.json()["walklists"]);
    EXPECT_EQ(j["walklists"][0]["name"], "StMarysPrimary_Import_1");
    EXPECT_EQ(j["created"][2]["name"], "StMarysPrimary_Import_3");
    EXPECT_EQ(j["warnings"][0], "5 row(s) have no coordinates: they are kept, but cannot be routed or mapped.");
    // The file name is no part of the key, which is why the repeat further down is recognised
    // although it is sent as other.csv.
    const std::string key = _key(row("STM"), csv, 5, "", false);
    auto d = db("STM");
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM walklists"), 3);
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM addresses"), 13);
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM voters"), 25);
    // Each walklist also leaves one row in the sync outbox; three walklists, three rows.
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM sync_outbox WHERE entity_type = 'walklist'"), 3);
    const auto w1 = *d->one("SELECT * FROM walklists WHERE name = 'StMarysPrimary_Import_1'");
    // The note begins with the tag "import:", 16 characters of the key, "#" and the walklist's
    // number in the plan. A resumed commit finds its finished walklists by that first word, so its
    // form must not change; the words after it are for people.
    EXPECT_EQ(w1["note"].as_text(), "import:" + key.substr(0, 16) + "#1 Imported " +
                                        core::format_local(clock.now(), "%Y-%m-%d") + " from doors .csv");
    EXPECT_EQ(w1["campaign_tid"].as_text(), "campaign_1");
    // This station has no ward code, so its walklists are national in scope and ward_code is NULL
    // rather than an empty text.
    EXPECT_EQ(w1["scope_level"].as_text(), "national");
    EXPECT_EQ(w1["county_code"].as_text(), "c1");
    EXPECT_TRUE(w1["ward_code"].is_null());
    EXPECT_EQ(w1["total_doors"].as_int(), 5);
    EXPECT_EQ(w1["distance_miles"].as_double(), j["walklists"][0]["route_miles"].get<double>());
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM addresses a JOIN walklists w ON w.id = a.walklist_id "
                       "WHERE w.name = 'StMarysPrimary_Import_1' AND a.seq_num BETWEEN 1 AND 5"),
              5);
    // Missing values are stored as zeros: a door without a position gets 0.0 and 0.0, a voter
    // without an age gets 0. The file has no city column, so the station's name stands in.
    const auto tail = *d->one("SELECT a.city, a.lat, a.lng, v.full_name, v.age, v.is_priority FROM addresses a "
                              "JOIN voters v ON v.address_id = a.id WHERE a.street = 'Tail Lane'");
    EXPECT_EQ(tail["city"].as_text(), "St. Mary's Primary");
    EXPECT_EQ(tail["lat"].as_double(), 0.0);
    EXPECT_EQ(tail["lng"].as_double(), 0.0);
    EXPECT_EQ(tail["full_name"].as_text(), "Solo");
    EXPECT_EQ(tail["age"].as_int(), 0);
    const auto imp = *d->one("SELECT * FROM imports");
    EXPECT_EQ(imp["import_key"].as_text(), key);
    EXPECT_EQ(imp["filename"].as_text(), "doors .csv");
    EXPECT_EQ(imp["doors"].as_int(), 13);
    EXPECT_EQ(imp["voters"].as_int(), 25);
    EXPECT_EQ(imp["walklists"].as_int(), 3);
    EXPECT_EQ(imp["created_by"].as_text(), "admin_1");
    // One kick for the whole commit, not one for each of its three walklists.
    EXPECT_EQ(hq->kicks, 1);

    // The same file again, also saved with CR LF, a byte-order mark and trailing blank lines.
    std::string crlf = "\xEF\xBB\xBF";
    for (char ch : csv) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    crlf += "\r\n\r\n";
    for (const std::string& text : {csv, crlf}) {
        Json again = body(text, {{"doors_per_walklist", 5}, {"filename", "other.csv"}});
        EXPECT_EQ(hq->post("preview", again).json()["already_imported"], true);
        const auto r = hq->post("commit", again);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.json()["error"], "This exact file has already been imported into this station. Nothing was changed.");
    }
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM walklists"), 3);
    // The refused repeats did not kick the admin copy again.
    EXPECT_EQ(hq->kicks, 1);
    // Another size is another import; it numbers on.
    const auto other = hq->post("commit", body(csv, {{"doors_per_walklist", 6}}));
    ASSERT_EQ(other.status, 201);
    EXPECT_EQ(other.json()["created"][0]["name"], "StMarysPrimary_Import_4");
    EXPECT_EQ(hq->kicks, 2);
}

// Doors and voters go in inserts of several rows: every voter is stored at its own door, and
// doors and voters take their ids in walking order and file order, across the statements'
// boundaries (a walklist of 45 doors; doors of 1 to 5 voters and one of 37).
TEST_F(ImportRoutes, EveryVoterIsStoredAtItsOwnDoorInOrder) {
    // With no lat and lng columns every door is without a position, so no route reorders them and
    // the file's order can be expected in the database.
    std::string csv = "street,name,age\n";
    std::vector<std::pair<std::string, std::string>> expected;  // (door, voter) in file order
    for (int d = 0; d < 50; ++d) {
        // Door 7 has 37 voters and the others 1 to 5 in turn, so that door's voters and the rows
        // of many small doors fall differently against the limits of the multi-row inserts.
        const int voters = d == 7 ? 37 : d % 5 + 1;
        for (int k = 0; k < voters; ++k) {
            const std::string door = "Door " + std::to_string(d), name = "V" + std::to_string(d) + "." + std::to_string(k);
            csv += door + "," + name + "," + std::to_string(20 + k) + "\n";
            expected.emplace_back(door, name);
        }
    }
    const auto r = hq->post("commit", body(csv, {{"doors_per_walklist", 45}}));
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(r.json()["created"].size(), 2u);  // doors without a position, 45 and then 5, in file order
    // Ordering by the voter's id alone makes the query show the order of insertion; the join
    // brings in the door each voter was really attached to.
    const auto rows = db("STM")->query(
        "SELECT w.id AS w, a.id AS a, a.seq_num, a.street, v.full_name, v.age FROM voters v "
        "JOIN addresses a ON a.id = v.address_id JOIN walklists w ON w.id = a.walklist_id ORDER BY v.id");
    ASSERT_EQ(rows.size(), expected.size());
    // State of the walk through the rows. `door` starts at -1 so that the first new address makes
    // it 0, matching "Door 0"; the ids start at 0, below the first real id.
    long door = -1, walklist = 0, last_address = 0, seq = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(row["street"].as_text(), expected[i].first) << i;
        EXPECT_EQ(row["full_name"].as_text(), expected[i].second) << i;
        // Another voter of the door already checked; only the first row of each address goes on to
        // the checks of ids and positions.
        if (row["a"].as_int() == last_address) continue;
        // A new door: the next address id, the next position in its walklist.
        EXPECT_GT(row["a"].as_int(), last_address) << i;
        last_address = row["a"].as_int();
        ++door;
        // Positions start again at 1 in each walklist: door 45 is the first of the second walklist
        // and has seq_num 1, not 46.
        if (row["w"].as_int() != walklist) {
            walklist = row["w"].as_int();
            seq = 0;
        }
        EXPECT_EQ(row["seq_num"].as_int(), ++seq) << i;
        EXPECT_EQ(row["street"].as_text(), "Door " + std::to_string(door)) << i;
    }
    // Index 49 is the fiftieth door, so no door was skipped or split over two addresses.
    EXPECT_EQ(door, 49);
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM addresses"), 50);
    EXPECT_EQ(n("STM", "SELECT MAX(seq_num) FROM addresses"), 45);
    // The last voter of the large door: age 20 + 36 = 56, so the ages too stayed with their
    // voters.
    EXPECT_EQ(n("STM", "SELECT age FROM voters WHERE full_name = 'V7.36'"), 56);
}

TEST_F(ImportRoutes, NamesNumberOnFromTheHighestLiteralMatch) {
    auto d = db("STM");
    // For the default name only _3 and _12 count: 12b does not end in a number, the lower-case
    // name and ImportX differ from the prefix. "aXb*_10" would match "a.b*" if the prefix were
    // read as a pattern, and would push its numbering to 11.
    for (const char* name : {"StMarysPrimary_Import_3", "StMarysPrimary_Import_12", "StMarysPrimary_Import_12b",
                             "stmarysprimary_import_40", "StMarysPrimary_ImportX_50", "Ward 7_x", "Ward (7)_2",
                             "a.b*_9", "aXb*_10", "Big_9223372036854775807", "Big_0009", "Huge_7",
                             "Huge_99999999999999999999"})
        d->execute("INSERT INTO walklists (walklist_tid, name) VALUES (?, ?)", {std::string("walklist_") + name, name});
    const std::string csv = doors_csv(10);
    // Asks the preview, which writes nothing, so every case below meets the same rows. Ten doors
    // at five each always give two names.
    auto names = [&](const Json& b) {
        std::vector<std::string> out;
        const Json j = hq->post("preview", b).json();
        for (const auto& w : j["walklists"]) out.push_back(w["name"]);
        return out;
    };
    const Json two{{"doors_per_walklist", 5}};
    EXPECT_EQ(names(body(csv, two)), (std::vector<std::string>{"StMarysPrimary_Import_13", "StMarysPrimary_Import_14"}));
    Json prefixed = two;
    // Blanks are trimmed at the ends and runs of them reduced to one, giving "Ward 7". A given
    // prefix is followed by the number directly, without "_Import". "Ward 7_x" has no number, so
    // counting starts at 1.
    prefixed["name_prefix"] = "  Ward   7 ";
    EXPECT_EQ(names(body(csv, prefixed)), (std::vector<std::string>{"Ward 7_1", "Ward 7_2"}));
    prefixed["name_prefix"] = "Ward (7)";
    EXPECT_EQ(names(body(csv, prefixed)), (std::vector<std::string>{"Ward (7)_3", "Ward (7)_4"}));
    prefixed["name_prefix"] = "a.b*";
    EXPECT_EQ(names(body(csv, prefixed)), (std::vector<std::string>{"a.b*_10", "a.b*_11"}));
    // Numbers past what a machine integer holds still count, and the next ones follow them.
    prefixed["name_prefix"] = "Big";
    EXPECT_EQ(names(body(csv, prefixed)),
              (std::vector<std::string>{"Big_9223372036854775808", "Big_9223372036854775809"}));
    // Twenty nines plus one gains a digit, so the carry has to run through the whole number.
    prefixed["name_prefix"] = "Huge";
    EXPECT_EQ(names(body(csv, prefixed)),
              (std::vector<std::string>{"Huge_100000000000000000000", "Huge_100000000000000000001"}));
    Json q = body(csv, two);
    q["station"] = "QQ";
    EXPECT_EQ(names(q), (std::vector<std::string>{"QQ_Import_1", "QQ_Import_2"}));
}

TEST_F(ImportRoutes, AnInterruptedCommitResumesWhereItStopped) {
    const std::string csv = doors_csv(50);  // ten walklists of five
    const Json b = body(csv, {{"doors_per_walklist", 5}});
    auto d = db("STM");
    d->execute("CREATE TRIGGER stop_at_4 BEFORE INSERT ON walklists WHEN NEW.name = 'StMarysPrimary_Import_4' "
               "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    EXPECT_EQ(hq->post("commit", b).status, 500);
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM walklists"), 3);
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM addresses"), 15);  // the fourth left no door behind
    // The imports row is written last and alone marks a file as imported, so after a failure the
    // preview still offers it and the commit may be repeated.
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM imports"), 0);
    EXPECT_EQ(hq->post("preview", b).json()["already_imported"], false);
    d->execute("DROP TRIGGER stop_at_4");
    auto r = hq->post("commit", b);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json()["resumed"], 3);
    ASSERT_EQ(r.json()["created"].size(), 7u);
    // The second run plans all ten names from the highest existing number, 3, so they run from 4
    // to 13. The first three walklists are skipped with their names, and the first one created is
    // 4 + 3 = 7.
    EXPECT_EQ(r.json()["created"][0]["name"], "StMarysPrimary_Import_7");  // numbered on after the first run
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM walklists"), 10);
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM addresses"), 50);
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM imports"), 1);
    // Only the commit that succeeded kicked the admin copy; the failed one did not.
    EXPECT_EQ(hq->kicks, 1);

    // A partly written import from which walklist 1 was deleted: only that one is written again.
    const Json b6 = body(csv, {{"doors_per_walklist", 6}});
    // Here all nine walklists (eight of six doors and one of two) are written and only the closing
    // imports row fails.
    d->execute("CREATE TRIGGER no_imports BEFORE INSERT ON imports BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(hq->post("commit", b6).status, 500);
    d->execute("DROP TRIGGER no_imports");
    // The blank before the percent sign keeps the pattern to number 1; without it, it would also
    // match #10 and above.
    const std::string tag1 = "import:" + _key(row("STM"), csv, 6, "", false).substr(0, 16) + "#1 %";
    d->execute("DELETE FROM walklists WHERE note LIKE ?", {tag1});
    r = hq->post("commit", b6);
    ASSERT_EQ(r.status, 201);
    EXPECT_EQ(r.json()["created"].size(), 1u);
    EXPECT_EQ(r.json()["resumed"], 8);
    // All written before, the imports row failed: nothing created, everything resumed.
    const Json b7 = body(csv, {{"doors_per_walklist", 7}});
    // Size 7 gives eight walklists, seven of seven doors and one of one. The repeat finds all
    // eight and has just the imports row left to write, yet still answers 201.
    d->execute("CREATE TRIGGER no_imports BEFORE INSERT ON imports BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(hq->post("commit", b7).status, 500);
    d->execute("DROP TRIGGER no_imports");
    r = hq->post("commit", b7);
    ASSERT_EQ(r.status, 201);
    EXPECT_EQ(r.json()["created"].size(), 0u);
    EXPECT_EQ(r.json()["resumed"], 8);
    // One row for each of the sizes 5, 6 and 7: the same text at another size has another key.
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM imports"), 3);
}

// A walklist counts as written when its note's first word is the tag, ASCII letters in either
// case (as SQL's LIKE compares them): not a longer number, a number with a leading zero, or the
// tag without the blank after it.
TEST_F(ImportRoutes, AWalklistIsFoundWrittenByTheFirstWordOfItsNote) {
    const std::string csv = doors_csv(50);  // ten walklists of five
    const std::string marker = "import:" + _key(row("STM"), csv, 5, "", false).substr(0, 16);
    std::string upper = marker;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto d = db("STM");
    int k = 0;
    // Only the first note and "#6 " count. The others fail on a letter after the number, a leading
    // zero, nothing after the tag, a word before it, and a tab where a blank is required.
    for (const std::string& note : {upper + "#1 Imported earlier", marker + "#2x", marker + "#03 Imported", marker + "#4",
                                    "x " + marker + "#5 Imported", marker + "#6 ", marker + "#10\tImported"})
        d->execute("INSERT INTO walklists (walklist_tid, name, note) VALUES (?, ?, ?)",
                   {"walklist_pre" + std::to_string(++k), "Earlier " + std::to_string(k), note});
    const auto r = hq->post("commit", body(csv, {{"doors_per_walklist", 5}}));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json()["resumed"], 2);  // #1 and #6
    EXPECT_EQ(r.json()["created"].size(), 8u);
    // LIKE ignores the case of ASCII letters, so this counts the upper-case note. A second row
    // would mean that walklist 1 had been written again.
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM walklists WHERE note LIKE '" + marker + "#1 %'"), 1);
}

TEST_F(ImportRoutes, AnImportsRowWrittenMeanwhileAnswersConflictNotFailure) {
    const std::string csv = doors_csv(6);
    // The body names no size, so the key must be made with the default of 40 to equal the one the
    // commit computes.
    const std::string key = _key(row("STM"), csv, 40, "", false);
    // Plays a second writer that finishes between this commit's first check and its closing
    // insert: the row with the same key appears as soon as a walklist is stored. The commit then
    // meets a key that exists and must answer 409, not 500.
    db("STM")->execute("CREATE TRIGGER racer AFTER INSERT ON walklists BEGIN INSERT OR IGNORE INTO imports "
                       "(import_key, doors, voters, walklists) VALUES ('" + key + "', 1, 1, 1); END");
    const auto r = hq->post("commit", body(csv));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["error"], "This exact file has already been imported into this station. Nothing was changed.");
}

TEST_F(ImportRoutes, TheWardCheckUsesTheBoundaryFileBesideTheProgram) {
    std::filesystem::create_directories(ctx.program_dir());
    // The box runs from 36.80 to 36.82 east and from -1.30 to -1.27 in latitude, so "In" lies
    // inside it and "Out" beyond it both ways. The file appears only after SetUp has built the
    // application, so the check has to find it later than that.
    testing::WardFile().ward("7", "Seven", "C", {36.80, -1.30, 36.82, -1.27}).write(ctx.program_dir() / "kenya_wards.geojson");
    const std::string csv = "street,lat,lng\nIn,-1.28,36.81\nOut,-1.1,36.9\n";
    auto r = hq->post("commit", {{"station", "W7"}, {"csv", csv}, {"drop_outside", "false"}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json()["outside_ward"], 1);
    EXPECT_EQ(r.json()["doors"], 1);  // "false" is a text, so it counts as true
    const auto w = *db("W7")->one("SELECT scope_level, ward_code FROM walklists");
    EXPECT_EQ(w["scope_level"].as_text(), "ward");
    // The walklist keeps the ward code as the station has it, with its leading zeros, though the
    // boundary file was given "7".
    EXPECT_EQ(w["ward_code"].as_text(), "0007");
}

TEST_F(ImportRoutes, TwoCommitsOfOneFileWriteItOnce) {
    // 200 doors at five each are 40 walklists, which leaves the two commits a long stretch in
    // which to overlap.
    const Json b = body(doors_csv(200), {{"doors_per_walklist", 5}});
    std::atomic<int> ok{0}, conflict{0};
    auto go = [&](web::TestClient& client) {
        const auto r = client.post("/api/v2/imports/commit", b);
        if (r.status == 201) ++ok;
        else if (r.status == 409) ++conflict;
        else ADD_FAILURE() << r.status << " " << r.body;
    };
    // Two threads of one process.
    web::TestClient second(hq->app);
    testing::set_session(second, {{"role", "admin"}, {"admin_tid", "admin_2"}});
    std::thread t1([&] { go(hq->client); }), t2([&] { go(second); });
    t1.join();
    t2.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(conflict, 1);
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM walklists"), 40);
    // Every note carries its walklist's number, so 40 different notes among 40 rows mean that no
    // number was written twice.
    EXPECT_EQ(n("STM", "SELECT COUNT(DISTINCT note) FROM walklists"), 40);

    // Two applications on one platform database and one station file.
    std::shared_ptr<Platform> platform2 = std::make_shared<Platform>();
    runtime::Context ctx2{clock, dir / "program"};
    ctx2.platform = platform2;
    auto& cache2 = ctx2.emplace_state<StationCache>(clock, StationDbSettings{});
    ctx2.emplace_state<Registry>(platform2, cache2, dir / "program");
    Hq other(*this, ctx2);
    // Another size gives another key; with size 5 both commits would be refused because of the
    // import above. 200 doors at six each are 34 walklists, the last of two doors.
    const Json b2 = body(doors_csv(200), {{"doors_per_walklist", 6}});
    ok = 0;
    conflict = 0;
    std::thread t3([&] {
        const auto r = hq->post("commit", b2);
        (r.status == 201 ? ok : conflict)++;
    });
    std::thread t4([&] {
        const auto r = other.post("commit", b2);
        (r.status == 201 ? ok : conflict)++;
    });
    t3.join();
    t4.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(conflict, 1);
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM walklists"), 40 + 34);
    EXPECT_EQ(n("STM", "SELECT COUNT(DISTINCT note) FROM walklists"), 40 + 34);
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM imports"), 2);
}

TEST_F(ImportRoutes, OnTheHostedProviderEachWalklistIsOneRequest) {
    testing::FakePipeline pipeline{{.db = dir / "remote.db", .token = "remote-token"}};
    // The provider's address here is the local machine, which has to be among the allowed hosts
    // for the station to be reached.
    env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
    const StationRow remote =
        reg.register_station({.code = "REM", .name = "Remote", .campaign_tid = "campaign_1",
                              .turso_url = "libsql://127.0.0.1:" + std::to_string(pipeline.port()),
                              .turso_token = "remote-token"});
    // Makes sure the station really goes through the hosted provider; with a local file the test
    // would say nothing about requests.
    ASSERT_EQ(reg.db_for(remote)->kind(), "turso");
    // Requests sent up to here are left out of the count below.
    const std::size_t before = pipeline.bodies().size();
    const auto r = hq->post("commit", {{"station", "REM"}, {"csv", doors_csv(30)}, {"doors_per_walklist", 10}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(r.json()["created"].size(), 3u);
    int with_walklist = 0;
    const auto bodies = pipeline.bodies();
    for (std::size_t i = before; i < bodies.size(); ++i) {
        const std::string text = bodies[i].dump();
        std::size_t count = 0;
        // Counts the walklist inserts within one request. Exactly one, together with its voters,
        // means a walklist and its contents travel in the same request, so a lost connection
        // between requests cannot leave it half sent.
        for (std::size_t at = text.find("INSERT INTO walklists"); at != std::string::npos;
             at = text.find("INSERT INTO walklists", at + 1))
            ++count;
        if (count == 0) continue;
        EXPECT_EQ(count, 1u);
        EXPECT_NE(text.find("INSERT INTO voters"), std::string::npos);
        ++with_walklist;
    }
    EXPECT_EQ(with_walklist, 3);
    auto d = reg.db_for(remote);
    // 30 doors with two voters each.
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM voters")->as_int(), 60);
    EXPECT_EQ(d->scalar("SELECT COUNT(*) FROM imports")->as_int(), 1);
    EXPECT_EQ(hq->post("commit", {{"station", "REM"}, {"csv", doors_csv(30)}, {"doors_per_walklist", 10}}).status, 409);
}

}  // namespace
}  // namespace canvass::store::planning

namespace canvass::store::planning {
namespace {

// The guard between applications needs the platform database. When that cannot be reached, a
// commit must still go through, as the station's own database is available.
TEST_F(ImportRoutes, WithThePlatformDatabaseDownACommitIsGuardedInProcessAlone) {
    row("STM");  // the registry's local copy now holds the station
    // Nothing is expected to listen on port 1, and the timeout of one second keeps the failed
    // attempts short.
    env.set("DATABASE_URL", "postgresql://nobody@127.0.0.1:1/none?connect_timeout=1");
    // Connections opened earlier would go on working with the old address; closing the pool forces
    // new ones, which fail.
    platform->close_pool();
    const auto r = hq->post("commit", body(doors_csv(12), {{"doors_per_walklist", 5}}));
    ASSERT_EQ(r.status, 201) << r.body;
    // Twelve doors at five each: 5, 5 and 2.
    EXPECT_EQ(r.json()["created"].size(), 3u);
    EXPECT_EQ(n("STM", "SELECT COUNT(*) FROM imports"), 1);
}

}  // namespace
}  // namespace canvass::store::planning
