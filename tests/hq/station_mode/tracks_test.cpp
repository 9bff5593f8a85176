// GPS breadcrumbs in station mode: the upload's cleaning, duplicates and refusals, the batch that
// stores all or nothing, and the caller's own trail.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/text.h"
#include "hq/field/knocks.h"
#include "platform/stations/local_backend.h"
#include "hq/station_mode/compat.h"
#include "station_mode_fixture.h"

namespace canvass::store::station_mode {
namespace {

Json fix(double lat, double lng, const std::string& at, const Json& accuracy = nullptr) {
    Json p{{"lat", lat}, {"lng", lng}, {"recorded_at", at}};
    if (!accuracy.is_null()) p["accuracy_m"] = accuracy;
    return p;
}

struct Tracks : StationMode {
    int kicks = 0;
    std::int64_t jo_id = 0, wl = 0;

    void SetUp() override {
        StationMode::SetUp();
        field::admin_copy_slot(ctx).kick = [this](const StationRow&) { ++kicks; };
        jo_id = db("ABC")->scalar("SELECT id FROM canvassers WHERE canvasser_tid = ?", {jo})->as_int();
        wl = walklist(*db("ABC"), "walklist_t", "Track", jo);
        ASSERT_EQ(sign_in("jo").status, 200);
    }
    web::TestResponse post(const Json& body, const web::HeaderList& headers = {}) {
        return client.post("/api/geo/track", body, headers);
    }
    std::int64_t count(const std::string& where = "1") {
        return db("ABC")->scalar("SELECT COUNT(*) FROM track_points WHERE " + where)->as_int();
    }
    web::TestResponse trail(const std::string& query = "") {
        return client.get("/api/geo/canvassers/" + std::to_string(jo_id) + "/track" + query);
    }
};

TEST_F(Tracks, UploadRefusals) {
    Json many = Json::array();
    for (int i = 0; i < 5001; ++i) many.push_back(fix(-1.28, 36.8, "t" + std::to_string(i)));
    const Json one = Json::array({fix(-1.28, 36.8, "2026-03-01T08:00:00Z")});
    struct Case {
        const char* name;
        Json body;
        int status;
        const char* error;
    };
    const char* kReq = "canvasser_id and points[] required";
    const char* kOwn = "You can only submit your own location";
    const std::vector<Case> cases = {
        {"no points", Json::object(), 400, kReq},
        {"empty points", Json{{"points", Json::array()}}, 400, kReq},
        {"points not a list", Json{{"points", Json{{"lat", 1}}}}, 400, kReq},
        {"body a list", Json::array({Json{{"points", one}}}), 400, kReq},
        {"another canvasser", Json{{"points", one}, {"canvasser_id", jo_id + 1}}, 403, kOwn},
        {"text that is no integer", Json{{"points", one}, {"canvasser_id", "1x"}}, 403, kOwn},
        {"true", Json{{"points", one}, {"canvasser_id", true}}, 403, kOwn},
        {"a list", Json{{"points", one}, {"canvasser_id", Json::array({jo_id})}}, 403, kOwn},
        {"beyond 64 bits", Json{{"points", one}, {"canvasser_id", Json::parse("18446744073709551617")}}, 403, kOwn},
        {"a huge real", Json{{"points", one}, {"canvasser_id", 1e300}}, 403, kOwn},
        {"5001 points", Json{{"points", many}}, 413, "Batch too large: send at most 5000 points per call"},
    };
    for (const auto& c : cases) {
        const auto r = post(c.body);
        EXPECT_EQ(r.status, c.status) << c.name << r.body;
        EXPECT_EQ(r.json(), (Json{{"error", c.error}})) << c.name;
    }
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(kicks, 0);
    // The caller's own id in each accepted form.
    int n = 0;
    for (const Json& id : {Json(), Json(nullptr), Json(""), Json(jo_id), Json(" " + std::to_string(jo_id) + " "),
                           Json(static_cast<double>(jo_id) + 0.9)}) {
        Json body{{"points", Json::array({fix(-1.28, 36.8, "own" + std::to_string(++n))})}};
        if (!id.is_null() || n == 2) body["canvasser_id"] = id;
        const auto r = post(body);
        EXPECT_EQ(r.status, 200) << id.dump() << r.body;
        EXPECT_EQ(r.json()["stored"], 1) << id.dump();
    }
    // Exactly 5000 is taken.
    many.erase(many.end() - 1);
    const auto full = post(Json{{"points", many}});
    ASSERT_EQ(full.status, 200) << full.body;
    EXPECT_EQ(full.json()["stored"], 5000);
}

TEST_F(Tracks, PointsCleanedOneByOne) {
    const std::string long_time = "2026-03-01T08:00:00.000000000000000000Z" "extra";  // 45 characters
    struct Case {
        const char* name;
        Json point;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"at (0, 0)", fix(0, 0, "a1"), false},
        {"both below 1e-9", fix(1e-10, -1e-10, "a2"), false},
        {"latitude 0 only", fix(0, 36.8, "a3"), true},
        {"no recorded_at", Json{{"lat", -1.28}, {"lng", 36.8}}, false},
        {"recorded_at 0", Json{{"lat", -1.28}, {"lng", 36.8}, {"recorded_at", 0}}, false},
        {"recorded_at a number", Json{{"lat", -1.28}, {"lng", 36.8}, {"recorded_at", 1772352000}}, true},
        {"recorded_at a list", Json{{"lat", -1.28}, {"lng", 36.8}, {"recorded_at", Json::array({"x"})}}, false},
        {"lat as text", Json{{"lat", " 1.5 "}, {"lng", 36.8}, {"recorded_at", "a4"}}, true},
        {"lat a list", Json{{"lat", Json::array({1})}, {"lng", 36.8}, {"recorded_at", "a5"}}, false},
        {"no lat", Json{{"lng", 36.8}, {"recorded_at", "a6"}}, false},
        {"not an object", Json("a7"), false},
        {"latitude 91", fix(91, 36.8, "a8"), false},
        {"longitude -180.5", fix(-1.28, -180.5, "a9"), false},
        {"lat nan", Json{{"lat", "nan"}, {"lng", 36.8}, {"recorded_at", "a10"}}, false},
        {"lat 1e999", Json{{"lat", "1e999"}, {"lng", 36.8}, {"recorded_at", "a11"}}, false},
        {"accuracy nan", fix(-1.28, 36.8, "a12", "nan"), false},
        {"speed a list", Json{{"lat", -1.28}, {"lng", 36.8}, {"recorded_at", "a13"}, {"speed_ms", Json::array({2})}},
         false},
        {"accuracy as text", fix(-1.28, 36.8, "a14", "12.5"), true},
        {"accuracy empty", fix(-1.28, 36.8, "a15", ""), true},
        {"same time, first wins", fix(-1.28, 36.8, "a16"), true},
        {"same time again", fix(-1.29, 36.9, "a16"), false},
        {"time with Z", fix(-1.28, 36.8, "2026-03-01T08:00:00Z"), true},
        {"same instant with offset", fix(-1.28, 36.8, "2026-03-01T08:00:00+00:00"), true},
        {"a long time", fix(-1.28, 36.8, long_time), true},
        {"agrees in 40 characters", fix(-1.28, 36.8, long_time.substr(0, 40) + "other"), false},
        {"skipped point takes no time", fix(0, 0, "a17"), false},
        {"so this one is taken", fix(-1.28, 36.8, "a17"), true},
    };
    Json points = Json::array();
    int want = 0;
    for (const auto& c : cases) {
        points.push_back(c.point);
        want += c.stored;
    }
    const std::string install(80, 'i');
    const auto r = post(Json{{"points", points}}, {{"X-Install-Id", install}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["stored"], want);
    EXPECT_EQ(r.json()["skipped"], static_cast<int>(cases.size()) - want);
    // One outbox row per new fix, and one nudge for the call.
    EXPECT_EQ(db("ABC")->scalar("SELECT COUNT(*) FROM sync_outbox WHERE entity_type = 'track_point' AND "
                                "admin_synced_at IS NULL")->as_int(),
              want);
    EXPECT_EQ(kicks, 1);
    auto d = db("ABC");
    EXPECT_EQ(d->one("SELECT lat, lng FROM track_points WHERE recorded_at = 'a16'")->to_json(),
              (Json{{"lat", -1.28}, {"lng", 36.8}}));
    EXPECT_EQ(d->scalar("SELECT lat FROM track_points WHERE recorded_at = 'a4'")->as_double(), 1.5);
    EXPECT_EQ(d->scalar("SELECT accuracy_m FROM track_points WHERE recorded_at = 'a14'")->as_double(), 12.5);
    EXPECT_EQ(d->scalar("SELECT recorded_at FROM track_points WHERE recorded_at LIKE '2026-03-01T08:00:00.0%'")->as_text(),
              long_time.substr(0, 40));
    EXPECT_EQ(count("recorded_at = '1772352000'"), 1);
    EXPECT_EQ(count("install_tid = '" + install.substr(0, 60) + "'"), want);
    EXPECT_EQ(count("walklist_id IS NULL AND canvasser_tid = '" + jo + "'"), want);
}

// A header is bytes, not text: what is not UTF-8 is replaced when stored, so that the field sync,
// which writes the install as JSON text, can still carry the fix.
TEST_F(Tracks, AnInstallHeaderThatIsNotUtf8IsStoredAsText) {
    const auto r = post(Json{{"points", Json::array({fix(-1.28, 36.8, "2026-03-01T08:00:00Z")})}},
                        {{"X-Install-Id", "install\xff\xfe\xc3id"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["stored"], 1);
    const std::string stored = db("ABC")->scalar("SELECT install_tid FROM track_points")->as_text();
    EXPECT_TRUE(core::valid_utf8(stored)) << stored;
    EXPECT_EQ(stored.rfind("install", 0), 0u) << stored;
    EXPECT_EQ(stored.substr(stored.size() - 2), "id") << stored;
}

TEST_F(Tracks, ResendsAndWalklists) {
    // Two legs of about 111 m each on the walklist, then one more fix elsewhere without it.
    const Json points = Json::array({fix(-1.280, 36.8, "2026-03-01T08:00:00Z"), fix(-1.281, 36.8, "2026-03-01T08:01:00Z"),
                                     fix(-1.282, 36.8, "2026-03-01T08:02:00Z")});
    const auto first = post(Json{{"points", points}, {"walklist_id", std::to_string(wl)}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["stored"], 3);
    EXPECT_EQ(count("walklist_id = " + std::to_string(wl)), 3);  // the id the lookup found
    EXPECT_EQ(kicks, 1);
    const double km = first.json()["covered"]["km"].get<double>();
    EXPECT_NEAR(km, 0.222, 0.002);

    // The same upload again, even under another walklist: nothing stored, nothing nudged.
    for (const Json& w : {Json(wl), Json(nullptr)}) {
        const auto again = post(Json{{"points", points}, {"walklist_id", w}});
        EXPECT_EQ(again.json(), (Json{{"stored", 0}, {"skipped", 3}, {"covered", first.json()["covered"]}}));
    }
    EXPECT_EQ(kicks, 1);

    // A walklist_id naming no walklist of this station stores without one and measures the whole
    // trail; so does one that is neither a number nor text.
    int n = 0;
    for (const Json& w : {Json(999), Json(true), Json::array({wl}), Json(Json::parse("18446744073709551617"))}) {
        const auto r = post(Json{{"points", Json::array({fix(-1.283, 36.8, "2026-03-01T08:03:0" + std::to_string(n++) + "Z")})},
                                 {"walklist_id", w}});
        ASSERT_EQ(r.status, 200) << w.dump() << r.body;
        EXPECT_EQ(r.json()["stored"], 1);
        EXPECT_GT(r.json()["covered"]["km"].get<double>(), km);
    }
    EXPECT_EQ(count("walklist_id IS NULL"), 4);
    // Another canvasser's trail is his own: the same times are new for him.
    ASSERT_EQ(sign_in("ann").status, 200);
    EXPECT_EQ(post(Json{{"points", points}}).json()["stored"], 3);
}

// Two uploads of the same fixes at once (a phone resending while its first call still runs): the
// second looks for the fixes while the first holds them uncommitted, inside its batch, and waits
// for the write lock; it then finds them there and stores none.
TEST_F(Tracks, OverlappingUploadsOfTheSameFixesStoreThemOnce) {
    struct Hold {
        std::promise<void> held, release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> first{true};
    } hold;
    auto& local = static_cast<LocalBackend&>(db("ABC")->backend());
    local.close();  // the kept connections go: the new ones hold the first insert they make
    local.on_connect([&hold](sql::Db& c) {
        sqlite3_create_function(
            c.handle(), "hold_first_insert", 0, SQLITE_UTF8, &hold,
            [](sqlite3_context* call, int, sqlite3_value**) {
                auto* h = static_cast<Hold*>(sqlite3_user_data(call));
                if (h->first.exchange(false)) {
                    h->held.set_value();
                    h->released.wait();
                }
                sqlite3_result_null(call);
            },
            nullptr, nullptr);
        c.execute_script("CREATE TEMP TRIGGER hold_first AFTER INSERT ON main.track_points "
                         "BEGIN SELECT hold_first_insert(); END");
    });
    web::TestClient again(app.app());  // the same canvasser's second call
    for (const auto& [name, value] : client.cookies()) again.set_cookie(name, value);
    const Json body{{"points", Json::array({fix(-1.280, 36.8, "r1"), fix(-1.281, 36.8, "r2"), fix(-1.282, 36.8, "r3")})}};

    web::TestResponse first, second;
    std::thread one([&] { first = post(body); });
    hold.held.get_future().wait();  // inside its batch, the write lock held
    std::thread two([&] { second = again.post("/api/geo/track", body); });
    while (local.writers()->queue.waiting() == 0) std::this_thread::yield();  // looked, found nothing, waits
    hold.release.set_value();
    one.join();
    two.join();
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(first.json()["stored"], 3);
    EXPECT_EQ(second.json()["stored"], 0);
    EXPECT_EQ(second.json()["skipped"], 3);
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(db("ABC")->scalar("SELECT COUNT(*) FROM sync_outbox WHERE entity_type = 'track_point'")->as_int(), 3);
}

TEST_F(Tracks, AFailingInsertStoresNothing) {
    db("ABC")->execute("CREATE TRIGGER refuse_third BEFORE INSERT ON track_points WHEN NEW.lat = -1.5 "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const Json points = Json::array({fix(-1.3, 36.8, "b1"), fix(-1.4, 36.8, "b2"), fix(-1.5, 36.8, "b3"),
                                     fix(-1.6, 36.8, "b4")});
    const auto r = post(Json{{"points", points}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(db("ABC")->scalar("SELECT COUNT(*) FROM sync_outbox WHERE entity_type = 'track_point'")->as_int(), 0);
    EXPECT_EQ(kicks, 0);
}

TEST_F(Tracks, Trail) {
    auto d = db("ABC");
    auto put = [&](double lat, const std::string& at, double accuracy, const sql::Value& w = {}) {
        d->execute("INSERT INTO track_points (canvasser_tid, walklist_id, lat, lng, accuracy_m, recorded_at) "
                   "VALUES (?, ?, ?, 36.8, ?, ?)",
                   {jo, w, lat, accuracy, at});
    };
    // Nothing usable: every fix less accurate than 60 m.
    put(-1.280, "2026-03-01T08:00:00Z", 60.5);
    put(-1.281, "2026-03-01T08:01:00Z", 75);
    EXPECT_EQ(trail().json(), (Json{{"canvasser_id", jo_id},
                                    {"canvasser_name", "Jo Kamau"},
                                    {"polyline", Json::array()},
                                    {"last_fix", nullptr},
                                    {"last_seen", nullptr},
                                    {"covered", {{"km", 0.0}, {"miles", 0.0}}},
                                    {"covered_source", "none"},
                                    {"covered_detail", Json::object()}}));
    // One usable fix (exactly 60 m): one pair, nothing covered.
    put(-1.282, "2026-03-02T08:00:00Z", 60, wl);
    Json t = trail().json();
    EXPECT_EQ(t["polyline"], Json::array({Json::array({-1.282, 36.8})}));
    EXPECT_EQ(t["covered"], (Json{{"km", 0.0}, {"miles", 0.0}}));
    EXPECT_EQ(t["covered_source"], "gps");
    // A second, in text order before the first's day's end.
    put(-1.283, "2026-03-02T07:00:00Z", 0, wl);
    put(-1.284, "2026-03-03T07:00:00Z", 5);
    t = trail().json();
    EXPECT_EQ(t["polyline"].size(), 3u);
    EXPECT_EQ(t["polyline"][0], Json::array({-1.283, 36.8}));
    EXPECT_EQ(t["last_fix"], Json::array({-1.284, 36.8}));
    EXPECT_EQ(t["last_seen"], "2026-03-03T07:00:00Z");
    EXPECT_GT(t["covered"]["km"].get<double>(), 0.1);
    // A bare date as `since` takes that whole day and later; the walklist narrows as text.
    EXPECT_EQ(trail("?since=2026-03-02").json()["polyline"].size(), 3u);
    EXPECT_EQ(trail("?since=2026-03-03").json()["polyline"].size(), 1u);
    EXPECT_EQ(trail("?walklist_id=" + std::to_string(wl)).json()["polyline"].size(), 2u);
    EXPECT_EQ(trail("?walklist_id=&since=").json()["polyline"].size(), 3u);
    EXPECT_EQ(trail("?walklist_id=x").json()["polyline"].size(), 0u);

    // Leading zeros name the same canvasser; any other id, or one beyond 64 bits, is refused.
    EXPECT_EQ(client.get("/api/geo/canvassers/00" + std::to_string(jo_id) + "/track").status, 200);
    // 2^64 + the caller's id, which a wrapping reader would take for him.
    std::string wrapped;
    for (unsigned __int128 v = (static_cast<unsigned __int128>(1) << 64) + static_cast<std::uint64_t>(jo_id); v; v /= 10)
        wrapped.insert(wrapped.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    for (const std::string& id : {std::to_string(jo_id + 1), std::string("0"), wrapped}) {
        const auto r = client.get("/api/geo/canvassers/" + id + "/track");
        EXPECT_EQ(r.status, 403) << id;
        EXPECT_EQ(r.error(), "You can only view your own location history");
    }
    // An admin is no canvasser: 401 on both routes, not 403.
    ASSERT_EQ(sign_in("boss", "").status, 200);
    for (const auto& r : {trail(), post(Json{{"points", Json::array({fix(-1.28, 36.8, "x")})}})}) {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.error(), "Sign in as a canvasser");
    }
}

}  // namespace
}  // namespace canvass::store::station_mode
