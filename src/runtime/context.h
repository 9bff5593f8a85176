// The application context: everything the start-up builds and every module hangs its state on.
// One Context per built application; tests build many side by side, so nothing here is global.
// The start-up fills it on one thread before the server accepts a request; afterwards modules
// only read what is here (their own state objects guard their own mutable parts).
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>
#include "core/clock.h"
#include "core/log.h"
#include "web/app.h"

namespace canvass::store {
class Platform;  // the platform database (pool, readiness); defined in platform/database
}

namespace canvass::runtime {

// The shell's own settings, read once while the application is loaded. Feature modules read
// theirs in their own loaders and keep them in their state objects.
struct ShellSettings {
    bool secret_key_set = false;              // SECRET_KEY set and non-empty (else a random key)
    std::vector<std::string> cors_origins;    // CORS_ALLOWED_ORIGINS, trimmed, empties dropped
    bool cross_origin_isolate = false;        // CROSS_ORIGIN_ISOLATE is exactly "1"
    bool premises_mode = false;               // PREMISES_MODE set and non-empty
};

class Context {
public:
    Context(const core::Clock& clock, std::filesystem::path program_dir)
        : clock_(&clock),
          program_dir_(std::move(program_dir)),
          db_path_(program_dir_ / "canvassing.db"),
          log_every_(clock) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        // Workers owned by the App may read module state and the platform: stop them first.
        app_.reset();
        platform.reset();
        for (auto it = order_.rbegin(); it != order_.rend(); ++it) states_.erase(*it);
    }

    const core::Clock& clock() const { return *clock_; }
    // The folder that holds the program; pages, scripts and canvassing.db live here.
    const std::filesystem::path& program_dir() const { return program_dir_; }
    // DB_PATH: canvassing.db in the program folder, whatever the working folder is.
    const std::filesystem::path& db_path() const { return db_path_; }
    core::LogEvery& log_every() { return log_every_; }
    // The writers' turn on canvassing.db. The busiest writers of this process (knocks, and the
    // phone record around every API request) take it before BEGIN IMMEDIATE and hold it until
    // the transaction ends, so that they queue here for one another instead of sleeping in
    // SQLite's busy handler, whose sleeps grow to 100 ms while the lock stays free most of the time.
    std::mutex& write_turn() const { return write_turn_; }

    const ShellSettings& settings() const { return settings_; }
    ShellSettings& settings() { return settings_; }

    bool has_app() const { return app_ != nullptr; }
    web::App& app() {
        if (!app_) throw std::logic_error("the application object has not been created yet");
        return *app_;
    }
    void set_app(std::unique_ptr<web::App> app) { app_ = std::move(app); }

    // The platform database, present when the headquarters part loaded (its configured() says
    // whether DATABASE_URL is set). Set by the start-up from the headquarters entry.
    std::shared_ptr<store::Platform> platform;

    // Module state, one object per type: a module's loader creates it, its handlers and
    // workers find it again. Replacing an existing entry is refused (a module loads once).
    template <class T, class... Args>
    T& emplace_state(Args&&... args) {
        auto key = std::type_index(typeid(T));
        if (states_.count(key)) throw std::logic_error(std::string("module state loaded twice: ") + typeid(T).name());
        auto obj = std::make_shared<T>(std::forward<Args>(args)...);
        T& ref = *obj;
        states_.emplace(key, std::move(obj));
        order_.push_back(key);
        return ref;
    }
    template <class T>
    T* find_state() const {
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    template <class T>
    T& state() const {
        if (T* p = find_state<T>()) return *p;
        throw std::logic_error(std::string("module state missing: ") + typeid(T).name());
    }

private:
    const core::Clock* clock_;
    std::filesystem::path program_dir_;
    std::filesystem::path db_path_;
    core::LogEvery log_every_;
    mutable std::mutex write_turn_;
    ShellSettings settings_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
    std::vector<std::type_index> order_;  // creation order, kept for orderly teardown
    std::unique_ptr<web::App> app_;       // declared last: destroyed (workers joined) first
};

}  // namespace canvass::runtime
