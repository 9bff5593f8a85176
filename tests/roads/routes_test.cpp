// The road-pack routes through the real application, and their cache.
#include <gtest/gtest.h>
#include <utime.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "roads/routes.h"
#include "roads_fixture.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "support/sessions.h"
#include "support/test_app.h"

namespace canvass::roads {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using canvass::testing::Fixture;
using canvass::testing::ScopedEnv;
using canvass::testing::set_session;
using canvass::testing::sign_in;
using canvass::testing::TestApp;
using canvass::testing::write_pmtiles;

constexpr const char* kNoMap = "no offline map file (see MAPS.md: ./fetch_kenya_tiles.sh)";
constexpr const char* kNoDoors = "this walklist has no door coordinates";
constexpr const char* kForm = "bbox must be \"west,south,east,north\"";
constexpr const char* kSpan = "bbox must be valid and at most 0.2 degrees across";

// An application whose map folder is tiles/ in its program folder, with a signed-in canvasser.
struct RoadsApp {
    ScopedEnv env;
    TestApp t;
    fs::path map;
    RoadsApp() : t(TestApp::Options{.load = false}) {
        env.set("MAP_TILES_DIR", (t.dir() / "tiles").string());
        env.unset("MAP_VECTOR_FILE");
        env.unset("DB_DIR");
        t.load();
        map = t.dir() / "tiles" / "kenya.pmtiles";
        sign_in(t.client(), {.user_id = 7, .role = "canvasser"});
    }
    // A map with one road in every tile around Nairobi, each named after its tile.
    void write_map(const std::string& tag = "", time_t mtime = 1700000000) {
        std::vector<PmtilesTile> tiles;
        for (std::int64_t dx = -12; dx <= 12; ++dx) {
            for (std::int64_t dy = -12; dy <= 12; ++dy) {
                tiles.push_back({kZ, std::uint64_t(kX + dx), std::uint64_t(kY + dy),
                                 roads_tile({road({{0, 0}, {4096, 4096}}, {{"kind", std::string("minor_road")},
                                                                          {"name", tag + std::to_string(dx) + "," + std::to_string(dy)}})})});
            }
        }
        write_pmtiles(map, tiles);
        utimbuf times{mtime, mtime};
        ::utime(map.c_str(), &times);
    }
    web::TestResponse get(const std::string& target) { return t.client().get(target); }
    RoadPacks& state() { return t.context().state<RoadPacks>(); }
};

TEST(RoadPackRoutes, SignInAndBbox) {
    RoadsApp a;
    const struct {
        const char* bbox;
        int status;
        const char* error;
    } cases[] = {
        {nullptr, 400, kForm},
        {"", 400, kForm},
        {"36.8,-1.3,36.9", 400, kForm},
        {"36.8,-1.3,36.9,-1.2,5", 400, kForm},
        {"36.8,-1.3,36.9,-1.2,", 400, kForm},
        {"36.8,-1.3,east,-1.2", 400, kForm},
        {"36.8,,36.9,-1.2", 400, kForm},
        {"36.8,-1.3,36.8,-1.2", 400, kSpan},
        {"36.9,-1.3,36.8,-1.2", 400, kSpan},
        {"181,-1.3,181.1,-1.2", 400, kSpan},
        {"nan,-1.3,36.9,-1.2", 400, kSpan},
        {"36.8,-1.3,inf,-1.2", 400, kSpan},
        {"-Infinity,-1.3,36.9,-1.2", 400, kSpan},
        {"1e400,-1.3,36.9,-1.2", 400, kSpan},
        {"0x10,-1.3,36.9,-1.2", 400, kForm},
        {"36.75,-1.3,36.95,-1.2", 400, kSpan},
        {"36.8,-1.3,36.9,-1.35", 400, kSpan},
        {"36.7,-1.3,36.9,-1.2", 200, nullptr},
        {"36.8 , -1.3 , 36.9 , -1.2", 200, nullptr},
        {"-180,-90,-179.9,-89.9", 200, nullptr},
    };
    for (const auto& c : cases) {
        const std::string target = c.bbox ? std::string("/api/roads/pack?bbox=") + c.bbox : "/api/roads/pack";
        const auto r = a.get(target);
        ASSERT_EQ(r.status, c.status) << (c.bbox ? c.bbox : "(none)") << " " << r.body;
        if (c.error) {
            EXPECT_EQ(r.error(), c.error) << c.bbox;
            EXPECT_NE(r.header("Cache-Control"), "private, max-age=3600");  // no caching header of its own
        } else {
            EXPECT_EQ(r.json(), (web::Json{{"available", false}, {"reason", kNoMap}}));
            EXPECT_EQ(r.header("Cache-Control"), "private, max-age=3600");
        }
    }
    // Sign-in comes first; a user id of 0 is signed in, a missing or null one is not.
    const struct {
        web::Json session;
        int status;
    } sessions[] = {
        {web::Json::object(), 403},
        {{{"role", "canvasser"}}, 403},
        {{{"role", "admin"}, {"user_id", nullptr}}, 403},
        {{{"role", "admin"}, {"user_id", 0}}, 400},
    };
    for (const auto& s : sessions) {
        set_session(a.t.client(), s.session);
        const auto r = a.get("/api/roads/pack?bbox=nonsense");
        EXPECT_EQ(r.status, s.status) << s.session.dump();
        if (s.status == 403) {
            EXPECT_EQ(r.error(), "Sign in required");
            EXPECT_EQ(a.get("/api/roads/walklist/1").status, 403);
        }
    }
}

TEST(RoadPackRoutes, WalklistBoxes) {
    RoadsApp a;
    Fixture f(a.t.db_path());
    const auto camp = f.campaign("Westlands");
    const auto one = f.walklist("One door", camp.id, {{.lat = -1.29, .lng = 36.82}, {.street = "No position"}});
    const auto wide = f.walklist("Wide", camp.id, {{.lat = -1.29, .lng = 36.70}, {.lat = -1.28, .lng = 36.95}});
    const auto equator = f.walklist("Equator", camp.id, {{.lat = 0.0, .lng = 36.82}});
    const auto none = f.walklist("Nowhere", camp.id, {{.lat = 0.0, .lng = 0.0}, {.street = "No position"}});

    // Without a map file: located doors get the map reason with the caching header.
    auto r = a.get("/api/roads/walklist/" + std::to_string(one.id));
    EXPECT_EQ(r.json()["reason"], kNoMap);
    EXPECT_EQ(r.header("Cache-Control"), "private, max-age=3600");
    for (auto id : {none.id, std::int64_t{999999}}) {
        r = a.get("/api/roads/walklist/" + std::to_string(id));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json(), (web::Json{{"available", false}, {"reason", kNoDoors}}));
        EXPECT_NE(r.header("Cache-Control"), "private, max-age=3600");  // no caching header of its own
    }

