// What the server's own files (src/web/server*.cpp) share: the event loops, the transport that
// runs them, the request reader, the body budget's holds and the TLS certificate store. Private
// to those files, and the one header that brings in Boost.Asio and Boost.Beast, so that nothing
// else of the program parses them.
#pragma once
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web/app.h"
#include "web/http.h"
#include "web/server.h"

namespace canvass::web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// What the transport notes of an answer's own header lines as it writes them.
struct HeadLines {
    bool content_type = false, server = false, date = false;
};

// The header lines, written unchecked and then counted in one pass: any line break beyond the
// one that ends each line belongs to some line's name or value, and the lines are then written
// again, each checked.
HeadLines write_head_lines(std::string& out, const Headers& headers);

// Body bytes counted against the transport's budget of body bytes in flight; they go back when
// the hold is let go.
class BodyHold {
public:
    BodyHold() = default;
    BodyHold(BodyHold&& other) noexcept : pool_(other.pool_), held_(std::exchange(other.held_, 0)) {}
    BodyHold& operator=(BodyHold&& other) noexcept {
        if (this != &other) {
            release();
            pool_ = other.pool_;
            held_ = std::exchange(other.held_, 0);
        }
        return *this;
    }
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;
    ~BodyHold() { release(); }

    // Counts `n` more bytes in `pool` when they fit under `limit` beside everything counted there.
    bool grow(std::atomic<std::uint64_t>& pool, std::uint64_t n, std::uint64_t limit) {
        pool_ = &pool;
        auto used = pool.load(std::memory_order_relaxed);
        do {
            if (n > limit || used > limit - n) return false;
        } while (!pool.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        held_ += n;
        return true;
    }
    void shrink(std::uint64_t n) {
        n = std::min(n, held_);
        if (n == 0) return;
        pool_->fetch_sub(n, std::memory_order_relaxed);
        held_ -= n;
    }
    void release() { shrink(held_); }
    std::uint64_t held() const { return held_; }

private:
    std::atomic<std::uint64_t>* pool_ = nullptr;
    std::uint64_t held_ = 0;
};

// TLS certificate and key, swapped whole under a lock and picked per handshake.
struct CertPair {
    X509* leaf = nullptr;
    EVP_PKEY* key = nullptr;
    STACK_OF(X509)* chain = nullptr;
    CertPair() = default;
    CertPair(const CertPair&) = delete;
    CertPair& operator=(const CertPair&) = delete;
    ~CertPair();
};

// Throws std::invalid_argument when the PEM does not load or the key does not belong to the
// certificate.
std::shared_ptr<const CertPair> load_pair(const CertificatePem& pem);

struct CertStore {
    std::mutex mu;
    std::shared_ptr<const CertPair> current;

    std::shared_ptr<const CertPair> get();
    void put(std::shared_ptr<const CertPair> pair);

    // SSL_CTX_set_cert_cb: each handshake takes the pair current at its start; the SSL
    // object holds its own references, so a swap never pulls a key out from under it.
    static int on_handshake(SSL* ssl, void* arg);
};

// What stop() asks of a connection: close now when it holds no request, else close after it.
class ConnectionBase {
public:
    virtual ~ConnectionBase() = default;
    virtual void on_stop() = 0;
};

// One event loop: an io_context with a thread of its own. A connection lives on one loop for its
// whole life, so that a request is read, handled and answered on one thread without waking
// another. While every thread of a loop is inside a request, a helper thread is lent to the
// loop (see Transport::watch_loops), so that a request that blocks holds only itself.
struct Loop {
    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    alignas(64) std::atomic<int> free{0};          // its threads not inside a request
    std::atomic<std::int64_t> starved_at{0};       // steady-clock ns when `free` last fell to 0
    std::atomic<bool> rescue_asked{false};
    std::atomic<int> connections{0};               // handed to it and not yet ended
    struct Transport* transport = nullptr;         // the transport it serves
};

// The loop the calling thread serves, or null off the serving threads.
extern thread_local Loop* current_loop;

// The Date header of every answer: formatted at most once a second and read by every serving
// thread without a lock (a sequence lock: a reader that overlaps a refresh, or finds the text of
// another second, formats its own).
class DateText {
public:
    void append_to(std::string& out);

private:
    static constexpr std::size_t kLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"
    static constexpr std::size_t kWords = (kLength + 7) / 8;
    alignas(64) std::atomic<std::uint64_t> seq_{0};  // odd while a refresh writes
    std::atomic<std::int64_t> second_{-1};
    std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

inline std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Everything the connections share: the application, the options, the event loops, the
// request slots and the register of open connections.
struct Transport {
    App& app;
    ServerOptions options;
    std::unique_ptr<CertStore> certs;          // outlives the TLS context that points at it
    std::unique_ptr<net::ssl::context> tls;

