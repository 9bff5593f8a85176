// Field landmarks: the name rules, the search the place search calls, and the three routes on a
// real canvassing.db (who may call, the Kenya box, the daily limit, the same-place test, box
// listing, hiding), with every refusal leaving no row and no audit line behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "roads/landmarks.h"
#include "sql/db.h"
#include "support/sessions.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace canvass::roads::landmarks {
namespace {

using canvass::testing::set_session;
using canvass::testing::sign_in;
using canvass::testing::TempDir;
using canvass::testing::TestApp;
using web::Json;

// Metres per degree of latitude on the haversine sphere (diameter 12742017.6 m).
constexpr double kMetresPerDeg = 12742017.6 / 2 * 3.141592653589793 / 180.0;
// Well inside the Kenya box that the add route checks, which runs from -5.2 to 5.6 in latitude and
// from 33.8 to 42.2 in longitude.
constexpr double kLat = -1.2921, kLng = 36.8219;  // Nairobi

// The whole list is compared, so adding, removing or moving a kind must be matched here. An
// unknown key does not fail but falls back to the kind "other".
TEST(LandmarkKinds, KeysLabelsAndEmojiInOrder) {
    std::vector<std::string> keys;
    for (const auto& k : KINDS) keys.emplace_back(k.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"school", "church", "mosque", "market", "clinic", "shop", "stage",
                                              "office", "water", "other"}));
    EXPECT_EQ(kind_or_other("clinic").label, "Clinic or hospital");
    EXPECT_EQ(kind_or_other("School").key, "other");  // keys match exactly
    EXPECT_EQ(kind_or_other("school").emoji, "\xF0\x9F\x8F\xAB");              // U+1F3EB
    EXPECT_EQ(kind_or_other("church").emoji, "\xE2\x9B\xAA");                  // U+26EA
    EXPECT_EQ(kind_or_other("office").emoji, "\xF0\x9F\x8F\x9B\xEF\xB8\x8F");  // U+1F3DB U+FE0F
    EXPECT_EQ(kind_or_other("nothing").emoji, "\xF0\x9F\x93\x8D");             // U+1F4CD
}

// The cases fix the order of the steps: runs of white space become one space and the ends are
// trimmed, the result is cut to 60 characters, then the length is checked, and last the contact
// rule. That is why "@" is too short and not a contact, and why 59 letters, two spaces and a z end
// in a single space: the join gives 61 characters and the cut removes the z.
TEST(LandmarkNames, CleanedOrRefused) {
    const NameRules rules;
    const std::string too_short = "Give the place a name, at least 2 letters";
    const std::string contact = "Use the name of the place only. No phone numbers or emails.";
    const std::string eighty(80, 'x');
    // A case sets either name or error and leaves the other empty.
    struct Case {
        Json raw;
        std::optional<std::string> name, error;
    };
    // The contact rule starts at eight digits: 12345678 is refused while Plot 1234567 passes.
    // Spaces, brackets and dashes between digits do not hide a number, and digits of other scripts
    // count too.
    const std::vector<Case> cases = {
        {"Kibera Primary School", "Kibera Primary School", {}},
        {"  St\tPeter\n\n School  ", "St Peter School", {}},           // tabs and line breaks inside
        {"Soko\xE3\x80\x80Mjinga", "Soko Mjinga", {}},                  // U+3000 is white space too
        {eighty, std::string(60, 'x'), {}},                             // 80 characters keep 60
        {std::string(59, 'y') + "  z", std::string(59, 'y') + " ", {}},  // the cut is not trimmed again
        {"A", {}, too_short},
        {"42", "42", {}},  // any two characters pass
        {" \t\n ", {}, too_short},
        {nullptr, {}, too_short},
        {"--", "--", {}},  // punctuation only passes, with an empty search form
        {"0700 000 000", {}, contact},
        {"+254 (0) 700-000000", {}, contact},
        {"12345678", {}, contact},
        {"Call \xD9\xA0\xD9\xA7\xD9\xA0\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", {}, contact},  // Arabic-Indic digits
        {"Shop 12", "Shop 12", {}},
        {"Plot 1234567", "Plot 1234567", {}},  // seven digits are no phone number
        {"info@school", {}, contact},
        {"@", {}, too_short},  // length is checked first
        // Values that are not text: a number reads as its decimal text, the rest as empty.
        {12345678, {}, contact},
        {1.5, "1.5", {}},
        {0, {}, too_short},
        {true, {}, too_short},
        {Json::array({"Market"}), {}, too_short},
        {Json{{"name", "Market"}}, {}, too_short},
    };
    for (const auto& c : cases) {
        const auto got = rules.clean_name(c.raw);
        // Both fields are compared in each case, so a refused name must come back without any name
        // and an accepted one without any error.
        EXPECT_EQ(got.name, c.name) << c.raw.dump();
        EXPECT_EQ(got.error, c.error) << c.raw.dump();
    }
}

