// An application linked to a FakeReceiver, started without its worker unless a test keeps it.
#pragma once
#include <chrono>
#include <string>
#include <thread>

#include "core/timefmt.h"
#include "fakes/fake_receiver.h"
#include "fieldsync/worker.h"
#include "fixture.h"

namespace canvass::fieldsync::testing_support {

inline constexpr const char* kPath = "/api/canvass/sync";
inline constexpr const char* kSecret = "s3cret-for-tests";

// Polls `done` every 10 ms for up to a minute (a loaded machine may take its time; a state that
// is reached returns at once).
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

struct Linked {
    canvass::testing::FakeReceiver rx{kPath, kSecret};
    Field f;
    // keep_worker: the start-up's worker runs on its schedule; otherwise none runs, and each
    // test drives the delivery and the pull itself.
    explicit Linked(canvass::testing::TestApp::Env extra = {}, bool keep_worker = false)
        : f(
              [&] {
                  canvass::testing::TestApp::Env env = {{"URNWELL_URL", rx.url() + "/"},
                                                       {"URNWELL_SYNC_SECRET", kSecret},
                                                       {"SYNC_HTTP_TIMEOUT", "1"}};
                  for (auto& [k, v] : extra) env[k] = v;
                  return env;
              }(),
              keep_worker) {}
    FieldSync& fs() { return f.fs(); }
    const identity::Installs& installs() { return f.app.context().state<identity::Installs>(); }
    double now() { return f.app.clock().now(); }
    // Seconds from now until the row's next try.
    double wait_of(std::int64_t id) {
        auto at = f.db.scalar("SELECT next_attempt_at FROM sync_outbox WHERE id = ?", {id}).as_text();
        return *core::parse_utc_z(at) - now();
    }
};

}  // namespace canvass::fieldsync::testing_support
