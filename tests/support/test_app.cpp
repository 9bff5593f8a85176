/*
 * Builds a private program folder for a test and loads the application from it. The constructor
 * copies the station files, puts the starter database in place and creates the loader, which needs
 * the folder to be complete; loading follows unless the options put it off. The client is made on
 * first use from the loaded application, and the destructor drops it before the loader.
 */
#include "support/test_app.h"

#include <stdexcept>

#include "support/scoped_env.h"

namespace canvass::testing {
namespace fs = std::filesystem;

namespace {

// The station folder without its executables: tests need the files the program serves.
void copy_station_files(const fs::path& from, const fs::path& to) {
    if (!fs::is_directory(from)) {
        throw std::runtime_error("station folder " + from.string() + " is missing; build the station_folder target");
    }
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), from);
        if (it->is_directory()) {
            // The iterator gives a folder before its contents, so the target folder exists by the
            // time its files are copied.
            fs::create_directories(to / rel);
        } else if (it->is_regular_file() &&
                   (it->status().permissions() & fs::perms::owner_exec) == fs::perms::none) {
            fs::copy_file(it->path(), to / rel, fs::copy_options::overwrite_existing);
        }
    }
}

}  // namespace

TestApp::TestApp(Options options) : dir_("canvass-app"), env_(std::move(options.env)) {
    copy_station_files(CANVASS_STATION_DIR, dir_.path());
    fs::copy_file(dir_.path() / "premises" / "starter.db", db_path());
    // A name mapped to nullopt also counts as present, so a test can load without any key.
    if (!env_.count("SECRET_KEY")) env_["SECRET_KEY"] = "test-secret-key";
    loader_ = std::make_unique<app::Loader>(dir_.path(), options.clock ? *options.clock : fake_clock_,
                                            app::StartOptions{.workers = options.workers});
    if (options.load) load();
}

TestApp::~TestApp() {
    client_.reset();
    loader_.reset();  // joins the application's workers before the folder goes
}

web::App& TestApp::load() {
    ScopedEnv scoped;
    for (const auto& [name, value] : env_) scoped.set(name, value);
    return loader_->load();
}

web::TestClient& TestApp::client() {
    if (!client_) client_ = std::make_unique<web::TestClient>(app());
    return *client_;
}

}  // namespace canvass::testing
