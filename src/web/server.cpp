#include "web/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace canvass::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr const char* kServerFault =
    "Something went wrong on the server. Try again, and tell an administrator if it keeps happening.";

// How long a connection we are closing may take to send what it still had in flight, so that
// the answer already written is read rather than lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

// (Two memchr scans: find_first_of would call memchr once for every character.)
bool has_crlf(std::string_view s) {
    return std::memchr(s.data(), '\r', s.size()) != nullptr || std::memchr(s.data(), '\n', s.size()) != nullptr;
}

// How many bytes of the text are a CR or an LF (sixteen bytes at a time where the processor
// allows).
std::size_t line_breaks_in(const char* text, std::size_t n) {
    std::size_t count = 0, i = 0;
#if defined(__SSE2__)
    // Each byte lane counts its own hits (a hit compares as -1, taken away), and the lanes are
    // summed before any can pass 255.
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
    const auto lanes_sum = [zero](__m128i lanes) {
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    };
    __m128i lanes = zero;
    int blocks = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        lanes = _mm_sub_epi8(lanes, _mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf)));
        if (++blocks == 255) {
            count += lanes_sum(lanes);
            lanes = zero;
            blocks = 0;
        }
    }
    count += lanes_sum(lanes);
#endif
    for (; i < n; ++i) count += text[i] == '\r' || text[i] == '\n';
    return count;
}

// What the transport notes of an answer's own header lines as it writes them.
struct HeadLines {
    bool content_type = false, server = false, date = false;
};

// Writes an answer's header lines at the end of `out`, but for those the transport writes itself
// (the framing, a second Content-Type), and returns how many it wrote. `checked`: each line is
// looked over for a line break of its own, and one that holds any is dropped with a warning.
// Unchecked, no line is looked over (the caller counts the line breaks of all of them at once),
// and `recheck` is set when a line left out holds one, so that the checked writing warns of it.
std::size_t put_header_lines(std::string& out, const Headers& headers, bool checked, HeadLines& seen, bool& recheck) {
    std::size_t room = 0;
    for (const auto& [name, value] : headers.items()) room += name.size() + value.size() + 4;
    const std::size_t lines_at = out.size();
    out.resize(lines_at + room);
    char* at = out.data() + lines_at;
    std::size_t lines = 0;
    for (const auto& [name, value] : headers.items()) {
        // Only names of the lengths below are compared by name.
        enum class Kind { other, date, server, content_type, framing } kind = Kind::other;
        switch (name.size()) {
            case 4:
                if (core::iequals_ascii(name, "Date")) kind = Kind::date;
                break;
            case 6:
                if (core::iequals_ascii(name, "Server")) kind = Kind::server;
                break;
            case 10:
                if (core::iequals_ascii(name, "Connection") || core::iequals_ascii(name, "Keep-Alive")) kind = Kind::framing;
                break;
            case 12:
                if (core::iequals_ascii(name, "Content-Type")) kind = Kind::content_type;
                break;
            case 14:
                if (core::iequals_ascii(name, "Content-Length")) kind = Kind::framing;
                break;
            case 17:
                if (core::iequals_ascii(name, "Transfer-Encoding")) kind = Kind::framing;
                break;
            default: break;
        }
        const bool broken = checked && (has_crlf(name) || has_crlf(value));
        // The transport frames the body itself, and sends one Content-Type.
        if (kind == Kind::framing || (kind == Kind::content_type && seen.content_type)) {
            if (broken) core::warning("dropped a response header with a line break: " + std::string(name));
            if (!checked && (has_crlf(name) || has_crlf(value))) recheck = true;
            continue;
        }
        if (broken) {
            core::warning("dropped a response header with a line break: " + std::string(name));
            continue;
        }
        std::memcpy(at, name.data(), name.size());
        at += name.size();
        *at++ = ':';
        *at++ = ' ';
        std::memcpy(at, value.data(), value.size());
        at += value.size();
        *at++ = '\r';
        *at++ = '\n';
        ++lines;
        seen.content_type = seen.content_type || kind == Kind::content_type;
        seen.server = seen.server || kind == Kind::server;
        seen.date = seen.date || kind == Kind::date;
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
    return lines;
}

// The header lines, written unchecked and then counted in one pass: any line break beyond the
// one that ends each line belongs to some line's name or value, and the lines are then written
// again, each checked.
HeadLines write_head_lines(std::string& out, const Headers& headers) {
    const std::size_t at = out.size();
    HeadLines seen;
    bool recheck = false;
    const std::size_t lines = put_header_lines(out, headers, false, seen, recheck);
    if (!recheck && line_breaks_in(out.data() + at, out.size() - at) == 2 * lines) return seen;
    out.resize(at);
    seen = {};
    put_header_lines(out, headers, true, seen, recheck);
    return seen;
}

// The answers the transport makes itself, before the application has a whole request.
std::string refusal_message(int status) {
    switch (status) {
        case 400: return "The request could not be read. Check its request line, headers and body, and send it again.";
        case 414: return "The address is too long. Shorten it and try again.";
        case 415: return "Send the request body without a Content-Encoding.";
        case 431: return "The request headers are too large. Send fewer or shorter headers.";
        case 503: return "The server is receiving too many request bodies at once. Try again in a moment.";
        default: return "The request could not be handled. Check it and send it again.";
    }
}

bool is_plain_decimal(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A peer's address as text; an IPv4 peer on an IPv6 socket reads as plain IPv4.
std::string address_text(const net::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// How long a client refused for the body budget is asked to wait before it sends again.
constexpr const char* kBusyRetryAfterSeconds = "5";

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
    ~CertPair() {
        if (chain) sk_X509_pop_free(chain, X509_free);
        if (key) EVP_PKEY_free(key);
        if (leaf) X509_free(leaf);
    }
};

std::shared_ptr<const CertPair> load_pair(const CertificatePem& pem) {
    auto pair = std::make_shared<CertPair>();
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.chain_pem.data(), static_cast<int>(pem.chain_pem.size())), BIO_free);
        if (!bio) throw std::runtime_error("Out of memory while reading the certificate.");
        pair->leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!pair->leaf) {
            ERR_clear_error();
            throw std::invalid_argument("The certificate could not be read. Give a PEM certificate chain, leaf first.");
        }
        pair->chain = sk_X509_new_null();
        while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            if (!sk_X509_push(pair->chain, extra)) {
                X509_free(extra);
                throw std::runtime_error("Out of memory while reading the certificate chain.");
            }
        }
        ERR_clear_error();  // the end of the PEM text reads as an error
    }
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.key_pem.data(), static_cast<int>(pem.key_pem.size())), BIO_free);
        if (!bio) throw std::runtime_error("Out of memory while reading the private key.");
        pair->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        if (!pair->key) {
            ERR_clear_error();
            throw std::invalid_argument("The private key could not be read. Give an unencrypted PEM private key.");
        }
    }
    if (X509_check_private_key(pair->leaf, pair->key) != 1) {
        ERR_clear_error();
        throw std::invalid_argument("The private key does not belong to the certificate. Give the matching pair.");
    }
    return pair;
}