// Landmark rows put straight into a scratch file.
struct SearchDb {
    // Declared before the connection because members are destroyed in reverse order: the database
    // closes first and its directory goes after it.
    TempDir dir;
    sql::Db db = sql::Db::open(dir / "canvassing.db");
    SearchDb() { ensure(db); }
    // The search form is passed in as it is and not derived from the name, so the caller must give
    // the form that the real code would store, or the search will not find the row.
    void add(const std::string& name, const std::string& norm_form, double lat, double lng,
             const std::string& kind = "market", int hidden = 0) {
        // Nothing is committed, which is enough here because the searches run on the same
        // connection and see its own changes.
        db.execute("INSERT INTO landmarks(name,norm,kind,lat,lng,added_by,added_role,hidden) VALUES(?,?,?,?,?,1,'canvasser',?)",
                   {name, norm_form, kind, lat, lng, hidden});
    }
    // Keeps just the names, in the order of the ranking, so a test can compare the order directly.
    std::vector<std::string> names(std::string_view q, std::optional<Hint> hint = std::nullopt, std::size_t limit = 5) {
        std::vector<std::string> out;
        for (const auto& m : search_landmarks(db, q, hint, limit)) out.push_back(m["name"]);
        return out;
    }
};

// The score has three bands: 90 for the exact name, 70 for a name that begins with the query and
// 50 for one that merely contains it. A hint takes points off for distance, so a near match of a
// lower band can pass a far one of a higher band.
TEST(LandmarkSearch, ScoresBandsThenDistance) {
    SearchDb s;
    // The rows go in from the lowest band to the highest, so the expected order cannot come from
    // the order of insertion.
    s.add("Old Market", "old market", kLat, kLng);
    s.add("Market Square", "market square", kLat, kLng);
    s.add("Market", "market", kLat, kLng, "water");
    // An equally good match apart from the hidden flag, and it must stay out of the list.
    s.add("Hidden Market", "hidden market", kLat, kLng, "market", 1);
    EXPECT_EQ(s.names("market"), (std::vector<std::string>{"Market", "Market Square", "Old Market"}));
    EXPECT_EQ(s.names("  MARKET!! "), s.names("market"));  // compared in the search form

    // The match: the label of the kind, 5 decimals, the source.
    s.db.execute("UPDATE landmarks SET lat=-1.2921149, lng=36.8219351, kind='unknown' WHERE name='Old Market'");
    // Market does not contain the word old, so one row remains.
    const auto old = search_landmarks(s.db, "old market");
    ASSERT_EQ(old.size(), 1u);
    // The whole object is compared, so an extra field would fail too. The stored -1.2921149
    // answers as -1.29211 and 36.8219351 as 36.82194, and the unknown kind shows the label of
    // "other".
    EXPECT_EQ(old[0], (Json{{"name", "Old Market"}, {"kind", "Other place"}, {"lat", -1.29211}, {"lng", 36.82194},
                            {"source", "landmark"}}));
    // The answer carries the label of the kind, not its key.
    EXPECT_EQ(search_landmarks(s.db, "market")[0]["kind"], "Water point");

    // With a hint: the exact name 90 km away (90 - 25) falls below the beginning 10 km away (70 - 3).
    SearchDb h;
    // Offsets along a meridian turn metres into degrees with one division, so the distances are as
    // exact as the sphere used above.
    h.add("Market", "market", 0.5 + 90000 / kMetresPerDeg, 37);
    h.add("Market Square", "market square", 0.5 + 10000 / kMetresPerDeg, 37);
    h.add("Old Market", "old market", 0.5, 37);  // 50, on the spot
    // The scores are 67 for Market Square, 65 for Market and 50 for Old Market.
    EXPECT_EQ(h.names("market", Hint{0.5, 37}), (std::vector<std::string>{"Market Square", "Market", "Old Market"}));
    // Without a hint nothing is taken off, and the plain order of the bands returns.
    EXPECT_EQ(h.names("market"), (std::vector<std::string>{"Market", "Market Square", "Old Market"}));
}

