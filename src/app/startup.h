// The start-up of the web application: one straight sequence that loads the features, creates
// the application with its signing key and cross-origin rules, brings canvassing.db up to
// date, registers the route groups and hooks in their fixed order, loads the headquarters
// part, starts the workers and binds the shell's own routes. See build_application.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include "runtime/context.h"
#include "core/clock.h"
#include "web/app.h"

namespace canvass::app {

// A start-up that cannot complete; the message tells the operator what to repair.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a start-up leaves out. The programs start everything; a test that drives the workers'
// steps itself (and counts what they send) starts the application without them.
struct StartOptions {
    bool workers = true;  // the background workers (field sync, station sync)
};

// Runs every step once on `ctx` and leaves the complete application in ctx.app(). Settings
// are read from the environment as it is now. Throws on any failure but those the
// headquarters part tolerates; the caller must not serve then.
void build_application(runtime::Context& ctx, const StartOptions& options = {});

// Blocks up to 32 MiB (a large answer's text, a bundle's rows) come from the heap, and up to
// 32 MiB freed at the heap's top stay there, so their pages serve the next request instead of
// being mapped (or handed back) and faulted in afresh each time: every request building a few
// megabytes of answer paid again for those page faults, which took longer than its queries.
// Larger blocks (a password hash's working memory) are still mapped and returned at once.
// Process-wide; Loader::load() sets it, once.
void keep_answer_sized_blocks();

// Holds the built application for the life of the process: the executable (or a test) owns
// one Loader, and every load() after the first returns the application already built without
// running any step again. A load that failed leaves nothing behind and may be tried again.
class Loader {
public:
    explicit Loader(std::filesystem::path program_dir, const core::Clock& clock = core::system_clock(),
                    StartOptions options = {});
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    web::App& load();
    // The context of the built application; throws std::logic_error before a successful load.
    runtime::Context& context();
    bool loaded() const;

private:
    std::filesystem::path program_dir_;
    const core::Clock& clock_;
    StartOptions options_;
    mutable std::mutex mu_;
    std::unique_ptr<runtime::Context> ctx_;
};

}  // namespace canvass::app