    std::mutex mu;
    std::condition_variable changed;
    std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> connections;  // under mu
    bool running = false;                      // under mu: serving threads exist
    bool all_started = false;                  // under mu: every serving thread has been made
    std::atomic<std::size_t> open_count{0};
    std::atomic<bool> stopping{false};
    std::atomic<std::int64_t> last_cap_warning{-1};
    DateText date;
    // Bytes of request bodies held at once (being read, or in requests not yet answered).
    alignas(64) std::atomic<std::uint64_t> body_bytes{0};
    // The address the server listens on; the unspecified address when it listens on all.
    tcp::endpoint listen_endpoint;

    // Requests inside the application at once, at most options.threads; the rest wait in
    // `waiting` (each job takes a slot of its own) and are run by whichever thread frees one.
    alignas(64) std::atomic<std::size_t> in_flight{0};
    alignas(64) std::atomic<std::size_t> waiting_count{0};
    std::mutex waiting_mu;
    std::deque<std::function<void()>> waiting;  // under waiting_mu

    // The loop watcher: lends a helper thread to a loop whose threads are all inside requests.
    std::mutex watch_mu;
    std::condition_variable watch_cv;
    bool watch_stop = false;                   // under watch_mu
    alignas(64) std::atomic<bool> watcher_asleep{false};
    std::thread watcher;
    std::condition_variable helpers_cv;        // with watch_mu
    std::deque<Loop*> helpers_wanted;          // under watch_mu
    std::size_t helpers_idle = 0;              // under watch_mu
    std::vector<std::thread> helpers;          // under watch_mu
    std::vector<std::thread> helpers_ended;    // under watch_mu: helpers given back, to be joined

    // Destroyed before the register above: pending handlers own connections that leave it.
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<std::size_t> next_loop{0};
    tcp::acceptor acceptor;
    std::optional<net::steady_timer> accept_pause;

    static std::vector<std::unique_ptr<Loop>> make_loops(std::size_t n) {
        std::vector<std::unique_ptr<Loop>> out;
        for (std::size_t i = 0; i < std::max<std::size_t>(1, n); ++i) out.push_back(std::make_unique<Loop>());
        return out;
    }

    Transport(App& a, ServerOptions o)
        : app(a), options(std::move(o)), loops(make_loops(options.threads)), acceptor(net::make_strand(loops[0]->ioc)) {
        for (auto& l : loops) l->transport = this;
    }

    ~Transport() {
        // Jobs still waiting own connections whose sockets belong to the loops.
        waiting.clear();
    }

