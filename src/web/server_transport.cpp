// The transport: the event loops and their threads, accepting and handing connections over to
// the loops, the request slots and the requests waiting for one, the helper threads lent to a
// loop whose threads are all inside requests, and the shut-down.
#include "web/server_internal.h"

#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>

#include "core/clock.h"
#include "core/log.h"

namespace canvass::web::detail {

thread_local Loop* current_loop = nullptr;

void Transport::queue(std::function<void()> job) {
    {
        std::lock_guard lock(waiting_mu);
        waiting.push_back(std::move(job));
        waiting_count.fetch_add(1);
    }
    // A slot freed between our look and the push would otherwise leave the job waiting.
    drain_later();
}

void Transport::drain_later() {
    if (!current_loop) return run_waiting();
    net::post(current_loop->ioc, [this] { run_waiting(); });
}

void Transport::run_waiting() {
    while (waiting_count.load() > 0) {
        if (!take_slot()) return;
        std::function<void()> job;
        {
            std::lock_guard lock(waiting_mu);
            if (!waiting.empty()) {
                job = std::move(waiting.front());
                waiting.pop_front();
                waiting_count.fetch_sub(1);
            }
        }
        if (!job) {
            release_slot();
            continue;
        }
        job();
    }
}

void Transport::accept() {
    Loop& first = next_accept_loop();
    acceptor.async_accept(net::make_strand(first.ioc), [this, &first](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            // The loop was picked when the accept was armed; it may have been given others since,
            // or another may have freed up. The connection moves to the one that suits now.
            Loop* loop = &first;
            if (Loop& now = next_accept_loop(); &now != &first) {
                error_code move_ec;
                const auto protocol = socket.local_endpoint(move_ec).protocol();
                const auto fd = move_ec ? -1 : socket.release(move_ec);
                if (!move_ec) {
                    tcp::socket moved(net::make_strand(now.ioc));
                    moved.assign(protocol, fd, move_ec);
                    if (move_ec) ::close(fd);
                    socket = std::move(moved);
                    loop = &now;
                }
            }
            error_code peer_ec;
            auto peer = socket.remote_endpoint(peer_ec);  // fails too for a socket lost in the move
            if (!peer_ec) {
                taken(*loop);
                hand_over(*loop, std::move(socket), peer);
            }
            // Take the rest of a burst at once rather than one connection per turn of the loop.
            // A loop is counted only for a connection actually taken, so that connections
            // arriving one at a time still go to every loop in turn.
            for (int more = 0; more < 64 && !stopping; ++more) {
                Loop& home = next_accept_loop();
                tcp::socket next(net::make_strand(home.ioc));
                acceptor.accept(next, peer, ec);
                if (ec) break;
                taken(home);
                hand_over(home, std::move(next), peer);
            }
            return accept();
        }
        // Out of descriptors or a like fault: wait a moment instead of spinning on it.
        if (ec == net::error::no_descriptors || ec.value() == ENFILE) warn_over_cap();
        accept_pause.emplace(acceptor.get_executor(), std::chrono::milliseconds(50));
        accept_pause->async_wait([this](error_code wait_ec) {
            if (!wait_ec && acceptor.is_open()) accept();
        });
    });
}

void Transport::warn_over_cap() {
    const auto now = static_cast<std::int64_t>(core::system_clock().now());
    auto last = last_cap_warning.load();
    if ((last < 0 || now - last >= 30) && last_cap_warning.compare_exchange_strong(last, now))
        core::warning("the server is at its limit of " + std::to_string(options.max_connections) +
                      " open connections; new connections are being closed at once");
}

// The new connection is set up on its own loop, so that the accepting loop only accepts.
void Transport::hand_over(Loop& loop, tcp::socket socket, const tcp::endpoint& peer) {
    auto executor = socket.get_executor();
    net::post(executor, [this, &loop, socket = std::move(socket), peer]() mutable { admit(loop, std::move(socket), peer); });
}

