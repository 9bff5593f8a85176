// Small canvassing.db files for the region tests: the three tables the region columns go on,
// migrated, with a short region list to load on demand.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "regions/regions.h"
#include "sql/db.h"
#include "support/sessions.h"
#include "support/temp_dir.h"
#include "web/test_client.h"

namespace canvass::testing {

class RegionDb {
public:
    RegionDb() : dir_("regions"), path_(dir_.path() / "canvassing.db") {
        auto db = sql::Db::open(path_);
        db.execute_script(
            "CREATE TABLE canvassers (id INTEGER PRIMARY KEY, username TEXT);"
            "CREATE TABLE walklists (id INTEGER PRIMARY KEY, name TEXT NOT NULL, campaign_id INTEGER);"
            "CREATE TABLE registrations (id INTEGER PRIMARY KEY);");
        db.close();
        regions::apply_region_migration(path_);
    }
    const std::filesystem::path& path() const { return path_; }
    sql::Db db() const { return regions::_db(path_); }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

// Two counties, three constituencies, five wards:
//   001 Mombasa  > 001 Changamwe > 0001 Port Reitz, 0002 Kipevu
//                > 002 Jomvu    > 0006 Miritini, 0A07 Mkomani
//   047 Nairobi  > 290 Westlands > 1234 Kitisuru
inline void load_small_list(sql::Db& db) {
    db.execute_script(
        "DELETE FROM regions;"
        "INSERT INTO regions VALUES('county','001','Mombasa',NULL),('county','047','Nairobi',NULL),"
        "('constituency','001','Changamwe','001'),('constituency','002','Jomvu','001'),"
        "('constituency','290','Westlands','047'),"
        "('ward','0001','Port Reitz','001'),('ward','0002','Kipevu','001'),('ward','0006','Miritini','002'),"
        "('ward','0A07','Mkomani','002'),('ward','1234','Kitisuru','290');");
}

inline void sign_in_canvasser(web::TestClient& client, std::int64_t id) {
    sign_in(client, {.user_id = id, .role = "canvasser"});
}
inline void sign_in_admin(web::TestClient& client) { sign_in(client, {.user_id = 1, .role = "admin"}); }

}  // namespace canvass::testing
