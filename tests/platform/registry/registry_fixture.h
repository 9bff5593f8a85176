// A registry on a fresh PostgreSQL database with its data folder in a temporary folder.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "platform/stations/station_cache.h"
#include "support/fake_clock.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace canvass::store {

// Sets up a registry over a fresh database and a temporary data folder, with helpers that insert
// rows directly and read the registry copy back from disk. Members are built from top to bottom
// and rely on it: the environment needs the database's address and the folder, and the platform
// and registry are made after it. Because add goes round the registry, the copy learns of a row
// only once the registry looks it up or lists it.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct RegistryDb : ::testing::Test {
    testing::PgDatabase db{false};
    testing::TempDir dir{"registry"};
    testing::ScopedEnv env{{"DATABASE_URL", db.url()},
                  {"DB_DIR", dir.path().string()},
                  {"SECRETS_KEY", "registry test key"},
                  {"APP_ENV", std::nullopt}};
    std::shared_ptr<Platform> platform = std::make_shared<Platform>();
    testing::FakeClock clock;
    std::shared_ptr<StationCache> cache = std::make_shared<StationCache>(clock, StationDbSettings{});
    Registry reg{platform, *cache, dir / "program"};

    void SetUp() override { platform->platform_ready(); }

    // A station row straight into the platform table.
    void add(const std::string& tid, const std::string& code, const std::string& name, const std::string& ward = "",
             const std::string& status = "active") {
        // Follows the registry's own naming, the identifier and ".db" in the stations folder, so
        // that db_for can open the station.
        const std::string url = "file:" + (reg.data_dir() / (tid + ".db")).string();
        platform->q("INSERT INTO polling_stations (station_tid, code, name, ward_code, status, storage, db_url, "
                    "created_at) VALUES ($1, $2, $3, $4, $5, 'local', $6, '2026-03-01 08:15:30.25+00')",
                    {tid, code, name, ward, status, url});
    }
    std::filesystem::path copy_path() const { return dir / "station_registry.json"; }
    core::OrderedJson copy() const { return core::OrderedJson::parse(read_file(copy_path())); }
    std::vector<std::string> copy_tids() const {
        std::vector<std::string> out;
        // Kept in a variable because items() refers to the object it is called on, and a temporary
        // could be gone before the loop runs. The names come out in the order of the file.
        const core::OrderedJson all = copy();
        for (const auto& [k, v] : all.items()) out.push_back(k);
        return out;
    }
};


}  // namespace canvass::store
