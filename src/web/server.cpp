// The server's public face: binding, serving, stopping and the TLS certificate, over the
// transport of server_transport.cpp; and what a request on a serving thread asks of its loop.
#include "web/server.h"

#include <signal.h>

#include <stdexcept>

#include "web/server_internal.h"

namespace canvass::web {
namespace {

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

}  // namespace

struct Server::Impl : detail::Transport {
    using detail::Transport::Transport;
    bool bound = false;
};

Server::Server(App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::Server(App& app, const CertificatePem& certificate, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {
    impl_->certs = std::make_unique<detail::CertStore>();
    impl_->certs->put(detail::load_pair(certificate));
    impl_->tls = std::make_unique<detail::net::ssl::context>(detail::net::ssl::context::tls_server);
    SSL_CTX* ctx = impl_->tls->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_CTX_set_cert_cb(ctx, &detail::CertStore::on_handshake, impl_->certs.get());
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
    detail::error_code ec;
    detail::tcp::endpoint endpoint;
    auto address = detail::net::ip::make_address(host, ec);
    if (!ec) {
        endpoint = detail::tcp::endpoint(address, static_cast<unsigned short>(port));
    } else {
        detail::tcp::resolver resolver(impl_->resolver_context());
        auto found = resolver.resolve(host, std::to_string(port), detail::tcp::resolver::passive | detail::tcp::resolver::numeric_service, ec);
        if (ec || found.empty()) throw fail();
        endpoint = found.begin()->endpoint();
    }
    auto& acceptor = impl_->acceptor;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second server bind the same port silently and
    // share its connections.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(detail::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(SOMAXCONN, ec);
    if (!ec) acceptor.non_blocking(true, ec);  // a burst is taken by accepting until none is left
    if (ec) {
        detail::error_code ignored;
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
    impl_->certs->put(detail::load_pair(certificate));
}

bool Server::is_tls() const { return impl_->certs != nullptr; }

std::size_t Server::open_connections() const { return impl_->open_count.load(); }

std::size_t Server::lent_threads() const {
    std::lock_guard lock(impl_->watch_mu);
    return impl_->helpers.size();
}

const void* current_event_loop() { return detail::current_loop; }

WaitingOnOthers::WaitingOnOthers() : loop_(detail::current_loop) {
    if (loop_) static_cast<detail::Loop*>(loop_)->transport->request_waits(*static_cast<detail::Loop*>(loop_));
}

WaitingOnOthers::~WaitingOnOthers() {
    // The slot is taken back whatever the count: the request is nearly done, and gives it back
    // as it ends.
    if (loop_) static_cast<detail::Loop*>(loop_)->transport->in_flight.fetch_add(1);
}

}  // namespace canvass::web