TEST(LandmarkSearch, EveryWordSomewhereAndTheLimits) {
    SearchDb s;
    s.add("St Peter School", "st peter school", kLat, kLng);
    s.add("St Peter Church", "st peter church", kLat, kLng);
    // Each word of the query must occur in the name, in any order and not necessarily side by
    // side. St Peter Church has st but lacks school, so it stays out both times.
    EXPECT_EQ(s.names("st school"), (std::vector<std::string>{"St Peter School"}));
    EXPECT_EQ(s.names("school st"), (std::vector<std::string>{"St Peter School"}));

    // Pattern characters never act as wildcards: they are no part of the search form, so a query
    // of them alone, which as a pattern would match every row, finds nothing.
    for (const char* q : {"%", "_", "%_%", "", "?!.", "--"}) EXPECT_TRUE(s.names(q).empty()) << q;
    // The underscore and the percent sign separate words like any other punctuation, so the query
    // turns into st peter church.
    EXPECT_EQ(s.names("st_peter%church"), (std::vector<std::string>{"St Peter Church"}));

    SearchDb many;
    // More rows than the cap of 100, all at one spot and all matching, so the limits alone decide
    // how many come back.
    for (int i = 0; i < 150; ++i) many.add("Water point " + std::to_string(i), "water point " + std::to_string(i), kLat, kLng);
    EXPECT_EQ(many.names("water").size(), 5u);                            // five by default
    EXPECT_EQ(search_landmarks(many.db, "water", std::nullopt, 1000).size(), 100u);  // only 100 read and scored
}

// A query with nothing to search for still has to set up the table and its index. Each round opens
// a fresh directory and leaves out ensure, so what is found at the end was created by the search
// itself.
TEST(LandmarkSearch, EmptyQueriesStillCreateTheTable) {
    for (const char* q : {"", "?!-"}) {
        TempDir dir;
        auto db = sql::Db::open(dir / "canvassing.db");
        EXPECT_TRUE(search_landmarks(db, q).empty());
        EXPECT_TRUE(db.table_exists("landmarks")) << q;
        // Setting up the table includes its position index, so a table alone would not be enough.
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='ix_landmarks_pos'").as_int(), 1);
    }
}

// ---- Routes --------------------------------------------------------------------------------

struct LandmarksApp {
    // Bundles the test application with short calls for the three routes and with direct looks
    // into its database, so that tests can compare the answer of a route with what was really
    // stored.
    TestApp t;
    web::TestClient& c() { return t.client(); }
    // Signs in on the shared client, so every later call through c() runs as this user until the
    // next sign-in.
    void as(std::int64_t uid, const std::string& role) { sign_in(c(), {.user_id = uid, .role = role}); }
    // Takes any JSON, also malformed bodies. The overload below builds a complete body from typed
    // values.
    web::TestResponse add(const Json& body) { return c().post("/api/landmarks", body); }
    web::TestResponse add(const std::string& name, double lat, double lng, const std::string& kind = "water") {
        return add(Json{{"name", name}, {"kind", kind}, {"lat", lat}, {"lng", lng}});
    }
    web::TestResponse list(const std::string& query) { return c().get("/api/landmarks?" + query); }
    std::int64_t count(const std::string& sql) { return t.db().scalar(sql).as_int(); }
    std::int64_t rows() {
        auto db = t.db();
        // The table is created on first use, so a test in which every call was refused may not
        // have one yet. That counts as zero rows.
        return db.table_exists("landmarks") ? db.scalar("SELECT COUNT(*) FROM landmarks").as_int() : 0;
    }
    // Unlike rows(), this needs its table to exist, so it cannot be used once campaign_audit has
    // been dropped.
    std::int64_t audits() { return count("SELECT COUNT(*) FROM campaign_audit"); }
    // Rows added earlier today, straight into the table: `fill` calls put on one connection, and
    // they are committed together.
    template <class Fill>
    void rows_of(Fill fill) {
        auto db = t.db();
        ensure(db);
        // Holds the connection by reference and is therefore valid only while fill runs. The name
        // is stored as the search form too, without normalising, which is enough for counting and
        // box listing but does not match what the same-place test would compare.
        auto put = [&db](std::int64_t by, const std::string& role, const std::string& name, double lat, double lng,
                         int hidden = 0) {
            // created_at is left to the column's default, and a test that needs an older row
            // updates it afterwards.
            db.execute("INSERT INTO landmarks(name,norm,kind,lat,lng,added_by,added_role,hidden) "
                       "VALUES(?,?,'school',?,?,?,?,?)",
                       {name, name, lat, lng, by, role, hidden});
        };
        fill(put);
        // Without the commit the requests that follow would not see these rows.
        db.commit();
    }
};