struct CertStore {
    std::mutex mu;
    std::shared_ptr<const CertPair> current;

    std::shared_ptr<const CertPair> get() {
        std::lock_guard lock(mu);
        return current;
    }
    void put(std::shared_ptr<const CertPair> pair) {
        std::lock_guard lock(mu);
        current = std::move(pair);
    }

    // SSL_CTX_set_cert_cb: each handshake takes the pair current at its start; the SSL
    // object holds its own references, so a swap never pulls a key out from under it.
    static int on_handshake(SSL* ssl, void* arg) {
        auto pair = static_cast<CertStore*>(arg)->get();
        if (!pair) return 0;
        return SSL_use_cert_and_key(ssl, pair->leaf, pair->key, pair->chain, 1) == 1 ? 1 : 0;
    }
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

thread_local Loop* current_loop = nullptr;

// A client that goes away while a file is sent to it by sendfile (which, unlike send, has no
// flag to hold the signal back) would otherwise end the whole process with SIGPIPE; ignored, the
// write fails with EPIPE and only that connection closes. Programs the service starts get the
// default back (see the station's process runner).
void ignore_broken_pipes() {
    static const bool done = [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
        return true;
    }();
    (void)done;
}

// The Date header of every answer: formatted at most once a second and read by every serving
// thread without a lock (a sequence lock: a reader that overlaps a refresh, or finds the text of
// another second, formats its own).
class DateText {
public:
    void append_to(std::string& out) {
        const std::int64_t now = core::system_clock().now_seconds();
        std::uint64_t seq = seq_.load(std::memory_order_acquire);
        if ((seq & 1) == 0 && second_.load(std::memory_order_relaxed) == now) {
            std::array<std::uint64_t, kWords> words;
            for (std::size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) == seq) {
                char text[kLength];
                std::memcpy(text, words.data(), kLength);
                out.append(text, kLength);
                return;
            }
        }
        const std::string text = core::format_imf_fixdate(static_cast<double>(now));
        out += text;
        // Whoever first finds the text stale stores the new one; the others just use their own.
        if (text.size() != kLength || (seq & 1) != 0 ||
            !seq_.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed))
            return;
        std::atomic_thread_fence(std::memory_order_release);
        std::array<std::uint64_t, kWords> words{};
        std::memcpy(words.data(), text.data(), kLength);
        for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
        second_.store(now, std::memory_order_relaxed);
        seq_.store(seq + 2, std::memory_order_release);
    }

private:
    static constexpr std::size_t kLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"
    static constexpr std::size_t kWords = (kLength + 7) / 8;
    alignas(64) std::atomic<std::uint64_t> seq_{0};  // odd while a refresh writes
    std::atomic<std::int64_t> second_{-1};
    std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