    net::io_context& resolver_context() { return loops[0]->ioc; }
    // The loop the next accepted connection goes to: the one holding the fewest connections,
    // the first of them in turn from where the last one taken went, so that a loop busy with
    // many connections is not handed more while others have few. taken() counts the connection
    // on its loop and moves the turn on. Both are called only by the acceptor.
    Loop& next_accept_loop() {
        const std::size_t start = next_loop.load(std::memory_order_relaxed);
        Loop* best = nullptr;
        int fewest = 0;
        for (std::size_t i = 0; i < loops.size(); ++i) {
            Loop& l = *loops[(start + i) % loops.size()];
            const int n = l.connections.load(std::memory_order_relaxed);
            if (!best || n < fewest) {
                best = &l;
                fewest = n;
            }
        }
        return *best;
    }
    void taken(Loop& loop) {
        loop.connections.fetch_add(1, std::memory_order_relaxed);
        next_loop.fetch_add(1, std::memory_order_relaxed);
    }

    void enlist(ConnectionBase* c, std::weak_ptr<ConnectionBase> weak) {
        std::lock_guard lock(mu);
        connections.emplace(c, std::move(weak));
    }
    void leave(ConnectionBase* c) {
        {
            std::lock_guard lock(mu);
            connections.erase(c);
        }
        --open_count;
        changed.notify_all();
    }

    // The application's body cap, read at each request (the security layer sets it at start-up).
    std::uint64_t body_cap() const { return app.settings().max_body_bytes; }
    std::uint64_t body_budget() const {
        if (options.body_budget_bytes > 0) return options.body_budget_bytes;
        const std::uint64_t cap = body_cap();
        return cap > UINT64_MAX / 4 ? UINT64_MAX : cap * 4;
    }

    std::size_t slots() const { return std::max<std::size_t>(1, options.threads); }
    std::size_t lent_max() const { return options.lent_threads_max > 0 ? options.lent_threads_max : 16 * loops.size(); }
    bool take_slot() {
        auto cur = in_flight.load();
        while (cur < slots())
            if (in_flight.compare_exchange_weak(cur, cur + 1)) return true;
        return false;
    }
    void release_slot() { in_flight.fetch_sub(1); }
    // Queues a request for the next free slot; the job releases its slot itself.
    void queue(std::function<void()> job);
    // Runs waiting jobs while slots are free.
    void run_waiting();
    // The same, in a turn of its own on the calling thread's loop, so that the handler calling
    // it (and the connection it serves) is not held while waiting requests run.
    void drain_later();

    // Marks the calling thread as inside a request for the loop watcher.
    struct InRequest {
        Transport& t;
        Loop* loop;
        explicit InRequest(Transport& tr) : t(tr), loop(current_loop) {
            if (!loop) return;
            if (loop->free.fetch_sub(1) == 1) loop->starved_at.store(steady_ns());
            if (t.watcher_asleep.load(std::memory_order_relaxed)) t.wake_watcher();
        }
        ~InRequest() {
            if (loop) loop->free.fetch_add(1);
        }
    };
    void wake_watcher();
    // A request of `loop` (on the calling thread) begins to wait on other requests: its slot goes
    // to the next waiting request and the loop gets a helper now when no thread of it is free.
    void request_waits(Loop& loop);
    void watch_loops();
    void helper_main();
    void join_ended_helpers(std::unique_lock<std::mutex>& lock);
    void serve_loop(Loop& loop);
    void lend_helper(Loop& loop);

    void accept();
    void hand_over(Loop& loop, tcp::socket socket, const tcp::endpoint& peer);
    void admit(Loop& loop, tcp::socket socket, const tcp::endpoint& peer);
    void run();
    void shut_down();
    void warn_over_cap();
};

// Reads one request straight into the application's Request as the parser meets each part, and
// notes on the way what the framing checks need (how many fields, the Content-Length and Host
// lines, a transfer coding, a content coding, an Expect). The body's room is counted against the
// transport's budget before it is taken, and never grows past the cap (the parser's body limit)
// nor past a declared length: it doubles as the bytes arrive, so that a client holds only as much
// of the budget as it has sent (a head that declares a large body and sends none of it holds
// nothing, and cannot keep other clients' bodies out).
class RequestReader : public bhttp::basic_parser<true> {
public:
    RequestReader(std::size_t max_fields, std::atomic<std::uint64_t>& pool, std::uint64_t budget)
        : max_fields_(max_fields), pool_(pool), budget_(budget) {}