TEST(LandmarkRoutes, WhoMayCall) {
    LandmarksApp a;
    const Json denied = {{"error", "Sign in required"}};
    // No session has been set yet, so all three routes must give the same refusal.
    EXPECT_EQ(a.list("south=0&west=36&north=0.1&east=36.1").json(), denied);
    EXPECT_EQ(a.add("Kanisa", kLat, kLng).json(), denied);
    EXPECT_EQ(a.c().del("/api/landmarks/1").json(), denied);
    // Listing takes any session with a user id; adding and hiding only a canvasser or an admin
    // whose user id is a number.
    set_session(a.c(), {{"role", "supervisor"}, {"user_id", 3}});
    // A supervisor may look but not change anything: the same session gets 200 here and 403 from
    // the two calls below.
    EXPECT_EQ(a.list("south=0&west=36&north=0.1&east=36.1").status, 200);
    EXPECT_EQ(a.add("Kanisa", kLat, kLng).status, 403);
    EXPECT_EQ(a.c().del("/api/landmarks/1").status, 403);
    // The role is right this time and the text user id alone causes the refusal.
    set_session(a.c(), {{"role", "canvasser"}, {"user_id", "canvasser_01J"}});
    EXPECT_EQ(a.add("Kanisa", kLat, kLng).status, 403);
    // None of the refused adds above left a row.
    EXPECT_EQ(a.rows(), 0);
    // A path id that is not digits never reaches the handler.
    a.as(1, "admin");
    // Called as an admin, so the 404 cannot come from a missing permission.
    EXPECT_EQ(a.c().del("/api/landmarks/abc").status, 404);
}