    a.write_map();
    const struct {
        std::int64_t wid;
        double w, s, e, n;
    } boxes[] = {
        {one.id, 36.82 - PAD_DEG, -1.29 - PAD_DEG, 36.82 + PAD_DEG, -1.29 + PAD_DEG},
        {equator.id, 36.82 - PAD_DEG, 0.0 - PAD_DEG, 36.82 + PAD_DEG, 0.0 + PAD_DEG},
        // 0.28 by 0.04 once widened: the square of 0.2 around its centre, both ways.
        {wide.id, (36.685 + 36.965) / 2 - 0.1, (-1.305 + -1.265) / 2 - 0.1, (36.685 + 36.965) / 2 + 0.1,
         (-1.305 + -1.265) / 2 + 0.1},
    };
    for (const auto& b : boxes) {
        r = a.get("/api/roads/walklist/" + std::to_string(b.wid));
        ASSERT_EQ(r.status, 200);
        const auto body = r.json();
        ASSERT_EQ(body["available"], true) << r.body;
        const auto box = body["bbox"].get<std::vector<double>>();
        EXPECT_NEAR(box[0], b.w, 1e-12);
        EXPECT_NEAR(box[1], b.s, 1e-12);
        EXPECT_NEAR(box[2], b.e, 1e-12);
        EXPECT_NEAR(box[3], b.n, 1e-12);
        EXPECT_NEAR(box[2] - box[0], b.e - b.w, 1e-12);
        EXPECT_EQ(r.header("Cache-Control"), "private, max-age=3600");
    }
    // One door's pack: the roads of the tiles around it, rows as [class, detail, name, points].
    const auto row = a.get("/api/roads/walklist/" + std::to_string(one.id)).json()["roads"][0];
    EXPECT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0], 2);
    EXPECT_EQ(row[1], 17);
    EXPECT_EQ(a.get("/api/roads/walklist/" + std::to_string(one.id)).json()["details"].size(), 18u);
}

