// A headquarters application on a fresh PostgreSQL database with registered stations, an admin
// client and a station-computer client, and the steps of a join as one-line helpers.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "runtime/context.h"
#include "platform/database/platform_db.h"
#include "hq/premises_link/common.h"
#include "platform/registry/registry.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/sessions.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace canvass::store::premises_link {

using web::Json;

// A connection to a loopback server, for a request whose answer is read later.
struct RawConnection {
    // Never throws: a failed socket or connect leaves `ok` false, and a caller who cares has to
    // look at it.
    explicit RawConnection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Ports travel high byte first: 8080 is 0x1F90 and goes out as 1F 90 whatever the
        // machine's own order.
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { ::close(fd); }
    // The destructor closes `fd`, so a copy would close the same descriptor twice. Deleting the
    // copies also leaves no move, which is why a vector has to hold these by pointer.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    // The `!` counts as a use of the result, which GCC does not grant to a plain cast to void.
    void send(const std::string& bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }
    // Reads until the peer closes or an error comes, so the request should ask for "Connection:
    // close"; on a connection kept alive this would block.
    std::string read_all() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    int fd;
    bool ok;
};

inline constexpr const char* kAdminTid = "admin_4vJ2pQ8sT1uW3xY5zA7bC9";

// The order of the members matters. The database and the directory come first because `env` takes
// their URL and path, and `app` comes after `env` so that it starts with those settings.
// Destruction runs the other way round.
struct PremisesTest : ::testing::Test {
    testing::PgDatabase db{false};
    testing::TempDir data{"premises"};
    testing::ScopedEnv env{{"DATABASE_URL", db.url()},      {"DB_DIR", data.path().string()},
                           {"SECRETS_KEY", "premises key"},  {"APP_ENV", std::nullopt},
                           {"APP_HOST", std::nullopt},       {"STATION_DOMAIN", std::nullopt},
                           {"STATION_RELEASES_DIR", std::nullopt}, {"TRUST_PROXY_HOPS", std::nullopt}};
    testing::TestApp app;
    web::TestClient& station = app.client();  // a station computer: no sign-in
    // A client of its own, so that the sign-in in SetUp gives the station client no admin session.
    web::TestClient admin{app.app()};

    void SetUp() override { testing::sign_in(admin, {.user_id = 1, .role = "admin", .admin_tid = kAdminTid}); }

    runtime::Context& ctx() { return app.context(); }
    Platform& pg() { return *ctx().platform; }
    PremisesState& state() { return premises_state(ctx()); }

    // Writes through the registry itself, not an admin route. With no name given, "KE-001" is
    // called "Station KE-001".
    StationRow add_station(const std::string& code, const std::string& name = "",
                           std::optional<std::string> campaign_tid = std::nullopt) {
        RegisterArgs a;
        a.code = code;
        a.name = name.empty() ? "Station " + code : name;
        a.campaign_tid = std::move(campaign_tid);
        return ctx().state<Registry>().register_station(a);
    }
    void set_station_status(const std::string& tid, const std::string& status) {
        ctx().state<Registry>().set_status(tid, status);
    }

    Json join_body(const std::string& station_code = "KE-001") {
        return Json{{"officer_name", "Amina Otieno"},
                    {"officer_phone", "+254 712 345 678"},
                    {"station_code", station_code},
                    {"officer_role", "Presiding officer"},
                    {"computer_name", "Desk 1"}};
    }

    struct Joined {
        std::string tid, secret, read_back;
    };
    // Checks with EXPECT because gtest's ASSERT macros return without a value and cannot stand in
    // a function that returns one.
    Joined join(const std::string& station_code = "KE-001") {
        auto r = station.post("/api/v2/premises/requests", join_body(station_code));
        EXPECT_EQ(r.status, 201) << r.body;
        auto j = r.json();
        return {j["request_tid"], j["request_secret"], j["read_back"]};
    }
    // Confirms the read-back only when the body says nothing about it, so a test can pass false
    // and see what happens. The status is left for the caller to check.
    web::TestResponse approve(const std::string& tid, Json body = Json::object()) {
        if (!body.contains("read_back_confirmed")) body["read_back_confirmed"] = true;
        return admin.post("/api/v2/admin/premises/requests/" + tid + "/approve", body);
    }
    // The display code of a fresh approval.
    std::string approved_code(const std::string& tid, Json body = Json::object()) {
        // A refused approval is recorded as a failure and gives an empty code, instead of reading
        // a "code" the reply may not hold.
        auto r = approve(tid, std::move(body));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json()["code"].get<std::string>() : std::string();
    }
    // The code is Json and not a string, so a test can also send a value of the wrong type. The
    // secret goes in the body here, but in a header in status_of.
    web::TestResponse link(const Joined& j, const Json& code) {
        return station.post("/api/v2/premises/link",
                            Json{{"request_tid", j.tid}, {"request_secret", j.secret}, {"code", code}});
    }
    web::TestResponse status_of(const Joined& j) {
        return station.get("/api/v2/premises/requests/" + j.tid, {{"X-Request-Secret", j.secret}});
    }

    // A computer linked through the real join, approval and link; each from an address of its
    // own, so that the join throttle never counts them together.
    struct Computer {
        std::string tid, key, station_tid;
        web::HeaderList header() const { return {{"X-Canvass-Sync-Secret", key}}; }
    };
    int computers_made = 0;
    Computer linked_computer(const std::string& station_code = "KE-001") {
        const std::string before = station.peer_addr;
        station.peer_addr = "10.9.0." + std::to_string(++computers_made);
        const Joined j = join(station_code);
        // The approval has to come between join and link, since it yields the code that link
        // needs.
        const std::string code = approved_code(j.tid, {{"station_code", station_code}});
        auto r = link(j, code);
        station.peer_addr = before;
        EXPECT_EQ(r.status, 200) << r.body;
        const Json out = r.json();
        const std::string tid = out["computer_tid"];
        // The station is read from the request's row in the database, the other two values from
        // the link's reply.
        return {tid, out["computer_key"], request_row(j.tid)["station_tid"]};
    }
    web::TestResponse push(const Computer& c, const Json& batch) {
        return station.post("/api/v2/premises/sync", batch, c.header());
    }
    web::TestResponse pull(const Computer& c) { return station.get("/api/v2/premises/sync/pull?since=x", c.header()); }
    web::TestResponse ack(const Computer& c, const Json& body) {
        return station.post("/api/v2/premises/sync/ack", body, c.header());
    }

    sql::PgRow request_row(const std::string& tid) {
        // The tid has to name an existing request, because the result is dereferenced unchecked.
        return *pg().q1("SELECT * FROM premises_requests WHERE request_tid = $1", {tid});
    }
    // `sql` is what follows FROM, so it may bring its own condition, as in "premises_requests
    // WHERE request_tid = $1". A count gives one row even when nothing matches, so there is a row
    // to dereference.
    std::int64_t count(const std::string& sql, const sql::PgParams& args = {}) {
        return (*pg().q1("SELECT count(*) AS n FROM " + sql, args))["n"].get<std::int64_t>();
    }
};

}  // namespace canvass::store::premises_link