TEST(LandmarkRoutes, AddingChecksInOrderAndRefusalsLeaveNothing) {
    LandmarksApp a;
    a.as(5, "canvasser");
    // A refused body together with the status and the exact message and code it must get.
    struct Case {
        Json body;
        int status;
        std::string error, code;
    };
    const std::string name_msg = "Give the place a name, at least 2 letters";
    const std::string kenya_msg = "That position is not in Kenya";
    // The checks run in the order name, then position: the last case fails both and answers
    // bad_name. The positions -5.21 and 42.21 lie one hundredth of a degree outside the box, next
    // to the edges that are accepted further down.
    const std::vector<Case> refused = {
        {Json::array({"Soko", 1}), 400, name_msg, "bad_name"},  // a body that is no object is empty
        {Json{{"name", "X"}, {"lat", kLat}, {"lng", kLng}}, 400, name_msg, "bad_name"},
        {Json{{"name", "Call 0700 000 000"}, {"lat", kLat}, {"lng", kLng}}, 400,
         "Use the name of the place only. No phone numbers or emails.", "bad_name"},
        {Json{{"name", "Soko"}, {"lng", kLng}}, 400, kenya_msg, "bad_point"},
        {Json{{"name", "Soko"}, {"lat", "abc"}, {"lng", kLng}}, 400, kenya_msg, "bad_point"},
        {Json{{"name", "Soko"}, {"lat", -5.21}, {"lng", kLng}}, 400, kenya_msg, "bad_point"},
        {Json{{"name", "Soko"}, {"lat", 0}, {"lng", 42.21}}, 400, kenya_msg, "bad_point"},
        {Json{{"name", "Soko"}, {"lat", 95}, {"lng", kLng}}, 400, kenya_msg, "bad_point"},
        {Json{{"name", "X"}, {"lat", 95}}, 400, name_msg, "bad_name"},  // the first failing check answers
    };
    for (const auto& c : refused) {
        auto r = a.add(c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        // Comparing the whole object also shows that a refusal carries nothing besides the error
        // and its code.
        EXPECT_EQ(r.json(), (Json{{"error", c.error}, {"code", c.code}})) << c.body.dump();
    }
    // Checked after all the refusals together, and before the accepted adds below change both
    // counts.
    EXPECT_EQ(a.rows(), 0);
    EXPECT_EQ(a.audits(), 0);

    // Kinds: an unknown or missing kind is "other"; the Kenya box edges are inside; a text
    // position reads as a number; stored and answered at 6 decimals.
    struct Kept {
        Json body;
        std::string kind;
        double lat, lng;
    };
    // The kinds School and hospital are no keys and become other, since keys match exactly, and so
    // does the number 7. The text " -1.29211149 " is read despite its spaces and rounds to
    // -1.292111, while 36.82193451 rounds up to 36.821935.
    const std::vector<Kept> kept = {
        {Json{{"name", "Soko A"}, {"kind", "School"}, {"lat", -5.2}, {"lng", 33.8}}, "other", -5.2, 33.8},
        {Json{{"name", "Soko B"}, {"kind", "hospital"}, {"lat", 5.6}, {"lng", 42.2}}, "other", 5.6, 42.2},
        {Json{{"name", "Soko C"}, {"lat", " -1.29211149 "}, {"lng", 36.82193451}}, "other", -1.292111, 36.821935},
        {Json{{"name", "Soko D"}, {"kind", 7}, {"lat", kLat}, {"lng", kLng}}, "other", kLat, kLng},
        {Json{{"name", "  Maji   ya\tKisima "}, {"kind", "water"}, {"lat", kLat}, {"lng", kLng}}, "water", kLat, kLng},
    };
    for (const auto& k : kept) {
        auto r = a.add(k.body);
        // Must stop here on failure, because the lines below read the landmark object that only a
        // successful add returns.
        ASSERT_EQ(r.status, 201) << k.body.dump() << r.body;
        const auto lm = r.json()["landmark"];
        EXPECT_EQ(r.json()["ok"], true);
        EXPECT_EQ(lm["kind"], k.kind);
        EXPECT_EQ(lm["label"], kind_or_other(k.kind).label);
        EXPECT_EQ(lm["lat"], k.lat);
        EXPECT_EQ(lm["lng"], k.lng);
        // The one who adds is the one who asks, so the new landmark is reported as the caller's
        // own.
        EXPECT_EQ(lm["mine"], true);
        auto db = a.t.db();
        // Reads the row back by the answered id, so the answer and the stored row are both held to
        // the same rounded values.
        auto row = db.one("SELECT * FROM landmarks WHERE id=?", {lm["id"].get<std::int64_t>()});
        EXPECT_EQ((*row)["lat"].as_double(), k.lat);
        EXPECT_EQ((*row)["added_by"].as_int(), 5);
        EXPECT_EQ((*row)["added_role"].as_text(), "canvasser");
    }
    auto db = a.t.db();
    // The last add was "  Maji   ya\tKisima ". The stored name has its white space cleaned but
    // keeps its capitals, and the search form is in lower case as well.
    const auto last = db.one("SELECT name, norm FROM landmarks ORDER BY id DESC LIMIT 1");
    EXPECT_EQ((*last)["name"].as_text(), "Maji ya Kisima");
    EXPECT_EQ((*last)["norm"].as_text(), "maji ya kisima");
    // One audit line per add, naming the kind and never the name.
    const auto audit = db.query("SELECT admin_id, action, detail FROM campaign_audit ORDER BY id");
    // Equal sizes also show that the refused bodies earlier in the test logged nothing.
    ASSERT_EQ(audit.size(), kept.size());
    EXPECT_EQ(audit.back()["admin_id"].as_int(), 5);
    EXPECT_EQ(audit.back()["action"].as_text(), "landmark_added");
    EXPECT_EQ(audit.back()["detail"].as_text(), "kind water");
}

// The limit counts today's rows of one adder, where an adder is the user id and the role together.
// Hidden rows count too, so hiding a landmark does not free a place.
TEST(LandmarkRoutes, ThirtyADayPerAdder) {
    LandmarksApp a;
    a.rows_of([](auto put) {
        // With 29 rows, one short of the limit, a single add fits. Ten of them are hidden (i = 0,
        // 3, up to 27), so a count of visible rows would find 19 and let the next add through. The
        // steps of 0.01 degree keep the places about a kilometre apart.
        for (int i = 0; i < 29; ++i) put(5, "canvasser", "Earlier " + std::to_string(i), -1 - i * 0.01, 37, i % 3 == 0);
        put(5, "canvasser", "Yesterday", -2, 38);
    });
    {
        auto db = a.t.db();
        // SQLite's datetime('now') is in UTC, so this moves the row to the previous UTC day.
        db.execute("UPDATE landmarks SET created_at=datetime('now','-1 day') WHERE name='Yesterday'");
        db.commit();
    }
    a.as(5, "canvasser");
    EXPECT_EQ(a.add("Thirtieth", kLat, kLng).status, 201);  // hidden ones count, yesterday's does not
    // Taken after the thirtieth add, as the state that the refused one must leave unchanged.
    const auto rows = a.rows(), audits = a.audits();
    // A new name at a new spot, so the same-place test cannot be what refuses it.
    auto r = a.add("Thirty-first", kLat, kLng + 0.01);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.json(), (Json{{"error", "You have already added 30 landmarks today."}, {"code", "daily_limit"}}));
    EXPECT_EQ(a.rows(), rows);
    EXPECT_EQ(a.audits(), audits);

    // The count belongs to the user id and role together.
    a.as(5, "admin");
    // The same user id with another role starts from its own count.
    EXPECT_EQ(a.add("By the admin", kLat, kLng + 0.02).status, 201);
    // The next UTC day the count starts again.
    {
        auto db = a.t.db();
        // Moves every row back a day, so the same request that got 429 above must now pass.
        db.execute("UPDATE landmarks SET created_at=datetime('now','-1 day')");
        db.commit();
    }
    a.as(5, "canvasser");
    EXPECT_EQ(a.add("Thirty-first", kLat, kLng + 0.01).status, 201);
}

