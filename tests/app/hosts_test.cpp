// Host classification and GET /api/where, with the station lookup on a real platform database.
#include <gtest/gtest.h>

#include "runtime/context.h"
#include "app/hosts.h"
#include "core/clock.h"
#include "platform/database/platform_db.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "web/test_client.h"

using namespace canvass;
using app::HostKind;
using canvass::testing::PgDatabase;
using canvass::testing::ScopedEnv;

// The tests cover how a Host header is sorted into app, station or other, how a station code
// becomes a DNS label, and how the two meet in GET /api/where. Classification needs only the
// environment settings; the database is asked afterwards for the station's code and name, so an
// outage removes that data but not the kind. The settings are changed in the middle of tests and
// take effect on the next call. The route tests share a fixture with four stations, chosen so that
// one slug matches, one is ambiguous and one is suspended.
TEST(Hosts, ClassifyAgainstTheTwoConfiguredNames) {
    // The spaces, capitals and final dots are deliberate: settings must be normalised as hosts
    // are, or no case below would match.
    ScopedEnv env{{"APP_HOST", " Canvass.Example. "}, {"STATION_DOMAIN", "Stations.Canvass.Example."}};
    struct Case {
        std::string host;
        HostKind kind;
        std::optional<std::string> slug;
    };
    // 39 characters is the longest slug accepted; the case with one more "a" makes 40 and is
    // other.
    const std::string l39(39, 'a');
    // A port, capitals and a final dot do not change the result. A slug is a single label of
    // letters, digits and hyphens that does not start with a hyphen. The domain must be the end of
    // the host and follow a dot, which rules out "xstations..." and a host that continues after
    // the domain.
    const Case cases[] = {
        {"canvass.example:8443", HostKind::app, std::nullopt},
        {"CANVASS.EXAMPLE.", HostKind::app, std::nullopt},
        {"kib-01.stations.canvass.example", HostKind::station, "kib-01"},
        {"KIB-01.STATIONS.CANVASS.EXAMPLE.:443", HostKind::station, "kib-01"},
        {l39 + ".stations.canvass.example", HostKind::station, l39},
        {l39 + "a.stations.canvass.example", HostKind::other, std::nullopt},
        {"-kib.stations.canvass.example", HostKind::other, std::nullopt},
        {"a.b.stations.canvass.example", HostKind::other, std::nullopt},
        {"kib_01.stations.canvass.example", HostKind::other, std::nullopt},
        {"stations.canvass.example", HostKind::other, std::nullopt},
        {".stations.canvass.example", HostKind::other, std::nullopt},
        {"kib-01.stations.canvass.example.evil.example", HostKind::other, std::nullopt},
        {"xstations.canvass.example", HostKind::other, std::nullopt},
        {"", HostKind::other, std::nullopt},
    };
    for (const auto& c : cases) {
        auto [kind, slug] = app::classify(c.host);
        EXPECT_EQ(kind, c.kind) << c.host;
        EXPECT_EQ(slug, c.slug) << c.host;
    }

    // An APP_HOST under the station domain is still the app.
    env.set("APP_HOST", "hq.stations.canvass.example");
    // "hq" would also pass as a slug under the station domain, so the app's name has to win over
    // the station rule.
    EXPECT_EQ(app::classify("hq.stations.canvass.example").first, HostKind::app);

    // Lower-cased the Unicode way, not only its ASCII letters.
    env.set("APP_HOST", " KÄSARANI.Example. ");
    // "Ä" is two bytes in UTF-8. Lower-casing only A to Z would leave it as it is, and the names
    // would differ.
    EXPECT_EQ(app::classify("käsarani.example:443").first, HostKind::app);

    // Without the settings nothing is trusted.
    env.unset("APP_HOST");
    // One setting is removed and the other left empty: both count as not configured.
    env.set("STATION_DOMAIN", "");
    EXPECT_EQ(app::classify("kib-01.stations.canvass.example").first, HostKind::other);
    EXPECT_EQ(app::classify("hq.stations.canvass.example").first, HostKind::other);
}

// Letters are lower-cased, and "_" and "." become "-". Different codes can therefore share a slug:
// "Nyeri.2" and "nyeri_2" both give "nyeri-2".
TEST(Hosts, SlugForCodes) {
    EXPECT_EQ(app::slug_for("KIB_01.North"), "kib-01-north");
    EXPECT_EQ(app::slug_for(""), "");
    EXPECT_EQ(app::slug_for("a-b"), "a-b");
    EXPECT_EQ(app::slug_for("EMBAKASI_ÉST.1"), "embakasi-ést-1");
}

namespace {

// The order of the members matters: env takes its URL from db, and client is built on web_app.
struct WhereRoute : ::testing::Test {
    PgDatabase db{false};
    ScopedEnv env{{"DATABASE_URL", db.url()}, {"APP_HOST", std::nullopt}, {"STATION_DOMAIN", "st.example"}};
    runtime::Context ctx{core::system_clock(), "/nonexistent"};
    web::App web_app;
    web::TestClient client{web_app};

