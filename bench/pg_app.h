// The benchmarks on the test cluster's PostgreSQL: a database of their own on it, a folder for
// the station files and the whole application over both, on the real clock.
#pragma once
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace canvass::bench {

// False, having said how to start one, when no test server is named.
inline bool have_test_server() {
    if (std::getenv("TEST_DATABASE_URL")) return true;
    std::cerr << "Set TEST_DATABASE_URL (eval \"$(scripts/pg-test-cluster start)\") and run again.\n";
    return false;
}

class PgApp {
public:
    // `name` names the folder and the secrets key; `more` sets (or, with no value, unsets)
    // further settings before the application loads.
    explicit PgApp(const std::string& name, const std::vector<testing::ScopedEnv::Entry>& more = {})
        : data_(name), configured_(configure(name, more)),
          app_(testing::TestApp::Options{{}, true, &core::system_clock()}) {}

    testing::PgDatabase& pg() { return pg_; }
    testing::TempDir& data() { return data_; }
    testing::TestApp& app() { return app_; }

private:
    // Runs before the application is made: every member it reads is built by then.
    bool configure(const std::string& name, const std::vector<testing::ScopedEnv::Entry>& more) {
        env_.set("DATABASE_URL", pg_.url());
        env_.set("DB_DIR", data_.path().string());
        env_.set("SECRETS_KEY", name + " key");
        env_.unset("APP_ENV");
        env_.set("ADMIN_INGEST_KICK", "0");
        for (const auto& [key, value] : more) env_.set(key, value);
        return true;
    }

    testing::PgDatabase pg_{false};
    testing::TempDir data_;
    testing::ScopedEnv env_;
    bool configured_;
    testing::TestApp app_;
};

}  // namespace canvass::bench