// Two landmarks are the same place when their search forms are equal, they lie within 60 metres of
// each other and the older one is not hidden. Each step below changes one of these conditions.
TEST(LandmarkRoutes, SamePlaceWithinSixtyMetres) {
    LandmarksApp a;
    a.as(5, "canvasser");
    ASSERT_EQ(a.add("Water point 3", kLat, kLng).status, 201);
    // The state after the first add, which the refused copy must not change.
    const auto rows = a.rows(), audits = a.audits();
    auto r = a.add("water-point 3", kLat + 59 / kMetresPerDeg, kLng);  // the same search form, 59 m north
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json(), (Json{{"error", "That place is already on the map."}, {"code", "already_there"}}));
    EXPECT_EQ(a.rows(), rows);
    EXPECT_EQ(a.audits(), audits);
    // The distance is measured from the stored landmark. The refused copy to the north left no row
    // behind and plays no part.
    EXPECT_EQ(a.add("Water point 3", kLat - 61 / kMetresPerDeg, kLng).status, 201);  // 61 m south
    EXPECT_EQ(a.add("Water point 4", kLat, kLng).status, 201);                      // another name
    // Names with an empty search form are one place too.
    EXPECT_EQ(a.add("--", kLat, kLng).status, 201);
    // The two names differ, but both reduce to an empty search form and so count as equal.
    EXPECT_EQ(a.add("..", kLat, kLng).status, 409);
    // A hidden landmark does not block.
    auto first = a.t.db().scalar("SELECT id FROM landmarks WHERE name='Water point 3' ORDER BY id LIMIT 1").as_int();
    ASSERT_EQ(a.c().del("/api/landmarks/" + std::to_string(first)).status, 200);
    EXPECT_EQ(a.add("Water point 3", kLat, kLng).status, 201);
}