// Runs one loop on the calling thread until the server stops. The thread was counted free by
// run() before it began.
void Transport::serve_loop(Loop& loop) {
    current_loop = &loop;
    for (;;) {
        try {
            loop.ioc.run();
            break;
        } catch (const std::exception& e) {
            core::warning(std::string("the web server caught an error: ") + e.what());
        }
    }
    loop.free.fetch_sub(1);
    current_loop = nullptr;
}

void Transport::wake_watcher() {
    if (!watcher_asleep.exchange(false)) return;
    std::lock_guard lock(watch_mu);
    watch_cv.notify_all();
}

void Transport::request_waits(Loop& loop) {
    release_slot();
    if (waiting_count.load() > 0) net::post(loop.ioc, [this] { run_waiting(); });
    if (loop.free.load() > 0) return;
    std::lock_guard lock(watch_mu);
    if (!watch_stop && !loop.rescue_asked.exchange(true)) lend_helper(loop);
}

// Every few milliseconds while requests run: a loop whose threads have all been inside requests
// for a while gets a helper thread, so that the other connections of the loop are read and
// answered meanwhile. After a second without any request the watcher sleeps until the next one.
void Transport::watch_loops() {
    constexpr auto kTick = std::chrono::milliseconds(5);
    constexpr std::int64_t kStuckNs = 10'000'000;
    constexpr int kIdleTicks = 200;
    int idle_ticks = 0;
    std::unique_lock lock(watch_mu);
    while (!watch_stop) {
        if (idle_ticks >= kIdleTicks) {
            watcher_asleep.store(true);
            // A request that began before the flag was up is seen by this look.
            bool busy = false;
            for (auto& l : loops) busy = busy || l->free.load() <= 0;
            if (!busy) watch_cv.wait_for(lock, std::chrono::seconds(1), [this] { return watch_stop || !watcher_asleep.load(); });
            watcher_asleep.store(false);
            idle_ticks = 0;
        } else {
            watch_cv.wait_for(lock, kTick, [this] { return watch_stop; });
        }
        if (watch_stop) break;
        if (!helpers_ended.empty()) join_ended_helpers(lock);
        const auto now = steady_ns();
        bool busy = in_flight.load() > 0;
        for (auto& l : loops) {
            if (l->free.load() > 0) continue;
            busy = true;
            if (now - l->starved_at.load() >= kStuckNs && !l->rescue_asked.exchange(true)) lend_helper(*l);
        }
        idle_ticks = busy ? 0 : idle_ticks + 1;
    }
}

// Under watch_mu. Each loop waiting for a helper needs one of its own: an idle helper already
// woken for an earlier loop (and not yet back on the lock to take it) is not free for this one,
// so a new thread is made unless enough idle helpers remain for every loop waiting. At the
// ceiling of lent threads the loop waits in line instead, and the first helper that another loop
// gives back takes it; meanwhile its connections wait for one of its own threads. (A request
// waiting on others holds a thread only until the work it waits for is done by threads of its
// own, such as the knock writer's, or by one of the waiting requests: none of it needs a thread
// from here.)
void Transport::lend_helper(Loop& loop) {
    helpers_wanted.push_back(&loop);
    if (helpers_wanted.size() <= helpers_idle) {
        helpers_cv.notify_one();
    } else if (helpers.size() < lent_max()) {
        helpers.emplace_back([this] { helper_main(); });
    }
}

// With watch_mu held by `lock`: joins the helpers that have ended (outside the lock).
void Transport::join_ended_helpers(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> ended;
    ended.swap(helpers_ended);
    lock.unlock();
    for (auto& th : ended) th.join();
    lock.lock();
}

