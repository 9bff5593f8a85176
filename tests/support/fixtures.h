// Rows for feature tests, put straight into a real canvassing.db with plain INSERTs (foreign
// keys on). Each call commits and returns the ids it made; `tid` is the row's typed identifier
// (empty where the table has no such column). Every admin and canvasser gets the fixture's one
// password, hashed once per fixture.
//
//   TestApp t;
//   Fixture f(t.db_path());
//   auto camp = f.campaign("Westlands");
//   auto amina = f.canvasser("amina", camp.id);                 // signs in with f.password
//   auto wl = f.walklist("Route A", camp.id, {{.lat = -1.29, .lng = 36.80, .voters = {"Wanjiru"}},
//                                              {.street = "No position"}}, amina.id);
//   f.knock(wl.doors[0].voters[0].id, wl.id, amina.id, "Supporter");
//   f.breadcrumb(amina.id, wl.id, -1.29, 36.80, "2026-05-01 08:00:00");
//   sign_in(t.client(), {.user_id = amina.id, .role = "canvasser", .campaign_id = camp.id});
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sql/db.h"

namespace canvass::testing {

struct Made {
    std::int64_t id = 0;
    std::string tid;
};

struct Door {
    std::optional<double> lat{}, lng{};  // no position unless given
    std::string street{}, city{};
    std::vector<std::string> voters{};   // full names, one voter row each
};

struct MadeDoor : Made {
    std::vector<Made> voters;
};

struct MadeWalklist : Made {
    std::vector<MadeDoor> doors;  // in walking order (seq_num 1, 2, ...)
};

class Fixture {
public:
    explicit Fixture(std::filesystem::path db_path, std::string password = "door-to-door");

    const std::string password;
    const std::string& password_hash();  // the Argon2 text every account row stores

    Made campaign(const std::string& name);
    Made admin(const std::string& username);
    Made canvasser(const std::string& username, std::optional<std::int64_t> campaign_id = std::nullopt,
                   const std::string& full_name = "");
    MadeWalklist walklist(const std::string& name, std::optional<std::int64_t> campaign_id,
                          const std::vector<Door>& doors = {}, std::optional<std::int64_t> assigned_to = std::nullopt);
    // One knock; `canvassed_at` ("YYYY-MM-DD HH:MM:SS") defaults to the database's now.
    Made knock(std::int64_t voter_id, std::int64_t walklist_id, std::optional<std::int64_t> canvasser_id,
               const std::string& result = "Not Home", const std::optional<std::string>& canvassed_at = std::nullopt);
    // One GPS breadcrumb (track_points, made by the start-up's migrations).
    std::int64_t breadcrumb(std::int64_t canvasser_id, std::optional<std::int64_t> walklist_id, double lat, double lng,
                            const std::string& recorded_at, double accuracy_m = 5, double speed_ms = 1);

    sql::Db db() const;

private:
    // Inserts one row with the table's typed identifier when it has that column.
    Made insert(sql::Db& db, const std::string& table, std::vector<std::string> columns, sql::Params values);
    std::filesystem::path path_;
    std::optional<std::string> hash_;
};

}  // namespace canvass::testing
