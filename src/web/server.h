// The socket transport: an event-driven HTTP/1.1 server (plain or TLS) carrying every request to
// App::handle. Connections cost no thread while they are idle or being read; a complete request
// runs on one of `threads` threads, so that many connections share a few request workers.
// Binding is separate from serving, so that a port in use fails before any thread starts; the
// TLS certificate can be replaced while the server runs.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include "web/app.h"

namespace canvass::web {

struct ServerOptions {
    using seconds = std::chrono::seconds;
    using millis = std::chrono::milliseconds;
    std::size_t threads = 8;                       // requests handled at once
    // Bytes of request bodies held at once, by requests being read or not yet answered; a body
    // that does not fit is refused with 503 and Retry-After. 0 gives four times the
    // application's body cap (App settings, max_body_bytes), which the transport never reads past.
    std::uint64_t body_budget_bytes = 0;
    std::size_t header_max_bytes = 64 * 1024;      // request line and headers together (431)
    std::size_t header_max_count = 100;            // header lines (431)
    std::size_t keep_alive_max_count = 100;        // requests per connection
    std::size_t max_connections = 10000;           // beyond it new connections are closed at once
    millis keep_alive_timeout = seconds(5);        // idle time between requests
    millis head_timeout = seconds(30);             // the whole request line and headers
    millis body_timeout = seconds(60);             // the whole body
    millis handshake_timeout = seconds(10);        // TLS handshake
    millis write_timeout = seconds(30);            // each write of an answer
    millis stop_grace = seconds(10);               // stop() waits this long for requests in hand
    std::string server_name;                       // "Server" header; empty sends none
    std::size_t file_chunk_bytes = 64 * 1024;      // read size of files streamed over TLS
    // Most of a file a plain connection hands to the kernel at one turn of its event loop (as
    // nginx's sendfile_max_chunk): a fast download takes turns with the loop's other connections.
    std::size_t file_turn_bytes = 2 * 1024 * 1024;
    // Threads lent at once to event loops whose own threads are all inside requests (requests
    // waiting on others, or blocked); past it, the other connections of such a loop wait until
    // one of its threads comes back. 0 gives sixteen times `threads`: enough for every phone of a
    // busy station to wait in the queue of its knocks at once, rather than unread behind them.
    std::size_t lent_threads_max = 0;
};

// A certificate chain (leaf first) and its private key, both PEM text.
struct CertificatePem {
    std::string chain_pem;
    std::string key_pem;
};

class Server {
public:
    // Plain HTTP.
    explicit Server(App& app, ServerOptions options = {});
    // HTTPS with the given certificate; throws std::invalid_argument when the PEM does not
    // load or the key does not belong to the certificate.
    Server(App& app, const CertificatePem& certificate, ServerOptions options = {});
    ~Server();  // stops and joins
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on host:port (0 picks a free port) and returns the port. Throws
    // std::runtime_error with a sentence naming the address when it cannot (port in use, bad
    // host). Starts no thread.
    int bind(const std::string& host, int port);
    // Serves until stop(); needs bind() first.
    void listen();
    // listen() on a thread of its own.
    void start();
    // Stops accepting, closes idle connections, lets the requests in hand finish within the
    // grace period and returns once the serving threads have ended.
    void stop();

    // Replaces the TLS certificate for every handshake from now on; handshakes under way keep
    // the pair they picked. Throws like the HTTPS constructor; the old pair stays on failure.
    void set_certificate(const CertificatePem& certificate);

    bool is_tls() const;
    int port() const { return port_; }
    // Connections taken and not yet ended (for status and tests: a connection counts until the
    // server has let go of it entirely).
    std::size_t open_connections() const;
    // Threads lent to busy event loops and not yet given back (for status and tests; at most
    // ServerOptions::lent_threads_max).
    std::size_t lent_threads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    int port_ = 0;
};

// The event loop the calling thread serves (a helper lent to a loop counts as that loop's), as an
// identity to compare, or null off the server's threads. For logs and tests: which loop a request
// ran on, whatever thread carried it.
const void* current_event_loop();

// Held by a request while it waits for work that other requests join or do (a group commit
// written by whichever of them comes first, say). Meanwhile the request counts against none of
// the server's `threads` request slots, so that the requests it waits on are let in, and its
// event loop is lent a helper thread at once (while fewer than `lent_threads_max` are lent), so
// that the loop's other connections are read and answered meanwhile. What it waits for must not
// need a request that is still to be read: past the ceiling of lent threads, new requests wait
// for a thread that a finished request gives back. Off the server's threads it does nothing.
class WaitingOnOthers {
public:
    WaitingOnOthers();
    ~WaitingOnOthers();
    WaitingOnOthers(const WaitingOnOthers&) = delete;
    WaitingOnOthers& operator=(const WaitingOnOthers&) = delete;

private:
    void* loop_;
};

}  // namespace canvass::web