TEST(LandmarkRoutes, BoxListing) {
    LandmarksApp a;
    // Two of the rows lie exactly on corners of the box used below, (0.6, 36.5) and (0, 36.1), to
    // show that the edges belong to it. Outside misses the northern edge by 0.01, and Hidden lies
    // inside but carries the flag.
    a.rows_of([](auto put) {
        put(5, "canvasser", "Mine as canvasser", 0.3, 36.3);
        put(5, "admin", "Mine as admin", 0.6, 36.5);
        put(6, "canvasser", "Someone else", 0, 36.1);
        put(5, "canvasser", "Hidden", 0.2, 36.2, 1);
        put(5, "canvasser", "Outside", 0.61, 36.2);
    });
    // Pairs each listed name with its mine flag and sorts the pairs, so the tests do not depend on
    // the order of the listing.
    auto names_mine = [&](const std::string& q) {
        std::vector<std::pair<std::string, bool>> out;
        auto r = a.list(q);
        EXPECT_EQ(r.status, 200) << q;
        const auto body = r.json();
        for (const auto& l : body["landmarks"]) out.emplace_back(l["name"], l["mine"]);
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::string box = "south=0&west=36.1&north=0.6&east=36.5";  // 0.6 tall: listed
    a.as(5, "canvasser");
    // A row is the caller's own only if id and role both match: user 5 as canvasser does not own
    // what user 5 added as admin. The next call turns the two flags round.
    EXPECT_EQ(names_mine(box), (std::vector<std::pair<std::string, bool>>{
                                   {"Mine as admin", false}, {"Mine as canvasser", true}, {"Someone else", false}}));
    a.as(5, "admin");
    EXPECT_EQ(names_mine(box), (std::vector<std::pair<std::string, bool>>{
                                   {"Mine as admin", true}, {"Mine as canvasser", false}, {"Someone else", false}}));
    // Equal edges make a box of a single point, which is valid and finds the landmark lying on it.
    const auto record = a.list("south=0.3&west=36.3&north=0.3&east=36.3").json();  // equal edges
    ASSERT_EQ(record["landmarks"].size(), 1u);
    const auto& one = record["landmarks"][0];
    // The id is taken from the answer itself because the database assigns it. The other fields are
    // fixed, and one field too many would fail.
    EXPECT_EQ(one, (Json{{"id", one["id"]}, {"name", "Mine as canvasser"}, {"kind", "school"}, {"label", "School"},
                         {"emoji", "\xF0\x9F\x8F\xAB"}, {"lat", 0.3}, {"lng", 36.3}, {"mine", false}}));

    // A box that is too large is no error: it answers with an empty list and a note.
    const Json zoom = {{"landmarks", Json::array()}, {"note", "Zoom in to see landmarks."}};
    // The limit of 0.6 degrees holds for height and width separately: here the height is 0.61, and
    // in the next call the width is.
    EXPECT_EQ(a.list("south=0&west=36.1&north=0.61&east=36.5").json(), zoom);
    EXPECT_EQ(a.list("south=0&west=36&north=0.1&east=36.61").json(), zoom);
    const Json bad = {{"error", "Give south, west, north and east"}, {"code", "bad_box"}};
    // In turn: south above north, west beyond east, a missing edge, a latitude below -90, text,
    // and nan, which must be caught as no usable number.
    for (const char* q : {"south=0.2&west=36.1&north=0.1&east=36.5", "south=0&west=36.5&north=0.1&east=36.1",
                          "west=36.1&north=0.6&east=36.5", "south=-91&west=36.1&north=0.6&east=36.5",
                          "south=0&west=36.1&north=0.6&east=abc", "south=0&west=36.1&north=nan&east=36.5"}) {
        auto r = a.list(q);
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_EQ(r.json(), bad) << q;
    }

    a.rows_of([](auto put) {
        // The last row lies at 1 + 449 * 0.0001 = 1.0449, so all 450 are inside the box asked for
        // below.
        for (int i = 0; i < 450; ++i) put(7, "canvasser", "Crowd " + std::to_string(i), 1 + i * 0.0001, 37);
    });
    // The listing stops at 400 rows.
    EXPECT_EQ(a.list("south=1&west=36.9&north=1.1&east=37.1").json()["landmarks"].size(), 400u);
}

// Hiding sets a flag and keeps the row. A canvasser may hide what they added and an admin may hide
// any landmark. Once hidden, a landmark counts as not found for a second attempt.
TEST(LandmarkRoutes, Hiding) {
    LandmarksApp a;
    a.as(5, "canvasser");
    const auto own = a.add("Kanisa", kLat, kLng, "church").json()["landmark"]["id"].get<std::int64_t>();
    a.as(6, "canvasser");
    const auto other = a.add("Msikiti", kLat, kLng + 0.01, "mosque").json()["landmark"]["id"].get<std::int64_t>();
    // Taken before the refused calls, so that both counts can be compared in one step after them.
    const auto rows_audits = std::pair(a.rows(), a.audits());

    a.as(5, "canvasser");
    auto r = a.c().del("/api/landmarks/" + std::to_string(other));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), (Json{{"error", "Only the person who added it, or HQ, can remove it"}, {"code", "not_yours"}}));
    EXPECT_EQ(a.c().del("/api/landmarks/999").json(), (Json{{"error", "Not found"}}));
    EXPECT_EQ(std::pair(a.rows(), a.audits()), rows_audits);
    // The row count alone would not show a wrongly hidden landmark, since hiding removes no row.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM landmarks WHERE hidden=1"), 0);

    EXPECT_EQ(a.c().del("/api/landmarks/" + std::to_string(own)).json(), (Json{{"ok", true}}));
    // The adder is still signed in, so the 404 comes from the landmark being hidden already.
    EXPECT_EQ(a.c().del("/api/landmarks/" + std::to_string(own)).status, 404);  // twice
    a.as(1, "admin");
    EXPECT_EQ(a.c().del("/api/landmarks/" + std::to_string(other)).status, 200);  // an admin hides any
    // Both rows are still in the table, now with the flag set.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM landmarks WHERE hidden=1"), 2);
    auto db = a.t.db();
    const auto audit = db.query("SELECT admin_id, action, detail FROM campaign_audit WHERE action='landmark_hidden' ORDER BY id");
    // Two lines for five attempts: the refused, the unknown and the repeated call wrote none.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0]["admin_id"].as_int(), 5);
    // As with adding, the line names the kind and not the landmark.
    EXPECT_EQ(audit[0]["detail"].as_text(), "kind church");
    EXPECT_EQ(audit[1]["admin_id"].as_int(), 1);
    EXPECT_EQ(audit[1]["detail"].as_text(), "kind mosque");
    // Hidden landmarks are neither listed nor found.
    EXPECT_TRUE(a.list("south=-1.3&west=36.8&north=-1.2&east=36.9").json()["landmarks"].empty());
    // Searches the same database directly, since the place search has to leave hidden rows out as
    // well as the listing.
    EXPECT_TRUE(search_landmarks(db, "kanisa").empty());
}

