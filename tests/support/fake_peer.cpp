/*
 * Runs a cpp-httplib server on its own thread and lets one handler serve the six HTTP methods
 * registered in `start`. The handler copies each request into a `PeerRequest`, logs it, asks
 * `answer_for` for the scripted answer, waits out its delay and then sends it. Ordinary answers go
 * back through the library; dropped, raw and streamed ones act on the connection's descriptor and
 * end by cutting it. `mu_` guards the scripts, the log and the stopping flag, since worker threads
 * and the test use them at the same time.
 */
#include "support/fake_peer.h"

#include "support/test_certs.h"

#include "core/text.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace canvass::testing {
namespace {

// Gives -1 for a descriptor that is not an IPv4 socket, so `find_connection` can probe files and
// pipes too.
int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return -1;
    return ntohs(a.sin_port);
}

// The listening socket shares its local port with accepted ones but has no peer, so it gives -1
// here and is never taken for a connection.
int peer_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return -1;
    return ntohs(a.sin_port);
}

// The server's socket for the connection from `remote_port`, found among this process's open
// descriptors (cpp-httplib does not hand its plain sockets to handlers).
int find_connection(int server_port, int remote_port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that this very listing
        // holds open.
        if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        // Both ports must match because the client may live in this process too. With the server
        // on 8080 and the client on 50000, the server's socket reads 8080/50000 and the client's
        // own 50000/8080.
        if (local_port(static_cast<int>(fd)) == server_port && peer_port(static_cast<int>(fd)) == remote_port) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

// The handler stored the names lower-cased, so a name with capitals finds nothing. A header sent
// with an empty value gives an empty string, not nullopt.
std::optional<std::string> PeerRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> PeerRequest::param(const std::string& name) const {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

FakePeer::FakePeer(int port) : server_(std::make_unique<httplib::Server>()) { start(port); }

FakePeer::FakePeer(const TestCerts& certs, int port)
    : server_(std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str())), https_(true) {
    // A certificate or key that fails to load only marks the server invalid, so it is checked
    // here, before binding.
    if (!server_->is_valid()) throw std::runtime_error("FakePeer: the TLS server could not load its certificate");
    start(port);
}

void FakePeer::start(int port) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        PeerRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        // For "/a?x=1" this keeps "x=1"; a target without '?' leaves the query empty.
        if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) r.headers.emplace(core::lower_ascii(k), v);
        for (const auto& [k, v] : req.params) r.params.emplace(k, v);
        r.body = req.body;
        r.remote_port = req.remote_port;
        {
            // Logged before the answer is chosen or delayed, so a test can see a request that is
            // still waiting or will be dropped.
            std::lock_guard lock(mu_);
            log_.push_back(r);
            // Only the log's copy loses its body; `r` keeps it for the scripted handler.
            if (!log_bodies_) log_.back().body.clear();
        }
        PeerAnswer a = answer_for(r);
        // A delay cut short by the destructor becomes a drop, so shutdown does not wait for it to
        // run out.
        if (a.delay.count() > 0 && !wait_or_stop(a.delay)) a.drop = true;
        // The order sets precedence when several fields are set: drop, then `pieces`, then `raw`,
        // then the ordinary answer.
        if (a.drop) {
            drop_connection(req);
            return;
        }
        if (a.pieces) {
            stream_answer(req, a);
            drop_connection(req);
            return;
        }
        if (a.raw) {
            write_raw(req, *a.raw);
            drop_connection(req);
            return;
        }
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        // `set_header` adds rather than replaces, so a Content-Type among the answer's own headers
        // would go out beside `content_type`.
        res.headers.erase("Content-Type");
        res.set_header("Content-Type", a.content_type);
        res.body = std::move(a.body);
    };
    // Every path reaches the same handler; choosing by path is left to `answer_for`.
    const std::string any = ".*";
    server_->Get(any, handler);
    server_->Post(any, handler);
    server_->Put(any, handler);
    server_->Patch(any, handler);
    server_->Delete(any, handler);
    server_->Options(any, handler);
    // Enough workers that clients holding kept-alive connections never starve a new one.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Short keep-alive so that stopping never waits long on an idle connection.
    server_->set_keep_alive_timeout(1);
    // A kept-alive connection serves as many requests as its client sends, as servers do
    // (the library's default closes it after five).
    server_->set_keep_alive_max_count(100000);
    // An answer's head and body go out as separate writes: without this the last piece of a
    // large body can wait for the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    // Binding happens on the caller's thread, so a failure throws from the constructor and `port_`
    // is set before any request can arrive.
    if (port > 0) {
        if (!server_->bind_to_port("127.0.0.1", port))
            throw std::runtime_error("FakePeer: could not bind port " + std::to_string(port) + " on 127.0.0.1");
        port_ = port;
    } else {
        port_ = server_->bind_to_any_port("127.0.0.1");
    }
    if (port_ <= 0) throw std::runtime_error("FakePeer: could not bind a port on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only acts on a running server, so the destructor must not race the start.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under the lock so that a delay about to sleep cannot miss the wake-up. Delays
// are woken before the server stops, because the join waits for requests in progress. A scripted
// handler or `pieces` generator that blocks is not woken here: the test must release it first.
FakePeer::~FakePeer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// True when the whole delay passed, false when the peer is stopping. The wait releases `mu_`, so
// other requests go on meanwhile.
bool FakePeer::wait_or_stop(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    return !stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

// A TLS request carries its session, which knows its descriptor; a plain one is looked up by its
// port pair. The lookup fails once `drop_connection` has replaced the socket.
int FakePeer::connection_fd(const httplib::Request& req) const {
    int fd = -1;
    if (req.ssl) fd = SSL_get_fd(req.ssl);
    if (fd < 0) fd = find_connection(port_, req.remote_port);
    if (fd < 0) throw std::runtime_error("FakePeer: could not find the connection");
    return fd;
}

bool FakePeer::write_raw(const httplib::Request& req, std::string_view bytes) const {
    // TLS bytes must pass through the session to be encrypted; writing to the descriptor would
    // corrupt the stream.
    if (req.ssl) return SSL_write(const_cast<SSL*>(req.ssl), bytes.data(), static_cast<int>(bytes.size())) > 0;
    const int fd = connection_fd(req);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client
        // that has gone away into a failed send instead of a SIGPIPE that would end the test
        // process.
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void FakePeer::stream_answer(const httplib::Request& req, const PeerAnswer& a) const {
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\nContent-Type: " + a.content_type +
                       "\r\nConnection: close\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    // The length is announced as given, not checked against the pieces. Without it the client
    // reads the body until the connection closes.
    if (a.length) head += "Content-Length: " + std::to_string(*a.length) + "\r\n";
    if (!write_raw(req, head + "\r\n")) return;
    std::uint64_t sent = 0;
    // With pieces "abc" and "de" the generator is called with 0, 3 and 5. A failed write ends the
    // stream early.
    while (auto piece = a.pieces(sent)) {
        if (!write_raw(req, *piece)) return;
        sent += piece->size();
    }
}

// Must be the last step on a connection, after any bytes written by hand.
void FakePeer::drop_connection(const httplib::Request& req) const {
    const int fd = connection_fd(req);
    // Swap the connection for /dev/null under the same descriptor number: the peer sees the
    // socket close with no answer, and the server's own later writes and close land harmlessly.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) throw std::runtime_error("FakePeer: cannot open /dev/null");
    ::dup2(null_fd, fd);
    ::close(null_fd);
}

// Picks a queued answer first, then the standing one, then the fallback. The key is the exact
// method and decoded path, so the query plays no part.
PeerAnswer FakePeer::answer_for(const PeerRequest& req) {
    PeerHandler handler;
    {
        std::lock_guard lock(mu_);
        auto key = std::make_pair(req.method, req.path);
        // A used-up queue stays in the map, so finding the key is not enough.
        if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
            PeerAnswer a = q->second.front();
            q->second.pop_front();
            return a;
        }
        auto it = standing_.find(key);
        handler = it == standing_.end() ? fallback_ : it->second;
    }
    // Called on a copy with the lock released, so a handler may script the peer or read its log
    // without deadlock, and a slow one does not hold up others.
    return handler(req);
}

// Wraps the fixed answer in a handler, which hands out a fresh copy per request.
void FakePeer::on(const std::string& method, const std::string& path, PeerAnswer answer) {
    on(method, path, PeerHandler([answer](const PeerRequest&) { return answer; }));
}

void FakePeer::on(const std::string& method, const std::string& path, PeerHandler handler) {
    std::lock_guard lock(mu_);
    standing_[{method, path}] = std::move(handler);
}

// Queued answers are kept apart from standing ones, so a later `on` does not discard them.
void FakePeer::then(const std::string& method, const std::string& path, PeerAnswer answer) {
    std::lock_guard lock(mu_);
    queued_[{method, path}].push_back(std::move(answer));
}

void FakePeer::otherwise(PeerAnswer answer) {
    otherwise(PeerHandler([answer](const PeerRequest&) { return answer; }));
}

void FakePeer::otherwise(PeerHandler handler) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(handler);
}

std::string FakePeer::url() const { return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

// Returns a copy, because workers may add to the log as soon as the lock is released.
std::vector<PeerRequest> FakePeer::requests() const {
    std::lock_guard lock(mu_);
    return log_;
}

std::vector<PeerRequest> FakePeer::requests_to(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<PeerRequest> out;
    for (const auto& r : log_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

std::size_t FakePeer::request_count() const {
    std::lock_guard lock(mu_);
    return log_.size();
}

// Affects later requests only; bodies already logged stay.
void FakePeer::log_bodies(bool keep) {
    std::lock_guard lock(mu_);
    log_bodies_ = keep;
}

// Forgets the requests but leaves standing and queued answers in place.
void FakePeer::clear_log() {
    std::lock_guard lock(mu_);
    log_.clear();
}

}  // namespace canvass::testing