    void SetUp() override {
        ctx.platform = std::make_shared<store::Platform>();
        web_app.register_group(app::hosts_bp(ctx));
        // The insert below needs the polling_stations table, so it has to wait until this call has
        // returned.
        ctx.platform->platform_ready();
        ctx.platform->q(
            "INSERT INTO polling_stations (station_tid, code, name, status, storage, db_url) VALUES "
            "('station_1', 'KIB_01', 'Kibera One', 'active', 'local', 'f1'), "
            "('station_2', 'Nyeri.2', 'Nyeri A', 'active', 'local', 'f2'), "
            "('station_3', 'nyeri_2', 'Nyeri B', 'active', 'local', 'f3'), "
            "('station_4', 'SUS-1', 'Suspended', 'suspended', 'local', 'f4')");
    }
    web::Json where(const std::string& host) {
        // The host stays set on the client until the next call changes it.
        client.host = host;
        auto r = client.get("/api/where");
        EXPECT_EQ(r.status, 200);
        // The answer depends on the Host header and on settings that can change, so caches must
        // not keep it.
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        return r.json();
    }
};

TEST_F(WhereRoute, StationForSlugNeedsExactlyOneActiveMatch) {
    auto* platform = ctx.platform.get();
    // The comparison is exact: code and name come back, and the other columns, such as db_url, do
    // not.
    EXPECT_EQ(app::station_for_slug(platform, "kib-01"), (web::Json{{"code", "KIB_01"}, {"name", "Kibera One"}}));
    EXPECT_FALSE(app::station_for_slug(platform, "nyeri-2"));  // two stations share the address
    EXPECT_FALSE(app::station_for_slug(platform, "sus-1"));    // not active
    EXPECT_FALSE(app::station_for_slug(platform, "nowhere"));
    // Without a platform the lookup finds no station and does not fail.
    EXPECT_FALSE(app::station_for_slug(nullptr, "kib-01"));

    env.set("DATABASE_URL", db.unreachable_url());
    // A new Platform has no connection open to the working database, so the lookup has to try the
    // unreachable address. The result is an empty answer, not an exception.
    store::Platform down;
    EXPECT_FALSE(app::station_for_slug(&down, "kib-01"));
    env.set("DATABASE_URL", "");
    EXPECT_FALSE(app::station_for_slug(&down, "kib-01"));
}

TEST_F(WhereRoute, AnswersTheKindOfAddress) {
    EXPECT_EQ(where("kib-01.st.example:8443"),
              (web::Json{{"kind", "station"},
                         {"slug", "kib-01"},
                         {"station", {{"code", "KIB_01"}, {"name", "Kibera One"}}},
                         {"brand", "Tallyvox"},
                         {"app_host", nullptr}}));
    // Stations 2 and 3 share this slug, so neither is named.
    EXPECT_TRUE(where("nyeri-2.st.example")["station"].is_null());

    // The app_host in the answer is the normalised name: " HQ.Example. " comes back as
    // "hq.example".
    env.set("APP_HOST", " HQ.Example. ");
    EXPECT_EQ(where("hq.example:443"), (web::Json{{"kind", "app"},
                                                   {"slug", nullptr},
                                                   {"station", nullptr},
                                                   {"brand", "Tallyvox"},
                                                   {"app_host", "hq.example"}}));

    // A station address while the platform database is down: still a station, no station data.
    env.set("DATABASE_URL", db.unreachable_url());
    // Connections opened earlier would still reach the working database, so they are closed to
    // make the next lookup use the new URL.
    ctx.platform->close_pool();
    auto answer = where("kib-01.st.example");
    EXPECT_EQ(answer["kind"], "station");
    EXPECT_TRUE(answer["station"].is_null());
}

// ctx.platform is left unset here, so the route must answer without a database.
TEST(WhereUnconfigured, EveryHostIsOther) {
    ScopedEnv env{{"APP_HOST", std::nullopt}, {"STATION_DOMAIN", std::nullopt}, {"DATABASE_URL", std::nullopt}};
    runtime::Context ctx{core::system_clock(), "/nonexistent"};
    web::App web_app;
    web_app.register_group(app::hosts_bp(ctx));
    web::TestClient client{web_app};
    // The second host is a station address in the fixture above; without STATION_DOMAIN it is
    // other like the rest.
    for (const char* host : {"localhost", "kib-01.st.example", "hq.example"}) {
        client.host = host;
        auto r = client.get("/api/where");
        EXPECT_EQ(r.json(), (web::Json{{"kind", "other"},
                                       {"slug", nullptr},
                                       {"station", nullptr},
                                       {"brand", "Tallyvox"},
                                       {"app_host", nullptr}}));
    }
}

}  // namespace
