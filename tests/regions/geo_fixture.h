// An application on a real PostgreSQL with PostGIS (one database per test program) and helpers
// that put shapes straight into region_geom, for the boundary tests.
#pragma once
#include <string>

#include "regions/region_fixture.h"
#include "regions/regions_geo.h"
#include "sql/pg.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/test_app.h"
#include "support/ward_geojson.h"

namespace canvass::testing {

class GeoApp : public ::testing::Test {
protected:
    // The test program's database is shared by its tests: each starts without shapes.
    GeoApp() { pg().exec("DROP TABLE IF EXISTS region_geom"); }
    store::Platform& platform() { return *app_.context().platform; }
    sql::PgConnection pg() { return sql::PgConnection::open(pg_.url()); }
    // A rectangle shape of one region, straight into the store.
    void shape(const std::string& level, const std::string& code, const std::string& parent, Rect r,
               const std::string& name = "n") {
        regions::geo::ensure_schema(platform());
        pg().exec("INSERT INTO region_geom VALUES ($1, $2, $3, $4, ST_Multi(ST_MakeEnvelope($5, $6, $7, $8, 4326)))",
                  {level, code, name, parent.empty() ? sql::PgValue() : sql::PgValue(parent), r.west, r.south, r.east,
                   r.north});
    }
    void clear_shapes() {
        regions::geo::ensure_schema(platform());
        pg().exec("DELETE FROM region_geom");
    }
    void load_list(const std::string& sql_values) {
        auto db = app_.db();
        db.execute_script("DELETE FROM regions; INSERT INTO regions VALUES " + sql_values + ";");
    }
    web::TestClient& client() { return app_.client(); }

    PgDatabase& pg_ = PgDatabase::shared();
    ScopedEnv env_{{"DATABASE_URL", pg_.url()}};
    TestApp app_;
};

}  // namespace canvass::testing
