// A program folder in a temporary directory (the station assets and canvassing.db copied from
// the starter database), an application built from given settings through the real start-up,
// and an in-process client for it.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "runtime/context.h"
#include "app/startup.h"
#include "sql/db.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "web/test_client.h"

namespace canvass::testing {

class TestApp {
public:
    // Environment values applied only while the application loads (nullopt unsets one).
    // SECRET_KEY is set to a fixed test key unless the map names it.
    using Env = std::map<std::string, std::optional<std::string>>;

    struct Options {
        Env env{};
        bool load = true;                     // false: prepare the folder, call load() later
        const core::Clock* clock = nullptr;   // default: the TestApp's own FakeClock
        // The background workers (field sync) start only when a test asks: a test that counts
        // what a fake peer received must not count what a worker sent on its own schedule.
        bool workers = false;
    };

    TestApp() : TestApp(Options{}) {}
    explicit TestApp(Env env) : TestApp(Options{.env = std::move(env)}) {}
    explicit TestApp(Options options);
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;
    ~TestApp();

    // Loads the application (again: the loader then returns the same one, running nothing).
    web::App& load();

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path db_path() const { return dir_.path() / "canvassing.db"; }
    sql::Db db() const { return sql::Db::open(db_path()); }

    FakeClock& clock() { return fake_clock_; }
    app::Loader& loader() { return *loader_; }
    runtime::Context& context() { return loader_->context(); }
    web::App& app() { return loader_->context().app(); }
    web::TestClient& client();

private:
    TempDir dir_;
    FakeClock fake_clock_;
    Env env_;
    std::unique_ptr<app::Loader> loader_;
    std::unique_ptr<web::TestClient> client_;
};

}  // namespace canvass::testing