TEST(RoadPackCache, KeysEvictionFailuresAndReplacedFiles) {
    RoadsApp a;
    a.write_map();
    auto extractions = [&] { return a.state().extractions; };
    auto pack = [&](double west, double south = -1.30) {
        std::ostringstream q;
        q.precision(17);
        q << "/api/roads/pack?bbox=" << west << "," << south << "," << west + 0.01 << "," << south + 0.01;
        return a.get(q.str());
    };

    // Boxes that agree to three decimals share one entry, the first box's pack included.
    const auto first = pack(36.8001);
    EXPECT_EQ(first.json()["available"], true);
    const auto second = pack(36.8004);
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(second.json()["bbox"][0], 36.8001);
    EXPECT_EQ(extractions(), 1u);

    // 24 entries in all; the one asked again survives the 25th box, the oldest untouched goes.
    for (int i = 1; i < 24; ++i) pack(36.8 + i * 0.002);
    EXPECT_EQ(extractions(), 24u);
    pack(36.8001);  // touched: now the most recently used
    EXPECT_EQ(extractions(), 24u);
    pack(36.9);  // the 25th
    EXPECT_EQ(extractions(), 25u);
    EXPECT_EQ(a.state()._cache.size(), kCacheSize);
    pack(36.8001);
    EXPECT_EQ(extractions(), 25u);
    pack(36.802);  // the least recently used went
    EXPECT_EQ(extractions(), 26u);

    // A failure is never stored: the same box is cut again and fails alike.
    for (int i = 0; i < 2; ++i) {
        const auto far_north = a.get("/api/roads/pack?bbox=36.8,60,36.99,60.19");
        EXPECT_EQ(far_north.json(), (web::Json{{"available", false}, {"reason", "area too large"}}));
        EXPECT_EQ(far_north.header("Cache-Control"), "private, max-age=3600");
    }
    EXPECT_EQ(extractions(), 28u);

    // A replaced map file (another modification time) is cut again.
    a.write_map("new ", 1700000100);
    const auto after = pack(36.8001);
    EXPECT_EQ(extractions(), 29u);
    EXPECT_NE(after.body, first.body);
    EXPECT_EQ(after.json()["roads"][0][2].get<std::string>().rfind("new ", 0), 0u);

    // A damaged file: the error's kind, never its message, and nothing stored.
    write_pmtiles(a.map, {{kZ, kX, kY, "\x1f\x8b damaged", true}});
    utimbuf times{1700000200, 1700000200};
    ::utime(a.map.c_str(), &times);
    const Box inside = inside_tile(kX, kY);
    for (int i = 0; i < 2; ++i) {
        const auto record = _pack(a.t.context(), inside);
        EXPECT_FALSE(record->available);
        EXPECT_EQ(record->reason, "could not read roads from the map file (gzip_error)");
    }
    EXPECT_EQ(extractions(), 31u);
}

// The map file cut short or rewritten in place (as cp onto it does) between two requests and
// while an extraction reads it: the unavailable pack naming the kind of failure, never a signal,
// never stored; the file put right is read again.
TEST(RoadPackCache, MapFileChangedBetweenAndDuringExtractions) {
    RoadsApp a;
    a.write_map();
    const std::string good = core::read_file(a.map).value();
    const auto set_mtime = [&](time_t mtime) {
        utimbuf times{mtime, mtime};
        ASSERT_EQ(::utime(a.map.c_str(), &times), 0);
    };
    const auto rewrite = [&](const std::string& bytes, time_t mtime) {
        std::ofstream(a.map, std::ios::binary | std::ios::trunc) << bytes;
        set_mtime(mtime);
    };
    const Box nine = tiles_box(kX - 1, kY - 1, kX + 1, kY + 1);
    const auto outcome = [&] {
        const auto record = _pack(a.t.context(), nine);
        return record->available ? std::string("available") : record->reason;
    };
    ASSERT_EQ(outcome(), "available");

    fs::resize_file(a.map, good.size() / 2);
    set_mtime(1700000100);
    EXPECT_EQ(outcome(), "could not read roads from the map file (archive_error)");
    rewrite(good, 1700000200);
    EXPECT_EQ(outcome(), "available");

    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"cut to its header", [&] { fs::resize_file(a.map, 127); }},
        {"rewritten in place", [&] { rewrite(good, 1700000300); }},
    };
    time_t next = 1700000400;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        rewrite(good, next++);
        std::uint64_t asked = 0;
        a.state().between_tiles = [&](std::uint64_t n) {
            asked = n;
            if (n == 1) c.change();
        };
        EXPECT_EQ(outcome(), "could not read roads from the map file (file_error)");
        EXPECT_LT(asked, 9u);  // it stopped at the change
        a.state().between_tiles = nullptr;
        rewrite(good, next++);
        EXPECT_EQ(outcome(), "available");
    }
}

// One extraction at a time: while one is held in the seam, a box already cut answers at once and
// another box waits its turn.
TEST(RoadPackCache, OneExtractionAtATime) {
    RoadsApp a;
    a.write_map();
    const Box cached{36.80, -1.30, 36.81, -1.29}, held{36.82, -1.30, 36.83, -1.29}, waiting{36.84, -1.30, 36.85, -1.29};
    _pack(a.t.context(), cached);

    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    std::vector<std::string> events;
    int inside = 0, most_inside = 0;
    a.state().while_working = [&] {
        std::unique_lock lock(mu);
        most_inside = std::max(most_inside, ++inside);
        events.push_back("enter " + std::to_string(events.size()));
        if (!entered) {
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
        --inside;
    };
    auto first = std::async(std::launch::async, [&] { return _pack(a.t.context(), held); });
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return entered; });
    }
    auto second = std::async(std::launch::async, [&] { return _pack(a.t.context(), waiting); });
    // The cached box does not wait for the held extraction.
    EXPECT_TRUE(_pack(a.t.context(), cached)->available);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(events.size(), 1u);  // the other box has not started its extraction
        released = true;
    }
    cv.notify_all();
    EXPECT_TRUE(first.get()->available);
    EXPECT_TRUE(second.get()->available);
    EXPECT_EQ(most_inside, 1);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(a.state().extractions, 3u);
    a.state().while_working = nullptr;
}

}  // namespace
}  // namespace canvass::roads