std::int64_t steady_ns() {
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
// transport's budget before it is taken, and never grows past the cap (the parser's body limit):
// a declared length gets its room at once, a chunked body doubles it as it arrives.
class RequestReader : public bhttp::basic_parser<true> {
public:
    RequestReader(std::size_t max_fields, std::atomic<std::uint64_t>& pool, std::uint64_t budget)
        : max_fields_(max_fields), pool_(pool), budget_(budget) {}

    // Room for a body of this declared length, counted at once; false when it does not fit.
    bool take_room(std::uint64_t length) {
        if (!hold_.grow(pool_, length, budget_)) return false;
        move_to_room(static_cast<std::size_t>(length));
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
    bool content_coded() const { return content_coded_; }
    bool expects_continue() const { return expects_continue_; }

private:
    // (Beast hands over its own string_view; each converts to the standard one.)
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                         error_code&) override {
        req_.method.assign(method.data(), method.size());
        target_.assign(target.data(), target.size());
        version_ = version;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value_text,
                       error_code& ec) override {
        const std::string_view value = value_text;
        // Past the count the head is refused as too large; nothing more is kept.
        if (++fields_ > max_fields_) {
            ec = bhttp::error::header_limit;
            return;
        }
        switch (name) {
            case bhttp::field::content_length:
                ++length_lines_;
                lengths_plain_ = lengths_plain_ && is_plain_decimal(value);
                break;
            case bhttp::field::transfer_encoding: transfer_coded_ = true; break;
            // Only the first line of each counts, as the application reads them.
            case bhttp::field::content_encoding:
                if (!seen_encoding_) content_coded_ = !value.empty() && !core::iequals_ascii(value, "identity");
                seen_encoding_ = true;
                break;
            case bhttp::field::expect:
                if (!seen_expect_) expects_continue_ = core::iequals_ascii(value, "100-continue");
                seen_expect_ = true;
                break;
            case bhttp::field::cookie: req_.cookies.merge(parse_cookie_header(value)); break;
            case bhttp::field::host:
                ++host_lines_;
                if (req_.host.empty()) req_.host.assign(value);
                break;
            default: break;
        }
        req_.headers.add(name_text, value);
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return keep(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
        return keep(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t keep(beast::string_view data, error_code& ec) {
        if (discard_) return data.size();
        const std::size_t need = body_.size() + data.size();
        if (need > body_.capacity()) {
            // Double the room, within the cap; both rooms are counted while the bytes move over.
            std::size_t want = std::max<std::size_t>({need, body_.capacity() * 2, kFirstRoom});
            want = std::max<std::size_t>(need, static_cast<std::size_t>(std::min<std::uint64_t>(want, limit_)));
            const std::uint64_t before = hold_.held();
            if (!hold_.grow(pool_, want, budget_)) {
                budget_refused_ = true;
                ec = net::error::no_buffer_space;
                return 0;
            }
            move_to_room(want);
            hold_.shrink(before);
        }
        body_.append(data.data(), data.size());
        return data.size();
    }
    // The body so far moved into room for exactly `n` bytes (a string's own reserve may round a
    // growth up to twice its room).
    void move_to_room(std::size_t n) {
        std::string room;
        room.reserve(n);
        room.append(body_);
        body_.swap(room);
    }

    static constexpr std::size_t kFirstRoom = 16 * 1024;
    const std::size_t max_fields_;
    std::atomic<std::uint64_t>& pool_;
    const std::uint64_t budget_;
    std::string body_;
    BodyHold hold_;
    std::uint64_t limit_ = UINT64_MAX;
    bool discard_ = false, budget_refused_ = false;
    Request req_;
    std::string target_;
    int version_ = 11;
    std::size_t fields_ = 0, length_lines_ = 0, host_lines_ = 0;
    bool lengths_plain_ = true, transfer_coded_ = false;
    bool seen_encoding_ = false, content_coded_ = false;
    bool seen_expect_ = false, expects_continue_ = false;
};

// One client connection: reads one request at a time (costing no thread while it waits), runs
// it through the application on the thread that completed the read, writes the answer, and
// keeps the bytes of any request sent behind it.
template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
public:
    static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

    template <class... StreamArgs>
    Connection(Transport& t, Loop& loop, std::string peer, StreamArgs&&... args)
        : t_(t), loop_(loop), opt_(t.options), stream_(std::forward<StreamArgs>(args)...), peer_(std::move(peer)),
          watchdog_(sock().get_executor()), hold_timer_(sock().get_executor()) {}
    ~Connection() override {
        loop_.connections.fetch_sub(1, std::memory_order_relaxed);
        t_.leave(this);
    }

    void start() {
        t_.enlist(this, this->weak_from_this());
        if (t_.stopping) return close_now();
        if constexpr (kTls) {
            state_ = State::waiting;
            set_deadline(opt_.handshake_timeout);
            stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                if (ec) return self->close_now();
                self->begin_head();
            });
        } else {
            begin_head();
        }
    }

    auto executor() { return sock().get_executor(); }

    void on_stop() override {
        net::post(sock().get_executor(), [self = this->shared_from_this()] {
            if (self->state_ == State::waiting || self->state_ == State::head || self->state_ == State::closing)
                self->close_now();
        });
    }

private:
    enum class State { waiting, head, body, busy, closing, closed };

    tcp::socket& sock() { return beast::get_lowest_layer(stream_); }

    // One deadline per phase (TLS handshake, idle wait, request head, body, each write), kept by
    // a single timer that is only re-armed when it fires: moving the deadline costs nothing, so
    // a busy keep-alive connection does no timer work per request.
    void set_deadline(std::chrono::steady_clock::duration d) {
        deadline_ = std::chrono::steady_clock::now() + d;
        if (!watching_ || watchdog_.expiry() > deadline_) watch();
    }
    // While the application handles a request, nothing closes the connection.
    void clear_deadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
    void watch() {
        watching_ = true;
        watchdog_.expires_at(deadline_);  // a wait set for later ends, superseded
        watchdog_.async_wait([self = this->shared_from_this(), round = ++watch_round_](error_code ec) {
            if (round != self->watch_round_) return;
            self->watching_ = false;
            if (ec || self->state_ == State::closed) return;
            if (self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
            if (std::chrono::steady_clock::now() >= self->deadline_) return self->close_now();
            self->watch();
        });
    }

    // Between requests: the idle deadline runs until the first byte of the next one.
    void wait_for_request() {
        if (t_.stopping) return close_now();
        if (buffer_.size() > 0) return begin_head();  // a pipelined request is already here
        state_ = State::waiting;
        set_deadline(opt_.keep_alive_timeout);
        stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t n) {
            if (ec) return self->close_now();
            self->buffer_.commit(n);
            self->begin_head(true);
        });
    }

    // `fresh` is true right after a read: a head that is already whole in the buffer is then taken
    // at once instead of on another turn of the loop. (A pipelined request behind an answer takes
    // that turn, so that a long pipeline does not nest calls.)
    void begin_head(bool fresh = false) {
        state_ = State::head;
        encoded_body_ = false;
        client_closes_ = false;
        parser_.emplace(opt_.header_max_count, t_.body_bytes, t_.body_budget());
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt_.header_max_bytes, UINT32_MAX)));
        parser_->body_limit(boost::none);  // checked once the head is in, so the head is always read whole
        // One deadline for the whole head, however slowly its lines arrive.
        set_deadline(opt_.head_timeout);
        if (fresh && buffer_.size() > 0) {
            error_code ec;
            buffer_.consume(parser_->put(buffer_.data(), ec));
            if (ec != bhttp::error::need_more) return on_head(ec);
        }
        bhttp::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->on_head(ec);
        });
    }

    // True once the request line has been read (a head over the limit is then too many or too
    // long headers, not too long an address).
    bool request_line_read() const { return parser_ && parser_->request_line_read(); }

    static bool is_parse_error(const error_code& ec) {
        return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    }

    void on_head(error_code ec) {
        if (ec == bhttp::error::header_limit) return refuse(request_line_read() ? 431 : 414);
        if (ec) return is_parse_error(ec) ? refuse(400) : close_now();

        const RequestReader& head = *parser_;
        // One plain decimal length, or a chunked body, and never both: anything else could be
        // read differently by a proxy in front and smuggle a second request.
        if (head.length_lines() > 1 || !head.lengths_plain() || (head.length_lines() && head.transfer_coded()) ||
            (head.transfer_coded() && !parser_->chunked()))
            return refuse(400);
        // Exactly one Host line in HTTP/1.1; never two (HTTP/1.0 may leave it out).
        if (head.host_lines() > 1 || (head.version() >= 11 && head.host_lines() == 0)) return refuse(400);

        const std::uint64_t cap = t_.body_cap();
        const auto length = parser_->content_length();
        if (head.content_coded() && (parser_->chunked() || length.value_or(0) > 0)) {
            // A compressed body is refused whatever it holds (inflated, it could pass any cap):
            // read and dropped when it is within the cap, so that the connection goes on.
            if (length && *length > cap) return refuse(415);
            encoded_body_ = true;
            parser_->discard_body();
        } else if (length && *length > cap) {
            return run_over_cap();
        } else if (length && *length > 0 && !parser_->take_room(*length)) {
            return refuse_busy();
        }
        if (parser_->is_done()) return run_request();
        parser_->limit_body(cap);

        if (head.version() >= 11 && head.expects_continue()) {
            state_ = State::busy;
            set_deadline(opt_.write_timeout);
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = this->shared_from_this()](error_code ec, std::size_t) {
                                 if (ec) return self->close_now();
                                 self->read_body();
                             });
            return;
        }
        read_body();
    }

    void read_body() {
        state_ = State::body;
        set_deadline(opt_.body_timeout);
        // A client that writes the head and the body apart with Nagle's algorithm on holds the
        // body back until the head is acknowledged, and Linux delays that acknowledgement by up to
        // 40 ms. When the body is still to come, the acknowledgement goes out now.
        if (buffer_.size() < parser_->content_length().value_or(SIZE_MAX)) {
            int one = 1;
            ::setsockopt(sock().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (self->parser_->budget_refused()) return self->refuse_busy();
            if (ec == bhttp::error::body_limit) return self->encoded_body_ ? self->refuse(415) : self->run_over_cap();
            if (ec) return is_parse_error(ec) ? self->refuse(400) : self->close_now();
            self->run_request();
        });
    }

    // The request as the application sees it; `whole` is false when only its head (or nothing)
    // could be read.
    Request make_request(bool whole) {
        Request req;
        if (parser_ && parser_->is_header_done()) {
            req = std::move(parser_->request());
            set_target(req, parser_->take_target());
            if (whole) req.set_body(parser_->take_body());
        } else {
            req.method = "GET";
            set_target(req, "/");
        }
        req.scheme = kTls ? "https" : "http";
        add_connection_facts(req);
        return req;
    }

    // The same for a request whose head was read whole, made ready where the parser put it
    // (it is handled there, or moved out to wait for a request slot).
    Request& ready_request() {
        Request& req = parser_->request();
        set_target(req, parser_->take_target());
        req.set_body(parser_->take_body());
        if constexpr (kTls) req.scheme = "https";
        add_connection_facts(req);
        return req;
    }

    // The peer's address and the server's own.
    void add_connection_facts(Request& req) {
        req.peer_addr = peer_;
        req.remote_addr = peer_;
        // The server's own address and port: the host of a request without a Host header.
        if (local_port_ == 0) {
            tcp::endpoint local = t_.listen_endpoint;
            if (local.address().is_unspecified()) {
                error_code ec;
                local = sock().local_endpoint(ec);
                if (ec) local = {};
            }
            if (local.port() != 0) {
                local_addr_ = address_text(local.address());
                local_port_ = local.port();
            }
        }
        req.local_addr = local_addr_;
        req.local_port = local_port_;
    }

    // The request's body is let go once the answer is made.
    Response handle(Request& req) {
        Transport::InRequest inside(t_);
        try {
            Response resp = t_.app.handle(req);
            req.set_body({});
            return resp;
        } catch (const std::exception& e) {
            core::warning(std::string("request failed in the transport: ") + e.what());
        } catch (...) {
            core::warning("request failed in the transport");
        }
        return Response::error(500, kServerFault);
    }

    // Runs the request through the application on this thread when one of the request slots is
    // free; otherwise it waits for the next thread that frees one, and the answer comes back to
    // this connection's executor. The body's bytes go back to the budget once the request (and its
    // body) is gone.
    void dispatch(Request&& req, bool keep, BodyHold hold = {}) {
        const bool head_only = req.method == "HEAD";
        Transport& t = t_;
        // A free slot is taken at once only when nobody waits for one, so that requests already
        // waiting are not overtaken.
        if (t.waiting_count.load() == 0 && t.take_slot()) {
            Response resp = handle(req);
            t.release_slot();
            hold.release();
            respond(std::move(resp), head_only, keep);
        } else {
            auto held = hold.held() > 0 ? std::make_shared<BodyHold>(std::move(hold)) : nullptr;
            t.queue([self = this->shared_from_this(), req = std::move(req), head_only, keep, held]() mutable {
                Response resp = self->handle(req);
                self->t_.release_slot();
                held.reset();
                net::post(self->executor(), [self, resp = std::move(resp), head_only, keep]() mutable {
                    self->respond(std::move(resp), head_only, keep);
                });
            });
        }
        // Waiting requests are run by the loop in a turn of their own rather than inside this
        // connection's handler, so that this connection's answer and next read never wait for
        // them (a helper lent to the loop can carry on with it meanwhile).
        if (t.waiting_count.load() > 0) t.drain_later();
    }

    // `over_cap`: the body passed the application's cap and was not kept; the request runs
    // without it (a hook or view that reads it answers 413) and the connection closes after the
    // answer, since the rest of the body is never read.
    void run_request(bool over_cap = false) {
        state_ = State::busy;
        clear_deadline();
        Request* req = nullptr;
        try {
            req = &ready_request();
        } catch (const std::exception& e) {
            core::warning(std::string("request failed in the transport: ") + e.what());
            parser_->drop_body();
            return respond(Response::error(500, kServerFault), false, false);
        }
        if (encoded_body_) req->refused = Request::Refusal{415, refusal_message(415)};  // its body was dropped
        if (over_cap) req->set_body_too_large();
        client_closes_ = !over_cap && !parser_->keep_alive();
        dispatch(std::move(*req), !over_cap && !client_closes_, parser_->take_hold());
    }

    // What was read of the body goes and nothing more of it is read.
    void run_over_cap() {
        parser_->drop_body();
        run_request(true);
    }

    // A body that does not fit the budget of body bytes in flight: none of it reaches the
    // application, and the client is told when to try again.
    void refuse_busy() {
        Request::Refusal refusal{503, refusal_message(503)};
        refusal.headers.set("Retry-After", kBusyRetryAfterSeconds);
        refuse(std::move(refusal));
    }

    void refuse(int status) { refuse(Request::Refusal{status, refusal_message(status)}); }

    // A request the transport will not read on: answered through the application (so the answer
    // carries the headers its hooks add), then the connection closes.
    void refuse(Request::Refusal refusal) {
        if (parser_) parser_->drop_body();
        state_ = State::busy;
        clear_deadline();
        Request req;
        try {
            req = make_request(false);
        } catch (const std::exception&) {
            req = Request{};
            req.method = "GET";
            set_target(req, "/");
            req.peer_addr = req.remote_addr = peer_;
        }
        req.refused = std::move(refusal);
        client_closes_ = false;
        dispatch(std::move(req), false);
    }

    void respond(Response&& resp, bool head_only, bool keep) {
        if (resp.hold.count() > 0) {
            // The answer waits on the connection's own timer; the request worker is free already.
            const auto hold = resp.hold;
            resp.hold = std::chrono::milliseconds(0);
            held_ = std::make_shared<Response>(std::move(resp));
            hold_timer_.expires_after(hold);
            hold_timer_.async_wait([self = this->shared_from_this(), head_only, keep](error_code) {
                if (self->state_ == State::closed) return;
                auto held = std::move(self->held_);
                self->respond(std::move(*held), head_only, keep);
            });
            return;
        }
        ++served_;
        keep = keep && served_ < opt_.keep_alive_max_count && !t_.stopping;
        keep_ = keep;

        file_.reset();
        // A small file read already goes out from memory, as a built answer does.
        std::string_view kept;
        const bool from_memory = resp.file && resp.file->bytes && !head_only;
        if (from_memory) {
            const std::string& bytes = *resp.file->bytes;
            kept = std::string_view(bytes).substr(std::min<std::uint64_t>(resp.file->offset, bytes.size()),
                                                  static_cast<std::size_t>(resp.file->length));
        } else if (resp.file && resp.file->length > 0 && !head_only) {
            file_ = resp.file->open;
            if (!file_) {
                int fd = ::open(resp.file->path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) file_ = std::make_shared<const OpenFile>(fd);
            }
            if (!file_) {
                resp = Response::error(404, "No file was found at this address. Check the address and try again.");
            } else {
                file_pos_ = resp.file->offset;
                file_left_ = resp.file->length;
            }
        }

        const int status = resp.status;
        const bool bodiless = status < 200 || status == 204 || status == 304;
        std::string& out = head_;
        out.clear();
        out.reserve(256 + resp.body.size() + kept.size());
        using namespace std::string_view_literals;
        char number[24];
        out += "HTTP/1.1 "sv;
        out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
        out += ' ';
        const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
        out += known == bhttp::status::unknown ? "Unknown"sv : std::string_view(bhttp::obsolete_reason(known));
        out += "\r\n"sv;
        const HeadLines seen = write_head_lines(out, resp.headers);
        if ((file_ || from_memory) && !seen.content_type) out += "Content-Type: application/octet-stream\r\n"sv;
        if (!seen.server && !opt_.server_name.empty()) out.append("Server: "sv).append(opt_.server_name).append("\r\n"sv);
        if (!seen.date) {
            out += "Date: "sv;
            t_.date.append_to(out);
            out += "\r\n"sv;
        }
        if (!bodiless) {
            out += "Content-Length: "sv;
            out.append(number, std::to_chars(number, number + sizeof number, resp.content_length()).ptr);
            out += "\r\n"sv;
        }
        if (!keep) {
            out += "Connection: close\r\n"sv;
        } else if (parser_ && parser_->is_header_done() && parser_->version() < 11) {
            out += "Connection: keep-alive\r\n"sv;
        }
        out += "\r\n"sv;
        if (!bodiless && !head_only && !file_) out += from_memory ? kept : std::string_view(resp.body);

        if (file_) {
            if constexpr (!kTls) {
                if (file_left_ <= kInlineFileBytes) return send_small_file();
                head_sent_ = 0;
                return send_plain_file();
            }
            return send_file_part(true);
        }
        write_out(std::array<net::const_buffer, 1>{net::buffer(head_)}, [](Connection& c) { c.after_answer({}); });
    }

    // Writes `parts` (which must stay valid until `then` runs) and then calls `then`. A plain
    // connection first tries to send at once, which spares the deadline timer and a trip through
    // the event loop for the usual answer that fits the socket buffer.
    template <class Parts, class Then>
    void write_out(const Parts& parts, Then then) {
        std::size_t sent = 0;
        if constexpr (!kTls) {
            error_code ec;
            sent = sock().write_some(parts, ec);
            if (ec == net::error::would_block || ec == net::error::try_again) {
                sent = 0;
            } else if (ec) {
                return close_now();
            }
            if (sent == net::buffer_size(parts)) return then(*this);
        }
        beast::buffers_suffix<Parts> rest(parts);
        rest.consume(sent);
        set_deadline(opt_.write_timeout);
        net::async_write(stream_, rest, [self = this->shared_from_this(), then](error_code ec, std::size_t) {
            if (ec) return self->close_now();
            then(*self);
        });
    }

    // A plain connection hands the file to the kernel (sendfile from the descriptor the answer
    // was checked through, at our own offset), chunk by chunk, after the head sent with
    // MSG_MORE so that both leave together. Each further chunk waits for its turn on the event
    // loop, so that a long download on a fast client takes turns with the other connections
    // instead of holding a thread to its end.
    void send_plain_file() {
        if (state_ == State::closed) return;
        const std::uint64_t chunk = std::max<std::size_t>(opt_.file_chunk_bytes, 4096);
        std::uint64_t budget = chunk;
        for (;;) {
            error_code ec;
            if (head_sent_ < head_.size()) {
                const std::size_t n = sock().send(net::buffer(head_.data() + head_sent_, head_.size() - head_sent_),
                                                  MSG_MORE, ec);
                if (ec && ec != net::error::would_block && ec != net::error::try_again) return close_now();
                head_sent_ += n;
                if (head_sent_ < head_.size()) return wait_writable();
                continue;
            }
            if (file_left_ == 0) {
                file_.reset();
                return after_answer({});
            }
            if (budget == 0) {
                // This chunk went out: the next one after the others' turn.
                set_deadline(opt_.write_timeout);
                return net::post(executor(), [self = this->shared_from_this()] { self->send_plain_file(); });
            }
            auto offset = static_cast<off_t>(file_pos_);
            const auto want = static_cast<std::size_t>(std::min(budget, file_left_));
            ssize_t n;
            do {
                n = ::sendfile(sock().native_handle(), file_->fd(), &offset, want);
            } while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_writable();
            // A file that shrank or failed under us ends the connection rather than padding it.
            if (n <= 0) return close_now();
            file_pos_ += static_cast<std::uint64_t>(n);
            file_left_ -= static_cast<std::uint64_t>(n);
            budget -= static_cast<std::uint64_t>(n);
        }
    }

    // A small file is read onto the end of its head and both go out in one write, as an answer
    // built in memory does (see kInlineFileBytes).
    void send_small_file() {
        const std::size_t at = head_.size();
        head_.resize(at + static_cast<std::size_t>(file_left_));
        std::size_t got = 0;
        while (got < file_left_) {
            const ssize_t n = ::pread(file_->fd(), head_.data() + at + got, static_cast<std::size_t>(file_left_) - got,
                                      static_cast<off_t>(file_pos_ + got));
            if (n < 0 && errno == EINTR) continue;
            // A file that shrank or failed under us ends the connection rather than padding it.
            if (n <= 0) return close_now();
            got += static_cast<std::size_t>(n);
        }
        file_.reset();
        file_left_ = 0;
        write_out(std::array<net::const_buffer, 1>{net::buffer(head_)}, [](Connection& c) { c.after_answer({}); });
    }

    // Waits until the full socket takes more (a client that stops reading is dropped at the
    // write deadline), then goes on with the file.
    void wait_writable() {
        set_deadline(opt_.write_timeout);
        sock().async_wait(tcp::socket::wait_write, [self = this->shared_from_this()](error_code ec) {
            if (ec) return self->close_now();
            self->send_plain_file();
        });
    }

    // Streams the file in fixed chunks by pread from the descriptor the answer was checked
    // through; the head goes out with the first chunk.
    void send_file_part(bool with_head) {
        if (file_left_ == 0) {
            file_.reset();
            return after_answer({});
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(opt_.file_chunk_bytes, 4096), file_left_));
        if (chunk_.size() < want) chunk_.resize(want);
        ssize_t n;
        do {
            n = ::pread(file_->fd(), chunk_.data(), want, static_cast<off_t>(file_pos_));
        } while (n < 0 && errno == EINTR);
        // A file that shrank or failed under us ends the connection rather than padding it.
        if (n <= 0) return close_now();
        file_pos_ += static_cast<std::uint64_t>(n);
        file_left_ -= static_cast<std::uint64_t>(n);
        // A client that stops reading is dropped at the write deadline.
        const std::array<net::const_buffer, 2> parts{net::buffer(head_.data(), with_head ? head_.size() : 0),
                                                     net::buffer(chunk_.data(), static_cast<std::size_t>(n))};
        if (with_head || file_left_ == 0) {
            write_out(parts, [](Connection& c) { c.send_file_part(false); });
            return;
        }
        // Later chunks always wait on the event loop, so that a long download on a fast client
        // takes turns with the other connections instead of holding a thread to its end.
        set_deadline(opt_.write_timeout);
        net::async_write(stream_, parts, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close_now();
            self->send_file_part(false);
        });
    }

    void after_answer(error_code ec) {
        if (ec) return close_now();
        if (head_.capacity() > 64 * 1024) std::string().swap(head_);
        if (chunk_.size() > 0) std::vector<char>().swap(chunk_);
        parser_.reset();
        if (!keep_) {
            // A client that asked to close sends nothing more and reads our answer before the
            // close; any other may still be sending, and is drained first so that it does not
            // get a reset in place of the answer.
            error_code ec;
            if (client_closes_ && buffer_.size() == 0 && sock().available(ec) == 0 && !ec) return close_now();
            return linger_close();
        }
        wait_for_request();
    }

    // Ends the sending side and reads (and drops) whatever the client still sends for a short
    // while, so that it reads our last answer instead of a reset.
    void linger_close() {
        state_ = State::closing;
        error_code ignored;
        sock().shutdown(tcp::socket::shutdown_send, ignored);
        set_deadline(kLingerTime);
        linger_read();
    }

    void linger_read() {
        sock().async_read_some(net::buffer(linger_buf_), [self = this->shared_from_this()](error_code ec, std::size_t n) {
            self->lingered_ += n;
            if (ec || self->lingered_ > kLingerBytes) return self->close_now();
            self->linger_read();
        });
    }

    void close_now() {
        state_ = State::closed;
        error_code ignored;
        sock().close(ignored);
        watchdog_.cancel();
        hold_timer_.cancel();
    }

    Transport& t_;
    Loop& loop_;  // the loop it was handed to, which counts it
    const ServerOptions& opt_;
    Stream stream_;
    std::string peer_;
    std::string local_addr_;
    unsigned short local_port_ = 0;
    beast::flat_buffer buffer_;
    std::optional<RequestReader> parser_;
    State state_ = State::waiting;
    bool encoded_body_ = false;
    bool keep_ = false;
    bool client_closes_ = false;  // the whole request was read and it asked to close
    std::size_t served_ = 0;
    std::string head_;
    std::size_t head_sent_ = 0;  // of a plain file answer's head
    std::shared_ptr<const OpenFile> file_;
    // A plain connection sends a file (or range) of at most this many bytes with its head in one
    // write. Measured on loopback, the copy costs less than sendfile's setup and the head's own
    // send up to about 4 KiB; beyond that sendfile's pages cost less than copying.
    static constexpr std::uint64_t kInlineFileBytes = 4 * 1024;
    std::uint64_t file_pos_ = 0, file_left_ = 0;
    std::vector<char> chunk_;
    std::array<char, 4096> linger_buf_{};
    std::size_t lingered_ = 0;
    net::steady_timer watchdog_;
    net::steady_timer hold_timer_;        // an answer's hold before it is written
    std::shared_ptr<Response> held_;      // the answer it holds
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    bool watching_ = false;
    std::uint64_t watch_round_ = 0;
};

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