// The audit line is not a condition for the add: when it cannot be written, the landmark must
// still be stored.
TEST(LandmarkRoutes, WithoutTheAuditTableTheAddStillCommits) {
    LandmarksApp a;
    {
        auto db = a.t.db();
        db.execute("DROP TABLE campaign_audit");
    }
    a.as(5, "canvasser");
    EXPECT_EQ(a.add("Soko", kLat, kLng).status, 201);
    // Uses rows() and not audits(), whose table is gone by now.
    EXPECT_EQ(a.rows(), 1);
}

// Two adds at the same moment: the count, the same-place test and the insert are one unit.
TEST(LandmarkRoutes, SimultaneousAddsCannotBothPass) {
    // The first round races for the last free place of the day, the second for the same spot. If
    // the checks and the insert were not one unit, both requests could pass the check before
    // either had written its row.
    for (const bool at_limit : {true, false}) {
        LandmarksApp a;
        if (at_limit) {
            a.rows_of([](auto put) {
                // These 29 rows leave room for exactly one more today.
                for (int i = 0; i < 29; ++i) put(5, "canvasser", "Earlier " + std::to_string(i), -1 - i * 0.01, 37);
            });
        }
        // Each thread gets its own client and so its own session, while both talk to the same
        // application.
        web::TestClient c1(a.t.app()), c2(a.t.app());
        // Both sign in as the same user and role, because the daily count is kept per adder.
        sign_in(c1, {.user_id = 5, .role = "canvasser"});
        sign_in(c2, {.user_id = 5, .role = "canvasser"});
        // At the limit: two places; otherwise one place twice.
        const Json b1 = {{"name", "Soko Mpya"}, {"lat", kLat}, {"lng", kLng}};
        // The second place lies 0.01 degree away and has another name, so in the first round only
        // the limit can refuse it.
        const Json b2 = at_limit ? Json{{"name", "Soko Kale"}, {"lat", kLat}, {"lng", kLng + 0.01}} : b1;
        // A start gate: each thread adds one and spins until both have arrived, which makes the
        // two requests overlap as closely as possible.
        std::atomic<int> ready{0};
        int s1 = 0, s2 = 0;
        auto run = [&](web::TestClient& c, const Json& b, int& status) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            status = c.post("/api/landmarks", b).status;
        };
        // std::thread copies its arguments unless they are wrapped, and run needs the real client
        // and status variable, hence the std::ref.
        std::thread t1(run, std::ref(c1), std::cref(b1), std::ref(s1));
        std::thread t2(run, std::ref(c2), std::cref(b2), std::ref(s2));
        // Both joins must come before s1 and s2 are read, since the threads write them without any
        // lock.
        t1.join();
        t2.join();
        std::vector<int> got{s1, s2};
        // Either thread may win, so the statuses are sorted before the comparison: 201 comes first
        // and the refusal second.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<int>{201, at_limit ? 429 : 409}));
        // The rows confirm the statuses: 29 + 1 = 30 at the limit, and a single one for the shared
        // spot.
        EXPECT_EQ(a.rows(), at_limit ? 30 : 1);
    }
}

}  // namespace
}  // namespace canvass::roads::landmarks