    // A body of this declared length is to come: false when it does not fit beside the bytes
    // held now (nothing is counted yet; the room is counted as the body arrives).
    bool expect_length(std::uint64_t length) {
        const std::uint64_t used = pool_.load(std::memory_order_relaxed);
        if (length > budget_ || used > budget_ - length) return false;
        declared_ = length;
        return true;
    }
    // The most a body may hold: the parser refuses a chunk that would pass it, and a body's room
    // never grows past it.
    void limit_body(std::uint64_t limit) {
        body_limit(limit);
        limit_ = limit;
    }
    // The body is read and dropped (a body refused whatever it holds).
    void discard_body() { discard_ = true; }
    // True when the body stopped because its room did not fit the budget.
    bool budget_refused() const { return budget_refused_; }
    // What was kept of the body goes, and its bytes back to the budget.
    void drop_body() {
        std::string().swap(body_);
        room_ = 0;
        hold_.release();
    }
    std::string take_body() { return std::move(body_); }
    std::string take_target() { return std::move(target_); }
    BodyHold take_hold() { return std::move(hold_); }

    Request& request() { return req_; }
    const std::string& target() const { return target_; }
    int version() const { return version_; }
    bool request_line_read() const { return !req_.method.empty(); }
    std::size_t length_lines() const { return length_lines_; }
    std::size_t host_lines() const { return host_lines_; }
    bool lengths_plain() const { return lengths_plain_; }
    bool transfer_coded() const { return transfer_coded_; }
    // Of the transfer codings of every Transfer-Encoding line, in order: the last is chunked
    // (without parameters); chunked comes before the last as well; another coding comes before
    // the last (one this server does not decode).
    bool chunked_last() const { return chunked_last_; }
    bool chunked_before_last() const { return chunked_before_last_; }
    bool coded_before_last() const { return coded_before_last_; }
    bool content_coded() const { return content_coded_; }
    bool expects_continue() const { return expects_continue_; }

private:
    // (Beast hands over its own string_view; each converts to the standard one.)
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                         error_code&) override;
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value_text,
                       error_code& ec) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return keep(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
        return keep(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    void note_transfer_codings(std::string_view list);
    std::size_t keep(beast::string_view data, error_code& ec);
    // The body so far moved into room for at least `n` bytes (see the definition).
    void move_to_room(std::size_t n);

    static constexpr std::size_t kFirstRoom = 16 * 1024;
    // From this room on, a body's memory is mapped for it alone (see move_to_room).
    static constexpr std::size_t kOwnMappingRoom = 256 * 1024;
    // glibc's largest threshold for mapping a block on its own, which the start-up sets (mallopt
    // takes no larger one): a block of this size never comes from a thread's arena, unless a free
    // block there already fits it.
    static constexpr std::size_t kMappedBlock = 32 * 1024 * 1024;
    const std::size_t max_fields_;
    std::atomic<std::uint64_t>& pool_;
    const std::uint64_t budget_;
    std::string body_;
    std::size_t room_ = 0;  // the bytes of body_ counted against the budget (held by hold_)
    BodyHold hold_;
    std::uint64_t limit_ = UINT64_MAX;
    std::uint64_t declared_ = UINT64_MAX;  // the declared length, when there is one
    bool discard_ = false, budget_refused_ = false;
    Request req_;
    std::string target_;
    int version_ = 11;
    std::size_t fields_ = 0, length_lines_ = 0, host_lines_ = 0;
    bool lengths_plain_ = true, transfer_coded_ = false;
    bool any_coding_ = false, chunked_last_ = false, chunked_before_last_ = false, coded_before_last_ = false;
    bool seen_encoding_ = false, content_coded_ = false;
    bool seen_expect_ = false, expects_continue_ = false;
};

}  // namespace canvass::web::detail
