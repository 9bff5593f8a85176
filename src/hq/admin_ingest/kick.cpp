#include <pthread.h>

#include "core/settings.h"
#include "runtime/context.h"
#include "hq/admin_ingest/admin_ingest.h"
#include "hq/admin_ingest/state.h"

namespace canvass::store::admin_ingest {
namespace {

constexpr int kPassBatches = 3;

std::string cut(const std::string& text) { return text.size() > 200 ? text.substr(0, 200) : text; }

// The copy thread: passes until no kick came during the last one. A pass's own failure is the
// outbox's business (its rows wait for the next copy); nothing is reported.
void pass_loop(runtime::Context& ctx, AdminIngest& st, const StationRow& row, const std::shared_ptr<KickEntry>& entry) {
    ::pthread_setname_np(::pthread_self(), "admin-ingest-ki");  // "admin-ingest-kick", cut to 15 bytes
    try {
        while (true) {
            if (!st.stopping) {
                try {
                    _locked(ctx, row, [&] {
                        if (st.on_kick_pass) st.on_kick_pass(row);
                        return drain_all(ctx, row, kPassBatches, &st.stopping);
                    });
                } catch (...) {
                }
            }
            std::lock_guard lock(st._kick_lock);
            if (entry->dirty && !st.stopping) {
                entry->dirty = false;
                continue;
            }
            entry->running = false;
            entry->dirty = false;
            return;
        }
    } catch (...) {
        std::lock_guard lock(st._kick_lock);
        entry->running = false;
    }
}

}  // namespace

void kick(runtime::Context& ctx, const StationRow& row) {
    if (core::env_get("ADMIN_INGEST_KICK").value_or("1") != "1") return;
    AdminIngest& st = admin_state(ctx);
    const std::string& tid = row.station_tid;
    if (tid.empty()) throw std::invalid_argument("A station row without station_tid cannot be copied.");
    std::shared_ptr<KickEntry> entry;
    std::list<AdminIngest::Thread> finished;
    {
        std::lock_guard lock(st._kick_lock);
        if (st.stopping) return;
        auto& e = st._kicks[tid];
        if (!e) e = std::make_shared<KickEntry>();
        if (e->running) {
            e->dirty = true;
            return;
        }
        e->running = true;
        e->dirty = false;
        entry = e;
        for (auto it = st.threads.begin(); it != st.threads.end();) {
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), st.threads, it);
            it = next;
        }
    }
    for (auto& t : finished)
        if (t.t.joinable()) t.t.join();  // ended already: their last act was setting done
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t;
    try {
        t = st.start_thread([&ctx, &st, row, entry, done] {
            pass_loop(ctx, st, row, entry);
            done->store(true);
        });
    } catch (...) {
        // No thread: the entry must not stay "running", or no later kick would copy.
        std::lock_guard lock(st._kick_lock);
        entry->running = false;
        throw;
    }
    std::unique_lock lock(st._kick_lock);
    if (!st.stopping) {
        st.threads.push_back(AdminIngest::Thread{std::move(t), std::move(done)});
        return;
    }
    lock.unlock();
    t.join();  // the state is going: this thread stops after its batch
}

Json sweep(runtime::Context& ctx) {
    Json out = Json::object();
    for (const auto& row : ctx.state<Registry>().list_stations(StationFilters{.status = "active"})) {
        try {
            out[row.code] = _locked(ctx, row, [&] { return drain_all(ctx, row); });
        } catch (const std::exception& e) {
            out[row.code] = Json{{"error", cut(e.what())}};
        } catch (...) {
            out[row.code] = Json{{"error", "unknown error"}};
        }
    }
    return out;
}

}  // namespace canvass::store::admin_ingest