void Transport::admit(Loop& loop, tcp::socket socket, const tcp::endpoint& peer_endpoint) {
    error_code ec;
    if (stopping || open_count.load() >= options.max_connections) {
        loop.connections.fetch_sub(1, std::memory_order_relaxed);
        socket.close(ec);
        if (!stopping) warn_over_cap();
        return;
    }
    // Head and body go out in separate writes at times; with Nagle on, a keep-alive answer
    // would wait for the peer's delayed ACK.
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);  // answers are first tried at once (see write_out)
    std::string peer = address_text(peer_endpoint.address());
    ++open_count;
    if (tls) {
        std::make_shared<Connection<net::ssl::stream<tcp::socket>>>(*this, loop, std::move(peer), std::move(socket), *tls)
            ->start();
    } else {
        std::make_shared<Connection<tcp::socket>>(*this, loop, std::move(peer), std::move(socket))->start();
    }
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
// so a new thread is made unless enough idle helpers remain for every loop waiting.
void Transport::lend_helper(Loop& loop) {
    helpers_wanted.push_back(&loop);
    if (helpers_wanted.size() <= helpers_idle) {
        helpers_cv.notify_one();
    } else {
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

}  // namespace

struct Server::Impl : Transport {
    using Transport::Transport;
    bool bound = false;
};

Server::Server(App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::Server(App& app, const CertificatePem& certificate, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {
    impl_->certs = std::make_unique<CertStore>();
    impl_->certs->put(load_pair(certificate));
    impl_->tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    SSL_CTX* ctx = impl_->tls->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_CTX_set_cert_cb(ctx, &CertStore::on_handshake, impl_->certs.get());
}

Server::~Server() { stop(); }

int Server::bind(const std::string& host, int port) {
    if (impl_->bound) throw std::logic_error("The server is already bound.");
    auto fail = [&] {
        return std::runtime_error("Could not listen on " + host + ":" + std::to_string(port) +
                                  ". The port may be in use by another program, or the address is not "
                                  "one of this computer's; choose another port or stop the other program.");
    };
    if (port < 0 || port > 65535) throw fail();
    error_code ec;
    tcp::endpoint endpoint;
    auto address = net::ip::make_address(host, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(impl_->resolver_context());
        auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || found.empty()) throw fail();
        endpoint = found.begin()->endpoint();
    }
    auto& acceptor = impl_->acceptor;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second server bind the same port silently and
    // share its connections.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(SOMAXCONN, ec);
    if (!ec) acceptor.non_blocking(true, ec);  // a burst is taken by accepting until none is left
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        throw fail();
    }
    impl_->bound = true;
    impl_->listen_endpoint = acceptor.local_endpoint();
    port_ = impl_->listen_endpoint.port();
    return port_;
}

void Server::listen() {
    if (!impl_->bound) throw std::logic_error("bind() must come before listen().");
    impl_->run();
}

void Server::start() {
    if (!impl_->bound) throw std::logic_error("bind() must come before start().");
    if (thread_.joinable()) return;
    ignore_broken_pipes();
    thread_ = std::thread([this] { impl_->run(); });
    // Every serving thread exists once start() returns.
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait(lock, [this] { return impl_->all_started; });
}

void Server::stop() {
    if (!impl_) return;
    impl_->shut_down();
    if (thread_.joinable()) thread_.join();
    {
        // listen() on a thread of the caller's: wait for it to end.
        std::unique_lock lock(impl_->mu);
        impl_->changed.wait(lock, [this] { return !impl_->running; });
    }
    impl_->bound = false;
}

void Server::set_certificate(const CertificatePem& certificate) {
    if (!impl_->certs) throw std::logic_error("This server does not speak TLS.");
    impl_->certs->put(load_pair(certificate));
}

bool Server::is_tls() const { return impl_->certs != nullptr; }

std::size_t Server::open_connections() const { return impl_->open_count.load(); }

const void* current_event_loop() { return current_loop; }

WaitingOnOthers::WaitingOnOthers() : loop_(current_loop) {
    if (loop_) static_cast<Loop*>(loop_)->transport->request_waits(*static_cast<Loop*>(loop_));
}

WaitingOnOthers::~WaitingOnOthers() {
    // The slot is taken back whatever the count: the request is nearly done, and gives it back
    // as it ends.
    if (loop_) static_cast<Loop*>(loop_)->transport->in_flight.fetch_add(1);
}

}  // namespace canvass::web