// A helper serves the loop it is lent to until that loop has another thread free again. It then
// waits a little for the next loop that needs one, and ends when none does, so that the threads
// a burst called up are given back once the loops are idle again.
void Transport::helper_main() {
    constexpr auto kSpareTime = std::chrono::seconds(2);
    std::unique_lock lock(watch_mu);
    for (;;) {
        ++helpers_idle;
        const bool wanted = helpers_cv.wait_for(lock, kSpareTime, [this] { return watch_stop || !helpers_wanted.empty(); });
        --helpers_idle;
        if (watch_stop) return;
        if (!wanted) {
            // Its own thread object moves to the ended ones, which the watcher joins.
            const auto self = std::find_if(helpers.begin(), helpers.end(),
                                           [](const std::thread& th) { return th.get_id() == std::this_thread::get_id(); });
            if (self != helpers.end()) {
                helpers_ended.push_back(std::move(*self));
                helpers.erase(self);
            }
            return;
        }
        Loop& loop = *helpers_wanted.front();
        helpers_wanted.pop_front();
        lock.unlock();
        current_loop = &loop;
        loop.free.fetch_add(1);
        loop.rescue_asked.store(false);
        while (!loop.ioc.stopped()) {
            try {
                loop.ioc.run_one_for(std::chrono::milliseconds(100));
            } catch (const std::exception& e) {
                core::warning(std::string("the web server caught an error: ") + e.what());
            }
            int free = loop.free.load();
            if (free > 1 && loop.free.compare_exchange_strong(free, free - 1)) break;
        }
        if (loop.ioc.stopped()) loop.free.fetch_sub(1);
        current_loop = nullptr;
        lock.lock();
    }
}

void Transport::run() {
    {
        std::lock_guard lock(mu);
        if (stopping) {
            all_started = true;
            changed.notify_all();
            return;
        }
        running = true;
    }
    for (auto& l : loops) {
        l->ioc.restart();
        l->keep_running.emplace(l->ioc.get_executor());
        // Its own thread counts as free before the watcher first looks: a loop whose thread has
        // not begun yet is not one whose threads are all inside requests, and gets no helper.
        l->free.fetch_add(1);
    }
    net::post(acceptor.get_executor(), [this] { accept(); });
    {
        std::lock_guard lock(watch_mu);
        watch_stop = false;
    }
    watcher = std::thread([this] { watch_loops(); });
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < loops.size(); ++i) others.emplace_back([this, i] { serve_loop(*loops[i]); });
    {
        std::lock_guard lock(mu);
        all_started = true;
    }
    changed.notify_all();
    serve_loop(*loops[0]);
    for (auto& th : others) th.join();
    {
        std::lock_guard lock(watch_mu);
        watch_stop = true;
    }
    watch_cv.notify_all();
    helpers_cv.notify_all();
    watcher.join();
    std::vector<std::thread> lent;
    {
        std::lock_guard lock(watch_mu);
        lent.swap(helpers);
        for (auto& th : helpers_ended) lent.push_back(std::move(th));
        helpers_ended.clear();
        helpers_wanted.clear();
    }
    for (auto& th : lent) th.join();
    {
        std::lock_guard lock(mu);
        running = false;
    }
    changed.notify_all();
}

void Transport::shut_down() {
    stopping = true;
    std::vector<std::shared_ptr<ConnectionBase>> open;
    {
        std::unique_lock lock(mu);
        if (!running) {
            error_code ignored;
            acceptor.close(ignored);
            return;
        }
        for (auto& [raw, weak] : connections)
            if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    net::post(acceptor.get_executor(), [this] {
        error_code ignored;
        acceptor.close(ignored);
        if (accept_pause) accept_pause->cancel();
    });
    for (auto& c : open) c->on_stop();
    open.clear();
    {
        std::unique_lock lock(mu);
        changed.wait_for(lock, options.stop_grace, [this] { return connections.empty() || !running; });
    }
    for (auto& l : loops) {
        l->keep_running.reset();
        l->ioc.stop();
    }
}

}  // namespace canvass::web::detail
